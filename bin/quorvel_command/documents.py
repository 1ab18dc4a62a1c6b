"""What a run reads, read without writing and without ever blocking: the listing of
IN/Annotations, and for each entry the document `<stem>.xml` parsed as the run parses
it (an entry `notes.txt` makes the run read `notes.xml`).

Before a document is opened, its path is looked at with a stat, which follows symbolic
links as opening does: a FIFO, a socket or a device is reported, never opened (the run
would wait forever on a FIFO). And before it is parsed, its prolog is looked at: a
document that declares entities in its DOCTYPE is reported on every host, and on
Python 2.7, whose parser expands entities without limit, it is not parsed at all.
"""

import errno
import os
import stat

from quorvel_command import before_run, compat, native_reading

ANNOTATIONS = "Annotations"

# "DOCTYPE" as it stands in a document in UTF-8 (or ASCII), UTF-16 LE and UTF-16 BE,
# the encodings the parser reads: a document without any holds no entity declaration.
# (A document in UTF-16 holds a zero byte in every ASCII character.)
_DOCTYPE = b"DOCTYPE"
_DOCTYPE_UTF16 = (u"DOCTYPE".encode("utf-16-le"), u"DOCTYPE".encode("utf-16-be"))

_SPECIAL = [(stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
            (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")]


class Document(object):
    """One entry's document: its tree, or why the run can't read it.

    kind: None (read), "missing", "folder", "special", "unreadable", "empty",
    "malformed", or "entities" (not parsed on 2.7). `waits`: a FIFO, on which the run
    would wait forever. `entities`: the document declares entities in a DOCTYPE."""

    def __init__(self, stem, path):
        self.stem, self.path = stem, path
        self.tree = self.problem = self.kind = None
        self.entities = False
        self.what = None  # what a document that is no regular file is: "a FIFO", ...
        self.data = None  # its bytes, once read
        # What the native reader made of it (native_reading.py), where it read it: the
        # (text, parent tag) of each <name>, and the bytes that the run writes of it.
        self.names = self.written = None

    def readable(self):
        return self.kind is None

    def fails(self, kind, problem):
        self.kind, self.problem = kind, problem
        return self


def listing_path(in_dir):
    return os.path.join(in_dir, ANNOTATIONS)


def listing_problem(in_dir, error):
    """Why the listing of IN/Annotations failed, from its IOError or OSError."""
    return u"%s can't be listed (%s)%s" % (compat.text(listing_path(in_dir)),
                                           compat.text(error.strerror or error),
                                           before_run.parent_hint(in_dir))


def listing(in_dir):
    """(IN/Annotations, a function that gives its entry names in the run's order);
    IOError or OSError where the run's listing would fail."""
    folder = listing_path(in_dir)
    return folder, compat.folder_names(folder)


class Sums(object):
    """What the entries of a batch that the native reader added up come to: the
    attributes of quorvel_documents.survey's sums (`entries`, and for labels `places`:
    (text, parent tag, elements); for check `rewritten`, `copied`, `only_labels`,
    `matched`: (elements, documents) of each label mapped, `held`: (text, elements,
    documents), `changes`: (kind, documents, the first's position in the batch),
    `sizes`)."""

    def __init__(self, sums, batch, start):
        self.__dict__.update(sums)
        self.batch, self.start = batch, start

    def position(self, at):
        """The position in the listing (from 1) of the batch's entry `at`."""
        return self.start + at + 1

    def stem(self, at):
        return os.path.splitext(self.batch[at])[0]


def read_each(folder, entries, images=None, mapped=None, outs=(None, None)):
    """(k, entry, its Document) of the entries of IN/Annotations, in their order (k from
    1), each read natively where the native reader reads it (with the bytes that the
    run writes of it where `mapped`), else by read(). Where the native reader reads,
    an entry that it adds up comes only in the Sums of its batch, which follow the
    batch's other entries: for labels (no `mapped`) every document it reads; for check
    (`mapped`: (label, plain) of each label of FROM at its first position, a plain one
    replaced by another label that the run can write), where `images` (IN/JPEGImages)
    is given as OUT's folders are made anew or take new files, each entry that goes
    through the run plainly with nothing at its files' places in `outs` (OUT/Annotations
    and OUT/JPEGImages, each None where the run makes it anew). The native reader reads
    the next batch while this one is looked at."""
    if not native_reading.enabled():
        for k, entry in enumerate(entries, 1):
            yield k, entry, read(folder, entry)
        return
    pending, start = None, 0
    for batch in native_reading.batches(entries):
        reading = native_reading.start(folder, batch, images, mapped, outs)
        if pending is not None:
            for done in _read_batch(folder, *pending):
                yield done
        pending = batch, start, reading
        start += len(batch)
    if pending is not None:
        for done in _read_batch(folder, *pending):
            yield done


def _read_batch(folder, batch, start, reading):
    given, sums = reading.found()
    for at, known in given:
        entry = batch[at]
        if known is None:
            yield start + at + 1, entry, read(folder, entry)
            continue
        stem = os.path.splitext(entry)[0]
        document = Document(stem, os.path.join(folder, stem + ".xml"))
        document.names, document.data, document.written = known
        yield start + at + 1, entry, document
    yield Sums(sums, batch, start)


def names_of(document):
    """(text, the tag of its parent, or None for the root) of each <name> element of a
    document that was read, in document order (the run's order, root.iter("name"))."""
    if document.names is not None:
        return document.names
    root = document.tree.getroot()
    found = [(root.text, None)] if root.tag == "name" else []
    below = [iter(root[:])]  # a list at once: 2.7's element iterates by index
    parents = [root.tag]
    while below:
        child = next(below[-1], None)
        if child is None:
            below.pop()
            parents.pop()
            continue
        if child.tag == "name":
            found.append((child.text, parents[-1]))
        below.append(iter(child[:]))
        parents.append(child.tag)
    return found


def read(folder, entry):
    """The Document of an entry of IN/Annotations, as the run would read it."""
    stem = os.path.splitext(entry)[0]
    name = compat.text(stem) + u".xml"
    document = Document(stem, os.path.join(folder, stem + ".xml"))
    try:
        mode = os.stat(document.path).st_mode
    except (IOError, OSError) as e:
        if e.errno != errno.ENOENT:
            return document.fails("unreadable", u"%s can't be read (%s)" % (
                name, compat.text(e.strerror)))
        why = u"no %s in %s" % (name, compat.text(folder))
        if entry != stem + ".xml":
            kind = "a folder" if os.path.isdir(os.path.join(folder, entry)) else "a file"
            why += u": the entry %s is %s, not a document" % (compat.text(entry), kind)
        return document.fails("missing", why)
    if stat.S_ISDIR(mode):
        return document.fails("folder", u"%s is a folder" % name)
    if not stat.S_ISREG(mode):
        document.what = kind_of(mode)
        return document.fails("special", u"%s is %s, not a regular file" % (
            name, document.what))
    try:
        with open(document.path, "rb") as f:
            data = f.read()
    except (IOError, OSError) as e:
        return document.fails("unreadable", u"%s can't be read (%s)" % (
            name, compat.text(e.strerror or e)))
    if not data:
        return document.fails("empty", u"%s is empty" % name)
    document.data = data
    from xml.etree import ElementTree  # here: a document read natively needs none
    document.entities = declares_entities(data)
    if document.entities and compat.PARSER_EXPANDS_WITHOUT_LIMIT:
        return document.fails("entities", u"%s declares entities in its DOCTYPE, which this "
                              u"host's parser expands without limit: not read" % name)
    try:
        document.tree = parse(data)
    except ElementTree.ParseError as e:
        return document.fails("malformed", u"%s is not well-formed XML (%s)" % (
            name, compat.text(e)))
    except ValueError as e:  # 2.7: text in a codec that its builder can't decode
        return document.fails("malformed", u"%s can't be parsed (%s: %s)" % (
            name, type(e).__name__, compat.text(e)))
    return document


def parse(data):
    """A document's tree as the run's parse reads it (its tags, texts and tails), or the
    exception at which the run's parse stops."""
    from xml.etree import ElementTree
    fast = compat.fast_parsing()
    if fast is not None:
        try:
            return tree_of(fast, data)
        except Exception:
            pass  # the two builders differ only in how they fail: the run's says how
    return tree_of(ElementTree, data)


def tree_of(module, data):
    parser = module.XMLParser()
    parser.feed(data)
    return module.ElementTree(parser.close())


def kind_of(mode):
    """What a file that is no regular file or folder is: "a FIFO", "a socket", ..."""
    return next((what for test, what in _SPECIAL if test(mode)), "a special file")


class _Prolog(Exception):
    """Ends the look at a prolog."""


def declares_entities(data):
    """Whether a document declares an entity in its DOCTYPE. The parser stops at the
    first declaration or at the root element, before anything is expanded."""
    if _DOCTYPE not in data and (b"\0" not in data or
                                 not any(mark in data for mark in _DOCTYPE_UTF16)):
        return False
    from xml.parsers import expat
    parser = expat.ParserCreate()
    declared = []

    def declaration(*_):
        declared.append(True)
        raise _Prolog()

    def root(*_):
        raise _Prolog()

    parser.EntityDeclHandler = declaration
    parser.UnparsedEntityDeclHandler = declaration
    parser.StartElementHandler = root
    try:
        parser.Parse(data, True)
    except (_Prolog, expat.ExpatError):
        pass
    return bool(declared)
