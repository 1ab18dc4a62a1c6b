// An entry on the module's own data: while nothing can see the run, an entry's
// document is read into the module's own tree, relabeled and written from
// there, and the host's tree, its root and the element `name` are made only
// when something can look.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/entry_steps.h"
#include "host/python.h"
#include "host/ref.h"

namespace host::native {

class PlainTree;
class Ahead;
struct AheadDone;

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
  bool unsettled() const { return unsettled_; }
  // Makes them, and binds them: false with the host's exception pending.
  bool settle();

  // Stops the work ahead, if any, closing every file that it made for entries
  // not yet retired (none has a name); the rest of the run goes one entry at a
  // time.
  void cancel_ahead();

  // Where a step fails, with the host's exception pending: OUT as the sequential
  // run leaves it at that step, and the state made. The exception stays the
  // step's (one raised while making the state gives way to it).
  void stop_here();

 private:
  struct Context;
  bool ready(const EntrySteps& steps);
  bool learnt(const EntrySteps& steps);
  // Where this thread met `error`, a limit of the machine (a full disk, a quota,
  // a file's size, descriptors, memory), while work ahead holds anything: all of
  // it goes, so that the step, done again, meets what one entry at a time meets.
  // Whether it went.
  bool give_back(int error);
  // `done`: what a worker did of the entry, retired here; null where this does it.
  bool carry_out(const EntrySteps& steps, PyObject* entry, AheadDone* done);
  // Offers the entries after `position` to the workers (starting them where the
  // run gains from them), within the window.
  void offer_ahead(Py_ssize_t position);
  void offer_more(Py_ssize_t position);
  bool start_ahead(Py_ssize_t position);
  [[noreturn]] void fail(int line);

  PyObject* ns_;
  bool each_entry_;
  EntrySteps steps_{};  // a copy: the names it holds live as long as the run
  std::unique_ptr<Context> context_;
  std::unique_ptr<Ahead> ahead_;
  bool ahead_over_ = false;  // stopped, or never to start, for the rest of the run
  Py_ssize_t next_offer_ = 0;
  long ahead_taken_ = 0, ahead_left_ = 0;
  // Of the entry being carried out: the step it is at, and whether any of its
  // effects is there yet.
  int step_ = 0;
  bool effects_begun_ = false;
  // What a worker made of the entry being retired: the files not named yet go,
  // unnamed, should a step of it fail.
  AheadDone* retiring_ = nullptr;
  std::set<std::string> shared_stems_;  // the stems of two entries or more
  // What is not yet bound: the tree of the last entry on the module's own data,
  // and where the element `name` is, when it is in an own tree (`name_tree_`
  // is that tree, or the one before it).
  bool unsettled_ = false;
  std::shared_ptr<PlainTree> tree_, name_tree_;
  int name_node_ = -1;
  bool name_unbound_ = false;
  // Whether the cyclic collector's automatic collections are stopped while the
  // state is unsettled, and whether they were on before.
  bool collector_paused_ = false, collector_was_on_ = false;
};

}  // namespace host::native
