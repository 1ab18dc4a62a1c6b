"""The quorvel command: reads the command line and hands it to a subcommand."""

import errno
import os
import sys

import quorvel_command
from quorvel_command import arguments, before_run, compat
from quorvel_command.output import error_line, guard_standard_output, to_null, write_line


def entry():
    """The installed command (the console script that pip writes calls it), and
    bin/quorvel: the command for the arguments of the process; exits with its status."""
    # The launcher's folder, which the host put first, is no place to look for the module.
    launcher = os.path.dirname(os.path.realpath(sys.argv[0]))
    if sys.path and os.path.realpath(sys.path[0] or os.curdir) == launcher:
        del sys.path[0]
    sys.exit(main(sys.argv[1:]))


def main(argv):
    """The command, for the arguments argv (without the program's name); its status."""
    stdout_closed = guard_standard_output()
    try:
        invocation = arguments.parse(argv)
    except arguments.ArgumentError as e:
        # A run that its first argument began may be a subcommand mistyped.
        hint = before_run.subcommand_hint(argv[0]) if e.command == "run" and argv[0] != "run" \
            else u""
        sys.stderr.write(arguments.USAGE[e.command])
        error_line(u"%s: %s%s" % (arguments.name_of(e.command), compat.text(e.message), hint))
        return 2
    command = invocation.command
    if command == "version":
        write_line(u"quorvel " + quorvel_command.version())
        return 0
    if command == "help" or invocation.help:
        topic = "help" if command == "help" and invocation.help else \
            invocation.topic if command == "help" else command
        sys.stdout.write(arguments.HELP[topic])
        return 0
    # A subcommand's module is imported where it runs: the start of a run (which starts
    # an interpreter of its own) doesn't wait for what labels and check read XML with.
    if command == "labels":
        from quorvel_command import labels
        return reading(lambda: labels.list_labels(invocation.arguments[0], invocation.json))
    given, reasons = before_run.refusals(invocation)
    if reasons:
        for reason in reasons:
            error_line(u"%s: refused: %s" % (arguments.name_of(command), reason))
        return 2
    if command == "check":
        from quorvel_command import check
        return reading(lambda: check.check(invocation.arguments[0], invocation.arguments[1],
                                           given, invocation.strict))
    from quorvel_command import run
    return run.run(invocation, given, stdout_closed)


def reading(subcommand):
    """Runs labels or check: they end quietly with 1 when their reader stops early (as
    `| head` does), and with 130 when interrupted."""
    try:
        return subcommand()
    except (IOError, OSError) as e:
        if e.errno != errno.EPIPE:
            raise
        # What standard output still buffers goes nowhere, rather than failing at exit.
        to_null(sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        error_line(u"quorvel: interrupted")
        return 130
