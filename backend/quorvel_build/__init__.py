"""The project's own build backend (PEP 517), named in pyproject.toml: pip and other
front ends build the wheel and the sdist with it, offline, with nothing to install
first (no setuptools, no wheel package). It runs on Python 2.7 and 3.

- project: the metadata of pyproject.toml and VERSION, the parts of a wheel
- toml_reader: the part of TOML that pyproject.toml uses
- compiler: the module built with the host's C++ compiler, from src/sources.txt with the
  flags of src/flags.txt, and the command's reader of documents from
  src/documents/sources.txt
- wheel: the wheel packed (the CMake build's wheel targets pack with it too)
- sdist: the source distribution, of the files in git

A front end calls the hooks below in the project's folder.
"""

import os
import shutil
import tempfile

from quorvel_build import compiler, sdist, wheel
from quorvel_build.project import Project


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return wheel.write_dist_info(Project(os.getcwd()), metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = Project(os.getcwd())
    # The objects stay out of the project's folder, which a front end may build in.
    folder = tempfile.mkdtemp(prefix="quorvel-build-")
    try:
        module, documents = compiler.build(project, folder)
        return os.path.basename(wheel.pack(project, module, wheel_directory, [documents]))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def build_sdist(sdist_directory, config_settings=None):
    return sdist.build(Project(os.getcwd()), sdist_directory)
