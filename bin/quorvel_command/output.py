"""How the command writes its own lines (not the run's): UTF-8 whatever the locale,
labels as JSON strings, counts in the singular where they are one; and a standard
output that the command was started without."""

import errno
import io
import os
import sys

from quorvel_command import compat


def write_line(text, stream=None):
    """One line of the command's own, to standard output or `stream`."""
    stream = stream or sys.stdout
    stream.flush()
    compat.write_bytes(stream, compat.encode(text) + b"\n")
    stream.flush()


def error_line(text):
    """One line on standard error, after what standard output holds so far."""
    try:
        sys.stdout.flush()
    except (AttributeError, IOError, OSError, ValueError):
        pass  # standard output closed: the line goes to standard error all the same
    write_line(text, sys.stderr)


def to_null(fd):
    """The null device in place of file descriptor `fd`: what goes there goes nowhere."""
    null = os.open(os.devnull, os.O_WRONLY)
    if null != fd:
        os.dup2(null, fd)
        os.close(null)


def guard_standard_output():
    """Where the command was started with its standard output closed, the null device
    takes its place (file descriptor 1): else the first file the run opens would get
    that number, and the lines printed would go into it. (Python 3 then has no
    sys.stdout at all: it gets one over the null device.) Returns whether it was
    closed."""
    try:
        os.fstat(1)
        return False
    except OSError as e:
        if e.errno != errno.EBADF:
            return False
    to_null(1)
    if sys.stdout is None:
        sys.stdout = io.open(1, "w", encoding="utf-8", closefd=False)
    return True


def show(label):
    """A label as a JSON string: blanks, tabs and the empty label visible."""
    return compat.json_string(compat.text(label))


def count(number, singular, plural=None):
    """"1 entry", "2 entries": a number with its noun."""
    if number == 1:
        return u"1 %s" % singular
    return u"%d %s" % (number, plural or singular + "s")
