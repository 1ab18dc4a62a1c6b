"""`quorvel check IN OUT FROM TO`: goes through the run's steps as far as they can be
known without writing (the output folders, the listing, each entry's document read and
relabeled in memory, its image), and prints the prediction: where the run would stop,
with the line that the run would report, and what it would change. Every line it
predicts is taken from the table of steps by the step's name. Besides, what the labels
given may not mean: variants of a FROM label that the run leaves as they are (a label
never seen gets "did you mean"), labels mapped to themselves, and what rewriting a
document changes besides its labels."""

import os
import stat

from quorvel_command import compat, documents, mapping, rewriting, steps, variants
from quorvel_command.labels import CLASSES, ROOT, declare_entities, shown
from quorvel_command.output import count, show, write_line

# What the run does with a document that is no regular file: it opens it.
SPECIAL = {
    "a FIFO": u"the run would wait there forever",
    "a socket": u"the run can't open it",
}
DEVICE = u"the run would read from the device, and stop or wait there"


def creation_problem(path):
    """Why os.makedirs(path) would fail, or None: the nearest existing ancestor must
    be a folder that can be written."""
    if not path:
        return u"the path is empty"
    head = path.rstrip(os.sep) or path
    while head and not os.path.exists(head):
        head = os.path.dirname(head.rstrip(os.sep))
    head = head or os.curdir
    if not os.path.isdir(head):
        return u"%s is a file" % compat.text(head)
    if not os.access(head, os.W_OK | os.X_OK):
        return u"no permission to create folders in %s" % compat.text(head)
    return None


def write_problem(path):
    """Why a file can't be written at path: (cause, shared), or None. A cause is
    shared when it lies with the folder, so that every entry would meet it."""
    folder = os.path.dirname(path) or os.curdir
    if not os.path.isdir(folder):
        return u"%s is a file" % compat.text(folder), True
    mode = mode_of(path)
    if mode is None:
        if not os.access(folder, os.W_OK | os.X_OK):
            return u"no permission to write in %s" % compat.text(folder), True
        return None
    if stat.S_ISDIR(mode):
        return u"%s is a folder" % compat.text(path), False
    if not stat.S_ISREG(mode):
        return u"%s is %s, not a regular file" % (compat.text(path),
                                                  documents.kind_of(mode)), False
    if not os.access(path, os.W_OK):
        return u"no permission to write %s" % compat.text(path), False
    return None


def mode_of(path):
    """The mode of what stands at path (symbolic links followed), or None for nothing."""
    try:
        return os.stat(path).st_mode
    except (IOError, OSError):
        return None


def special(path):
    """What a path that is no regular file, folder or nothing is: "a FIFO", ..."""
    mode = mode_of(path)
    if mode is None or stat.S_ISREG(mode) or stat.S_ISDIR(mode):
        return None
    return documents.kind_of(mode)


def copy_problem(source, destination, what):
    """Why shutil.copy(source, destination) would fail, of a readable source:
    (cause, shared), or None."""
    if os.path.isdir(destination):
        destination = os.path.join(destination, os.path.basename(source))
    if os.path.exists(destination) and os.path.samefile(source, destination):
        return u"OUT is IN: %s can't be copied onto itself" % what, True
    return write_problem(destination)


def predict_folders(out_dir):
    """Where creating OUT and its folders would stop the run: (line, cause) or None."""
    if not os.path.exists(out_dir):
        why = creation_problem(out_dir)
        return (steps.line("create_out"), u"OUT can't be created: %s" % why) if why else None
    for folder, step in [("JPEGImages", "create_jpg_out_dir"),
                         ("Annotations", "create_xml_out_dir")]:
        path = os.path.join(out_dir, folder)
        if not os.path.exists(path):
            why = creation_problem(path)
            if why:
                return steps.line(step), u"%s can't be created: %s" % (compat.text(path), why)
    return None


def unfit(label, replacement):
    """Why the run stops at the first element that holds `label`, or None."""
    if not compat.is_utf8(replacement):
        return u"the replacement %s for %s is not valid UTF-8" % (show(replacement), show(label))
    refused = compat.xml_refusal(replacement)
    if refused is not None:
        return u"the replacement %s for %s holds U+%04X, which XML does not allow" % (
            show(replacement), show(label), ord(refused))
    return None


class Prediction(object):
    """Where a run would stop, in the run's order, and what it would change."""

    def __init__(self, labels):
        self.labels = labels
        self.from_labels, self.to_labels = labels.from_labels, labels.to_labels
        self.first = {}  # label: its first position in FROM, by which it maps
        for k, label in enumerate(self.from_labels):
            self.first.setdefault(label, k)
        # FROM position: why the run can't write its replacement, or None.
        self.unfit = dict((k, unfit(self.from_labels[k], self.to_labels[k]))
                          for k in self.first.values())
        self.num = None  # the number of entries, once listed
        self.before = None  # (line, cause): where the run would stop before the first entry
        self.stops = []  # (k, stem, line, cause, shared): the entries that would stop it
        # Of the entries that the run would handle to their end:
        self.rewritten = self.copied = 0
        self.elements = [0] * len(self.from_labels)  # by first position in FROM
        self.documents = [0] * len(self.from_labels)
        # By first position in FROM of a label mapped to itself: the documents in which
        # no label changes, and those of them that come out byte for byte as they were.
        self.unchanged_labels = [0] * len(self.from_labels)
        self.unchanged_bytes = [0] * len(self.from_labels)
        self.rewrites = {}  # kind of change besides labels: [documents, the first's name]
        self.only_labels = 0  # rewritten documents in which nothing else changes
        # Of every document that can be read:
        self.seen = [False] * len(self.from_labels)
        self.tally = {}  # label: [elements, documents]
        self._ranked = self._by_key = None
        self.outside = {}  # FROM position: {place: elements outside objects and parts}
        self.entities = []  # documents that declare entities, where no stop says so
        self.stale = ([], [])  # OUT's files in Annotations, JPEGImages that stay as they are

    def relabel(self, tree):
        """The document's labels replaced in memory, as the run does:
        ({FROM position: elements replaced}, None), or (_, why the run would stop at the
        first element, in the run's order, whose replacement it can't make)."""
        matched, cause, held = {}, None, {}
        for element in tree.getroot().iter("name"):
            if element.text is None:
                continue
            label = compat.label_of_text(element.text)
            held[label] = held.get(label, 0) + 1
            k = self.first.get(label)
            if k is None:
                continue
            self.seen[k] = True
            matched[k] = matched.get(k, 0) + 1
            cause = cause or self.unfit[k]
        for label, elements in held.items():
            counts = self.tally.setdefault(label, [0, 0])
            counts[0] += elements
            counts[1] += 1
        if matched:
            for element, parent in documents.where_names_sit(tree):
                if parent in CLASSES or element.text is None:
                    continue
                k = self.first.get(compat.label_of_text(element.text))
                if k is not None:
                    place = ROOT if parent is None else compat.text(parent)
                    places = self.outside.setdefault(k, {})
                    places[place] = places.get(place, 0) + 1
        return matched, cause

    def ranked(self):
        """The labels of the dataset, most elements first, ties by their text."""
        if self._ranked is None:
            self._ranked = sorted(self.tally, key=lambda label: (-self.tally[label][0],
                                                                 compat.text(label)))
        return self._ranked

    def by_key(self):
        """The labels of the dataset by what their variants have in common, ranked."""
        if self._by_key is None:
            self._by_key = {}
            for label in self.ranked():
                self._by_key.setdefault(variants.key(label), []).append(label)
            self._by_key.pop(None, None)
        return self._by_key

    def goes_through(self, matched, document):
        """Counts an entry that the run would handle to its end."""
        self.rewritten += bool(matched)
        self.copied += not matched
        for k, elements in matched.items():
            self.elements[k] += elements
            self.documents[k] += 1
        if matched:
            self.rewrite(matched, document)

    def rewrite(self, matched, document):
        """Counts what rewriting the document would change besides its labels."""
        found = rewriting.changes(document.data, rewriting.written(document.tree))
        for kind in found:
            self.rewrites.setdefault(kind, [0, compat.text(document.stem) + u".xml"])[0] += 1
        self.only_labels += not found
        if all(self.from_labels[k] == self.to_labels[k] for k in matched):
            for k in matched:
                self.unchanged_labels[k] += 1
                self.unchanged_bytes[k] += not found


def unread(document):
    """Why the run would stop at reading the document (line parse)."""
    if document.kind == "special":
        return u"%s: %s" % (document.problem, SPECIAL.get(document.what, DEVICE))
    if document.kind == "entities":
        return document.problem.replace(u": not read", u": the run may exhaust memory here")
    return document.problem


def names_in(folder):
    """The names in an existing folder of OUT, or none."""
    try:
        return set(os.listdir(folder)) if os.path.isdir(folder) else set()
    except (IOError, OSError):
        return set()


def check(in_dir, out_dir, labels):
    """Prints the prediction of the run; the status: 0 when it would go through, 1 when
    it would stop."""
    p = Prediction(labels)
    p.before = predict_folders(out_dir)
    jpg_in_dir, jpg_out_dir = (os.path.join(d, "JPEGImages") for d in (in_dir, out_dir))
    xml_out_dir = os.path.join(out_dir, "Annotations")
    # Output folders that the run would make are new and empty: nothing in them can be
    # in the way. (Where they can't be made, the run stops before the first entry.)
    fresh = p.before is not None or not os.path.exists(out_dir)
    fresh_xml, fresh_jpg = (fresh or not os.path.exists(d) for d in (xml_out_dir, jpg_out_dir))
    stale_xml = set() if fresh_xml else names_in(xml_out_dir)
    stale_jpg = set() if fresh_jpg else names_in(jpg_out_dir)
    try:
        xml_in_dir, names = documents.listing(in_dir)
    except (IOError, OSError) as e:
        p.before = p.before or (steps.line("list"), documents.listing_problem(in_dir, e))
        return print_prediction(p)
    p.num = sum(1 for _ in names())
    for k, entry in enumerate(names(), 1):
        document = documents.read(xml_in_dir, entry)
        stem = document.stem
        stale_xml.discard(stem + ".xml")
        stale_jpg.discard(stem + ".jpg")
        line, shared, matched = steps.line("parse"), False, {}
        cause = None if document.tree is not None else unread(document)
        if document.entities and document.kind != "entities":  # not said by its stop
            p.entities.append(compat.text(stem) + u".xml")
        if document.tree is not None:
            line = steps.line("replace_label")
            matched, cause = p.relabel(document.tree)
        if cause is None and not fresh_xml:
            xml_in, xml_out = (os.path.join(d, stem + ".xml") for d in (xml_in_dir, xml_out_dir))
            if matched:
                line, problem = steps.line("write_document"), write_problem(xml_out)
            else:
                line = steps.line("copy_document")
                problem = copy_problem(xml_in, xml_out, compat.text(stem) + u".xml")
            cause, shared = problem or (None, False)
        if cause is None:
            jpg_in, jpg_out = (os.path.join(d, stem + ".jpg") for d in (jpg_in_dir, jpg_out_dir))
            line = steps.line("copy_image")
            kind = special(jpg_in)
            if kind:
                cause = u"%s.jpg is %s, not a regular file" % (compat.text(stem), kind)
            elif not os.path.isfile(jpg_in):
                cause = u"no %s.jpg in %s" % (compat.text(stem), compat.text(jpg_in_dir))
            elif not os.access(jpg_in, os.R_OK):
                cause = u"%s.jpg can't be read" % compat.text(stem)
            elif not fresh_jpg:
                cause, shared = copy_problem(jpg_in, jpg_out, compat.text(stem) + u".jpg") \
                    or (None, False)
        if cause is None:
            p.goes_through(matched, document)
        else:
            p.stops.append((k, compat.text(stem), line, cause, shared))
    p.stale = ([os.path.join(xml_out_dir, name) for name in sorted(stale_xml)],
               [os.path.join(jpg_out_dir, name) for name in sorted(stale_jpg)])
    return print_prediction(p)


def print_prediction(p):
    """Writes the prediction: where the run would stop, what it would change, what it
    would do unasked; returns the status."""
    # Where the output side fails as a whole, every entry would: the run stops at
    # the first, and only the entries with problems of their own follow.
    stops = p.stops
    if p.before:
        write_line(u"the run would stop before the first entry, line %d: %s" % p.before)
    elif stops:
        k, stem, line, cause, _ = stops[0]
        write_line(u"the run would stop at entry %d/%d (%s), line %d: %s"
                   % (k, p.num, stem, line, cause))
        stops = stops[1:]
    for k, stem, line, cause, shared in stops:
        if not shared:
            write_line(u"entry %d/%d (%s), line %d: %s" % (k, p.num, stem, line, cause))
    if p.num is None:
        return 1
    positions = sorted(p.first.values())
    # A run that stops before the first entry changes nothing: no counts then.
    if not p.before:
        entries = count(p.num, "entry", "entries")
        write_line(u"%s: %d rewritten, %d copied" % (entries, p.rewritten, p.copied))
        for k in positions:
            if p.elements[k]:
                write_line(u"%s -> %s: %s in %s" % (
                    show(p.from_labels[k]), show(p.to_labels[k]),
                    count(p.elements[k], "element"), count(p.documents[k], "document")))
    for k in positions:
        if not p.seen[k]:
            write_line(u"never seen: %s%s" % (show(p.from_labels[k]), did_you_mean(p, k)))
    if not p.before:
        for k in positions:
            if p.documents[k] and p.from_labels[k] == p.to_labels[k]:
                write_line(identity_note(p, k))
        print_rewrites(p)
    print_warnings(p, positions)
    return 1 if p.before or p.stops else 0


def variants_of(p, k):
    """The labels of the dataset that differ from FROM's label k only in case, blanks or
    Unicode form, and that the run leaves as they are: most frequent first."""
    label = p.from_labels[k]
    return [other for other in p.by_key().get(variants.key(label), [])
            if other not in p.first and other != label]


def counted(p, label):
    elements, documents_ = p.tally[label]
    return u"%s in %s" % (count(elements, "element"), count(documents_, "document"))


def did_you_mean(p, k):
    """"; did you mean ...? To map it: ..." for a FROM label never seen, or nothing."""
    label = p.from_labels[k]
    near = variants_of(p, k)
    if near:
        meant = u" or ".join(u"%s (differs only in %s; %s)" % (
            show(other), variants.shown(variants.differences(label, other)), counted(p, other))
            for other in near)
    else:
        other = variants.nearest(label, [o for o in p.ranked() if o not in p.first])
        if other is None:
            return u""
        near = [other]
        meant = u"%s (%s)" % (show(other), counted(p, other))
    return u"; did you mean %s? To map %s: %s" % (
        meant, u"it" if len(near) == 1 else u"them", mapping.suggestion(
            p.labels, label, [(other, p.to_labels[k]) for other in near], replacing=True))


def identity_note(p, k):
    """What a label replaced by itself makes the run do: rewrite the documents in which
    no other label changes."""
    held, unchanged, same = p.documents[k], p.unchanged_labels[k], p.unchanged_bytes[k]
    holding = u"%s that %s it" % (count(held, "document"), plural(held, u"holds", u"hold"))
    rewritten = u"rewritten with no label changed" + (u" (%d of them byte for byte as %s)" % (
        same, plural(same, u"it was", u"they were")) if same and unchanged > 1 else
        u" (byte for byte as it was)" if same else u"")
    if unchanged == held:
        said = u"%s %s %s" % (u"the " + holding if held == 1 else u"all " + holding,
                              plural(held, u"is", u"are"), rewritten)
    elif not unchanged:
        said = u"the %s %s other labels replaced too" % (holding, plural(held, u"has", u"have"))
    else:
        said = u"of the %s, %d %s %s, and %d %s other labels replaced too" % (
            holding, unchanged, plural(unchanged, u"is", u"are"), rewritten, held - unchanged,
            plural(held - unchanged, u"has", u"have"))
    return u"note: %s -> %s replaces the label by itself; %s" % (
        show(p.from_labels[k]), show(p.to_labels[k]), said)


def plural(number, one, more):
    return one if number == 1 else more


def print_rewrites(p):
    """What rewriting the documents would change besides their labels."""
    if not p.rewritten:
        return
    of = u"of %d document%s" % (p.rewritten, u"" if p.rewritten == 1 else u"s")
    for kind, said in rewriting.SAID:
        if kind in p.rewrites:
            documents_, first = p.rewrites[kind]
            write_line(u"rewriting: %s: %d %s (such as %s)" % (said, documents_, of, first))
    if p.only_labels:
        write_line(u"rewriting: nothing but labels changes in %d %s" % (p.only_labels, of))


def print_warnings(p, positions):
    """What the run would do that its arguments don't say."""
    for k in positions:
        if not p.seen[k]:
            continue  # its variants were offered in place of it
        for other in variants_of(p, k):
            write_line(u"warning: %s differs from %s only in %s and stays as it is (%s); to "
                       u"map it too: %s" % (
                           show(other), show(p.from_labels[k]),
                           variants.shown(variants.differences(other, p.from_labels[k])),
                           counted(p, other), mapping.suggestion(
                               p.labels, p.from_labels[k], [(other, p.to_labels[k])])))
    for k in positions:
        places = p.outside.get(k)
        if places:
            write_line(u"warning: %s -> %s also changes %s outside <object> and <part> "
                       u"(under %s): the run changes every <name> that holds a label" % (
                           show(p.from_labels[k]), show(p.to_labels[k]),
                           count(sum(places.values()), "element"), shown(places)))
    xml, jpg = p.stale
    if xml or jpg:
        held = [u"%s in Annotations" % count(len(xml), "file") if xml else None,
                u"%s in JPEGImages" % count(len(jpg), "file") if jpg else None]
        write_line(u"warning: OUT already holds %s that no entry of IN replaces (such as "
                   u"%s): OUT will hold more than the run writes" % (
                       u" and ".join(h for h in held if h), compat.text((xml or jpg)[0])))
    if p.entities:
        write_line(u"warning: %s: on Python 2.7 the run expands them without limit, and "
                   u"may exhaust memory" % declare_entities(p.entities))
