"""`quorvel check` on the labels given: --strict, replacements that make a variant of
a label, and suggestions; each held to what the run then does."""

import unittest

import harness
from case import RunCase
from command import quorvel
from harness import doc

NEVER = ('quorvel: warning: never seen: "%s": no document holds it (quorvel check says '
         'what may be meant)')


class WhatTheLabelsMean(RunCase):
    def test_strict_and_the_warnings_agree_with_the_run(self):
        documents = {"a.xml": doc("car", "Car", "vehicle"), "b.xml": doc("person")}
        # (case, the mapping, check's lines after its counts, check's status with --strict,
        # the run's warnings on standard error, the labels of OUT's documents)
        cases = [
            ("a typo", ["-m", "persn=human"], [
                'never seen: "persn"; did you mean "person" (1 element in 1 document)? To map '
                'it: -m person=human'], 1, [NEVER % "persn"],
             ["car", "Car", "vehicle", "person"]),
            ("a variant left", ["-m", "car=vehicle"], [
                'warning: "Car" differs from "car" only in case and stays as it is (1 element '
                'in 1 document); to map it too: -m Car=vehicle'], 1, [],
             ["vehicle", "Car", "vehicle", "person"]),
            ("every variant mapped", ["-m", "car=vehicle", "-m", "Car=vehicle"], [], 0, [],
             ["vehicle", "vehicle", "vehicle", "person"]),
            ("blanks at the ends", ["-m", "Car= vehicle", "-m", "car=vehicle "], [
                'warning: the replacement " vehicle" for "Car" has blanks at its start: the '
                'run writes them, and they make it another label; without them: '
                '-m Car=vehicle',
                'warning: the replacement "vehicle " for "car" has blanks at its end: the run '
                'writes them, and they make it another label; without them: -m car=vehicle',
                'warning: the replacements " vehicle" and "vehicle " differ only in blanks: '
                'the run makes them 2 labels'], 0, [],
             ["vehicle ", " vehicle", "vehicle", "person"]),
            ("a case variant made", ["-m", "Car=Vehicle", "-m", "car=vehicle"], [
                'warning: the replacement "Vehicle" for "Car" differs from "vehicle" (1 element '
                'in 1 document), which the dataset holds, only in case: the run makes them two '
                'labels; to map to it: -m Car=vehicle',
                'warning: the replacements "Vehicle" and "vehicle" differ only in case: the '
                'run makes them 2 labels'], 0, [],
             ["vehicle", "Vehicle", "vehicle", "person"]),
            ("a suggestion without the blank", ["-m", "car=vehicle ", "-m", "Car=car"], [
                'warning: the replacement "vehicle " for "car" has blanks at its end: the run '
                'writes them, and they make it another label; without them: -m car=vehicle'],
             0, [], ["vehicle ", "car", "vehicle", "person"]),
            ("as two lists", ["car|persn", "vehicle|human "], [
                'never seen: "persn"; did you mean "person" (1 element in 1 document)? To map '
                "it: FROM 'car|person' TO 'vehicle|human'",
                'warning: "Car" differs from "car" only in case and stays as it is (1 element '
                "in 1 document); to map it too: FROM 'car|persn|Car' TO 'vehicle|human |vehicle'",
                'warning: the replacement "human " for "persn" has blanks at its end: the run '
                "writes them, and they make it another label; without them: FROM 'car|persn' "
                "TO 'vehicle|human'"], 1, [NEVER % "persn"],
             ["vehicle", "Car", "vehicle", "person"]),
        ]
        for case, mapping, lines, strict, warnings, labels in cases:
            with self.subTest(case=case):
                self.reset()
                self.dataset(documents)
                done = quorvel("check", "in", "out", *mapping, cwd=str(self.tmp))
                self.assertEqual(done.status, 0, done.out)
                said = [line for line in done.out
                        if line.startswith(("never seen", "warning"))]
                self.assertEqual(said, lines)
                self.assertEqual(quorvel("check", "in", "out", "--strict", *mapping,
                                         cwd=str(self.tmp)).status, strict)
                run = quorvel("in", "out", *mapping, cwd=str(self.tmp))
                self.assertEqual(run.status, 0, run.err)
                self.assertEqual([line for line in run.err if "warning" in line], warnings)
                out = harness.snapshot(self.tmp / "out")
                self.assertEqual(harness.names_in(out["Annotations/a.xml"]) +
                                 harness.names_in(out["Annotations/b.xml"]), labels)

    def test_a_suggested_csv_row_reads_back_as_shown(self):
        self.dataset({"a.xml": doc("car", "Car ")})
        (self.tmp / "map.csv").write_text("car,vehicle\n")
        done = quorvel("check", "in", "out", "--map", "map.csv", cwd=str(self.tmp))
        row = [line for line in done.out if line.startswith("warning")]
        self.assertEqual(row, [
            'warning: "Car " differs from "car" only in case and blanks and stays as it is '
            '(1 element in 1 document); to map it too: the row "Car ",vehicle in map.csv'])
        (self.tmp / "map.csv").write_text('car,vehicle\n"Car ",vehicle\n')
        done = quorvel("check", "in", "out", "--map", "map.csv", "--strict", cwd=str(self.tmp))
        self.assertEqual(done.status, 0, done.out)
        self.assertIn('"Car " -> "vehicle": 1 element in 1 document', done.out)


if __name__ == "__main__":
    unittest.main()
