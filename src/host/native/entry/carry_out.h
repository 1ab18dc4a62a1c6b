// An entry on the module's own data, carried out step by step as the run's
// steps do it (relabel/pass.cpp), with the values that the steps bind bound at
// their steps, and the document in a plain tree (plain/plain_tree.h). Up to the
// first effect, anything unusual gives the entry back to the steps, which redo
// what was done; after it, a step that can't be carried out natively goes to
// the host's call, as the step makes it, once the host's tree is made.
#pragma once

#include <memory>
#include <string>

#include "host/entry_steps.h"
#include "host/native/ahead/entry_work.h"
#include "host/native/entry/context.h"
#include "host/native/entry/schedule.h"
#include "host/native/entry/unmade.h"
#include "host/python.h"
#include "host/ref.h"

namespace host::native {

// What became of an entry that was carried out. (One whose step failed threw
// Failure: see EntryRun::fail.)
enum class EntryOutcome {
  kDone,        // every step of it carried out here
  kSentToHost,  // done, with a step of it sent to the host's call
  kGivenBack,   // nothing done that its steps would not redo: they carry it out
};

// How far an entry got: whether any of its effects is there yet.
enum class Effects { kNone, kBegun };

// What a run of entries holds, for the entry being carried out.
struct EntryRoom {
  PyObject* ns;  // the run's namespace
  const EntrySteps& s;
  const Context& cx;
  AheadSchedule& ahead;
  UnmadeState& unmade;
  bool each_entry;  // the state is made at the end of every entry (for tests)
};

// Where a step fails, with the host's exception pending: OUT as the sequential
// run leaves it at that step (nothing of the work ahead), and the state made.
// The exception stays the step's (one raised while making the state gives way
// to it).
void stop_at_failure(const EntryRoom& room);

class EntryRun {
 public:
  // `done`: what a worker made of the entry (WorkerOutcome::kMade), retired
  // here; null where this thread does it.
  EntryRun(const EntryRoom& room, AheadDone* done) : r_(room), done_(done) {}

  // The entry `entry` (a text of the listing, its position bound as `i`). A
  // step of it that fails throws Failure, with the host's exception pending
  // and the run state made as the steps leave it there.
  EntryOutcome carry_out(PyObject* entry);

  Effects effects() const { return effects_; }
  // The step it is at, as its failure line.
  int step() const { return step_; }
  // The step at `line` failed: the files of the worker not named yet go,
  // unnamed, then as stop_at_failure(); throws Failure.
  [[noreturn]] void fail(int line);

 private:
  void bind(Handle name, PyObject* value, int line);
  // The document read and relabeled here, in a plain tree: nothing of it has
  // an effect. False where the steps must redo it.
  bool read_here(PyObject* xml_in_file);
  bool copied(PyObject* src, PyObject* dst);
  void host_copy(PyObject* src, PyObject* dst, int line);
  void write_document_step(PyObject* xml_out_file);
  // The progress line of `literal`, made as `plain` makes it where it can.
  void print_progress(Handle literal, const LineFormat& plain, int line, PyObject* basename);
  bool finished(AheadFile AheadDone::*file);

  const EntryRoom& r_;
  AheadDone* done_;  // what a worker made of the entry, until its files are finished or dropped
  int step_ = 0;
  Effects effects_ = Effects::kNone;
  bool sent_to_host_ = false;
  // The document as this thread reads it, where no worker did.
  std::shared_ptr<PlainTree> tree_;
  bool changed_ = false;
  int last_name_ = -1;
  std::string written_;
};

}  // namespace host::native
