"""Loads the built module into a fresh, real host (Python 2.7 or 3) and reports what happened.

Every load changes the host's process state, so each one gets a process of its own.
The host is QUORVEL_PYTHON (set by the build) or the one the build would choose:
Python 2.7 found on PATH or in pyenv, else the newest Python 3 there. The module is
QUORVEL_MODULE (set by the build) or the host's build in build/hosts/X.Y or build/.

Values from the host come back as Python 3 values, the same for every host: the host's
own strings (byte strings on 2.7, text on 3) as str, 2.7's unicode as Unicode.
"""

import collections
import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DRIVER = (Path(__file__).resolve().parent / "host_driver.py").read_text()

Exception_ = collections.namedtuple("Exception_", "type message traceback types entry_frames")
Module = collections.namedtuple("Module", "name")
Object = collections.namedtuple("Object", "type")
Unicode = collections.namedtuple("Unicode", "text")


def _runs(interpreter):
    return subprocess.run([interpreter, "-c", ""], capture_output=True).returncode == 0


def discover(version=None):
    """The interpreter that the build's discovery finds for a version X.Y, or None;
    without a version, the supported versions."""
    found = subprocess.run(["cmake"] + (["-DVERSION=" + version] if version else [])
                           + ["-P", str(REPO / "cmake" / "find-host.cmake")],
                           capture_output=True, text=True)
    return found.stdout.split() if version is None else found.stdout.strip() or None


def describe(host):
    """(version X.Y, extension module suffix) of an interpreter."""
    out = subprocess.run([host, "-c", "import sys, sysconfig; sys.stdout.write('%d.%d %s' % ("
                          "sys.version_info[:2] + (sysconfig.get_config_var('EXT_SUFFIX') "
                          "or '.so',)))"], capture_output=True, text=True, check=True).stdout
    version, suffix = out.split()
    return version, suffix


class Host:
    """The interpreter the tests load the module into, and the module built for it."""

    def __init__(self, interpreter=None, module=None):
        """`interpreter`: a path, a name on PATH, or a version X.Y to discover; the
        module: the one given, or the host's build in build/hosts/X.Y or build/."""
        given = interpreter or os.environ.get("QUORVEL_PYTHON")
        self.interpreter = self._resolve(given) if given else self._default()
        self.version, suffix = describe(self.interpreter)
        name = "quorvel" + suffix
        built = [REPO / "build" / "hosts" / self.version / name, REPO / "build" / name]
        self.module = Path(module or (not interpreter and os.environ.get("QUORVEL_MODULE"))
                           or next((p for p in built if p.exists()), built[-1])).resolve()
        self.py3 = not self.version.startswith("2.")
        # The interpreted steps of the run, as a plain program for this host.
        self.baseline = REPO / "bench" / ("baseline3.py" if self.py3 else "baseline.py")

    @staticmethod
    def _resolve(given):
        # As the build resolves QUORVEL_PYTHON: a pyenv shim pythonX.Y on PATH may
        # not run, so a version, or a name pythonX.Y that doesn't run, is discovered.
        version = re.fullmatch(r"(?:python)?(\d\.\d+)", os.path.basename(given))
        path = shutil.which(given)
        if path and (not version or _runs(path)):
            return path
        found = version and discover(version.group(1))
        if not found:
            raise RuntimeError("the host %s doesn't run" % given)
        return found

    @staticmethod
    def _default():
        supported = discover()
        for version in supported[:1] + supported[:0:-1]:  # 2.7, then the newest Python 3
            found = discover(version)
            if found:
                return found
        raise RuntimeError("no supported host found; set QUORVEL_PYTHON")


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
    if os.environ.get("QUORVEL_PRELOAD"):
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1")
    env.update(extra)
    return env


def decode(value):
    """A value from the driver's report, as Python 3 values."""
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
    def __init__(self, proc, report):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        exc = report["exception"]
        message = exc and decode(exc["message"])
        if isinstance(message, Unicode):
            message = message.text
        self.exception = exc and Exception_(exc["type"], message,
                                            [tuple(entry) for entry in exc["traceback"]],
                                            exc["types"], [tuple(e) for e in exc["entries"]])
        self.in_modules = report["in_modules"]
        attrs = report["attributes"]
        self.attrs = None if attrs is None else {k: decode(v) for k, v in attrs.items()}
        self.after = decode(report["after"])

    @property
    def lines(self):
        return self.stdout.decode("utf-8", "surrogateescape").split("\n")

    @property
    def progress(self):
        """The progress lines: position/total, stem, word."""
        return [l for l in self.lines if re.match(r"\d+/\d+ ", l)]

    def entries(self, function="init quorvel"):
        """The traceback entries made by the module: (file, line)."""
        if self.exception is None:
            return []
        return [(f, n) for f, n, fn in self.exception.traceback if fn == function]


def load(args, cwd=None, before=None, after=None, env=None, timeout=120):
    """Loads the module once as `python -c "import quorvel" ARGS...` would.

    `before` is host code run just before the load, `after` host code run after
    it with `m` (the module, if the host holds one), `ns` (the module's namespace,
    also after a failure) and `error` bound; it may set `result`. Returns a Result.
    """
    with tempfile.TemporaryDirectory() as tmp:
        report_path = os.path.join(tmp, "report.json")
        extra = {"QUORVEL_REPORT": report_path}
        if before:
            extra["QUORVEL_BEFORE"] = before
        if after:
            extra["QUORVEL_AFTER"] = after
        extra.update(env or {})
        argv = [os.fsencode(a) if isinstance(a, str) else a for a in args]
        proc = subprocess.run([HOST.interpreter, "-c", DRIVER] + argv, cwd=cwd, env=host_env(extra), capture_output=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)
        if not os.path.exists(report_path):
            raise HostCrashed("the host ended without a report (status %d):\n%s"
                              % (proc.returncode, proc.stderr.decode(errors="replace")))
        with open(report_path) as f:
            report = json.load(f)
    return Result(proc, report)


def write_dataset(root, documents, images=None, image=lambda stem: b"JPEG:" + stem.encode()):
    """Makes a dataset root: documents {entry name: bytes} under Annotations, and an
    image for each document's stem under JPEGImages (or exactly `images`, when given).
    Returns the root as a Path."""
    root = Path(root)
    (root / "Annotations").mkdir(parents=True, exist_ok=True)
    (root / "JPEGImages").mkdir(parents=True, exist_ok=True)
    for name, data in documents.items():
        (root / "Annotations" / name).write_bytes(data)
    if images is None:
        images = {os.path.splitext(name)[0] + ".jpg": image(os.path.splitext(name)[0])
                  for name in documents}
    for name, data in images.items():
        (root / "JPEGImages" / name).write_bytes(data)
    return root


def snapshot(root):
    """Every file under root, {relative path: bytes}, and every directory (as None)."""
    root = Path(root)
    tree = {}
    if not root.exists():
        return tree
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root).as_posix()
        tree[rel] = None if path.is_dir() else path.read_bytes()
    return tree


def doc(*labels, declaration=False):
    """A small annotation document with one object per label (None: an empty <name/>)."""
    objects = "".join("<object><name/></object>" if label is None
                      else "<object><name>%s</name></object>" % label for label in labels)
    head = '<?xml version="1.0" encoding="utf-8"?>\n' if declaration else ""
    return (head + "<annotation><folder>VOC</folder>%s</annotation>" % objects).encode("utf-8")


def names_in(data):
    """The texts of every element tagged name, in document order."""
    import xml.etree.ElementTree as ET
    return [element.text for element in ET.fromstring(data).iter("name")]
