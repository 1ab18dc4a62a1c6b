"""The documents read natively, as the run reads them: by quorvel_documents, the
command's reader built beside the module (src/documents/), on every core, each document
once, with the host's own expat. For each document it gives what the command's own
reading makes of it (the text and parent of each <name>, and for `check` the bytes
that the run's writer writes of it), or leaves it to that reading: a document that is
no regular file, unreadable, empty, malformed, with a DOCTYPE, a namespace, an encoding
that isn't ASCII-compatible, or too deep, so that each message stays the host's.

Where the reader can't be imported, or QUORVEL_NATIVE=0 is set, the command reads every
document itself.
"""

import multiprocessing
import os
import sys
import threading

try:
    import quorvel_documents
except ImportError:
    quorvel_documents = None

# The documents read at a time: what they hold stays bounded, as the listing does. The
# first batch is small, so that the command starts on it while the next is read.
FIRST_BATCH, BATCH = 512, 4096


def enabled():
    return quorvel_documents is not None and os.environ.get("QUORVEL_NATIVE") != "0"


def jobs():
    """The threads that read: the cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        try:
            return multiprocessing.cpu_count()
        except NotImplementedError:
            return 1


def os_path(path):
    """A path as the reader takes it (bytes), or None where it can't be given so."""
    if isinstance(path, bytes):
        return path
    try:
        if hasattr(os, "fsencode"):
            return os.fsencode(path)
        return path.encode(sys.getfilesystemencoding() or "ascii")
    except (UnicodeError, LookupError):
        return None


def batches(entries):
    """The entries in batches, as they come."""
    batch, size = [], FIRST_BATCH
    for entry in entries:
        batch.append(entry)
        if len(batch) == size:
            yield batch
            batch, size = [], BATCH
    if batch:
        yield batch


class Reading(object):
    """The reading of a batch of documents, on a thread of its own (the reader releases
    the interpreter's lock while its workers read)."""

    def __init__(self, paths, rewrite):
        self.given = [os_path(path) for path in paths]
        self.rewrite = bool(rewrite)
        self.result = self.error = None
        self.thread = threading.Thread(target=self.read)
        self.thread.daemon = True
        self.thread.start()

    def read(self):
        try:
            wanted = [path for path in self.given if path is not None]
            self.result = quorvel_documents.read(wanted, self.rewrite, jobs()) if wanted \
                else []
        except BaseException as e:  # raised where the command waits for it
            self.error = e

    def facts(self):
        """For each path, in order: (names, data, written) as quorvel_documents.read gives
        them, or None where the command's own reading must read the document."""
        self.thread.join()
        if self.error is not None:
            raise self.error
        found = iter(self.result)
        return [None if path is None else next(found) for path in self.given]


def start(paths, rewrite):
    """The Reading of the documents at `paths`, begun."""
    return Reading(paths, rewrite)
