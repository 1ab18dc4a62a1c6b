"""The prediction of a run, made without writing: the run's steps gone through as far
as they can be known (the output folders, the listing, each entry's document read and
relabeled in memory, its image), in the run's order. It says where the run would stop
and what it would change; check.py prints it. Every line it predicts is taken from the
table of steps by the step's name."""

import os

from quorvel_command import compat, documents, filesystem, label_rules, rewriting, steps
from quorvel_command import variants
from quorvel_command.labels import CLASSES, ROOT
from quorvel_command.output import show

# What the run does with a document that is no regular file: it opens it.
SPECIAL = {
    "a FIFO": u"the run would wait there forever",
    "a socket": u"the run can't open it",
}
DEVICE = u"the run would read from the device, and stop or wait there"


def unfit(label, replacement):
    """Why the run stops at the first element that holds `label`, or None."""
    if not label_rules.is_utf8(replacement):
        return u"the replacement %s for %s is not valid UTF-8" % (show(replacement), show(label))
    refused = label_rules.xml_refusal(replacement)
    if refused is not None:
        return u"the replacement %s for %s holds U+%04X, which XML does not allow" % (
            show(replacement), show(label), ord(refused))
    return None


class Mapped(object):
    """A label of FROM at its first position, by which the run maps it, and what the
    run would do with it. The counts are of the entries that the run would handle to
    their end; `seen` and `outside` are of every document that can be read."""

    def __init__(self, position, label, replacement):
        self.position, self.label, self.replacement = position, label, replacement
        self.unfit = unfit(label, replacement)  # why the run can't write it, or None
        self.seen = False  # some document holds it
        self.elements = self.documents = 0  # elements replaced, documents that hold it
        # Where the label is replaced by itself: the documents in which no label changes,
        # and those of them that come out byte for byte as they were.
        self.unchanged_labels = self.unchanged_bytes = 0
        self.outside = {}  # place: its elements outside objects and parts

    def identity(self):
        return self.label == self.replacement


class Prediction(object):
    """Where a run would stop, in the run's order, and what it would change."""

    def __init__(self, labels):
        self.labels = labels
        self.first = {}  # label: its Mapped
        self.mapped = []  # the Mapped, in the order of FROM
        for k, label in enumerate(labels.from_labels):
            if label not in self.first:
                self.first[label] = Mapped(k, label, labels.to_labels[k])
                self.mapped.append(self.first[label])
        self.num = None  # the number of entries, once listed
        self.before = None  # (line, cause): where the run would stop before the first entry
        self.stops = []  # (k, stem, line, cause, shared): the entries that would stop it
        # Of the entries that the run would handle to their end:
        self.rewritten = self.copied = 0
        self.rewrites = {}  # kind of change besides labels: [documents, the first's name]
        self.only_labels = 0  # rewritten documents in which nothing else changes
        # Of every document that can be read:
        self.tally = {}  # label: [elements, documents]
        self._ranked = self._by_key = None
        self._first_at = {}  # kind of change besides labels: the first document's position
        self.entities = []  # documents that declare entities, where no stop says so
        self.stale = ([], [])  # OUT's files in Annotations, JPEGImages that stay as they are
        # What the entries that go through would write: the bytes of each file, and the
        # files that OUT doesn't hold yet.
        self.sizes, self.new_files = [], 0

    def relabel(self, document):
        """The document's labels replaced in memory, as the run does:
        ({Mapped: elements replaced}, None), or (_, why the run would stop at the first
        element, in the run's order, whose replacement it can't make)."""
        matched, cause, held = {}, None, {}
        found = documents.names_of(document)
        for text, _ in found:
            if text is None:
                continue
            label = label_rules.label_of_text(text)
            held[label] = held.get(label, 0) + 1
            mapped = self.first.get(label)
            if mapped is None:
                continue
            mapped.seen = True
            matched[mapped] = matched.get(mapped, 0) + 1
            cause = cause or mapped.unfit
        for label, elements in held.items():
            counts = self.tally.setdefault(label, [0, 0])
            counts[0] += elements
            counts[1] += 1
        if matched:
            for text, parent in found:
                if parent in CLASSES or text is None:
                    continue
                mapped = self.first.get(label_rules.label_of_text(text))
                if mapped is not None:
                    place = ROOT if parent is None else compat.text(parent)
                    mapped.outside[place] = mapped.outside.get(place, 0) + 1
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

    def variants_of(self, mapped):
        """The labels of the dataset that differ from a FROM label only in case, blanks
        or Unicode form, and that the run leaves as they are: most frequent first."""
        return [other for other in self.by_key().get(variants.key(mapped.label), [])
                if other not in self.first and other != mapped.label]

    def plain(self):
        """(label, plain) of each label mapped, as the native reader takes them: a plain
        label is replaced by another that the run can write."""
        return [(mapped.label, mapped.unfit is None and not mapped.identity())
                for mapped in self.mapped]

    def goes_through(self, k, matched, document, image_size, new_files):
        """Counts the entry at position k that the run would handle to its end."""
        self.rewritten += bool(matched)
        self.copied += not matched
        for mapped, elements in matched.items():
            mapped.elements += elements
            mapped.documents += 1
        size = self.rewrite(k, matched, document) if matched else len(document.data)
        self.sizes += [size, image_size]
        self.new_files += new_files

    def add_up(self, sums):
        """Counts the entries that the native reader added up (documents.Sums): each
        would go through the run into OUT's new folders, its document read, relabeled
        by plain labels under <object> and <part> only, its image regular, and nothing
        at its files' places in OUT."""
        self.rewritten += sums.rewritten
        self.copied += sums.copied
        self.only_labels += sums.only_labels
        for mapped, (elements, documents_) in zip(self.mapped, sums.matched):
            mapped.seen = mapped.seen or documents_ > 0
            mapped.elements += elements
            mapped.documents += documents_
        for text, elements, documents_ in sums.held:
            counts = self.tally.setdefault(label_rules.label_of_text(text), [0, 0])
            counts[0] += elements
            counts[1] += documents_
        for kind, documents_, at in sums.changes:
            self.count_change(kind, documents_, sums.position(at), sums.stem(at))
        self.sizes += sums.sizes
        self.new_files += 2 * sums.entries

    def count_change(self, kind, documents_, k, stem):
        """Counts documents whose rewriting makes a kind of change besides the labels;
        the first of them by position (k, its stem) names it."""
        counts = self.rewrites.setdefault(kind, [0, None])
        counts[0] += documents_
        if self._first_at.get(kind, k + 1) > k:
            counts[1], self._first_at[kind] = compat.text(stem) + u".xml", k

    def rewrite(self, k, matched, document):
        """Counts what rewriting the document at position k would change besides its
        labels; the size of its rewriting (with the labels as they were)."""
        written = document.written
        if written is None:
            written = rewriting.written(document.tree)
        found = rewriting.changes(document.data, written)
        for kind in found:
            self.count_change(kind, 1, k, document.stem)
        self.only_labels += not found
        if all(mapped.identity() for mapped in matched):
            for mapped in matched:
                mapped.unchanged_labels += 1
                mapped.unchanged_bytes += not found
        return len(written)


def predict_folders(out_dir):
    """Where creating OUT and its folders would stop the run: (line, cause) or None."""
    if not os.path.exists(out_dir):
        why = filesystem.creation_problem(out_dir)
        return (steps.line("create_out"), u"OUT can't be created: %s" % why) if why else None
    for folder, step in [("JPEGImages", "create_jpg_out_dir"),
                         ("Annotations", "create_xml_out_dir")]:
        path = os.path.join(out_dir, folder)
        if not os.path.exists(path):
            why = filesystem.creation_problem(path)
            if why:
                return steps.line(step), u"%s can't be created: %s" % (compat.text(path), why)
    return None


def unread(document):
    """Why the run would stop at reading the document (line parse)."""
    if document.kind == "special":
        return u"%s: %s" % (document.problem, SPECIAL.get(document.what, DEVICE))
    if document.kind == "entities":
        return document.problem.replace(u": not read", u": the run may exhaust memory here")
    return document.problem


def predict(in_dir, out_dir, labels):
    """The Prediction of the run from IN into OUT with the labels."""
    p = Prediction(labels)
    p.before = predict_folders(out_dir)
    jpg_in_dir, jpg_out_dir = (os.path.join(d, "JPEGImages") for d in (in_dir, out_dir))
    xml_out_dir = os.path.join(out_dir, "Annotations")
    # Output folders that the run would make are new and empty: nothing in them can be
    # in the way. (Where they can't be made, the run stops before the first entry.)
    fresh = p.before is not None or not os.path.exists(out_dir)
    fresh_xml, fresh_jpg = (fresh or not os.path.exists(d) for d in (xml_out_dir, jpg_out_dir))
    stale_xml = set() if fresh_xml else filesystem.names_in(xml_out_dir)
    stale_jpg = set() if fresh_jpg else filesystem.names_in(jpg_out_dir)
    held = stale_xml | set(os.path.join("JPEGImages", name) for name in stale_jpg)
    try:
        xml_in_dir, names = documents.listing(in_dir)
    except (IOError, OSError) as e:
        p.before = p.before or (steps.line("list"), documents.listing_problem(in_dir, e))
        return p
    # The entries are counted as they are read: the listing is read once, as the run
    # reads it once.
    listed = 0
    # Where OUT's folders are made anew or take new files, an entry that goes through
    # plainly, with nothing at its files' places in OUT, is only added up.
    takes = all(made or filesystem.takes_new_files(folder) for made, folder in (
        (fresh_xml, xml_out_dir), (fresh_jpg, jpg_out_dir)))
    images = jpg_in_dir if takes else None
    outs = (None if fresh_xml else xml_out_dir, None if fresh_jpg else jpg_out_dir)
    for item in documents.read_each(xml_in_dir, names(), images, p.plain(), outs):
        if isinstance(item, documents.Sums):
            p.add_up(item)
            listed = max(listed, item.start + len(item.batch))
            continue
        k, entry, document = item
        listed = max(listed, k)
        stem = document.stem
        stale_xml.discard(stem + ".xml")
        stale_jpg.discard(stem + ".jpg")
        line, shared, matched = steps.line("parse"), False, {}
        cause = None if document.readable() else unread(document)
        if document.entities and document.kind != "entities":  # not said by its stop
            p.entities.append(compat.text(stem) + u".xml")
        if document.readable():
            line = steps.line("replace_label")
            matched, cause = p.relabel(document)
        if cause is None and not fresh_xml:
            xml_in, xml_out = (os.path.join(d, stem + ".xml") for d in (xml_in_dir, xml_out_dir))
            if matched:
                line, problem = steps.line("write_document"), filesystem.write_problem(xml_out)
            else:
                line = steps.line("copy_document")
                problem = filesystem.copy_problem(xml_in, xml_out,
                                                  compat.text(stem) + u".xml")
            cause, shared = problem or (None, False)
        image_size = 0
        if cause is None:
            line, (cause, shared, image_size) = steps.line("copy_image"), image_problem(
                stem, jpg_in_dir, None if fresh_jpg else jpg_out_dir)
        if cause is None:
            new = (stem + ".xml" not in held) + (os.path.join("JPEGImages", stem + ".jpg")
                                                 not in held)
            p.goes_through(k, matched, document, image_size, new)
        else:
            p.stops.append((k, compat.text(stem), line, cause, shared))
    p.num = listed
    p.stale = ([os.path.join(xml_out_dir, name) for name in sorted(stale_xml)],
               [os.path.join(jpg_out_dir, name) for name in sorted(stale_jpg)])
    return p


def image_problem(stem, jpg_in_dir, jpg_out_dir):
    """Why copying the entry's image would stop the run: (cause, shared, 0), or (None,
    False, the image's size). `jpg_out_dir`: None where the run makes it anew."""
    jpg_in = os.path.join(jpg_in_dir, stem + ".jpg")
    kind = filesystem.special(jpg_in)
    if kind:
        return u"%s.jpg is %s, not a regular file" % (compat.text(stem), kind), False, 0
    if not os.path.isfile(jpg_in):
        return u"no %s.jpg in %s" % (compat.text(stem), compat.text(jpg_in_dir)), False, 0
    if not os.access(jpg_in, os.R_OK):
        return u"%s.jpg can't be read" % compat.text(stem), False, 0
    if jpg_out_dir is not None:
        cause, shared = filesystem.copy_problem(
            jpg_in, os.path.join(jpg_out_dir, stem + ".jpg"), compat.text(stem) + u".jpg") \
            or (None, False)
        if cause is not None:
            return cause, shared, 0
    return None, False, os.path.getsize(jpg_in)
