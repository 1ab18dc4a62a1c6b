"""Arguments, label lists, dataset layout and output directories."""

import unittest

import harness
from case import RunCase


class LabelLists(RunCase):
    def test_split_on_every_separator_keeping_every_piece(self):
        cases = [
            ("dog", ["dog"]),
            ("", [""]),
            ("a|b|c", ["a", "b", "c"]),
            ("a||b", ["a", "", "b"]),
            ("|a", ["", "a"]),
            ("a|", ["a", ""]),
            ("|", ["", ""]),
            (" a | b ", [" a ", " b "]),
            ("Dog|dog", ["Dog", "dog"]),
        ]
        src = self.dataset({})
        for argument, labels in cases:
            with self.subTest(argument=argument):
                result = harness.load([str(src), str(self.tmp / "out"), argument, argument])
                self.assertSucceeded(result)
                self.assertEqual(result.attrs["from_labels"], labels)
                self.assertEqual(result.attrs["to_labels"], labels)

    def test_lists_of_different_lengths_pass(self):
        src = self.dataset({})
        result = harness.load([str(src), str(self.tmp / "out"), "a|b|c", "x"])
        self.assertSucceeded(result)
        self.assertEqual(result.attrs["to_labels"], ["x"])


class Arguments(RunCase):
    def test_too_few_arguments_fail_at_the_first_missing_position(self):
        src = self.dataset({})
        out = str(self.tmp / "out")
        given = [str(src), out, "a", "b"]
        # (arguments given, failing step, last value bound)
        cases = [(0, "read_in", "ElementTree"), (1, "read_out", "in_dir"),
                 (2, "split_from", "out_dir"), (3, "split_to", "from_labels")]
        for count, step, last in cases:
            with self.subTest(arguments=count):
                result = harness.load(given[:count])
                self.assertFailedAt(result, "IndexError", step)
                self.assertBoundUpTo(result, last)
                stored = ["in_dir", "out_dir", "from_labels"][:count]
                for name in ["in_dir", "out_dir", "from_labels", "to_labels"]:
                    self.assertEqual(name in result.attrs, name in stored, name)
                self.assertFalse((self.tmp / "out").exists(), "a directory was created")

    def test_positions_past_four_are_not_read(self):
        src = self.dataset({"a.xml": harness.doc("dog")})
        result = harness.load([str(src), str(self.tmp / "out"), "dog", "cat", "extra", "more"])
        self.assertSucceeded(result)
        self.assertEqual(harness.names_in(harness.snapshot(self.tmp / "out")["Annotations/a.xml"]),
                         ["cat"])

    def test_layout_is_the_path_join_of_each_root_used_unchanged(self):
        (self.tmp / "rel").mkdir()
        harness.write_dataset(self.tmp / "rel" / "in", {})
        result = harness.load(["in/", "./out", "a", "b"], cwd=str(self.tmp / "rel"))
        self.assertSucceeded(result)
        self.assertEqual(result.attrs["in_dir"], "in/")
        self.assertEqual(result.attrs["jpg_in_dir"], "in/JPEGImages")
        self.assertEqual(result.attrs["xml_in_dir"], "in/Annotations")
        self.assertEqual(result.attrs["jpg_out_dir"], "./out/JPEGImages")
        self.assertEqual(result.attrs["xml_out_dir"], "./out/Annotations")
        self.assertTrue((self.tmp / "rel" / "out" / "Annotations").is_dir())


# Records the run's existence tests and creations, in order (not the tests that
# os.makedirs makes inside itself).
RECORD_DIRECTORY_CALLS = """
import os
sys.directory_calls = calls = []
exists, makedirs = os.path.exists, os.makedirs
inside = []
def recording_exists(p):
    if not inside: calls.append(('exists', p))
    return exists(p)
def recording_makedirs(p, *a, **k):
    if not inside: calls.append(('makedirs', p))
    inside.append(1)
    try: return makedirs(p, *a, **k)
    finally: inside.pop()
os.path.exists, os.makedirs = recording_exists, recording_makedirs
"""


class OutputDirectories(RunCase):
    def load(self, out, src=None):
        src = src or self.dataset({})
        return harness.load([str(src), str(out), "a", "b"], before=RECORD_DIRECTORY_CALLS,
                            after="result = sys.directory_calls")

    def test_missing_root_and_parents_are_created_before_the_subdirectories(self):
        out = self.tmp / "x" / "y" / "out"
        result = self.load(out)
        self.assertSucceeded(result)
        o = str(out)
        self.assertEqual(result.after, [
            ("exists", o), ("makedirs", o),
            ("exists", o + "/JPEGImages"), ("makedirs", o + "/JPEGImages"),
            ("exists", o + "/Annotations"), ("makedirs", o + "/Annotations")])
        self.assertTrue((out / "JPEGImages").is_dir() and (out / "Annotations").is_dir())

    def test_only_what_is_missing_is_created(self):
        # (subdirectories present beforehand, subdirectories the run creates)
        cases = [(["JPEGImages"], ["Annotations"]),
                 (["Annotations"], ["JPEGImages"]),
                 (["JPEGImages", "Annotations"], [])]
        for present, created in cases:
            with self.subTest(present=present):
                out = self.tmp / ("out-" + "-".join(present))
                for sub in present:
                    (out / sub).mkdir(parents=True)
                result = self.load(out)
                self.assertSucceeded(result)
                made = [p for op, p in result.after if op == "makedirs"]
                self.assertEqual(made, [str(out / sub) for sub in created])

    def test_input_root_as_output_root_creates_nothing(self):
        src = self.dataset({})
        before = harness.snapshot(src)
        result = self.load(src, src)
        self.assertSucceeded(result)
        self.assertEqual([op for op, _ in result.after], ["exists"] * 3)
        self.assertEqual(harness.snapshot(src), before)

    def test_output_root_that_cannot_be_made(self):
        blocker = self.tmp / "file"
        blocker.write_bytes(b"x")
        src = self.dataset({})
        # An existing file counts as present, so the run goes on to make its
        # subdirectory; a file as parent, or an empty path, makes creation fail.
        # (output root, failing step, last value bound)
        cases = [(blocker, "create_jpg_out_dir", "xml_out_dir"),
                 (blocker / "below", "create_out", "to_labels"), ("", "create_out", "to_labels")]
        for out, step, last in cases:
            with self.subTest(out=str(out)):
                result = harness.load([str(src), str(out), "a", "b"])
                self.assertFailedAt(result, "OSError", step)
                self.assertBoundUpTo(result, last)
                self.assertWritten(self.tmp, ["file"])  # nothing but the file in the way
        self.assertEqual(blocker.read_bytes(), b"x")

    def test_a_subdirectory_that_is_a_file_fails_at_the_first_write_into_it(self):
        for sub, step in [("JPEGImages", "copy_image"), ("Annotations", "copy_document")]:
            with self.subTest(sub=sub):
                out = self.tmp / ("out-" + sub)
                out.mkdir()
                (out / sub).write_bytes(b"not a directory")
                src = harness.write_dataset(self.tmp / ("in-" + sub), {"a.xml": harness.doc("x")})
                result = harness.load([str(src), str(out), "dog", "cat"])
                self.assertFailedAt(result, "IOError", step)


class HostModules(RunCase):
    def test_a_host_operation_is_read_anew_and_may_be_missing(self):
        # os.path.join looked up at each step: replaced before the run, then gone.
        replace = ("import os\nsys.joins = []\n"
                   "def join(a, b): sys.joins.append(b); return a + '/' + b\n"
                   "os.path.join = join")
        src = self.dataset({})
        result = harness.load([str(src), str(self.tmp / "out"), "a", "b"], before=replace,
                              after="result = sys.joins")
        self.assertSucceeded(result)
        self.assertEqual(result.after, ["JPEGImages", "Annotations"] * 2)
        result = harness.load([str(src), str(self.tmp / "out"), "a", "b"],
                              before="import os; del os.path.join")
        self.assertFailedAt(result, "AttributeError", "join_jpg_in_dir")
        self.assertIn("join", result.exception.message)

    def test_modules_are_imported_through_the_builtin_import_with_the_namespace(self):
        record = """
try:
    import builtins
except ImportError:
    import __builtin__ as builtins
sys.imports = []
real = builtins.__import__
def recording(name, globals=None, locals=None, fromlist=None, level='not given'):
    if globals and globals.get('__name__') == 'quorvel':
        sys.imports.append((name, list(fromlist or []), level, locals == {}))
    if level == 'not given':
        return real(name, globals, locals, fromlist)
    return real(name, globals, locals, fromlist, level)
builtins.__import__ = recording
"""
        src = self.dataset({})
        result = harness.load([str(src), str(self.tmp / "out"), "a", "b"], before=record,
                              after="result = sys.imports")
        self.assertSucceeded(result)
        # Python 3 has no implicit relative import: level 0, absolute only.
        level = harness.on_host(-1, 0)
        self.assertEqual(result.after, [
            ("os", [], level, True), ("sys", [], level, True), ("shutil", [], level, True),
            ("xml", ["etree"], level, True), ("xml.etree", ["ElementTree"], level, True)])
        for name in ["os", "sys", "shutil", "ElementTree"]:
            self.assertIsInstance(result.attrs[name], harness.Module)
        self.assertEqual(result.attrs["etree"], harness.Module("xml.etree"))
        self.assertEqual(result.attrs["ElementTree"], harness.Module("xml.etree.ElementTree"))

    def test_a_module_that_cannot_be_imported_fails_at_its_line(self):
        # Python 3's import stops at a None in sys.modules itself; 2.7's gives back
        # the package, which then lacks the member.
        halted = "import of %s halted; None in sys.modules"
        cases = [
            ("sys.modules['os'] = None", "import_os",
             harness.on_host("No module named os", halted % "os")),
            ("sys.modules['shutil'] = None", "import_shutil",
             harness.on_host("No module named shutil", halted % "shutil")),
            ("import xml; sys.modules['xml.etree'] = None", "import_etree",
             harness.on_host("cannot import name etree", halted % "xml.etree")),
            ("import xml.etree; sys.modules['xml.etree.ElementTree'] = None", "import_ElementTree",
             harness.on_host("cannot import name ElementTree", halted % "xml.etree.ElementTree")),
            # A package that lacks the member: the module's own message on every host.
            ("import xml, types; sys.modules['xml.etree'] = types.ModuleType('xml.etree')",
             "import_etree", "cannot import name etree"),
        ]
        src = self.dataset({})
        for before, step, message in cases:
            with self.subTest(before=before):
                result = harness.load([str(src), str(self.tmp / "out"), "a", "b"], before=before)
                self.assertFailedAt(result, "ImportError", step)
                self.assertEqual(result.exception.message, message)


if __name__ == "__main__":
    unittest.main()
