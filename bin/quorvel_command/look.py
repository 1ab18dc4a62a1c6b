"""The look at every entry before a run, as cheap as the listing and one stat of each
image allow: where the run would stop halfway, having written part of OUT, for a reason
that a file system tells without opening anything. An entry stops the run where its
`<stem>.xml` is no regular file in IN/Annotations (a stray file such as `.DS_Store` or
`classes.txt` makes the run read `.DS_Store.xml`, `classes.xml`; a subfolder; a FIFO),
or where its `<stem>.jpg` is no regular file in IN/JPEGImages. What only reading tells
(a malformed document, a replacement the run can't write) is `check`'s.

The usual dataset costs the listings of Annotations and JPEGImages and a few operations
on their names, nothing per entry in Python: the kinds of the files come with the
listings where the host has os.scandir (the folder's own record of each name, a stat
only for a symbolic link). On 2.7, which has none, a listed name is taken to be a
regular file: a folder or FIFO named like a document or an image is left to the run.
The command makes the look while the run's interpreter starts (run.py)."""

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
    """(the names of a folder in os.listdir's order, {name: "folder" or "other"} of the
    names that are no regular file). Where the host has no os.scandir (2.7), the kinds
    are not known: every name stands as a regular file."""
    if not hasattr(os, "scandir"):
        return os.listdir(folder), {}
    with os.scandir(folder) as entries:
        found = list(entries)
    try:
        odd = [entry for entry in found if not entry.is_file()]
    except OSError:
        odd = [entry for entry in found if not safely(entry.is_file)]
    return [entry.name for entry in found], dict(
        (entry.name, "folder" if safely(entry.is_dir) else "other") for entry in odd)


def safely(test):
    try:
        return test()
    except OSError:
        return False


def kind_at(path):
    """"folder", or "file" for anything else (symbolic links followed)."""
    try:
        return "folder" if stat.S_ISDIR(os.stat(path).st_mode) else "file"
    except (IOError, OSError):
        return "file"


def look(in_dir):
    """The Look of IN, or None where IN/Annotations can't be listed (the run says why).
    The usual dataset costs the two listings and a few set operations; each entry is
    looked at one by one only where something is wrong."""
    xml_dir = documents.listing_path(in_dir)
    jpg_dir = os.path.join(in_dir, "JPEGImages")
    try:
        names, odd = listed(xml_dir)
    except (IOError, OSError):
        return None
    try:
        images, odd_images = listed(jpg_dir)
    except (IOError, OSError):
        images, odd_images = [], {}
    images = set(images).difference(odd_images)
    # The usual dataset: every entry a regular <stem>.xml, none a dot file (whose stem
    # may be all of it), with its <stem>.jpg; said at the speed of the host's strings.
    joined = u"\0".join(names) + u"\0" if names and not isinstance(names[0], bytes) \
        else b"\0".join(names) + b"\0"
    mark, image, dot = (u".xml\0", u".jpg\0", u"\0.") if not isinstance(joined, bytes) \
        else (b".xml\0", b".jpg\0", b"\0.")
    if not odd and joined.count(mark) == len(names) and dot not in dot[:1] + joined and \
            images.issuperset(joined.replace(mark, image).split(mark[-1:])[:-1]):
        return Look(names, [])
    present = set(names)
    stops = []
    for k, name in enumerate(names, 1):
        stem = os.path.splitext(name)[0]
        document = stem + ".xml"
        why, line = document_problem(xml_dir, name, document, present, odd), "parse"
        if why is None:
            why, line = image_problem(jpg_dir, stem), "copy_image"
        if why is not None:
            stops.append(Stop(k, compat.text(stem), steps.line(line), why))
    return Look(names, stops)


def document_problem(xml_dir, name, document, present, odd):
    """Why the run can't read the entry's document, or None."""
    shown = compat.text(document)
    if document != name and document not in present:
        what = odd.get(name) or kind_at(os.path.join(xml_dir, name))
        return u"no %s in %s: the entry %s is %s, not a document" % (
            shown, compat.text(xml_dir), compat.text(name),
            u"a folder" if what == "folder" else u"a file")
    kind = odd.get(document)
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
    """Why the run can't copy the entry's image, or None: a stat (where the look goes
    through each entry, something is wrong already)."""
    name = stem + ".jpg"
    path = os.path.join(jpg_dir, name)
    try:
        mode = os.stat(path).st_mode
    except (IOError, OSError):
        return u"no %s in %s" % (compat.text(name), compat.text(jpg_dir))
    if stat.S_ISREG(mode):
        return None
    if stat.S_ISDIR(mode):
        return u"%s is a folder" % compat.text(name)
    return u"%s is %s, not a regular file" % (compat.text(name), documents.kind_of(mode))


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
