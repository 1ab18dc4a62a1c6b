"""What a file system says about the paths of a run, asked without writing: whether a
folder can be made, a file written or copied over, what kind of file stands at a path,
the names in a folder of OUT, whether OUT's file system has room for the run."""

import os
import stat

from quorvel_command import compat, documents


def creation_problem(path):
    """Why os.makedirs(path) would fail, or None: the nearest existing ancestor must
    be a folder that can be written."""
    if not path:
        return u"the path is empty"
    head = nearest_existing(path)
    if not os.path.isdir(head):
        return u"%s is a file" % compat.text(head)
    if not os.access(head, os.W_OK | os.X_OK):
        return u"no permission to create folders in %s" % compat.text(head)
    return None


def write_problem(path):
    """Why a file can't be written at path: (cause, shared), or None. A cause is
    shared when it lies with the folder, so that every entry would meet it."""
    folder = os.path.dirname(path) or os.curdir
    if not os.path.isdir(folder):
        return u"%s is a file" % compat.text(folder), True
    mode = mode_of(path)
    if mode is None:
        if not os.access(folder, os.W_OK | os.X_OK):
            return u"no permission to write in %s" % compat.text(folder), True
        return None
    if stat.S_ISDIR(mode):
        return u"%s is a folder" % compat.text(path), False
    if not stat.S_ISREG(mode):
        return u"%s is %s, not a regular file" % (compat.text(path),
                                                  documents.kind_of(mode)), False
    if not os.access(path, os.W_OK):
        return u"no permission to write %s" % compat.text(path), False
    return None


def takes_new_files(folder):
    """Whether write_problem finds nothing against a file of the folder at whose path
    nothing stands: a folder, which can be written."""
    return os.path.isdir(folder) and os.access(folder, os.W_OK | os.X_OK)


def mode_of(path):
    """The mode of what stands at path (symbolic links followed), or None for nothing."""
    try:
        return os.stat(path).st_mode
    except (IOError, OSError):
        return None


def special(path):
    """What a path that is no regular file, folder or nothing is: "a FIFO", ..."""
    mode = mode_of(path)
    if mode is None or stat.S_ISREG(mode) or stat.S_ISDIR(mode):
        return None
    return documents.kind_of(mode)


def copy_problem(source, destination, what):
    """Why shutil.copy(source, destination) would fail, of a readable source:
    (cause, shared), or None."""
    if os.path.isdir(destination):
        destination = os.path.join(destination, os.path.basename(source))
    if os.path.exists(destination) and os.path.samefile(source, destination):
        return u"OUT is IN: %s can't be copied onto itself" % what, True
    return write_problem(destination)


def names_in(folder):
    """The names in an existing folder of OUT, or none."""
    try:
        return set(os.listdir(folder)) if os.path.isdir(folder) else set()
    except (IOError, OSError):
        return set()


def nearest_existing(path):
    """The path itself where it exists, else its nearest ancestor that does."""
    head = path.rstrip(os.sep) or path
    while head and not os.path.exists(head):
        head = os.path.dirname(head.rstrip(os.sep))
    return head or os.curdir


def lack_of_room(out_dir, sizes, new_files):
    """Why OUT's file system lacks room for files of these sizes, `new_files` of them
    new (each takes an inode), beside statvfs's free blocks and inodes: text, or None.
    (Files that replace others free the room of those: not counted, so in doubt this
    says there is too little.)"""
    where = nearest_existing(out_dir)
    try:
        free = os.statvfs(where)
    except (IOError, OSError, AttributeError):
        return None
    block = free.f_frsize or free.f_bsize or 1
    blocks = sum((size + block - 1) // block for size in sizes)
    lacking = []
    if blocks > free.f_bavail:
        lacking.append(u"%s in %d blocks of %d bytes, where %d blocks (%s) are free" % (
            size_shown(sum(sizes)), blocks, block, free.f_bavail,
            size_shown(free.f_bavail * block)))
    if free.f_files and new_files + 3 > free.f_favail:  # and up to 3 folders
        lacking.append(u"%d new files, where %d inodes are free" % (new_files, free.f_favail))
    if not lacking:
        return None
    return u"OUT's file system (%s) lacks room for what the run would write: %s; the run " \
           u"would stop when it is full" % (compat.text(where), u", and ".join(lacking))


def size_shown(size):
    """1.5 MB, 2.0 GB: sizes in powers of 1000, as a disk is sold."""
    for unit, scale in ((u"GB", 10 ** 9), (u"MB", 10 ** 6), (u"kB", 10 ** 3)):
        if size >= scale:
            return u"%.1f %s" % (float(size) / scale, unit)
    return u"%d bytes" % size
