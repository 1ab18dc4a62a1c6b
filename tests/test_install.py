"""The two install routes, each into a throwaway prefix, then the module and the
quorvel command used from another directory:

- from source, `python -m pip install .`, where the host's environment can build it
  offline (setuptools, and from pip 23.1 also wheel);
- the wheel that the build makes, `cmake --build BUILD --target install-wheel`,
  which needs neither setuptools nor network.
"""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import harness

# Whether pip can build and install from source without fetching anything.
OFFLINE_SOURCE_BUILD = """
import sys
try:
    import setuptools, pip
except ImportError:
    sys.exit(1)
try:
    import wheel
except ImportError:
    sys.exit(tuple(int(p) for p in pip.__version__.split('.')[:2]) >= (23, 1))
"""


class Installed:
    """What an install must give, whichever the route (a mix-in of the route's case)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="quorvel-install-"))
        cls.prefix = cls.tmp / "prefix"
        cls.env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INDEX="1",
                       PIP_PREFIX=str(cls.prefix))
        done = cls.install()
        if done.returncode != 0:
            raise AssertionError("the install failed:\n" + done.stdout + done.stderr)
        cls.site = next(cls.prefix.glob("lib/python%s/site-packages" % harness.HOST.version))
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

    def test_the_command_runs_under_its_own_host(self):
        first = self.command.read_text().split("\n", 1)[0]
        self.assertEqual(first, "#!" + harness.HOST.interpreter)

    def test_the_module_loads_from_any_directory(self):
        sample = str(harness.REPO / "sample")
        done = self.run_here([harness.HOST.interpreter, "-c", "import quorvel", sample,
                              self.fresh("a"), "dog|cat", "canine|feline"])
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


class FromSource(Installed, unittest.TestCase):
    @classmethod
    def install(cls):
        if subprocess.run([harness.HOST.interpreter, "-c", OFFLINE_SOURCE_BUILD]).returncode:
            raise unittest.SkipTest("pip can't build from source offline here: the host's "
                                    "environment lacks setuptools, or wheel for pip 23.1+")
        source = cls.tmp / "source"
        # Without what the README's install steps leave in the project's folder.
        shutil.copytree(harness.REPO, source, ignore=shutil.ignore_patterns(
            "build*", ".git", "__pycache__", "*.egg-info", "dist", "venv*", "sample-out"))
        return subprocess.run([harness.HOST.interpreter, "-m", "pip", "install", "--no-deps", "."],
                              cwd=source, env=cls.env, capture_output=True, text=True)


class FromWheel(Installed, unittest.TestCase):
    @classmethod
    def install(cls):
        build = os.environ.get("QUORVEL_BUILD")
        if not build:
            raise unittest.SkipTest("the wheel is made by the build tree (QUORVEL_BUILD)")
        if os.environ.get("QUORVEL_PRELOAD"):
            raise unittest.SkipTest("the sanitizer build's module loads only with its runtime")
        return subprocess.run(["cmake", "--build", build, "--target", "install-wheel"],
                              env=cls.env, capture_output=True, text=True)


if __name__ == "__main__":
    unittest.main()
