"""The table of steps (bin/quorvel_command/steps.py) against the places that carry
failure lines: the module's steps in src/, the interpreted baselines and the README."""

import re
import sys
import unittest

import harness

sys.path.insert(0, str(harness.REPO / "bin"))
from quorvel_command import steps  # noqa: E402

TABLE = [step.line for step in steps.STEPS]


def module_sources():
    return [path.read_text() for path in sorted((harness.REPO / "src").rglob("*"))
            if path.suffix in (".cpp", ".h")]


def named_lines():
    """The failure lines that the module names, `namespace line { constexpr int NAME = N,
    ...; }`, each as (NAME, N)."""
    found = []
    for text in module_sources():
        for block in re.findall(r"\bnamespace line \{(.*?)\}", text, re.S):
            found += [(name, int(n)) for name, n in re.findall(r"(\w+) = (\d+)", block)]
    return found


def module_lines():
    """Every failure line that a step of the module records: `at(N)`, and the named
    lines that `at(line::NAME)` records."""
    found = {number for name, number in named_lines()}
    for text in module_sources():
        found |= {int(n) for n in re.findall(r"\bat\((\d+)\)", text)}
    return found


def baseline_lines(path):
    """The lines of a baseline that hold a step: every statement but the helpers'
    definitions and `else:`."""
    lines = path.read_text().splitlines()
    return {k for k, text in enumerate(lines, 1)
            if text.strip() and not text.lstrip().startswith(("#", "def ", "else:"))}


class OneTable(unittest.TestCase):
    def test_every_line_once_in_the_table(self):
        self.assertEqual(len(TABLE), len(set(TABLE)))
        self.assertEqual(TABLE, sorted(TABLE))
        self.assertEqual(len(steps.BY_NAME), len(TABLE))

    def test_the_module_records_exactly_the_lines_of_the_table(self):
        self.assertEqual(module_lines(), set(TABLE))

    def test_a_named_line_is_the_line_of_the_step_of_that_name(self):
        named = named_lines()
        self.assertTrue(named)
        self.assertEqual(named, [(name, steps.line(name)) for name, _ in named])
        self.assertEqual(len(named), len(set(named)))

    def test_each_baseline_holds_its_steps_on_the_lines_of_the_table(self):
        for name in ["baseline.py", "baseline3.py"]:
            with self.subTest(baseline=name):
                self.assertEqual(baseline_lines(harness.REPO / "bench" / name), set(TABLE))

    def test_the_readme_shows_the_steps_with_a_usual_cause(self):
        readme = (harness.REPO / "README.md").read_text()
        rows = re.findall(r"^\| (\d+) \| (.+) \| (.+) \|$", readme, re.M)
        shown = [(int(line), doing.replace("`", ""), cause.replace("`", ""))
                 for line, doing, cause in rows]
        self.assertEqual(shown, [(s.line, s.doing, s.cause) for s in steps.STEPS
                                 if s.cause != steps.INTERPRETER])


if __name__ == "__main__":
    unittest.main()
