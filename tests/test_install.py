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
                self.assertTrue(text.startswith("usage: quorvel [run] IN OUT FROM TO"), text)
        done = self.run_here([str(self.command), "-h"])
        self.assertIn("examples:", done.stdout.decode())

    def test_every_subcommand_runs_from_the_installed_package(self):
        sample = str(harness.REPO / "sample")
        version = (harness.REPO / "VERSION").read_text().strip()
        # (arguments, status, the first line of standard output)
        cases = [(["--version"], 0, "quorvel " + version),
                 (["labels", sample], 0, '3\t"dog"\tobject 3'),
                 (["check", sample, self.fresh("d"), "-m", "dog=canine"], 0,
                  "5 entries: 2 rewritten, 3 copied"),
                 (["run", sample, self.fresh("e"), "--map", str(self.mapping())], 0,
                  "1/5 "),
                 (["help", "check"], 0, "usage: quorvel check IN OUT FROM TO")]
        for arguments, status, first in cases:
            with self.subTest(arguments=arguments[:1]):
                done = self.run_here([str(self.command)] + arguments)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertTrue(done.stdout.decode().startswith(first), done.stdout)

    def mapping(self):
        path = self.tmp / "map.csv"
        path.write_text("dog,canine\ncat,feline\n")
        return path

    def test_a_failed_run_exits_1_and_says_where_it_stopped(self):
        sample = self.tmp / "sample"
        shutil.rmtree(sample, ignore_errors=True)
        shutil.copytree(harness.REPO / "sample", sample)
        (sample / "JPEGImages" / "000004.jpg").unlink()
        out = self.fresh("c")
        done = self.run_here([str(self.command), str(sample), out, "dog|cat", "canine|feline"])
        self.assertEqual(done.returncode, 1)
        stderr = done.stderr.decode()
        self.assertRegex(stderr, r"^quorvel: stopped at entry \d of 5 \(000004\), line 54, "
                                 r"copying the image: ")
        self.assertNotIn("Traceback", stderr)
        done = self.run_here([str(self.command), str(sample), self.fresh("c"), "dog|cat",
                              "canine|feline", "--traceback"])
        self.assertIn('  File "quorvel", line 54, in init quorvel\n', done.stderr.decode())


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
