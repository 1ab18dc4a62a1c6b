// One annotation document that the command's `labels` and `check` read, read
// by the host's own expat into the module's own tree, as the run reads it
// (reading.cpp). On a worker: it holds no host object, and leaves plain bytes.
#pragma once

#include <string>
#include <vector>

#include "host/native/plain/escapes.h"
#include "host/native/plain/expat_events.h"
#include "host/native/plain/plain_tree.h"

namespace documents {

// What the command needs of a document that is read as the run reads it.
struct Facts {
  // Each element `name`, in document order: its text (UTF-8, empty for none)
  // and the tag of its parent (none for the root).
  struct Name {
    std::string text, parent;
    bool root = false;
  };
  std::vector<Name> names;
  // The document's bytes, and where asked for the bytes that the host's writer
  // writes of its tree as read, its labels as they are; `same` where they are
  // equal (`written` then stays empty).
  std::string data, written;
  bool written_too = false, same = false;
};

// How a worker reads and writes as the host does: the host's expat
// (host::native::host_expat(), found on the interpreter's thread) and its
// writer's rules.
struct Reader {
  const host::native::Expat& expat;
  const host::native::WriterRules& rules;
};

// Reads the document `name` of the folder open as `folder` (a descriptor) into
// `tree` and `facts` (its bytes and names): false where the command's own reading must
// say what the document is: no regular file, unreadable, empty, or one that the
// host's parse must read (host/native/plain/expat_events.h), one with a name in a
// namespace, one deeper than the host's writer is written natively.
bool read_document(int folder, const std::string& name, const Reader& reader,
                   host::native::PlainTree* tree, Facts* facts);

// The host's writer's bytes of `tree` as read into `facts` (`written`, `same`):
// false where the host's writer must write it.
bool write_as_read(const host::native::PlainTree& tree, const Reader& reader, Facts* facts);

}  // namespace documents
