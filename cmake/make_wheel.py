"""Packs the module that the CMake build made and the quorvel command into a wheel for
the interpreter that runs this script, and optionally installs it with that
interpreter's pip:

    python3.12 cmake/make_wheel.py --module build/quorvel.cpython-312-x86_64-linux-gnu.so \\
        --out build/dist [--install]

The wheel is packed as `pip wheel .` packs it, by the project's backend
(backend/quorvel_build), with the metadata of pyproject.toml and VERSION. It needs
neither setuptools nor network: pip installs a local wheel offline. The build runs it
for its targets `wheel` and `install-wheel`. Runs on Python 2.7 and 3.
"""

import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "backend"))

from quorvel_build import wheel  # noqa: E402
from quorvel_build.project import Project  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", required=True, help="the module the build made")
    parser.add_argument("--beside", action="append", default=[],
                        help="a module packed beside it (the command's reader of documents)")
    parser.add_argument("--out", required=True)
    parser.add_argument("--install", action="store_true",
                        help="install the wheel with this interpreter's pip, offline")
    args = parser.parse_args()
    path = wheel.pack(Project(ROOT), args.module, args.out, args.beside)
    print(path)
    if args.install:
        # pip's own settings apply, for example PIP_PREFIX or PIP_USER.
        return subprocess.call([sys.executable, "-m", "pip", "install", "--no-index", "--no-deps",
                                "--force-reinstall", path])
    return 0


if __name__ == "__main__":
    sys.exit(main())
