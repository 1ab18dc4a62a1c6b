"""Observers that arrive in the middle of a run, for the fuzzer's cases
(fuzz_cases.host_code): Python code that runs while the run goes and reads its
namespace, or rebinds a name the run's steps call.

Where the moment is fixed, the observation is compared exactly across a case's runs:
a Python sys.stdout that at the k-th progress line reads the namespace itself, sends
its own process a signal whose Python handler reads it or rebinds a name, or starts a
second thread that does and waits for it. Where the moment depends on timing (a gc
callback in the run's thread, an interval timer's signal handler, a second thread that
runs whenever it gets to and holds the interpreter lock while it reads), each
observation must be a state that the plain program has at some point:
in the plain program's run (QUORVEL_SCRIPT set) a trace function records the state
at every line of the program, and every observation of every run must be among them.
A name such a thread rebinds records its calls apart (sys.fuzz_timed_calls); of two
runs' records, one must end the other.

What a state holds: the value of each name of the run state (or that it is unbound),
the last tree (tags, attributes, texts, tails, and at a fixed moment the sizes of its
strings), whether `root` is the tree's root, and where `name` stands in `root`.
"""

import os

# The features whose observations come at a moment that timing decides.
TIMED = {"observer-gc", "observer-timer", "observer-thread-free"}

# Host code (2.7 and 3) that every observer uses: finding the run's namespace, and
# the state in it. `_FUZZ_NAMES` is set before it.
STATE = r'''
import gc, hashlib, os, signal, sys, threading, time
sys.fuzz_stop = getattr(sys, 'fuzz_stop', [])
sys.fuzz_seen, sys.fuzz_loose, sys.fuzz_timed_calls, sys.fuzz_acted = [], {}, [], set()
_fuzz_found, _fuzz_busy, _fuzz_looks = [], [], [0]
# The run's thread: the one that runs this code, then the load or the plain program.
_fuzz_ident = getattr(threading, 'get_ident', None) or threading._get_ident
_fuzz_run_thread = _fuzz_ident()
def _fuzz_namespace(timed=False):
    # The module's namespace, or the plain program's (the driver's scope), found alike
    # (the driver's report of it after the run holds the names too, with other values).
    # Until it is found, only every 20th look at a moment timing decides goes through
    # all objects.
    _fuzz_looks[0] += timed
    # A table that maps names to themselves (3.8's compiler keeps its constants so,
    # and a gc callback may run while it compiles) isn't a namespace.
    if not _fuzz_found and (not timed or _fuzz_looks[0] % 20 == 1):
        for o in gc.get_objects():
            if type(o) is dict and type(o.get('in_dir')) in (str, type(u'')) and 'out_dir' in o \
                    and (o['in_dir'], o['out_dir']) != ('in_dir', 'out_dir'):
                _fuzz_found.append(o)
                break
    return _fuzz_found[0] if _fuzz_found else None
def _fuzz_value(v):
    if v is None or type(v) in (bool, int, float, str, bytes, type(u'')):
        return repr(v)
    if type(v) in (list, tuple):
        return '%s[%s]' % (type(v).__name__, ', '.join([_fuzz_value(x) for x in v]))
    return '<%s>' % type(v).__name__
def _fuzz_rows(root, sizes):
    rows, stack = [], [(root, 0)]
    while stack:
        e, d = stack.pop()
        items = list(e.attrib.items())
        row = [d, e.tag, items, e.text, e.tail]
        if sizes:
            row.append([sys.getsizeof(s) for s in [e.tag, e.text, e.tail] + [
                s for pair in items for s in pair]])
        rows.append(row)
        stack.extend([(c, d + 1) for c in reversed(list(e))])
    return repr(rows)
def _fuzz_state(ns, exact):
    """The state in `ns`; `exact`: at a fixed moment (sizes included, and `ext`, which a
    2.7 thread may see bound apart from `basename`)."""
    values = [(k, _fuzz_value(ns[k]) if k in ns else '<unbound>') for k in _FUZZ_NAMES
              if exact or k != 'ext']
    top = None
    try:
        if 'tree' not in ns:
            tree = '<unbound>'
        else:
            top = ns['tree'].getroot()
            tree = _fuzz_rows(top, exact)
        root, name = ns.get('root'), ns.get('name')
        if 'root' not in ns:
            where = '<unbound>'
        elif root is top:
            where = "the tree's root"
        else:
            where = 'another: ' + _fuzz_rows(root, exact)
        if 'name' not in ns:
            position = '<unbound>'
        else:
            found = [k for k, e in enumerate(root.iter() if 'root' in ns else []) if e is name]
            position = ('element %d of root' % found[0] if found else 'outside root: %r'
                        % ((getattr(name, 'tag', None), getattr(name, 'text', None)),))
    except Exception as error:
        tree, where, position = 'no tree: %s' % type(error).__name__, None, None
    text = repr((values, tree, where, position))
    if exact and len(text) > 20000:
        text = 'sha1 %s' % hashlib.sha1(text.encode('utf-8')).hexdigest()
    return text
def _fuzz_quiet(function):
    # An observer's own calls stay out of what a profile function records.
    def quiet(*args):
        profile = sys.getprofile()
        sys.setprofile(None)
        try:
            return function(*args)
        finally:
            sys.setprofile(profile)
    return quiet
def _fuzz_digest(text):
    return hashlib.sha1(text.encode('utf-8')).hexdigest()[:16]
@_fuzz_quiet
def _fuzz_read(kind, k):
    sys.fuzz_acted.add(kind)
    ns = _fuzz_namespace()
    sys.fuzz_seen.append((kind, k, None if ns is None else _fuzz_state(ns, True)))
def _fuzz_hold():
    # Keeps the interpreter lock in this thread until the returned function is called,
    # so that the run can't move on while the state is read: no other thread is asked
    # to drop it (3), or only after 10**9 instructions (2.7), once every thread has
    # taken up the new interval (the sleep, and on 2.7 the loop that reaches its check).
    if hasattr(sys, 'setswitchinterval'):
        old = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        time.sleep(0.02)
        return lambda: sys.setswitchinterval(old)
    old = sys.getcheckinterval()
    sys.setcheckinterval(10 ** 9)
    time.sleep(0.02)
    for _ in range(300):
        pass
    return lambda: sys.setcheckinterval(old)
@_fuzz_quiet
def _fuzz_glimpse(kind, other_thread=False):
    # An observation at a moment that timing decides. One that comes in another thread
    # unasked (a collection that its allocation starts) is left out: the run's thread
    # goes on between the look's reads, which would join the names of one moment to the
    # tree of a later one. Holding the lock there would keep every thread from collecting
    # meanwhile and delay that thread's own work; a thread that looks while the run's is
    # held is observer-thread-free (`other_thread`).
    if _fuzz_busy or not other_thread and _fuzz_ident() != _fuzz_run_thread:
        return
    _fuzz_busy.append(1)
    release = _fuzz_hold() if other_thread else None
    try:
        ns = _fuzz_namespace(True)
        if ns is not None:
            sys.fuzz_acted.add(kind)
            text = _fuzz_state(ns, False)
            digest = _fuzz_digest(text)
            if digest not in sys.fuzz_loose and len(sys.fuzz_loose) < 500:
                sys.fuzz_loose[digest] = (kind, text[:2000])
    finally:
        if release:
            release()
        _fuzz_busy.pop()
@_fuzz_quiet
def _fuzz_rebind(kind, owner, name, method, calls):
    # A name of the host's library rebound to a function that records its call and
    # does the same.
    sys.fuzz_acted.add(kind)
    original = owner.__dict__[name] if method else getattr(owner, name)
    def rebound(*args, **kwargs):
        calls.append('%s %s' % (name, _fuzz_value(tuple(
            a.rsplit('/', 1)[-1] if isinstance(a, str) else a for a in args[method:]))))
        return original(*args, **kwargs)
    setattr(owner, name, rebound)
'''

# What a rebinding observer rebinds: (host code for the owner, name, a method).
REBOUND = [("shutil", "copymode", False), ("shutil", "copy", False), ("os.path", "join", False),
           ("os.path", "splitext", False), ("_ET", "parse", False),
           ("_ET.ElementTree", "write", True)]

# The plain program's run records every state it has (see the module's docstring).
TRACE = r'''
if os.environ.get('QUORVEL_SCRIPT'):
    _fuzz_script, sys.fuzz_states = os.environ['QUORVEL_SCRIPT'], set()
    def _fuzz_line(frame, event, arg):
        sys.fuzz_states.add(_fuzz_digest(_fuzz_state(frame.f_globals, False)))
        return _fuzz_line
    def _fuzz_trace(frame, event, arg):
        code = frame.f_code
        if code.co_filename == _fuzz_script and code.co_name == '<module>':
            return _fuzz_line
    sys.settrace(_fuzz_trace)
    sys.fuzz_stop.append(lambda: sys.settrace(None))
'''

STDOUT = r'''
class _FuzzStdout(object):
    """A Python standard output that does `action` at the k-th progress line."""
    def __init__(self, real, k, action):
        self.real, self.k, self.action, self.lines, self.softspace = real, k, action, 0, 0
    def write(self, text):
        self.real.write(text)
        if text.endswith((' renamed', ' ignore')):
            self.lines += 1
            if self.lines == self.k:
                self.action(self.k)
    def flush(self):
        self.real.flush()
'''

GC = r'''
# A run collects rarely at the usual thresholds; these make it collect often.
gc.set_threshold(%(threshold)d, 5, 5)
if hasattr(gc, 'callbacks') and %(callbacks)r:
    def _fuzz_collecting(phase, info):
        if phase == 'start':
            _fuzz_glimpse('observer-gc')
    gc.callbacks.append(_fuzz_collecting)
    sys.fuzz_stop.append(lambda: gc.callbacks.remove(_fuzz_collecting))
else:
    # A weak reference's callback runs when the collector frees its referent's cycle.
    import weakref
    class _FuzzCycle(object):
        pass
    _fuzz_cycles, _fuzz_collect = [], [True]
    def _fuzz_new_cycle():
        cycle = _FuzzCycle()
        cycle.me = cycle
        _fuzz_cycles.append(weakref.ref(cycle, _fuzz_collected))
    def _fuzz_collected(ref):
        _fuzz_cycles.remove(ref)
        if _fuzz_collect:
            _fuzz_glimpse('observer-gc')
            _fuzz_new_cycle()
    _fuzz_new_cycle()
    sys.fuzz_stop.append(_fuzz_collect.pop)
'''

TIMER = r'''
def _fuzz_alarm(number, frame):
    _fuzz_glimpse('observer-timer')
signal.signal(signal.SIGALRM, _fuzz_alarm)
signal.siginterrupt(signal.SIGALRM, False)
signal.setitimer(signal.ITIMER_REAL, %(interval)r, %(interval)r)
sys.fuzz_stop.append(lambda: (signal.setitimer(signal.ITIMER_REAL, 0),
                              signal.signal(signal.SIGALRM, signal.SIG_DFL)))
'''


def _action(rng, kind, calls):
    """Host code of a function of no arguments that reads the namespace (as `kind`) or
    rebinds a name, recording into `calls`."""
    if rng.random() < 0.5:
        return "lambda: _fuzz_read(%r, _fuzz_k[0])" % kind
    owner, name, method = rng.choice(REBOUND)
    return "lambda: _fuzz_rebind(%r, %s, %r, %r, %s)" % (kind, owner, name, method, calls)


def host_code(rng, case, names, timed=True, side=None):
    """Lines of host code for the observers of a case, or none; `names`: the run state's
    names other than the tree, root and name; `timed`: whether observers at moments that
    timing decides may be among them (they need a tree the fuzzer can read)."""
    kinds = [k for k in ["observer-stdout-reads", "observer-stdout-signal",
                         "observer-stdout-thread", "observer-thread-free", "observer-gc",
                         "observer-timer"] if rng.random() < 0.025 and (timed or k not in TIMED)]
    # FROM changed in place, drawn from a generator of its own (`side`) so that the other
    # cases stay what they were; more often, as it acts only where the run gets to a line.
    side = side or rng
    if side.random() < 0.05:
        kinds.append("observer-stdout-from")
    if not kinds:
        return []
    lines = ["import shutil", "from xml.etree import ElementTree as _ET",
             "sys.fuzz_calls = getattr(sys, 'fuzz_calls', [])", "_FUZZ_NAMES = %r" % names]
    lines += STATE.strip("\n").splitlines()
    if TIMED & set(kinds):
        lines += TRACE.strip("\n").splitlines()
    if "observer-gc" in kinds:
        lines += (GC % {"callbacks": rng.random() < 0.8, "threshold": rng.choice([3, 20, 100])}
                  ).strip("\n").splitlines()
    if "observer-timer" in kinds:
        interval = rng.choice([0.002, 0.005, 0.02])
        lines += (TIMER % {"interval": interval}).strip("\n").splitlines()
    stdout = [k for k in kinds if k.startswith("observer-stdout") or k == "observer-thread-free"]
    vocabulary = getattr(case, "vocabulary", None) or ["dog"]
    if stdout:
        # One standard output does all of them at its k-th progress line, in this order.
        lines += STDOUT.strip("\n").splitlines()
        actions = []
        if "observer-stdout-reads" in kinds:
            actions.append("lambda: _fuzz_read('observer-stdout-reads', _fuzz_k[0])")
        if "observer-stdout-from" in kinds:
            # FROM changed in place: from the next entry on, the plain program maps the
            # new label (one of the case's, so that its documents hold it).
            lines += ["@_fuzz_quiet",
                      "def _fuzz_from(label=%r):" % side.choice(vocabulary),
                      "    sys.fuzz_acted.add('observer-stdout-from')",
                      "    ns = _fuzz_namespace()",
                      "    labels = None if ns is None else ns.get('from_labels')",
                      "    if type(labels) is list and labels:",
                      "        sys.fuzz_seen.append(('observer-stdout-from', labels[0]))",
                      "        labels[0] = label",
                      "    else:",
                      "        sys.fuzz_seen.append(('observer-stdout-from', repr(type(labels))))"]
            actions.append("_fuzz_from")
        if "observer-stdout-signal" in kinds:
            lines += ["def _fuzz_signalled(number, frame, then=%s):" % _action(
                          rng, "observer-stdout-signal", "sys.fuzz_calls"),
                      "    then()",
                      "    _fuzz_signals.append(number)",
                      "_fuzz_signals = []",
                      "signal.signal(signal.SIGUSR1, _fuzz_signalled)",
                      "def _fuzz_signal():",
                      "    os.kill(os.getpid(), signal.SIGUSR1)",
                      "    for _ in range(100000):",
                      "        if _fuzz_signals:",  # the handler has run
                      "            break"]
            actions.append("_fuzz_signal")
        if "observer-stdout-thread" in kinds:
            lines += ["def _fuzz_joined(then=%s):" % _action(rng, "observer-stdout-thread",
                                                             "sys.fuzz_calls"),
                      "    thread = threading.Thread(target=then)",
                      "    thread.start()",
                      "    thread.join()"]
            actions.append("_fuzz_joined")
        if "observer-thread-free" in kinds:
            delay = rng.choice([0, 0.0005, 0.002, 0.01, 0.05])
            if rng.random() < 0.5:
                then = "lambda: _fuzz_glimpse('observer-thread-free', True)"
            else:
                owner, name, method = rng.choice(REBOUND)
                then = ("lambda: _fuzz_rebind('observer-thread-free', %s, %r, %r, "
                        "sys.fuzz_timed_calls)" % (owner, name, method))
            lines += ["_fuzz_free = []",
                      "def _fuzz_free_thread(then=%s):" % then,
                      "    def run():",
                      "        time.sleep(%r)" % delay,
                      "        then()",
                      "    thread = threading.Thread(target=run)",
                      "    thread.daemon = True",
                      "    thread.start()",
                      "    _fuzz_free.append(thread)",
                      "sys.fuzz_stop.append(lambda: [t.join() for t in _fuzz_free])"]
            actions.append("_fuzz_free_thread")
        lines += ["_fuzz_k = [%d]" % rng.choice([1, 1, 2, 3]),
                  "_fuzz_actions = [%s]" % ", ".join(actions),
                  "sys.stdout = _FuzzStdout(sys.stdout, _fuzz_k[0],",
                  "                         lambda k: [f() for f in _fuzz_actions])"]
    case.mark(*kinds)
    return lines


def timed_states(runs):
    """The observations at moments that timing decided which aren't states of the plain
    program's run (`runs`: a case's runs, the plain program's among them)."""
    reference = [run for run in runs if run.script and run.result is not None]
    if not reference or reference[0].details.get("states") is None:
        return []
    states = set(reference[0].details["states"])
    problems = []
    for run in runs:
        for digest, (kind, text) in sorted((run.details.get("loose") or {}).items()):
            if digest not in states:
                problems.append("%s: %s saw a state that the plain program never has: %s"
                                % (run.label, kind,  # FUZZ_SHOW=N: N characters of it
                                   text[:int(os.environ.get("FUZZ_SHOW", "1500"))]))
    return problems[:8]


def one_ends_the_other(a, b):
    """Whether one list of calls recorded from a moment that timing decides is the end
    of the other (both are the ends of the same calls)."""
    a, b = list(a or []), list(b or [])
    shorter, longer = sorted([a, b], key=len)
    return not shorter or longer[len(longer) - len(shorter):] == shorter
