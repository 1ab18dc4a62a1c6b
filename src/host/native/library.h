// What each host's library does where a native path stands in for it: the
// names its calls use, and how its trees are made and read. Everything here
// differs between the hosts; the native paths themselves are one text.
#pragma once

#include <cstddef>
#include <string>

#include "host/native/watch.h"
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

// The parser's texts and names, from expat's UTF-8, as the host's parser
// makes them: on 2.7 a byte string where the text is ASCII, else unicode.
// A name "uri}local" becomes "{uri}local".
PyObject* text_of_utf8(const char* data, Py_ssize_t size);
PyObject* name_of_utf8(const char* data, Py_ssize_t size);

// The parse's elements, as the host's tree builder leaves them: an element
// tagged `tag` with the attributes `attrib` (taken over) and appended to
// `parent` when there is one (a new reference, or null with the host's
// exception pending); its text or tail. `ns` is the namespace of
// xml.etree.ElementTree, which holds the element class.
PyObject* new_element(PyObject* ns, PyObject* parent, PyObject* tag, PyObject* attrib);
bool set_text(PyObject* element, PyObject* text);
bool set_tail(PyObject* element, PyObject* tail);

// What the host's writer reads of a plain element; false where the element
// is not one the native writer can write exactly as the host does.
struct Plain {
  Ref tag;
  Ref text;        // null for none
  Ref tail;        // null for none
  Ref attributes;  // a list of (name, value), in the order the host writes them
  Ref children;    // what holds the element's children
  Py_ssize_t count = 0;
};
bool read_plain(PyObject* element, PyObject* element_class, Plain* plain);
// The element's child at `position`, of those that `plain` counts.
Ref child_of(const Plain& plain, Py_ssize_t position);

// A text of the tree in UTF-8: its bytes in `*data` and `*size`, kept alive by
// `*keep`; false, with nothing pending, where the host's writer would write it
// otherwise (character references, an error) or it is no text at all.
bool utf8_of(PyObject* text, Ref* keep, const char** data, Py_ssize_t* size);

// An attribute value escaped as the host's writer escapes it, onto `out`.
void escape_attribute(std::string& out, const char* data, Py_ssize_t size);

}  // namespace host::native
