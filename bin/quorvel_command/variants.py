"""Labels that are one label to a reader and two to the run: they differ only in case,
in blanks (anywhere in the label: "dining table" and "diningtable" too) or in their
Unicode form (an "e" with its accent as one character, NFC, or as two, NFD). The run
maps a label only where the text is exactly the one it is given, so the other
variants stay as they are. For labels that are none of these, the nearest by a small
edit distance."""

import unicodedata

from quorvel_command import compat

CASE, BLANKS, FORM = "case", "blanks", "Unicode form"
DIFFERENCES = (CASE, BLANKS, FORM)  # in the order they are named
# The ways to tell two labels apart, fewest first: the first that makes two labels
# equal is what they differ in.
_WAYS = [(FORM,), (CASE,), (BLANKS,), (CASE, FORM), (BLANKS, FORM), (CASE, BLANKS),
         (CASE, BLANKS, FORM)]
_SHOWN = {CASE: u"case", BLANKS: u"blanks", FORM: u"Unicode form (NFC/NFD)"}


def _canonical(text, ways):
    if FORM in ways:
        text = unicodedata.normalize("NFD", text)
    if CASE in ways:
        text = compat.fold(text)
        if FORM in ways:  # folding can undo the decomposition
            text = unicodedata.normalize("NFD", text)
    if BLANKS in ways:
        text = u"".join(text.split())
    return text


def key(label):
    """What the variants of a label have in common (text), or None for a label that is
    only blanks, which has none."""
    return _canonical(compat.text(label), _WAYS[-1]) or None


def differences(a, b):
    """What two variants differ in: a tuple of CASE, BLANKS and FORM (empty for equal
    labels)."""
    a, b = compat.text(a), compat.text(b)
    if a == b:
        return ()
    for ways in _WAYS:
        if _canonical(a, ways) == _canonical(b, ways):
            return tuple(d for d in DIFFERENCES if d in ways)
    return DIFFERENCES


def shown(found):
    """"case", "case and blanks", ... for differences."""
    return u" and ".join(_SHOWN[d] for d in DIFFERENCES if d in found)


def groups(labels):
    """The labels (an iterable, in the order wanted) that have variants among them:
    lists of two or more, each in that order, the lists in the order of their first."""
    by_key, order = {}, []
    for label in labels:
        k = key(label)
        if k is None:
            continue
        if k not in by_key:
            by_key[k] = []
            order.append(k)
        by_key[k].append(label)
    return [by_key[k] for k in order if len(by_key[k]) > 1]


def allowed_distance(text):
    """The edit distance up to which a label is near another: none for one or two
    characters, where every label would be near; one up to six; two beyond."""
    return 0 if len(text) < 3 else 1 if len(text) <= 6 else 2


def nearest(label, candidates):
    """The candidate nearest to label by edit distance (letters left out, added,
    changed or two swapped, counted after folding case and dropping blanks), within
    allowed_distance; the first of equally near ones; None if none is near."""
    target = key(label) or u""
    limit = allowed_distance(target)
    best, best_distance = None, limit + 1
    for candidate in candidates:
        other = key(candidate) or u""
        if abs(len(other) - len(target)) >= best_distance:
            continue
        d = distance(target, other, best_distance - 1)
        if d < best_distance:
            best, best_distance = candidate, d
    return best


def distance(a, b, limit):
    """The edit distance of a and b (optimal string alignment), or limit + 1 once it
    is known to be greater than limit."""
    if a == b:
        return 0
    previous, row = None, list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        before, previous, row = previous, row, [i] + [0] * len(b)
        for j in range(1, len(b) + 1):
            cost = a[i - 1] != b[j - 1]
            row[j] = min(previous[j] + 1, row[j - 1] + 1, previous[j - 1] + cost)
            if i > 1 and j > 1 and a[i - 1] == b[j - 2] and a[i - 2] == b[j - 1]:
                row[j] = min(row[j], before[j - 2] + 1)
        if min(row) > limit:
            return limit + 1
    return row[-1] if row[-1] <= limit else limit + 1
