"""Packs the built module and the quorvel command into a wheel for the interpreter
that runs this script, and optionally installs it with that interpreter's pip:

    python3.12 cmake/make_wheel.py --module build/quorvel.cpython-312-x86_64-linux-gnu.so \\
        --script bin/quorvel --package bin/quorvel_command --version 1.1.0 \\
        --out build/dist [--install]

It needs neither setuptools nor network: pip installs a local wheel offline. The
build runs it for its targets `wheel` and `install-wheel`. Runs on Python 2.7 and 3.
"""

import argparse
import base64
import hashlib
import os
import platform
import subprocess
import sys
import sysconfig
import zipfile


def tag():
    """The wheel tag of this interpreter: cp312-cp312-linux_x86_64, cp27-cp27mu-..."""
    if platform.python_implementation() != "CPython":
        raise SystemExit("make_wheel.py: the module is built for CPython only")
    python = "cp%d%d" % sys.version_info[:2]
    soabi = sysconfig.get_config_var("SOABI")  # cpython-312-x86_64-linux-gnu
    if soabi:
        abi = "cp" + soabi.split("-")[1]
    else:  # 2.7: pymalloc, and u for a wide unicode build
        abi = python + "m" + ("u" if sys.maxunicode > 0xFFFF else "")
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (python, abi, plat)


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "%s,sha256=%s,%d" % (name, digest.decode("ascii"), len(data))


def package_files(package):
    """The command's package: (name in the wheel, data) of each of its .py files."""
    name = os.path.basename(package.rstrip(os.sep))
    files = []
    for entry in sorted(os.listdir(package)):
        if entry.endswith(".py"):
            with open(os.path.join(package, entry), "rb") as f:
                files.append(("%s/%s" % (name, entry), f.read()))
    return files


def build(module, script, package, version, out):
    wheel_tag = tag()
    dist = "quorvel-%s" % version
    info = dist + ".dist-info"
    with open(module, "rb") as f:
        module_data = f.read()
    with open(script, "rb") as f:
        # pip puts the interpreter it installs for in place of "python".
        script_data = b"#!python\n" + f.read().split(b"\n", 1)[1]
    files = [
        (os.path.basename(module), module_data),
        ("%s.data/scripts/quorvel" % dist, script_data),
    ] + package_files(package) + [
        (info + "/METADATA", ("Metadata-Version: 2.1\nName: quorvel\nVersion: %s\n"
                              "Summary: Relabels the object annotations of an image detection "
                              "dataset\nRequires-Python: >=2.7\n" % version).encode("ascii")),
        (info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: quorvel make_wheel.py\n"
                           "Root-Is-Purelib: false\nTag: %s\n" % wheel_tag).encode("ascii")),
    ]
    record = "\n".join([record_line(name, data) for name, data in files]
                       + [info + "/RECORD,,", ""])
    files.append((info + "/RECORD", record.encode("ascii")))
    if not os.path.isdir(out):
        os.makedirs(out)
    path = os.path.join(out, "%s-%s.whl" % (dist, wheel_tag))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            entry = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            mode = 0o755 if name.endswith((".so", "/quorvel")) else 0o644
            entry.external_attr = (0o100000 | mode) << 16  # a regular file, and its mode
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--package", required=True, help="the command's package folder")
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--install", action="store_true",
                        help="install the wheel with this interpreter's pip, offline")
    args = parser.parse_args()
    path = build(args.module, args.script, args.package, args.version, args.out)
    print(path)
    if args.install:
        # pip's own settings apply, for example PIP_PREFIX or PIP_USER.
        return subprocess.call([sys.executable, "-m", "pip", "install", "--no-index", "--no-deps",
                                "--force-reinstall", path])
    return 0


if __name__ == "__main__":
    sys.exit(main())
