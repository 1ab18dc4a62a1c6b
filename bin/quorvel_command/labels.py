"""`quorvel labels IN`: the labels that IN's documents hold, most frequent first, each
with where its <name> elements sit. The run changes every <name> whose text it maps,
wherever it sits: under <object> and <part> it is an object's class, elsewhere (under
<owner>, say) it is some other name that the run would change all the same."""

from quorvel_command import compat, documents, variants
from quorvel_command.output import error_line, show, write_line

# The places of a label, in the order shown; any other parent follows by its count.
CLASSES = ("object", "part")
ROOT = u"(root)"  # a document whose root element is itself <name>
MAX_NAMED = 5


def list_labels(in_dir, as_json=False):
    """Prints the labels of IN; the status: 0, or 1 when a document can't be read."""
    try:
        folder, names = documents.listing(in_dir)
    except (IOError, OSError) as e:
        error_line(u"quorvel: " + documents.listing_problem(in_dir, e))
        return 1
    tally = {}  # label text, or None for an element without text: {place: count}
    unreadable, entities, entries = [], [], 0
    for item in documents.read_each(folder, names()):
        if isinstance(item, documents.Sums):
            entries += item.entries
            for text, parent, elements in item.places:
                count_place(tally, text, parent, elements)
            continue
        _, entry, document = item
        entries += 1
        if document.entities:
            entities.append((compat.text(document.stem) + u".xml", document.kind))
        if not document.readable():
            why = document.problem + (u" (a run would wait there forever)"
                                      if document.what == "a FIFO" else u"")
            unreadable.append((compat.text(entry), why))
            error_line(u"unreadable: %s: %s" % unreadable[-1])
            continue
        for text, parent in documents.names_of(document):
            count_place(tally, text, parent, 1)
    no_text = tally.pop(None, None)
    ranked = sorted(tally.items(), key=lambda item: (-sum(item[1].values()), item[0]))
    groups = variants.groups(label for label, _ in ranked)
    if as_json:
        import json
        write_line(json.dumps({
            "entries": entries,
            "labels": [dict(as_record(places), label=label) for label, places in ranked],
            "no_text": as_record(no_text or {}),
            "variants": [{"labels": group, "differ_in": differ_in(group)} for group in groups],
            "unreadable": [{"entry": entry, "why": why} for entry, why in unreadable],
            "declare_entities": [name for name, _ in entities]}, sort_keys=True))
    else:
        for label, places in ranked:
            write_line(u"%d\t%s\t%s" % (sum(places.values()), show(label), shown(places)))
        if no_text:
            write_line(u"%d\t(no text)\t%s" % (sum(no_text.values()), shown(no_text)))
        # Where the host didn't read such a document, its unreadable line says why.
        notes(ranked, groups, [name for name, kind in entities if kind != "entities"])
    return 1 if unreadable else 0


def count_place(tally, text, parent, elements):
    """Counts elements <name> of a text (None for none) under a parent's tag (None for
    the root)."""
    text = None if text is None else compat.text(text)
    place = ROOT if parent is None else compat.text(parent)
    places = tally.setdefault(text, {})
    places[place] = places.get(place, 0) + elements


def ordered(places):
    """(place, count), the classes' places first, then the others by count and name."""
    first = [(place, places[place]) for place in CLASSES if place in places]
    rest = sorted(((place, n) for place, n in places.items() if place not in CLASSES),
                  key=lambda item: (-item[1], item[0]))
    return first + rest


def shown(places):
    return u", ".join(u"%s %d" % item for item in ordered(places))


def as_record(places):
    return {"count": sum(places.values()), "object": places.get("object", 0),
            "part": places.get("part", 0),
            "elsewhere": dict((p, n) for p, n in places.items() if p not in CLASSES)}


def differ_in(group):
    """What the variants of a group differ in, from its first: ["case", "blanks", ...]."""
    found = set(d for other in group[1:] for d in variants.differences(group[0], other))
    return [d for d in variants.DIFFERENCES if d in found]


def notes(ranked, groups, entities):
    """What a user should know before mapping these labels, on standard error."""
    counts = dict((label, sum(places.values())) for label, places in ranked)
    for group in groups:
        named = [u"%s (%d)" % (show(label), counts[label]) for label in group]
        error_line(u"note: %s and %s differ only in %s: a run maps only the exact text it "
                   u"is given" % (u", ".join(named[:-1]), named[-1],
                                  variants.shown(differ_in(group))))
    outside = [label for label, places in ranked if any(p not in CLASSES for p in places)]
    if outside:
        where = sorted(set(p for label, places in ranked for p in places
                           if p not in CLASSES))
        error_line(u"note: %s outside <object> and <part> (under %s): %s; a run that maps "
                   u"one changes it there too" % (
                       u"1 label sits" if len(outside) == 1
                       else u"%d labels sit" % len(outside), u", ".join(where),
                       some(show(label) for label in outside)))
    if entities:
        error_line(u"note: %s: on Python 2.7 a run expands them without limit, and may "
                   u"exhaust memory" % declare_entities(entities))


def some(items):
    """"a, b, c", or the first MAX_NAMED and "and N more"."""
    items = list(items)
    if len(items) <= MAX_NAMED:
        return u", ".join(items)
    return u"%s and %d more" % (u", ".join(items[:MAX_NAMED]), len(items) - MAX_NAMED)


def declare_entities(entries):
    """"a.xml declares entities in its DOCTYPE", or several, a few of them named."""
    if len(entries) == 1:
        return u"%s declares entities in its DOCTYPE" % entries[0]
    named = u", ".join(entries[:MAX_NAMED]) + (u", ..." if len(entries) > MAX_NAMED else u"")
    return u"%d documents declare entities in their DOCTYPE (%s)" % (len(entries), named)
