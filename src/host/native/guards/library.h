// What each host's library does where a native path stands in for it: the
// names its calls rely on (library.cpp), and the little of shutil's calls that
// differs between the hosts. How each host's trees are made and read is in
// host_tree.h; the native paths themselves are one text for every host.
#pragma once

#include <cstddef>

#include "host/arguments.h"
#include "host/native/guards/watch.h"
#include "host/python.h"
#include "host/ref.h"

namespace host::native {

struct Table {
  const Expect* rows;
  std::size_t count;
};

// shutil.copy(src, dst), from the namespace of shutil: copy, copyfile,
// copymode and everything they call for two regular files.
extern const Table kCopyNames;
// ElementTree.parse(path), from the namespace of xml.etree.ElementTree: the
// tree, its parser and builder, and the elements they make.
extern const Table kParseNames;
// tree.write(path, encoding="utf-8"), from the same namespace: the writer and
// the serialiser of plain elements.
extern const Table kWriteNames;
// os.path.join(a, b) and os.path.splitext(p), from the namespace of posixpath.
extern const Table kJoinNames;
extern const Table kSplitextNames;
// What an entry on the module's own data relies on besides these, from the
// namespace of xml.etree.ElementTree (entry/entries.h).
extern const Table kEntryNames;

// What shutil.copy returns: the destination on Python 3, None on 2.7.
PyObject* copy_result(PyObject* dst);
// The keyword argument that shutil.copy passes on to copymode:
// follow_symlinks=True on Python 3, none on 2.7.
Keyword copymode_keyword();

}  // namespace host::native
