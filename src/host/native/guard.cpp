#include "host/native/guard.h"

#include "host/interpreter.h"
#include "host/native/native.h"
#include "host/observers.h"

namespace host::native {

namespace {

// Whether the host's call would have the frames it needs: where it would run
// out of them, its RecursionError (RuntimeError on 2.7) is the outcome.
bool room_for_the_host() { return recursion_headroom() > 50; }

}  // namespace

bool Guard::allows(PyObject* ns, Interned& name, PyObject* called) {
  return room_for_the_host() && watch_.holds(ns) && bound(ns, name) == called &&
         !host_calls_observed();
}

bool Guard::noted(bool native) const {
  note(path_, native, watch_.unexpected());
  return native;
}

}  // namespace host::native
