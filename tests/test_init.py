"""The init function: set-up, completion, the failure path and its traceback frame."""

import os
import shutil
import subprocess
import unittest

import harness
from case import RUN_STATE, RunCase
from harness import doc, line


def host_attributes(attrs):
    """What the host gives every module it makes and loads (__name__, __doc__, ...)."""
    return {k for k in attrs if k.startswith("__") and k not in ("__builtins__", "__test__")}


class FailurePath(RunCase):
    """What a failed run leaves: the traceback frame of the failing step, the run's own
    exception and the run state. (Each step's failure line and what the run has done by
    then are tested with the step: tests/test_configuration.py, test_relabel_pass.py,
    test_report.py.)"""

    def test_the_traceback_names_the_step_in_the_file_quorvel(self):
        result = harness.load([])
        self.assertEqual(result.exception.traceback[-1],
                         ("quorvel", line("read_in"), "init quorvel"))
        self.assertEqual((result.exception.type, result.exception.message),
                         ("IndexError", "list index out of range"))  # the run's own, not wrapped
        # (traceback line, the frame's current line, file, globals are the module's namespace)
        self.assertEqual(result.exception.module_frames,
                         [(line("read_in"), line("read_in"), "quorvel", True)])
        # Python 3 keeps no module after a failed load; the run state stays reachable
        # through the traceback frame.
        self.assertEqual(result.in_modules, not harness.HOST.py3)
        self.assertEqual(result.attrs["sys"], harness.Module("sys"))
        self.assertNotIn("in_dir", result.attrs)

    def test_the_host_prints_the_traceback_frame(self):
        done = subprocess.run([harness.HOST.interpreter, "-c", "import quorvel", "in"],
                              env=harness.host_env(), capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.endswith('  File "quorvel", line 8, in init quorvel\n'
                                             "IndexError: list index out of range\n"),
                        done.stderr)

    def test_an_exception_raised_in_host_code_keeps_its_own_frames_below(self):
        src = self.dataset({"s.xml": doc("a")}, images={})
        result = harness.load([str(src), str(self.tmp / "out"), "a", "b"])
        frames = [fn for _, _, fn in result.exception.traceback]
        self.assertEqual(frames.count("init quorvel"), 1)
        below = frames[frames.index("init quorvel") + 1:]
        self.assertIn("copy", below)  # shutil's own frames follow the module's


# Asks the host whether its executable itself carries the C API (Py_GetVersion lies in
# the executable's own mapping), as Debian builds its interpreters.
API_IN_EXECUTABLE = """
import ctypes, os, sys
address = ctypes.cast(ctypes.pythonapi.Py_GetVersion, ctypes.c_void_p).value
for line in open('/proc/self/maps'):
    fields = line.split()
    low, high = [int(end, 16) for end in fields[0].split('-')]
    if low <= address < high:
        sys.stdout.write(str(len(fields) > 5 and
                             os.path.realpath(fields[5]) == os.path.realpath(sys.executable)))
"""
_api_in_executable = []


def faulty(case, before=None, **settings):
    """The load's keywords (env, before) under which the host fails as `settings` say
    (QUORVEL_FAULT, QUORVEL_FAKE_VERSION): the host-faults library preloaded, or, where
    the host's executable carries the C API (which comes before a preload), the same
    library as the module that hands the load on to the real one, loaded with
    RTLD_DEEPBIND."""
    library = os.environ.get("QUORVEL_HOST_FAULTS")
    module = os.environ.get("QUORVEL_HOST_FAULTS_MODULE")
    if not library or not module:
        case.skipTest("the host-faults library is built with the project (QUORVEL_HOST_FAULTS)")
    if not _api_in_executable:
        done = subprocess.run([harness.HOST.interpreter, "-c", API_IN_EXECUTABLE],
                              env=harness.host_env(), capture_output=True, text=True)
        _api_in_executable.append(done.stdout == "True")
    if not _api_in_executable[0]:
        return {"env": dict(settings, LD_PRELOAD=library), "before": before}
    if os.environ.get("QUORVEL_PRELOAD"):
        case.skipTest("this host's executable carries the C API, so the faults come in a "
                      "module loaded with RTLD_DEEPBIND, which the sanitizer runtime refuses")
    deepbind = ("import os\n"
                "sys.setdlopenflags(sys.getdlopenflags() | getattr(os, 'RTLD_DEEPBIND', 8))")
    return {"env": dict(settings, PYTHONPATH=os.path.dirname(module)),
            "before": deepbind + ("\n" + before if before else "")}


class HostFaults(RunCase):
    """Failures only a failing host can bring, injected by the host-faults library."""

    def test_module_creation_and_traceback_frame_failures(self):
        # Without the traceback frame, nothing holds the run state where the host keeps
        # no module after a failed load.
        kept = not harness.HOST.py3
        # (fault, exception, message, the module's traceback frames, run state present)
        cases = [("module-silent", "ImportError", "init quorvel", [], False),
                 ("module-raise", "MemoryError", "", [], False),
                 ("frame", "IndexError", "list index out of range", [], kept),
                 ("traceback", "IndexError", "list index out of range", [], kept)]
        for fault, kind, message, frames, present in cases:
            with self.subTest(fault=fault):
                result = harness.load([], **faulty(self, QUORVEL_FAULT=fault))
                self.assertEqual((result.exception.type, result.exception.message),
                                 (kind, message))
                # A traceback frame that can't be made leaves the original exception.
                self.assertEqual(result.frames(), frames)
                self.assertEqual(result.attrs is not None, present)


class SetUp(RunCase):
    def test_a_builtin_module_without_range_fails_before_any_import(self):
        without_range = ("try:\n    import builtins\n"
                         "except ImportError:\n    import __builtin__ as builtins\n"
                         "sys.saved_range = builtins.range\n"
                         "del builtins.range")
        src = str(self.dataset({}))
        result = harness.load([src, str(self.tmp / "out"), "a", "b"], before=without_range)
        self.assertFalse((self.tmp / "out").exists())
        # The plain program, imported as the module is: where the host's own import
        # machinery calls range (3.15 does, finding the importing package), the import
        # fails there, before the program's first line, and so must the module's load.
        plain = self.tmp / "plain"
        plain.mkdir()
        shutil.copy(str(harness.HOST.baseline), str(plain / "quorvel.py"))
        program = harness.load([src, str(self.tmp / "plain-out"), "a", "b"],
                               before=without_range, env={"PYTHONPATH": str(plain)})
        # (2.7's plain program reads range in a function: "global name 'range' ...")
        self.assertEqual(program.exception.type, "NameError")
        self.assertTrue(program.exception.message.endswith("name 'range' is not defined"))
        program_lines = [n for f, n, _ in program.exception.traceback
                         if f == str(plain / "quorvel.py")]
        if not program_lines:
            self.assertEqual(result.exception, program.exception)
            self.assertIsNone(result.attrs)  # no module was made
        else:
            self.assertFailedAt(result, "NameError", "positions")
            self.assertEqual(result.exception.message, "name 'range' is not defined")
            self.assertEqual(set(result.attrs) - host_attributes(result.attrs),
                             {"__builtins__"})

    def test_versions(self):
        built = harness.HOST.version
        mismatch = "compiletime version %s of module 'quorvel' does not match runtime version %%s" \
            % built
        if harness.HOST.py3:
            # Major and minor in full; a mismatch stops the load with ImportError.
            # (the host's version string, warnings as errors, runtime version or None)
            cases = [(built + ".9 (fake)", True, None),
                     (built + "+ (fake)", False, None),
                     ("3.1 (fake)", False, "3.1"),
                     (built + "0 (fake)", False, built + "0"),
                     ("2.7.18 (fake)", False, "2.7"),
                     ("3-12 (fake)", False, "3")]
        else:
            # First and third characters; a mismatch is a RuntimeWarning.
            cases = [("2.6.9 (fake)", False, "2.6"),
                     ("2.6.9 (fake)", True, "2.6"),
                     ("2.7.18 (fake)", True, None),
                     ("2-7 (fake)", True, None),
                     ("3.7", False, "3.7")]
        for version, strict, runtime in cases:
            with self.subTest(version=version, strict=strict):
                before = ("import warnings; warnings.simplefilter('error', RuntimeWarning)"
                          if strict else None)
                src = str(self.dataset({"s.xml": doc("a")}))
                result = harness.load([src, str(self.tmp / "out"), "a", "b"],
                                      **faulty(self, before, QUORVEL_FAKE_VERSION=version))
                stderr = result.stderr.decode()
                stopped = runtime is not None and (strict or harness.HOST.py3)
                if not stopped:
                    self.assertSucceeded(result)
                    self.assertEqual(result.lines[0], "1/1 s renamed")
                    self.assertEqual("compiletime version" in stderr, runtime is not None, stderr)
                    if runtime:
                        self.assertIn("RuntimeWarning: " + mismatch % runtime, stderr)
                else:
                    self.assertEqual(result.exception.type,
                                     harness.on_host("RuntimeWarning", "ImportError"))
                    self.assertEqual(str(result.exception.message), mismatch % runtime)
                    self.assertEqual(result.frames(), [])
                    self.assertIsNone(result.attrs)  # no module was made
                    self.assertEqual(result.stdout, b"")
                self.reset()


class Completion(RunCase):
    def test_a_successful_run_leaves_its_attributes(self):
        check = """
import types
try:
    import builtins
except ImportError:
    import __builtin__ as builtins
result = [m.__builtins__ is builtins, type(m.__test__) is dict and not m.__test__,
          [k for k, v in vars(m).items() if isinstance(v, (types.FunctionType,
                                                          types.BuiltinFunctionType))]]
"""
        result, _, _ = self.run_on({"s.xml": doc("a")}, "a", "b", after=check)
        self.assertSucceeded(result)
        self.assertEqual(result.after, [True, True, []])
        self.assertEqual(set(result.attrs) - host_attributes(result.attrs),
                         {"__builtins__", "__test__"} | set(RUN_STATE))
        self.assertIn("__name__", result.attrs)

    def test_a_later_load_after_a_failure_runs_again_from_the_start(self):
        src = self.dataset({"s.xml": doc("a")})
        again = """
sys.argv[1:] = [%r, %r, 'a', 'b']
# Python 2.7 keeps a module whose load failed; Python 3 doesn't.
result = ['quorvel' in sys.modules]
sys.modules.pop('quorvel', None)
import quorvel
result += [quorvel.count, quorvel.__test__]
""" % (str(src), str(self.tmp / "out"))
        result = harness.load([], after=again)
        self.assertFailedAt(result, "IndexError", "read_in")
        self.assertEqual(result.after, [not harness.HOST.py3, 1, {}])
        self.assertEqual(result.lines[:1], ["1/1 s renamed"])


if __name__ == "__main__":
    unittest.main()
