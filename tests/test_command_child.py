"""The interpreter that the command runs the module in, as the module meets it: the
command's own interpreter, its environment, the run's arguments exactly as given, and
nothing that could see the run (sys.stdout is the interpreter's own stream, no Python
signal handler but the interpreter's, no thread, trace or profile function or gc
callback, nothing of the command's package). A stand-in module, first on the host's
path, writes what it meets to a file."""

import json
import os
import pty
import subprocess
import unittest

import command
import harness
from case import RunCase
from command import quorvel
from harness import doc

# The stand-in for the module: what a run would see, as JSON, in the file PROBE_FILE.
PROBE = r'''
import gc, io, json, os, signal, sys, threading
out = sys.stdout
handlers = {}
for number in range(1, signal.NSIG):
    try:
        handler = signal.getsignal(number)
    except (ValueError, OSError):
        continue
    if handler not in (None, signal.SIG_DFL, signal.SIG_IGN):
        handlers[number] = getattr(handler, "__name__", repr(handler))
if str is bytes:
    stream = {"exact": type(out) is file, "fd": out.fileno()}
else:
    raw = getattr(out.buffer, "raw", out.buffer)  # (PYTHONUNBUFFERED: no buffer between)
    stream = {"exact": type(out) is io.TextIOWrapper and type(raw) is io.FileIO
              and type(out.buffer) in (io.BufferedWriter, io.FileIO), "fd": out.fileno(),
              "encoding": out.encoding, "errors": out.errors,
              "line_buffering": out.line_buffering}
seen = {
    "stream": stream, "handlers": handlers, "threads": threading.active_count(),
    "trace": sys.gettrace() is not None, "profile": sys.getprofile() is not None,
    "gc_callbacks": len(getattr(gc, "callbacks", [])),
    "command_modules": sorted(m for m in sys.modules if m.startswith("quorvel_command")),
    "argv": [a.encode("hex") if str is bytes else a.encode("utf-8", "surrogatepass").hex()
             for a in sys.argv],
    "path": sys.path, "native": os.environ.get("QUORVEL_NATIVE"),
}
with open(os.environ["PROBE_FILE"], "w") as f:
    json.dump(seen, f)
'''


class WhatTheRunMeets(RunCase):
    def setUp(self):
        super().setUp()
        stand_in = self.tmp / "stand-in"
        stand_in.mkdir()
        (stand_in / "quorvel.py").write_text(PROBE)
        self.dataset({"a.xml": doc("dog")})
        self.probe = self.tmp / "seen.json"
        self.env = {"PYTHONPATH": str(stand_in), "PROBE_FILE": str(self.probe),
                    "QUORVEL_NATIVE": "0"}

    def seen(self):
        return json.loads(self.probe.read_text())

    def test_the_interpreters_own_stream_and_nothing_else(self):
        # (case, how the command's standard output is given, whether it is a terminal)
        for case, terminal in [("through a pipe", False), ("on a terminal", True)]:
            with self.subTest(case=case):
                self.probe.unlink(missing_ok=True)
                status = (on_a_terminal if terminal else through_a_pipe)(
                    ["in", "out", "dog", "canine"], self.env, str(self.tmp))
                self.assertEqual(status, 0)
                seen = self.seen()
                stream = seen["stream"]
                self.assertTrue(stream["exact"], stream)
                self.assertEqual(stream["fd"], 1)
                if harness.HOST.py3:
                    self.assertEqual((stream["encoding"], stream["errors"]),
                                     ("utf-8", "surrogateescape"))
                    # Line by line where the lines are shown as they come.
                    self.assertEqual(stream["line_buffering"], terminal)
                self.assertEqual(seen["handlers"], {"2": "default_int_handler"})
                self.assertEqual((seen["threads"], seen["trace"], seen["profile"],
                                  seen["gc_callbacks"]), (1, False, False, 0))
                self.assertEqual(seen["command_modules"], [])
                self.assertEqual(seen["native"], "0")  # the user's environment
                # Neither the command's package nor the current folder is a place to
                # look for the module.
                bin_dir = str(harness.REPO / "bin")
                self.assertFalse([p for p in seen["path"] if p in ("", ".", str(self.tmp))
                                  or p.startswith(bin_dir)], seen["path"])

    def test_the_arguments_as_given(self):
        # Labels that a command line can't carry (a NUL, on 3 a lone surrogate) reach
        # the run as the mapping gives them.
        (self.tmp / "map.json").write_text(json.dumps({"do\u0000g": "ca\ud800nine", "cat": "x"}))
        done = quorvel("in", "out", "--map", "map.json", "--quiet", cwd=str(self.tmp),
                       env=self.env)
        self.assertEqual((done.status, done.err), (0, []))
        self.assertEqual([bytes.fromhex(a) for a in self.seen()["argv"]],
                         [str(command.COMMAND).encode(), b"in", b"out", b"do\0g|cat",
                          b"ca\xed\xa0\x80nine|x"])


def through_a_pipe(arguments, env, cwd):
    return quorvel(*arguments, env=env, cwd=cwd).status


def on_a_terminal(arguments, env, cwd):
    """Runs the command with a pseudo-terminal as its standard output: its status."""
    master, slave = pty.openpty()
    process = command.start(*arguments, env=env, cwd=cwd, stdout=slave,
                            stderr=subprocess.DEVNULL)
    os.close(slave)
    try:
        while True:
            try:
                if not os.read(master, 65536):
                    break
            except OSError:  # the terminal's last writer has closed it
                break
    finally:
        os.close(master)
    return process.wait(timeout=command.TIMEOUT)


if __name__ == "__main__":
    unittest.main()
