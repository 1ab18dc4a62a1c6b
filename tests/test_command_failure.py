"""The lines that end a failed run, on standard error: where the run stopped, the likely
cause (from the exception where it says more than the table of steps), what stands in
OUT; the interpreter's traceback only when asked for; Ctrl-C."""

import errno
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import command
import harness
from case import RunCase
from command import quorvel, steps
from harness import doc

HINT = "  (--traceback, or QUORVEL_TRACEBACK=1, shows the interpreter's traceback)"


class AfterAFailedRun(RunCase):
    def test_a_missing_image_spelled_out(self):
        self.dataset({"a.xml": doc("dog")}, images={})
        done = quorvel("in", "out", "dog", "canine", "--force", cwd=str(self.tmp))
        self.assertEqual(done.status, 1)
        self.assertEqual(done.out, ["1/1 a renamed"])
        self.assertEqual(done.err, [
            "quorvel: stopped at entry 1 of 1 (a), line 54, copying the image: [Errno 2] No "
            "such file or directory: 'in/JPEGImages/a.jpg'",
            "  likely cause: IN/JPEGImages has no a.jpg (in/JPEGImages/a.jpg)",
            "  in OUT: no entry is complete; of entry 1 (a), the document and its line are "
            "done, and the image out/JPEGImages/a.jpg was not copied",
            HINT])

    def test_no_thread_of_the_command_outlives_the_run(self):
        # A thread still waiting as the interpreter exits is one that 2.7 can report with
        # a traceback, as it takes the modules away: after a failed run, and after a
        # complete one.
        probe = ("import atexit, os, runpy, sys, threading\n"
                 "atexit.register(lambda: sys.stderr.write('other threads at exit: %d\\n'"
                 " % len(set(threading.enumerate()) - set([threading.current_thread()]))))\n"
                 "sys.argv = sys.argv[1:]\n"
                 "sys.path.insert(0, os.path.dirname(sys.argv[0]))\n"
                 "runpy.run_path(sys.argv[0], run_name='__main__')\n")
        for images, status in (({}, 1), (None, 0)):
            self.reset()
            self.dataset({"a.xml": doc("dog")}, images=images)
            done = subprocess.run(
                [harness.HOST.interpreter, "-c", probe, str(command.COMMAND), "in", "out",
                 "dog", "canine", "--force"], cwd=str(self.tmp), env=harness.host_env(None),
                capture_output=True, stdin=subprocess.DEVNULL, timeout=command.TIMEOUT)
            err = command.split(done.stderr)
            self.assertEqual(done.returncode, status, err)
            self.assertIn("other threads at exit: 0", err)

    def test_where_why_and_what_stands_in_out(self):
        t = self.tmp
        good = {"a.xml": doc("dog"), "c.xml": doc("bird"), "d.xml": doc("cat")}

        def dataset(extra=None, images=None, prepare=None):
            src = harness.write_dataset(t / "in", dict(good, **(extra or {})), images)
            if prepare:
                prepare(src)

        def unix_socket(src):
            server = socket.socket(socket.AF_UNIX)
            self.addCleanup(server.close)
            server.bind(str(src / "Annotations" / "b.xml"))

        def folder_in_the_way(src):
            (t / "out" / "Annotations" / "b.xml").mkdir(parents=True)

        # (case, what makes the dataset, the arguments, the failing entry's stem or None,
        # the step, the likely cause, what stands of the failing entry)
        cases = [
            ("missing image", lambda: dataset({"b.xml": doc("dog")}, images={
                "a.jpg": b"", "c.jpg": b"", "d.jpg": b""}), [], "b", "copy_image",
             "IN/JPEGImages has no b.jpg (in/JPEGImages/b.jpg)",
             "the document and its line are done, and the image out/JPEGImages/b.jpg was not "
             "copied"),
            ("malformed document", lambda: dataset({
                "b.xml": b"<annotation><name>dog</annotation>"}), [], "b", "parse",
             "in/Annotations/b.xml is not well-formed XML at line 1, column 23 (mismatched "
             "tag)", None),
            ("empty document", lambda: dataset({"b.xml": b""}), [], "b", "parse",
             "in/Annotations/b.xml is empty", None),
            ("stray file", lambda: dataset({"b.txt": b"notes"}), [], "b", "parse",
             "no such file: in/Annotations/b.xml (the entry b.txt is no document, and the run "
             "reads <stem>.xml of every entry)", None),
            ("socket", lambda: dataset(prepare=unix_socket), [], "b", "parse",
             "in/Annotations/b.xml is a socket, or a device that isn't there", None),
            ("folder in the way", lambda: dataset({"b.xml": doc("dog")},
                                                  prepare=folder_in_the_way), [], "b",
             "write_document", "out/Annotations/b.xml is a folder",
             "the document out/Annotations/b.xml was not written, and its image was not "
             "copied"),
            ("OUT an existing file", lambda: (dataset(), (t / "f").write_bytes(b"")),
             ["in", "f"], None, "create_jpg_out_dir", "OUT (f) is an existing file, not a "
             "folder", None),
        ]
        for case, make, arguments, stem, step, cause, partial in cases:
            with self.subTest(case=case):
                self.reset()
                (t / "f").unlink(missing_ok=True)
                make()
                # (--force: a run that the look at the entries would refuse runs.)
                done = quorvel(*(arguments or ["in", "out"]), "dog", "canine", "--force",
                               cwd=str(t))
                self.assertEqual(done.status, 1, done.err)
                headline, lines = done.err[0], done.err[1:]
                self.assertIn(", line %d, " % steps.line(step), headline)
                self.assertEqual(lines[0], "  likely cause: " + cause)
                self.assertEqual(lines[-1], HINT)
                self.assertNotIn("Traceback (most recent call last):", done.err)
                if stem is None:
                    self.assertTrue(headline.startswith("quorvel: stopped before the first "
                                                        "entry, "), headline)
                    self.assertEqual(lines[1], "  in OUT: no entry was written")
                    continue
                order = [os.path.splitext(n)[0] for n in os.listdir(t / "in" / "Annotations")]
                k = order.index(stem) + 1
                self.assertTrue(headline.startswith("quorvel: stopped at entry %d of %d (%s), "
                                                    % (k, len(order), stem)), headline)
                self.assertEqual(lines[1], "  in OUT: %s; %s" % (complete(k - 1), (
                    "of entry %d (%s), %s" % (k, stem, partial) if partial
                    else "nothing of entry %d (%s) was written" % (k, stem))))
                # What the lines say stands in OUT does.
                out = harness.snapshot(t / "out")
                for before in order[:k - 1]:
                    self.assertIn("Annotations/%s.xml" % before, out)
                    self.assertIn("JPEGImages/%s.jpg" % before, out)
                for after in order[k:]:
                    self.assertNotIn("Annotations/%s.xml" % after, out)

    def test_the_traceback_when_asked_for(self):
        self.dataset({"a.xml": doc("dog")}, images={})
        for how in [{"arguments": ["--traceback"]}, {"env": {"QUORVEL_TRACEBACK": "1"}}]:
            with self.subTest(how=how):
                self.reset_out()
                done = quorvel("in", "out", "dog", "canine", "--force", *how.get("arguments", []),
                               env=how.get("env"), cwd=str(self.tmp))
                self.assertEqual(done.status, 1)
                self.assertEqual(done.err[0], "Traceback (most recent call last):")
                self.assertIn('  File "quorvel", line 54, in init quorvel', done.err)
                # The frame has no source: no line of another file called quorvel shows.
                frame = done.err.index('  File "quorvel", line 54, in init quorvel')
                self.assertTrue(done.err[frame + 1].startswith('  File "'), done.err)
                self.assertFalse([line for line in done.err if "During handling" in line])
                self.assertTrue(done.err[-3].startswith("quorvel: stopped at entry 1 of 1 (a)"))
                self.assertTrue(done.err[-1].startswith("  in OUT: "))

    def reset_out(self):
        shutil.rmtree(self.tmp / "out", ignore_errors=True)

    def test_a_run_that_could_not_start(self):
        self.dataset({"a.xml": doc("dog")})
        empty = self.tmp / "empty"
        empty.mkdir()
        done = quorvel("in", "out", "dog", "canine", env={"PYTHONPATH": str(empty)},
                       cwd=str(self.tmp))
        self.assertEqual(done.status, 1)
        self.assertRegex(done.err[0], r"^quorvel: the run could not start: "
                                      r"(ImportError: No module named quorvel|"
                                      r"ModuleNotFoundError: No module named 'quorvel')$")
        self.assertEqual(done.err[1:], [
            "  likely cause: the module quorvel is not installed for this interpreter, or was "
            "built for another version", HINT])


def complete(entries):
    """What the lines say of the entries before the failing one."""
    if entries < 2:
        return ["no entry is complete", "entry 1 is complete"][entries]
    return "entries 1 to %d are complete" % entries


class WithoutPermission(RunCase):
    def test_a_folder_of_out_that_can_not_be_written(self):
        drop = command.without_file_permission_override()
        self.dataset({"a.xml": doc("dog")})
        images = self.tmp / "out" / "JPEGImages"
        images.mkdir(parents=True)
        images.chmod(0o555)
        self.addCleanup(images.chmod, 0o755)
        probe = subprocess.run(["sh", "-c", "echo > " + str(images / "probe")],
                               preexec_fn=drop, capture_output=True)
        if probe.returncode == 0:
            self.skipTest("a process of this machine writes into a read-only folder")
        done = quorvel("in", "out", "dog", "canine", cwd=str(self.tmp), preexec_fn=drop)
        self.assertEqual(done.status, 1)
        self.assertEqual(done.err[:3], [
            "quorvel: stopped at entry 1 of 1 (a), line 54, copying the image: [Errno 13] "
            "Permission denied: 'out/JPEGImages/a.jpg'",
            "  likely cause: permission denied: no permission to write out/JPEGImages/a.jpg",
            "  in OUT: no entry is complete; of entry 1 (a), the document and its line are "
            "done, and the image out/JPEGImages/a.jpg was not copied"])


class OnAFullDisk(RunCase):
    def setUp(self):
        super().setUp()
        self.disk = Path(tempfile.mkdtemp(prefix="quorvel-disk-"))
        self.addCleanup(shutil.rmtree, self.disk, ignore_errors=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "quorvel-test",
                                  str(self.disk)], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("this machine doesn't allow mounting a small tmpfs here")
        self.addCleanup(subprocess.run, ["umount", str(self.disk)], capture_output=True)

    def test_the_image_that_fills_the_disk(self):
        self.dataset({"e%d.xml" % k: doc("dog") for k in range(8)},
                     images={"e%d.jpg" % k: bytes(100 * 1024) for k in range(8)})
        out = self.disk / "out"
        done = quorvel("in", str(out), "dog", "canine", cwd=str(self.tmp))
        self.assertEqual(done.status, 1)
        order = [os.path.splitext(n)[0] for n in os.listdir(self.tmp / "in" / "Annotations")]
        headline = re.match(r"quorvel: stopped at entry (\d+) of 8 \((e\d)\), line 54, "
                            r"copying the image: \[Errno 28\] No space left on device",
                            done.err[0])
        self.assertTrue(headline, done.err)
        k, stem = int(headline.group(1)), headline.group(2)
        self.assertEqual(order[k - 1], stem)
        image = "%s/JPEGImages/%s.jpg" % (out, stem)
        self.assertEqual(done.err[1], "  likely cause: the disk is full: no space left for "
                         + image)
        self.assertEqual(done.err[2], "  in OUT: %s; of entry %d (%s), the document and its "
                         "line are done, and the image %s may be missing or partial"
                         % (complete(k - 1), k, stem, image))


class Interrupted(RunCase):
    def test_ctrl_c_ends_with_the_same_lines_and_130(self):
        # The run waits at a FIFO until its writer writes: it is interrupted there.
        src = self.dataset({"a.xml": doc("dog"), "c.xml": doc("cat")},
                           images={"a.jpg": b"", "b.jpg": b"", "c.jpg": b""})
        fifo = src / "Annotations" / "b.xml"
        os.mkfifo(str(fifo))
        process = command.start("in", "out", "dog", "canine", "--force", cwd=str(self.tmp),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(process.kill)
        deadline = time.monotonic() + 60
        while True:  # a writer can open the FIFO once the run has it open for reading
            try:
                writer = os.open(str(fifo), os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as e:
                if e.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        self.addCleanup(os.close, writer)
        time.sleep(0.2)  # the run waits in its read
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 130)
        order = [os.path.splitext(n)[0] for n in os.listdir(src / "Annotations")]
        k = order.index("b") + 1
        lines = command.split(err)
        self.assertEqual(lines[0], "quorvel: stopped at entry %d of 3 (b), line 32, reading "
                                   "b.xml: interrupted (Ctrl-C)" % k)
        self.assertEqual(lines[1], "  in OUT: %s; nothing of entry %d (b) was written"
                         % (complete(k - 1), k))
        self.assertEqual(lines[2:], [HINT])
        self.assertEqual(len(command.split(out)), k - 1)


class FromOutside(RunCase):
    """What reaches a run that the command runs in a child interpreter: a terminal's
    Ctrl-C (sent to the whole process group), a termination sent to the command, a
    signal that ends the child. The run waits at a FIFO where each comes."""

    def waiting(self):
        """Starts the command in a session of its own on a run that waits at entry b (a
        FIFO); returns once it waits there: (the Popen, the position of b, the child's
        process id)."""
        src = self.dataset({"a.xml": doc("dog"), "c.xml": doc("cat")},
                           images={"a.jpg": b"", "b.jpg": b"", "c.jpg": b""})
        fifo = src / "Annotations" / "b.xml"
        os.mkfifo(str(fifo))
        process = command.start("in", "out", "dog", "canine", "--force", cwd=str(self.tmp),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        self.addCleanup(process.kill)
        deadline = time.monotonic() + 60
        while True:  # a writer can open the FIFO once the run has it open for reading
            try:
                writer = os.open(str(fifo), os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as e:
                if e.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        self.addCleanup(os.close, writer)
        time.sleep(0.2)  # the run waits in its read
        order = [os.path.splitext(n)[0] for n in os.listdir(src / "Annotations")]
        children = children_of(process.pid)
        self.assertEqual(len(children), 1, children)
        return process, order.index("b") + 1, children[0]

    def test_each_ends_the_run_as_it_would_end_in_one_process(self):
        # (case, how it is sent, the command's status, its standard error)
        cases = [
            ("Ctrl-C on a terminal", lambda process, child: os.killpg(process.pid,
                                                                      signal.SIGINT),
             130, lambda k: [
                 "quorvel: stopped at entry %d of 3 (b), line 32, reading b.xml: interrupted "
                 "(Ctrl-C)" % k,
                 "  in OUT: %s; nothing of entry %d (b) was written" % (complete(k - 1), k),
                 HINT]),
            ("a termination", lambda process, child: process.terminate(), -signal.SIGTERM,
             lambda k: []),
            ("the child killed", lambda process, child: os.kill(child, signal.SIGKILL),
             -signal.SIGKILL, lambda k: []),
        ]
        for case, send, status, err in cases:
            with self.subTest(case=case):
                self.reset()
                process, k, child = self.waiting()
                send(process, child)
                out, lines = process.communicate(timeout=60)
                self.assertEqual(process.returncode, status)
                self.assertEqual(command.split(lines), err(k))
                self.assertEqual(len(command.split(out)), k - 1)
                self.assertFalse(os.path.exists("/proc/%d" % child), "the child runs on")


def children_of(pid):
    """The process ids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if entry.isdigit() and int(fields[1]) == pid:
            found.append(int(entry))
    return found


if __name__ == "__main__":
    unittest.main()
