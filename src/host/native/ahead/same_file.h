// A file already at a path that holds exactly the bytes its step writes there:
// what a second run into the same OUT meets. A worker finds it so ahead of its
// entry's turn, without writing anything; at the turn the main thread confirms
// that nothing changed it since, and leaves it as the host's write leaves it
// (open truncating, the same bytes again): the same inode and bytes, its times
// of change set to now, and for a copy the source's mode bits.
//
// Only a file that such a write would leave in no other way is taken: a
// regular file of one name, not reached through a link, owned by the run's
// user, that the run may write (its size within RLIMIT_FSIZE too), holding
// no hole, no setuid or setgid bit (which a write drops), no file capability
// (which a write drops), and neither immutable nor append-only. Anything else is the main thread's,
// which writes it in place as the host does.
#pragma once

#include <sys/stat.h>

#include <string>

#include "host/native/plain/descriptor.h"

namespace host::native {

class SameFile {
 public:
  // Whether the file at `path` is one that holds `bytes` already: held open
  // from then on (read only, its access time untouched) where it is.
  bool holds(const std::string& path, const std::string& bytes);
  // The same, for the bytes of the open regular file `source`.
  bool holds_copy_of(const std::string& path, int source);
  // At its step, a copy's: the mode bits to set, as the host's copy sets the
  // source's on the destination.
  void set_mode(mode_t mode) {
    mode_ = mode & 07777;
    copy_ = true;
  }

  bool held() const { return fd_.open(); }
  // At its entry's turn: where the path still names the file as it was found,
  // unchanged, its modification time set to now (which sets the time of its
  // last change too) and a copy's mode, then closed. False, with errno, where
  // it changed (nothing done then) or a call failed: the step goes to the
  // main thread, which writes it as the host does.
  bool confirm();
  // Gone, untouched.
  void drop() { fd_.close(); }

 private:
  // Opened and looked at: whether it is a file that can be taken at all.
  bool open_plain(const std::string& path, off_t size);
  bool unchanged(const struct stat& now) const;

  Descriptor fd_;
  std::string path_;
  struct stat seen_ {};
  mode_t mode_ = 0;
  bool copy_ = false;
};

}  // namespace host::native
