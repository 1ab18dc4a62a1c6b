"""One load of the built module in a fresh host process, and what came of it.

tests/host_driver.py runs in the host: it loads the module as
`python -c "import quorvel" ARGS...` would and writes back the load's outcome as JSON.
This side starts it and decodes the outcome into the same Python 3 values for every
host: the host's own strings (byte strings on 2.7, text on 3) as str, 2.7's unicode
as Unicode.
"""

import collections
import json
import os
import re
import subprocess
import tempfile
from pathlib import Path

DRIVER = (Path(__file__).resolve().parent / "host_driver.py").read_text()

# Code for the host, run before a load: root without the capabilities that take it past
# file permissions (CHOWN, DAC_OVERRIDE, DAC_READ_SEARCH, FOWNER, FSETID), as a user
# runs, while the host's own files stay readable (they are root's).
UNPRIVILEGED = """\
import ctypes
class _Header(ctypes.Structure):
    _fields_ = [('version', ctypes.c_uint32), ('pid', ctypes.c_int)]
class _Data(ctypes.Structure):
    _fields_ = [('effective', ctypes.c_uint32), ('permitted', ctypes.c_uint32),
                ('inheritable', ctypes.c_uint32)]
_libc = ctypes.CDLL(None, use_errno=True)
_header, _data = _Header(0x20080522, 0), (_Data * 2)()
assert _libc.capget(ctypes.byref(_header), _data) == 0
_data[0].effective &= ~0x1f
_data[0].permitted &= ~0x1f
assert _libc.capset(ctypes.byref(_header), _data) == 0
"""

# traceback: (file, line, function) of every frame; module_frames: (line, the frame's current
# line, file, whether its globals are the module's namespace) of each traceback frame
# "init quorvel" that the module adds.
Exception_ = collections.namedtuple("Exception_", "type message traceback types module_frames")
Module = collections.namedtuple("Module", "name")
Object = collections.namedtuple("Object", "type")
Unicode = collections.namedtuple("Unicode", "text")


def decode(value):
    """A value from the load's outcome, as Python 3 values."""
    if not isinstance(value, list):
        return value
    kind, data = value
    if kind == "str":
        return bytes.fromhex(data).decode("utf-8", "surrogateescape")
    if kind == "unicode":
        return Unicode(bytes.fromhex(data).decode("utf-8"))
    if kind == "bytes":
        return bytes.fromhex(data)
    if kind == "list":
        return [decode(item) for item in data]
    if kind == "tuple":
        return tuple(decode(item) for item in data)
    if kind == "dict":
        return {decode(k): decode(v) for k, v in data}
    if kind == "module":
        return Module(data)
    return Object(data)


class HostCrashed(AssertionError):
    pass


class Result:
    def __init__(self, proc, outcome):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        exc = outcome["exception"]
        message = exc and decode(exc["message"])
        if isinstance(message, Unicode):
            message = message.text
        self.exception = exc and Exception_(exc["type"], message,
                                            [tuple(frame) for frame in exc["traceback"]],
                                            exc["types"],
                                            [tuple(f) for f in exc["module_frames"]])
        self.in_modules = outcome["in_modules"]
        attrs = outcome["attributes"]
        self.attrs = None if attrs is None else {k: decode(v) for k, v in attrs.items()}
        self.after = decode(outcome["after"])

    @property
    def lines(self):
        return self.stdout.decode("utf-8", "surrogateescape").split("\n")

    @property
    def progress(self):
        """The progress lines: position/total, stem, word."""
        return [text for text in self.lines if re.match(r"\d+/\d+ ", text)]

    def frames(self, function="init quorvel"):
        """The traceback frames that the module adds: (file, line)."""
        if self.exception is None:
            return []
        return [(f, n) for f, n, fn in self.exception.traceback if fn == function]

    entries = frames  # the older name, until every caller says frames()


def load(interpreter, env, args, cwd=None, before=None, after=None, timeout=120):
    """Loads the module once into `interpreter`, whose environment `env` lets it find
    the module, as `python -c "import quorvel" ARGS...` would.

    `before` is host code run just before the load, `after` host code run after
    it with `m` (the module, if the host holds one), `ns` (the module's namespace,
    also after a failure) and `error` bound; it may set `result`. Returns a Result.
    """
    with tempfile.TemporaryDirectory() as tmp:
        outcome_path = os.path.join(tmp, "outcome.json")
        env = dict(env, QUORVEL_OUTCOME=outcome_path)
        if before:
            env["QUORVEL_BEFORE"] = before
        if after:
            env["QUORVEL_AFTER"] = after
        argv = [os.fsencode(a) if isinstance(a, str) else a for a in args]
        proc = subprocess.run([interpreter, "-c", DRIVER] + argv, cwd=cwd, env=env,
                              capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
        if not os.path.exists(outcome_path):
            raise HostCrashed("the host ended without the load's outcome (status %d):\n%s"
                              % (proc.returncode, proc.stderr.decode(errors="replace")))
        with open(outcome_path) as f:
            outcome = json.load(f)
    return Result(proc, outcome)
