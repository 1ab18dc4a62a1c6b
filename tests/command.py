"""Runs the quorvel command of this source tree under the host, with the built module."""

import ctypes
import os
import re
import stat
import subprocess
from pathlib import Path

import sys

import harness

COMMAND = harness.REPO / "bin" / "quorvel"
sys.path.insert(0, str(COMMAND.parent))
from quorvel_command import steps  # noqa: E402,F401  (the table of steps, for the tests)
TIMEOUT = 120

# A document in Latin-1 that declares no encoding: its parse stops at its element name.
LATIN1 = b'<annotation><\xe9tiquette a="1"/></annotation>'


class Done:
    """What the command did: status, standard output and error as lines."""

    def __init__(self, status, out, err):
        self.status, self.stdout, self.stderr = status, out, err
        self.out, self.err = split(out), split(err)


# The time that the summary after a run gives, which no two runs share.
SECONDS = re.compile(r"; \d+\.\d\d s$")


def untimed(lines):
    """Lines of standard error with the summary's time taken out."""
    return [SECONDS.sub("; (time)", line) for line in lines]


def split(data):
    return data.decode("utf-8", "surrogateescape").splitlines()


def argv(*arguments):
    return [harness.HOST.interpreter, str(COMMAND)] + [
        os.fsencode(a) if isinstance(a, str) else a for a in arguments]


def quorvel(*arguments, cwd=None, env=None, preexec_fn=None, timeout=TIMEOUT):
    """Runs the command under the host and waits for it: a Done."""
    done = subprocess.run(argv(*arguments), cwd=cwd, env=harness.host_env(env),
                          capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          preexec_fn=preexec_fn)
    return Done(done.returncode, done.stdout, done.stderr)


def start(*arguments, env=None, **popen):
    """Starts the command under the host: a Popen."""
    popen.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.Popen(argv(*arguments), env=harness.host_env(env), **popen)


def without_file_permission_override():
    """A preexec_fn under which a process started by root meets the file permissions
    as any user does (it loses CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from its bounding
    set, so the host doesn't get them back at exec); None where nothing needs dropping.
    Raises OSError where it can't be done."""
    if os.geteuid() != 0:
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    pr_capbset_drop, cap_dac_override, cap_dac_read_search = 24, 1, 2

    def drop():
        for capability in (cap_dac_override, cap_dac_read_search):
            if libc.prctl(pr_capbset_drop, capability, 0, 0, 0) != 0:
                raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")
    return drop


def snapshot(root):
    """harness.snapshot, where a FIFO or a socket (which can't be read, or would block)
    stands as its kind."""
    tree = {}
    for path in sorted(Path(root).rglob("*")) if Path(root).exists() else []:
        rel = path.relative_to(root).as_posix()
        mode = path.lstat().st_mode
        if stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode):
            tree[rel] = "fifo" if stat.S_ISFIFO(mode) else "socket"
        else:
            tree[rel] = None if path.is_dir() else path.read_bytes()
    return tree
