"""A bounded fuzz run with a fixed seed: random datasets and arguments, the module
checked against the interpreted reference and the run's invariants (see fuzz.py;
longer runs: python3 tests/fuzz.py --cases 20000 --seed N)."""

import contextlib
import io
import os
import unittest

import fuzz


class BoundedFuzz(unittest.TestCase):
    def test_random_datasets_and_arguments(self):
        output = io.StringIO()
        jobs = min(4, os.cpu_count() or 2)
        with contextlib.redirect_stdout(output):
            status = fuzz.main(["--cases", "400", "--seed", "20261222", "--jobs", str(jobs)])
        self.assertEqual(status, 0, output.getvalue())


if __name__ == "__main__":
    unittest.main()
