"""The init function called many times in one host process, over successful and failing runs:
live objects, reference counts of what persists between runs, and memory stay level."""

import ast
import os
import unittest

import harness
from case import RunCase
from harness import doc

# Runs inside the host after the first load. `SCENARIOS` is a list of
# (arguments, stdout present); every round calls the init function once for each.
# `NAMES` are the strings whose reference counts are watched besides the objects.
REPEAT = r"""
import ctypes, gc, os
try:
    import builtins
except ImportError:
    import __builtin__ as builtins
library = ctypes.PyDLL(m.__file__)
if hasattr(library, 'PyInit_quorvel'):
    # Python 3: the init function returns a new module, whose reference is ours to drop;
    # NULL with the exception set, which ctypes raises.
    init = library.PyInit_quorvel
    init.restype = ctypes.c_void_p
    drop = ctypes.pythonapi.Py_DecRef
    drop.argtypes = [ctypes.c_void_p]
    def call_init():
        drop(init())
else:
    call_init = library.initquorvel
intern = getattr(sys, 'intern', None) or builtins.intern

class Null(object):
    def write(self, text): pass
null = Null()

def call(arguments, with_stdout):
    sys.argv[1:] = arguments
    saved = sys.stdout
    sys.stdout = null if with_stdout else None
    if not with_stdout:
        del sys.stdout
    try:
        call_init()
        return 'ok'
    except Exception as e:
        return type(e).__name__
    finally:
        sys.stdout = saved
        getattr(sys, 'exc_clear', lambda: None)()

def round_():
    return [call(a, s) for a, s in SCENARIOS]

names = [intern(n) for n in NAMES]
watched = [m, vars(m), builtins, builtins.range, True, False, 0, 1, -1] + names  # as WATCHED

def counted(o):
    # A tuple that holds nothing the collector tracks is the collector's to untrack when
    # it meets it, and 3.14's meets some only in later collections (the constants of a
    # module's code that the native paths keep, say): such a tuple isn't counted.
    return type(o) is not tuple or any(gc.is_tracked(item) for item in o)

def measure():
    gc.collect()
    statm = open('/proc/self/statm').read().split()
    # As text, which the collector doesn't track, so that an earlier
    # measurement doesn't count as a live object in a later one.
    return repr((sum(1 for o in gc.get_objects() if counted(o)),
                 int(statm[1]) * os.sysconf('SC_PAGE_SIZE'),
                 tuple(sys.getrefcount(o) for o in watched)))

outcomes = set()
for _ in range(WARMUP):
    outcomes.add(tuple(round_()))
measure()  # its own first call settles what it allocates itself
first = measure()
for _ in range(ROUNDS):
    outcomes.add(tuple(round_()))
last = measure()
result = [sorted(outcomes), first, last]
"""


# Names and literals of the run whose interned strings persist between runs.
NAMES = ["os", "in_dir", "basename", "name", "count", "JPEGImages", "Annotations", ".xml",
         ".jpg", "utf-8", "|", "range", "__test__", "{}/{} {} renamed", "{}/{} {} ignore",
         "total {} files renamed"]
# What the host code watches, in its order.
WATCHED = (["module", "namespace", "builtins", "range", "True", "False", "0", "1", "-1"]
           + [repr(name) for name in NAMES])


class RepeatedRuns(RunCase):
    def test_runs_and_failures_leave_nothing_behind(self):
        t = self.tmp
        ok = harness.write_dataset(t / "ok", {"a.xml": doc("dog", "cat"), "b.xml": doc("bird")})
        bad = harness.write_dataset(t / "bad", {"a.xml": doc("dog"), "b.xml": b"<a><b></a>"})
        no_image = harness.write_dataset(t / "noimg", {"a.xml": doc("dog")}, images={})
        (t / "file").write_bytes(b"")
        o = str(t / "out")
        # (arguments, standard output present, expected outcome): success and failures at
        # the steps read_in, create_jpg_out_dir, parse, replace_label, print_renamed and
        # copy_image.
        scenarios = [
            ([str(ok), o, "dog|cat", "canine|feline"], True, "ok"),
            ([], True, "IndexError"),
            ([str(ok), str(t / "file"), "dog", "cat"], True,
             harness.on_host("OSError", "NotADirectoryError")),
            ([str(bad), o, "dog", "cat"], True, "ParseError"),
            ([str(ok), o, "bird|dog", "x"], True, "IndexError"),
            ([str(ok), o, "dog", "cat"], False, "RuntimeError"),
            ([str(no_image), o, "dog", "cat"], True,
             harness.on_host("IOError", "FileNotFoundError")),
        ]
        code = ("SCENARIOS = %r\nNAMES = %r\nWARMUP = 1000\nROUNDS = 300\n"
                % ([(a, s) for a, s, _ in scenarios], NAMES)) + REPEAT
        log = t / "native.log"
        result = harness.load([str(ok), o, "dog", "cat"], after=code, timeout=600,
                              env={"QUORVEL_NATIVE_LOG": str(log)})
        self.assertSucceeded(result)
        # The native paths were taken, and so are covered here too.
        taken = set(line for line in log.read_text().splitlines() if line.endswith(" native"))
        self.assertLessEqual({"copy native", "parse native", "write native", "join native"},
                             taken)
        outcomes, first, last = result.after
        (objects, rss, refcounts), (objects_after, rss_after, refcounts_after) = \
            ast.literal_eval(first), ast.literal_eval(last)
        self.assertEqual(outcomes, [tuple(e for _, _, e in scenarios)])
        # The host's attribute cache holds references to attribute names and lets them
        # go as its entries are replaced, so a name's count can move by one or two;
        # one reference lost or kept per call would move it by 2,100.
        for name, (before, after) in zip(WATCHED, zip(refcounts, refcounts_after)):
            self.assertLess(abs(after - before), 8, name)
        self.assertEqual(objects_after, objects)
        # 2,100 more calls, once the allocator has settled over the first thousand
        # rounds: a leak of even one small object per call would show here. (Under the
        # sanitizers freed memory is held in quarantine, and under -X dev the allocator's
        # debug hooks wrap every block, so the figure says nothing there; a debug host's
        # own counts hold that case exactly, in the test below.)
        if not os.environ.get("QUORVEL_PRELOAD") and not os.environ.get("PYTHONDEVMODE"):
            self.assertLess(rss_after - rss, 64 * 1024, (rss, rss_after))

    def test_a_debug_host_counts_no_more_references_nor_blocks(self):
        # The host's own counts, which only its debug build (Py_DEBUG) keeps: every
        # reference (sys.gettotalrefcount) and every block of its allocator
        # (sys.getallocatedblocks), over many calls of a complete run, a failed one and
        # one with work ahead. What the host caches settles over the first calls and
        # then grows less each window, as it does for the plain program; a reference
        # or a block kept per call grows every window by the window's calls.
        t = self.tmp
        ok = harness.write_dataset(t / "ok", {"a.xml": doc("dog", "cat"), "b.xml": doc("bird")})
        bad = harness.write_dataset(t / "bad", {"a.xml": doc("dog"), "b.xml": b"<a><b></a>"})
        many = harness.write_dataset(t / "many", {"%02d.xml" % k: doc("dog" if k % 2 else "bird")
                                                  for k in range(12)})
        o = str(t / "out")
        scenarios = [("complete", [str(ok), o, "dog|cat", "canine|feline"], "ok"),
                     ("failed", [str(bad), o, "dog", "cat"], "ParseError"),
                     ("work ahead", [str(many), o, "dog", "canine"], "ok")]
        window = 100
        code = ("SCENARIOS = %r\nNAMES = []\nWINDOW = %d\n"
                % ([a for _, a, _ in scenarios], window)) + REPEAT_COUNTED
        log = t / "native.log"
        result = harness.load([str(ok), o, "dog", "cat"], after=code, timeout=600,
                              env={"QUORVEL_JOBS": "2", "QUORVEL_AHEAD": "2",
                                   "QUORVEL_NATIVE_LOG": str(log)})
        self.assertSucceeded(result)
        if result.after is None:
            self.skipTest("only a debug build of the host (Py_DEBUG) counts its references "
                          "and blocks")
        self.assertIn("entry native ahead\n", log.read_text())
        for (name, _, outcome), (outcomes, growth) in zip(scenarios, result.after):
            with self.subTest(name):
                self.assertEqual(outcomes, [outcome])
                references, blocks = zip(*growth)
                self.assertLess(min(references), window // 2, growth)
                self.assertLess(min(blocks), window // 2, growth)


# Runs inside the host after REPEAT's definitions: for each scenario (its arguments) in
# turn, after a warm-up, the growth of the host's counts of references and blocks over
# three windows of WINDOW calls; None on a host that doesn't count them. The host's own
# sys.stdout stays (a stream of Python code is something that can see the run, which
# keeps the work ahead from starting), its file descriptor on /dev/null.
REPEAT_COUNTED = REPEAT.split("outcomes = set()")[0] + r"""
def counts():
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()

def call_quietly(arguments):
    sys.argv[1:] = arguments
    try:
        call_init()
        return 'ok'
    except Exception as e:
        return type(e).__name__
    finally:
        sys.stdout.flush()

if hasattr(sys, 'gettotalrefcount'):
    sys.stdout.flush()
    saved_fd = os.dup(1)
    null_fd = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null_fd, 1)
    try:
        result = []
        for arguments in SCENARIOS:
            outcomes = set(call_quietly(arguments) for _ in range(WINDOW))
            growth = []
            for _ in range(3):
                before = counts()
                outcomes.update(call_quietly(arguments) for _ in range(WINDOW))
                after = counts()
                growth.append((after[0] - before[0], after[1] - before[1]))
            result.append((sorted(outcomes), growth))
    finally:
        os.dup2(saved_fd, 1)
        os.close(saved_fd)
        os.close(null_fd)
"""


if __name__ == "__main__":
    unittest.main()
