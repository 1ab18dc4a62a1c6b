"""pip install . into a throwaway prefix, then the module and the quorvel command
used from another directory."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import harness


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if harness.HOST.py3:
            raise unittest.SkipTest("pip install . is tested on Python 2.7")
        cls.tmp = Path(tempfile.mkdtemp(prefix="quorvel-install-"))
        source = cls.tmp / "source"
        shutil.copytree(harness.REPO, source, ignore=shutil.ignore_patterns(
            "build*", ".git", "__pycache__", "*.egg-info", "dist"))
        cls.prefix = cls.tmp / "prefix"
        env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INDEX="1")
        done = subprocess.run([harness.HOST.interpreter, "-m", "pip", "install", "--no-deps", "--prefix",
                               str(cls.prefix), "."], cwd=source, env=env,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError("pip install failed:\n" + done.stdout + done.stderr)
        cls.site = next(cls.prefix.glob("lib/python2.7/site-packages"))
        cls.command = cls.prefix / "bin" / "quorvel"
        cls.elsewhere = cls.tmp / "elsewhere"
        cls.elsewhere.mkdir()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_here(self, command):
        env = dict(os.environ, PYTHONPATH=str(self.site))
        env.pop("PYTHONHOME", None)
        return subprocess.run(command, cwd=self.elsewhere, env=env, capture_output=True)

    def fresh(self, name):
        out = self.elsewhere / name
        shutil.rmtree(out, ignore_errors=True)
        return str(out)

    def test_the_module_loads_from_any_directory(self):
        sample = str(harness.REPO / "sample")
        done = self.run_here([harness.HOST.interpreter, "-c", "import quorvel", sample, self.fresh("a"),
                              "dog|cat", "canine|feline"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.endswith(b"\ntotal 3 files renamed\n"), done.stdout)
        self.assertEqual(len(os.listdir(self.elsewhere / "a" / "JPEGImages")), 5)

    def test_the_command_runs_one_relabeling(self):
        sample = str(harness.REPO / "sample")
        done = self.run_here([str(self.command), sample, self.fresh("b"), "dog|cat",
                              "canine|feline"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(done.stdout.splitlines()), 7)
        self.assertEqual(done.stderr, b"")

    def test_usage_and_exit_statuses(self):
        sample = str(harness.REPO / "sample")
        cases = [([], 2, "stderr"), (["-h"], 0, "stdout"), (["--help"], 0, "stdout")]
        for arguments, status, stream in cases:
            with self.subTest(arguments=arguments):
                done = self.run_here([str(self.command)] + arguments)
                self.assertEqual(done.returncode, status)
                text = getattr(done, stream).decode()
                self.assertTrue(text.startswith("usage: quorvel IN OUT FROM TO"), text)
                self.assertIn("example:", text)

    def test_a_failed_run_exits_1_with_the_hosts_traceback(self):
        sample = str(harness.REPO / "sample")
        done = self.run_here([str(self.command), sample, self.fresh("c"), "dog|cat", "canine"])
        self.assertEqual(done.returncode, 1)
        stderr = done.stderr.decode()
        self.assertIn('  File "quorvel", line 38, in init quorvel\nIndexError: '
                      "list index out of range\n", stderr)
        # The arguments reach the module unchanged: the run got as far as the first cat.
        self.assertIn(b"renamed", done.stdout)


if __name__ == "__main__":
    unittest.main()
