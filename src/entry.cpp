// The module entry, which ties the host layer to the run: version check,
// module and namespace, prepared values, the run, __test__; and the failure
// path that names the failing step in the host's traceback.
#include "host/python.h"

#include <new>

#include "host/ref.h"
#include "host/run.h"
#include "host/traceback.h"
#include "host/versions.h"
#include "relabel/names.h"
#include "relabel/run.h"

namespace {

constexpr char kModuleName[] = "quorvel";
constexpr char kEntryFunction[] = "init quorvel";

// One whole run over the module's namespace; false, with the host's exception
// pending and the traceback entry added, when a step failed.
bool run_module(host::Handle module, host::Handle ns) {
  host::Run r(ns);
  int line = 1;
  try {
    r.at(1).use_builtins(module);
    const relabel::Names n(r);
    relabel::configure(r, n);
    relabel::relabel(r, n);
    relabel::print_closing_lines(r, n);
    r.at(1).bind(n.dunder_test, r.dict());
    return true;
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
  host::add_traceback_entry(kModuleName, kEntryFunction, line, ns.ptr());
  return false;
}

}  // namespace

QUORVEL_MODULE_ENTRY(quorvel) {
  if (!host::check_version(kModuleName)) return host::not_loaded(host::Ref());
  host::Ref module = host::create_module(kModuleName);
  if (!module) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, kEntryFunction);
    return host::not_loaded(host::Ref());
  }
  // PyModule_GetDict returns a borrowed reference; it fails only for what
  // isn't a module, and then with the host's exception raised.
  host::Ref ns = host::borrow(PyModule_GetDict(module.ptr()));
  if (!ns || !run_module(module, ns)) return host::not_loaded(std::move(module));
  return host::loaded(std::move(module));
}
