// The entries on the module's own data: while nothing can see the run, an
// entry's document is read into a plain tree, relabeled and written from
// there, and the host's tree, its root and the element `name` are made only
// when something can look. This is the front of it that the host's operations
// ask: whether an entry can run so (context.h), the entry carried out
// (carry_out.h), the work ahead (schedule.h), the state not yet made (unmade.h).
#pragma once

#include <memory>

#include "host/entry_steps.h"
#include "host/native/entry/schedule.h"
#include "host/native/entry/unmade.h"
#include "host/python.h"

namespace host::native {

class OwnEntries {
 public:
  // Over the run's namespace `ns`; `each_entry`: the state is made at the end
  // of every entry, not only when something can look (a switch for tests).
  OwnEntries(PyObject* ns, bool each_entry);
  ~OwnEntries();
  OwnEntries(const OwnEntries&) = delete;
  OwnEntries& operator=(const OwnEntries&) = delete;

  // The current entry (its position bound as `i`), carried out by the steps'
  // own rules on the module's own data: true when it was. False, having done
  // nothing that the steps would not redo as they are, where the steps must
  // carry it out. A step of it that fails throws Failure, with the host's
  // exception pending and the run state made as the steps leave it there.
  bool run(const EntrySteps& steps);

  // Whether the run state lacks host objects that the entries hold natively:
  // the tree, its root, the element `name`.
  bool unsettled() const { return unmade_.unsettled(); }
  // Makes them, and binds them: false with the host's exception pending.
  bool settle();

  // Stops the work ahead, if any, closing every file that it made for entries
  // not yet retired (none has a name); the rest of the run goes one entry at a
  // time.
  void cancel_ahead() { ahead_.cancel(); }

  // Where a step fails, with the host's exception pending: OUT as the sequential
  // run leaves it at that step, and the state made. The exception stays the
  // step's (one raised while making the state gives way to it).
  void stop_here();

 private:
  bool ready(const EntrySteps& steps);
  bool learnt(const EntrySteps& steps);
  [[noreturn]] void fail(int line);

  PyObject* ns_;
  bool each_entry_;
  EntrySteps steps_{};  // a copy: the names it holds live as long as the run
  std::unique_ptr<Context> context_;
  UnmadeState unmade_;
  AheadSchedule ahead_;
};

}  // namespace host::native
