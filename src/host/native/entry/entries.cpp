// An entry runs on the module's own data only while nothing can see the run
// (guards/visibility.h) and everything that the steps would call is the host's
// own (the guards of the native paths, over the very objects that the steps
// would read).
#include "host/native/entry/entries.h"

#include <new>

#include "host/failure.h"
#include "host/native/entry/carry_out.h"
#include "host/native/entry/context.h"
#include "host/native/guards/visibility.h"
#include "host/native/native.h"
#include "host/versions.h"

namespace host::native {

OwnEntries::OwnEntries(PyObject* ns, bool each_entry) : ns_(ns), each_entry_(each_entry) {}

OwnEntries::~OwnEntries() { ahead_.cancel(); }

bool OwnEntries::settle() { return !context_ || unmade_.settle(ns_, *context_, steps_); }

bool OwnEntries::ready(const EntrySteps& s) {
  try {
    return learnt(s);
  } catch (const std::bad_alloc&) {
    // Out of memory of the module's own, before the entry: its steps do it.
    PyErr_Clear();
    ahead_.cancel();
    context_.reset();
    return false;
  }
}

bool OwnEntries::learnt(const EntrySteps& s) {
  steps_ = s;
  if (anything_can_see()) return false;
  // The first entry's steps bind the names in their order; the entries after
  // it only rebind them. What an entry adds to is exactly the host's integer.
  PyObject* count = PyDict_GetItem(ns_, s.count.ptr());
  if (PyDict_GetItem(ns_, s.tree.ptr()) == nullptr || !count || !is_exact_integer(count))
    return false;
  if (!context_) context_ = std::make_unique<Context>();
  if (!context_->still(ns_, s)) {
    // The entries' state is made with what it was relabeled with, first.
    ahead_.cancel();
    if (!settle()) fail(s.split);
    if (!context_->learn(ns_, s)) {
      context_.reset();
      return false;
    }
  }
  return context_->guarded();
}

bool OwnEntries::run(const EntrySteps& s) {
  if (!ready(s)) {
    ahead_.cancel();
    note("entry", false, nullptr);
    return false;
  }
  PyObject* position = PyDict_GetItem(ns_, s.i.ptr());
  const Py_ssize_t i =
      position && is_integer(position) ? PyNumber_AsSsize_t(position, nullptr) : -1;
  PyErr_Clear();
  if (i < 0 || i >= PyList_GET_SIZE(context_->names) ||
      !is_exact_text(PyList_GET_ITEM(context_->names, i))) {
    ahead_.cancel();
    return false;
  }
  AheadDone ahead = ahead_.take(static_cast<std::size_t>(i));
  const bool retired = ahead.outcome == WorkerOutcome::kMade;
  const Ref entry = borrow(PyList_GET_ITEM(context_->names, i));
  const EntryRoom room{ns_, steps_, *context_, ahead_, unmade_, each_entry_};
  EntryRun carried(room, retired ? &ahead : nullptr);
  EntryOutcome outcome;
  try {
    outcome = carried.carry_out(entry.ptr());
  } catch (const std::bad_alloc&) {
    // Out of memory of the module's own: before the entry's first effect, its
    // steps redo it (the work ahead gone first); after it, the run ends there
    // as the host's would.
    if (carried.effects() == Effects::kNone) {
      outcome = EntryOutcome::kGivenBack;
    } else {
      PyErr_NoMemory();
      carried.fail(carried.step());
    }
  }
  const bool done = outcome != EntryOutcome::kGivenBack;
  if (!done) ahead_.cancel();
  note("entry", done, retired ? "ahead" : nullptr);
  // Offered once the entry's line is out: the entries done ahead of the last line
  // are never more than the window.
  if (done) ahead_.offer_after(*context_, i);
  return done;
}

void OwnEntries::fail(int line) {
  stop_here();
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "quorvel: an entry failed without an exception");
  throw Failure{line};
}

void OwnEntries::stop_here() {
  if (!context_) {
    ahead_.cancel();
    return;
  }
  stop_at_failure({ns_, steps_, *context_, ahead_, unmade_, each_entry_});
}

}  // namespace host::native
