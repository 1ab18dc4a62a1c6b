// What watches the host's own calls: trace and profile functions, audit hooks,
// monitoring tools and traced memory allocations.
#include "host/observers.h"

#include <cstdlib>

#include "host/ref.h"
#include "host/versions.h"

namespace host {

namespace {

// How often Python code may have run: see python_epoch().
std::uint64_t epoch = 0;
// How often the interpreter's lock may have been let go: see lock_epoch().
std::uint64_t lock_epoch_ = 0;

}  // namespace

std::uint64_t python_epoch() { return epoch; }

void lock_let_go() { ++lock_epoch_; }

std::uint64_t lock_epoch() { return lock_epoch_; }

bool only_thread(PyThreadState* thread) {
  PyThreadState* head = PyInterpreterState_ThreadHead(thread->interp);
  return head == thread && PyThreadState_Next(head) == nullptr;
}

#if QUORVEL_PY3

// The host returns at once when no hook is registered; with one, it builds the
// event's arguments before it calls any hook, and a format it can't build stops
// it there: no hook sees the probe.
bool audit_hooked() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const bool hooked = PySys_Audit("quorvel.probe", "!") != 0;
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return hooked;
}

namespace {

#if QUORVEL_PY312
// Whether a tool holds one of the host's monitoring ids (sys.monitoring).
bool monitored() {
  static PyObject* const get_tool = PyUnicode_InternFromString("get_tool");  // kept for good
  static PyObject* const ids[] = {PyLong_FromLong(0), PyLong_FromLong(1), PyLong_FromLong(2),
                                  PyLong_FromLong(3), PyLong_FromLong(4), PyLong_FromLong(5)};
  PyObject* monitoring = PySys_GetObject("monitoring");  // borrowed, raises nothing
  if (monitoring == nullptr) return false;
  Ref tool_of = get_tool ? steal(PyObject_GetAttr(monitoring, get_tool)) : Ref();
  bool held = !tool_of;
  for (PyObject* id : ids) {
    if (held) break;
    Ref tool = id ? steal(PyObject_Vectorcall(tool_of.ptr(), &id, 1, nullptr)) : Ref();
    held = !tool || tool.ptr() != Py_None;
  }
  PyErr_Clear();
  return held;
}
#else
bool monitored() { return false; }
#endif

}  // namespace

namespace {

// Whether memory allocations are traced (tracemalloc): started in this run's
// process by the module, or from the start by the environment or -X.
bool tracing_memory() {
  if (PyObject* options = PySys_GetXOptions()) {
    if (PyDict_GetItemString(options, "tracemalloc")) return true;
  }
  const char* setting = std::getenv("PYTHONTRACEMALLOC");  // (under -E too: to be safe)
  if (setting && *setting) return true;
  static PyObject* const name = PyUnicode_InternFromString("_tracemalloc");  // kept for good
  Ref module = name ? steal(PyImport_GetModule(name)) : Ref();
  if (!module) return PyErr_Clear(), false;
  Ref is_tracing = steal(PyObject_CallMethod(module.ptr(), "is_tracing", nullptr));
  const bool tracing = !is_tracing || is_tracing.ptr() == Py_True;
  PyErr_Clear();
  return tracing;
}

// Whether the last answer about tools stands: nothing that adds one (Python
// code) may have run since, and no other thread of the interpreter can run.
bool tools_known = false;
bool tooled = false;

}  // namespace

void python_may_have_run() {
  tools_known = false;
  ++epoch;
  ++lock_epoch_;
}

bool host_calls_observed() {
  PyThreadState* thread = PyThreadState_Get();
  if (thread->c_tracefunc || thread->c_profilefunc || audit_hooked()) return true;
  if (!tools_known || !only_thread(thread)) {
    tooled = monitored() || tracing_memory();
    tools_known = true;
  }
  return tooled;
}

#else

bool audit_hooked() { return false; }

void python_may_have_run() {
  ++epoch;
  ++lock_epoch_;
}

bool host_calls_observed() {
  const PyThreadState* thread = PyThreadState_Get();
  return thread->c_tracefunc || thread->c_profilefunc;
}

#endif

}  // namespace host
