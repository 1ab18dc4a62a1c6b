"""What the command shows of the run's standard output, which it reads from the run's
child (run.py) as the bytes that the module printed:

- On a terminal the progress lines are drawn as one line, written anew in place with
  the position, total, stem, entries per second and time left; any other line (the
  closing lines) ends it and follows as the run printed it.
- Elsewhere, and with --lines, every line is passed on as the run wrote it.
- A write that fails (the reader went away, as `| head` does) never reaches the run:
  the command says once on standard error that standard output was closed, and the
  run goes on to its end without its lines.
"""

import errno
import re
import unicodedata

from quorvel_command import compat
from quorvel_command.output import error_line, to_null

PROGRESS = re.compile(u"^(\\d+)/(\\d+) (.*) (renamed|ignore)$", re.S)
# Lines that are all progress lines, each with its "\n".
ONLY_PROGRESS = re.compile(u"^(?:\\d+/\\d+ [^\\n]* (?:renamed|ignore)\\n)+$")
# The start of a progress line, which a stem that holds a line break cuts in two.
PROGRESS_START = re.compile(u"^\\d+/\\d+ ")
REDRAW = 0.1  # seconds between two drawings of the progress line, at most
RATE_AFTER = 0.5  # seconds of run before a rate means anything


def is_terminal(stream):
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, ValueError):
        return False


class RunOutput(object):
    """The run's standard output: draws on a terminal, passes lines on elsewhere."""

    def __init__(self, stream, draw, closed=False):
        self.stream = stream  # the command's standard output
        self.draw = draw
        self.lost = False  # standard output can't be written: the lines go nowhere
        self.rest = b""  # what the run wrote after its last "\n" so far
        self.cut = None  # a progress line so far, whose stem holds a line break (drawing)
        self.progress = None  # the last progress line: (k, total, stem, word)
        self.drawn = None  # the progress line standing on the terminal: (its text's width)
        self.drawn_progress = None
        self.start = self.drawn_at = compat.monotonic()
        if stream is None or closed:
            self.lose(None)

    # What the run wrote.

    def feed(self, data):
        """Bytes of the run's standard output, as they come."""
        data = self.rest + data
        end = data.rfind(b"\n") + 1
        self.rest = data[end:]
        if end:
            self.lines(compat.from_run(data[:end]))

    def lines(self, text):
        """Whole lines of the run, each with its "\n"."""
        if not self.draw:
            self.put(text)
            return
        lines = text.split("\n")[:-1]
        if self.cut is None and len(lines) > 2 and ONLY_PROGRESS.match(compat.text(text)):
            # Progress lines that came together: the last is drawn, and the first where it
            # is the run's first, as each would be if it came alone.
            lines = lines[:1] + lines[-1:] if self.progress is None else lines[-1:]
        for line in lines:
            self.end_line(line)

    def flush(self):
        if self.lost:
            return
        try:
            self.stream.flush()
        except (IOError, OSError, ValueError) as e:
            self.lose(e)

    # What the command calls.

    def close(self):
        """After the run: its last line ended, the drawn line too, everything flushed."""
        rest, self.rest = compat.from_run(self.rest), b""
        if self.draw:
            if rest:
                self.end_line(rest)
            if self.cut is not None:
                self.other_line(self.cut)
        elif rest:
            self.put(rest)
        self.end_drawing()
        self.flush()

    def end_drawing(self):
        """Ends the drawn line, as it stands after the latest progress line."""
        if self.progress is not None and self.drawn_progress != self.progress:
            self.draw_progress(compat.monotonic())
        if self.drawn is not None:
            self.put(u"\n")
            self.drawn = None
        self.flush()

    # Drawing.

    def end_line(self, line):
        """One line of the run, without its "\n"."""
        if self.cut is not None:
            line, self.cut = self.cut + "\n" + line, None
        text = compat.text(line)
        match = PROGRESS.match(text)
        if match is None and PROGRESS_START.match(text):
            self.cut = line  # the rest of its stem follows
            return
        if match is None:
            self.other_line(line)
            return
        k, total = int(match.group(1)), int(match.group(2))
        self.progress = (k, total, match.group(3), match.group(4))
        now = compat.monotonic()
        if k in (1, total) or now - self.drawn_at >= REDRAW:
            self.draw_progress(now)

    def other_line(self, line):
        """A line that is no progress line: it ends the drawn one and follows it."""
        self.cut = None
        self.end_drawing()
        self.put(line + "\n")

    def draw_progress(self, now):
        k, total, stem, word = self.progress
        elapsed = now - self.start
        if k == total:
            tail = u"%s, done in %s" % (rate(k, elapsed), duration(elapsed))
        elif elapsed >= RATE_AFTER:
            tail = u"%s, %s left" % (rate(k, elapsed), duration((total - k) * elapsed / k))
        else:
            tail = u""
        text = fit(u"%d/%d " % (k, total), visible(stem), u" " + word + (
            u"  " + tail if tail else u""), compat.terminal_width(self.stream) - 1)
        width = text_width(text)
        pad = u" " * max(0, (self.drawn or 0) - width)
        self.put(u"\r" + text + pad)
        self.flush()
        self.drawn, self.drawn_progress, self.drawn_at = width, self.progress, now

    # Writing, never failing.

    def put(self, text):
        if self.lost:
            return
        try:
            self.write(text)
        except (IOError, OSError, ValueError) as e:
            self.lose(e)

    def write(self, text):
        try:
            self.stream.write(text)
        except UnicodeEncodeError:
            # A name's bytes that the locale can't show go as they were; of several
            # lines, only the line that holds them.
            lines = lines_of(text)
            if len(lines) > 1:
                for line in lines:
                    self.write(line)
            else:
                compat.write_bytes(self.stream, compat.encode(text))

    def lose(self, error):
        """Standard output can't be written: said once; from now on the lines go
        nowhere, and so does what the stream still buffers."""
        self.lost = True
        if error is None or getattr(error, "errno", None) == errno.EBADF:
            why = u"standard output is closed"
        elif getattr(error, "errno", None) == errno.EPIPE:
            why = u"standard output was closed"
        else:
            why = u"standard output can't be written (%s)" % compat.text(error)
        error_line(u"quorvel: %s; the run goes on without its lines" % why)
        try:
            to_null(self.stream.fileno())
        except (AttributeError, IOError, OSError, ValueError):
            pass


def lines_of(text):
    """text cut after each "\n"."""
    parts = text.split("\n")
    return [part + "\n" for part in parts[:-1]] + ([parts[-1]] if parts[-1] else [])


def rate(k, elapsed):
    per_second = k / elapsed if elapsed > 0 else 0.0
    return (u"%.0f" if per_second >= 100 else u"%.1f") % per_second + u" entries/s"


def duration(seconds):
    """1:05, 1:02:03."""
    seconds = int(round(seconds))
    hours, rest = divmod(seconds, 3600)
    if hours:
        return u"%d:%02d:%02d" % (hours, rest // 60, rest % 60)
    return u"%d:%02d" % (rest // 60, rest % 60)


def visible(stem):
    """A stem as one line of a terminal: control characters as "?"."""
    return u"".join(u"?" if unicodedata.category(c) == "Cc" else c for c in compat.text(stem))


def char_width(c):
    if unicodedata.combining(c):
        return 0
    return 2 if unicodedata.east_asian_width(c) in ("W", "F") else 1


def text_width(text):
    return sum(char_width(c) for c in text)


def fit(head, stem, tail, columns):
    """head + stem + tail in `columns`, the middle of the stem left out where needed."""
    room = columns - text_width(head) - text_width(tail)
    if text_width(stem) > room:
        keep = max(0, room - 3)
        front, back = u"", u""
        for c in stem:
            if text_width(front) + char_width(c) > keep - keep // 2:
                break
            front += c
        for c in reversed(stem):
            if text_width(front) + text_width(back) + char_width(c) > keep:
                break
            back = c + back
        stem = front + u"..." + back
    line = head + stem + tail
    while text_width(line) > columns and line:
        line = line[:-1]
    return line
