// The one guard of every native path.
//
// A native path stands in for the host's call only while: everything that the
// call relies on is the host's own (the path's table of watched names holds
// over the namespace of the host's module, watch.h); that namespace binds the
// step's own name to what the step calls; nothing observes the host's calls
// (host/observers.h); and the host has the frames its own call would need. Each
// decision is noted (native/native.h). A native path goes through stand_in(), so
// that no path can leave out a check.
#pragma once

#include "host/native/guards/library.h"
#include "host/native/guards/watch.h"
#include "host/native/interned.h"
#include "host/python.h"

namespace host::native {

// Whether a guard found a name that it watches bound to something other than
// the host's own during this run (since forget_foreign_code()): code other
// than the host's has been at work, and may hold what the run made.
bool foreign_code_met();
void forget_foreign_code();

class Guard {
 public:
  // `path` names the native path in the notes; `names`, what it relies on.
  Guard(const char* path, const Table& names) : path_(path), watch_(names.rows, names.count) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Whether the native path may stand in for the call now: see above. `ns`
  // binds `name` to `called`. Raises nothing.
  bool allows(PyObject* ns, Interned& name, PyObject* called);

  // `native()` in place of the host's call where the guard allows it, with the
  // decision noted: true when it carried out the call.
  template <typename Native>
  bool stand_in(PyObject* ns, Interned& name, PyObject* called, Native&& native) {
    return noted(allows(ns, name, called) && native());
  }
  // Notes a decision made before the guard could be asked, and returns it.
  bool noted(bool native) const;

 private:
  const char* path_;
  Watch watch_;
};

}  // namespace host::native
