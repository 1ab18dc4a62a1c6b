"""What `run` and `check` refuse before a run starts (status 2, nothing written): OUT
that is IN or lies inside what the run reads, TO shorter than FROM, a label with two
different replacements."""

import os
import unittest

import harness
from case import RunCase
from command import quorvel
from harness import doc

SAME = "the run would copy each file onto itself, after rewriting a changed document in place"


class Refusals(RunCase):
    def test_each_refusal_names_what_is_wrong_and_nothing_is_written(self):
        src = self.dataset({"a.xml": doc("dog", "cat"), "b.xml": doc("bird")})
        (self.tmp / "link").symlink_to("in")
        # (case, IN OUT FROM TO given in tmp, the reasons)
        cases = [
            ("OUT is IN", ["in", "in", "dog", "canine"], ["OUT is IN (in): " + SAME]),
            ("OUT is IN by another name", ["in", "./in/", "dog", "canine"],
             ["OUT is IN (in and ./in/ are the same folder): " + SAME]),
            ("OUT is IN through a symbolic link", ["in", "link", "dog", "canine"],
             ["OUT is IN (in and link are the same folder): " + SAME]),
            ("OUT inside IN/Annotations", ["in", "in/Annotations/out", "dog", "canine"],
             ["OUT (in/Annotations/out) lies inside IN/Annotations: the run would write "
              "into what it reads"]),
            ("OUT inside IN/JPEGImages, through the link", ["in", "link/JPEGImages/a/b", "dog",
                                                            "canine"],
             ["OUT (link/JPEGImages/a/b) lies inside IN/JPEGImages: the run would write into "
              "what it reads"]),
            ("TO shorter than FROM", ["in", "out", "dog|cat|bird", "canine"],
             ['TO has 1 label, FROM has 3: nothing replaces "cat" (FROM position 2), "bird" '
              '(FROM position 3)']),
            ("TO empty", ["in", "out", "dog|cat", ""],
             ['TO has 1 label, FROM has 2: nothing replaces "cat" (FROM position 2)']),
            ("a label with two replacements", ["in", "out", "dog|cat|dog|cat|cat",
                                               "canine|feline|hound|feline|x"],
             ['"dog" is at FROM positions 1, 3 with different replacements: "canine" '
              '(TO position 1), "hound" (TO position 3)',
              '"cat" is at FROM positions 2, 4, 5 with different replacements: "feline" '
              '(TO position 2), "feline" (TO position 4), "x" (TO position 5)']),
            ("all at once", ["in", "in", "dog|dog|cat", "a|b"],
             ["OUT is IN (in): " + SAME,
              'TO has 2 labels, FROM has 3: nothing replaces "cat" (FROM position 3)',
              '"dog" is at FROM positions 1, 2 with different replacements: "a" (TO position '
              '1), "b" (TO position 2)']),
        ]
        for case, arguments, reasons in cases:
            for subcommand in ["run", "check"]:
                with self.subTest(case=case, subcommand=subcommand):
                    before = harness.snapshot(self.tmp)
                    done = quorvel(subcommand, *arguments, cwd=str(self.tmp))
                    self.assertEqual((done.status, done.out), (2, []))
                    prefix = "quorvel: refused: " if subcommand == "run" else \
                        "quorvel check: refused: "
                    self.assertEqual(done.err, [prefix + reason for reason in reasons])
                    self.assertEqual(harness.snapshot(self.tmp), before)
        self.assertEqual(harness.snapshot(src)["Annotations/a.xml"], doc("dog", "cat"))

    def test_a_run_from_an_input_without_annotations_is_refused(self):
        # A mistyped subcommand would otherwise make OUT's folders, then stop at once.
        self.dataset({"a.xml": doc("dog")})
        cases = [(["chek", "new", "dog", "cat"], "IN has no Annotations folder "
                  "(chek/Annotations); did you mean the subcommand check?"),
                 (["lables", "new", "dog", "cat"], "IN has no Annotations folder "
                  "(lables/Annotations); did you mean the subcommand labels?"),
                 (["in/JPEGImages", "new", "dog", "cat"], "IN has no Annotations folder "
                  "(in/JPEGImages/Annotations); IN is the JPEGImages folder of a dataset: did "
                  "you mean in?"),
                 (["in/Annotations/", "new", "dog", "cat"], "IN has no Annotations folder "
                  "(in/Annotations/Annotations); IN is the Annotations folder of a dataset: "
                  "did you mean in?")]
        for arguments, reason in cases:
            with self.subTest(arguments=arguments):
                before = harness.snapshot(self.tmp)
                done = quorvel(*arguments, cwd=str(self.tmp))
                self.assertEqual((done.status, done.err), (2, ["quorvel: refused: " + reason]))
                self.assertEqual(harness.snapshot(self.tmp), before)

    def test_what_the_run_takes_as_meant_is_not_refused(self):
        self.dataset({"a.xml": doc("dog", "cat")})
        os.mkdir(self.tmp / "in" / "out")  # OUT inside IN, beside its two folders
        cases = [["in", "out", "dog|dog", "canine|canine"],  # the same replacement twice
                 ["in", "out", "dog", "canine|unused"],  # TO longer than FROM
                 ["in", "in/out", "dog", "canine"]]
        for arguments in cases:
            with self.subTest(arguments=arguments):
                done = quorvel(*arguments, cwd=str(self.tmp))
                self.assertEqual((done.status, done.out[-1]), (0, "total 1 files renamed"),
                                 done.err)


if __name__ == "__main__":
    unittest.main()
