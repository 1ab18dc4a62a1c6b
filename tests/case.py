"""A test case with a scratch directory and a one-call relabeling run."""

import os
import shutil
import tempfile
import unittest
from pathlib import Path

import harness

# The run state: every value a run binds in the module's namespace, in the order of
# the steps that bind them.
RUN_STATE = ["os", "sys", "shutil", "etree", "ElementTree", "in_dir", "out_dir", "from_labels",
             "to_labels", "jpg_in_dir", "xml_in_dir", "jpg_out_dir", "xml_out_dir", "names", "num",
             "count", "i", "basename", "ext", "xml_in_file", "tree", "root", "found", "name",
             "xml_out_file", "jpg_in_file", "jpg_out_file"]


class RunCase(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quorvel-test-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def reset(self):
        """Removes tmp/in and tmp/out, for the next row of a table."""
        for name in ["in", "out"]:
            shutil.rmtree(self.tmp / name, ignore_errors=True)

    def dataset(self, documents, images=None, name="in"):
        return harness.write_dataset(self.tmp / name, documents, images)

    def run_on(self, documents, from_labels, to_labels, images=None, **load):
        """Relabels a new dataset into tmp/out; checks that the input is left unchanged.
        Returns (result, output snapshot, listing order of the annotation entries)."""
        src = self.dataset(documents, images)
        before = harness.snapshot(src)
        result = harness.load([str(src), str(self.tmp / "out"), from_labels, to_labels], **load)
        self.assertEqual(harness.snapshot(src), before, "the input dataset changed")
        return result, harness.snapshot(self.tmp / "out"), os.listdir(src / "Annotations")

    def assertSucceeded(self, result):
        self.assertIsNone(result.exception, result.stderr.decode(errors="replace"))

    def assertRaisedKind(self, result, kind):
        """The exception is `kind`: exactly on 2.7; on 3 an exception that the host
        catches with `except kind` (IOError is OSError there, FileNotFoundError one)."""
        self.assertIsNotNone(result.exception, "the run did not fail")
        if harness.HOST.py3:
            self.assertIn({"IOError": "OSError"}.get(kind, kind), result.exception.types,
                          result.exception)
        else:
            self.assertEqual(result.exception.type, kind, result.exception)

    def assertFailedAt(self, result, kind, step):
        """The run ended with `kind` and exactly one traceback frame of the module, at the
        failure line of `step` (a name in the table of steps)."""
        self.assertRaisedKind(result, kind)
        self.assertEqual(result.frames(), [("quorvel", harness.line(step))],
                         result.exception.traceback)
        self.assertNotIn("__test__", result.attrs or {})

    def assertBoundUpTo(self, result, name):
        """The last value of the run state that the run bound is `name`."""
        bound = [n for n in RUN_STATE if n in result.attrs]
        self.assertEqual(bound[-1:], [name], bound)

    def assertWritten(self, root, files):
        """The files under root are exactly `files` (directories aside)."""
        self.assertEqual(sorted(k for k, v in harness.snapshot(root).items() if v is not None),
                         sorted(files))
