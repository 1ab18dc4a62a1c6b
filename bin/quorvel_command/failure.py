"""What the command says after a failed run: where the run stopped (the entry, its stem,
the step and its line), the likely cause, and what stands in OUT.

The run's traceback frame "init quorvel" gives the step, by its line, and the run's
values, as the frame's globals: `i` (bound before an entry's first step), `num`, the
entry's name in `names` (as `entry_name`), `basename`, the folders; the child that ran
the module sends them back (child.py). Every entry before the failing one is complete
(document, line, image); of the failing entry, what the step had begun may be partial.
The likely cause is read from the exception where it says more than the table of steps
(permission denied, disk full, no such file, not well-formed at line L column C, OUT is
IN); otherwise it is the step's usual cause from the table.
"""

import errno
import os
import re
import shutil
from xml.etree import ElementTree

from quorvel_command import compat, steps
from quorvel_command.output import count

# Errors of opening a file: a copy or write that fails with one has written nothing.
OPENING = (errno.ENOENT, errno.EACCES, errno.EPERM, errno.EISDIR, errno.ENOTDIR,
           errno.EROFS, errno.ENXIO, errno.ELOOP, errno.ENAMETOOLONG, errno.EEXIST)

# The steps of an entry that write or print something, and what of the entry a failure
# there leaves; every other step of an entry leaves nothing of it.
DOCUMENT_DONE = u"the document %(document)s is complete"
LINE_AND_DOCUMENT = u"the document and its line are done"
PARTIAL = {
    "write_document": (u"the document %(document)s %(partial)s, and its image was not "
                       u"copied"),
    "print_renamed": DOCUMENT_DONE + u", but its line was not printed nor its image copied",
    "copy_document": (u"the document %(document)s %(partial)s, and its image was not "
                      u"copied"),
    "print_ignore": DOCUMENT_DONE + u", but its line was not printed nor its image copied",
    "join_jpg_in_file": LINE_AND_DOCUMENT + u", and its image was not copied",
    "join_jpg_out_file": LINE_AND_DOCUMENT + u", and its image was not copied",
    "copy_image": LINE_AND_DOCUMENT + u", and the image %(image)s %(partial)s",
}
AFTER_PASS = {
    "print_empty": u"the closing lines were not printed",
    "print_total": u"the total line was not printed",
}


class Stop(object):
    """Where and why a failed run stopped: its exception, the line of its traceback frame
    and the run state there (None and {} where the run had no frame yet)."""

    def __init__(self, exception, line=None, state=None, interrupted=False):
        self.exception = exception
        self.line, self.state = line, state or {}
        self.step = steps.step_at(self.line)
        self.name = self.step.name if self.step else None
        self.interrupted = interrupted or isinstance(self.exception, KeyboardInterrupt)
        self.total = self.state.get("num")
        # The pass: its positions are made at one step, then each entry runs from
        # splitting its name to copying its image.
        first, last = steps.line("split_entry"), steps.line("copy_image")
        bound = "i" in self.state
        self.entry = None  # the failing entry's position, from 1
        self.complete = 0  # the entries before it, all complete
        if self.line is None or self.line < steps.line("positions"):
            self.where = "before"
        elif self.line == steps.line("positions"):
            self.where = "between" if bound else "before"
            self.complete = self.state["i"] + 1 if bound else 0
        elif self.line <= last and self.line >= first and bound:
            self.where = "entry"
            self.entry, self.complete = self.state["i"] + 1, self.state["i"]
        else:
            self.where = "after"
            self.complete = self.total or 0
        self.stem = self.entry_name = None
        if self.entry is not None:
            self.entry_name = self.state["entry_name"]
            self.stem = (os.path.splitext(self.entry_name)[0]
                         if self.line == steps.line("split_entry") else self.state["basename"])

    # The values of the run, as the run joins them.

    def value(self, name):
        return self.state.get(name)

    def entry_path(self, folder, extension):
        directory = self.value(folder)
        if directory is None or self.stem is None:
            return None
        return os.path.join(directory, self.stem + extension)

    # The lines.

    def lines(self, traceback_shown):
        """The lines to write on standard error, the first naming where the run stopped."""
        lines = [self.headline()]
        cause = None if self.interrupted else self.cause()
        if cause:
            lines.append(u"  likely cause: " + cause)
        if self.line is not None:
            lines.append(u"  in OUT: " + self.in_out())
        if not traceback_shown:
            lines.append(u"  (--traceback, or QUORVEL_TRACEBACK=1, shows the interpreter's "
                         u"traceback)")
        return lines

    def headline(self):
        what = self.message()
        if self.step is None:
            return u"quorvel: the run could not start: " + what
        doing = self.step.doing
        if self.stem is not None:
            doing = doing.replace(u"<stem>", compat.text(self.stem))
        step = u"line %d, %s: %s" % (self.line, doing, what)
        if self.where == "entry":
            return u"quorvel: stopped at entry %d of %d (%s), %s" % (
                self.entry, self.total, compat.text(self.stem), step)
        if self.where == "between":
            return u"quorvel: stopped after entry %d of %d, %s" % (
                self.complete, self.total, step)
        if self.where == "after":
            return u"quorvel: stopped after the last entry, %s" % step
        return u"quorvel: stopped before the first entry, %s" % step

    def message(self):
        e = self.exception
        if self.interrupted:
            return u"interrupted (Ctrl-C)"
        text = compat.text(e)
        if isinstance(e, EnvironmentError) and text:
            return text
        return u"%s: %s" % (type(e).__name__, text) if text else type(e).__name__

    def in_out(self):
        """What stands in OUT."""
        if self.where == "before":
            return u"no entry was written"
        if self.where == "after":
            return u"all %s are complete; %s" % (count(self.complete, "entry", "entries"),
                                                 AFTER_PASS.get(self.name, u"nothing more"))
        if self.complete == 0:
            done = u"no entry is complete"
        elif self.complete == 1:
            done = u"entry 1 is complete"
        else:
            done = u"entries 1 to %d are complete" % self.complete
        if self.where == "between":
            return done
        entry = u"entry %d (%s)" % (self.entry, compat.text(self.stem))
        of_entry = PARTIAL.get(self.name)
        if of_entry is None:
            return u"%s; nothing of %s was written" % (done, entry)
        partial = u"may be missing or partial"
        if self.wrote_nothing():
            partial = u"was not written" if self.name == "write_document" else u"was not copied"
        return u"%s; of %s, %s" % (done, entry, of_entry % {
            "document": self.shown(self.output_document()),
            "image": self.shown(self.entry_path("jpg_out_dir", ".jpg")),
            "partial": partial})

    def output_document(self):
        return self.entry_path("xml_out_dir", ".xml")

    def shown(self, path):
        return compat.text(path) if path is not None else u"?"

    def wrote_nothing(self):
        """Whether the failing write or copy failed before writing anything."""
        e = self.exception
        if compat.is_same_file_error(e) or isinstance(e, shutil.SpecialFileError):
            return True
        return isinstance(e, EnvironmentError) and (e.errno in OPENING or e.errno is None
                                                    and not self.interrupted)

    # The likely cause.

    def cause(self):
        e = self.exception
        if self.step is None:
            if isinstance(e, ImportError):
                return u"the module quorvel is not installed for this interpreter, or was " \
                       u"built for another version"
            return None
        if isinstance(e, MemoryError):
            return u"the interpreter ran out of memory"
        if isinstance(e, ElementTree.ParseError):
            return self.malformed(e)
        if compat.is_same_file_error(e):
            return u"OUT is IN: %s can't be copied onto itself" % self.shown(
                getattr(e, "filename", None) or self.source())
        if isinstance(e, shutil.SpecialFileError):
            return compat.text(e)
        if isinstance(e, EnvironmentError) and e.errno:
            return self.system_cause(e)
        return self.step.cause

    def source(self):
        """The file that the failing step reads, where it reads one."""
        return {"parse": self.entry_path("xml_in_dir", ".xml"),
                "copy_document": self.entry_path("xml_in_dir", ".xml"),
                "copy_image": self.entry_path("jpg_in_dir", ".jpg"),
                "list": self.value("xml_in_dir")}.get(self.name)

    def destination(self):
        """The file or folder that the failing step writes or makes."""
        return {"create_out": self.value("out_dir"),
                "create_jpg_out_dir": self.value("jpg_out_dir"),
                "create_xml_out_dir": self.value("xml_out_dir"),
                "write_document": self.output_document(),
                "copy_document": self.output_document(),
                "copy_image": self.entry_path("jpg_out_dir", ".jpg")}.get(self.name)

    def malformed(self, e):
        path = self.entry_path("xml_in_dir", ".xml")
        try:
            if os.path.getsize(path) == 0:
                return u"%s is empty" % compat.text(path)
        except (IOError, OSError, TypeError):
            pass
        reason = re.sub(u": line \\d+, column \\d+$", u"", compat.text(e))
        line, column = getattr(e, "position", (0, 0))
        return u"%s is not well-formed XML at line %d, column %d (%s)" % (
            self.shown(path), line, column, reason)

    def system_cause(self, e):
        code = e.errno
        source, destination = self.source(), self.destination()
        named = getattr(e, "filename", None)
        reading = named is not None and named == source
        path = self.shown(named if named is not None else destination or source)
        if code in (errno.ENOSPC, errno.EDQUOT):
            # shutil names the source first, and the file it writes second
            path = self.shown(getattr(e, "filename2", None) or destination or named)
            what = u"the disk is full" if code == errno.ENOSPC else u"the disk quota is used up"
            return u"%s: no space left for %s" % (what, path)
        if code in (errno.EACCES, errno.EPERM):
            verb = u"read" if reading else \
                u"create" if self.name.startswith("create") else u"write"
            return u"permission denied: no permission to %s %s" % (verb, path)
        if code == errno.EROFS:
            return u"%s lies on a read-only file system" % path
        if code == errno.ENOENT:
            return self.missing(path)
        if code == errno.ENOTDIR:
            out_dir = self.value("out_dir")
            if self.name in ("create_jpg_out_dir", "create_xml_out_dir") and out_dir \
                    and os.path.isfile(out_dir):
                return u"OUT (%s) is an existing file, not a folder" % compat.text(out_dir)
            return u"a part of %s is a file, not a folder" % path
        if code == errno.EISDIR:
            return u"%s is a folder" % path
        if code == errno.EEXIST and named is not None and os.path.islink(named):
            return u"%s is a symbolic link to nothing" % path
        if code == errno.ENXIO:
            return u"%s is a socket, or a device that isn't there" % path
        if code in (errno.EMFILE, errno.ENFILE):
            return u"too many files are open"
        if code == errno.EIO:
            return u"the device that holds %s failed to read or write" % path
        return u"%s: %s" % (compat.text(e.strerror or code), path)

    def missing(self, path):
        if self.name == "list":
            return u"IN has no Annotations folder (%s)" % path
        if self.name == "create_out" and not self.value("out_dir"):
            return u"OUT is empty"
        if self.name == "parse":
            if self.entry_name != self.stem + ".xml":
                return u"no such file: %s (the entry %s is no document, and the run reads " \
                       u"<stem>.xml of every entry)" % (path, compat.text(self.entry_name))
            return u"no such file: %s" % path
        if self.name == "copy_image":
            return u"IN/JPEGImages has no %s.jpg (%s)" % (compat.text(self.stem), path)
        return u"no such file or folder: %s" % path
