// The module's init function, which ties the host layer to the run: the
// version check, the module and its namespace, the run, and the failure path
// that names the failing step in the host's traceback.
#include "host/python.h"

#include <new>

#include "host/module.h"
#include "host/native/native.h"
#include "host/operations.h"
#include "host/ref.h"
#include "host/traceback.h"
#include "host/versions.h"
#include "relabel/run.h"

namespace {

constexpr char kModuleName[] = "quorvel";
constexpr char kInitFunction[] = "init quorvel";

// One whole run over the module's namespace; false, with the host's exception
// pending and the traceback frame added, when a step failed.
bool perform_run(host::Handle module, host::Handle ns) {
  host::Operations op(ns, host::native::enabled());
  int line = 1;
  try {
    relabel::run(op, module);
    return true;
  } catch (const host::Failure& failure) {
    line = failure.line;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    line = op.line();
  } catch (...) {
    // Nothing else is thrown; should it ever be, it must not cross into the host.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "quorvel: unexpected failure");
    line = op.line();
  }
  // The values the failing step had in hand are released by now.
  host::add_traceback_frame(kModuleName, kInitFunction, line, ns.ptr());
  return false;
}

}  // namespace

QUORVEL_MODULE_INIT(quorvel) {
  if (!host::check_version(kModuleName)) return host::not_loaded(host::Ref());
  host::Ref module = host::create_module(kModuleName);
  if (!module) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, kInitFunction);
    return host::not_loaded(host::Ref());
  }
  // PyModule_GetDict returns a borrowed reference; it fails only for what
  // isn't a module, and then with the host's exception raised.
  host::Ref ns = host::borrow(PyModule_GetDict(module.ptr()));
  if (!ns || !perform_run(module, ns)) return host::not_loaded(std::move(module));
  return host::loaded(std::move(module));
}
