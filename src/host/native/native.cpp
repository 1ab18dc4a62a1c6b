// Which native path a call of the host's library goes to, and the switch and
// the notes of them all.
#include "host/native/native.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/interpreter.h"
#include "host/native/interned.h"
#include "host/versions.h"

namespace host::native {

bool enabled() {
  const char* setting = std::getenv("QUORVEL_NATIVE");
  return setting == nullptr || std::strcmp(setting, "0") != 0;
}

void note(const char* path, bool native, const char* unexpected) {
  static const char* log = std::getenv("QUORVEL_NATIVE_LOG");
  if (log == nullptr) return;
  if (std::FILE* file = std::fopen(log, "a")) {
    std::fprintf(file, "%s %s%s%s\n", path, native ? "native" : "host", unexpected ? " " : "",
                 unexpected ? unexpected : "");
    std::fclose(file);
  }
}

bool call(PyObject* callee, const Handle* args, Py_ssize_t count, Keyword keyword,
          PyObject** result) {
  // Only functions of the host's library have native paths, each known here by
  // its code's name (interned, as these are: the same name is the same object)
  // and checked by the path itself.
  if (!PyFunction_Check(callee)) return false;
  PyObject* name = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(callee))->co_name;
  try {
    if (name == kJoin.get()) return join(callee, args, count, keyword, result);
    if (name == kSplitext.get()) return splitext(callee, args, count, keyword, result);
    if (name == kCopy.get()) return copy(callee, args, count, keyword, result);
    if (name == kParse.get()) return parse(callee, args, count, keyword, result);
  } catch (const std::bad_alloc&) {
    // Out of memory of its own, before any effect: the host's call may well have it.
    PyErr_Clear();
  }
  return false;
}

bool call_method(PyObject* object, PyObject* name, const Handle* args, Py_ssize_t count,
                 Keyword keyword, PyObject** result) {
  try {
    if (name == kWrite.get()) return write(object, args, count, keyword, result);
  } catch (const std::bad_alloc&) {
    PyErr_Clear();  // the document is made before the file is touched
  }
  return false;
}

}  // namespace host::native
