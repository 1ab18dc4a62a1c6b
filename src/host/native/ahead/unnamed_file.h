// A file made for a path where nothing is, not yet named there: the way the
// work ahead makes its effects without their being seen. Made without a name
// in the path's folder (O_TMPFILE), or, where the file system can't, under a
// temporary name ending in "-partial"; named by the main thread at its
// entry's turn, without replacing anything; undone by closing it.
#pragma once

#include <cstddef>
#include <string>

#include "host/native/plain/descriptor.h"

namespace host::native {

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
  // Its bytes all written: under a temporary name, closed now, which is where
  // a file system that waits on each request reports a write that failed
  // (false then, with errno), so that naming it at its turn is one request.
  bool written();
  // Whether it waits to be named, and the descriptors it holds meanwhile.
  bool held() const { return fd_.open() || !temporary_.empty(); }
  long descriptors() const { return fd_.open() ? 1 : 0; }
  // Named at its path, without replacing anything there, and closed: false,
  // with errno and nothing left of it, where it can't be.
  bool name();
  // Gone, unnamed.
  void drop();

  // Whether a worker should look at what is at a destination before making
  // its file: yes, but where files are made under temporary names (a file
  // system that answers each request over the network) and no naming has met
  // anything at its path yet.
  static bool worth_looking_first();

 private:
  Descriptor fd_;
  std::string path_, temporary_;
};

}  // namespace host::native
