"""`quorvel run`: one relabeling run, by loading the module with its four arguments in a
child interpreter (child.py): the one that the command runs under, with the same options
and environment. The child's standard output is a pipe that the command reads and shows
(progress.RunOutput); its standard error is the command's. A failed run ends with the
lines of failure.Stop on standard error (after the interpreter's traceback, when asked
for) and the status 1, or 130 when interrupted. A child ended by a signal ends the
command by the same signal.
"""

import os
import resource
import select
import signal
import subprocess
import sys
import time

from quorvel_command import child, compat, look, progress, summary
from quorvel_command.output import error_line

# Seconds that a Ctrl-C which reached the command alone takes to reach the child (see
# Signals).
GRACE = 0.5
# Seconds that the lines of a run shown as they come (on a terminal, where the child
# writes each line as it prints it) gather between two reads: one wake-up of the command
# for many lines. (A wake-up for each line made a run of 20,000 entries drawn on a
# terminal 14% slower, with 38% more processor time, on 3.12. The drawing is redrawn
# every progress.REDRAW seconds at most.)
GATHER = 0.02


def wants_traceback(invocation):
    return invocation.traceback or os.environ.get("QUORVEL_TRACEBACK", "") not in ("", "0")


def run(invocation, labels, stdout_closed=False):
    """Performs the run; returns the command's status. `stdout_closed`: the command was
    started without a standard output.

    The look at the entries (look.py) is made while the child interpreter starts, which
    waits for its request: a run that the look refuses is never asked for, and the
    look costs the run's time only where it takes longer than that start."""
    seen = summary.Lines()
    try:
        return carry_out(invocation, labels, stdout_closed, seen)
    finally:
        if seen.counter is not None:
            seen.counter.drop()  # its counts, where wanted, are taken by now


def carry_out(invocation, labels, stdout_closed, seen):
    in_dir, out_dir = invocation.arguments[:2]
    started = compat.monotonic()
    found = []

    def meanwhile():
        found.append(look.look(in_dir))
        return invocation.force or not look.refusal(found[0])
    terminal = progress.is_terminal(sys.stdout)
    output = progress.RunOutput(sys.stdout, not invocation.lines and terminal, stdout_closed)
    shown = wants_traceback(invocation)
    request = {"argv": [sys.argv[0], in_dir, out_dir, labels.from_argument,
                        labels.to_argument],
               "line_buffered": terminal, "traceback": shown}
    environment = None
    if invocation.jobs is not None:  # the module reads it from its environment
        environment = dict(os.environ, QUORVEL_JOBS=str(invocation.jobs))
    with Signals() as signals:
        try:
            process, answers = start(request, environment, meanwhile)
        except (IOError, OSError) as e:  # no child: nothing ran
            output.close()
            # (there is no traceback to show)
            return stopped(invocation, e, None, None, False, True,
                           (labels, seen, found and found[0], started))
        if process is None:
            output.close()
            return refused(look.refusal(found[0]))
        if not invocation.quiet or invocation.report:
            seen.counter = summary.Counter(labels, found[0], os.path.join(in_dir, "Annotations"))
        signals.child = process
        try:
            data = follow(process, answers, output, signals, GATHER if terminal else 0, seen)
        finally:
            os.close(answers)
            process.stdout.close()
            status = process.wait()
            signals.ended = True
    output.close()
    if signals.ending is not None:
        die_of(signals.ending)  # as the command would have, however the child ended
    try:
        answer = child.Answer(data) if data else None
    except (ValueError, KeyError, IndexError, TypeError):
        answer = None  # part of an answer: the child was cut short
    done = (labels, seen, found[0], started)
    if answer is None:
        status = ended(status)
        if status == 0:
            said(invocation, summary.Summary(True, None, seen, counted(invocation, done),
                                             compat.monotonic() - started, seen.total))
        elif invocation.report:
            summary.write_report(invocation.report, summary.Summary(
                False, None, seen, None, compat.monotonic() - started, seen.total))
        return status
    if shown and answer.traceback:
        sys.stderr.write(answer.traceback)
    return stopped(invocation, answer.exception, answer.line, answer.state, answer.interrupted,
                   shown, done)


def counted(invocation, done):
    """The labels counted in the rewritten documents (summary.Tally), where anything
    shows them; else None."""
    seen = done[1]
    return seen.counter.finish() if seen.counter is not None else None


def said(invocation, run_summary):
    """The summary on standard error (unless --quiet) and in the report."""
    if not invocation.quiet:
        for text in run_summary.text_lines():
            error_line(text)
    if invocation.report:
        summary.write_report(invocation.report, run_summary)


def stopped(invocation, exception, line, state, interrupted, traceback_shown, done):
    """Says where and why the run stopped (failure.Stop), and writes the report where
    asked; returns the status."""
    from quorvel_command import failure  # here: it and its imports are no part of every start
    stop = failure.Stop(exception, line, state, interrupted)
    for text in stop.lines(traceback_shown):
        error_line(text)
    if invocation.report:
        labels, seen, found, started = done
        summary.write_report(invocation.report, summary.Summary(
            False, stop, seen, counted(invocation, done), compat.monotonic() - started,
            stop.total))
    return 130 if stop.interrupted else 1


def refused(lines):
    """Says why the run was refused before it started; the status 2."""
    error_line(u"quorvel: refused: " + lines[0])
    for line in lines[1:]:
        error_line(u"quorvel: " + line)
    return 2


def start(request, environment=None, meanwhile=None):
    """Starts the child and gives it the request: (its Popen, the pipe of its answer).
    `environment`: the child's, where it isn't the command's. `meanwhile`: called while
    the child starts; where it says no, the child gets no request and ends, and the
    answer is (None, None)."""
    requests, answers = os.pipe(), os.pipe()
    theirs, ours = (requests[0], answers[1]), (requests[1], answers[0])
    try:
        for fd in ours:
            compat.private(fd)
        argv = [sys.executable] + interpreter_options() + [script()] + [str(fd) for fd in theirs]
        process = compat.start_child(argv, theirs, stdout=subprocess.PIPE, env=environment)
    except BaseException:
        for fd in ours:
            os.close(fd)
        raise
    finally:
        for fd in theirs:
            os.close(fd)
    try:
        go_on = meanwhile is None or meanwhile()
    except BaseException:
        os.close(ours[0])
        os.close(ours[1])
        process.wait()
        raise
    if not go_on:
        os.close(ours[0])  # an empty request: the child ends without the run
        os.close(ours[1])
        process.stdout.close()
        process.wait()
        return None, None
    data = child.as_json(request)
    try:
        while data:
            data = data[compat.retrying(os.write, ours[0], data):]
    except (IOError, OSError):
        pass  # the child ended before it read the request: its status says how
    os.close(ours[0])
    return process, ours[1]


def interpreter_options():
    """The options of the interpreter that runs the command (-E, -s, -I, -W, -X, ...), as
    the child's are to be: the host's own list of them."""
    options = getattr(subprocess, "_args_from_interpreter_flags", None)
    return options() if options else []


def script():
    """The child's script: child.py, where the package was imported from its .pyc."""
    base = os.path.splitext(os.path.abspath(child.__file__))[0]
    return base + ".py" if os.path.exists(base + ".py") else os.path.abspath(child.__file__)


def follow(process, answers, output, signals, gather, seen):
    """Shows the run's lines as they come, `gather` seconds apart at least, until the
    child has closed its standard output and the pipe of its answer; returns the answer
    (nothing after a complete run)."""
    lines = process.stdout.fileno()
    answer, reading = [], [lines, answers]
    while reading:
        for fd in compat.retrying(select.select, reading, [], [])[0]:
            data = compat.retrying(os.read, fd, 65536)
            if fd == lines and data:
                output.feed(data)
                seen.feed(data)
                time.sleep(gather)
                continue
            signals.heard = True  # the child is past the run
            if data:
                answer.append(data)
            else:
                reading.remove(fd)
    return b"".join(answer)


def ended(status):
    """The command's status, for a child that sent no answer."""
    if status < 0:
        die_of(-status)
        return 128 - status
    if status != 0:
        error_line(u"quorvel: the run ended with status %d, without saying where" % status)
    return status


def die_of(number):
    """Ends the command by a signal (the one that ended the child, or that the command
    was sent to end by), so that its parent (a shell) sees what ended the run; without a
    core file of the command's own."""
    try:
        resource.setrlimit(resource.RLIMIT_CORE,
                           (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    except (ValueError, OSError, resource.error):
        pass
    try:
        signal.signal(number, signal.SIG_DFL)
    except (ValueError, OSError, RuntimeError):
        pass  # SIGKILL: no handler but the default
    os.kill(os.getpid(), number)


class Signals(object):
    """While the child runs, the command passes on to it what would have ended a run in
    the command's own process, and waits for it to end:

    - A Ctrl-C on a terminal reaches both, and stops the child's run with a
      KeyboardInterrupt. An interrupt sent to the command alone is passed on GRACE
      seconds later, where by then the child has neither ended nor begun to answer (so
      that a second one doesn't cut its answer short).
    - SIGTERM and SIGHUP are passed on at once: they end the child as they come, and
      the command by the same signal once the child has ended.

    A signal that the command was started to ignore is left so; the child ignores it
    too."""

    def __init__(self):
        self.child = None  # the child's Popen, once it is started
        self.heard = False  # the child has answered or closed its standard output
        self.ended = False  # the child has ended and been waited for
        self.ending = None  # the signal that the command was sent to end by
        self.previous = {}

    def __enter__(self):
        for number, handler in [(signal.SIGINT, self.interrupted), (signal.SIGTERM, self.pass_on),
                                (signal.SIGHUP, self.pass_on), (signal.SIGALRM, self.alarm)]:
            previous = signal.getsignal(number)
            if previous == signal.SIG_IGN and number != signal.SIGALRM:
                continue
            self.previous[number] = signal.SIG_DFL if previous is None else previous
            signal.signal(number, handler)
        return self

    def __exit__(self, *error):
        signal.setitimer(signal.ITIMER_REAL, 0)
        for number, previous in self.previous.items():
            signal.signal(number, previous)

    def interrupted(self, number, frame):
        if signal.getitimer(signal.ITIMER_REAL)[0] == 0:
            signal.setitimer(signal.ITIMER_REAL, GRACE)

    def alarm(self, number, frame):
        if self.child is None:
            signal.setitimer(signal.ITIMER_REAL, GRACE)
        elif not self.heard:
            self.send(signal.SIGINT)

    def pass_on(self, number, frame):
        if self.child is None:
            die_of(number)  # no child yet: the command ends as it would have
        self.ending = number
        self.send(number)

    def send(self, number):
        if self.child is not None and not self.ended:
            try:
                os.kill(self.child.pid, number)
            except OSError:
                pass
