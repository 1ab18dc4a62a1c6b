// tree.write(path, encoding="utf-8") of a tree of plain elements, as the
// host's writer writes it: no declaration (the encoding is UTF-8), each
// element as "<tag attributes>text children</tag>tail", or "<tag attributes />"
// when it has neither text nor children, character data with & < > escaped,
// attribute values escaped as the host escapes them, in the order it writes
// them; the file opened for writing, created with mode 0666 (less the umask)
// or truncated in place.
//
// The whole document is made before the file is touched, so a tree that isn't
// plain goes to the host's call before any effect: a namespace (the host
// chooses prefixes), a comment or other element of another kind, a text that
// isn't one (or that the host would write with character references), a tree
// deeper than the host's writer goes without running out of stack. A failure
// of the file goes to the host's call too, which opens it anew, truncating it,
// once a file that the native path created has gone again (files.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "host/interpreter.h"
#include "host/native/calls/files.h"
#include "host/native/calls/host_tree.h"
#include "host/native/frames.h"
#include "host/native/guards/guard.h"
#include "host/native/guards/library.h"
#include "host/native/native.h"
#include "host/observers.h"
#include "host/ref.h"
#include "host/versions.h"

namespace host::native {

namespace {

// A tag or attribute name, written as it stands: not one in a namespace.
bool append_name(std::string& out, PyObject* name) {
  std::string keep;
  const char* data;
  Py_ssize_t size;
  if (!utf8_of(name, &keep, &data, &size) || (size > 0 && data[0] == '{')) return false;
  out.append(data, static_cast<std::size_t>(size));
  return true;
}

// Character data, when there is some: the host writes a text only when it is true.
bool text_of(PyObject* text, std::string* keep, const char** data, Py_ssize_t* size) {
  *size = 0;
  return text == nullptr || utf8_of(text, keep, data, size);
}

bool serialize(std::string& out, PyObject* element, PyObject* element_class, int depth,
               int deepest) {
  Plain plain;
  if (depth > deepest || !read_plain(element, element_class, &plain)) return false;
  out += '<';
  if (!append_name(out, plain.tag.ptr())) return false;
  const Py_ssize_t attributes = PyList_GET_SIZE(plain.attributes.ptr());
  for (Py_ssize_t at = 0; at < attributes; ++at) {
    PyObject* pair = PyList_GET_ITEM(plain.attributes.ptr(), at);
    std::string keep;
    const char* data;
    Py_ssize_t size;
    out += ' ';
    if (!append_name(out, PyTuple_GET_ITEM(pair, 0)) ||
        !utf8_of(PyTuple_GET_ITEM(pair, 1), &keep, &data, &size))
      return false;
    out += "=\"";
    escape(out, data, static_cast<std::size_t>(size), kAttributeEscapes);
    out += '"';
  }
  std::string text_keep, tail_keep;
  const char *text = nullptr, *tail = nullptr;
  Py_ssize_t text_size, tail_size;
  if (!text_of(plain.text.ptr(), &text_keep, &text, &text_size) ||
      !text_of(plain.tail.ptr(), &tail_keep, &tail, &tail_size))
    return false;
  if (text_size > 0 || plain.count > 0) {
    out += '>';
    escape(out, text, static_cast<std::size_t>(text_size), kTextEscapes);
    for (Py_ssize_t position = 0; position < plain.count; ++position) {
      const Ref child = child_of(plain, position);
      if (!child || !serialize(out, child.ptr(), element_class, depth + 1, deepest))
        return PyErr_Clear(), false;
    }
    out += "</";
    append_name(out, plain.tag.ptr());
    out += '>';
  } else {
    out += " />";
  }
  escape(out, tail, static_cast<std::size_t>(tail_size), kTextEscapes);
  return true;
}

}  // namespace

// Contextlib's helper holds the function it wraps in its one cell, which the
// watch can't see. On 2.7 the writer opens its file itself.
bool opens_as_the_host(PyObject* ns) {
  PyObject* helper = bound(ns, kGetWriter);
  if (helper == nullptr) return true;
  PyObject* cells = PyFunction_GET_CLOSURE(helper);
  PyObject* attributes = reinterpret_cast<PyFunctionObject*>(helper)->func_dict;
  PyObject* wrapped =
      attributes && kWrapped.get() ? PyDict_GetItem(attributes, kWrapped.get()) : nullptr;
  return cells && PyTuple_CheckExact(cells) && PyTuple_GET_SIZE(cells) == 1 &&
         PyCell_Check(PyTuple_GET_ITEM(cells, 0)) && wrapped &&
         PyCell_GET(PyTuple_GET_ITEM(cells, 0)) == wrapped;
}

namespace {

// Once the guard allowed it: `method` is the function that the host's call
// finds on the tree's class, and `ns` its namespace.
bool write_natively(PyObject* tree, PyObject* method, PyObject* ns, const Handle* args,
                    Py_ssize_t count, Keyword keyword, PyObject** result) {
  if (count != 1 || !text_is(keyword.name.ptr(), "encoding") ||
      !is_exact_text(keyword.value.ptr()) || !text_is(keyword.value.ptr(), "utf-8") ||
      !kWrite.get() || !kRoot.get() || !opens_as_the_host(ns))
    return false;
  // The tree's attributes are looked up only once nothing of the host's that a
  // lookup runs can have been replaced.
  const Ref found = steal(PyObject_GetAttr(tree, kWrite.get()));
  const Ref root = found ? steal(PyObject_GetAttr(tree, kRoot.get())) : Ref();
  if (!found || !root) return PyErr_Clear(), false;
  if (!PyMethod_Check(found.ptr()) || PyMethod_GET_FUNCTION(found.ptr()) != method ||
      PyMethod_GET_SELF(found.ptr()) != tree)
    return false;
  const Ref path = os_path_of(args[0].ptr());
  std::string document;
  const int deepest = std::min(kDeepest, recursion_headroom() - kFramesAround);
  if (!path || !serialize(document, root.ptr(), bound(ns, kElement), 0, deepest) ||
      !write_document(os_path_chars(path), document))
    return false;
  Py_INCREF(Py_None);
  *result = Py_None;
  return true;
}

}  // namespace

bool write(PyObject* tree, const Handle* args, Py_ssize_t count, Keyword keyword,
           PyObject** result) {
  static Guard guard("write", kWriteNames);
  // The method as the host finds it: the function on the tree's class (the guard
  // holds it to the class that its module binds), not shadowed by the tree (its
  // bound method is that function's, over the tree).
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(tree));
  const Ref type_names = type_dict(type);
  PyObject* method = type_names ? bound(type_names.ptr(), kWrite) : nullptr;
  if (method == nullptr || !PyFunction_Check(method)) return guard.noted(false);
  PyObject* ns = PyFunction_GET_GLOBALS(method);
  return guard.stand_in(ns, kElementTree, type, [&] {
    return write_natively(tree, method, ns, args, count, keyword, result);
  });
}

}  // namespace host::native
