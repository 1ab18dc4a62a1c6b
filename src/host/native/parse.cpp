// ElementTree.parse(path) of a regular file: the file read natively, its
// bytes read by the host's own expat into the host's own tree (see
// tree_builder.cpp), and the tree that ElementTree.parse returns made over
// the root.
//
// A parse has no effect, so anything unusual goes to the host's call: a path
// that isn't a regular file (the host's open of a FIFO waits, as it should),
// a file that can't be read, any error of the parser, any document the
// native reading doesn't cover.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/interpreter.h"
#include "host/native/expat_reader.h"
#include "host/native/guard.h"
#include "host/native/host_tree.h"
#include "host/native/library.h"
#include "host/native/native.h"
#include "host/observers.h"
#include "host/ref.h"
#include "host/versions.h"

namespace host::native {

namespace {

// A document larger than this is left to the host's parse, which reads it in
// pieces: the native parse holds it whole.
constexpr off_t kLargest = 1 << 26;

// The whole file at `path`, when it is a regular file that can be read.
bool read_document(const char* path, std::string* data) {
  struct stat status;
  if (stat(path, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kLargest)
    return false;
  const int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  data->resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == data->size()) data->resize(2 * data->size());
    const std::size_t wanted = data->size() - filled;
    const ssize_t got = read(in, &(*data)[filled], wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) filled += static_cast<std::size_t>(got);
    // A regular file gives less than asked only at its end.
    if (got <= 0 || static_cast<std::size_t>(got) < wanted) {
      close(in);
      data->resize(filled);
      return got >= 0;
    }
  }
}

// The tree that ElementTree() holds once its parse bound `_root`.
PyObject* new_tree(PyObject* tree_class, PyObject* root) {
  auto* type = reinterpret_cast<PyTypeObject*>(tree_class);
  const Ref none = steal(PyTuple_New(0));
  Ref tree = none && kRoot.get() ? steal(type->tp_new(type, none.ptr(), nullptr)) : Ref();
  if (!tree || PyObject_SetAttr(tree.ptr(), kRoot.get(), root) < 0) return nullptr;
  return tree.release();
}

// Once the guard allowed it.
bool parse_natively(PyObject* ns, const Handle* args, Py_ssize_t count, Keyword keyword,
                    PyObject** result) {
  if (count != 1 || keyword.name) return false;
  const Ref path = os_path_of(args[0].ptr());
  std::string data;
  if (!path || !read_document(os_path_chars(path), &data)) return false;
  const Ref root = read_with_expat(ns, data);
  if (!root) return false;
  *result = new_tree(bound(ns, kElementTree), root.ptr());
  if (*result == nullptr) PyErr_Clear();
  return *result != nullptr;
}

}  // namespace

bool parse(PyObject* callee, const Handle* args, Py_ssize_t count, Keyword keyword,
           PyObject** result) {
  static Guard guard("parse", kParseNames);
  PyObject* ns = PyFunction_GET_GLOBALS(callee);
  return guard.stand_in(ns, kParse, callee,
                        [&] { return parse_natively(ns, args, count, keyword, result); });
}

}  // namespace host::native
