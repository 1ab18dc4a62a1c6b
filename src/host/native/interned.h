// Names that the native paths look up, as interned host strings: made once
// for the process, on first use, and never released, so that a lookup hashes
// nothing and nothing is released after the host has finalized.
#pragma once

#include "host/python.h"
#include "host/versions.h"

namespace host::native {

class Interned {
 public:
  explicit constexpr Interned(const char* text) : text_(text) {}

  // The string, or null (with no exception pending) when it can't be made.
  PyObject* get() {
    if (object_ == nullptr && (object_ = new_text(text_)) == nullptr) PyErr_Clear();
    return object_;
  }
  const char* text() const { return text_; }

 private:
  const char* text_;
  PyObject* object_ = nullptr;
};

// Every name that the native layer looks up, once for all its units.
inline Interned kJoin("join"), kSplitext("splitext"), kCopy("copy"), kCopymode("copymode"),
    kParse("parse"), kWrite("write"), kElementTree("ElementTree"), kElement("Element"),
    kTreeBuilder("TreeBuilder"), kRoot("_root"), kGetWriter("_get_writer"), kWrapped("__wrapped__"),
    kFollowSymlinks("follow_symlinks"), kTag("tag"), kAttrib("attrib"), kText("text"),
    kTail("tail"), kChildren("_children"), kItems("items"), kStart("start"), kEnd("end"),
    kData("data"), kClose("close");

// What `ns` binds to the name, borrowed; null for nothing. Raises nothing.
inline PyObject* bound(PyObject* ns, Interned& name) {
  PyObject* key = name.get();
  return key ? PyDict_GetItem(ns, key) : nullptr;
}

// What the built-ins of the namespace `ns` bind to the name, borrowed, as the
// host's lookup of a global name falls back to them; null for nothing.
inline PyObject* builtin_of(PyObject* ns, Interned& name) {
  PyObject* builtins = PyDict_GetItemString(ns, kBuiltinsName);
  if (builtins != nullptr && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
  return builtins != nullptr && PyDict_Check(builtins) ? bound(builtins, name) : nullptr;
}

}  // namespace host::native
