// ElementTree.parse(path) of a regular file: the file read natively, its
// bytes read by the host's own expat into the host's own tree (through the
// host's tree builder, host_tree.h), and the tree that ElementTree.parse
// returns made over the root.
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
#include "host/native/calls/expat_reader.h"
#include "host/native/calls/files.h"
#include "host/native/calls/host_tree.h"
#include "host/native/guards/guard.h"
#include "host/native/guards/library.h"
#include "host/native/native.h"
#include "host/native/plain/whole_file.h"
#include "host/observers.h"
#include "host/ref.h"
#include "host/versions.h"

namespace host::native {

namespace {

// Once the guard allowed it.
bool parse_natively(PyObject* ns, const Handle* args, Py_ssize_t count, Keyword keyword,
                    PyObject** result) {
  if (count != 1 || keyword.name) return false;
  const Ref path = os_path_of(args[0].ptr());
  std::string data;
  if (!path || !read_document(os_path_chars(path), &data)) return false;
  const Ref root = read_with_expat(ns, data);
  if (!root) return false;
  *result = new_element_tree(bound(ns, kElementTree), root.ptr());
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
