"""The install routes, offline, each from a clean copy of the tree (the files git lists),
and what an installed quorvel does from another folder:

- `pip install .` into a fresh virtual environment as the host makes it (no setuptools
  on 3.12 and 3.13), with nothing deprecated in pip's output;
- `pip wheel .`: the wheel of the CMake build's target `wheel`, file for file;
- the sdist, made by the project's backend, then installed with pip, run, and
  uninstalled without a trace;
- the wheel that the build makes, `cmake --build BUILD --target install-wheel`: the
  route of a host whose pip can't build with a backend in the project's tree (2.7).

Each route is installed once, for all the tests of its class.
"""

import email.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile
from pathlib import Path

import harness

try:
    import tomllib  # the test's own Python's reader, from 3.11: the cases' judge
except ImportError:
    tomllib = None

sys.path.insert(0, str(harness.REPO / "backend"))
from quorvel_build import toml_reader  # noqa: E402
from quorvel_build.project import Project, ProjectError  # noqa: E402

VERSION = (harness.REPO / "VERSION").read_text().strip()
# pip 19.2.3, the pip of 2.7, predates in-tree backends (pyproject.toml's backend-path);
# pip 20 and later know them.
IN_TREE_BACKENDS = (20, 0)
# The folders of the packages and the commands that the host's scheme gives the prefix
# PREFIX: PREFIX_PATHS PREFIX prints them, a line each.
PREFIX_PATHS = ("import sys, sysconfig; folders = {'base': sys.argv[1], 'platbase': sys.argv[1]}; "
                "print(sysconfig.get_path('purelib', vars=folders)); "
                "print(sysconfig.get_path('scripts', vars=folders))")
# A front end's call of one of the backend's hooks, in the project's folder, under the
# host: HOOK build_sdist|build_wheel OUT prints the file name.
HOOK = ("import sys; sys.path.insert(0, 'backend'); import quorvel_build; "
        "print(getattr(quorvel_build, sys.argv[1])(sys.argv[2]))")
# The backend's TOML reader under the host, in the project's folder: reads each document
# of the JSON list on standard input, and prints a JSON list of what it read, each
# document's as [tables], its refusal, or the reader's own failure.
READ_TOML = ("import json, sys; sys.path.insert(0, 'backend')\n"
             "from quorvel_build import toml_reader\n"
             "def read(text):\n"
             "    try:\n"
             "        return [toml_reader.read(text)]\n"
             "    except toml_reader.TomlError as refusal:\n"
             "        return refusal.args[0]\n"
             "    except Exception as failure:\n"
             "        return 'the reader failed: %r' % failure\n"
             "print(json.dumps([read(text) for text in json.load(sys.stdin)]))")


def setUpModule():
    if os.environ.get("QUORVEL_PRELOAD"):
        raise unittest.SkipTest("the install routes are checked against the plain build: "
                                "the sanitizer build's module loads only with its runtime")


def environment(**extra):
    """The environment of pip and the installed command: no setting of this machine's
    pip (configuration files, find-links), no index, no byte code written."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PIP_") and k not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PYTHONDONTWRITEBYTECODE="1")
    env.update(extra)
    return env


def run(command, **keywords):
    keywords.setdefault("env", environment())
    return subprocess.run([str(c) for c in command], capture_output=True, text=True,
                          **keywords)


def succeeded(done, what):
    if done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s"
                             % (what, done.returncode, done.stdout, done.stderr))
    return done


def pip_said(done):
    """What pip printed, less the host's warnings about pip's own code: under -X dev a
    newer host warns of what pip's vendored code calls (3.15 deprecates
    os.path.commonprefix), which says nothing of the project."""
    return re.sub(r"^\S*/site-packages/pip/\S*:\d+: \w*Warning: .*\n(  .*\n)?", "",
                  done.stdout + done.stderr, flags=re.M)


_pip_version = []


def host_pip():
    """The version of the host's own pip, as numbers."""
    if not _pip_version:
        done = succeeded(run([harness.HOST.interpreter, "-m", "pip", "--version"]), "pip")
        _pip_version.append(tuple(int(p) for p in re.findall(r"\d+", done.stdout.split()[1])))
    return _pip_version[0]


def without_in_tree_backends():
    """Why the host's pip can't install from the tree into a fresh environment, or None."""
    reasons = []
    if host_pip() < IN_TREE_BACKENDS:
        reasons.append("its pip %s predates build backends in the project's tree" %
                       ".".join(map(str, host_pip())))
    if not harness.HOST.py3:
        reasons.append("it has no venv module")
    if reasons:
        return ("Python %s can't take this route: %s. Its route is the CMake build's wheel "
                "(FromWheel)" % (harness.HOST.version, ", and ".join(reasons)))
    return None


def clean_copy(folder):
    """The files git lists, copied from the tree into `folder` (no build trees, no
    environments, nothing a build left there)."""
    if not (harness.REPO / ".git").exists():
        raise unittest.SkipTest("the clean copy is made of the files git lists: the tree "
                                "is no git checkout")
    listed = succeeded(run(["git", "ls-files", "-z"], cwd=harness.REPO), "git ls-files")
    for name in filter(None, listed.stdout.split("\0")):
        source = harness.REPO / name
        if source.exists():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, folder / name)
    return folder


def files_in(folder):
    """Every file and folder under `folder`, as relative paths."""
    return sorted(str(p.relative_to(folder)) + ("/" if p.is_dir() else "")
                  for p in folder.rglob("*"))


def venv(folder):
    """A fresh virtual environment of the host, as it comes; its interpreter."""
    succeeded(run([harness.HOST.interpreter, "-m", "venv", folder]), "venv")
    return folder / "bin" / "python"


def hook(name, tree, out):
    """The backend's hook `name` called in `tree` under the host: its output and file."""
    done = succeeded(run([harness.HOST.interpreter, "-c", HOOK, name, out], cwd=tree), name)
    return done, out / done.stdout.splitlines()[-1]


def cmake_wheel(target, **pip_settings):
    """The CMake build's target `wheel`, or `install-wheel` with pip's settings (such as
    PIP_PREFIX); the wheel it made."""
    build = os.environ.get("QUORVEL_BUILD")
    if not build:
        raise unittest.SkipTest("the wheel is made by the build tree (QUORVEL_BUILD)")
    done = succeeded(run(["cmake", "--build", build, "--target", target],
                         env=environment(**pip_settings)), target)
    return Path(next(line for line in done.stdout.splitlines() if line.endswith(".whl")))


def wheel_files(path):
    with zipfile.ZipFile(path) as wheel:
        return {name: wheel.read(name) for name in wheel.namelist()}


class Installed:
    """What an install must give, whichever the route (a mix-in of the route's case):
    the installed command and module, used from another folder. The route's setUpClass
    sets `python` (the interpreter that has quorvel) and `command`."""

    @classmethod
    def make_folders(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="quorvel-install-"))
        cls.elsewhere = cls.tmp / "elsewhere"
        cls.elsewhere.mkdir()
        cls.path = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_here(self, command):
        return subprocess.run([str(c) for c in command], cwd=self.elsewhere,
                              env=environment(**self.path), capture_output=True)

    def fresh(self, name):
        out = self.elsewhere / name
        shutil.rmtree(out, ignore_errors=True)
        return str(out)

    def test_the_command_runs_under_its_own_host(self):
        first = self.command.read_text().split("\n", 1)[0]
        self.assertEqual(first, "#!" + str(self.python))

    def test_the_module_loads_from_any_directory(self):
        sample = str(harness.REPO / "sample")
        done = self.run_here([self.python, "-c", "import quorvel", sample, self.fresh("a"),
                              "dog|cat", "canine|feline"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.endswith(b"\ntotal 3 files renamed\n"), done.stdout)
        self.assertEqual(len(os.listdir(self.elsewhere / "a" / "JPEGImages")), 5)

    def test_the_commands_reader_of_documents_is_installed_beside_it(self):
        done = self.run_here([self.python, "-c", "from quorvel_command import native_reading; "
                              "print(native_reading.enabled())"])
        self.assertEqual((done.returncode, done.stdout.strip()), (0, b"True"), done.stderr)

    def test_the_command_runs_one_relabeling(self):
        sample = str(harness.REPO / "sample")
        done = self.run_here([self.command, sample, self.fresh("b"), "dog|cat",
                              "canine|feline", "--quiet"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(done.stdout.splitlines()), 7)
        self.assertEqual(done.stderr, b"")

    def test_usage_and_exit_statuses(self):
        cases = [([], 2, "stderr"), (["-h"], 0, "stdout"), (["--help"], 0, "stdout")]
        for arguments, status, stream in cases:
            with self.subTest(arguments=arguments):
                done = self.run_here([self.command] + arguments)
                self.assertEqual(done.returncode, status)
                text = getattr(done, stream).decode()
                self.assertTrue(text.startswith("usage: quorvel [run] IN OUT FROM TO"), text)
        done = self.run_here([self.command, "-h"])
        self.assertIn("examples:", done.stdout.decode())

    def test_every_subcommand_runs_from_the_installed_package(self):
        sample = str(harness.REPO / "sample")
        # (arguments, status, the first line of standard output)
        cases = [(["--version"], 0, "quorvel " + VERSION + "\n"),
                 (["labels", sample], 0, '3\t"dog"\tobject 3'),
                 (["check", sample, self.fresh("d"), "-m", "dog=canine"], 0,
                  "5 entries: 2 rewritten, 3 copied"),
                 (["run", sample, self.fresh("e"), "--map", str(self.mapping())], 0,
                  "1/5 "),
                 (["help", "check"], 0, "usage: quorvel check IN OUT FROM TO")]
        for arguments, status, first in cases:
            with self.subTest(arguments=arguments[:1]):
                done = self.run_here([self.command] + arguments)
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
        done = self.run_here([self.command, sample, out, "dog|cat", "canine|feline"])
        self.assertEqual(done.returncode, 2)  # refused: the look sees the missing image
        self.assertIn(b"--force runs anyway", done.stderr)
        done = self.run_here([self.command, sample, out, "dog|cat", "canine|feline", "--force"])
        self.assertEqual(done.returncode, 1)
        stderr = done.stderr.decode()
        self.assertRegex(stderr, r"^quorvel: stopped at entry \d of 5 \(000004\), line 54, "
                                 r"copying the image: ")
        self.assertNotIn("Traceback", stderr)
        done = self.run_here([self.command, sample, self.fresh("c"), "dog|cat",
                              "canine|feline", "--traceback", "--force"])
        self.assertIn('  File "quorvel", line 54, in init quorvel\n', done.stderr.decode())


class FromTree(Installed, unittest.TestCase):
    """`pip install .` in a clean copy of the tree, into a fresh virtual environment."""

    @classmethod
    def setUpClass(cls):
        reason = without_in_tree_backends()
        if reason:
            raise unittest.SkipTest(reason)
        cls.make_folders()
        cls.tree = clean_copy(cls.tmp / "tree")
        cls.tree_files = files_in(cls.tree)
        cls.python = venv(cls.tmp / "venv")
        cls.had_setuptools = run([cls.python, "-c", "import setuptools"]).returncode == 0
        cls.done = succeeded(run([cls.python, "-m", "pip", "install", "--no-index", "."],
                                 cwd=cls.tree), "pip install .")
        cls.command = cls.tmp / "venv" / "bin" / "quorvel"

    def test_pip_says_nothing_deprecated(self):
        self.assertNotRegex(pip_said(self.done), r"(?i)deprecat")

    def test_the_environment_as_it_comes(self):
        # 3.12 and later make environments without setuptools: the backend needs none.
        if tuple(map(int, harness.HOST.version.split("."))) >= (3, 12):
            self.assertFalse(self.had_setuptools)

    def test_the_tree_is_left_as_it_was(self):
        self.assertEqual(files_in(self.tree), self.tree_files)


class FromWheel(Installed, unittest.TestCase):
    """The CMake build's `install-wheel`, into a prefix (PIP_PREFIX): the route of every
    host, 2.7's among them."""

    @classmethod
    def setUpClass(cls):
        cls.make_folders()
        prefix = cls.tmp / "prefix"
        cmake_wheel("install-wheel", PIP_PREFIX=str(prefix))
        # Where the host's scheme puts a prefix's packages and commands (Debian's puts
        # them under PREFIX/local, in dist-packages).
        done = succeeded(run([harness.HOST.interpreter, "-c", PREFIX_PATHS, prefix]), "sysconfig")
        site, scripts = done.stdout.splitlines()
        cls.path = {"PYTHONPATH": site}
        cls.python = Path(harness.HOST.interpreter)
        cls.command = Path(scripts) / "quorvel"


class PipWheel(unittest.TestCase):
    """`pip wheel .` in a clean copy of the tree, beside the CMake build's wheel."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="quorvel-wheel-"))
        tree = clean_copy(cls.tmp / "tree")
        cls.reason = without_in_tree_backends()
        if cls.reason:
            # The backend's own hook, as a front end would call it, under the host.
            cls.done, cls.wheel = hook("build_wheel", tree, cls.tmp / "pip")
        else:
            cls.done = succeeded(run([harness.HOST.interpreter, "-m", "pip", "wheel", "-v",
                                      "--no-index", "--no-deps", "-w", cls.tmp / "pip", "."],
                                     cwd=tree), "pip wheel .")
            cls.wheel = next((cls.tmp / "pip").glob("*.whl"))
        cls.cmake_wheel = cmake_wheel("wheel")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_pip_built_it(self):
        if self.reason:
            self.skipTest(self.reason + "; the wheel here is the backend's hook's")
        self.assertIn("Building wheel for quorvel (pyproject.toml)", self.done.stdout)

    def test_the_same_files_as_the_cmake_wheel(self):
        self.assertEqual(self.wheel.name, self.cmake_wheel.name)
        pip, cmake = wheel_files(self.wheel), wheel_files(self.cmake_wheel)
        self.assertEqual(sorted(pip), sorted(cmake))
        # Each build makes a module of its own; a tree of another build type than the
        # backend's release build makes the command's reader of documents otherwise too.
        release = os.environ.get("QUORVEL_BUILD_TYPE", "Release") == "Release"
        own = [name for name in pip if name.startswith("quorvel.")
               or (not release and name.startswith("quorvel_documents."))]
        for name in pip:
            if name in own:
                continue
            with self.subTest(name=name):
                if name.endswith("/RECORD"):
                    drop = re.compile(r"^(%s),.*\n" % "|".join(map(re.escape, own)), re.M)
                    self.assertEqual(drop.sub("", pip[name].decode()),
                                     drop.sub("", cmake[name].decode()))
                else:
                    self.assertEqual(pip[name], cmake[name])

    def test_the_module_offers_and_needs_what_the_cmake_build_gives(self):
        if not (shutil.which("readelf") and shutil.which("nm")):
            self.skipTest("readelf and nm are needed")
        built_as = os.environ.get("QUORVEL_BUILD_TYPE", "Release")
        if built_as != "Release":
            self.skipTest("the build tree is a %s build, and the backend builds as the "
                          "release build does" % built_as)
        modules = []
        for number, path in enumerate([self.wheel, self.cmake_wheel]):
            files = wheel_files(path)
            module = self.tmp / str(number)
            module.write_bytes(next(files[n] for n in files if n.startswith("quorvel.")))
            needed = re.findall(r"\(NEEDED\).*\[(.*)\]", run(["readelf", "-d", module]).stdout)
            exported = [line.split()[-1] for line in
                        run(["nm", "-D", "--defined-only", module]).stdout.splitlines()]
            modules.append((sorted(needed), sorted(exported)))
        self.assertEqual(modules[0], modules[1])
        self.assertNotIn("libstdc++.so.6", modules[0][0])

    def test_the_build_is_warning_clean(self):
        log = self.done.stdout + self.done.stderr
        self.assertIn("-Wextra", log)  # the compiler's command lines are in the log
        self.assertNotIn("warning:", log)


class FromSdist(unittest.TestCase):
    """The sdist of the tree, made by the backend's hook as a front end makes it; then
    installed with pip into a fresh virtual environment, run from another folder, and
    uninstalled."""

    @classmethod
    def setUpClass(cls):
        if not (harness.REPO / ".git").exists():
            raise unittest.SkipTest("the sdist is compared with the files git lists: the "
                                    "tree is no git checkout")
        cls.tmp = Path(tempfile.mkdtemp(prefix="quorvel-sdist-"))
        cls.sdist = hook("build_sdist", harness.REPO, cls.tmp / "sdist")[1]
        cls.reason = without_in_tree_backends()
        if cls.reason:
            return
        python = venv(cls.tmp / "venv")
        before = files_in(cls.tmp / "venv")
        cls.installed = succeeded(run([python, "-m", "pip", "install", "--no-index",
                                       cls.sdist]), "pip install SDIST")
        site = next((cls.tmp / "venv").glob("lib/python*/site-packages"))
        cls.metadata = (site / ("quorvel-%s.dist-info" % VERSION) / "METADATA").read_text()
        command = cls.tmp / "venv" / "bin" / "quorvel"
        elsewhere = cls.tmp / "elsewhere"
        elsewhere.mkdir()
        cls.version = run([command, "--version"], cwd=elsewhere)
        cls.sample = run([command, harness.REPO / "sample", "out", "dog|cat", "canine|feline"],
                         cwd=elsewhere)
        cls.uninstalled = run([python, "-m", "pip", "uninstall", "-y", "quorvel"])
        cls.left = sorted(set(files_in(cls.tmp / "venv")) - set(before))
        cls.gone = sorted(set(before) - set(files_in(cls.tmp / "venv")))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def members(self, path):
        with tarfile.open(path) as sdist:
            return sorted(sdist.getnames())

    def test_it_holds_the_files_in_git_and_the_metadata(self):
        base = "quorvel-%s/" % VERSION
        listed = run(["git", "ls-files"], cwd=harness.REPO).stdout.split()
        self.assertEqual(self.members(self.sdist),
                         sorted([base + name for name in listed if (harness.REPO / name).exists()]
                                + [base + "PKG-INFO", base + "MANIFEST"]))

    def test_an_sdist_of_the_unpacked_sdist_is_the_same(self):
        # No git there: the files are those of the sdist's MANIFEST.
        unpacked = self.tmp / "unpacked"
        with tarfile.open(self.sdist) as sdist:
            keywords = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
            sdist.extractall(unpacked, **keywords)
        again = hook("build_sdist", unpacked / ("quorvel-" + VERSION), self.tmp / "again")[1]
        self.assertEqual(again.read_bytes(), self.sdist.read_bytes())

    def installed_route(self):
        if self.reason:
            self.skipTest(self.reason)

    def test_pip_installs_it_saying_nothing_deprecated(self):
        self.installed_route()
        self.assertNotRegex(pip_said(self.installed), r"(?i)deprecat")
        with tarfile.open(self.sdist) as sdist:
            pkg_info = sdist.extractfile("quorvel-%s/PKG-INFO" % VERSION).read().decode()
        self.assertEqual(self.metadata, pkg_info)

    def test_the_command_it_installs_runs(self):
        self.installed_route()
        self.assertEqual((self.version.returncode, self.version.stdout),
                         (0, "quorvel %s\n" % VERSION))
        self.assertEqual(self.sample.returncode, 0, self.sample.stderr)
        self.assertTrue(self.sample.stdout.endswith("\ntotal 3 files renamed\n"))

    def test_pip_uninstall_leaves_nothing_behind(self):
        self.installed_route()
        succeeded(self.uninstalled, "pip uninstall")
        self.assertEqual((self.left, self.gone), ([], []))


def read_toml(documents):
    """What the backend's reader, under the host, makes of each document: its tables,
    the refusal's text, or the text of the reader's own failure."""
    done = succeeded(run([harness.HOST.interpreter, "-c", READ_TOML], cwd=harness.REPO,
                         input=json.dumps(documents)), "the TOML reader")
    return [read[0] if isinstance(read, list) else read for read in json.loads(done.stdout)]


class TomlReader(unittest.TestCase):
    """The backend's reader of pyproject.toml, under the host (2.7's too, which has no
    reader of its own): what TOML forbids of the part it reads stops the reading, with
    the line; what TOML allows of it is read."""

    def test_what_toml_forbids_stops_the_reading_at_its_line(self):
        # (document, its line, what the refusal says)
        cases = [('[a]\nx = true\n[a]\n', 3, "the table [a] is declared twice"),
                 ('[a.b]\n[a]\n[a.b]\n', 3, "the table [a.b] is declared twice"),
                 ('a = {x = true}\n[a]\n', 2, "a is an inline table"),
                 ('a = {}\n[a.b]\n', 2, "a is an inline table"),
                 ('[t]\na = {x = true}\na.y = true\n', 3, "a is an inline table"),
                 ('a = {b = {}, b.c = true}\n', 1, "b is an inline table"),
                 ('[t]\na.x = true\n[t.a]\n', 3, "[t.a] is made by dotted keys already"),
                 ('[a.b]\nx = true\n[a]\nb.y = true\n', 4, "b is a table of its own [header]"),
                 ('s = "\\U00110000"\n', 1, "\\U00110000 is no Unicode scalar value"),
                 ('s = "\\UFFFFFFFF"\n', 1, "\\UFFFFFFFF is no Unicode scalar value"),
                 ('x = true\ns = "\\uD800"\n', 2, "\\uD800 is no Unicode scalar value")]
        for (text, line, refusal), read in zip(cases, read_toml([c[0] for c in cases])):
            with self.subTest(text=text):
                self.assertTrue(str(read).startswith("pyproject.toml, line %d: " % line), read)
                self.assertIn(refusal, str(read))
                if tomllib:
                    self.assertRaises(tomllib.TOMLDecodeError, tomllib.loads, text)

    def test_what_toml_allows_is_read(self):
        # (document, its tables)
        cases = [('[a.b]\nx = true\n[a]\ny = true\n', {"a": {"b": {"x": True}, "y": True}}),
                 ('[a]\nb.c = true\nb.d = true\n[a.b.e]\n',
                  {"a": {"b": {"c": True, "d": True, "e": {}}}}),
                 ('[a.b.c]\n[a]\nb.d = true\n', {"a": {"b": {"c": {}, "d": True}}}),
                 ('a = [{x = true}]\n[b]\n', {"a": [{"x": True}], "b": {}}),
                 ('s = "\\U0010FFFF\\U0001F600\\u00e9"\n', {"s": "\U0010ffff\U0001f600\u00e9"})]
        for (text, tables), read in zip(cases, read_toml([c[0] for c in cases])):
            with self.subTest(text=text):
                self.assertEqual(read, tables)
                if tomllib:
                    self.assertEqual(tomllib.loads(text), tables)


class Metadata(unittest.TestCase):
    """The one description of the project, pyproject.toml's and VERSION's, as the
    backend reads it for both wheels and the sdist."""

    def test_pyproject_is_read_as_toml_reads_it(self):
        if not tomllib:
            self.skipTest("tomllib comes with Python 3.11")
        text = (harness.REPO / "pyproject.toml").read_text()
        self.assertEqual(toml_reader.read(text), tomllib.loads(text))

    def test_the_core_metadata(self):
        metadata = email.parser.Parser().parsestr(Project(str(harness.REPO)).metadata())
        self.assertEqual((metadata["Name"], metadata["Version"]), ("quorvel", VERSION))
        self.assertEqual(metadata["Summary"],
                         "Relabels the object annotations of an image detection dataset")
        excluded = re.findall(r"!=(3\.\d)\.\*", metadata["Requires-Python"])
        self.assertEqual(excluded, ["3.%d" % minor for minor in range(8)])
        self.assertTrue(metadata["Requires-Python"].startswith(">=2.7,"))
        self.assertEqual(metadata.get_payload(), (harness.REPO / "README.md").read_text())

    def test_what_the_backend_refuses_to_leave_out(self):
        base = ('[project]\nname = "quorvel"\ndescription = "d"\nreadme = "README.md"\n'
                'dynamic = ["version"]\n')
        # (pyproject.toml, what the refusal says)
        cases = [(base + 'dependencies = ["lxml"]\n', "[project] dependencies not written"),
                 (base.replace('dynamic = ["version"]', 'version = "2.0"'), "the version is"),
                 (base.replace('"README.md"', '"README"'), "readme is a file ending in"),
                 (base + 'license = "MIT"\n', "license is a table")]
        for text, refusal in cases:
            with self.subTest(refusal=refusal):
                root = Path(tempfile.mkdtemp(prefix="quorvel-project-"))
                self.addCleanup(shutil.rmtree, root)
                (root / "pyproject.toml").write_text(text)
                for name in ("VERSION", "README.md", "README"):
                    (root / name).write_text("1.0\n")
                with self.assertRaisesRegex(ProjectError, re.escape(refusal)):
                    Project(str(root))


if __name__ == "__main__":
    unittest.main()
