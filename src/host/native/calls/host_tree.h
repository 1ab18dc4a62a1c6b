// Each host's trees as the native paths meet them (host_tree.cpp): the texts
// and names its parser makes, its tree builder, what its writer reads of an
// element and how it escapes. Everything here differs between the hosts.
#pragma once

#include <string>
#include <vector>

#include "host/native/plain/escapes.h"
#include "host/python.h"
#include "host/ref.h"

namespace host::native {

// The parser's texts and names, from expat's UTF-8, as the host's parser
// makes them: on 2.7 a byte string where the text is ASCII, else unicode.
// A name "uri}local" becomes "{uri}local".
PyObject* text_of_utf8(const char* data, Py_ssize_t size);
PyObject* name_of_utf8(const char* data, Py_ssize_t size);

// The tree that ElementTree() holds once its parse bound `_root` to `root`, of
// the class `tree_class`; none with the host's exception pending.
PyObject* new_element_tree(PyObject* tree_class, PyObject* root);

// The host's tree builder, fed with a document's tags and texts in order:
// on Python 3 the accelerator's own TreeBuilder, on 2.7 what its Python
// TreeBuilder does (an element for each start, made as TreeBuilder.start
// makes Element(tag, attrib), and the text since the last tag as the text of
// the element last started or the tail of the one last ended). `ns` is the
// namespace of xml.etree.ElementTree. Each call returns false, with the
// host's exception pending or not, when the tree can't be built so; close()
// gives the root element, or none.
class Feed {
 public:
  explicit Feed(PyObject* ns);
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  bool ready() const { return ready_; }
  Ref start(PyObject* tag, PyObject* attrib);  // the element; takes over `attrib`
  bool end(PyObject* tag);
  bool data(PyObject* text);
  Ref close();

 private:
  bool ready_ = false;
#if QUORVEL_PY3
  Ref builder_, start_, end_, data_, close_;  // the builder and its bound methods
#else
  bool flush();
  PyObject* ns_;
  Ref root_;
  std::vector<PyObject*> open_;  // started and not ended; held by the root
  PyObject* last_ = nullptr;     // the element last started or ended
  bool after_end_ = false;       // whether data goes to the tail of `last_`
  std::vector<Ref> data_;        // the texts since the last tag
#endif
};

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

// A label as it meets a document's text, in UTF-8 (2.7: the label's bytes);
// false for a label that no text can equal.
bool label_bytes(PyObject* label, std::string* bytes);

// A text of the tree in UTF-8: its bytes in `*data` and `*size`, which point
// into the text itself or into `*scratch`; false, with nothing pending, where
// the host's writer would write it otherwise (character references, an error)
// or it is no text at all. It leaves nothing behind in the text.
bool utf8_of(PyObject* text, std::string* scratch, const char** data, Py_ssize_t* size);

// How the host's writer escapes an attribute value.
extern const Escapes kAttributeEscapes;
// Whether the host's writer writes the attributes sorted by name (2.7), not in
// document order (3). UTF-8 sorts as the host compares the names.
constexpr bool kSortsAttributes = !QUORVEL_PY3;
// The two, for a writer of plain trees (plain/plain_tree.h).
constexpr WriterRules kHostWriter = {&kAttributeEscapes, kSortsAttributes};

}  // namespace host::native
