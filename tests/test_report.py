"""Progress lines, closing lines and the print step."""

import os
import unittest

import harness
from case import RunCase
from harness import doc


class Lines(RunCase):
    def test_formats_positions_and_the_total(self):
        documents = {"000001.xml": doc("bird"), "000002.xml": doc("dog"), "000003.xml": doc("x")}
        result, _, order = self.run_on(documents, "dog", "cat")
        self.assertSucceeded(result)
        stems = [os.path.splitext(n)[0] for n in order]
        expected = ["%d/3 %s %s" % (k + 1, s, "renamed" if s == "000002" else "ignore")
                    for k, s in enumerate(stems)]
        self.assertEqual(result.stdout.decode(),
                         "\n".join(expected) + "\n\ntotal 1 files renamed\n")
        self.assertTrue(result.progress[-1].startswith("3/3 "))

    def test_every_document_changed(self):
        result, _, _ = self.run_on({"a.xml": doc("dog"), "b.xml": doc("dog")}, "dog", "cat")
        self.assertEqual([text.split(" ")[2] for text in result.progress],
                         ["renamed", "renamed"])
        self.assertEqual(result.lines[-2], "total 2 files renamed")

    def test_an_empty_listing_prints_only_the_closing_lines(self):
        result, _, _ = self.run_on({}, "dog", "cat")
        self.assertSucceeded(result)
        self.assertEqual(result.stdout, b"\ntotal 0 files renamed\n")

    def test_stems_are_printed_unchanged(self):
        documents = {"a{}b.xml": doc("dog"), "{0} x.xml": doc("x"), "a.xml": doc("x"),
                     "a.txt": b"never read"}
        result, _, order = self.run_on(documents, "dog", "cat",
                                       images={"a{}b.jpg": b"", "{0} x.jpg": b"", "a.jpg": b""})
        self.assertSucceeded(result)
        expected = {"a{}b": "renamed", "{0} x": "ignore", "a": "ignore"}
        stems = [os.path.splitext(n)[0] for n in order]
        self.assertEqual(result.progress, ["%d/4 %s %s" % (k + 1, s, expected[s])
                                           for k, s in enumerate(stems)])


# A standard output that records each write with what was on disk at that moment.
RECORDING_STDOUT = """
import os
class Recorder(object):
    def __init__(self): self.writes, self.flushes = [], 0
    def write(self, text):
        out = sys.argv[2]
        self.writes.append((text, sorted(os.listdir(os.path.join(out, 'Annotations'))),
                            sorted(os.listdir(os.path.join(out, 'JPEGImages')))))
    def flush(self): self.flushes += 1
sys.stdout = sys.recorder = Recorder()
"""


class PrintStep(RunCase):
    def test_a_replaced_stdout_gets_every_line_after_the_document_before_the_image(self):
        result, _, order = self.run_on({"a.xml": doc("dog"), "b.xml": doc("x")}, "dog", "cat",
                                       before=RECORDING_STDOUT,
                                       after="result = [sys.recorder.writes, sys.recorder.flushes]")
        self.assertSucceeded(result)
        self.assertEqual(result.stdout, b"")
        writes, flushes = result.after
        self.assertEqual(flushes, 0)
        first, second = [os.path.splitext(n)[0] for n in order]
        word = {"a": "renamed", "b": "ignore"}

        def xml(*stems):
            return sorted(stem + ".xml" for stem in stems)

        def jpg(*stems):
            return sorted(stem + ".jpg" for stem in stems)

        self.assertEqual(writes, [
            ("1/2 %s %s" % (first, word[first]), xml(first), []),
            ("\n", xml(first), []),
            ("2/2 %s %s" % (second, word[second]), xml(first, second), jpg(first)),
            ("\n", xml(first, second), jpg(first)),
            ("", xml(first, second), jpg(first, second)),
            ("\n", xml(first, second), jpg(first, second)),
            ("total 1 files renamed", xml(first, second), jpg(first, second)),
            ("\n", xml(first, second), jpg(first, second))])

    def test_stdout_is_looked_up_anew_for_every_line(self):
        swap = """
try:
    from StringIO import StringIO
except ImportError:
    from io import StringIO
class First(object):
    def write(self, text):
        sys.first.append(text)
        if text == '\\n': sys.stdout = sys.second = StringIO()
sys.first = []
sys.stdout = First()
"""
        result, _, _ = self.run_on({"a.xml": doc("x")}, "dog", "cat", before=swap,
                                   after="result = [sys.first, sys.second.getvalue()]")
        self.assertSucceeded(result)
        self.assertEqual(result.after, [["1/1 a ignore", "\n"], "\ntotal 0 files renamed\n"])

    def test_a_soft_space_flag_set_before_the_load_gives_one_blank(self):
        result, _, _ = self.run_on({"a.xml": doc("x"), "b.xml": doc("y")}, "dog", "cat",
                                   before="sys.stdout.softspace = 1")
        self.assertSucceeded(result)
        lines = result.lines
        # Python 3 has no soft space: an attribute of that name is just an attribute.
        self.assertEqual(lines[0].startswith(" 1/2 "), not harness.HOST.py3)
        self.assertEqual([text for text in lines[1:] if text.startswith(" ")], [])

    def test_failures_of_the_print_step(self):
        renamed, ignored = {"a.xml": doc("dog")}, {"a.xml": doc("x")}
        # (documents, what is done to stdout, exception, message, failing step)
        cases = [
            (renamed, "del sys.stdout", "RuntimeError", "lost sys.stdout", "print_renamed"),
            (ignored, "del sys.stdout", "RuntimeError", "lost sys.stdout", "print_ignore"),
            ({}, "del sys.stdout", "RuntimeError", "lost sys.stdout", "print_empty"),
            (renamed, "sys.stdout.close()", "ValueError", None, "print_renamed"),
            (ignored, "sys.stdout.close()", "ValueError", None, "print_ignore"),
            ({}, "sys.stdout.close()", "ValueError", None, "print_empty"),
            # A stream that is None: the host's exception, never a line dropped.
            (renamed, "sys.stdout = None", "AttributeError", None, "print_renamed"),
            ({}, "sys.stdout = None", "AttributeError", None, "print_empty"),
        ]
        for documents, before, kind, message, step in cases:
            with self.subTest(before=before, step=step):
                result, _, _ = self.run_on(documents, "dog", "cat", before=before)
                self.assertFailedAt(result, kind, step)
                if message:
                    self.assertEqual(result.exception.message, message)
                # The document is in place, its image is not; an empty listing leaves the
                # count as the last value bound.
                self.assertWritten(self.tmp / "out", ["Annotations/a.xml"] if documents else [])
                self.assertBoundUpTo(result, "xml_out_file" if documents else "count")
                self.reset()

    def test_a_refused_write_of_the_total_line(self):
        refuse = """
class Refusing(object):
    def __init__(self): self.text = []
    def write(self, text):
        if text.startswith('total'): raise IOError('refused')
        self.text.append(text)
sys.stdout = sys.refusing = Refusing()
"""
        result, out, _ = self.run_on({"a.xml": doc("dog")}, "dog", "cat", before=refuse,
                                     after="result = sys.refusing.text")
        self.assertFailedAt(result, "IOError", "print_total")
        self.assertEqual(result.after, ["1/1 a renamed", "\n", "", "\n"])
        self.assertIn("JPEGImages/a.jpg", out)


if __name__ == "__main__":
    unittest.main()
