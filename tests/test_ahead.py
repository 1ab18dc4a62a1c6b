"""Work ahead on worker threads: entries after the current one carried out by workers
and retired in listing order, with OUT, the lines and the run state always as one
entry at a time leaves them, at every moment: a worker's files are named only at their
entry's turn. At a user's limits (a full disk, few descriptors, little memory) and with
a thread that appears, the run is the plain one. (The differential fuzzer judges the
outcomes with several workers and a small window; ThreadSanitizer judges the threads.)"""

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
WIDE = {"QUORVEL_JOBS": "8", "QUORVEL_AHEAD": "16"}


def documents(count=ENTRIES, odd=None):
    """count documents, every third one changed; `odd`: {entry name: bytes} on top."""
    made = {"%03d.xml" % k: doc("dog" if k % 3 == 0 else "bird", "cat") for k in range(count)}
    made.update(odd or {})
    return made


class WorkAhead(RunCase):
    def run_both(self, docs, before=None, after=None, images=None, out=None, links=None,
                 window="3", extra=None):
        """The same run one entry at a time and with work ahead: (ahead, log of ahead).
        `out`: files in OUT before the run (bytes, None for a folder, ("link", target)
        for a symbolic link); `links`: {path in IN: target} in place of files."""
        results = []
        log = self.tmp / "native.log"
        for env in [{"QUORVEL_JOBS": "1"}, dict(AHEAD, QUORVEL_AHEAD=window)]:
            env.update(extra or {})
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

    def test_where_no_file_can_be_made_without_a_name(self):
        # (NFS, FUSE) The workers' files wait under temporary names, renamed into place
        # at their entries' turns; none is left.
        library = os.environ.get("QUORVEL_HOST_FAULTS")
        if not library:
            self.skipTest("the host-faults library is built with the project")
        odd = {"020.xml": b"<annotation>"}
        there = {"Annotations/005.xml": b"old", "JPEGImages/030.jpg": b"old"}
        for what, docs, stops, out in [("a whole run", documents(), False, None),
                                       ("a run that stops", documents(odd=odd), True, None),
                                       ("destinations there already", documents(), False, there)]:
            with self.subTest(what):
                result, notes = self.run_both(docs, out=out,
                                              extra={"LD_PRELOAD": library,
                                                     "QUORVEL_FAULT": "no-tmpfile"})
                self.assertEqual(result.exception is not None, stops)
                self.assertGreater(notes.count("entry native ahead"), 10)

    def test_where_the_kernel_refuses_to_link_a_descriptor(self):
        # (Linux before 6.10, without CAP_DAC_READ_SEARCH) The workers' files are linked
        # through /proc/self/fd instead.
        library = os.environ.get("QUORVEL_HOST_FAULTS")
        if not library:
            self.skipTest("the host-faults library is built with the project")
        result, notes = self.run_both(documents(), extra={"LD_PRELOAD": library,
                                                          "QUORVEL_FAULT": "no-empty-path"})
        self.assertSucceeded(result)
        self.assertGreater(notes.count("entry native ahead"), ENTRIES // 2)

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

    def test_a_run_killed_outright_leaves_what_one_entry_at_a_time_leaves(self):
        count = 20000
        want = self.expected(count)
        process, out = self.start(count)
        printed = self.wait_for_lines(process, 300)
        process.kill()
        rest, _ = process.communicate(timeout=60)
        lines = (printed + rest).decode(errors="replace").splitlines()
        done = {line.split(" ")[1] for line in lines if line.endswith(("renamed", "ignore"))}
        got = harness.snapshot(out)
        # Files of the entries whose lines are out, and at most the one after them, whose
        # files alone may be partial; temporary names only where files can't be made
        # without a name.
        stems = {os.path.splitext(os.path.basename(rel))[0] for rel, data in got.items()
                 if data is not None and not rel.endswith("-partial")}
        self.assertLessEqual(len(stems - done), 1, sorted(stems - done)[:5])
        for rel, data in got.items():
            if data is None:
                continue
            if rel.endswith("-partial"):
                self.assertIn(".quorvel-", rel)  # a temporary name, never one the run uses
                continue
            if os.path.splitext(os.path.basename(rel))[0] in done:
                self.assertEqual(data, want[rel], rel)


# Host code after a run: the descriptors left open, beside what the case's own code says.
AFTER = """
import os
sys.quorvel_fds = len(os.listdir('/proc/self/fd'))
%s
result = (sys.quorvel_fds, getattr(sys, 'quorvel_result', None))
"""

# Host code: the descriptors' limit just above what a run needs (it copies with two open)
# and `above` more, counted from those open now.
FEW_DESCRIPTORS = """
import os, resource
_open = len(os.listdir('/proc/self/fd')) - 1
resource.setrlimit(resource.RLIMIT_NOFILE,
                   (_open + 2 + %d, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
"""

# Host code: the address space limited to what the process has and `more` bytes.
LITTLE_MEMORY = """
import resource
_size = [int(line.split()[1]) * 1024 for line in open('/proc/self/status')
         if line.startswith('VmSize:')][0]
resource.setrlimit(resource.RLIMIT_AS, (_size + %d, resource.getrlimit(resource.RLIMIT_AS)[1]))
"""

# Host code: sys.stdout a line-buffered pipe of one page, prefilled so that the write of
# line `at` blocks; a thread of C (a POSIX timer's, SIGEV_THREAD) that calls Python code
# through ctypes, and that once the write is blocked (the main thread waits in it) does
# `act` (Python code of `ns`, the run's namespace, `names`, the entries in listing order,
# and `record`, a list), then empties the pipe from then on. `lines`: the bytes of the
# lines up to the blocked one.
THREAD_APPEARS = r"""
import ctypes, fcntl, gc, io, os, sys, threading
_busy = threading.Lock()  # one tick at a time: each expiry has a thread of its own
_r, _w = os.pipe()
try:
    fcntl.fcntl(_w, 1031, 4096)  # F_SETPIPE_SZ
except (IOError, OSError):
    pass
_capacity = fcntl.fcntl(_w, 1032)  # F_GETPIPE_SZ
_before, _line = %(before)d, %(line)d
_prefill = _capacity - _before - _line + 1
os.write(_w, b'#' * _prefill)
fcntl.fcntl(_r, fcntl.F_SETFL, fcntl.fcntl(_r, fcntl.F_GETFL) | os.O_NONBLOCK)
if str is bytes:
    sys.stdout = os.fdopen(_w, 'w', 1)
else:
    sys.stdout = io.TextIOWrapper(io.BufferedWriter(io.FileIO(_w, 'w')), encoding='utf-8',
                                  line_buffering=True)
_state = sys.quorvel_thread = {'acted': False, 'out': [], 'record': [], 'stop': False}
_in = %(src)r

def _queued():
    n = ctypes.c_int()
    ctypes.CDLL(None).ioctl(_r, 0x541B, ctypes.byref(n))  # FIONREAD
    return n.value

def _blocked():
    # Whether the main thread (its id is the process's) waits in a call on the pipe:
    # before that, the plain program may still be in the entry's own work.
    try:
        with open('/proc/self/task/' + str(os.getpid()) + '/syscall') as f:
            fields = f.read().split()
    except (IOError, OSError):
        return True
    return len(fields) > 1 and fields[0] != 'running' and int(fields[1], 16) == _w

def _drain():
    while True:
        try:
            chunk = os.read(_r, 65536)
        except OSError:
            return
        if not chunk:
            return
        _state['out'].append(chunk)

def _act():
    ns = None
    for o in gc.get_objects():
        if type(o) is dict and 'in_dir' in o and 'out_dir' in o and o.get('in_dir') == _in:
            ns = o
            break
    names = os.listdir(os.path.join(_in, 'Annotations'))
    record = _state['record']
%(act)s

def _tick(_):
    if _state['stop'] or not _busy.acquire(False):
        return
    try:
        if not _state['acted']:
            if _queued() < _prefill + _before or not _blocked():
                return
            _state['acted'] = True
            _act()
        _drain()
    finally:
        _busy.release()

_libc = ctypes.CDLL(None, use_errno=True)
try:
    _rt = ctypes.CDLL('librt.so.1', use_errno=True)
except OSError:
    _rt = _libc
_Callback = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
class _Event(ctypes.Structure):
    _fields_ = [('value', ctypes.c_void_p), ('signo', ctypes.c_int), ('notify', ctypes.c_int),
                ('function', _Callback), ('attributes', ctypes.c_void_p),
                ('pad', ctypes.c_char * 32)]
class _Time(ctypes.Structure):
    _fields_ = [('sec', ctypes.c_long), ('nsec', ctypes.c_long)]
class _Timer(ctypes.Structure):
    _fields_ = [('interval', _Time), ('value', _Time)]
_state['callback'] = _Callback(_tick)
_event = _Event(None, 0, 2, _state['callback'], None)  # SIGEV_THREAD
_state['timer'] = ctypes.c_void_p()
assert _rt.timer_create(1, ctypes.byref(_event), ctypes.byref(_state['timer'])) == 0
_spec = _Timer(_Time(0, 20000000), _Time(0, 200000000))
assert _rt.timer_settime(_state['timer'], 0, ctypes.byref(_spec), None) == 0
sys.quorvel_rt, sys.quorvel_drain, sys.quorvel_prefill = _rt, _drain, _prefill
"""

THREAD_AFTER = """
import time
_state = sys.quorvel_thread
sys.stdout.flush()
_state['stop'] = True
sys.quorvel_rt.timer_delete(_state['timer'])
time.sleep(0.1)
sys.quorvel_drain()
sys.quorvel_result = (_state['acted'], b''.join(_state['out'])[sys.quorvel_prefill:],
                      _state['record'])
"""


def mounted(test, folder, options):
    """A new tmpfs of `options` at `folder`, unmounted at the test's end; the test
    skipped where mounting isn't permitted."""
    folder.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)],
                          capture_output=True)
    if done.returncode != 0:
        test.skipTest("a tmpfs can't be mounted here: %s" % done.stderr.decode(errors="replace"))
    test.addCleanup(subprocess.run, ["umount", "-l", str(folder)], capture_output=True)


class AtTheLimits(RunCase):
    """The run with workers against the plain behaviour (QUORVEL_NATIVE=0) at a user's
    limits: the same output, files, exception and failure line, and no descriptor left
    open beyond the plain run's."""

    def outcome(self, docs, env, images=None, before=None, after="", disk=None):
        self.reset()
        src = self.dataset(docs, images)
        out = self.tmp / "out"
        if disk:
            mounted(self, out, disk)
        log = self.tmp / "native.log"
        if log.exists():
            log.unlink()
        result = harness.load([str(src), str(out), "dog|cat", "canine|feline"],
                              before=(before or "") % {"src": str(src)} if before else None,
                              after=AFTER % after, env=dict(env, QUORVEL_NATIVE_LOG=str(log)))
        exception = result.exception and (result.exception.type, result.exception.message)
        got = (result.stdout, result.after, exception, result.frames(), harness.snapshot(out))
        if disk:
            subprocess.run(["umount", str(out)], capture_output=True)
        notes = log.read_text().splitlines() if log.exists() else []
        return got, notes

    def against_plain(self, docs, images=None, before=None, after="", disk=None, runs=2,
                      configs=(AHEAD,)):
        """The plain run, then `runs` runs of each of `configs`, each on a new dataset and
        OUT: the notes of the last."""
        plain, _ = self.outcome(docs, {"QUORVEL_NATIVE": "0"}, images, before, after, disk)
        for env in configs:
            for _ in range(runs):
                got, notes = self.outcome(docs, env, images, before, after, disk)
                self.assertEqual(plain[2:4], got[2:4], env)  # the exception and its line
                self.assertEqual(plain, got, env)
        return plain, notes

    def test_a_full_disk(self):
        # (what, the tmpfs's options, the images' size): the run stops where one entry at
        # a time stops, with the same partial file, or goes through.
        cases = [("bytes, early", "size=128k", 20000), ("bytes, later", "size=640k", 20000),
                 ("inodes", "nr_inodes=45", 256), ("inodes, later", "nr_inodes=95", 256)]
        for what, disk, size in cases:
            with self.subTest(what):
                images = {"%03d.jpg" % k: bytes(bytearray([k % 251])) * size for k in range(60)}
                self.against_plain(documents(60), images=images, disk=disk,
                                   configs=(AHEAD, WIDE))

    def test_few_descriptors(self):
        # Just above need, and a little more, and enough for the workers to start.
        for above in [0, 6, 26, 40]:
            with self.subTest(above=above):
                plain, notes = self.against_plain(documents(60), before=FEW_DESCRIPTORS % above)
                if above >= 40:
                    self.assertIn("entry native ahead", notes)

    def test_little_memory(self):
        for more in [64 << 20]:
            with self.subTest(more=more):
                self.against_plain(documents(60), before=LITTLE_MEMORY % more)

    def test_a_thread_that_appears_while_a_line_is_written(self):
        # A thread of C appears while the 20th line's write is blocked, with entries done
        # ahead by then; it does `act`. One entry at a time and with workers alike.
        if os.environ.get("QUORVEL_TSAN"):
            self.skipTest("the threads that the C library makes for a timer's notification "
                          "are unknown to ThreadSanitizer, which then fails in them")
        docs = documents(60)
        probe = self.dataset(docs, name="probe")
        lines = harness.load([str(probe), str(self.tmp / "probe-out"), "dog|cat",
                              "canine|feline"], env={"QUORVEL_JOBS": "1"}).stdout.split(b"\n")
        at = 19
        sizes = {"before": sum(len(line) + 1 for line in lines[:at]), "line": len(lines[at]) + 1}
        cases = [
            ("it counts the documents in OUT", "    record.append(len(os.listdir("
             "os.path.join(ns['out_dir'], 'Annotations'))))"),
            ("it removes a later entry's image", "    os.remove(os.path.join(_in, 'JPEGImages',"
             " os.path.splitext(names[%d])[0] + '.jpg'))" % (at + 3)),
            ("it maps another label from then on", "    ns['from_labels'][0] = 'bird'"),
            ("it renames a label of TO in place", "    ns['to_labels'][0] = 'hound'"),
        ]
        for what, act in cases:
            with self.subTest(what):
                before = THREAD_APPEARS % dict(sizes, act=act, src="%(src)s")
                plain, _ = self.against_plain(docs, before=before, after=THREAD_AFTER, runs=1,
                                              configs=(AHEAD, WIDE, {"QUORVEL_JOBS": "1"}))
                self.assertTrue(plain[1][1][0], "the thread did not act")


if __name__ == "__main__":
    unittest.main()
