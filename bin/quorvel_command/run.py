"""`quorvel run`: one relabeling run, by loading the module with its four arguments and
the command's standard output in place of the host's. A failed run ends with the
lines of failure.Stop on standard error (after the interpreter's traceback, when asked
for) and the status 1, or 130 when interrupted."""

import linecache
import os
import sys
import traceback

from quorvel_command import failure, progress
from quorvel_command.output import error_line

# The traceback frames of a failed run are in the file "quorvel", which has no source:
# an entry that the line cache never checks keeps it from showing the lines of another
# file of that name (this script, or one in the current folder).
NO_SOURCE = (0, None, [], "quorvel")


def wants_traceback(invocation):
    return invocation.traceback or os.environ.get("QUORVEL_TRACEBACK", "") not in ("", "0")


def run(invocation, labels, stdout_closed=False):
    """Performs the run; returns the command's status. `stdout_closed`: the command was
    started without a standard output."""
    in_dir, out_dir = invocation.arguments[:2]
    stdout = sys.stdout
    output = progress.RunOutput(stdout, not invocation.lines and progress.is_terminal(stdout),
                                stdout_closed)
    sys.argv[1:] = [in_dir, out_dir, labels.from_argument, labels.to_argument]
    linecache.cache["quorvel"] = NO_SOURCE
    error, interrupted = None, False
    sys.stdout = output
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
    finally:
        sys.stdout = stdout
        output.close()
    if error is None:
        return 0
    stop = failure.Stop(error, interrupted)
    shown = wants_traceback(invocation)
    if shown:
        traceback.print_exception(*error)
    for line in stop.lines(shown):
        error_line(line)
    return 130 if stop.interrupted else 1
