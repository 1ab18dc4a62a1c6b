"""The native paths below the steps: taken for plain data, left to the host's call
whenever anything they rely on is not the host's own, and never seen to differ.
(The differential fuzzer, tests/fuzz.py, is the judge of their results; these tests
hold the guards.)"""

import os
import unittest

import harness
from case import RunCase
from harness import doc
from loading import UNPRIVILEGED

# A wrapper that records each call of a host function, then makes it.
WRAP = """
import sys
calls = []
sys.quorvel_calls = calls
def wrap(owner, name):
    original = getattr(owner, name)
    def wrapper(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)
    setattr(owner, name, wrapper)
"""

PLAIN = {"a.xml": doc("dog", "cat"), "b.xml": doc("bird"), "c.xml": doc("dog")}

# The last tree as the run leaves it, and where `root` and `name` stand in it.
TREE = """
tree, root, name = ns['tree'], ns['root'], ns.get('name')
result = [root is tree.getroot(), any(e is name for e in root.iter()),
          [(e.tag, sorted(e.attrib.items()), e.text, e.tail,
            sorted(vars(e)) if hasattr(e, '__dict__') else None) for e in root.iter()],
          getattr(name, 'text', None)]
"""


class NativePaths(RunCase):
    def run_both(self, before=None, after=None, documents=PLAIN, out_made=False,
                 labels=("dog|cat", "canine|feline"), images=None):
        """The same run with native paths and without: (native, off, log of native).
        `out_made`: OUT and its folders are there before the run; `images`: {stem:
        bytes, or an int for a sparse image of that size} in place of the usual ones."""
        results = []
        log = self.tmp / "native.log"
        for native in ["1", "0"]:
            self.reset()
            log.unlink(missing_ok=True)
            src = self.dataset(documents)
            for stem, data in (images or {}).items():
                image = src / "JPEGImages" / (stem + ".jpg")
                if data is None:
                    image.unlink()
                elif isinstance(data, int):
                    with open(image, "wb") as f:
                        f.truncate(data)
                else:
                    image.write_bytes(data)
            if out_made:
                for folder in ["JPEGImages", "Annotations"]:
                    (self.tmp / "out" / folder).mkdir(parents=True)
            result = harness.load([str(src), str(self.tmp / "out")] + list(labels),
                                  before=before, after=after,
                                  env={"QUORVEL_NATIVE": native, "QUORVEL_NATIVE_LOG": str(log)})
            results.append((result, harness.snapshot(self.tmp / "out"),
                            log.read_text().splitlines() if log.exists() else []))
        (native, native_out, notes), (off, off_out, off_notes) = results
        self.assertEqual((native.stdout, native_out, native.after, native.exception),
                         (off.stdout, off_out, off.after, off.exception))
        self.assertEqual(off_notes, [], "QUORVEL_NATIVE=0 left a step to a native path")
        return native, notes

    def test_an_entry_on_own_data_that_stops_or_meets_the_unusual(self):
        # Each entry past the first runs on the module's own data until it meets what
        # it leaves to the host's call; the state at a failure is the steps' own (the
        # tree made, `name` of the last document that had one).
        nameless = b"<annotation><folder>x</folder></annotation>"
        # (what, documents, images missing or folders in OUT, whether the run stops)
        cases = [("the last document has no name", {"b.xml": nameless}, {}, False),
                 ("an image missing", {}, {"b": None}, True),
                 ("a folder where a changed document goes", {}, {"Annotations/c.xml": "dir"},
                  True),
                 ("a folder where an image goes", {}, {"JPEGImages/b.jpg": "dir"}, False),
                 ("a DOCTYPE", {"c.xml": b"<!DOCTYPE a><annotation><name>dog</name>"
                                         b"</annotation>"}, {}, False)]
        for what, documents, out, stops in cases:
            with self.subTest(what):
                images = {stem: None for stem, data in out.items() if data is None}
                before = "".join(
                    "import os; os.makedirs(%r)\n" % str(self.tmp / "out" / rel / "x")
                    for rel, kind in out.items() if kind == "dir")
                result, notes = self.run_both(before=before or None, after=TREE,
                                              documents=dict(PLAIN, **documents),
                                              images=images or None)
                self.assertEqual(bool(result.exception), stops)

    def test_plain_data_takes_every_native_path(self):
        # A stream of Python code as sys.stdout can see the run at every line: the
        # entries run by their steps, each through its native path.
        seen = "class Stream(object):\n    def __init__(self, s): self.s = s\n" \
            "    def write(self, t): self.s.write(t)\nsys.stdout = Stream(sys.stdout)\n"
        result, notes = self.run_both(before=seen)
        self.assertSucceeded(result)
        taken = set(note.split()[0] for note in notes if note.endswith(" native"))
        # On 2.7 the first document's parse is the host's: it imports the parser's module.
        self.assertEqual(taken, {"copy", "parse", "write", "join", "splitext"})

    def test_entries_run_on_the_module_s_own_data(self):
        # While nothing can see the run, every entry after the first (whose steps bind
        # the names in their order) runs on the module's own data; run_both holds the
        # outcome, the files and the run state to the host's own, tree included.
        for each in ["0", "1"]:
            with self.subTest(state_made_at_every_entry=each):
                os.environ["QUORVEL_STATE_EACH_ENTRY"] = each
                try:
                    result, notes = self.run_both(after=TREE)
                finally:
                    del os.environ["QUORVEL_STATE_EACH_ENTRY"]
                self.assertSucceeded(result)
                self.assertEqual([n for n in notes if n.startswith("entry")],
                                 ["entry host", "entry native", "entry native"])

    def test_a_rebound_name_sends_its_step_to_the_host(self):
        # (what is rebound, before the load; the path it stands under)
        cases = [("import shutil; wrap(shutil, 'copy')", "copy"),
                 ("import shutil; wrap(shutil, 'copyfile')", "copy"),
                 ("import os; wrap(os, 'chmod')", "copy"),
                 ("import xml.etree.ElementTree as E; wrap(E, 'parse')", "parse"),
                 ("import xml.etree.ElementTree as E; wrap(E.ElementTree, 'write')", "write"),
                 ("import xml.etree.ElementTree as E; wrap(E, '_escape_cdata')", "write"),
                 ("import os; wrap(os.path, 'join')", "join")]
        count = "result = len(sys.quorvel_calls)"
        for rebind, path in cases:
            with self.subTest(rebind=rebind):
                result, notes = self.run_both(before=WRAP + rebind, after=count)
                self.assertSucceeded(result)
                self.assertGreater(result.after, 0)  # the host's own call, through the wrapper
                self.assertNotIn(path + " native", notes)

    def test_a_name_the_host_relies_on_without_calling_it(self):
        # An exception that the host's copy catches (it then fails where it didn't),
        # and a function that the host's writer compares tags with.
        cases = [("import shutil\nclass Other(Exception): pass\nshutil.OSError = Other", "copy"),
                 ("import xml.etree.ElementTree as E; E.Comment = lambda *a: None", "write")]
        for rebind, path in cases:
            with self.subTest(rebind=rebind):
                result, notes = self.run_both(before=rebind)
                self.assertNotIn(path + " native", notes)

    def test_a_name_rebound_in_the_middle_of_a_run(self):
        # After the first progress line, shutil.copyfile, which shutil.copy calls, is
        # wrapped: the first image is copied by the host's call, through the wrapper,
        # and so is every copy after it.
        rebind = WRAP + """
import shutil
class Rebinding(object):
    def __init__(self, stream):
        self.stream = stream
    def write(self, text):
        if not sys.quorvel_calls and text.endswith(('renamed', 'ignore')):
            wrap(shutil, 'copyfile')
            sys.quorvel_calls.append('rebound')
        self.stream.write(text)
sys.stdout = Rebinding(sys.stdout)
"""
        result, notes = self.run_both(before=rebind, after="result = sys.quorvel_calls")
        self.assertSucceeded(result)
        # Every copy after the line went through the wrapper, as with QUORVEL_NATIVE=0
        # (run_both holds the two to the same calls); before it, at most the first
        # entry's document was copied natively.
        self.assertEqual(result.after[0], "rebound")
        self.assertEqual(set(result.after[1:]), {"copyfile"})
        self.assertLessEqual(len([n for n in notes if n == "copy native"]), 1)

    def test_what_observes_the_host_calls_sees_them_all(self):
        # An audit hook sees the host's events; a profile function the host's frames.
        audit = """
events = sys.quorvel_events = []
sys.addaudithook(lambda event, args: events.append(event)
                 if event in ('open', 'shutil.copyfile', 'os.chmod') else None)
"""
        profile = """
events = sys.quorvel_events = []
def profile(frame, event, arg):
    if event == 'call' and frame.f_code.co_name in ('copy', 'parse', 'write', 'join'):
        events.append(frame.f_code.co_name)
sys.setprofile(profile)
"""
        memory = """
import tracemalloc
tracemalloc.start()
events = sys.quorvel_events = ['tracing']
"""
        cases = [("profile", profile)] + ([("audit hook", audit), ("traced memory", memory)]
                                          if harness.HOST.py3 else [])
        for case, before in cases:
            with self.subTest(case=case):
                result, notes = self.run_both(
                    before=before, after="sys.setprofile(None); result = sys.quorvel_events")
                self.assertSucceeded(result)
                self.assertTrue(result.after)
                self.assertEqual([n for n in notes if n.endswith(" native")], [])

    def test_a_host_call_short_of_frames_is_the_host_s(self):
        # With a low recursion limit the host's writer may run out of frames where a
        # native writer wouldn't: the write is left to it, and so is its outcome.
        deep = b"<annotation>" + b"<a>" * 40 + b"<name>dog</name>" + b"</a>" * 40 + \
            b"</annotation>"
        result, notes = self.run_both(before="sys.setrecursionlimit(80)",
                                      documents={"a.xml": deep})
        self.assertNotIn("write native", notes)

    def test_a_file_a_native_path_made_goes_again_before_the_host_redoes_it(self):
        # Files may hold one byte: the write and the copies fail after they made their
        # file, whose mode (umask 277) would keep a user's own open from writing it.
        # The host's call must meet the path as the host alone would: nothing there.
        before = """
import os, resource, signal
os.umask(0o277)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
sys.quorvel_fsize = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (1, sys.quorvel_fsize[1]))
""" + (UNPRIVILEGED if os.geteuid() == 0 else "")
        after = "import resource; resource.setrlimit(resource.RLIMIT_FSIZE, sys.quorvel_fsize)"
        result, notes = self.run_both(before=before, after=after, out_made=True)
        self.assertRaisedKind(result, "IOError")
        self.assertIn("File too large", result.exception.message)

    def test_a_destination_in_place_is_truncated_not_replaced(self):
        # An existing output file keeps its inode, and its other links see the new data.
        src = self.dataset(PLAIN)
        out = self.tmp / "out"
        (out / "JPEGImages").mkdir(parents=True)
        (out / "Annotations").mkdir()
        (out / "JPEGImages" / "a.jpg").write_bytes(b"old and longer than the image")
        os.link(out / "JPEGImages" / "a.jpg", self.tmp / "other-link")
        inode = (out / "JPEGImages" / "a.jpg").stat().st_ino
        result = harness.load([str(src), str(out), "dog", "canine"],
                              env={"QUORVEL_NATIVE_LOG": str(self.tmp / "log")})
        self.assertSucceeded(result)
        self.assertEqual((out / "JPEGImages" / "a.jpg").stat().st_ino, inode)
        self.assertEqual((self.tmp / "other-link").read_bytes(), b"JPEG:a")
        self.assertIn("copy native", (self.tmp / "log").read_text())


class GuardsThatHold(NativePaths):
    """Objects, functions and threads that a guard meets at its edges: the native path
    either equals the host's call or leaves the step to it."""

    def test_a_step_that_returns_an_object_of_another_type(self):
        # The tree that parse returns is not an ElementTree: of a built-in type (whose
        # dictionary 3.12 keeps out of the type) or of a class of the user's. The write
        # is the host's, and nothing crashes.
        wrap = """
import xml.etree.ElementTree as E
_parse = E.parse
def parse(*args):
    tree = _parse(*args)
    return %s(getroot=tree.getroot, write=tree.write)
E.parse = parse
"""
        kinds = ["Namespace"] + (["types.SimpleNamespace"] if harness.HOST.py3 else [])
        for kind in kinds:
            with self.subTest(kind=kind):
                before = "import types\nclass Namespace(object):\n" \
                    "    def __init__(self, **kw): self.__dict__.update(kw)\n" + wrap % kind
                result, notes = self.run_both(before=before)
                self.assertSucceeded(result)
                self.assertNotIn("write native", notes)

    def test_a_name_rebound_while_a_native_copy_has_let_go_of_the_lock(self):
        # A thread waits until the image's copy has begun, then rebinds copymode, which
        # the host's copy looks up only once the bytes are copied: the new one runs.
        before = WRAP + """
import os, shutil, threading, time
def rebind(path=%r):
    deadline = time.time() + 20
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        if time.time() > deadline:
            return
        time.sleep(0.0002)
    def copymode(src, dst, **kwargs):
        calls.append('copymode')
    shutil.copymode = copymode
threading.Thread(target=rebind).start()
""" % str(self.tmp / "out" / "JPEGImages" / "a.jpg")
        result, notes = self.run_both(before=before, after="result = sys.quorvel_calls",
                                      documents={"a.xml": doc("bird")},
                                      images={"a": 256 << 20})
        self.assertSucceeded(result)
        self.assertEqual(result.after, ["copymode"])
        self.assertIn("copy native", notes)  # the document's copy, before the thread woke

    def test_a_function_compiled_under_a_module_s_file_is_not_its_own(self):
        # It carries shutil's module, code name and file; the host's copy calls it.
        before = WRAP + """
import shutil
source = "def copymode(src, dst, **kwargs):\\n    sys.quorvel_calls.append('forged')\\n"
exec(compile(source, shutil.__file__, 'exec'), shutil.__dict__)
shutil.sys = sys
"""
        result, notes = self.run_both(before=before, after="result = sys.quorvel_calls")
        self.assertSucceeded(result)
        self.assertEqual(set(result.after), {"forged"})
        self.assertNotIn("copy native", notes)

    def test_an_audit_hook_meets_no_event_of_the_guards_own(self):
        # A guard that reads a module's compiled file or compiles its source, to know
        # a function as the module's own, raises the host's "marshal.loads" or
        # "compile" event. A hook of Python code would run there, where whatever it
        # raises (a KeyboardInterrupt among them) would be lost. With a hook, every
        # step is the host's anyway: the hook sees every event of the run without
        # native paths, in its order, and no other (run_both compares the lists).
        if not harness.HOST.py3:
            self.skipTest("2.7 has no audit hooks")
        before = """
events = sys.quorvel_events = []
sys.addaudithook(lambda event, args: events.append(event))
"""
        result, notes = self.run_both(before=before, after="result = list(sys.quorvel_events)")
        self.assertSucceeded(result)
        self.assertIn("shutil.copyfile", result.after)
        self.assertEqual([n for n in notes if n.endswith(" native")], [])

    def test_the_strings_of_the_last_tree_keep_their_size(self):
        # Writing a document natively leaves no encoded copy inside its texts, nor in
        # the replacement that the run assigned.
        sizes = """
result = sorted([sys.getsizeof(t) for e in ns['tree'].getroot().iter()
                 for t in [e.tag, e.text, e.tail] + list(e.attrib.keys())
                 + list(e.attrib.values()) if t is not None])
"""
        documents = {"a.xml": b'<annotation a="\xc3\xa9t\xc3\xa9"><folder>caf\xc3\xa9'
                              b'</folder><object><name>dog</name></object></annotation>'}
        result, notes = self.run_both(after=sizes, documents=documents,
                                      labels=("dog", "\u72ac".encode("utf-8")))
        self.assertSucceeded(result)
        self.assertIn("write native", notes)

    @unittest.skipIf(harness.HOST.py3, "Python 3's parse imports nothing on first use")
    def test_the_host_s_lazy_imports_are_made(self):
        # 2.7's parser imports the ascii codec and tries a relative import of expat on
        # first use; with expat imported before the run, the first parse can be native.
        result, notes = self.run_both(before="import xml.parsers.expat",
                                      after="result = sorted(sys.modules)")
        self.assertSucceeded(result)
        self.assertTrue({"parse native", "entry native"} & set(notes))


if __name__ == "__main__":
    unittest.main()
