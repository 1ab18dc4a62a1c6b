"""What the command makes sure of before `run` and `check`: the labels fit a run, and
OUT is neither IN nor inside the folders that the run reads. A run that breaks one of
these can only fail, or change its own input (OUT equal to IN rewrites the first changed
document in place, then stops), so it is refused and nothing is written. A run is also
refused when IN has no Annotations folder: it would make OUT's folders, then stop at
once (check predicts that stop instead)."""

import os

from quorvel_command import arguments, compat, mapping


def labels_of(invocation):
    """The run's Labels, from FROM TO or from the mapping; or mapping.Refused."""
    if invocation.mapping:
        return mapping.from_mapping(invocation.mapping)
    return mapping.from_lists(invocation.arguments[2], invocation.arguments[3])


def out_problems(in_dir, out_dir):
    """Why OUT can't be the output of a run from IN (text lines); symlinks resolved. An
    empty IN or OUT is left to the run, which stops on it at once."""
    if not in_dir or not out_dir:
        return []
    real_out = os.path.realpath(out_dir)
    shown = compat.text(out_dir) if in_dir == out_dir else \
        u"%s and %s are the same folder" % (compat.text(in_dir), compat.text(out_dir))
    if real_out == os.path.realpath(in_dir) or same_folder(in_dir, out_dir):
        return [u"OUT is IN (%s): the run would copy each file onto "
                u"itself, after rewriting a changed document in place" % shown]
    for folder in ("Annotations", "JPEGImages"):
        inside = os.path.realpath(os.path.join(in_dir, folder))
        if real_out == inside or real_out.startswith(inside.rstrip(os.sep) + os.sep):
            return [u"OUT (%s) lies inside IN/%s: the run would write into what it reads"
                    % (compat.text(out_dir), folder)]
    return []


def in_problems(in_dir):
    """Why a run from IN could only stop before its first entry, having made OUT."""
    annotations = os.path.join(in_dir, "Annotations")
    if os.path.isdir(annotations):
        return []
    return [u"IN has no Annotations folder (%s)%s" % (
        compat.text(annotations), parent_hint(in_dir) or subcommand_hint(in_dir))]


def parent_hint(in_dir):
    """"; IN is the Annotations folder of a dataset: did you mean voc?" where IN is
    itself a dataset's Annotations or JPEGImages folder; else nothing."""
    real = os.path.realpath(in_dir)
    folder, name = os.path.split(real)
    if name not in ("Annotations", "JPEGImages") or \
            not os.path.isdir(os.path.join(folder, "Annotations")):
        return u""
    parent = os.path.dirname(in_dir.rstrip(os.sep)) or os.curdir
    if os.path.realpath(parent) != folder:
        parent = folder
    return u"; IN is the %s folder of a dataset: did you mean %s?" % (
        compat.text(name), compat.text(parent))


def subcommand_hint(first):
    """"; did you mean the subcommand check?" where a first argument taken as IN is a
    subcommand mistyped (and names nothing that exists); else nothing."""
    if os.path.exists(first):
        return u""
    near = [word for word in arguments.COMMANDS if close(compat.text(first), word)]
    return u"; did you mean the subcommand %s?" % near[0] if near else u""


def close(typed, word):
    """Whether `typed` is `word` with one letter left out, added, changed or two swapped."""
    if typed == word or abs(len(typed) - len(word)) > 1:
        return False
    if len(typed) == len(word):
        differ = [k for k in range(len(word)) if typed[k] != word[k]]
        return len(differ) == 1 or (len(differ) == 2 and differ[1] == differ[0] + 1
                                    and typed[differ[0]] == word[differ[1]]
                                    and typed[differ[1]] == word[differ[0]])
    short, long_ = sorted((typed, word), key=len)
    return any(long_[:k] + long_[k + 1:] == short for k in range(len(long_)))


def same_folder(a, b):
    try:
        return os.path.samefile(a, b)
    except (IOError, OSError):
        return False


def refusals(invocation):
    """(Labels or None, the reasons not to start the run or check)."""
    reasons = out_problems(invocation.arguments[0], invocation.arguments[1])
    if invocation.command != "check":
        reasons = in_problems(invocation.arguments[0]) + reasons
    try:
        labels = labels_of(invocation)
    except mapping.Refused as refused:
        return None, reasons + refused.reasons
    return labels, reasons
