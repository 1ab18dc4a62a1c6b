"""How the command writes its own lines (not the run's): UTF-8 whatever the locale,
labels as JSON strings, counts in the singular where they are one."""

import json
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


def show(label):
    """A label as a JSON string: blanks, tabs and the empty label visible."""
    return json.dumps(compat.text(label), ensure_ascii=False)


def count(number, singular, plural=None):
    """"1 entry", "2 entries": a number with its noun."""
    if number == 1:
        return u"1 %s" % singular
    return u"%d %s" % (number, plural or singular + "s")
