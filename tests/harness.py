"""The host under test, and the one import through which the tests reach their helpers.

The host is QUORVEL_PYTHON (set by the build for its tests), else the host that a
build without a setting takes: both as the build chooses them (cmake/hosts.py asks
the build's own discovery). The module is QUORVEL_MODULE (set by the build) or the
host's build in build/hosts/X.Y or build/.

Besides the host, this module offers:
- `load(args, ...)`: one load of the module in a fresh host process and what came of
  it (tests/loading.py);
- `write_dataset`, `snapshot`, `doc`, `names_in`: dataset fixtures (tests/datasets.py);
- `line(name)`: the failure line of a step, from the one table of steps
  (bin/quorvel_command/steps.py).
"""

import os
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "cmake"))
sys.path.insert(0, str(REPO / "bin"))

import hosts  # noqa: E402
import loading  # noqa: E402
from datasets import doc, names_in, snapshot, write_dataset  # noqa: E402,F401
from loading import HostCrashed, Module, Object, Result, Unicode  # noqa: E402,F401
from quorvel_command.steps import line  # noqa: E402,F401


class Host:
    """The interpreter the tests load the module into, and the module built for it."""

    def __init__(self, interpreter=None, module=None):
        """`interpreter`: a setting as the build takes it (a path, a name on PATH, or
        a version X.Y); the module: the one given, or the host's build in
        build/hosts/X.Y or build/."""
        found = hosts.find(interpreter or os.environ.get("QUORVEL_PYTHON"))
        self.interpreter, self.version, self.tested = found.interpreter, found.version, found.tested
        self.py3 = found.py3
        name = "quorvel" + found.suffix
        built = [REPO / "build" / "hosts" / self.version / name, REPO / "build" / name]
        self.module = Path(module or (not interpreter and os.environ.get("QUORVEL_MODULE"))
                           or next((p for p in built if p.exists()), built[-1])).resolve()
        # The interpreted steps of the run, as a plain program for this host.
        self.baseline = REPO / "bench" / ("baseline3.py" if self.py3 else "baseline.py")


HOST = Host()


def use(interpreter=None, module=None):
    """Makes later loads use another host (and module)."""
    global HOST
    HOST = Host(interpreter, module)
    return HOST


def on_host(py2, py3):
    """The value for the host under test."""
    return py3 if HOST.py3 else py2


def host_env(extra=None):
    """The environment of a host process that can load the built module."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(HOST.module.parent)
    env.pop("PYTHONHOME", None)
    extra = dict(extra or {})
    preload = [p for p in (os.environ.get("QUORVEL_PRELOAD"), extra.pop("LD_PRELOAD", None)) if p]
    if preload:
        # The sanitizer runtime, when there is one, must come first.
        env["LD_PRELOAD"] = " ".join(preload)
    if os.environ.get("QUORVEL_TSAN"):
        # A race ends the host at once, so that the test that met it fails.
        env.setdefault("TSAN_OPTIONS", "halt_on_error=1:abort_on_error=1:report_signal_unsafe=0")
    elif os.environ.get("QUORVEL_PRELOAD"):
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1")
    env.update(extra)
    return env


def load(args, cwd=None, before=None, after=None, env=None, timeout=120):
    """Loads the module once into the host under test, as `python -c "import quorvel"
    ARGS...` would; `env` adds to the host's environment. See loading.load."""
    return loading.load(HOST.interpreter, host_env(env), args, cwd=cwd, before=before,
                        after=after, timeout=timeout)
