"""Work ahead on worker threads: entries after the current one carried out by workers
and retired in listing order, with OUT, the lines and the run state always as one
entry at a time leaves them; undone wherever the run stops; never a partial file
under its final name. (The differential fuzzer judges the outcomes with several
workers and a small window; ThreadSanitizer judges the threads.)"""

import os
import signal
import subprocess
import unittest

import harness
from case import RunCase
from harness import doc

# Enough entries for the workers to start with a small window.
ENTRIES = 40
AHEAD = {"QUORVEL_JOBS": "4", "QUORVEL_AHEAD": "3"}


def documents(count=ENTRIES, odd=None):
    """count documents, every third one changed; `odd`: {entry name: bytes} on top."""
    made = {"%03d.xml" % k: doc("dog" if k % 3 == 0 else "bird", "cat") for k in range(count)}
    made.update(odd or {})
    return made


class WorkAhead(RunCase):
    def run_both(self, docs, before=None, after=None, images=None, out=None, links=None,
                 window="3"):
        """The same run one entry at a time and with work ahead: (ahead, log of ahead).
        `out`: files in OUT before the run (bytes, None for a folder, ("link", target)
        for a symbolic link); `links`: {path in IN: target} in place of files."""
        results = []
        log = self.tmp / "native.log"
        for env in [{"QUORVEL_JOBS": "1"}, dict(AHEAD, QUORVEL_AHEAD=window)]:
            self.reset()
            log.unlink(missing_ok=True)
            src = self.dataset(docs, images)
            for rel, data in (out or {}).items():
                path = self.tmp / "out" / rel
                path.parent.mkdir(parents=True, exist_ok=True)
                if data is None:
                    path.mkdir()
                elif isinstance(data, tuple):
                    os.symlink(data[1], str(path))
                else:
                    path.write_bytes(data)
            for rel, target in (links or {}).items():
                (src / rel).unlink()
                os.symlink(target, str(src / rel))
            result = harness.load([str(src), str(self.tmp / "out"), "dog|cat", "canine|feline"],
                                  before=before, after=after,
                                  env=dict(env, QUORVEL_NATIVE_LOG=str(log)))
            results.append((result, harness.snapshot(self.tmp / "out"),
                            log.read_text().splitlines() if log.exists() else []))
        (alone, alone_out, _), (ahead, ahead_out, notes) = results
        self.assertEqual((alone.stdout, alone.after, alone.exception, alone.attrs),
                         (ahead.stdout, ahead.after, ahead.exception, ahead.attrs))
        self.assertEqual(alone_out, ahead_out)
        return ahead, notes

    def test_entries_retired_from_the_workers_in_listing_order(self):
        result, notes = self.run_both(documents())
        self.assertSucceeded(result)
        self.assertGreater(notes.count("entry native ahead"), ENTRIES // 2)

    def test_what_the_workers_leave_to_the_main_thread(self):
        # (what, documents or images on top, files in OUT before the run, stops)
        nameless = b"<annotation><folder>x</folder></annotation>"
        cases = [
            ("an image missing", {"images": {"%03d.jpg" % k: b"JPEG" for k in range(ENTRIES)
                                             if k != 20}}, None, True),
            ("a malformed document", {"odd": {"020.xml": b"<annotation>"}}, None, True),
            ("a stem two entries share", {"odd": {"010.txt": b"x"}}, None, False),
            ("destinations there already",
             {}, {"Annotations/005.xml": b"old", "JPEGImages/030.jpg": b"old"}, False),
            ("a folder where an image goes", {}, {"JPEGImages/012.jpg": None}, False),
            ("a document without a name", {"odd": {"015.xml": nameless}}, None, False),
            ("a DOCTYPE", {"odd": {"025.xml": b"<!DOCTYPE a><a><name>dog</name></a>"}}, None,
             False),
        ]
        for what, given, out, stops in cases:
            with self.subTest(what):
                result, notes = self.run_both(documents(odd=given.get("odd")),
                                              images=given.get("images"), out=out)
                self.assertEqual(result.exception is not None, stops, result.exception)

    def test_links_between_the_entries(self):
        # A document that is a link to another entry's output, and a destination that
        # is a link to another entry's: each entry meets the other's file as it stands
        # one entry at a time, whichever comes first in the listing.
        # The entries in the order the run takes them (the same names list the same);
        # the second of each pair is one the workers may have done by the first.
        probe = self.dataset(documents(), name="probe")
        order = [os.path.splitext(n)[0] for n in os.listdir(str(probe / "Annotations"))]
        first, later = order[10], order[12]
        out_doc = str(self.tmp / "out" / "Annotations" / (later + ".xml"))
        out_image = str(self.tmp / "out" / "JPEGImages" / (later + ".jpg"))
        cases = [("a document linked to a later entry's output",
                  {"Annotations/%s.xml" % first: out_doc}, None),
                 ("a destination linked to a later entry's",
                  None, {"Annotations/%s.xml" % first: ("link", out_doc)}),
                 ("an image linked to a later entry's output",
                  {"JPEGImages/%s.jpg" % first: out_image}, None)]
        for what, links, out in cases:
            with self.subTest(what):
                self.run_both(documents(), links=links, out=out, window="8")

    def test_a_stream_of_python_code_stops_the_work_ahead(self):
        # At its 10th line the stream rebinds shutil.copymode: every copy after it
        # runs the new one, as one entry at a time.
        before = """
import shutil
calls = sys.quorvel_calls = []
class Stream(object):
    def __init__(self, stream):
        self.stream, self.lines = stream, 0
    def write(self, text):
        self.lines += text.endswith(('renamed', 'ignore'))
        if self.lines == 10 and not calls:
            calls.append('rebound')
            shutil.copymode = lambda src, dst, **kwargs: calls.append('copymode')
        self.stream.write(text)
sys.stdout = Stream(sys.stdout)
"""
        result, notes = self.run_both(documents(), before=before,
                                      after="result = len(sys.quorvel_calls)")
        self.assertSucceeded(result)
        self.assertGreater(result.after, 1)


class Interrupted(RunCase):
    """Runs stopped from outside, with work ahead."""

    def start(self, count, **extra):
        src = self.dataset(documents(count))
        out = self.tmp / "out"
        # Each line reaches the pipe as it is printed, so that the lines read are the
        # lines the run printed: a host's buffered stream holds them back (3.14's holds
        # 128 KiB), loses them at kill -9, and at an interrupt in the middle of its write
        # (3.14's text layer drops what it was handing on).
        env = harness.host_env(dict(AHEAD, QUORVEL_AHEAD="16", PYTHONUNBUFFERED="1", **extra))
        process = subprocess.Popen(
            [harness.HOST.interpreter, "-c", "import quorvel", str(src), str(out), "dog|cat",
             "canine|feline"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return process, out

    def expected(self, count):
        """What each entry's files hold after the run, one entry at a time."""
        src = self.dataset(documents(count), name="alone")
        result = harness.load([str(src), str(self.tmp / "alone-out"), "dog|cat", "canine|feline"],
                              env={"QUORVEL_JOBS": "1"})
        self.assertSucceeded(result)
        return harness.snapshot(self.tmp / "alone-out")

    def wait_for_lines(self, process, lines):
        seen = b""
        while seen.count(b"\n") < lines:
            chunk = process.stdout.read1(4096) if hasattr(process.stdout, "read1") else b""
            if not chunk:
                break
            seen += chunk
        return seen

    def test_ctrl_c_leaves_out_as_one_entry_at_a_time_would(self):
        count = 20000
        want = self.expected(count)
        process, out = self.start(count)
        printed = self.wait_for_lines(process, 200)
        process.send_signal(signal.SIGINT)
        rest, errors = process.communicate(timeout=60)
        self.assertIn(b"KeyboardInterrupt", errors)
        lines = (printed + rest).decode().splitlines()
        done = [line.split(" ")[1] for line in lines if line.endswith(("renamed", "ignore"))]
        self.assertLess(len(done), count, "the run ended before the interrupt")
        got = harness.snapshot(out)
        # Nothing of the entries after the last line but, at most, the files of the one
        # that was being carried out; each file complete.
        stems = {os.path.splitext(os.path.basename(rel))[0] for rel, data in got.items()
                 if data is not None}
        self.assertLessEqual(len(stems - set(done)), 1, sorted(stems - set(done))[:5])
        for rel, data in got.items():
            if data is not None and os.path.splitext(os.path.basename(rel))[0] in done:
                self.assertEqual(data, want[rel], rel)

    def test_a_run_killed_outright_leaves_no_partial_file_under_its_name(self):
        count = 20000
        want = self.expected(count)
        process, out = self.start(count)
        printed = self.wait_for_lines(process, 300)
        process.kill()
        rest, _ = process.communicate(timeout=60)
        lines = (printed + rest).decode(errors="replace").splitlines()
        done = {line.split(" ")[1] for line in lines if line.endswith(("renamed", "ignore"))}
        got = harness.snapshot(out)
        # Complete files for at most a window's worth of entries beyond the last line.
        stems = {os.path.splitext(os.path.basename(rel))[0] for rel, data in got.items()
                 if data is not None and not rel.endswith("-partial")}
        self.assertLessEqual(len(stems - done), 16 + 1)
        for rel, data in got.items():
            if data is None:
                continue
            if rel.endswith("-partial"):
                self.assertIn(".quorvel-", rel)  # a temporary name, never one the run uses
                continue
            self.assertEqual(data, want[rel], rel)


if __name__ == "__main__":
    unittest.main()
