"""The hosts, chosen as the build chooses them: a front of cmake/find-host.cmake for the
tests, the fuzzer and the benchmark, so that discovery is written once, in
cmake/Hosts.cmake. Python 3, standard library only; needs cmake on PATH.

    hosts.tested()                 the tested versions: ['2.7', '3.8', ..., '3.15']
    hosts.discover("3.12")         the interpreter discovery finds for 3.12, or None
    hosts.find("venv/bin/python")  the Host that -DQUORVEL_PYTHON=venv/bin/python takes
    hosts.find()                   the Host of a build without a setting

As in the build, a setting is a path (a relative one from the current folder), a name
on PATH, or a version X.Y.
"""

import collections
import shutil
import subprocess
from pathlib import Path

FIND_HOST = Path(__file__).resolve().parent / "find-host.cmake"
# Found once, so that a caller may give the script another PATH to discover on.
CMAKE = shutil.which("cmake") or "cmake"


class Host(collections.namedtuple("Host", "interpreter version suffix tested")):
    """An interpreter, its version X.Y, its extension modules' file suffix, and
    whether it is one of the hosts tested here."""

    @property
    def py3(self):
        return not self.version.startswith("2.")


def find_host(*definitions, **run):
    """cmake/find-host.cmake run with the -D `definitions` (and subprocess.run's
    keywords, such as cwd and env): the finished process."""
    return subprocess.run([CMAKE] + ["-D" + d for d in definitions] + ["-P", str(FIND_HOST)],
                          capture_output=True, text=True, **run)


def reason(stderr):
    """The text of cmake's error message, without its frame."""
    lines = []
    for text in stderr.splitlines():
        if text.startswith("Call Stack"):
            break
        if text.startswith("  "):
            lines.append(text.strip())
    return " ".join(lines) or stderr.strip()


def tested():
    return find_host().stdout.split()


def discover(version):
    return find_host("VERSION=" + version).stdout.strip() or None


def find(given=None):
    """The Host that a build given -DQUORVEL_PYTHON=`given` takes (None or "": the
    build's default); LookupError with the build's reason when it would stop."""
    done = find_host("HOST=" + (given or ""))
    if done.returncode != 0:
        raise LookupError(reason(done.stderr))
    interpreter, version, suffix, tested = done.stdout.splitlines()
    return Host(interpreter, version, suffix, tested == "tested")
