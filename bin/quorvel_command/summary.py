"""What the command says after a run, on standard error (standard output is the run's):
for each label mapped, the elements and documents changed; the documents written and
copied, the images copied; the labels of FROM that no document holds; the time taken.
`--report FILE` writes the same as JSON, of a complete run or of where it stopped.

What the run printed says which entries were rewritten ("k/num stem renamed") and which
copied; an image is copied once its entry's line is printed, and every entry before a
stop is complete. The labels are counted after the run, in the documents that it
rewrote (a document that holds no label of FROM is copied): where each <name> of a
document stands plainly as <name>text</name> (no comment, CDATA, DOCTYPE, namespace,
character reference, CR, or encoding but UTF-8), its texts are read from the bytes;
any other document is parsed as the run parses it."""

import io
import json
import os
import re
import threading

try:
    import queue
except ImportError:  # 2.7
    import Queue as queue

from quorvel_command import compat
from quorvel_command.label_rules import label_of_text
from quorvel_command.output import count, error_line, show

# The run's progress lines, in the bytes that it printed.
PROGRESS = re.compile(br"(?m)^(\d+)/(\d+) .* (renamed|ignore)$")
WHOLE = re.compile(br"^(\d+)/(\d+) .* (renamed|ignore)$", re.S)
START = re.compile(br"^\d+/\d+ ")
NAME_TAG = re.compile(br"<name[\s/>]")
PLAIN_NAME = re.compile(br"<name>([^<]*)</name>")
DECLARED = re.compile(br"^<\?xml[^>]*encoding\s*=\s*[\"']([^\"']*)[\"']")
PLAIN_ENCODINGS = (b"utf-8", b"utf8", b"us-ascii", b"ascii")
NOT_PLAIN = (b"<!", b"&#", b"xmlns", b"\r", b"\0")


class Lines(object):
    """The progress lines that the run printed: the positions of the rewritten entries,
    how many were copied, and the number of entries."""

    def __init__(self):
        self.rewritten, self.copied, self.total = [], 0, None
        self.counter = None  # the Counter that counts the labels of rewritten documents
        self.rest = b""
        self.cut = None  # a progress line so far, whose stem holds a line break

    def feed(self, data):
        data = self.rest + data
        end = data.rfind(b"\n") + 1
        self.rest, data = data[end:], data[:end]
        found = PROGRESS.findall(data)
        if self.cut is not None or len(found) != data.count(b"\n"):
            found = self.line_by_line(data)
        rewritten = len(self.rewritten)
        for k, total, word in found:
            if word == b"renamed":
                self.rewritten.append(int(k))
            else:
                self.copied += 1
            self.total = int(total)
        if self.counter is not None and len(self.rewritten) > rewritten:
            self.counter.add(self.rewritten[rewritten:], self.total)

    def line_by_line(self, data):
        """The progress lines of whole lines that hold others too (the closing lines),
        or a stem with a line break."""
        found = []
        for line in data.split(b"\n")[:-1]:
            if self.cut is not None:
                line, self.cut = self.cut + b"\n" + line, None
            whole = WHOLE.match(line)
            if whole:
                found.append(whole.groups())
            elif START.match(line):
                self.cut = line
        return found


def plain_counts(data, wanted):
    """{label: elements} of the labels `wanted` ({label: its <name> element's bytes, as
    <name>text</name>}) in a document's bytes, as the run's parse reads them; None where
    the document is not plain enough for that."""
    if data.startswith((b"\xff\xfe", b"\xfe\xff")) or any(m in data for m in NOT_PLAIN) \
            or b"<?" in data[5:]:
        return None
    declared = DECLARED.match(data.lstrip(b"\xef\xbb\xbf"))
    if declared and declared.group(1).lower() not in PLAIN_ENCODINGS:
        return None
    # Every <name ...> tag is a plain <name>text</name> element, no text holds a
    # reference (so that a label with "&" or "<", which a text holds only as one, is in
    # none of them).
    opened = data.count(b"<name>")
    if data.count(b"<name") != opened and len(NAME_TAG.findall(data)) != opened:
        return None
    texts = PLAIN_NAME.findall(data)
    if len(texts) != opened or b"&" in b"".join(texts):
        return None
    return dict((label, data.count(element)) for label, element in wanted.items())


def element_of(label):
    """The bytes of a plain <name> element whose text is the label; None for a label
    that the run never meets in one (empty), or one with a CR (which a parse makes LF)."""
    text = label if isinstance(label, bytes) else label.encode("utf-8", "surrogateescape")
    if not text or b"\r" in text:
        return None
    return b"<name>" + text + b"</name>"


def parsed_names(path):
    """The texts of a document's <name> elements, parsed as the run parses it."""
    from quorvel_command import documents
    with open(path, "rb") as f:
        tree = documents.parse(f.read())
    return [label_of_text(e.text) for e in tree.getroot().iter("name") if e.text is not None]


class Tally(object):
    """The labels of FROM counted in the rewritten documents: by label at its first
    position, [elements, documents]."""

    def __init__(self, labels):
        self.order, self.counts = [], {}
        for k, label in enumerate(labels.from_labels):
            if label not in self.counts:
                self.order.append((label, labels.to_labels[k]))
                self.counts[label] = [0, 0]
        self.known = True  # every rewritten document was counted
        # The labels as plain elements; where one can't be, every document is parsed.
        self.wanted = dict((label, element_of(label)) for label in self.counts)
        self.plain = all(self.wanted.values())

    def document(self, path):
        try:
            fd = os.open(path, os.O_RDONLY)
            try:
                data = b"".join(iter(lambda: os.read(fd, 1 << 20), b""))
            finally:
                os.close(fd)
            held = plain_counts(data, self.wanted) if self.plain else None
            if held is None:
                held = {}
                for name in parsed_names(path):
                    if name in self.counts:
                        held[name] = held.get(name, 0) + 1
        except Exception:
            self.known = False  # changed since the run, say: the counts are not known
            return
        for name, elements in held.items():
            if elements:
                self.counts[name][0] += elements
                self.counts[name][1] += 1


class Counter(object):
    """Counts the labels of the rewritten documents while the run goes on: a thread of
    the command's (which otherwise only waits for the run's lines) reads each document
    that a renamed line names, from the look's listing of the entries, which is the
    run's (where its length is not, nothing is known)."""

    def __init__(self, labels, found, xml_in_dir):
        self.tally, self.found, self.xml_in_dir = Tally(labels), found, xml_in_dir
        self.ended = self.dropped = False
        self.work = queue.Queue()
        self.thread = threading.Thread(target=self.count)
        self.thread.daemon = True
        self.thread.start()

    def add(self, positions, total):
        self.work.put((positions, total))

    def count(self):
        while True:
            item = self.work.get()
            if item is None or self.dropped:
                return
            positions, total = item
            if self.found is None or total != len(self.found.names):
                self.tally.known = False
                continue
            for k in positions:
                if self.dropped:
                    return
                stem = os.path.splitext(self.found.names[k - 1])[0]
                self.tally.document(os.path.join(self.xml_in_dir, stem + ".xml"))

    def finish(self):
        """The Tally, once every document named so far is counted; None where the
        counts are not known."""
        self.end()
        return self.tally if self.tally.known else None

    def drop(self):
        """Ends the thread, counting nothing more: the counts are not wanted."""
        self.dropped = True
        self.end()

    def end(self):
        # A thread still waiting when the interpreter exits is one that 2.7 reports, with
        # a traceback, as it takes the modules away.
        if not self.ended:
            self.ended = True
            self.work.put(None)
            self.thread.join()


class Summary(object):
    """What a run did: complete or stopped (failure.Stop, or None), the lines' counts,
    the Tally (None: not known), the seconds taken."""

    def __init__(self, complete, stop, lines, counted, seconds, entries):
        self.complete, self.stop, self.lines = complete, stop, lines
        self.counted, self.seconds, self.entries = counted, seconds, entries

    def images(self):
        if self.complete:
            return self.entries or 0
        return self.stop.complete if self.stop is not None else 0

    def never_seen(self):
        if self.counted is None:
            return []
        return [old for old, _ in self.counted.order if not self.counted.counts[old][1]]

    def text_lines(self):
        """The lines on standard error after a complete run."""
        lines = []
        if self.counted is not None:
            for old, new in self.counted.order:
                elements, documents_ = self.counted.counts[old]
                if documents_:
                    lines.append(u"quorvel: %s -> %s: %s in %s" % (
                        show(old), show(new), count(elements, "element"),
                        count(documents_, "document")))
            for old in self.never_seen():
                lines.append(u"quorvel: warning: never seen: %s: no document holds it "
                             u"(quorvel check says what may be meant)" % show(old))
        lines.append(u"quorvel: %s rewritten, %d copied; %s copied; %.2f s" % (
            count(len(self.lines.rewritten), "document"), self.lines.copied,
            count(self.images(), "image"), self.seconds))
        return lines

    def record(self):
        """The summary as JSON's values."""
        mappings = None
        if self.counted is not None:
            mappings = [{"from": compat.text(old), "to": compat.text(new),
                         "elements": self.counted.counts[old][0],
                         "documents": self.counted.counts[old][1]}
                        for old, new in self.counted.order]
        stopped = None
        if not self.complete and self.stop is not None:
            s = self.stop
            stopped = {"where": s.where, "entry": s.entry,
                       "stem": None if s.stem is None else compat.text(s.stem),
                       "line": s.line, "step": s.name, "interrupted": s.interrupted,
                       "message": s.headline()}
        return {"complete": self.complete, "entries": self.entries,
                "documents_rewritten": len(self.lines.rewritten),
                "documents_copied": self.lines.copied, "images_copied": self.images(),
                "mappings": mappings,
                "never_seen": [compat.text(old) for old in self.never_seen()]
                if self.counted is not None else None,
                "seconds": round(self.seconds, 3), "stopped": stopped}


def write_report(path, summary):
    """Writes the JSON report; says on standard error where it can't (status kept)."""
    try:
        with io.open(path, "wb") as f:
            f.write(json.dumps(summary.record(), sort_keys=True, indent=2).encode("utf-8")
                    + b"\n")
        return True
    except (IOError, OSError) as e:
        error_line(u"quorvel: the report can't be written to %s (%s)" % (
            compat.text(path), compat.text(e.strerror or e)))
        return False
