"""The entries looked at natively, as the run reads them: by quorvel_documents, the
command's reader built beside the module (src/documents/), on every core, each document
once, with the host's own expat. Of an entry that the command would say nothing of
alone it gives only what it adds up to (the labels of its document, for `check` what
the run would do with it); of the others what the command's own reading makes of them
(the text and parent of each <name>, and for `check` the bytes that the run's writer
writes of the document), or it leaves them to that reading: a document that is no
regular file, unreadable, empty, malformed, with a DOCTYPE, a namespace, an encoding
that isn't ASCII-compatible, or too deep, so that each message stays the host's.

Where the reader can't be imported, or QUORVEL_NATIVE=0 is set, the command reads every
document itself.
"""

import os

from quorvel_command import compat

try:
    import quorvel_documents
except ImportError:
    quorvel_documents = None

# The entries looked at at a time: what they hold stays bounded, as the listing does.
# The first batch is small, so that the command starts on it while the next is read.
FIRST_BATCH, BATCH = 512, 4096


def enabled():
    return quorvel_documents is not None and os.environ.get("QUORVEL_NATIVE") != "0"


def jobs():
    """The threads that read: the cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        pass
    try:
        return max(1, os.sysconf("SC_NPROCESSORS_ONLN"))
    except (AttributeError, ValueError, OSError):
        return 1


def batches(entries):
    """The entries in batches (lists), as they come."""
    batch, size = [], FIRST_BATCH
    for entry in entries:
        batch.append(entry)
        if len(batch) == size:
            yield batch
            batch, size = [], BATCH
    if batch:
        yield batch


class Reading(object):
    """The look at a batch of entries, on a thread of its own (the reader releases the
    interpreter's lock while its workers read)."""

    def __init__(self, folder, names, images, mapped, outs):
        self.arguments = folder, names, images, mapped
        self.outs = outs
        self.result = self.error = None
        self.wait = compat.start_thread(self.read)

    def read(self):
        try:
            self.result = quorvel_documents.survey(*(self.arguments + (jobs(), self.outs)))
        except BaseException as e:  # raised where the command waits for it
            self.error = e

    def found(self):
        """(given, sums) as quorvel_documents.survey gives them: (position in the batch,
        None or (names, data, written)) of each entry that the command looks at itself,
        in order; and what the others add up to."""
        self.wait()
        if self.error is not None:
            raise self.error
        return self.result


def start(folder, names, images, mapped, outs):
    """The Reading of the entries `names` of the folder, begun (quorvel_documents.survey
    says what `images`, `mapped` and `outs` are)."""
    return Reading(folder, names, images, mapped, outs)
