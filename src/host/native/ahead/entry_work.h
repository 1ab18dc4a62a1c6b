// Work ahead: the entries after the current one, carried out on worker threads
// (pool.h) and retired by the main thread in listing order (entry/schedule.h).
// This is a worker's side of it, the work on one entry.
//
// A worker holds no host object and never takes the interpreter's lock: it is
// given plain bytes (the entry's paths, the labels as the run compares and
// writes them) and leaves plain bytes. For each entry it reads the document
// with the host's expat (with the C library's allocator), relabels and writes
// it in the module's plain tree, and prepares the entry's files for OUT (ahead_file.h):
// where nothing is at a destination, a new file, unnamed (unnamed_file.h),
// that the main thread names at its entry's turn, in the steps' order; where
// a plain file there already holds the bytes that its step writes (a second
// run into the same OUT), that file, which the main thread confirms at the
// turn (same_file.h); where a plain file there holds other bytes, nothing, and
// the main thread writes it in place at its step, from the tree. Anything
// else it leaves to the main thread, having done nothing.
//
// So OUT holds at every moment what one entry at a time holds, and undoing
// work ahead is closing its files. The work ahead holds descriptors (two for
// each entry done ahead): it keeps a margin below the process's limit for the
// main thread, and gives an entry back, untouched, where it can't.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "host/native/ahead/ahead_file.h"
#include "host/native/plain/escapes.h"
#include "host/native/plain/expat_events.h"
#include "host/native/plain/labels.h"
#include "host/native/plain/plain_tree.h"

namespace host::native {

// What the workers share, fixed before they start.
struct AheadPlan {
  Labels labels;
  Expat expat;         // the host's, as the interpreter's thread found it
  WriterRules writer;  // how the host's writer writes a tree
  int deepest = 0;     // trees deeper than this go to the main thread
};

// One entry for a worker: its position and its four paths, as the operating
// system takes them.
struct AheadJob {
  std::size_t position = 0;
  std::string xml_in, xml_out, jpg_in, jpg_out;
};

// What a worker made of an entry.
enum class WorkerOutcome {
  kLeft,  // nothing done: the main thread does the entry
  kMade,  // the entry read ahead, its files prepared for the main thread to finish
};
struct AheadDone {
  WorkerOutcome outcome = WorkerOutcome::kLeft;
  bool changed = false;  // the document was rewritten
  int last_name = -1;    // the node of its last element `name`, or -1
  std::shared_ptr<PlainTree> tree;
  AheadFile document, image;  // for the main thread to finish at their steps
  std::string written;        // a rewritten document whose file the main thread writes
  long descriptors() const { return document.descriptors() + image.descriptors(); }
  // Undone: its files go, untouched.
  void undo() {
    document.drop();
    image.drop();
  }
};

// The descriptors of an entry carried out ahead, held at once: its two files
// and a source.
constexpr long kDescriptorsOfAnEntry = 3;

// How many descriptors the work ahead may hold: the process's limit less those
// open now and a margin for the main thread's own (the host's copy holds two,
// its parse one).
long descriptors_to_spare();

// Whether the process's memory is limited (RLIMIT_AS, RLIMIT_DATA): the
// workers' stacks and arenas would count against what the main thread may have.
bool memory_limited();

// The descriptors that the work ahead holds, by workers and by entries done,
// within the most it may hold.
class DescriptorBudget {
 public:
  explicit DescriptorBudget(long most) : most_(most) {}
  // Whether `count` more fit: held from then on where they do.
  bool reserve(long count);
  void release(long count);

 private:
  const long most_;
  std::mutex lock_;  // guards held_
  long held_ = 0;
};

// An entry offered to the workers, as a job of the pool: what a worker is
// given and what it makes of it (`done`, the main thread's once taken).
struct AheadEntry {
  const AheadPlan* plan;
  DescriptorBudget* budget;
  AheadJob job;
  AheadDone done;
  static void run(void* entry) noexcept;
};

}  // namespace host::native
