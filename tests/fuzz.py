"""Random datasets, output sides, host settings and arguments. Each case runs five
times, in fresh hosts of the same version under the same umask and host settings: the
module one entry at a time (QUORVEL_JOBS=1); the same with QUORVEL_STATE_EACH_ENTRY=1
(the run state made as host objects at every entry, as when something can see the
run); the module with work ahead on three workers and a window of one entry; the
module with QUORVEL_NATIVE=0 (every step the host's call); and the plain interpreted
program of that host (bench/baseline.py on 2.7, bench/baseline3.py on 3). A case of
more than 34 entries runs a sixth time, with four workers and the default window. The
module must agree with each of the others, and keep the run's own promises.

In most cases whose OUT and its folders exist, OUT is as an earlier run of the same
dataset left it (a user's second run): the plain program, going on past an entry that
fails, without the case's host code, is run once for the case (earlier_run), and the
files it made become part of the case's plan, a few taken away or altered (a byte, the
size, the mode, a second link, a symlink to a copy, immutable, another owner), now and
then made with other labels (fuzz_cases.Earlier). Every run of the case starts from
the same tree.

A few cases (fuzz_limits.py) run under a user's limits, the same for every run of the
case: a full disk (OUT on a small tmpfs, by bytes or by inodes), few descriptors
(RLIMIT_NOFILE just above the plain program's measured need), little memory
(RLIMIT_AS); or a C thread of no thread state appears while a progress line is blocked
on a full pipe. fuzz_limits.py says what is compared there and why it is fair. Half of
them start from OUT as an earlier run left it.

    python3 tests/fuzz.py --cases 20000 --seed 7 --jobs 8
    python3 tests/fuzz.py --host 3.12 --cases 20000 --seed 7   # the module in build/hosts/3.12
    python3 tests/fuzz.py --host 3.12 --seed 7 --only 1234     # one case again, kept

What is compared: standard output and error; the exception, its message, its details
(errno, file names, cause and context) and the failure line; the traceback frames
below the module's frame; the run state, the types of its values, and the last tree
parsed, with the size (sys.getsizeof) of each of its strings, whether `root` is its
root and where `name` stands in it; what observers that arrive in the middle of the
run saw (fuzz_observers.py); the modules in
sys.modules after the run; the audit events and the calls of wrapped functions, where
the case records them; and every file left in the run's directory (IN, OUT and the
targets of links), with its type, mode bits, owner, links, the target of a symlink,
and whether an existing file kept its inode.

The interpreted program is compared loosely where a document's tree is near or past the
recursion limit (its levels counted as the frames they take: two where the case forges
the host's recursive serialiser): the host's call made from another stack depth stops
elsewhere, so the frames below, the limit's wording, the number of levels of a recorded
recursive call and the data of the file being written may differ; within 100 levels of
the limit the program isn't compared at all. The other module runs are always compared
in full.

Every case lays out its own directory for each run. A finding is printed with its case
number and seed, and the case's directories are kept under --keep (default: a temporary
folder) with a description of the case in case.txt. The end of a run says how many
cases reached each feature the generators make (fuzz_cases.FEATURES). Some cases make
files immutable and undo it after each run; a fuzzer stopped in the middle of a run
may leave such files behind (chattr -R -i FOLDER).
"""

import argparse
import collections
import concurrent.futures
import contextlib
import hashlib
import multiprocessing
import os
import random
import re
import json
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fuzz_cases  # noqa: E402
import fuzz_limits  # noqa: E402
import fuzz_observers  # noqa: E402
import harness  # noqa: E402
import loading  # noqa: E402

sys.path.insert(0, str(harness.REPO / "bin"))
from quorvel_command import steps  # noqa: E402

RUN_STATE = fuzz_cases.RUN_STATE
FAILURE_LINES = {step.line for step in steps.STEPS}
# What the observers of a run saw at moments that timing decides, the plain program's
# states and which observers acted: checked by fuzz_observers.timed_states, or not at all.
TIMED_DETAILS = {"loose", "states", "acted"}
WRITE = steps.line("write_document")


def default_runs():
    """The runs of every case: (label, environment, program run in place of the load)."""
    return [("module", {"QUORVEL_JOBS": "1"}, None),
            ("state each entry", {"QUORVEL_STATE_EACH_ENTRY": "1", "QUORVEL_JOBS": "1"}, None),
            # Workers from the second entry on, a window of one: work ahead, and its
            # undoing wherever the run stops, in most cases.
            ("ahead", {"QUORVEL_JOBS": "3", "QUORVEL_AHEAD": "1"}, None),
            ("native off", {"QUORVEL_NATIVE": "0"}, None),
            ("baseline", {}, str(harness.HOST.baseline))]


# The run of a case of enough entries (fuzz_limits.py) with more workers than "ahead",
# and the default window: the work ahead as a user's run has it.
WORKERS = ("workers", {"QUORVEL_JOBS": "4"}, None)
AHEAD_RUNS = {"ahead", WORKERS[0]}


# Host code run after the load: what the driver doesn't report. It runs on 2.7 and 3.
# First it stops what the case's host code left running (sys.fuzz_stop).
AFTER = r'''
sys.setprofile(None)
for _stop in getattr(sys, 'fuzz_stop', []):
    _stop()
_events = getattr(sys, 'fuzz_events', None)
_out = {'events': None if _events is None else list(_events),
        'calls': getattr(sys, 'fuzz_calls', None),
        'modules': sorted(set(sys.modules) - set(['quorvel']))}
# What the case's observers saw (fuzz_observers.py).
for _key, _name in [('seen', 'fuzz_seen'), ('loose', 'fuzz_loose'), ('states', 'fuzz_states'),
                    ('timed calls', 'fuzz_timed_calls'), ('acted', 'fuzz_acted')]:
    _value = getattr(sys, _name, None)
    _out[_key] = sorted(_value) if isinstance(_value, set) else _value
_profile = getattr(sys, 'fuzz_profile', None)
if _profile is not None and len(_profile) > 3000:
    import hashlib
    _profile = _profile[:1000] + ['%d calls, sha1 %s' % (len(_profile), hashlib.sha1(
        '\n'.join(_profile).encode('utf-8')).hexdigest())]
_out['profile'] = _profile
if getattr(sys, 'fuzz_descriptors', None):
    _out['descriptors'] = sys.fuzz_descriptors()
    _out['descriptors before'] = sys.fuzz_descriptors_before
if getattr(sys, 'fuzz_fsize', None):
    import resource
    resource.setrlimit(resource.RLIMIT_FSIZE, sys.fuzz_fsize)
if error is not None:
    _value = error[1]
    _out['args'] = repr(getattr(_value, 'args', None))
    for _key in ('errno', 'strerror', 'filename', 'filename2', 'code', 'position',
                 'lineno', 'offset', 'msg'):
        _out[_key] = repr(getattr(_value, _key, None))
    for _key in ('__cause__', '__context__'):
        _link = getattr(_value, _key, None)
        _out[_key] = None if _link is None else '%s: %s' % (type(_link).__name__, _link)
    _out['__suppress_context__'] = getattr(_value, '__suppress_context__', None)
# The interpreted program's names are the driver's `scope`, one frame up.
_scope = ns if ns is not None else sys._getframe(0).f_back.f_locals.get('scope')
_out['types'] = dict((_name, type(_scope[_name]).__name__) for _name in RUN_STATE_NAMES
                     if _scope is not None and _name in _scope)
def _shown(rows):
    text = repr(rows)
    if len(text) > 20000:
        import hashlib
        text = '%d elements, sha1 %s' % (len(rows), hashlib.sha1(text.encode('utf-8')).hexdigest())
    return text
try:
    _rows, _sizes, _stack = [], [], [(_scope['tree'].getroot(), 0)]
    while _stack:
        _e, _d = _stack.pop()
        _items = list(_e.attrib.items())
        _rows.append((_d, _e.tag, _items, _e.text, _e.tail, sorted(getattr(_e, '__dict__', {}))))
        # The strings' own sizes: a cache that one run leaves in them shows here.
        _sizes.append([sys.getsizeof(_s) for _s in [_e.tag, _e.text, _e.tail] + [
            _s for _pair in _items for _s in _pair]])
        _stack.extend([(_c, _d + 1) for _c in reversed(list(_e))])
    _out['tree'], _out['sizes'] = _shown(_rows), _shown(_sizes)
    # The identities: root is the tree's root, and name an element of it (or not).
    _top = _scope['tree'].getroot()
    _out['identities'] = (_scope.get('root') is _top, 'name' in _scope and [
        _k for _k, _e in enumerate(_top.iter()) if _e is _scope['name']][:1])
except Exception as _error:
    _out['tree'] = 'no tree: %s' % type(_error).__name__
result = _out
'''.replace('RUN_STATE_NAMES', repr(RUN_STATE))

KINDS = {stat.S_IFREG: "file", stat.S_IFDIR: "dir", stat.S_IFLNK: "symlink",
         stat.S_IFIFO: "fifo", stat.S_IFSOCK: "socket", stat.S_IFCHR: "char",
         stat.S_IFBLK: "block"}
Node = collections.namedtuple("Node", "kind mode uid gid nlink data inode")


# Files larger than this are compared by their size and digest.
LARGE = 4 << 20


DIGESTS = {}  # (device, inode, size, change time) of a large file: its digest


def file_data(path, st):
    """A file's data, or for a large one its size and digest (a case's runs hold
    several of them at once)."""
    key = (st.st_dev, st.st_ino, st.st_size, st.st_ctime_ns)
    if key in DIGESTS:
        return DIGESTS[key]
    with open(path, "rb") as f:
        if st.st_size <= LARGE:
            return f.read()
        digest, length = hashlib.sha1(), 0
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
            length += len(chunk)
    DIGESTS[key] = "%d bytes, sha1 %s" % (length, digest.hexdigest())
    return DIGESTS[key]


def snapshot(root, drained=None):
    """Every path under root, without following links: {relative path: Node}. A FIFO's
    data is what the fuzzer read from it during the run."""
    tree = {}
    pending = [""]
    while pending:
        folder = pending.pop()
        for name in sorted(os.listdir(os.path.join(root, folder))):
            rel = os.path.join(folder, name)
            path = os.path.join(root, rel)
            st = os.lstat(path)
            data = None
            if stat.S_ISREG(st.st_mode):
                try:
                    data = file_data(path, st)
                except OSError as error:
                    data = "unreadable: %s" % error.strerror
            elif stat.S_ISLNK(st.st_mode):
                data = os.readlink(path)
            elif stat.S_ISFIFO(st.st_mode):
                data = (drained or {}).get(rel)
            elif stat.S_ISDIR(st.st_mode):
                pending.append(rel)
            tree[rel] = Node(KINDS.get(stat.S_IFMT(st.st_mode), "?"), stat.S_IMODE(st.st_mode),
                             st.st_uid, st.st_gid, st.st_nlink, data, (st.st_dev, st.st_ino))
    return tree


def settled(before, after):
    """The run's directory after the run, comparable across runs: each path with its
    file, the first path of the file's links, and whether it is new, the same file as
    before the run (kept its inode) or another."""
    links = collections.defaultdict(list)
    for rel, node in after.items():
        links[node.inode].append(rel)
    out = {}
    for rel, node in after.items():
        old = before.get(rel)
        fate = "new" if old is None else "kept" if old.inode == node.inode else "replaced"
        out[rel] = (node.kind, "%04o" % node.mode, node.uid, node.gid, node.nlink, node.data,
                    min(links[node.inode]), fate)
    return out


def unchanged_input(before, after):
    def view(tree):
        return {rel: node[:6] for rel, node in tree.items() if rel.startswith("in" + os.sep)}
    return view(before) == view(after)


class Drain:
    """Reads the FIFOs at the destinations while the run goes, so that a run that
    writes into one doesn't block; what it wrote is compared like a file's data."""

    def __init__(self, root, rels):
        self.fds = {rel: os.open(os.path.join(root, rel), os.O_RDONLY | os.O_NONBLOCK)
                    for rel in rels}
        self.data = {rel: bytearray() for rel in self.fds}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._go, daemon=True)
        if self.fds:
            self.thread.start()

    def _read(self):
        got = False
        for rel, fd in self.fds.items():
            while True:
                try:
                    chunk = os.read(fd, 65536)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                self.data[rel] += chunk
                got = True
        return got

    def _go(self):
        while not self.stop.is_set():
            if not self._read():
                self.stop.wait(0.005)

    def finish(self):
        if self.fds:
            self.stop.set()
            self.thread.join()
        self._read()
        for fd in self.fds.values():
            os.close(fd)
        return {rel: bytes(data) for rel, data in self.data.items()}


class Run:
    """One of a case's runs: the load's result and the directory it left."""

    def __init__(self, label, script, root, result=None, failure=None, before=None, after=None,
                 fixed=False):
        self.label = label
        self.fixed = fixed  # its host's mappings laid out as in every run (fuzz_limits)
        self.script = script
        self.root = root
        self.result = result
        self.failure = failure  # "hang" or "crash: ..." when the host gave no result
        self.before = before
        self.after = after
        self.files = settled(before, after) if after is not None else None

    @property
    def attrs(self):
        return (self.result.attrs if self.result else None) or {}

    @property
    def details(self):
        return (self.result.after if self.result else None) or {}

    def failure_line(self):
        """The line the run stopped at, by its traceback: the module's frame, or the
        interpreted program's last frame."""
        exc = self.result.exception
        if exc is None:
            return None
        if self.script is None:
            return self.result.entries()
        lines = [n for f, n, fn in exc.traceback if f == self.script and fn == "<module>"]
        return [("quorvel", lines[-1])] if lines else []

    def frames_below(self):
        """The host's frames below the module's frame (or the program's)."""
        exc = self.result.exception
        if exc is None:
            return None
        frames = exc.traceback
        marks = [k for k, (f, n, fn) in enumerate(frames)
                 if fn == "init quorvel" or (f == self.script and fn == "<module>")]
        below = frames[marks[-1] + 1:] if marks else frames
        # The program's own helpers (as_text, utf8) stand for what the module does itself,
        # not for a host call it makes: their frames and those they call don't count (on
        # 2.7, as_text's str.decode leaves a frame in encodings/utf_8.py that the module's
        # own decoding of a replacement doesn't).
        helpers = [k for k, frame in enumerate(below) if frame[0] == self.script]
        below = below[:helpers[0]] if helpers else below
        # A name that an observer rebinds at a moment timing decides puts its function's
        # frame into the calls after that moment (fuzz_observers.STATE, _fuzz_rebind).
        return [frame for frame in below if frame[0::2] != ("<before>", "rebound")]


def device_state():
    st = os.stat(fuzz_cases.DEV_FULL)
    return st.st_mode, st.st_uid, st.st_gid


DEVICE = device_state()


def run_once(case, root, label, extra, script, timeout):
    case.lay_out(root)
    before = snapshot(root)
    env = dict(extra, **({"QUORVEL_SCRIPT": script} if script else {}))
    drain = Drain(root, case.drained)
    result = failure = None
    layout = fuzz_limits.fixed_layout() if "limit-as" in case.features else \
        contextlib.nullcontext(False)
    try:
        with layout as fixed:
            result = harness.load(case.arguments, cwd=str(root), before=case.before,
                                  after=AFTER, env=env, timeout=timeout)
    except harness.HostCrashed as crash:
        failure = "crash: %s" % str(crash)[:2000]
    except subprocess.TimeoutExpired:
        failure = "hang"
    finally:
        drained = drain.finish()
        after = snapshot(root, drained)
        case.release(root)
        if device_state() != DEVICE:
            # Put the machine's device back; the run's finding names it.
            os.chmod(fuzz_cases.DEV_FULL, stat.S_IMODE(DEVICE[0]))
            os.chown(fuzz_cases.DEV_FULL, DEVICE[1], DEVICE[2])
            failure = (failure or "") + " changed %s" % fuzz_cases.DEV_FULL
    return Run(label, script, str(root), result, failure, before, after, fixed)


def earlier_program(source):
    """The plain program `source`, going on past an entry that fails: each entry's
    steps in a try of their own (the earlier run of a case whose OUT it left)."""
    head, loop = source.split("for i in range(num):\n")
    lines = loop.split("\n")
    end = next(k for k, line in enumerate(lines) if line and not line.startswith(" "))
    body = ["    " + line if line else line for line in lines[:end]]
    tried = ["for i in range(num):", "    try:"] + body + ["    except Exception:", "        pass"]
    return head + "\n".join(tried + lines[end:])


def earlier_run(case, root, timeout):
    """Makes the earlier run of a case whose OUT is as it left it (fuzz_cases.Earlier),
    once, in root/earlier (root/earlier.py the program): the plain program without the
    case's host code, limits or observers; puts the files it made into the case's plan."""
    earlier = case.earlier
    top = root / "earlier"
    case.lay_out(top, until=earlier.at)
    script = root / "earlier.py"
    script.write_text(earlier_program(harness.HOST.baseline.read_text()))
    try:
        harness.load(earlier.arguments, cwd=str(top), before="import os\nos.umask(0o%03o)\n"
                     % earlier.umask, env={"QUORVEL_SCRIPT": str(script)}, timeout=timeout)
    except (harness.HostCrashed, subprocess.TimeoutExpired) as error:
        case.notes.append("the earlier run failed: %s" % str(error)[:500])
    made = {}
    for rel in earlier.paths:
        path = top / rel
        try:
            st = os.lstat(str(path))
        except OSError:
            continue
        if stat.S_ISREG(st.st_mode) and st.st_nlink == 1:
            made[rel] = (path.read_bytes(), stat.S_IMODE(st.st_mode))
    shutil.rmtree(str(top), ignore_errors=True)  # the plan holds what it made
    earlier.settle(case, made)


# --stops: each case also runs with work ahead, stopped by Ctrl-C or killed outright
# at a random moment (stopped_from_outside).
STOPS = False


def load_and_stop(case, root, number, delay, timeout):
    """The module with work ahead (three workers, a window of two), sent the signal
    `number` after `delay` seconds: its Result, or None where it gave no outcome."""
    with tempfile.TemporaryDirectory() as tmp:
        outcome = os.path.join(tmp, "outcome.json")
        env = harness.host_env({"QUORVEL_JOBS": "3", "QUORVEL_AHEAD": "2",
                                "QUORVEL_OUTCOME": outcome, "QUORVEL_BEFORE": case.before,
                                "QUORVEL_AFTER": AFTER})
        argv = [harness.HOST.interpreter, "-c", loading.DRIVER] + [
            os.fsencode(a) if isinstance(a, str) else a for a in case.arguments]
        process = subprocess.Popen(argv, cwd=str(root), env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        timer = threading.Timer(delay, lambda: process.poll() is None and
                                process.send_signal(number))
        timer.start()
        try:
            out, err = process.communicate(timeout=timeout)
        finally:
            timer.cancel()
        try:
            with open(outcome) as f:
                written = json.load(f)
        except (OSError, ValueError):  # none, or cut short by the signal
            return None
        return loading.Result(subprocess.CompletedProcess(argv, process.returncode, out, err),
                              written)


def stopped_from_outside(case, module, root, rng, timeout):
    """A run with work ahead, stopped from outside, against the module's run of one entry
    at a time (`module`, complete): after Ctrl-C at entry i, OUT holds what the complete
    run made of the entries before i and nothing of those after it; killed outright, no
    file in OUT under a name the run writes is other than before the run or complete."""
    if module.result is None or module.result.exception is not None or case.aliased:
        return []
    names = module.attrs.get("names")
    out_dir = module.attrs.get("out_dir")
    if not isinstance(names, list) or not isinstance(out_dir, str) or \
            not all(isinstance(n, str) for n in names):
        return []
    stems = [os.path.splitext(n)[0] for n in names]
    if len({s.lower() for s in stems}) != len(stems):
        return []  # a stem of two entries: what each leaves is the other's too
    number = rng.choice([signal.SIGINT, signal.SIGKILL])
    stopped_root = root / "stopped"
    case.lay_out(stopped_root)
    before = snapshot(stopped_root)
    result = None
    try:
        result = load_and_stop(case, stopped_root, number, rng.uniform(0, 0.15), timeout)
    except subprocess.TimeoutExpired:
        return ["stopped: the host hung"]
    finally:
        after = snapshot(stopped_root)
        case.release(stopped_root)
        case.unmount(stopped_root)
    complete = {rel[len("module/"):]: node for rel, node in snapshot(root).items()
                if rel.startswith("module/")}

    def view(node):
        return None if node is None else node[:4] + (node.data,)

    def real(top, rel):  # where the file is, through OUT's links
        return os.path.relpath(os.path.realpath(os.path.join(top, rel)), top)

    paths = []
    for position, stem in enumerate(stems):
        for folder, ext in (("Annotations", ".xml"), ("JPEGImages", ".jpg")):
            paths.append((position, os.path.join(out_dir, folder, stem + ext)))
    interrupted = result is not None and result.exception is not None and \
        result.exception.type == "KeyboardInterrupt"
    at = result.attrs.get("i") if interrupted else None
    problems, partial = [], []
    for position, given in paths:
        rel, made_at = real(str(stopped_root), given), real(str(root / "module"), given)
        got, was, made = view(after.get(rel)), view(before.get(rel)), view(complete.get(made_at))
        if result is not None and result.exception is None:
            wanted = [made]  # the signal came after the run
        elif interrupted and isinstance(at, int) and position < at:
            wanted = [made]
        elif interrupted and isinstance(at, int) and position > at:
            wanted = [was]
        elif interrupted:
            continue  # the entry the interrupt stopped: as its steps left it
        else:
            wanted = [was, made]
        if got not in wanted:
            (partial if not interrupted and result is None else problems).append(
                "stopped by signal %d (%s at entry %s): %s is %s, not %s"
                % (number, "interrupted" if interrupted else "no outcome", at, rel, short(got),
                   " or ".join(short(w) for w in wanted)))
    # Killed outright, the file being written one entry at a time may be partial.
    problems += partial[1:]
    known = {real(str(stopped_root), rel) for _, rel in paths}
    # A destination that is a folder gets the file inside it, as the host's copy makes it.
    for _, given in paths:
        place = real(str(stopped_root), given)
        if getattr(after.get(place), "kind", None) == "dir":
            known.add(os.path.join(place, os.path.basename(given)))
    for rel, node in after.items():
        if rel not in before and rel not in known and node.kind == "file" and \
                not rel.endswith("-partial"):
            problems.append("stopped by signal %d: a file the run doesn't write: %s"
                            % (number, rel))
    return problems[:8]


def short(value, limit=300):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "... (%d characters)" % len(text)


def describe_data(a, b):
    if isinstance(a, bytes) and isinstance(b, bytes):
        offset = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
        return "%d bytes (sha1 %s) != %d bytes (sha1 %s), first difference at %d: %r != %r" % (
            len(a), hashlib.sha1(a).hexdigest()[:10], len(b), hashlib.sha1(b).hexdigest()[:10],
            offset, a[offset:offset + 40], b[offset:offset + 40])
    return "%s != %s" % (short(a), short(b))


def compare_files(a, b, ignore_data=()):
    """What differs between the directories two runs left; `ignore_data`: paths whose
    data (and that of their other links) doesn't count."""
    problems = []
    ignored = {a.files[rel][6] for rel in ignore_data if rel in a.files}
    for rel in sorted(set(a.files) | set(b.files)):
        x, y = a.files.get(rel), b.files.get(rel)
        if x and y and x[6] in ignored:
            x, y = x[:5] + x[6:], y[:5] + y[6:]
        if x == y:
            continue
        if x is None or y is None:
            problems.append("%s: %s != %s" % (rel, short(x), short(y)))
            continue
        parts = []
        for field, p, q in zip(["type", "mode", "uid", "gid", "links", "data", "first link",
                                "inode"], x, y):
            if p != q:
                parts.append("%s %s" % (field, describe_data(p, q) if field == "data"
                                        else "%s != %s" % (short(p), short(q))))
        problems.append("%s: %s" % (rel, "; ".join(parts)))
    return problems


def recursion(message):
    """An exception's message, with the two wordings of the recursion limit as one: which
    one the host gives depends on the kind of call that reaches the limit."""
    if not isinstance(message, str):
        return message
    return re.sub(r"maximum recursion depth exceeded[^'\")]*", "maximum recursion depth exceeded",
                  message)


def repeats(calls):
    """Recorded calls with each run of one repeated call as one: how many levels of a
    recursive call the host makes before the limit depends on the stack depth."""
    if not isinstance(calls, list):
        return calls
    return [call for k, call in enumerate(calls) if k == 0 or calls[k - 1] != call]


def compare(a, b, loose=False):
    """What differs between two runs of a case (a is the module). With `loose` (a deep
    tree, whose host call from another stack depth ends elsewhere): not the frames below,
    the recursion limit's wording, the number of levels of a recursive call recorded, or
    the data of the file the failing step wrote."""
    problems = []
    tag = "%s vs %s" % (a.label, b.label)
    if a.failure or b.failure:
        if a.failure != b.failure:
            problems.append("%s: the host %s != %s" % (tag, a.failure, b.failure))
        return problems
    ra, rb = a.result, b.result
    if ra.stdout != rb.stdout:
        problems.append("%s: standard output differs: %s != %s"
                        % (tag, short(ra.stdout), short(rb.stdout)))
    if ra.stderr != rb.stderr:
        problems.append("%s: standard error differs: %s != %s"
                        % (tag, short(ra.stderr), short(rb.stderr)))
    ea, eb = ra.exception, rb.exception
    if (ea is None) != (eb is None):
        problems.append("%s: failure differs: %s != %s" % (tag, short(ea), short(eb)))
    elif ea is not None:
        if (ea.type, recursion(ea.message) if loose else ea.message) != (
                eb.type, recursion(eb.message) if loose else eb.message):
            problems.append("%s: exception differs: %s != %s"
                            % (tag, short((ea.type, ea.message)), short((eb.type, eb.message))))
        if a.failure_line() != b.failure_line():
            problems.append("%s: failure line differs: %r != %r"
                            % (tag, a.failure_line(), b.failure_line()))
        if not loose and a.frames_below() != b.frames_below():
            problems.append("%s: frames below the module's differ: %s != %s"
                            % (tag, short(a.frames_below(), 600), short(b.frames_below(), 600)))
    for key in sorted(set(a.details) | set(b.details)):
        x, y = a.details.get(key), b.details.get(key)
        if x == y or key in TIMED_DETAILS:
            continue
        if key == "calls" and loose and ea is not None and repeats(x) == repeats(y):
            continue
        if key == "args" and loose and recursion(x) == recursion(y):
            continue
        if key == "timed calls":
            if not fuzz_observers.one_ends_the_other(x, y):
                problems.append("%s: calls recorded from a moment timing decides don't end "
                                "alike: %s, %s" % (tag, short(x), short(y)))
        elif key == "modules" and isinstance(x, list) and isinstance(y, list):
            problems.append("%s: modules differ: only in the first %s, only in the second %s"
                            % (tag, sorted(set(x) - set(y)), sorted(set(y) - set(x))))
        else:
            problems.append("%s: %s differs: %s != %s" % (tag, key, short(x), short(y)))
    for name in RUN_STATE:
        got, want = a.attrs.get(name, "<unbound>"), b.attrs.get(name, "<unbound>")
        if got != want:
            problems.append("%s: %s differs: %s != %s" % (tag, name, short(got), short(want)))
    ignore = ()
    if loose and ea is not None:
        written = a.attrs.get("xml_out_file")
        basename, out_dir = a.attrs.get("basename"), a.attrs.get("out_dir")
        if not isinstance(written, str) and isinstance(basename, str) and isinstance(
                out_dir, str):  # a path-like object of the host's code: the same path
            written = os.path.join(out_dir, "Annotations", basename + ".xml")
        if isinstance(written, str):
            real = os.path.realpath(os.path.join(a.root, written))
            ignore = (os.path.relpath(real, a.root),)
    problems += ["%s: file %s" % (tag, p) for p in compare_files(a, b, ignore)]
    if b.script is None:
        if ra.returncode != rb.returncode or ra.in_modules != rb.in_modules:
            problems.append("%s: status or module presence differ: %r != %r" % (
                tag, (ra.returncode, ra.in_modules), (rb.returncode, rb.in_modules)))
    return problems


def invariants(run, case):
    """The run's own promises, independent of the others."""
    problems = []
    result = run.result
    attrs = run.attrs
    names = attrs.get("names")
    stems = [os.path.splitext(n)[0] for n in (names or [])]
    done = len(stems) if result.exception is None else attrs.get("i", 0)
    if result.exception is None:
        if result.lines[len(stems):] != ["", "total %d files renamed" % attrs["count"], ""]:
            problems.append("closing lines missing")
        if len(result.progress) != len(stems):
            problems.append("not one progress line per entry")
    else:
        entries = result.entries()
        if len(entries) != 1 or entries[0][1] not in FAILURE_LINES:
            problems.append("not exactly one traceback frame of the module at a failure line: %r"
                            % (entries,))
    out = os.path.join(run.root, attrs.get("out_dir") or "out")
    for stem in stems[:done]:
        for folder, ext in [("Annotations", ".xml"), ("JPEGImages", ".jpg")]:
            path = os.path.join(out, folder, stem + ext)
            inside = os.path.join(path, stem + ext)
            if not (os.path.isfile(path) or os.path.exists(inside) or stat.S_ISFIFO(
                    os.stat(path).st_mode if os.path.exists(path) else 0)):
                problems.append("an entry before the failure is incomplete: %s/%s%s"
                                % (folder, stem, ext))
    if not case.aliased and not unchanged_input(run.before, run.after):
        problems.append("the input dataset changed")
    return problems


def reached(case, run):
    """The features the run got to ({name: whether a document of it was rewritten})."""
    features = dict.fromkeys(case.features, False)
    if run.result is None:
        return features
    attrs = run.attrs
    names = attrs.get("names") if isinstance(attrs.get("names"), list) else []
    exc = run.result.exception
    done = names if exc is None else names[:attrs.get("i", -1) + 1] if "i" in attrs else []
    rewritten = set()
    for line in run.result.progress:
        words = line.split(" ")
        if words[-1] == "renamed":
            rewritten.add(" ".join(words[1:-1]))
    if exc is not None and run.failure_line() == [("quorvel", WRITE)] and done:
        rewritten.add(os.path.splitext(done[-1])[0])
    acted = set(run.details.get("acted") or [])
    for name in case.features:
        features[name] = bool(rewritten)
        if name in fuzz_limits.NEEDS_TMPFS and run.details.get("errno") != "28":
            del features[name]  # the disk didn't fill
        elif (name.startswith("observer-") or name in fuzz_limits.ACTED) and name not in acted:
            del features[name]  # the run ended before the observer came
    for entry in done:
        if not isinstance(entry, str):
            continue
        written = os.path.splitext(entry)[0] in rewritten
        for name in case.features_of(entry):
            assert name in fuzz_cases.FEATURES, name
            features[name] = features.get(name, False) or written
    return features


def make_case(number, seed, machine):
    # Whether the case is a limit's, and what newer generators add, draw from a generator
    # of their own, so that the other cases stay what they were.
    side = random.Random("limits:%d:%d" % (seed, number))
    if side.random() < fuzz_cases.LIMITS:
        return fuzz_cases.limits_case(random.Random("%d:%d" % (seed, number)), machine, side)
    return fuzz_cases.make_case(random.Random("%d:%d" % (seed, number)), machine, side)


def out_of_memory(run):
    """Whether the run ended in MemoryError, or its host (the driver after the load) did,
    or the host's expat ran out of memory (2.7's parser raises that as a ParseError)."""
    if run.failure:
        return "MemoryError" in run.failure
    exc = run.result.exception
    return exc is not None and (exc.type == "MemoryError" or (
        exc.type in ("ParseError", "ExpatError") and str(exc.message).startswith("out of memory")))


def complete(run):
    return run.result is not None and run.result.exception is None


def measure_descriptors(case, root, timeout):
    """The descriptors that the plain program needs at most for the case, put where the
    case's host code holds the placeholder of its limit: estimated by a run that watches
    its calls, then the fewest near there at which it doesn't run out of them."""
    measuring = fuzz_cases.Case()
    measuring.__dict__.update(case.__dict__)
    measuring.before = fuzz_limits.measure_code(case.before)
    baseline = str(harness.HOST.baseline)
    run = run_once(measuring, root / "measure", "measure", {}, baseline, timeout)
    shutil.rmtree(root / "measure", ignore_errors=True)
    seen = run.details.get("seen") or []
    if run.failure or not seen:
        raise RuntimeError("no measure of the descriptors: %s" % (run.failure,))

    def enough(limit):
        measuring.before = fuzz_limits.measured(case.before, limit, 0)
        run = run_once(measuring, root / "measure", "measure", {}, baseline, timeout)
        shutil.rmtree(root / "measure", ignore_errors=True)
        exc = run.result and run.result.exception
        return not run.failure and not (exc and "Too many open files" in str(exc.message))

    need = seen[-1][1]
    while not enough(need):
        need += 1
        if need > 64:
            raise RuntimeError("the plain program runs out of descriptors at any limit")
    while need > 4 and enough(need - 1):
        need -= 1
    if harness.HOST.version.startswith("2."):
        # 2.7 keeps the module's own file open while the module's init function runs,
        # which is the whole run; the plain program's file is closed before it runs.
        need += 1
    case.before = fuzz_limits.measured(case.before, need)
    case.notes.append("the plain program needs %d descriptors" % need)


def check_case(number, seed, keep, machine, timeout, runs, keep_all=False):
    """Runs case `number` once for each of `runs` (the first is the module's); returns
    (problems, outcome, features reached, comparison with the programs)."""
    case = make_case(number, seed, machine)
    root = Path(tempfile.mkdtemp(prefix="case-%d-" % number, dir=keep))
    kept = [keep_all]
    try:
        return checked(number, seed, case, root, machine, timeout, runs, kept)
    finally:
        # A tmpfs of a run stays mounted until the checks are done.
        for folder in sorted(root.iterdir()) if root.exists() else []:
            case.unmount(folder, kept[0])
        if not kept[0]:
            shutil.rmtree(root, ignore_errors=True)


def checked(number, seed, case, root, machine, timeout, runs, kept):
    if fuzz_limits.NOFILE in case.before:
        measure_descriptors(case, root, timeout)
    if case.earlier is not None and not case.earlier.settled:
        earlier_run(case, root, timeout)
    if len(case.documents) > 34 and any(label == "ahead" for label, _, _ in runs):
        runs = list(runs) + [WORKERS]
    runs = [run_once(case, root / label.replace(" ", "-"), label, extra, script, timeout)
            for label, extra, script in runs]
    module = runs[0]
    problems = []
    memory = "limit-as" in case.features

    def held_to_module(run):
        # Out of memory in the work ahead ends that work, not the run: where the module
        # one entry at a time completes, so does a run with workers, the layout fixed.
        return run.label in AHEAD_RUNS and complete(module) and run.fixed and module.fixed

    for run in runs:
        if run.failure and not (memory and out_of_memory(run) and not held_to_module(run)):
            problems.append("%s: the host %s" % (run.label, run.failure))
    if memory:
        for run in runs:
            # Out of memory, a run may leave open what its failing step's frames hold.
            held = run.details.get("descriptors")
            if out_of_memory(run) and held is not None and \
                    len(held) > len(run.details.get("descriptors before")) + 2:
                problems.append("%s: %d descriptors open after running out of memory: %s"
                                % (run.label, len(held), short(held)))
    # A tree near the recursion limit ends elsewhere when the host's call is made from
    # another stack depth: the interpreted program's frames are not the module's.
    depths = [depth * case.frames_per_level for depth in case.depths.values()]
    loose = any(depth >= case.limit - 100 for depth in depths)
    skip_baseline = any(abs(depth - case.limit) < 100 for depth in depths)
    for run in runs[1:]:
        if memory and (out_of_memory(module) or out_of_memory(run)):
            # How much memory a run takes depends on the program.
            if not held_to_module(run):
                continue
        if run.script is None:
            problems += compare(module, run)
        elif not skip_baseline:
            problems += compare(module, run, loose)
    if not skip_baseline:
        problems += fuzz_observers.timed_states(runs)
    if module.result is not None:
        problems += ["module: %s" % p for p in invariants(module, case)]
    if STOPS:
        problems += stopped_from_outside(case, module, root,
                                         random.Random("stops:%d:%d" % (seed, number)), timeout)
    outcome = module.failure or (module.result.entries()[0][1] if module.result.entries()
                                 else "ok")
    features = reached(case, module)
    if problems or kept[0]:
        kept[0] = True
        (root / "case.txt").write_text(
            "python3 tests/fuzz.py --host %s --seed %d --only %d\n\n%s"
            % (harness.HOST.version, seed, number, case.describe()))
    return (["%s (kept in %s)" % (p, root) for p in problems], outcome, features,
            "skipped" if skip_baseline else "loose" if loose else "exact")


def guarded(number, *args):
    """check_case, with a fault of the fuzzer itself as a finding of the case."""
    try:
        return check_case(number, *args)
    except Exception:
        import traceback
        return (["the fuzzer failed: %s" % traceback.format_exc()], "fuzzer fault", {},
                "none")


def probe_machine(keep):
    """What the fuzzer can lay out here: files of another owner (root), immutable files,
    a tmpfs of a run's own (mounting needs CAP_SYS_ADMIN)."""
    immutable = mounts = False
    if os.geteuid() == 0:
        probe = tempfile.mkdtemp(dir=keep)
        try:
            fuzz_cases.set_immutable(probe, True)
            fuzz_cases.set_immutable(probe, False)
            immutable = True
        except OSError:
            pass
        try:
            fuzz_cases.mount_tmpfs(probe, "size=%d,nr_inodes=4" % fuzz_limits.PAGE)
            fuzz_cases.unmount(probe)
            mounts = True
        except OSError:
            pass
        os.rmdir(probe)
    return fuzz_cases.Machine(harness.HOST.version, os.geteuid() == 0, immutable, mounts)


class Summary:
    def __init__(self):
        self.findings = 0
        self.outcomes = collections.Counter()
        self.comparisons = collections.Counter()
        self.reached = collections.Counter()
        self.rewritten = collections.Counter()
        self.unreachable = set()
        self.problems = []

    def unreached(self):
        return sorted(set(fuzz_cases.FEATURES) - set(self.reached) - self.unreachable)


def fuzz(cases, seed, jobs, keep=None, only=None, timeout=60, out=sys.stdout, runs=None,
         features=None, existing=False):
    """Runs the cases; prints the findings as they come and a summary; returns it.
    `runs`: see default_runs(); `features`: only the cases that have one of these case
    features; `existing`: only the cases with something at a destination before the run."""
    # The module under test runs as it would for a user: with its native steps on.
    os.environ.pop("QUORVEL_NATIVE", None)
    if STOPS and signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        # Started in the background of a shell, the fuzzer ignores Ctrl-C, and so
        # would the hosts it starts, which inherit that: a host stopped by SIGINT
        # meets it as a user's shell leaves it (the handler is reset at exec).
        signal.signal(signal.SIGINT, signal.default_int_handler)
    made = keep is None
    keep = keep or tempfile.mkdtemp(prefix="quorvel-fuzz-")
    os.makedirs(keep, exist_ok=True)
    machine = probe_machine(keep)
    summary = Summary()
    summary.unreachable = machine.unreachable()
    numbers = [only] if only is not None else range(cases)
    # Each case planned here once more, for what the choice and the summary need.
    kept, standing = [], 0
    for k in numbers:
        case = make_case(k, seed, machine)
        meets = case.meets_destinations()
        if (not features or case.features & set(features)) and (meets or not existing):
            kept.append(k)
            standing += meets
    numbers = kept
    # Processes, not threads: the fuzzer's own work (laying out, snapshots, comparing)
    # would otherwise hold one interpreter lock for all the jobs. Forked, they keep the
    # host chosen by harness.use().
    context = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=context) as pool:
        futures = {pool.submit(guarded, k, seed, keep, machine, timeout,
                               runs or default_runs(), only is not None): k for k in numbers}
        for future in concurrent.futures.as_completed(futures):
            problems, outcome, features, comparison = future.result()
            summary.outcomes[str(outcome)] += 1
            summary.comparisons[comparison] += 1
            for name, written in features.items():
                summary.reached[name] += 1
                summary.rewritten[name] += written
            summary.problems += problems[:20]
            for problem in problems:
                print("case %d (seed %d): %s" % (futures[future], seed, problem), file=out)
            summary.findings += bool(problems)
            out.flush()
    print("features reached (cases; of them with the feature's document rewritten):", file=out)
    names = sorted(fuzz_cases.FEATURES)
    width = max(len(n) for n in names)
    for name in names:
        if name in summary.unreachable:
            note = "not on this machine or host"
        else:
            note = "%6d %6d" % (summary.reached[name], summary.rewritten[name])
        print("  %-*s %s" % (width, name, note), file=out)
    if summary.unreached():
        print("never reached: %s" % " ".join(summary.unreached()), file=out)
    print("outcomes (complete run, or failure line): %s"
          % ", ".join("%s: %d" % kv for kv in sorted(summary.outcomes.items())), file=out)
    print("compared with the baseline: %s (loose or skipped: a tree near or past the "
          "recursion limit)" % ", ".join("%s %d" % kv for kv in
                                         sorted(summary.comparisons.items())), file=out)
    print("with something at a destination before the run: %d of the cases" % standing,
          file=out)
    print("%d cases, seed %d, Python %s: %d with findings"
          % (len(numbers), seed, harness.HOST.version, summary.findings), file=out)
    if made and not os.listdir(keep):
        os.rmdir(keep)
    return summary


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--keep", default=None, help="folder for the datasets of findings")
    parser.add_argument("--stops", action="store_true",
                        help="each case also with work ahead stopped by Ctrl-C or killed "
                             "outright at a random moment, held to the run's promises")
    parser.add_argument("--only", type=int, default=None,
                        help="run only this case (its directories are kept)")
    parser.add_argument("--timeout", type=float, default=60,
                        help="seconds a host may take before it counts as hung")
    parser.add_argument("--host", default=None,
                        help="the interpreter, or a version X.Y (default: the harness's)")
    parser.add_argument("--module", default=None,
                        help="the module built for it (default: build/hosts/X.Y, then build/)")
    parser.add_argument("--features", default=None,
                        help="only the cases with one of these case features (a,b,...)")
    parser.add_argument("--existing", action="store_true",
                        help="only the cases with something at a destination before the "
                             "run (OUT as an earlier run left it, or a file, link or folder "
                             "in its place)")
    args = parser.parse_args(argv)
    global STOPS
    STOPS = args.stops
    if args.host or args.module:
        harness.use(args.host, args.module)
    summary = fuzz(args.cases, args.seed, args.jobs, args.keep, args.only, args.timeout,
                   features=args.features and args.features.split(","),
                   existing=args.existing)
    return 1 if summary.findings else 0


if __name__ == "__main__":
    sys.exit(main())
