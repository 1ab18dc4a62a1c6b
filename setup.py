"""Builds and installs the module and the `quorvel` command with pip, for the
interpreter that runs pip (Python 2.7, or 3.8 and newer; tested up to 3.13):

    python -m pip install .

The sources and the version are the same as the CMake build's: the list in
src/sources.txt and the file VERSION. (Where the environment has no setuptools,
the CMake build makes a wheel instead: see the README.)
"""

import io
import os

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))

# Native strings, as distutils wants them.
with open(os.path.join(HERE, "src", "sources.txt")) as listing:
    SOURCES = [line.strip() for line in listing if line.strip()]
with open(os.path.join(HERE, "VERSION")) as version:
    VERSION = version.read().strip()

setup(
    name="quorvel",
    version=VERSION,
    description="Relabels the object annotations of an image detection dataset",
    long_description=io.open(os.path.join(HERE, "README.md"), encoding="utf-8").read(),
    long_description_content_type="text/markdown",
    # A Python 3 newer than the tested ones is built for, as the CMake build does.
    python_requires=">=2.7, !=3.0.*, !=3.1.*, !=3.2.*, !=3.3.*, !=3.4.*, !=3.5.*, !=3.6.*, "
                    "!=3.7.*",
    ext_modules=[
        Extension(
            "quorvel",
            sources=SOURCES,
            include_dirs=["src"],
            language="c++",
            extra_compile_args=["-std=c++17", "-Wall", "-Wextra", "-Wno-register",
                                "-fvisibility=hidden", "-fvisibility-inlines-hidden", "-flto"],
            # As in the CMake build: optimized across units, the C++ runtime parts
            # inside, nothing exported but the entry.
            extra_link_args=["-flto", "-static-libstdc++", "-Wl,--exclude-libs,ALL"],
        )
    ],
    # The command: its script, and the package that holds its parts.
    scripts=["bin/quorvel"],
    packages=["quorvel_command"],
    package_dir={"quorvel_command": "bin/quorvel_command"},
    zip_safe=False,
)
