#include "host/native/native.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host::native {

bool enabled() {
  const char* setting = std::getenv("QUORVEL_NATIVE");
  return setting == nullptr || std::strcmp(setting, "0") != 0;
}

void note(const char* path, bool native) {
  static const char* log = std::getenv("QUORVEL_NATIVE_LOG");
  if (log == nullptr) return;
  if (std::FILE* file = std::fopen(log, "a")) {
    std::fprintf(file, "%s %s\n", path, native ? "native" : "host");
    std::fclose(file);
  }
}

bool call(PyObject* callee, const Handle* args, Py_ssize_t count, Keyword keyword,
          PyObject** result) {
  // Only functions of the host's library have native paths; each path
  // checks that the function is the one it stands in for.
  if (!PyFunction_Check(callee)) return false;
  return copy(callee, args, count, keyword, result);
}

}  // namespace host::native
