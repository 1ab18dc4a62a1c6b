"""Packs the project's source distribution: the files in git, with the metadata as
PKG-INFO and the list of those files as MANIFEST, under quorvel-1.1.0/ in
quorvel-1.1.0.tar.gz.

Which files are the project's: in a git checkout, those that `git ls-files` lists; in
an unpacked sdist (no git there), those that its MANIFEST lists. So an sdist made from
an unpacked sdist holds the same files.
"""

import calendar
import gzip
import io
import os
import subprocess
import tarfile

from quorvel_build.wheel import ENTRY_TIME

MANIFEST = "MANIFEST"
# Every member gets the time of the wheel's entries, so that the same files make the
# same archive.
MEMBER_TIME = calendar.timegm(ENTRY_TIME)


class SdistError(RuntimeError):
    pass


def native(path):
    """A path that git printed (bytes), as the host's paths are."""
    return path if isinstance(path, str) else os.fsdecode(path)


def project_files(root):
    """The project's files, as paths relative to `root` with / between their parts."""
    if os.path.exists(os.path.join(root, ".git")):
        listed = subprocess.check_output(["git", "ls-files", "-z"], cwd=root)
        names = [native(name) for name in listed.split(b"\0") if name]
        # A file deleted but not yet committed is left out, as from the tree.
        return sorted(name for name in names if os.path.lexists(os.path.join(root, name)))
    manifest = os.path.join(root, MANIFEST)
    if os.path.exists(manifest):
        with io.open(manifest, encoding="utf-8") as f:
            return sorted(str(line.rstrip("\n")) for line in f if line.strip())
    raise SdistError("no list of the project's files: an sdist is made from a git checkout "
                     "or from an unpacked sdist (which has its " + MANIFEST + ")")


def normalized(info, mode):
    info.mtime = MEMBER_TIME
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    info.mode = mode
    return info


def build(project, out):
    """The sdist in the folder `out`; its file name."""
    files = project_files(project.root)
    base = project.dist_name
    made = {"PKG-INFO": project.metadata().encode("utf-8"),
            MANIFEST: "".join(name + "\n" for name in files).encode("utf-8")}
    name = base + ".tar.gz"
    if not os.path.isdir(out):
        os.makedirs(out)
    with open(os.path.join(out, name), "wb") as archive:
        # No name nor time in the gzip header either.
        with gzip.GzipFile(filename="", mode="wb", fileobj=archive, mtime=0) as zipped:
            with tarfile.open(fileobj=zipped, mode="w", format=tarfile.PAX_FORMAT) as tar:
                for path in files:
                    full = project.path(*path.split("/"))
                    info = tar.gettarinfo(full, arcname="%s/%s" % (base, path))
                    executable = info.isreg() and os.access(full, os.X_OK)
                    normalized(info, 0o755 if executable else 0o644)
                    if info.isreg():
                        with open(full, "rb") as data:
                            tar.addfile(info, data)
                    else:
                        tar.addfile(info)
                for member in sorted(made):
                    info = normalized(tarfile.TarInfo("%s/%s" % (base, member)), 0o644)
                    info.size = len(made[member])
                    tar.addfile(info, io.BytesIO(made[member]))
    return name
