"""The run in a child interpreter: the script that `quorvel run` starts under its own
interpreter, and its answer: what the script sends back about a failed run.

The script reads the request (the run's arguments, as JSON) from one inherited pipe,
makes sys.stdout the interpreter's own stream over the pipe that the command reads, and
loads the module with the arguments in sys.argv. A run that fails sends back on another
inherited pipe, as JSON, what the failure summary needs: the line of the traceback frame
"init quorvel" and the run state that failure.Stop reads from the frame's globals; the
exception's classes, message, errno, file names and parse position; the interpreter's
traceback, when asked for.

Why a child: the module takes its fastest paths while nothing can see its run, and a
standard output made of Python code (the command's drawing) could look at every line.
So during the run the child runs no Python code of its own: no hook, thread, signal
handler (SIGINT keeps the interpreter's own), gc callback or wrapper of any function.

Runs on Python 2.7 and 3, as a script: it imports nothing of the command's package,
whose folder is not on sys.path in the child (nor is the script's own).
"""

import json
import os
import signal
import sys

PY2 = str is bytes
FRAME = "init quorvel"

# The traceback frames of a failed run are in the file "quorvel", which has no source:
# an entry that the line cache never checks keeps it from showing the lines of another
# file of that name (the command's script, or one in the current folder).
NO_SOURCE = (0, None, [], "quorvel")

# The values of the run state that the failure summary reads from the frame's globals;
# of `names`, only the failing entry's name is sent, as `entry_name`.
STATE = ("i", "num", "basename", "out_dir", "jpg_in_dir", "xml_in_dir", "jpg_out_dir",
         "xml_out_dir")

# What the failure summary reads of an exception, where it has it.
ATTRIBUTES = ("errno", "strerror", "filename", "filename2", "position")

# The modules besides the host's built-ins whose exceptions the failure summary tells
# apart: the command imports them to rebuild an answer's exception of their classes.
KNOWN = ("shutil", "xml.etree.ElementTree")


# Values as JSON, both ways: 2.7's byte strings (paths, names, labels) come back as byte
# strings, text as text (on 3 with its undecodable bytes' escapes).

def encode(value):
    if isinstance(value, bytes):
        return {"bytes": value.decode("latin-1")}
    if isinstance(value, (list, tuple)):
        return [encode(item) for item in value]
    if isinstance(value, dict):
        return dict((key, encode(item)) for key, item in value.items())
    return value


def decode(value):
    if isinstance(value, list):
        return [decode(item) for item in value]
    if isinstance(value, dict):
        if list(value) == ["bytes"]:
            return value["bytes"].encode("latin-1")
        return dict((key, decode(item)) for key, item in value.items())
    return value


def as_json(value):
    return json.dumps(encode(value), sort_keys=True).encode("ascii")


def from_json(data):
    return decode(json.loads(data.decode("ascii")))


def read_all(fd):
    chunks = []
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


# The child's side.

def main(requests, answers):
    """The child, given the numbers of the pipes it reads its request from and writes
    its answer to."""
    data = read_all(requests)
    os.close(requests)
    if not data:
        return 0  # the command looked at the entries, and refused the run
    request = from_json(data)
    # Like `python -c "import quorvel"` without the current folder: this script's folder
    # is no place to look for the module (Python puts it first, unless isolated).
    if not (getattr(sys.flags, "isolated", 0) or getattr(sys.flags, "safe_path", False)):
        del sys.path[0]
    standard_output(request["line_buffered"])
    if request["traceback"]:
        # Before the run, which may leave no room to import it afterwards (no memory, no
        # file descriptor left); a run that shows no traceback doesn't pay for it.
        import traceback  # noqa: F401
    sys.argv[:] = request["argv"]
    error, interrupted = load()
    if error is None:
        return 0
    try:
        write_all(answers, as_json(answer(error, interrupted, request["traceback"])))
    except (IOError, OSError):
        pass  # the command is gone: nobody to tell
    return 1


def standard_output(line_buffered):
    """sys.stdout, the interpreter's own stream over the pipe: line by line where the
    command shows the lines as they come (a terminal), else in blocks as the interpreter
    writes to any pipe. On 3 in UTF-8, a name's undecodable bytes written as they were
    (the command reads the lines as such)."""
    if PY2:
        if line_buffered:
            sys.stdout = os.fdopen(1, "w", 1)
    else:
        sys.stdout.reconfigure(encoding="utf-8", errors="surrogateescape",
                               line_buffering=line_buffered)


def load():
    """Loads the module, which is the run: (sys.exc_info() of its failure or None,
    whether it was interrupted)."""
    error, interrupted = None, False
    try:
        try:
            import quorvel  # noqa: F401  (loading it is the run)
        except Exception:
            error = sys.exc_info()
    except KeyboardInterrupt:
        # The interrupt ends the run, or comes just after the run's own exception
        # (2.7 raises a pending interrupt at the next instruction): then that one
        # tells where the run stopped.
        interrupted = True
        error = error or sys.exc_info()
    # The run is over: a Ctrl-C from now on (the command passes one on when it alone
    # got it) stops nothing more.
    while True:
        try:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            return error, interrupted
        except KeyboardInterrupt:
            interrupted = interrupted or error is not None


def answer(error, interrupted, with_traceback):
    """What the child sends back about the failed run of sys.exc_info() `error`."""
    kind, exception, tb = error
    line, state = None, {}
    while tb is not None:
        if tb.tb_frame.f_code.co_name == FRAME:
            line, state = tb.tb_lineno, run_state(tb.tb_frame.f_globals)
        tb = tb.tb_next
    shown = None
    if with_traceback:
        import linecache
        import traceback
        linecache.cache["quorvel"] = NO_SOURCE
        shown = "".join(traceback.format_exception(kind, exception, error[2]))
    return {"line": line, "state": state, "interrupted": interrupted,
            "exception": described(exception), "traceback": shown}


def run_state(names):
    """Of the frame's globals `names`, what the failure summary reads."""
    state = dict((name, names[name]) for name in STATE
                 if name in names and plain(names[name]))
    entries, i = names.get("names"), names.get("i")
    if isinstance(entries, list) and isinstance(i, int) and 0 <= i < len(entries) \
            and plain(entries[i]):
        state["entry_name"] = entries[i]
    return state


def plain(value):
    """Whether a value goes as JSON: a string, number, None or a tuple of such."""
    return value is None or isinstance(value, (bool, int, type(2 ** 64), float, bytes,
                                               type(u""))) or \
        isinstance(value, tuple) and all(plain(item) for item in value)


def described(exception):
    """What the failure summary reads of an exception."""
    classes = [[cls.__module__, cls.__name__] for cls in type(exception).__mro__
               if issubclass(cls, BaseException)]
    record = {"classes": classes, "text": text_of(exception)}
    for name in ATTRIBUTES:
        value = getattr(exception, name, None)
        if value is not None and plain(value):
            record[name] = value
    return record


def text_of(exception):
    """The exception's message as text, as the command's compat.text makes it."""
    try:
        if not PY2:
            return str(exception)
        try:
            return unicode(exception)  # noqa: F821
        except UnicodeError:
            return str(exception).decode("utf-8", "replace")
    except Exception:
        return u""


# The command's side.

class Answer(object):
    """A failed run, as the child's answer tells it: `exception` stands for the run's (the
    same classes, message and attributes), `line` and `state` are the frame's."""

    def __init__(self, data):
        record = from_json(data)
        self.line, self.state = record["line"], record["state"]
        self.interrupted, self.traceback = record["interrupted"], record["traceback"]
        self.exception = standing_in(record["exception"])


def standing_in(record):
    """An exception of the run's class where the command knows that class (the host's
    own, or of a module in KNOWN), else of its nearest known base, under the run's class
    name: isinstance and the message tell what they would of the run's exception."""
    base = BaseException
    for module, name in record["classes"]:
        if module in KNOWN:
            __import__(module)
        found = getattr(sys.modules.get(module), name, None)
        if isinstance(found, type) and issubclass(found, BaseException):
            base = found
            break
    text = record["text"]
    members = {"__module__": record["classes"][0][0]}
    if PY2:
        members.update(__str__=lambda self: text.encode("utf-8"),
                       __unicode__=lambda self: text)
    else:
        members.update(__str__=lambda self: text)
    cls = type(str(record["classes"][0][1]), (base,), members)
    exception = cls.__new__(cls)
    for name in ATTRIBUTES:
        if name in record:
            value = record[name]
            setattr(exception, name, tuple(value) if isinstance(value, list) else value)
    return exception


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2])))
