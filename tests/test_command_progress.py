"""What the run prints through the command: on a terminal (a pseudo-terminal here) one
progress line drawn in place, then the closing lines; through a pipe and with --lines
exactly the module's lines; a reader that goes away never stops the run."""

import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import termios
import time
import unittest

import command
import harness
from case import RunCase
from command import quorvel
from harness import doc

CLOSED = "quorvel: standard output was closed; the run goes on without its lines"
DRAWN_LAST = re.compile(r"^40/40 e\d{3} (renamed|ignore)  [\d.]+ entries/s, done in \d+:\d\d *$")
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def on_terminal(arguments, columns=80, timeout=120):
    """Runs the command with a pseudo-terminal of `columns` as its standard output:
    (status, what the terminal got, standard error)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("hhhh", 24, columns, 0, 0))
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.ONLCR  # "\n" as it was written, not "\r\n"
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    process = command.start(*arguments, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    data, deadline = b"", time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's last writer has closed it
                break
            if not chunk:
                break
            data += chunk
    finally:
        os.close(master)
    err = process.stderr.read()
    process.stderr.close()
    return process.wait(timeout=timeout), data.decode("utf-8", "surrogateescape"), err


class Progress(RunCase):
    def setUp(self):
        super().setUp()
        documents = {"e%03d.xml" % k: doc("dog" if k % 3 else "cat") for k in range(40)}
        self.src = str(self.dataset(documents))
        self.module = harness.load([self.src, str(self.tmp / "module"), "dog", "canine"])
        self.assertIsNone(self.module.exception)
        self.out = str(self.tmp / "out")

    def test_through_a_pipe_exactly_the_modules_lines(self):
        done = quorvel(self.src, self.out, "dog", "canine", "--quiet")
        self.assertEqual((done.status, done.err), (0, []))
        self.assertEqual(done.stdout, self.module.stdout)
        self.assertEqual(harness.snapshot(self.out), harness.snapshot(self.tmp / "module"))

    def test_on_a_terminal_one_line_drawn_in_place(self):
        status, shown, err = on_terminal([self.src, self.out, "dog", "canine", "--quiet"])
        self.assertEqual((status, err), (0, b""))
        drawn, closing = shown.split("\n", 1)
        self.assertEqual(closing, "\ntotal 26 files renamed\n")
        self.assertTrue(drawn.startswith("\r"), drawn)
        drawings = drawn[1:].split("\r")
        self.assertRegex(drawings[0], r"^1/40 e\d{3} (renamed|ignore)")
        self.assertRegex(drawings[-1], DRAWN_LAST)
        # Each drawing covers the one before it.
        for before, after in zip(drawings, drawings[1:]):
            self.assertGreaterEqual(len(after), len(before))
        positions = [int(d.split("/")[0]) for d in drawings]
        self.assertEqual(positions, sorted(positions))
        self.assertEqual(harness.snapshot(self.out), harness.snapshot(self.tmp / "module"))

    def test_lines_on_a_terminal_with_lines(self):
        status, shown, err = on_terminal([self.src, self.out, "dog", "canine", "--quiet",
                                          "--lines"])
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(shown, self.module.stdout.decode())

    def test_a_long_stem_fits_the_terminal(self):
        stem = "a-stem-much-longer-than-the-terminal-is-wide-" * 3 + "狗"
        src = str(self.dataset({stem + ".xml": doc("dog")}, name="long"))
        status, shown, _ = on_terminal([src, self.out, "dog", "canine", "--quiet"], columns=60)
        self.assertEqual(status, 0)
        drawing = shown.split("\n")[0].split("\r")[-1]
        self.assertRegex(drawing, r"^1/1 a-st.*\.\.\..*-狗 renamed  [\d.]+ entries/s, done")
        self.assertLessEqual(len(drawing) + 1, 59)  # 狗 takes two columns


class WhatAStemHolds(RunCase):
    def test_through_a_pipe_the_bytes_of_every_stem(self):
        # Stems in UTF-8 and stems whose bytes are none: enough of them that the pipe
        # from the run's child cuts lines, and characters, between two reads.
        stems = [os.fsdecode("狗%04d" % k if k % 7 else b"\xff%04d" % k) for k in range(2000)]
        src = harness.write_dataset(self.tmp / "in", {stem + ".xml": doc("cat") for stem in stems},
                                    image=lambda stem: b"JPEG")
        done = quorvel(str(src), str(self.tmp / "out"), "dog", "canine", "--quiet")
        self.assertEqual((done.status, done.err), (0, []))
        order = [os.fsencode(os.path.splitext(n)[0])
                 for n in os.listdir(os.path.join(src, "Annotations"))]
        self.assertEqual(done.stdout, b"".join(b"%d/2000 %s ignore\n" % (k, stem)
                                               for k, stem in enumerate(order, 1))
                         + b"\ntotal 0 files renamed\n")

    def test_on_a_terminal_a_stem_with_a_line_break(self):
        src = str(self.dataset({"a\nb.xml": doc("dog"), "c.xml": doc("cat")}))
        status, shown, err = on_terminal([src, str(self.tmp / "out"), "dog", "canine", "--quiet"])
        self.assertEqual((status, err), (0, b""))
        drawn, closing = shown.split("\n", 1)
        self.assertEqual(closing, "\ntotal 1 files renamed\n")
        self.assertTrue(all(re.match(r"^[12]/2 (a\?b renamed|c ignore)", drawing)
                            for drawing in drawn[1:].split("\r")), drawn)


class AReaderThatGoesAway(RunCase):
    def test_the_run_goes_on_to_its_end(self):
        src = str(self.dataset({"e%04d.xml" % k: doc("dog") for k in range(1000)}))
        expected = quorvel(src, str(self.tmp / "expected"), "dog", "canine", "--quiet")
        self.assertEqual(expected.status, 0)

        # (case, the lines read before the reader goes away, or None: gone at once)
        for case, lines in [("gone before the first line", None), ("gone after three", 3)]:
            with self.subTest(case=case):
                out = self.tmp / "out"
                shutil.rmtree(out, ignore_errors=True)
                reader, writer = os.pipe()
                fcntl.fcntl(writer, F_SETPIPE_SZ, 4096)  # the command meets the reader soon
                if lines is None:
                    os.close(reader)
                process = command.start(src, str(out), "dog", "canine", "--quiet", stdout=writer,
                                        stderr=subprocess.PIPE)
                os.close(writer)
                if lines is not None:
                    read = b""
                    while read.count(b"\n") < lines:
                        chunk = os.read(reader, 64)
                        self.assertTrue(chunk, "the command closed its output")
                        read += chunk
                    self.assertEqual(read.splitlines()[:lines],
                                     expected.stdout.splitlines()[:lines])
                    os.close(reader)
                _, err = process.communicate(timeout=120)
                self.assertEqual(process.returncode, 0)
                self.assertEqual(command.split(err), [CLOSED])
                self.assertEqual(harness.snapshot(out), harness.snapshot(self.tmp / "expected"))

    def test_a_failed_run_keeps_its_status_and_lines(self):
        src = str(self.dataset({"a.xml": doc("dog")}, images={}))
        reader, writer = os.pipe()
        os.close(reader)
        process = command.start(src, str(self.tmp / "out"), "dog", "canine", "--force",
                                stdout=writer, stderr=subprocess.PIPE)
        os.close(writer)
        _, err = process.communicate(timeout=120)
        lines = command.split(err)
        self.assertEqual(process.returncode, 1)
        self.assertEqual(lines[0], CLOSED)
        self.assertTrue(lines[1].startswith("quorvel: stopped at entry 1 of 1 (a), line 54, "),
                        lines)

    def test_no_standard_output_at_all(self):
        src = str(self.dataset({"a.xml": doc("dog"), "b.xml": doc("cat")}))
        done = quorvel(src, str(self.tmp / "out"), "dog", "canine", "--quiet",
                       preexec_fn=lambda: os.close(1))
        self.assertEqual((done.status, done.out), (0, []))
        self.assertEqual(done.err, ["quorvel: standard output is closed; the run goes on "
                                    "without its lines"])
        out = harness.snapshot(self.tmp / "out")
        # Nothing of the lines went into a file that the run wrote.
        self.assertEqual(harness.names_in(out["Annotations/a.xml"]), ["canine"])
        self.assertEqual(out["Annotations/b.xml"], doc("cat"))
        self.assertEqual(out["JPEGImages/b.jpg"], b"JPEG:b")

    def test_the_other_subcommands_without_standard_output(self):
        # Python 3 starts them without sys.stdout: their lines go nowhere, quietly.
        src = str(self.dataset({"a.xml": doc("dog")}))
        for arguments in [["labels", src], ["check", src, str(self.tmp / "out"), "dog", "x"],
                          ["--version"]]:
            with self.subTest(arguments=arguments):
                done = quorvel(*arguments, preexec_fn=lambda: os.close(1))
                self.assertEqual((done.status, done.err), (0, []))


if __name__ == "__main__":
    unittest.main()
