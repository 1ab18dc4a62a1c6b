// Work ahead: the entries after the current one, carried out on worker threads
// within a bounded window, and retired by the main thread in listing order.
//
// A worker holds no host object and never takes the interpreter's lock: it is
// given plain bytes (the entry's paths, the labels as the run compares and
// writes them) and leaves plain bytes. For each entry it reads the document
// with the host's expat (through the host's own allocator-free set-up),
// relabels and writes it in the module's own tree, and carries out the entry's
// effects in OUT where its destinations don't exist: each new file under a
// temporary name in its folder, renamed into place without replacing anything.
// Anything else it leaves to the main thread, having done nothing.
//
// Work ahead can be undone: the files made for entries that the main thread
// has not retired go again before anything could look at OUT.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace host::native {

class OwnTree;

// What the workers share, fixed before they start.
struct AheadPlan {
  std::vector<std::string> from;  // the labels of FROM, as texts compare with them
  std::vector<char> from_usable;  // whether a text can equal the label at all
  std::vector<std::string> to;    // the replacements, as the writer writes them
  std::vector<char> to_usable;    // whether the steps would assign it
  int deepest = 0;                // trees deeper than this go to the main thread
};

// One entry for a worker: its position and its four paths, as the operating
// system takes them.
struct AheadJob {
  std::size_t position = 0;
  std::string xml_in, xml_out, jpg_in, jpg_out;
};

// What a worker made of an entry.
struct AheadDone {
  bool carried_out = false;  // false: nothing done; the main thread does the entry
  bool changed = false;      // the document was rewritten
  int last_name = -1;        // the node of its last element `name`, or -1
  std::shared_ptr<OwnTree> tree;
  std::vector<std::string> made;  // the files it put in place, for undoing them
};

class Ahead {
 public:
  // Starts `workers` threads, which take jobs up to `window` ahead.
  Ahead(std::shared_ptr<const AheadPlan> plan, int workers, std::size_t window);
  // Stops and joins the workers; what they made stays (see undo_all).
  ~Ahead();
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // Whether any worker could be started (a process may have no thread to spare).
  bool started() const;
  // Whether another job fits in the window.
  bool room() const;
  void offer(AheadJob job);
  // Whether the entry at `position` was offered (and not yet taken).
  bool offered(std::size_t position) const;
  // What became of it, once a worker is done with it (waiting for that).
  AheadDone take(std::size_t position);
  // Stops the workers and removes every file they made for entries not taken.
  void undo_all();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// Removes the files that a worker made for an entry (when its retiring fails).
void undo(const AheadDone& done);

}  // namespace host::native
