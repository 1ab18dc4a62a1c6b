"""Which host a build takes: the versions it accepts, discovery's default, and a setting
given as a relative path. Asked of cmake/find-host.cmake, which makes the build's own
choice (cmake/Hosts.cmake), about small stand-ins that report a version of their own."""

import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "cmake"))
import hosts  # noqa: E402

# Runs the code cmake gives it (`-c CODE ARGS...`) in this Python 3, reporting the
# version VERSION and itself as the interpreter.
STAND_IN = """#!/bin/sh
exec "%s" -c 'import sys
sys.executable, code = sys.argv[1], sys.argv[3]
del sys.argv[1:4]
sys.version_info = (%s, 0, "final", 0)
exec(code)' "$0" "$@"
"""
NOTICE = "newer than the hosts tested here"


class HostChoice(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quorvel-hosts-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def stand_in(self, name, version, folder="bin"):
        """A stand-in interpreter tmp/folder/name reporting `version` (None: one that
        doesn't run)."""
        path = self.tmp / folder / name
        path.parent.mkdir(exist_ok=True)
        path.write_text(STAND_IN % (sys.executable, version.replace(".", ", "))
                        if version else "#!/bin/sh\nexit 1\n")
        path.chmod(0o755)
        return path

    def choose(self, setting, path=None):
        """find-host.cmake's answer for a setting: (status, stdout lines, stderr on
        one line), discovering on `path` alone when given (and so without pyenv)."""
        env = dict(os.environ, PATH=str(path)) if path else None
        done = hosts.find_host("HOST=" + setting, cwd=self.tmp, env=env)
        return done.returncode, done.stdout.splitlines(), " ".join(done.stderr.split())

    def test_accepted_versions(self):
        # (version, accepted, tested here)
        cases = [("2.6", False, False), ("2.7", True, True), ("3.7", False, False),
                 ("3.8", True, True), ("3.13", True, True), ("3.14", True, True),
                 ("3.15", True, True), ("3.16", True, False), ("4.0", False, False)]
        for version, accepted, tested in cases:
            with self.subTest(version=version):
                interpreter = self.stand_in("python" + version, version)
                status, lines, stderr = self.choose(str(interpreter))
                self.assertEqual(status == 0, accepted, stderr)
                if accepted:
                    self.assertEqual(lines[:2], [str(interpreter), version])
                    self.assertEqual(lines[3], "tested" if tested else "untested")
                    self.assertEqual(NOTICE in stderr, not tested, stderr)
                else:
                    self.assertIn("is Python %s, which is not supported" % version, stderr)

    def test_without_a_setting_the_newest_python_3_discovery_finds(self):
        # (stand-ins on PATH: name -> version or None for one that doesn't run, chosen)
        cases = [({"python2.7": "2.7", "python3.9": "3.9", "python3.11": None}, "python3.9"),
                 ({"python3.8": "3.8", "python3.12": "3.12", "python3": "3.16"}, "python3.12"),
                 ({"python2.7": "2.7", "python3": "3.16"}, "python3"),
                 ({"python2.7": "2.7"}, None)]
        for number, (present, chosen) in enumerate(cases):
            with self.subTest(present=sorted(present)):
                folder = "path-%d" % number
                for name, version in present.items():
                    self.stand_in(name, version, folder)
                status, lines, stderr = self.choose("", path=self.tmp / folder)
                if chosen:
                    self.assertEqual(status, 0, stderr)
                    self.assertEqual(lines[0], str(self.tmp / folder / chosen))
                else:
                    self.assertNotEqual(status, 0)
                    self.assertIn("python2.7 for Python 2.7", stderr)

    def test_a_setting_is_a_path_from_the_current_folder_a_name_or_a_version(self):
        interpreter = self.stand_in("python3.10", "3.10")
        path = self.tmp / "bin"
        for setting in ["bin/python3.10", "./bin/python3.10", "python3.10", "3.10"]:
            with self.subTest(setting=setting):
                status, lines, stderr = self.choose(setting, path=path)
                self.assertEqual((status, lines[:2]), (0, [str(interpreter), "3.10"]), stderr)
        status, _, stderr = self.choose("elsewhere/python", path=path)
        self.assertNotEqual(status, 0)
        self.assertIn("QUORVEL_PYTHON=elsewhere/python doesn't run", stderr)


if __name__ == "__main__":
    unittest.main()
