"""The quorvel command under the host: `labels`, `check` (its predictions held against
the real run) and the line it adds after a failed run."""

import os
import re
import subprocess
import unittest

import harness
from case import RunCase
from harness import doc

COMMAND = harness.REPO / "bin" / "quorvel"


def quorvel(*arguments, cwd=None):
    """Runs the command under the host: (status, stdout lines, stderr lines)."""
    done = subprocess.run([harness.HOST.interpreter, str(COMMAND)] + list(arguments), cwd=cwd,
                          env=harness.host_env(), capture_output=True, timeout=120)

    def split(data):
        return data.decode("utf-8", "surrogateescape").splitlines()
    return done.returncode, split(done.stdout), split(done.stderr)


STOP = re.compile(r"the run would stop (?:at entry (\d+)/\d+ \(.*\)|before the first entry), "
                  r"line (\d+): ")


class CheckAgainstTheRun(RunCase):
    def predicted(self, arguments):
        """check's prediction, having changed nothing: (entry or None, line), or the
        counts line when the run would go through."""
        before = harness.snapshot(self.tmp)
        status, lines, _ = quorvel("check", *arguments)
        self.assertEqual(harness.snapshot(self.tmp), before, "check changed something")
        match = STOP.match(lines[0])
        self.assertEqual(status, 1 if match else 0, lines)
        if match:
            return (match.group(1) and int(match.group(1)), int(match.group(2))), lines
        return None, lines

    def actual(self, arguments):
        result = harness.load(arguments)
        if result.exception is None:
            return None, result
        line = result.entries()[0][1]
        # The loop binds i before the first step of an entry (failure lines from 30 on).
        entry = result.attrs["i"] + 1 if line >= 30 else None
        return (entry, line), result

    def test_predictions_agree_with_the_run(self):
        t = self.tmp
        good = {"a.xml": doc("dog"), "b.xml": doc("bird"), "c.xml": doc("cat")}

        def dataset(extra=None, images=None, prepare=None):
            src = harness.write_dataset(t / "in", dict(good, **(extra or {})), images)
            if prepare:
                prepare(src)
            return str(src)

        def file(path):
            path.write_bytes(b"a file")
            return str(path)

        def blocked(src):
            (t / "out" / "Annotations" / "b.xml" / "b.xml").mkdir(parents=True)

        out, same = str(t / "out"), str(t / "in")
        # (case, what makes the dataset and gives the arguments: made once for check,
        # then anew for the run)
        cases = [
            ("stray file", lambda: [dataset({"notes.txt": b"notes"}), out, "dog", "canine"]),
            (".DS_Store", lambda: [dataset({".DS_Store": b"\0\0"}), out, "dog", "canine"]),
            ("subfolder", lambda: [dataset(prepare=lambda s: (s / "Annotations" / "sub").mkdir()),
                                   out, "dog", "canine"]),
            ("malformed", lambda: [dataset({"m.xml": b"<a><name>dog</a>"}), out, "dog", "x"]),
            ("empty", lambda: [dataset({"e.xml": b""}), out, "dog", "canine"]),
            ("missing image", lambda: [dataset(images={"a.jpg": b"", "c.jpg": b""}), out,
                                       "dog", "canine"]),
            ("TO one label short", lambda: [dataset(), out, "dog|cat", "canine"]),
            ("OUT an existing file", lambda: [dataset(), file(t / "f"), "dog", "canine"]),
            ("OUT below a file", lambda: [dataset(), file(t / "f") + "/out", "dog", "x"]),
            ("OUT equal to IN, nothing changed", lambda: [dataset(), same, "wolf", "x"]),
            ("OUT equal to IN, all changed", lambda: [dataset(), same, "dog|bird|cat", "x|y|z"]),
            ("no Annotations folder", lambda: [str(t), out, "dog", "canine"]),
            ("a replacement not valid UTF-8", lambda: [dataset(), out, b"cat", b"caf\xe9"]),
            ("an output document in the way", lambda: [dataset(prepare=blocked), out, "dog",
                                                       "canine"]),
            ("complete", lambda: [dataset(), out, "dog|bird", "canine|avian"]),
            ("complete, nothing changed", lambda: [dataset(), out, "wolf", "canine"]),
        ]
        for case, make in cases:
            with self.subTest(case=case):
                predicted, lines = self.predicted(make())
                self.reset()
                actual, result = self.actual(make())
                self.assertEqual(predicted, actual, lines)
                if actual is None:
                    a = result.attrs
                    self.assertEqual(lines[0], "%d entries: %d rewritten, %d copied"
                                     % (a["num"], a["count"], a["num"] - a["count"]))
                self.reset()
                (t / "f").unlink(missing_ok=True)


class CheckReport(RunCase):
    def test_every_stop_is_listed_and_the_counts_come_last(self):
        src = self.dataset({"a.xml": doc("dog", "Cat"), "b.xml": b"<a>", "c.xml": doc("dog"),
                            "d.xml": doc("cat", "cat"), "e.xml": doc("dog"), "f.xml": doc("x")},
                           images={"a.jpg": b"", "b.jpg": b"", "d.jpg": b"", "e.jpg": b"",
                                   "f.jpg": b""})
        status, lines, _ = quorvel("check", str(src), str(self.tmp / "out"), "dog|cat|wolf|dog",
                                   "canine|feline|lupine")
        self.assertEqual(status, 1)
        order = [os.path.splitext(n)[0] for n in os.listdir(src / "Annotations")]
        causes = {"b": (32, "b.xml is not well-formed XML"), "c": (54, "no c.jpg in ")}
        stops = [(k, s) for k, s in enumerate(order, 1) if s in causes]
        k, stem = stops[0]
        self.assertTrue(lines[0].startswith("the run would stop at entry %d/6 (%s), line %d: %s"
                                            % ((k, stem) + causes[stem])), lines)
        k, stem = stops[1]
        self.assertTrue(lines[1].startswith("entry %d/6 (%s), line %d: %s"
                                            % ((k, stem) + causes[stem])), lines)
        # The counts are those of the entries that the run would handle to their end.
        self.assertEqual(lines[2:], ['6 entries: 3 rewritten, 1 copied',
                                     '"dog" -> "canine": 2 elements in 2 documents',
                                     '"cat" -> "feline": 2 elements in 1 documents',
                                     'never seen: "wolf"'])
        self.assertFalse((self.tmp / "out").exists())

    def test_labels_are_shown_as_json_strings(self):
        src = self.dataset({"a.xml": doc(" dog", "狗", "", "dog")})
        status, lines, _ = quorvel("check", str(src), str(self.tmp / "out"), " dog|狗||Dog",
                                   "\tcanine|犬|x|y")
        self.assertEqual(status, 0)
        self.assertEqual(lines, ['1 entries: 1 rewritten, 0 copied',
                                 '" dog" -> "\\tcanine": 1 elements in 1 documents',
                                 '"狗" -> "犬": 1 elements in 1 documents',
                                 'never seen: ""', 'never seen: "Dog"'])

    def test_usage(self):
        for arguments in [["check"], ["check", "a", "b", "c", "d", "e"], ["labels"],
                          ["labels", "a", "b"]]:
            with self.subTest(arguments=arguments):
                status, _, err = quorvel(*arguments)
                self.assertEqual(status, 2)
                self.assertEqual(err[:3], ["usage: quorvel IN OUT FROM TO",
                                           "       quorvel labels IN",
                                           "       quorvel check IN OUT FROM TO"])

    def test_a_dataset_named_like_a_subcommand_is_relabeled(self):
        harness.write_dataset(self.tmp / "labels", {"a.xml": doc("dog")})
        status, lines, _ = quorvel("labels", "out", "dog", "cat", cwd=str(self.tmp))
        self.assertEqual((status, lines[-1]), (0, "total 1 files renamed"))


class Labels(RunCase):
    def test_counts_most_frequent_first_then_by_text(self):
        src = self.dataset({"a.xml": doc("dog", "cat", None, "dog "),
                            "b.xml": b"<name>dog<x><name>\tcat</name><name>cat</name></x></name>",
                            "c.xml": doc("狗", "bird", "", "Dog")})
        status, lines, err = quorvel("labels", str(src))
        self.assertEqual((status, err), (0, []))
        # An empty <name></name> has no text, as the parser reads it.
        self.assertEqual(lines, ['2\t"cat"', '2\t"dog"', '1\t"\\tcat"', '1\t"Dog"', '1\t"bird"',
                                 '1\t"dog "', '1\t"狗"', "2\t(no text)"])

    def test_unreadable_entries_are_reported_and_the_rest_counted(self):
        src = self.dataset({"a.xml": doc("dog"), "notes.txt": b"x", "bad.xml": b"<a>",
                            "empty.xml": b""})
        (src / "Annotations" / "sub").mkdir()
        status, lines, err = quorvel("labels", str(src))
        self.assertEqual((status, lines), (1, ['1\t"dog"']))
        annotations = str(src / "Annotations")
        self.assertEqual(sorted(err), sorted([
            "unreadable: bad.xml: bad.xml is not well-formed XML (no element found: line 1, "
            "column 3)",
            "unreadable: empty.xml: empty.xml is empty",
            "unreadable: notes.txt: no notes.xml in %s: the entry notes.txt is a file, not a "
            "document" % annotations,
            "unreadable: sub: no sub.xml in %s: the entry sub is a folder, not a document"
            % annotations]))

    def test_a_missing_annotation_folder(self):
        status, lines, err = quorvel("labels", str(self.tmp))
        self.assertEqual((status, lines), (1, []))
        self.assertTrue(err[0].startswith("quorvel: %s can't be listed" %
                                          (self.tmp / "Annotations")), err)


class AfterAFailedRun(RunCase):
    def test_the_last_line_names_the_step_and_its_usual_cause(self):
        src = self.dataset({"a.xml": doc("dog")}, images={})
        out = str(self.tmp / "out")
        cases = [([str(src), out, "dog", "canine"], 54,
                  "quorvel: the run stopped at line 54 (copying the image): no <stem>.jpg in "
                  "IN/JPEGImages; the output path can't be written (no permission, disk full, "
                  "a folder in the way)"),
                 ([str(src), out, "dog|cat"], 10,
                  "quorvel: the run stopped at line 10 (reading and splitting TO): a missing "
                  "argument (TO missing)")]
        for arguments, line, hint in cases:
            with self.subTest(line=line):
                status, _, err = quorvel(*arguments)
                self.assertEqual(status, 1)
                self.assertIn('  File "quorvel", line %d, in init quorvel' % line, err)
                self.assertEqual(err[-1], hint)


if __name__ == "__main__":
    unittest.main()
