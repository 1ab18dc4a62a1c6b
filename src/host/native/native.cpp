#include "host/native/native.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  // Only functions of the host's library have native paths, each known by its
  // name here and checked by the path itself.
  if (!PyFunction_Check(callee)) return false;
  PyObject* name = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(callee))->co_name;
  if (text_is(name, "copy")) return copy(callee, args, count, keyword, result);
  if (text_is(name, "parse")) return parse(callee, args, count, keyword, result);
  return false;
}

bool call_method(PyObject* object, PyObject* name, const Handle* args, Py_ssize_t count,
                 Keyword keyword, PyObject** result) {
  if (text_is(name, "write")) return write(object, args, count, keyword, result);
  return false;
}

}  // namespace host::native
