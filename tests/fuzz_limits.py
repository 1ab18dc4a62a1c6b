"""The fuzzer's cases of a user's limits and of a thread that appears (see fuzz.py), each on
a dataset of enough entries that work ahead engages (40 to 120, more than the default
window of 32 after the first):

- a full disk: OUT, or one of its folders, on a small tmpfs of its own, sized by bytes or
  by inodes so that it fills at a random entry (the fuzzer mounts it; where it may not,
  the features are unreachable); where an earlier run left OUT, its files there and a
  random share of what the run adds fit (tmpfs_after_earlier);
- few descriptors: RLIMIT_NOFILE 2, 4 or 6 above what the plain program needs at most
  once the run's imports are done, measured by runs of the plain program before the
  case's runs (fuzz.measure_descriptors);
- little memory: RLIMIT_AS a margin above what the host has mapped before the load
  (mostly where the workers' stacks just fit or just don't), for the load alone: the
  driver lifts it to report the outcome;
- a thread that appears: a C-level thread of no Python thread state (a POSIX message
  queue's SIGEV_THREAD notification) calls a Python callback (ctypes) while a progress
  line's write is blocked on a full pipe, and lists OUT, removes a later entry's image,
  sets FROM[0] in place, or does nothing.

Every run of a case meets the same limit, set by the same host code before the load (the
tmpfs by the fuzzer, the same size for every run). What the fuzzer then holds equal:

- A full disk and few descriptors are deterministic for the plain program (one thread,
  a tmpfs of the run's own): every run is compared in full.
- How much memory a run needs depends on the program (the module maps its own code and
  its workers' stacks): a pair of runs in which one ended in MemoryError is not compared,
  except that a run with workers must not end in MemoryError where the module one entry
  at a time completes (out of memory in the work ahead ends that work, not the run). The
  descriptors open after the run are compared, and a run that ended in MemoryError may
  hold at most two more than before the load (the files of the failing step's frames).
  It also depends on where the kernel lays out the host's mappings: the same program
  near its limit completes in one run and not in the next. So the hosts of these cases
  start with the layout fixed (personality ADDR_NO_RANDOMIZE, as `setarch -R` does);
  where the machine won't fix it, the rule on the runs with workers isn't held.
- The thread appears at a fixed moment: the pipe holds a filler (NUL bytes, left out of
  the output) so that the progress line that doesn't fit is the same in every run, and
  the reader (a child process) sends the message only once the run's main thread is
  blocked in that write; the write returns only once the thread has ended (or, in half
  the cases, waits without the interpreter's lock until the run is over). What the
  callback saw and did, and all that follows, is compared exactly.
"""

import contextlib
import ctypes
import platform
import re

import fuzz_observers

FEATURES = {
    "limit-enospc-bytes": "OUT or one of its folders on a tmpfs that fills by bytes (ENOSPC)",
    "limit-enospc-inodes": "OUT or one of its folders on a tmpfs that runs out of inodes",
    "limit-nofile": "RLIMIT_NOFILE 2, 4 or 6 above the plain program's need",
    "limit-as": "RLIMIT_AS a margin above the host's mappings before the load",
    "thread-appears-lists": "a C thread that appears during a blocked line lists OUT",
    "thread-appears-removes": "a C thread that appears during a blocked line removes a later "
                              "entry's image",
    "thread-appears-from": "a C thread that appears during a blocked line sets FROM[0] in place",
    "thread-appears-nothing": "a C thread that appears during a blocked line does nothing",
}
NEEDS_TMPFS = {"limit-enospc-bytes", "limit-enospc-inodes"}
# What a host with a sanitizer's runtime preloaded can't run, the plain program as little
# as the module: the runtime maps its shadow memory beyond any RLIMIT_AS, and
# ThreadSanitizer never sees the threads that a timer or a notification starts.
NEEDS_NO_SANITIZER = {"limit-as"} | {name for name in FEATURES
                                     if name.startswith("thread-appears-")}
# Features that count as reached only where the run got to what they make happen.
ACTED = {name for name in FEATURES if name.startswith("thread-appears-")}

PAGE = 4096

# personality(2): a query, and the flag that lays out a process's mappings as in every
# other run of the same program.
QUERY_PERSONA = 0xFFFFFFFF
ADDR_NO_RANDOMIZE = 0x0040000
_PERSONALITY = ctypes.CDLL(None, use_errno=True).personality
_PERSONALITY.argtypes = [ctypes.c_ulong]


@contextlib.contextmanager
def fixed_layout():
    """While within, the processes that this thread starts have their mappings laid out
    the same in every run; yields whether they have."""
    persona = _PERSONALITY(QUERY_PERSONA)
    if persona == -1 or _PERSONALITY(persona | ADDR_NO_RANDOMIZE) == -1:
        yield False
        return
    try:
        yield _PERSONALITY(QUERY_PERSONA) & ADDR_NO_RANDOMIZE != 0
    finally:
        _PERSONALITY(persona)


# The placeholder of the descriptors' limit in a case's host code until it is measured.
NOFILE = "__FUZZ_NOFILE__"

# Host code (2.7 and 3) of the descriptors open now, sorted, as (number, kind) with the
# paths relative to the run's directory.
DESCRIPTORS = r'''
def _fuzz_descriptors():
    out, here = [], os.getcwd()
    listing = '/proc/self/fd'
    for name in os.listdir(listing):
        try:
            target = os.readlink(os.path.join(listing, name))
        except OSError:
            continue  # the listing's own
        if target.startswith(('pipe:', 'socket:', 'anon_inode:')):
            target = target.split(':')[0]
        elif target.startswith(here + '/'):
            target = target[len(here) + 1:]
        elif target.startswith('/proc/'):
            continue
        out.append((int(name), target))
    return sorted(out)
sys.fuzz_descriptors = _fuzz_descriptors
sys.fuzz_descriptors_before = _fuzz_descriptors()
'''

# Host code of the plain program's run that estimates its need of descriptors: at every
# call that opens one, and at the start of every module's code (2.7 keeps the files of
# the imports that import it open, and the next import opens one more), the lowest free
# number (which the call gets) plus one.
MEASURE = r'''
_fuzz_need = [0]
def _fuzz_measure(frame, event, arg, os=os, need=_fuzz_need):
    if (event == 'call' and frame.f_code.co_name == '<module>') or (
            event == 'c_call' and getattr(arg, '__name__', None) in (
                'open', 'listdir', 'scandir', 'fdopen', 'open_code', 'mkstemp', 'dup', 'pipe')):
        fd = os.open('/dev/null', os.O_RDONLY)
        os.close(fd)
        need[0] = max(need[0], fd + 1)
sys.setprofile(_fuzz_measure)
def _fuzz_measured():
    sys.setprofile(None)
    fd = os.open('/dev/null', os.O_RDONLY)  # and the driver's own outcome file after
    os.close(fd)
    sys.fuzz_seen = [('need', max(_fuzz_need[0], fd + 1))]
sys.fuzz_stop = getattr(sys, 'fuzz_stop', []) + [_fuzz_measured]
'''

# The imports of the run first, so that the limit stands just above what the run's own
# steps take (2.7 keeps a module's file open while the imports below it go on).
NOFILE_LIMIT = r'''
import resource, shutil
from xml.etree import ElementTree
import xml.parsers.expat
resource.setrlimit(resource.RLIMIT_NOFILE, (%s, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
'''

AS_LIMIT = r'''
import resource
def _fuzz_mapped():
    with open('/proc/self/status') as status:
        for line in status:
            if line.startswith('VmSize:'):
                return int(line.split()[1]) * 1024
_fuzz_unlimited = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (_fuzz_mapped() + %d, _fuzz_unlimited[1]))
sys.fuzz_restore = [lambda: resource.setrlimit(resource.RLIMIT_AS, _fuzz_unlimited)]
'''

# The thread that appears. Standard output becomes a pipe of one page that holds `filler`
# NUL bytes, line-buffered so that each progress line is one write; the reader, a child
# process forked now, drains nothing until the run's main thread is blocked writing into
# it (its /proc syscall: write on descriptor 1), then sends a message to a queue whose
# notification (SIGEV_THREAD) starts a thread in the run's process that calls
# `_fuzz_appeared` through ctypes. The callback sends its thread's id when it is done;
# the thread then ends (its thread state gone) or, where `stays`, waits without the
# interpreter's lock until the run is over. Once the thread is gone (or waiting), the
# reader copies the rest to the real standard output, without the filler: the write
# returns only then, in every run alike. Where the callback couldn't run within 20 s
# (the run holds the interpreter's lock through the write), the reader says so there.
APPEARS = r'''
import ctypes, fcntl, select, threading, time
_FUZZ_WRITE = %(write)d
class _FuzzSigevent(ctypes.Structure):
    _fields_ = [('value', ctypes.c_void_p), ('signo', ctypes.c_int), ('notify', ctypes.c_int),
                ('function', ctypes.c_void_p), ('attribute', ctypes.c_void_p),
                ('pad', ctypes.c_char * 32)]
_fuzz_rt = ctypes.CDLL('librt.so.1', use_errno=True)
_fuzz_rt.mq_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p]
_fuzz_rt.mq_send.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint]
_fuzz_queue = ('/quorvel-fuzz-%%d' %% os.getpid()).encode('ascii')
_fuzz_mq = _fuzz_rt.mq_open(_fuzz_queue, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600, None)
assert _fuzz_mq >= 0, os.strerror(ctypes.get_errno())
_fuzz_rt.mq_unlink(_fuzz_queue)
_fuzz_out_r, _fuzz_out_w = os.pipe()
fcntl.fcntl(_fuzz_out_w, 1031, 4096)  # F_SETPIPE_SZ: one page
_fuzz_go_r, _fuzz_go_w = os.pipe()
_fuzz_stay_r, _fuzz_stay_w = os.pipe()
_fuzz_parent = os.getpid()
sys.stdout.flush()
_fuzz_child = os.fork()
if _fuzz_child == 0:
    os.close(_fuzz_out_w)
    os.close(_fuzz_go_w)
    def _fuzz_blocked():
        try:
            with open('/proc/%%d/syscall' %% _fuzz_parent) as f:
                words = f.read().split()
        except (IOError, OSError):
            return False
        return len(words) > 1 and words[0] == str(_FUZZ_WRITE) and words[1] == '0x1'
    try:
        while not select.select([_fuzz_go_r], [], [], 0.001)[0]:
            if _fuzz_blocked():
                _fuzz_rt.mq_send(_fuzz_mq, b'x', 1, 0)
                if not select.select([_fuzz_go_r], [], [], 20)[0]:
                    # In the output, where a finding shows it: the run held the lock.
                    os.write(1, b'[no thread could run while the line was blocked]\n')
                    break
                task = '/proc/%%d/task/%%s' %% (_fuzz_parent, os.read(_fuzz_go_r, 64).decode())
                for _ in range(20000):
                    if %(stays)r or not os.path.exists(task):
                        break
                    time.sleep(0.001)
                break
        while True:
            chunk = os.read(_fuzz_out_r, 65536)
            if not chunk:
                break
            chunk = chunk.replace(b'\0', b'')
            while chunk:
                chunk = chunk[os.write(1, chunk):]
    finally:
        os._exit(0)
os.close(_fuzz_out_r)
os.close(_fuzz_go_r)
_fuzz_real = os.dup(1)
os.dup2(_fuzz_out_w, 1)
os.close(_fuzz_out_w)
os.write(1, b'\0' * %(filler)d)
if hasattr(sys.stdout, 'reconfigure'):
    sys.stdout.reconfigure(line_buffering=True)
else:
    sys.stdout = os.fdopen(1, 'w', 1)
@ctypes.CFUNCTYPE(None, ctypes.c_void_p)
def _fuzz_appeared(value):
    try:
        _fuzz_act()
    finally:
        if hasattr(threading, 'get_native_id'):
            me = threading.get_native_id()
        else:
            me = ctypes.CDLL(None).syscall(%(gettid)d)
        os.write(_fuzz_go_w, str(me).encode())
        if %(stays)r:
            os.read(_fuzz_stay_r, 1)
_fuzz_event = _FuzzSigevent(None, 0, 2, ctypes.cast(_fuzz_appeared, ctypes.c_void_p).value, None)
assert _fuzz_rt.mq_notify(_fuzz_mq, ctypes.byref(_fuzz_event)) == 0, os.strerror(
    ctypes.get_errno())
def _fuzz_appears_stop():
    sys.stdout.flush()
    os.write(_fuzz_go_w, b'0')
    os.write(_fuzz_stay_w, b's')
    os.dup2(_fuzz_real, 1)
    os.waitpid(_fuzz_child, 0)
    _fuzz_rt.mq_close(_fuzz_mq)
sys.fuzz_stop.append(_fuzz_appears_stop)
'''

# What the thread does: host code of `_fuzz_act`, by feature.
ACTIONS = {
    "thread-appears-lists": r'''
def _fuzz_act():
    sys.fuzz_acted.add('thread-appears-lists')
    seen = []
    for folder in ['Annotations', 'JPEGImages']:
        try:
            seen.append(sorted(os.listdir(os.path.join(%(out)r, folder))))
        except OSError as error:
            seen.append(error.strerror)
    sys.fuzz_seen.append(('thread-appears-lists', seen))
''',
    "thread-appears-removes": r'''
def _fuzz_act():
    sys.fuzz_acted.add('thread-appears-removes')
    names = os.listdir(os.path.join('in', 'Annotations'))
    stem = os.path.splitext(names[min(len(names) - 1, %(position)d)])[0]
    os.remove(os.path.join('in', 'JPEGImages', stem + '.jpg'))
    sys.fuzz_seen.append(('thread-appears-removes', stem))
''',
    "thread-appears-from": r'''
def _fuzz_act():
    sys.fuzz_acted.add('thread-appears-from')
    ns = _fuzz_namespace()
    labels = None if ns is None else ns.get('from_labels')
    if type(labels) is list and labels:
        sys.fuzz_seen.append(('thread-appears-from', labels[0]))
        labels[0] = %(label)r
    else:
        sys.fuzz_seen.append(('thread-appears-from', 'no FROM list: %%r' %% type(labels)))
''',
    "thread-appears-nothing": r'''
def _fuzz_act():
    sys.fuzz_acted.add('thread-appears-nothing')
    sys.fuzz_seen.append(('thread-appears-nothing',))
''',
}

# The write system call's number, by machine.
WRITE_CALL = {"x86_64": 1, "aarch64": 64, "i686": 4, "i386": 4}.get(platform.machine(), 1)
GETTID_CALL = {"x86_64": 186, "aarch64": 178, "i686": 224, "i386": 224}.get(
    platform.machine(), 186)


def line_length(position, count, stem):
    """The bytes of the progress line of entry `position` (from 1), renamed or not."""
    return len(("%d/%d %s renamed\n" % (position, count, stem)).encode("utf-8"))


def appears(rng, case, kind, names, vocabulary, count):
    """Host code of a thread that appears during the write of a progress line, about
    entry k, doing `kind`; `names`: the run state's names for the namespace's reader."""
    stems = sorted(case.documents)
    # The lines up to about entry k fit in the pipe after the filler; the next one blocks.
    k = rng.randrange(1, count + 2)
    room = sum(line_length(p + 1, count, stems[p % len(stems)]) for p in range(k - 1))
    room += rng.randrange(0, 24)
    lines = ["_FUZZ_NAMES = %r" % names]
    lines += fuzz_observers.STATE.strip("\n").splitlines()
    lines += (ACTIONS[kind] % {"out": "out", "position": min(count - 1, k + rng.randrange(6)),
                               "label": rng.choice(vocabulary)}).strip("\n").splitlines()
    stays = rng.random() < 0.5
    lines += (APPEARS % {"write": WRITE_CALL, "gettid": GETTID_CALL, "stays": stays,
                         "filler": max(0, PAGE - 1 - room)}).strip("\n").splitlines()
    if kind == "thread-appears-removes":
        case.aliased = True  # the input changes
    case.mark(kind)
    case.notes.append("the thread appears at the line that doesn't fit in %d bytes (about "
                      "entry %d), and %s" % (room, k, "stays" if stays else "ends"))
    return lines


def tmpfs_options(rng, case, kind, mount, count):
    """The tmpfs at `mount` (relative to the run's directory): its size (bytes) or its
    inodes cut at a random point of what the plain program's run would take there."""
    pages = inodes = 0
    for stem in case.documents:
        if mount in ("out", "out/Annotations"):
            pages += 1  # a plain document rewritten or copied: less than a page
            inodes += 1
        if mount in ("out", "out/JPEGImages"):
            size = case.sizes.get("in/JPEGImages/%s.jpg" % stem, 0)
            pages += (size + PAGE - 1) // PAGE
            inodes += 1
    if mount == "out":
        inodes += 2  # OUT's two folders
    if kind == "limit-enospc-bytes":
        options = "size=%d,nr_inodes=%d" % (PAGE * rng.randint(1, max(1, pages)), inodes + 10)
    else:
        # One inode is the mount's root.
        options = "size=%d,nr_inodes=%d" % (PAGE * (pages + 16), rng.randint(2, inodes + 1))
    case.notes.append("OUT's %s on a tmpfs of %s (the complete run takes %d pages, %d inodes)"
                      % (mount, options, pages, inodes))
    return options


def tmpfs_after_earlier(case):
    """The tmpfs of a full-disk case whose OUT an earlier run left (fuzz_cases.Earlier):
    what its files laid out there take, and case.tmpfs_cut (0 to 1) of what the run may
    add to it: the destinations under the mount that no file stands at, and a page of
    growth."""
    mount, kind, cut = case.tmpfs[0], case.tmpfs_kind, case.tmpfs_cut
    under = mount + "/"
    pages = inodes = 0
    made = set()
    for operation in case.ops:
        if operation[0] in ("file", "symlink") and operation[1].startswith(under):
            made.add(operation[1])
            inodes += 1
            pages += (len(operation[2]) + PAGE - 1) // PAGE if operation[0] == "file" else 0
    more_pages = more_inodes = 0
    for stem in case.documents:
        for rel, size in (("out/Annotations/%s.xml" % stem, 1),
                          ("out/JPEGImages/%s.jpg" % stem,
                           case.sizes.get("in/JPEGImages/%s.jpg" % stem, 0))):
            if rel.startswith(under) and rel not in made:
                more_pages += max(1, (size + PAGE - 1) // PAGE)
                more_inodes += 1
    # One inode is the mount's root; OUT's two folders are made before the earlier files.
    inodes += 1 + 2 * (mount == "out")
    if kind == "limit-enospc-bytes":
        size = max(1, pages + int(cut * (more_pages + 2)))
        options = "size=%d,nr_inodes=%d" % (PAGE * size, inodes + more_inodes + 10)
    else:
        options = "size=%d,nr_inodes=%d" % (PAGE * (pages + more_pages + 16),
                                            inodes + int(cut * (more_inodes + 1)))
    case.tmpfs = (mount, options)
    case.notes = [note for note in case.notes if not note.startswith("OUT's %s on" % mount)]
    case.notes.append("after the earlier run, OUT's %s on a tmpfs of %s (its files take %d "
                      "pages, %d inodes; the run may add %d pages, %d inodes)"
                      % (mount, options, pages, inodes, more_pages, more_inodes))


def limit(rng, case, kind, machine, count):
    """Host code (or the tmpfs) of one limit `kind` for the case."""
    lines = []
    if kind in ("limit-enospc-bytes", "limit-enospc-inodes"):
        mount = rng.choice(["out", "out", "out/Annotations", "out/JPEGImages"])
        case.tmpfs = (mount, tmpfs_options(rng, case, kind, mount, count))
        case.tmpfs_kind = kind
    elif kind == "limit-nofile":
        margin = rng.choice([2, 4, 6])
        lines += DESCRIPTORS.strip("\n").splitlines()
        lines += (NOFILE_LIMIT % ("%s + %d" % (NOFILE, margin))).strip("\n").splitlines()
        case.notes.append("RLIMIT_NOFILE %d above the plain program's need" % margin)
    elif kind == "limit-as":
        # Mostly where the workers' stacks (8 MiB each) just fit, or just don't.
        margin = rng.choice([rng.randrange(24, 48), rng.randrange(24, 48),
                             rng.choice([8, 16, 64, 128])]) << 20
        lines += DESCRIPTORS.strip("\n").splitlines()
        lines += (AS_LIMIT % margin).strip("\n").splitlines()
        case.notes.append("RLIMIT_AS %d MiB above the mappings before the load" % (margin >> 20))
    case.mark(kind)
    return lines


def measure_code(before):
    """The host code of the plain program's run that measures the descriptors it needs."""
    return before.replace(NOFILE, "1024") + MEASURE


def measured(before, need, margin=None):
    """The host code with the descriptors' limit `need` plus the case's margin, or plus
    `margin`."""
    if margin is None:
        return before.replace(NOFILE, str(need))
    return re.sub(re.escape(NOFILE) + r" \+ \d+", str(need + margin), before)
