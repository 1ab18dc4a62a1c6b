"""Everything in which the command differs between Python 2.7 and Python 3, in one place.

The rest of the command writes text (unicode on 2.7, str on 3) and calls these where a
host's strings, streams, files or library differ. The labels that reach the module keep
the host's own type: byte strings on 2.7 (as sys.argv holds them), str on 3.
"""

import errno
import io
import os
import time

# What only some commands use is imported where it is used: labels and check start
# without the modules of a run or of a mapping file.

PY2 = str is bytes

if PY2:
    text_type = unicode  # noqa: F821
else:
    text_type = str

# Python 2.7's XML parser expands a document's entities without limit (Python 3's stops
# an expansion that grows too far): a document that declares any is never parsed there.
PARSER_EXPANDS_WITHOUT_LIMIT = PY2

_FAST_PARSING = []


def fast_parsing():
    """2.7's ElementTree builds its trees in Python, which made labels and check several
    times as slow as a run; its C builder (this module, or None) reads the same tags and
    texts where a document parses. (On 3, ElementTree builds with its C accelerator
    already.)"""
    if not _FAST_PARSING:
        module = None
        if PY2:
            try:
                from xml.etree import cElementTree as module
            except ImportError:
                pass
        _FAST_PARSING.append(module)
    return _FAST_PARSING[0]


# A clock that never goes back, for rates and times left.
monotonic = getattr(time, "monotonic", time.time)


def text(value):
    """A value as text, for the command's own lines: 2.7's byte strings (paths, names,
    messages) are read as UTF-8, bytes that aren't shown as U+FFFD; on 3, str as it is
    (undecodable bytes of a name stay escapes, written back as the bytes they were)."""
    if isinstance(value, text_type):
        return value
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if PY2:
        try:
            return unicode(value)  # noqa: F821
        except UnicodeError:
            return str(value).decode("utf-8", "replace")
    return str(value)


def encode(value):
    """Text as the bytes the command writes: UTF-8, whatever the locale, a name's
    undecodable bytes as they were."""
    if isinstance(value, bytes):
        return value
    if PY2:
        return value.encode("utf-8")
    return value.encode("utf-8", "surrogateescape")


def write_bytes(stream, data):
    """Writes bytes to a text stream of the host (2.7's files take bytes)."""
    if PY2:
        stream.write(data)
    else:
        stream.flush()
        stream.buffer.write(data)


def tree_bytes(tree):
    """The bytes that tree.write(path, encoding="utf-8") writes, made in memory. The
    serialiser of 3 writes text either way, through a writer that encodes it as UTF-8
    with xmlcharrefreplace and no newline translation (on this system): written as
    "unicode" to a StringIO and encoded once, the bytes are the same, without the
    writer's cost for each of its many small pieces."""
    if PY2:
        buffer = io.BytesIO()
        tree.write(buffer, encoding="utf-8")
        return buffer.getvalue()
    buffer = io.StringIO()
    tree.write(buffer, encoding="unicode")
    return buffer.getvalue().encode("utf-8", "xmlcharrefreplace")


def fold(text):
    """Text with its case folded, for comparing labels: str.casefold on 3 (which folds
    the sharp s to "ss" as well); 2.7's unicode has lower() only."""
    return text.lower() if PY2 else text.casefold()


def shell_word(text):
    """Text as one word of a shell's command line, quoted where it needs to be."""
    try:
        from shlex import quote
    except ImportError:  # 2.7
        from pipes import quote
    return quote(text)


def json_string(text):
    """Text as a JSON string, as json.dumps(text, ensure_ascii=False) writes it: on 3
    by the function that json.dumps calls for it (without importing json, which
    imports re)."""
    try:
        from _json import encode_basestring
    except ImportError:  # 2.7, or a host without the accelerator
        encode_basestring = None
    if PY2 or encode_basestring is None:
        import json
        return json.dumps(text, ensure_ascii=False)
    return encode_basestring(text)


def csv_rows(data):
    """The rows of a CSV file's bytes (already known to be UTF-8) as lists of text."""
    import csv
    if PY2:
        for row in csv.reader(io.BytesIO(data)):
            yield [cell.decode("utf-8") for cell in row]
    else:
        for row in csv.reader(io.StringIO(data.decode("utf-8"), newline="")):
            yield row


def folder_names(folder):
    """A function that gives the names of a folder in os.listdir's order. Where the host
    has os.scandir, which reads in the same order, the names come one at a time and are
    never all held; otherwise they are os.listdir's list. Listing fails here, as the
    run's listing would."""
    if not hasattr(os, "scandir"):
        names = os.listdir(folder)
        return lambda: iter(names)
    os.scandir(folder).close()

    def names():
        with os.scandir(folder) as entries:
            for entry in entries:
                yield entry.name
    return names


def is_same_file_error(error):
    """Whether shutil.copy refused to copy a file onto itself."""
    import shutil  # here: what a failed run needs is no part of every start
    same = getattr(shutil, "SameFileError", None)  # 2.7: a plain shutil.Error
    if same is not None:
        return isinstance(error, same)
    return isinstance(error, shutil.Error) and "are the same file" in str(error)


def terminal_width(stream, default=80):
    """The width of the terminal that `stream` writes to."""
    try:
        if not PY2:
            return os.get_terminal_size(stream.fileno()).columns or default
        import fcntl
        import struct
        import termios
        size = fcntl.ioctl(stream.fileno(), termios.TIOCGWINSZ, b"\0" * 8)
        return struct.unpack("hhhh", size)[1] or default
    except (AttributeError, IOError, OSError, ValueError):
        return default


def from_run(data):
    """The bytes that the run's child wrote to its standard output, as the run printed
    them: on 3 text, from UTF-8 with a name's undecodable bytes as their escapes again;
    on 2.7 the byte strings themselves."""
    return data if PY2 else data.decode("utf-8", "surrogateescape")


def start_child(argv, fds, **popen):
    """Starts argv with the descriptors `fds` open in it under the same numbers. Of the
    command's own descriptors, no other one is (see `private`)."""
    import subprocess
    if PY2:
        # 2.7 passes every descriptor not marked close-on-exec, and can't close all but
        # some: the command marks its own (private), `fds` are not.
        return subprocess.Popen(argv, close_fds=False, **popen)
    return subprocess.Popen(argv, pass_fds=fds, **popen)


def private(fd):
    """Keeps a descriptor from the command's children, as 3 does with every one it
    makes."""
    if PY2:
        import fcntl
        fcntl.fcntl(fd, fcntl.F_SETFD, fcntl.fcntl(fd, fcntl.F_GETFD) | fcntl.FD_CLOEXEC)


def start_thread(function):
    """Runs function() on a thread of its own, begun at once; returns a function that
    waits until it has returned. (By the interpreter's own thread module, which starts
    without what the module threading imports.)"""
    try:
        import _thread as thread
    except ImportError:  # 2.7
        import thread
    done = thread.allocate_lock()
    done.acquire()

    def run():
        try:
            function()
        finally:
            done.release()
    thread.start_new_thread(run, ())
    return done.acquire


def retrying(function, *arguments):
    """function(*arguments), called again where a signal interrupted it: 2.7 gives up
    with EINTR (once the command handles a signal), 3 calls again by itself."""
    import select
    while True:
        try:
            return function(*arguments)
        except (IOError, OSError, select.error) as e:
            if not PY2 or e.args[0] != errno.EINTR:
                raise
