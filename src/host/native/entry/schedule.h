// The scheduler of the work ahead, the main thread's side of it: whether the
// workers start, which entries go to them and when, what is taken back at an
// entry's turn, and when the work ahead ends. The workers' side is
// ahead/entry_work.h, over the pool of ahead/pool.h.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/entry_steps.h"
#include "host/native/ahead/entry_work.h"
#include "host/native/ahead/pool.h"
#include "host/native/entry/context.h"
#include "host/python.h"

namespace host::native {

// The state of the work ahead in a run.
enum class AheadState {
  kNotStarted,  // no worker yet: it may start at an entry
  kRunning,     // workers take the entries offered
  kOver,        // stopped, or never to start, for the rest of the run
};

class AheadSchedule {
 public:
  AheadSchedule() = default;
  // Cancelled, as cancel().
  ~AheadSchedule();
  AheadSchedule(const AheadSchedule&) = delete;
  AheadSchedule& operator=(const AheadSchedule&) = delete;

  bool running() const { return state_ == AheadState::kRunning; }

  // Stops the work ahead, if any, closing every file that it made for entries
  // not yet retired (none has a name); the rest of the run goes one entry at a
  // time.
  void cancel();
  // Where this thread met `error`, a limit of the machine (a full disk, a quota,
  // a file's size, descriptors, memory), while work ahead holds anything: all of
  // it goes, so that the step, done again, meets what one entry at a time meets.
  // Whether it went.
  bool give_back(int error);

  // What a worker made of the entry at `position`, where it was offered
  // (waiting for it); a result with nothing made where it wasn't. Where the
  // workers leave nearly every entry to this thread, they only cost: they stop.
  AheadDone take(std::size_t position);

  // Before this thread meets the files of an entry that no worker carried out
  // (its `basename`, `document` name and `xml_in_file`): a file reached through
  // a link, or a file of more than one name, may be one that the work ahead
  // made or reads, and the work ahead goes first.
  void before_own_files(const Context& cx, const EntrySteps& s, PyObject* basename,
                        PyObject* document, PyObject* xml_in_file);

  // Offers the entries after `position` to the workers (starting them where the
  // run gains from them), within the window. Out of memory of the module's own
  // ends the work ahead, not the run.
  void offer_after(const Context& cx, Py_ssize_t position);

 private:
  bool start(const Context& cx, Py_ssize_t position);
  void offer_more(const Context& cx, Py_ssize_t position);

  AheadState state_ = AheadState::kNotStarted;
  std::unique_ptr<AheadPlan> plan_;
  std::unique_ptr<DescriptorBudget> budget_;
  // The entries offered and not taken, each the argument of its pool's job:
  // made before the pool is, gone after it has stopped.
  std::map<std::size_t, AheadEntry> entries_;
  std::unique_ptr<OrderedPool> pool_;
  Py_ssize_t next_offer_ = 0;
  long taken_ = 0, left_ = 0;              // entries taken from the workers, and left by them
  std::vector<std::size_t> shared_stems_;  // the stems' hashes of two entries or more, sorted
  struct {
    std::string xml_in, xml_out, jpg_in, jpg_out;
  } folders_;  // each folder's path, ending where a name is joined to it
};

}  // namespace host::native
