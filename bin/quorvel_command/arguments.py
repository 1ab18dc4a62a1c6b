"""The command line: which subcommand, its arguments and options, and the usage texts.

A first argument `run`, `labels`, `check` or `help` always names a subcommand; any other
first argument begins a run, `quorvel IN OUT FROM TO` (a dataset named `check` is
`./check`). Options may stand anywhere before `--`; what follows `--` is an argument even
where it starts with "-". Nothing here touches the file system.
"""

COMMANDS = ("run", "labels", "check", "help")

USAGE = {
    None: """\
usage: quorvel [run] IN OUT FROM TO [--lines] [--traceback] [--jobs N]
                     [--force] [--quiet] [--report FILE]
       quorvel [run] IN OUT (-m OLD=NEW | --map FILE)... [the same options]
       quorvel labels IN [--json]
       quorvel check IN OUT FROM TO [--strict]
       quorvel check IN OUT (-m OLD=NEW | --map FILE)... [--strict]
       quorvel help [run | labels | check]
       quorvel --version (or -V)
""",
    "run": """\
usage: quorvel [run] IN OUT FROM TO [--lines] [--traceback] [--jobs N]
                     [--force] [--quiet] [--report FILE]
       quorvel [run] IN OUT (-m OLD=NEW | --map FILE)... [the same options]
""",
    "labels": """\
usage: quorvel labels IN [--json]
""",
    "check": """\
usage: quorvel check IN OUT FROM TO [--strict]
       quorvel check IN OUT (-m OLD=NEW | --map FILE)... [--strict]
""",
    "help": """\
usage: quorvel help [run | labels | check]
""",
}

LABELS_TO_REPLACE = """\
  FROM TO       the labels to replace and their replacements, two lists
                separated by "|": the label at position k of FROM becomes the
                label at position k of TO
  -m OLD=NEW    the same as a mapping: OLD becomes NEW (repeatable), in place of
                FROM TO
  --map FILE    the mapping from a file in UTF-8: a JSON object {"OLD": "NEW"}
                (FILE.json, or a text that starts with "{"), or else CSV rows
                OLD,NEW without a header (a label that holds a comma is quoted)
"""

REFUSED = """\
A run is refused before it starts (status 2, nothing written) when OUT is IN
or lies in IN/Annotations or IN/JPEGImages, when TO has fewer labels than
FROM, when a label has two different replacements, and when a label of a
mapping is empty or holds "|".
"""

HELP = {
    None: USAGE[None] + """
Relabels the dataset IN (IN/JPEGImages/*.jpg, IN/Annotations/*.xml) into OUT:
every <name> label listed in FROM becomes the label at the same position of TO.
FROM and TO are lists separated by "|"; -m OLD=NEW and --map FILE give the
labels as a mapping instead. Changed documents are written anew, unchanged ones
copied, every image copied; one line per document, then a total.

  run ...      the run (the word may be left out)
  labels IN    the labels that the documents of IN hold, most frequent first
  check ...    whether the run would go through, and what it would change;
               it writes nothing
  help CMD     the arguments and options of a subcommand

examples:
  quorvel labels voc
  quorvel check voc voc-relabeled -m car=vehicle -m truck=vehicle
  quorvel voc voc-relabeled "car|Car|truck" "vehicle|vehicle|vehicle"

Exit status: 0 after a complete run, 1 after a failed one, 2 when the arguments
are wrong or the run is refused before it starts (nothing is written then), 130
when interrupted. labels: 0, or 1 when a document can't be read. check: 0 when
the run would go through, 1 when it would stop (with --strict also when a label
of FROM is never seen or a variant of it stays as it is).
""",
    "run": USAGE["run"] + """
Relabels IN into OUT: one run. The word run may be left out when IN is none of
run, labels, check and help.

  IN            the dataset: IN/Annotations/*.xml and IN/JPEGImages/*.jpg
  OUT           the output root; it and its two folders are made where missing
""" + LABELS_TO_REPLACE + """\
  --lines       every progress line as the run prints it, also on a terminal
                (elsewhere they always are)
  --traceback   after a failed run, the interpreter's traceback too
                (or QUORVEL_TRACEBACK=1)
  --jobs N      N workers for the entries ahead of the current one; 1 runs
                one entry at a time (or QUORVEL_JOBS=N; by default the cores,
                at most 8)
  --force       run even where the look at the entries shows that the run
                would stop halfway (see below)
  --quiet, -q   nothing on standard error but errors: no warning, no summary
  --report FILE the summary as JSON in FILE, of a complete run or of a stop
  --            what follows is an argument, even where it starts with "-"

Standard output holds the run's own lines. After a complete run, standard
error holds a summary: for each label mapped, the elements and documents
changed; the documents written and copied, the images copied; the labels of
FROM that no document holds; the time taken. (quorvel check is the dry run.)

On a terminal the progress is one line, drawn anew for each entry, with the
rate and the time left. A failed run ends with where it stopped, the likely
cause, and what stands in OUT.

""" + REFUSED + """Before the run, every entry is looked at as cheaply as the listing and a
stat allow: where an entry has no regular <stem>.xml in Annotations (a stray
file such as .DS_Store or classes.txt, a subfolder) or no regular <stem>.jpg
in JPEGImages, the run would stop there with OUT half written, so it is
refused too (status 2), naming the first such entry; --force runs anyway.

Exit status: 0 after a complete run, 1 after a failed one, 2 with wrong
arguments or a refused run, 130 when interrupted.
""",
    "labels": USAGE["labels"] + """
The labels that the <name> elements of IN's documents hold, most frequent first,
each with where its elements sit: under <object>, under <part>, or elsewhere
(such as <owner>), which a run changes too; notes name the labels that differ
only in case, blanks or Unicode form, which a run tells apart. Writes nothing.

  IN            the dataset
  --json        the same as one JSON object, for scripts

Exit status: 0, or 1 when a document can't be read (named on standard error).
""",
    "check": USAGE["check"] + """
Reads the dataset as the run would and writes nothing: whether the run would go
through, where it would stop (with the line the run would report), and what it
would change, in labels and in the bytes of the documents it rewrites; with
warnings about what the run would do unasked, such as leave alone a label that
differs from one of FROM only in case, blanks or Unicode form.

  IN OUT        as for the run
""" + LABELS_TO_REPLACE + """\
  --strict      fail (status 1) also where a label of FROM is never seen, or a
                label that differs from it only in case, blanks or Unicode
                form stays as it is

Warnings name a replacement with blanks at either end, or one that differs
only in case or blanks from a label that the dataset holds; and an OUT whose
file system lacks the room (bytes or inodes) for what the run would write.

""" + REFUSED + """
Exit status:
  0  the run would go through (warnings may stand)
  1  the run would stop (the lines say where); with --strict also where a
     label of FROM is never seen or a variant of it stays as it is
  2  wrong arguments, or a run that is refused before it starts
""",
    "help": USAGE["help"] + """
The arguments and options of a subcommand, or an overview of the command.

  quorvel help          the overview (also quorvel -h)
  quorvel help run      the run: quorvel [run] IN OUT FROM TO
  quorvel help labels   the labels of a dataset
  quorvel help check    whether a run would go through
""",
}

# Each subcommand's options: option -> (attribute, takes a value).
OPTIONS = {
    "run": {"-m": ("mapping", True), "--map": ("mapping", True), "--lines": ("lines", False),
            "--traceback": ("traceback", False), "--jobs": ("jobs", True),
            "--force": ("force", False), "--quiet": ("quiet", False), "-q": ("quiet", False),
            "--report": ("report", True)},
    "check": {"-m": ("mapping", True), "--map": ("mapping", True), "--strict": ("strict", False)},
    "labels": {"--json": ("json", False)},
    "help": {},
}

VALUE_NAMES = {"-m": "OLD=NEW", "--map": "FILE", "--jobs": "N", "--report": "FILE"}

# Options that a subcommand doesn't have, and what a user who gives them means.
MEANT = {("run", "--dry-run"): "the dry run is the subcommand check: quorvel check IN OUT ...",
         ("run", "-n"): "the dry run is the subcommand check: quorvel check IN OUT ...",
         ("check", "--force"): "--force is the run's",
         ("check", "--dry-run"): "check is the dry run already"}

POSITIONAL = {
    "run": ("IN", "OUT", "FROM", "TO"),
    "check": ("IN", "OUT", "FROM", "TO"),
    "labels": ("IN",),
}


class ArgumentError(Exception):
    """A wrong invocation: the usage of `command` and one line saying what is wrong."""

    def __init__(self, command, message):
        Exception.__init__(self, message)
        self.command, self.message = command, message


class Invocation(object):
    """What the command line asks for."""

    def __init__(self, command):
        self.command = command  # "run", "labels", "check", "help", "version"
        self.arguments = []  # the positional arguments, as given
        self.mapping = []  # (option, value) of each -m and --map, in order
        self.lines = self.traceback = self.json = False
        self.force = self.quiet = self.strict = False
        self.report = None  # --report FILE
        self.jobs = None  # --jobs N, as a number
        self.help = False  # -h or --help: the subcommand's help
        self.topic = None  # help's subcommand


def parse(argv):
    """The Invocation of the command line argv (without the program's name), or
    ArgumentError."""
    if not argv:
        raise ArgumentError(None, "no arguments given")
    first = argv[0]
    if first in ("-h", "--help"):
        return Invocation("help")
    if first in ("--version", "-V"):
        if len(argv) > 1:
            raise ArgumentError(None, "%s takes no arguments" % first)
        return Invocation("version")
    command, rest = (first, argv[1:]) if first in COMMANDS else ("run", argv)
    invocation = Invocation(command)
    options = OPTIONS[command]
    k = 0
    while k < len(rest):
        argument = rest[k]
        k += 1
        if argument == "--":
            invocation.arguments.extend(rest[k:])
            break
        if argument in ("-h", "--help"):
            invocation.help = True
            return invocation
        if not argument.startswith("-") or argument == "-":
            invocation.arguments.append(argument)
            continue
        name, value = argument, None
        if argument.startswith("--") and "=" in argument:
            name, value = argument.split("=", 1)
        elif not argument.startswith("--") and len(argument) > 2:
            name, value = argument[:2], argument[2:]  # -mOLD=NEW
        if name not in options:
            meant = MEANT.get((command, name))
            if name in ("-V", "--version"):
                meant = "%s stands alone: quorvel %s" % (name, name)
            raise ArgumentError(command, "unknown option %s%s" % (
                name, "; " + meant if meant else ""))
        attribute, takes_value = options[name]
        if not takes_value:
            if value is not None:
                raise ArgumentError(command, "%s takes no value" % name)
            setattr(invocation, attribute, True)
            continue
        if value is None:
            if k == len(rest):
                raise ArgumentError(command, "%s needs a value, %s" % (name, VALUE_NAMES[name]))
            value = rest[k]
            k += 1
        if attribute == "report":
            invocation.report = value
            continue
        if attribute == "jobs":
            if not value.isdigit() or int(value) < 1:
                raise ArgumentError(command, "--jobs needs a number of workers, 1 or more, "
                                             "not %s" % value)
            invocation.jobs = int(value)
            continue
        invocation.mapping.append((name, value))
    check_arguments(invocation)
    return invocation


def check_arguments(invocation):
    """ArgumentError where the positional arguments don't fit the subcommand."""
    command, given = invocation.command, invocation.arguments
    if command == "help":
        if len(given) > 1 or (given and given[0] not in POSITIONAL):
            raise ArgumentError(command, "help takes one of run, labels, check, or nothing")
        invocation.topic = given[0] if given else None
        return
    names = POSITIONAL[command]
    if invocation.mapping:
        if len(given) > 2:
            raise ArgumentError(command, "FROM TO and a mapping (-m, --map) can't be given "
                                         "together: %d arguments given, IN OUT wanted"
                                         % len(given))
        names = names[:2]
    if len(given) < len(names):
        missing = names[len(given):]
        raise ArgumentError(command, "%s %s missing (%s)%s" % (
            words(missing), "is" if len(missing) == 1 else "are",
            "given: " + " ".join(names[:len(given)]) if given else "no arguments given",
            mapping_hint(given) if len(given) == 3 else ""))
    if len(given) > len(names):
        extra = given[len(names):]
        raise ArgumentError(command, "%s too many: %s (%s wanted)" % (
            "one argument" if len(extra) == 1 else "%d arguments" % len(extra),
            " ".join("'%s'" % a for a in extra), " ".join(names)))


def mapping_hint(given):
    """"; to map OLD to NEW: -m OLD=NEW" where a lone OLD=NEW stands as FROM."""
    if given[2].count("=") != 1 or given[2].startswith("="):
        return ""
    return "; to map %s to %s: -m %s" % (tuple(given[2].split("=")) + (given[2],))


def words(names):
    """"IN", "IN and OUT", "OUT, FROM and TO"."""
    names = list(names)
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def name_of(command):
    """How the command names itself in a line about an invocation."""
    return "quorvel" if command in (None, "run") else "quorvel " + command
