// The module entry: version check, module and namespace, prepared values, the
// run, __test__; and the failure path that names the failing step in the
// host's traceback.
#include "host/python.h"

#include <cstring>
#include <new>

#include "host/ref.h"
#include "host/run.h"
#include "relabel/names.h"
#include "relabel/run.h"

namespace {

constexpr char kModuleName[] = "quorvel";
constexpr char kTracebackFunction[] = "init quorvel";

// The entry's own reference to the module, kept after a successful run and
// dropped after a failed one. Only touched under the host's interpreter lock.
PyObject* kept_module = nullptr;

void keep_module(PyObject* module) {
  PyObject* old = kept_module;
  Py_XINCREF(module);
  kept_module = module;
  Py_XDECREF(old);
}

// The host's version must match the one the module was built for in its
// first and third characters ("2.7"); otherwise a RuntimeWarning is issued.
// False when the host turned the warning into an error.
bool check_version() {
  char compiletime[16];
  PyOS_snprintf(compiletime, sizeof compiletime, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  char runtime[4] = {};
  std::strncpy(runtime, Py_GetVersion(), 3);
  if (compiletime[0] == runtime[0] && compiletime[2] == runtime[2]) return true;
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                compiletime, kModuleName, runtime);
  return PyErr_WarnEx(nullptr, message, 1) == 0;
}

// Adds the traceback entry "init quorvel" in the file "quorvel" at `line`,
// over the module's namespace, to the pending exception. If the entry can't
// be made, the pending exception stays as it was.
void add_traceback_entry(int line, PyObject* ns) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  host::Ref code = host::steal(
      reinterpret_cast<PyObject*>(PyCode_NewEmpty(kModuleName, kTracebackFunction, line)));
  host::Ref frame;
  if (code) {
    frame = host::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()), ns, nullptr)));
  }
  if (!frame) {
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return;
  }
  reinterpret_cast<PyFrameObject*>(frame.ptr())->f_lineno = line;
  // PyTraceBack_Here needs the exception pending; keep references of our own
  // in case it fails and raises something else in its place.
  Py_XINCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(traceback);
  PyErr_Restore(type, value, traceback);
  if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr())) < 0) {
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

void run_module(PyObject* module, PyObject* ns) {
  host::Run r(ns);
  int line = 1;
  try {
    r.at(1).use_builtins(module);
    const relabel::Names n(r);
    relabel::configure(r, n);
    relabel::relabel(r, n);
    relabel::print_closing_lines(r, n);
    r.at(1).bind(n.dunder_test, r.dict());
    return;
  } catch (const host::Failure& failure) {
    line = failure.line;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    line = r.line();
  } catch (...) {
    // Nothing else is thrown; should it ever be, it must not cross into the host.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "quorvel: unexpected failure");
    line = r.line();
  }
  // The values the failing step had in hand are released by now.
  add_traceback_entry(line, ns);
  keep_module(nullptr);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void initquorvel() noexcept {
  if (!check_version()) return;
  static PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};
  // Py_InitModule4 and PyModule_GetDict return borrowed references.
  PyObject* module =
      Py_InitModule4(kModuleName, no_functions, nullptr, nullptr, PYTHON_API_VERSION);
  if (module == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, kTracebackFunction);
    return;
  }
  keep_module(module);
  host::Ref ns = host::borrow(PyModule_GetDict(module));
  if (!ns) {  // only for what isn't a module, and then with the host's exception raised
    keep_module(nullptr);
    return;
  }
  run_module(module, ns.ptr());
}
