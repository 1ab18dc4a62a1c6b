// Work ahead: the entries after the current one, carried out on worker threads
// within a bounded window, and retired by the main thread in listing order.
//
// A worker holds no host object and never takes the interpreter's lock: it is
// given plain bytes (the entry's paths, the labels as the run compares and
// writes them) and leaves plain bytes. For each entry it reads the document
// with the host's expat (through the host's own allocator-free set-up),
// relabels and writes it in the module's own tree, and makes the entry's files
// for OUT where its destinations don't exist: each without a name (or, where
// the file system can't make one so, under a temporary name in its folder),
// named by the main thread at its entry's turn, in the steps' order. Anything
// else it leaves to the main thread, having done nothing.
//
// So OUT holds at every moment what one entry at a time holds, and undoing
// work ahead is closing its files. The work ahead holds descriptors (two for
// each entry done ahead): it keeps a margin below the process's limit for the
// main thread, and gives an entry back, untouched, where it can't.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "host/native/plain/descriptor.h"

namespace host::native {

class PlainTree;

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

// A whole file for a path where nothing is, not yet named there: without a
// name, or under a temporary name in the path's folder. Closed (its temporary
// name removed) when it goes unnamed.
class UnnamedFile {
 public:
  UnnamedFile() = default;
  ~UnnamedFile();
  UnnamedFile(UnnamedFile&& other) noexcept;
  UnnamedFile& operator=(UnnamedFile&& other) noexcept;
  UnnamedFile(const UnnamedFile&) = delete;
  UnnamedFile& operator=(const UnnamedFile&) = delete;

  // Made, open for writing, for `path` (mode 0666 less the umask, as the host's
  // calls make a file); `position` tells its temporary name apart.
  bool make(const std::string& path, std::size_t position);
  int fd() const { return fd_.get(); }
  bool held() const { return fd_.open(); }
  // Named at its path, without replacing anything there, and closed: false,
  // with errno and nothing left of it, where it can't be.
  bool name();
  // Gone, unnamed.
  void drop();

 private:
  Descriptor fd_;
  std::string path_, temporary_;
};

// What a worker made of an entry.
struct AheadDone {
  bool carried_out = false;  // false: nothing done; the main thread does the entry
  bool changed = false;      // the document was rewritten
  int last_name = -1;        // the node of its last element `name`, or -1
  std::shared_ptr<PlainTree> tree;
  UnnamedFile document, image;  // for the main thread to name at their steps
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

class Ahead {
 public:
  // Starts `workers` threads, which take jobs up to `window` ahead, holding no
  // more than `descriptors` at once.
  Ahead(std::shared_ptr<const AheadPlan> plan, int workers, std::size_t window, long descriptors);
  // Stops and joins the workers; the files they made for entries not taken are
  // closed, unnamed.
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
  // Whether any entry offered is not taken yet: work ahead that holds files,
  // descriptors or memory.
  bool holds() const;
  // What became of it, once a worker is done with it (waiting for that). Its
  // descriptors are the caller's from then on.
  AheadDone take(std::size_t position);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace host::native
