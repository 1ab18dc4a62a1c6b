// The module's life with the host: the version check, the module's creation,
// and what the init function returns after a complete and after a failed run.
#include "host/module.h"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

constexpr char kVersionMismatch[] =
    "compiletime version %s of module '%.100s' does not match runtime version %s";

// The version the module was built for, as "%d.%d".
struct CompileTime {
  char text[16];
  CompileTime() { PyOS_snprintf(text, sizeof text, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION); }
};

}  // namespace

#if QUORVEL_PY3

// Major and minor are compared in full: "3.1" is not "3.12". A module built
// for another minor version can't be loaded safely, so a mismatch stops it.
bool check_version(const char* module_name) {
  const CompileTime compiletime;
  const char* version = Py_GetVersion();
  std::size_t length = std::strspn(version, "0123456789");
  if (version[length] == '.') length += 1 + std::strspn(version + length + 1, "0123456789");
  char runtime[16] = {};
  std::memcpy(runtime, version, std::min(length, sizeof runtime - 1));
  if (std::strcmp(compiletime.text, runtime) == 0) return true;
  PyErr_Format(PyExc_ImportError, kVersionMismatch, compiletime.text, module_name, runtime);
  return false;
}

#else

// The first and third characters are compared ("2.7"), the second is not;
// a mismatch is a RuntimeWarning, which the host may turn into an error.
bool check_version(const char* module_name) {
  const CompileTime compiletime;
  char runtime[4] = {};
  std::strncpy(runtime, Py_GetVersion(), 3);
  if (compiletime.text[0] == runtime[0] && compiletime.text[2] == runtime[2]) return true;
  char message[200];
  PyOS_snprintf(message, sizeof message, kVersionMismatch, compiletime.text, module_name, runtime);
  return PyErr_WarnEx(nullptr, message, 1) == 0;
}

#endif

#if QUORVEL_PY3

// A single-phase module from a module definition: no state of its own
// (m_size -1), so the host keeps a copy of its namespace after a complete
// load, as for its own modules of that kind.
Ref create_module(const char* name) {
  static PyModuleDef definition = {
      PyModuleDef_HEAD_INIT, name, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
  return steal(PyModule_Create(&definition));
}

// The init function's reference goes to the host, which registers the module.
InitResult loaded(Ref module) { return module.release(); }

// The module is let go; the run state stays reachable through the traceback
// traceback frame, whose globals are the module's namespace.
InitResult not_loaded(Ref) { return nullptr; }

#else

namespace {

// The init function's own reference to the module, kept after a complete run and
// dropped after a failed one. Only touched under the host's interpreter lock.
PyObject* kept_module = nullptr;

void keep(PyObject* module) {
  PyObject* old = kept_module;
  Py_XINCREF(module);
  kept_module = module;
  Py_XDECREF(old);
}

}  // namespace

Ref create_module(const char* name) {
  static PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};
  // A borrowed reference: the host's table of modules holds the module.
  return borrow(Py_InitModule4(name, no_functions, nullptr, nullptr, PYTHON_API_VERSION));
}

InitResult loaded(Ref module) { keep(module.ptr()); }

InitResult not_loaded(Ref module) {
  if (module) keep(nullptr);
}

#endif

}  // namespace host
