"""Packs a wheel for the interpreter that runs this code: the built module, the
command's package and the dist-info of the project's metadata. The CMake build's
targets `wheel` and `install-wheel` (cmake/make_wheel.py) and `pip wheel .` both pack
with it, so their wheels hold the same files and the same metadata.
"""

import base64
import hashlib
import os
import platform
import sys
import sysconfig
import zipfile

# Every entry gets this time, so that the same files make the same wheel.
ENTRY_TIME = (2020, 1, 1, 0, 0, 0)


def tag():
    """The wheel tag of this interpreter: cp312-cp312-linux_x86_64, cp27-cp27mu-..."""
    if platform.python_implementation() != "CPython":
        raise RuntimeError("the module is built for CPython only")
    python = "cp%d%d" % sys.version_info[:2]
    soabi = sysconfig.get_config_var("SOABI")  # cpython-312-x86_64-linux-gnu
    if soabi:
        abi = "cp" + soabi.split("-")[1]
    else:  # 2.7: pymalloc, and u for a wide unicode build
        abi = python + "m" + ("u" if sys.maxunicode > 0xFFFF else "")
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (python, abi, plat)


def dist_info(project):
    """(name, data) of each file of the wheel's dist-info but RECORD."""
    info = project.dist_name + ".dist-info"
    wheel = ("Wheel-Version: 1.0\nGenerator: quorvel_build\nRoot-Is-Purelib: false\n"
             "Tag: %s\n" % tag())
    return [(info + "/METADATA", project.metadata().encode("utf-8")),
            (info + "/WHEEL", wheel.encode("ascii")),
            (info + "/entry_points.txt", project.entry_points().encode("utf-8"))]


def write_dist_info(project, directory):
    """The dist-info written into `directory` (a front end's metadata step); its name."""
    for name, data in dist_info(project):
        path = os.path.join(directory, *name.split("/"))
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(data)
    return project.dist_name + ".dist-info"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def command_files(project):
    """(name, data) of each file of the command's package: its .py files, and the version
    (read by `quorvel --version`)."""
    package = project.command_package
    name = os.path.basename(package)
    files = [("%s/%s" % (name, entry), read(os.path.join(package, entry)))
             for entry in sorted(os.listdir(package)) if entry.endswith(".py")]
    return files + [(name + "/VERSION", read(project.path("VERSION")))]


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "%s,sha256=%s,%d" % (name, digest.decode("ascii"), len(data))


def pack(project, module, out, beside=()):
    """The wheel of the built module `module` (a path) in the folder `out`, with the
    modules `beside` it (the command's reader of documents); its path."""
    modules = [module] + list(beside)
    names = set(os.path.basename(path) for path in modules)
    files = [(os.path.basename(path), read(path)) for path in modules] \
        + command_files(project) + dist_info(project)
    info = project.dist_name + ".dist-info"
    record = "\n".join([record_line(name, data) for name, data in files]
                       + [info + "/RECORD,,", ""])
    files.append((info + "/RECORD", record.encode("ascii")))
    if not os.path.isdir(out):
        os.makedirs(out)
    path = os.path.join(out, "%s-%s.whl" % (project.dist_name, tag()))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            entry = zipfile.ZipInfo(name, date_time=ENTRY_TIME)
            mode = 0o755 if name in names else 0o644
            entry.external_attr = (0o100000 | mode) << 16  # a regular file, and its mode
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return path
