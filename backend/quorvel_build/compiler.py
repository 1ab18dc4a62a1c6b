"""Builds the module for the interpreter that runs this code, with the host's C++
compiler and the flags of the CMake build's plain release build (src/flags.txt, which
CMakeLists.txt reads too): the units of src/sources.txt compiled side by side, then
linked into quorvel.cpython-312-....so (quorvel.so on 2.7); and the command's reader of
documents, quorvel_documents, of the units of src/documents/sources.txt.

The compiler is $CXX, else the one the host was built with, else c++; $CXXFLAGS and
$LDFLAGS are added after the project's own flags.
"""

import multiprocessing
import os
import shlex
import subprocess
import sys
import sysconfig
import tempfile
import time

# What makes a module of the units, with the threads of the work ahead: what the CMake
# build's MODULE library and its threads library give.
MODULE_COMPILE = ["-fPIC", "-pthread"]
MODULE_LINK = ["-fPIC", "-shared", "-pthread"]


class CompileError(RuntimeError):
    pass


def compiler():
    return shlex.split(os.environ.get("CXX") or sysconfig.get_config_var("CXX") or "c++")


def header_flags(cxx):
    """GCC resolves the links of a system header's path and then finds the headers it
    includes beside the file linked to: a Debian debug build's headers (python3.Xd,
    links to python3.X's beside a pyconfig.h of its own) would give the release build's
    pyconfig.h, without Py_DEBUG, unless GCC is told not to. (As CMakeLists.txt.)"""
    try:
        process = subprocess.Popen(cxx + ["-dM", "-E", "-x", "c++", os.devnull],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError:
        return []
    macros = process.communicate()[0].decode("ascii", "replace")
    if "__GNUC__" in macros and "__clang__" not in macros:
        return ["-fno-canonical-system-headers"]
    return []


def from_environment(name):
    return shlex.split(os.environ.get(name, ""))


def module_name(name="quorvel"):
    """A module's file name for this host, as the host looks for it."""
    if sys.version_info[0] == 2:
        return name + ".so"
    return name + (sysconfig.get_config_var("EXT_SUFFIX") or ".so")


def run_all(jobs, log):
    """Runs the jobs (what each makes, its command line), as many at a time as there are
    processors; the command line and output of each go to `log` (a binary stream) whole,
    once it has ended. CompileError when any of them failed."""
    waiting, running, failed = list(jobs), [], []
    at_once = multiprocessing.cpu_count()
    while waiting or running:
        while waiting and len(running) < at_once:
            made, command = waiting.pop(0)
            output = tempfile.TemporaryFile()
            process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT)
            running.append((made, command, output, process))
        for job in list(running):
            made, command, output, process = job
            if process.poll() is None:
                continue
            running.remove(job)
            output.seek(0)
            log.write((" ".join(command) + "\n").encode("utf-8") + output.read())
            log.flush()
            output.close()
            if process.returncode != 0:
                failed.append(made)
        time.sleep(0.01)
    if failed:
        raise CompileError("the module's build failed: %s" % ", ".join(failed))


def flags(project):
    """The flags of the plain release build: how each unit is compiled, and how the
    module is linked."""
    part = project.flags.get
    optimized = part("release", []) + part("plain", [])
    compile_flags = part("warnings", []) + part("compile", []) + optimized + MODULE_COMPILE
    link_flags = optimized + part("plain-link", []) + MODULE_LINK
    return compile_flags, link_flags


def build(project, folder, log=None):
    """The module and the command's reader of documents built in `folder` (objects and
    all); their paths. The commands and the compiler's output go to `log`, a binary
    stream (standard output's by default)."""
    log = log or getattr(sys.stdout, "buffer", sys.stdout)
    cxx = compiler()
    compile_flags, link_flags = flags(project)
    include = (["-I" + project.include] + header_flags(cxx)
               + ["-isystem", sysconfig.get_paths()["include"]])
    modules = [("quorvel", project.sources),
               ("quorvel_documents", project.documents_sources)]
    objects, compiles = dict((name, []) for name, _ in modules), []
    for name, sources in modules:
        for number, source in enumerate(sources):
            obj = os.path.join(folder, "%s-%02d-%s.o" % (name, number, os.path.basename(source)))
            objects[name].append(obj)
            compiles.append((source, cxx + compile_flags + include
                             + from_environment("CXXFLAGS")
                             + ["-c", project.path(source), "-o", obj]))
    run_all(compiles, log)
    paths = [os.path.join(folder, module_name(name)) for name, _ in modules]
    run_all([(module_name(name), cxx + link_flags + from_environment("LDFLAGS")
              + ["-o", path] + objects[name]) for (name, _), path in zip(modules, paths)], log)
    return paths
