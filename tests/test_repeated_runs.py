"""The entry called many times in one host process, over successful and failing runs:
live objects, reference counts of what persists between runs, and memory stay level."""

import os
import unittest

import harness
from case import RunCase
from harness import doc

# Runs inside the host after the first load. `scenarios` is a list of
# (arguments, stdout present); every round calls the entry once for each.
REPEAT = r"""
import __builtin__, ctypes, gc, os
entry = ctypes.PyDLL(m.__file__).initquorvel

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
        entry()
        return 'ok'
    except Exception as e:
        return type(e).__name__
    finally:
        sys.stdout = saved
        sys.exc_clear()

def round_():
    return [call(a, s) for a, s in SCENARIOS]

names = [intern(n) for n in ('os', 'in_dir', 'basename', 'name', 'count', 'JPEGImages',
                             'Annotations', '.xml', '.jpg', 'utf-8', '|', 'range', '__test__',
                             '{}/{} {} renamed', '{}/{} {} ignore', 'total {} files renamed')]
watched = [m, vars(m), __builtin__, __builtin__.range, True, False, 0, 1, -1] + names

def measure():
    gc.collect()
    statm = open('/proc/self/statm').read().split()
    # Tuples of numbers only: the collector untracks them, so an earlier
    # measurement doesn't count as a live object in a later one.
    return (len(gc.get_objects()), int(statm[1]) * os.sysconf('SC_PAGE_SIZE'),
            tuple(sys.getrefcount(o) for o in watched))

outcomes = set()
for _ in range(WARMUP):
    outcomes.add(tuple(round_()))
first = measure()
for _ in range(ROUNDS):
    outcomes.add(tuple(round_()))
last = measure()
result = [sorted(outcomes), first, last]
"""


class RepeatedRuns(RunCase):
    def test_runs_and_failures_leave_nothing_behind(self):
        t = self.tmp
        ok = harness.write_dataset(t / "ok", {"a.xml": doc("dog", "cat"), "b.xml": doc("bird")})
        bad = harness.write_dataset(t / "bad", {"a.xml": doc("dog"), "b.xml": b"<a><b></a>"})
        no_image = harness.write_dataset(t / "noimg", {"a.xml": doc("dog")}, images={})
        (t / "file").write_bytes(b"")
        o = str(t / "out")
        # (arguments, standard output present, expected outcome): success and failures at
        # the argument (7), directory (21), parse (32), mapping (38), print (46) and
        # image copy (54) steps.
        scenarios = [
            ([str(ok), o, "dog|cat", "canine|feline"], True, "ok"),
            ([], True, "IndexError"),
            ([str(ok), str(t / "file"), "dog", "cat"], True, "OSError"),
            ([str(bad), o, "dog", "cat"], True, "ParseError"),
            ([str(ok), o, "bird|dog", "x"], True, "IndexError"),
            ([str(ok), o, "dog", "cat"], False, "RuntimeError"),
            ([str(no_image), o, "dog", "cat"], True, "IOError"),
        ]
        code = ("SCENARIOS = %r\nWARMUP = 300\nROUNDS = 300\n"
                % [(a, s) for a, s, _ in scenarios]) + REPEAT
        result = harness.load([str(ok), o, "dog", "cat"], after=code, timeout=600)
        self.assertSucceeded(result)
        outcomes, (objects, rss, refcounts), (objects_after, rss_after, refcounts_after) = \
            result.after
        self.assertEqual(outcomes, [tuple(e.encode() for _, _, e in scenarios)])
        self.assertEqual(refcounts_after, refcounts)
        self.assertEqual(objects_after, objects)
        # 2,100 more calls, once the allocator has settled: a leak of even one small
        # object per call would show here. (Under the sanitizers freed memory is held
        # in quarantine, so the figure says nothing there.)
        if not os.environ.get("QUORVEL_PRELOAD"):
            self.assertLess(rss_after - rss, 64 * 1024, (rss, rss_after))


if __name__ == "__main__":
    unittest.main()
