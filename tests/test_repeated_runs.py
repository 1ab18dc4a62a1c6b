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

def measure():
    gc.collect()
    statm = open('/proc/self/statm').read().split()
    # As text, which the collector doesn't track, so that an earlier
    # measurement doesn't count as a live object in a later one.
    return repr((len(gc.get_objects()), int(statm[1]) * os.sysconf('SC_PAGE_SIZE'),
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
        # sanitizers freed memory is held in quarantine, so the figure says nothing there.)
        if not os.environ.get("QUORVEL_PRELOAD"):
            self.assertLess(rss_after - rss, 64 * 1024, (rss, rss_after))


if __name__ == "__main__":
    unittest.main()
