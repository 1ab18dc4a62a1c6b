// The annotation documents that the command's `labels` and `check` read, read
// on worker threads by the host's own expat into the module's own tree, as the
// run reads them (reading.cpp). A worker holds no host object: it is given
// paths and leaves plain bytes.
#pragma once

#include <string>
#include <vector>

#include "host/native/plain/escapes.h"
#include "host/native/plain/expat_events.h"

namespace documents {

// What the command needs of a document that is read as the run reads it.
struct Facts {
  // False where the command's own reading must say what the document is: no
  // regular file, unreadable, empty, or one that the host's parse must read
  // (host/native/plain/expat_events.h), one with a name in a namespace, one deeper
  // than the host's writer is written natively.
  bool mine = false;
  // Each element `name`, in document order: its text (UTF-8, empty for none)
  // and the tag of its parent (none for the root).
  struct Name {
    std::string text, parent;
    bool root = false;
  };
  std::vector<Name> names;
  // With `rewrite`: the document's bytes, and the bytes that the host's writer
  // writes of its tree as read, its labels as they are; `same` where they are
  // equal (`written` then stays empty).
  std::string data, written;
  bool same = false;
};

// The facts of each document of `paths` (as the operating system takes them),
// in their order, read by up to `jobs` threads (this one among them), with the
// host's `expat` (host::native::host_expat()), written by the host's writer's
// `rules`.
std::vector<Facts> read_all(const std::vector<std::string>& paths, bool rewrite, int jobs,
                            const host::native::Expat& expat,
                            const host::native::WriterRules& rules);

}  // namespace documents
