"""The look at every entry before a run, as cheap as the listing and one stat of each
image allow: where the run would stop halfway, having written part of OUT, for a reason
that a file system tells without opening anything. An entry stops the run where its
`<stem>.xml` is no regular file in IN/Annotations (a stray file such as `.DS_Store` or
`classes.txt` makes the run read `.DS_Store.xml`, `classes.xml`; a subfolder; a FIFO),
or where its `<stem>.jpg` is no regular file in IN/JPEGImages. What only reading tells
(a malformed document, a replacement the run can't write) is `check`'s.

The kinds of Annotations' files come with its listing where the host has os.scandir
(the folder's own record of each name, a stat only for a symbolic link); on 2.7 a name
that ends in .xml is taken to be a document."""

import os
import stat

from quorvel_command import compat, documents, steps


class Stop(object):
    """An entry at which the run would stop: its position (from 1), stem, failure line,
    and why."""

    def __init__(self, k, stem, line, why):
        self.k, self.stem, self.line, self.why = k, stem, line, why


class Look(object):
    """What the look found: the entry names in the run's order, and the Stops."""

    def __init__(self, names, stops):
        self.names, self.stops = names, stops


def listed(folder):
    """[(name, kind)] of a folder, in os.listdir's order: kind "file", "folder" or
    "other" where the listing tells it, None where it doesn't (2.7)."""
    if not hasattr(os, "scandir"):
        return [(name, None) for name in os.listdir(folder)]
    found = []
    with os.scandir(folder) as entries:
        for entry in entries:
            try:
                kind = "file" if entry.is_file() else "folder" if entry.is_dir() else "other"
            except OSError:
                kind = "other"  # a symbolic link to nothing, say
            found.append((entry.name, kind))
    return found


def kind_at(path):
    """"file", "folder", "other", or None for nothing (symbolic links followed)."""
    try:
        mode = os.stat(path).st_mode
    except (IOError, OSError):
        return None
    return "file" if stat.S_ISREG(mode) else "folder" if stat.S_ISDIR(mode) else "other"


def look(in_dir):
    """The Look of IN, or None where IN/Annotations can't be listed (the run says why)."""
    xml_dir = documents.listing_path(in_dir)
    jpg_dir = os.path.join(in_dir, "JPEGImages")
    try:
        entries = listed(xml_dir)
    except (IOError, OSError):
        return None
    kinds = dict(entries)
    names, stops = [name for name, _ in entries], []
    for k, (name, kind) in enumerate(entries, 1):
        stem = os.path.splitext(name)[0]
        document = stem + ".xml"
        why, line = document_problem(xml_dir, name, kind, document, kinds), "parse"
        if why is None:
            why, line = image_problem(jpg_dir, stem), "copy_image"
        if why is not None:
            stops.append(Stop(k, compat.text(stem), steps.line(line), why))
    return Look(names, stops)


def document_problem(xml_dir, name, kind, document, kinds):
    """Why the run can't read the entry's document, or None."""
    shown = compat.text(document)
    if document != name:
        if document not in kinds:
            what = kind or kind_at(os.path.join(xml_dir, name))
            return u"no %s in %s: the entry %s is %s, not a document" % (
                shown, compat.text(xml_dir), compat.text(name),
                u"a folder" if what == "folder" else u"a file")
        kind = kinds[document]
    if kind == "folder":
        return u"%s is a folder" % shown
    if kind == "other":
        try:
            what = documents.kind_of(os.stat(os.path.join(xml_dir, document)).st_mode)
        except (IOError, OSError):
            what = u"a symbolic link to nothing"
        return u"%s is %s, not a regular file" % (shown, what)
    return None


def image_problem(jpg_dir, stem):
    """Why the run can't copy the entry's image, or None: one stat."""
    path = os.path.join(jpg_dir, stem + ".jpg")
    try:
        mode = os.stat(path).st_mode
    except (IOError, OSError):
        return u"no %s.jpg in %s" % (compat.text(stem), compat.text(jpg_dir))
    if stat.S_ISREG(mode):
        return None
    if stat.S_ISDIR(mode):
        return u"%s.jpg is a folder" % compat.text(stem)
    return u"%s.jpg is %s, not a regular file" % (compat.text(stem), documents.kind_of(mode))


def refusal(found):
    """The lines that refuse a run that would stop halfway, or none."""
    if not found or not found.stops:
        return []
    first, others = found.stops[0], len(found.stops) - 1
    lines = [u"the run would stop at entry %d/%d (%s), line %d: %s" % (
        first.k, len(found.names), first.stem, first.line, first.why)]
    more = u"%d other %s would stop it too; " % (
        others, u"entry" if others == 1 else u"entries") if others else u""
    lines.append(u"%s`quorvel check` lists them all, and --force runs anyway" % more)
    return lines
