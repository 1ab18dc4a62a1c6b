"""The labels of a run: FROM and TO as two "|" lists, or a mapping (-m OLD=NEW, --map
FILE) that the command turns into the module's two lists; and what makes them unfit
for a run.

The module takes exactly two lists, cut at every "|", a label mapping by its first
position in FROM. So a mapping's label can't hold "|", and the command refuses what the
run would take otherwise than meant: TO shorter than FROM, a label given two different
replacements, an empty label of a mapping.
"""

import codecs

from quorvel_command import compat, label_rules
from quorvel_command.output import count, show


class Refused(Exception):
    """Reasons not to start a run, each a line of text; the command exits with 2."""

    def __init__(self, reasons):
        Exception.__init__(self, reasons[0])
        self.reasons = reasons


class Labels(object):
    """FROM and TO as the module is given them (the host's strings), and as lists.
    `origins`: None for FROM TO as given, else {label: where the mapping gives it},
    each an Origin."""

    def __init__(self, from_argument, to_argument, origins=None):
        self.from_argument, self.to_argument = from_argument, to_argument
        self.from_labels = from_argument.split("|")
        self.to_labels = to_argument.split("|")
        self.origins = origins


class Origin(object):
    """Where a mapping gave a label: kind "-m", "csv" or "json"; the file's name."""

    def __init__(self, kind, name=None):
        self.kind, self.name = kind, name


def from_lists(from_argument, to_argument):
    """The Labels of FROM TO as given, or Refused."""
    labels = Labels(from_argument, to_argument)
    reasons = short_to(labels) + two_replacements(labels)
    if reasons:
        raise Refused(reasons)
    return labels


def short_to(labels):
    from_labels, to_labels = labels.from_labels, labels.to_labels
    if len(to_labels) >= len(from_labels):
        return []
    without = [u"%s (FROM position %d)" % (show(label), k)
               for k, label in enumerate(from_labels[len(to_labels):], len(to_labels) + 1)]
    return [u"TO has %s, FROM has %d: nothing replaces %s" % (
        count(len(to_labels), "label"), len(from_labels), ", ".join(without))]


def two_replacements(labels):
    from_labels, to_labels = labels.from_labels, labels.to_labels
    positions = {}
    for k, label in enumerate(from_labels):
        positions.setdefault(label, []).append(k)
    reasons = []
    for label, at in sorted(positions.items(), key=lambda item: item[1][0]):
        replaced = [k for k in at if k < len(to_labels)]
        if len(set(to_labels[k] for k in replaced)) > 1:
            reasons.append(u"%s is at FROM positions %s with different replacements: %s" % (
                show(label), ", ".join(str(k + 1) for k in at),
                ", ".join(u"%s (TO position %d)" % (show(to_labels[k]), k + 1)
                          for k in replaced)))
    return reasons


def from_mapping(options):
    """The Labels of the mapping given as (option, value) pairs, -m OLD=NEW and --map
    FILE in the order given, or Refused."""
    pairs, reasons = [], []
    for option, value in options:
        if option == "-m":
            pairs_of, problems = option_pair(value)
        else:
            pairs_of, problems = file_pairs(value)
        pairs.extend(pairs_of)
        reasons.extend(problems)
    replacement, order, origins = {}, [], {}
    for old, new, where, origin in pairs:
        problems = [u"%s (%s) %s" % (kind, where, why) for kind, label in [
            ("a label", old), ("a replacement", new)] for why in unfit(label)]
        reasons.extend(problems)
        if problems:
            continue
        if old not in replacement:
            replacement[old] = (new, where)
            order.append(old)
            origins[old] = origin
        elif replacement[old][0] != new:
            reasons.append(u"%s has two replacements: %s (%s) and %s (%s)" % (
                show(old), show(replacement[old][0]), replacement[old][1], show(new), where))
    if not pairs and not reasons:
        reasons.append(u"the mapping is empty: it names no label to replace")
    if reasons:
        raise Refused(reasons)
    return Labels("|".join(order), "|".join(replacement[old][0] for old in order), origins)


def unfit(label):
    """Why a label of a mapping can't be given to the run."""
    if not label:
        return [u"is empty"]
    if "|" in label:
        return [u"%s holds \"|\", which separates the labels that the run is given"
                % show(label)]
    return []


def option_pair(value):
    """-m OLD=NEW: ([(old, new, where, origin)], problems)."""
    where = u"-m %s" % compat.text(value)
    if value.count("=") != 1:
        return [], [u"%s: %s" % (where, u"no \"=\" between OLD and NEW" if "=" not in value
                                 else u"more than one \"=\", so OLD and NEW can't be told "
                                      u"apart (a label that holds \"=\" can be given in "
                                      u"--map FILE)")]
    old, new = value.split("=")
    return [(old, new, where, Origin("-m"))], []


def file_pairs(path):
    """--map FILE: ([(old, new, where, origin)], problems). A file named *.json, or whose text
    starts with "{" or "[", is JSON (an object); any other is CSV."""
    name = compat.text(path)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except (IOError, OSError) as e:
        return [], [u"--map %s can't be read (%s)" % (name, compat.text(e.strerror or e))]
    if data.startswith(codecs.BOM_UTF8):
        data = data[len(codecs.BOM_UTF8):]
    try:
        content = data.decode("utf-8")
    except UnicodeDecodeError as e:
        return [], [u"--map %s is not UTF-8 (byte 0x%02x at offset %d)"
                    % (name, bytearray(data[e.start:e.start + 1])[0], e.start)]
    if name.lower().endswith(u".json") or content.lstrip()[:1] in (u"{", u"["):
        return json_pairs(name, content)
    return csv_pairs(name, data)


class _Pairs(list):
    """A JSON object's members in the order written, duplicates kept."""


def json_pairs(name, content):
    import json
    try:
        members = json.loads(content, object_pairs_hook=_Pairs)
    except ValueError as e:
        return [], [u"--map %s is not a JSON object: %s" % (name, compat.text(e))]
    if not isinstance(members, _Pairs):
        return [], [u"--map %s is not a JSON object" % name]
    pairs, problems = [], []
    for old, new in members:
        where = u"%s, %s" % (name, show(old))
        if not isinstance(new, compat.text_type):
            problems.append(u"%s: the replacement is not a string" % where)
            continue
        pairs.append((label_rules.label_of_file(old), label_rules.label_of_file(new), where,
                      Origin("json", name)))
    return pairs, problems


def csv_pairs(name, data):
    import csv
    pairs, problems = [], []
    try:
        for row_number, row in enumerate(compat.csv_rows(data), 1):
            if not row:
                continue  # an empty line
            where = u"%s, row %d" % (name, row_number)
            if len(row) != 2:
                columns = count(len(row), "column")
                problems.append(u"%s: %s, 2 wanted (OLD,NEW)" % (where, columns))
                continue
            pairs.append((label_rules.label_of_file(row[0]),
                          label_rules.label_of_file(row[1]), where, Origin("csv", name)))
    except csv.Error as e:
        problems.append(u"--map %s is not CSV: %s" % (name, compat.text(e)))
    return pairs, problems


def suggestion(labels, like, pairs, replacing=False):
    """How to give the labels with `pairs` ([(old, new)]) added, written as the user
    gave the FROM label `like`: FROM and TO in full, as shell words; or -m options, or
    the rows or members of the file that holds `like`. With `replacing`, the first pair
    takes the place of `like`."""
    origin = labels.origins.get(like) if labels.origins else None
    pairs = [(compat.text(old), compat.text(new)) for old, new in pairs]
    if origin is None:
        from_labels = [compat.text(label) for label in labels.from_labels]
        to_labels = [compat.text(label) for label in labels.to_labels[:len(from_labels)]]
        if replacing:
            k = labels.from_labels.index(like)
            from_labels[k], to_labels[k] = pairs[0]
            pairs = pairs[1:]
        from_labels += [old for old, _ in pairs]
        to_labels += [new for _, new in pairs]
        return u"FROM %s TO %s" % (compat.shell_word(u"|".join(from_labels)),
                                   compat.shell_word(u"|".join(to_labels)))
    if origin.kind == "json":
        return u"%s in %s" % (u", ".join(u"%s: %s" % (show(old), show(new))
                                         for old, new in pairs), origin.name)
    if origin.kind == "-m" and not any(u"=" in old + new for old, new in pairs):
        return u" ".join(u"-m " + compat.shell_word(u"%s=%s" % pair) for pair in pairs)
    rows = u" and ".join(u"%s,%s" % (csv_cell(old), csv_cell(new)) for old, new in pairs)
    where = origin.name if origin.kind == "csv" else u"a --map file"
    return u"the row%s %s in %s" % (u"s" if len(pairs) > 1 else u"", rows, where)


def csv_cell(text):
    """A cell of a CSV row as the mapping file reads it: quoted where it holds a
    comma, a quote or a line break, or has blanks at either end (which a reader may
    take for layout)."""
    if any(c in text for c in u',"\r\n') or text != text.strip():
        return u'"%s"' % text.replace(u'"', u'""')
    return text
