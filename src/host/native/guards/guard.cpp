#include "host/native/guards/guard.h"

#include "host/interpreter.h"
#include "host/native/frames.h"
#include "host/native/native.h"
#include "host/observers.h"

namespace host::native {

namespace {

// Whether the host's call would have the frames it needs: where it would run
// out of them, its RecursionError (RuntimeError on 2.7) is the outcome.
bool room_for_the_host() { return recursion_headroom() > kFramesAround; }

bool foreign = false;

}  // namespace

bool foreign_code_met() { return foreign; }
void forget_foreign_code() { foreign = false; }

bool Guard::allows(PyObject* ns, Interned& name, PyObject* called) {
  if (!room_for_the_host()) return false;
  if (!watch_.holds(ns)) {
    foreign = foreign || watch_.rebound();
    return false;
  }
  if (bound(ns, name) != called) {
    foreign = true;
    return false;
  }
  return !host_calls_observed();
}

bool Guard::noted(bool native) const {
  note(path_, native, watch_.unexpected());
  return native;
}

}  // namespace host::native
