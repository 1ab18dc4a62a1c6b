"""A bounded fuzz run with a fixed seed: random datasets, output sides, host settings and
arguments, each run by the module, by the module with the run state made at every entry,
by the module with QUORVEL_NATIVE=0 and by the interpreted program, which must agree
(see fuzz.py; longer runs: python3 tests/fuzz.py --cases 20000 --seed N). And the
fuzzer's judgement itself, against programs whose steps differ from the host's calls in
the ways a native step could, or whose state differs only while the run goes, and
against the plain program itself, looked at from a thread that collects."""

import io
import os
import shutil
import tempfile
import unittest

import fuzz
import fuzz_cases
import fuzz_observers
import harness

JOBS = min(8, os.cpu_count() or 2)


class BoundedFuzz(unittest.TestCase):
    def test_random_cases_agree_and_reach_every_feature(self):
        output = io.StringIO()
        summary = fuzz.fuzz(400, 20261222, JOBS, out=output)
        self.assertEqual(summary.findings, 0, output.getvalue())
        unreached = set(summary.unreached())
        # An observer at a moment that timing decides can miss every short run of a
        # busy machine: the cases that have it run again, up to twice, before it counts
        # as never reached.
        for _ in range(2):
            timed = sorted(unreached & fuzz_observers.TIMED)
            if not timed:
                break
            again = fuzz.fuzz(400, 20261222, JOBS, out=output, features=timed)
            self.assertEqual(again.findings, 0, output.getvalue())
            unreached -= set(again.reached)
        self.assertEqual(sorted(unreached), [], output.getvalue())

    @unittest.skipIf(os.environ.get("QUORVEL_PRELOAD"),
                     "the fuzzer's judgement doesn't depend on how the module is built")
    def test_a_step_that_differs_from_the_host_is_found(self):
        # (what differs, the step's line in the interpreted program, the line in its place
        # (same line, so that the failure lines stay), what the finding names)
        faults = [
            ("the image copy replaces an existing destination",
             "    shutil.copy(jpg_in_file, jpg_out_file)",
             "    (os.path.lexists(jpg_out_file) and not os.path.isdir(jpg_out_file) and "
             "os.remove(jpg_out_file)); shutil.copy(jpg_in_file, jpg_out_file)", "inode"),
            ("the document copy keeps no mode bits",
             "        shutil.copy(xml_in_file, xml_out_file)",
             "        shutil.copyfile(xml_in_file, xml_out_file)", "mode"),
            # Only where an earlier run's image is there (fuzz_cases.rerun) does it show:
            # as a mode where that image has another, or as a copy that doesn't fail
            # where it is immutable; so any finding of it will do.
            ("the image copy is skipped where the destination holds the source's bytes",
             "    shutil.copy(jpg_in_file, jpg_out_file)",
             "    (os.path.isfile(jpg_in_file) and os.path.isfile(jpg_out_file) and not "
             "os.path.samefile(jpg_in_file, jpg_out_file) and open(jpg_in_file, 'rb').read() "
             "== open(jpg_out_file, 'rb').read()) or shutil.copy(jpg_in_file, jpg_out_file)",
             "module vs faulty"),
            ("the writer writes otherwise",
             "        tree.write(xml_out_file, encoding='utf-8')",
             "        tree.write(xml_out_file, encoding='utf-8', method='html')", "data"),
        ]
        source = harness.HOST.baseline.read_text()
        folder = tempfile.mkdtemp(prefix="quorvel-faults-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        for what, line, faulty, named in faults:
            with self.subTest(what):
                self.assertEqual(source.count(line + "\n"), 1, line)
                script = os.path.join(folder, "%d.py" % faults.index((what, line, faulty, named)))
                with open(script, "w") as f:
                    f.write(source.replace(line + "\n", faulty + "\n"))
                output = io.StringIO()
                summary = fuzz.fuzz(100, 7, JOBS, keep=folder, out=output,
                                    runs=[("module", {}, None), ("faulty", {}, script)])
                self.assertGreater(summary.findings, 0, output.getvalue())
                self.assertTrue(any(named in p for p in summary.problems), output.getvalue())

    @unittest.skipIf(os.environ.get("QUORVEL_PRELOAD"),
                     "the fuzzer's judgement doesn't depend on how the module is built")
    def test_a_descriptor_kept_is_found_under_few_descriptors(self):
        # The plain program keeping each entry's document open: under a limit a little
        # above what the real one needs (measured on it), it runs out where the module
        # doesn't.
        line = "    root = tree.getroot()"
        faulty = "    root = tree.getroot(); globals().setdefault('_kept', []).append(" \
            "open(xml_in_file))"
        source = harness.HOST.baseline.read_text()
        self.assertEqual(source.count(line + "\n"), 1, line)
        folder = tempfile.mkdtemp(prefix="quorvel-faults-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        script = os.path.join(folder, "kept.py")
        with open(script, "w") as f:
            f.write(source.replace(line + "\n", faulty + "\n"))
        output = io.StringIO()
        summary = fuzz.fuzz(100, 7, JOBS, keep=folder, out=output, features=["limit-nofile"],
                            runs=[("module", {}, None), ("faulty", {}, script)])
        self.assertTrue(any("Too many open files" in p for p in summary.problems),
                        output.getvalue())

    @unittest.skipIf(os.environ.get("QUORVEL_PRELOAD"),
                     "the fuzzer's judgement doesn't depend on how the module is built")
    def test_a_state_that_differs_only_while_the_run_goes_is_found(self):
        # `found` held as an integer, equal to the host's bool and written alike: only
        # what an observer in the middle of the run reads tells them apart (and the
        # value's type at the end). (what differs, the line, the line in its place,
        # what the finding names, the observers that may see it)
        faults = [
            ("found reset to 0 instead of False", "    found = False", "    found = 0",
             "never has", fuzz_observers.TIMED),
            ("found set to 1 instead of True", "            found = True", "            found = 1",
             "seen differs", {"observer-stdout-reads", "observer-stdout-signal",
                              "observer-stdout-thread"}),
        ]
        source = harness.HOST.baseline.read_text()
        folder = tempfile.mkdtemp(prefix="quorvel-faults-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        for number, (what, line, faulty, named, observers) in enumerate(faults):
            with self.subTest(what):
                self.assertEqual(source.count(line + "\n"), 1, line)
                script = os.path.join(folder, "observed-%d.py" % number)
                with open(script, "w") as f:
                    f.write(source.replace(line + "\n", faulty + "\n"))
                output = io.StringIO()
                summary = fuzz.fuzz(800, 7, JOBS, keep=folder, out=output, features=observers,
                                    runs=[("module", {}, None), ("faulty", {}, script)])
                self.assertTrue(any(named in p for p in summary.problems), output.getvalue())

    @unittest.skipIf(os.environ.get("QUORVEL_PRELOAD"),
                     "the fuzzer's judgement doesn't depend on how the module is built")
    def test_a_collection_in_another_thread_is_no_finding_of_the_program(self):
        # A gc callback runs in the thread that collects. In a second thread that
        # allocates all the time, with thread switches as often as the host makes them,
        # a look at the plain program's namespace would read its names and its tree at
        # moments apart: a state that the program never has.
        names = [n for n in fuzz_cases.RUN_STATE if n not in ("tree", "root", "name")]
        before = "\n".join(
            ["_FUZZ_NAMES = %r" % names, fuzz_observers.STATE, fuzz_observers.TRACE,
             fuzz_observers.GC % {"callbacks": True, "threshold": 3}, """
if hasattr(sys, 'setswitchinterval'):
    sys.setswitchinterval(1e-6)
else:
    sys.setcheckinterval(10)
_allocated, _done = [0], []
def _allocating():
    kept = []
    while not _done:
        kept.append([])
        _allocated[0] += 1
        if len(kept) > 100:
            del kept[:]
_allocator = threading.Thread(target=_allocating)
_allocator.daemon = True
_allocator.start()
sys.fuzz_stop.insert(0, lambda: (_done.append(1), _allocator.join(),
                                 sys.fuzz_seen.append(_allocated[0])))
"""])
        script = str(harness.HOST.baseline)
        folder = tempfile.mkdtemp(prefix="quorvel-threads-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        looked = 0  # the runs whose own thread looked, in one of its collections
        for k in range(3):
            root = os.path.join(folder, str(k))
            harness.write_dataset(os.path.join(root, "in"), {
                "%02d.xml" % i: harness.doc("dog", "cat" if i % 2 else "dog") for i in range(40)})
            result = harness.load(["in", "out", "dog", "cow"], cwd=root, before=before,
                                  after=fuzz.AFTER, env={"QUORVEL_SCRIPT": script})
            run = fuzz.Run("program", script, root, result)
            self.assertIsNone(result.exception)
            self.assertGreater(run.details["seen"][0], 1000, run.details)
            self.assertEqual(fuzz_observers.timed_states([run]), [])
            looked += bool(run.details["loose"])
        # Which thread collects is the host's and the machine's: the second thread's
        # allocations may start every collection of a run.
        self.assertGreater(looked, 0, "no collection of the run's own thread looked")


if __name__ == "__main__":
    unittest.main()
