/*
 * Compares a file already on disk with the bytes wanted there, and later refreshes its times in
 * place of a write. Both comparisons open the file through one gate that records its status, read
 * it in pieces to the end and check the status again, keeping the descriptor on a match. confirm()
 * compares the path's status with that record before it touches anything. For a copy, set_mode()
 * goes between the comparison and confirm(), since opening clears the copy mark.
 */
#include "host/native/ahead/same_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace host::native {

namespace {

// The bytes compared at once.
constexpr std::size_t kPiece = 1 << 16;

// Up to `size` bytes of `fd` from `offset`: how many, or -1.
ssize_t read_at(int fd, char* into, std::size_t size, off_t offset) {
  // Short reads are joined up, so a result below size means the end of the file, which both
  // comparison loops rely on to stop.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t read = pread(fd, into + got, size - got, offset + static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return -1;
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  return static_cast<ssize_t>(got);
}

bool same_times(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the process may write a file of `size` bytes (RLIMIT_FSIZE): where
// it may not, the host's write fails.
bool may_write(off_t size) {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
         (limit.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(size) <= limit.rlim_cur);
}

// Whether the host's write would leave the file `status` at `path`, open as
// `fd`, as this leaves it: see same_file.h.
bool takeable(int fd, const std::string& path, const struct stat& status) {
  // Blocks count 512 bytes each: a file of 10000 bytes passes with 20 blocks (10240), while 19
  // (9728) mean a hole. A flags query that fails counts as no flags set.
  int flags = 0;
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == geteuid() &&
         may_write(status.st_size) && (status.st_mode & (S_ISUID | S_ISGID)) == 0 &&
         static_cast<long long>(status.st_blocks) * 512 >= static_cast<long long>(status.st_size) &&
         faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 &&
         !(ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) &&
         fgetxattr(fd, "security.capability", nullptr, 0) < 0;
}

}  // namespace

bool SameFile::open_plain(const std::string& path, off_t size) {
  drop();
  struct stat named;
  if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_size != size)
    return false;
  // The path may change between lstat and open: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO
  // from blocking the open, and the device and inode compared below reveal another file put there.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.open() || fstat(fd.get(), &seen_) != 0 || seen_.st_dev != named.st_dev ||
      seen_.st_ino != named.st_ino || seen_.st_size != size || !takeable(fd.get(), path, seen_))
    return false;
  fd_ = std::move(fd);
  path_ = path;
  copy_ = false;
  return true;
}

bool SameFile::holds(const std::string& path, const std::string& bytes) {
  if (!open_plain(path, static_cast<off_t>(bytes.size()))) return false;
  // One byte more than expected lets a small file end in one read: for 100 bytes the buffer is
  // 101, so a read of 100 ends the loop and a read of 101 shows a longer file.
  std::vector<char> piece(std::min(kPiece, bytes.size() + 1));
  std::size_t at = 0;
  for (;;) {
    const ssize_t got = read_at(fd_.get(), piece.data(), piece.size(), static_cast<off_t>(at));
    const std::size_t count = got < 0 ? 0 : static_cast<std::size_t>(got);
    if (got < 0 || count > bytes.size() - at ||
        std::memcmp(piece.data(), bytes.data() + at, count) != 0)
      return drop(), false;
    at += count;
    if (count < piece.size()) break;
  }
  struct stat after;
  if (at != bytes.size() || fstat(fd_.get(), &after) != 0 || !unchanged(after))
    return drop(), false;
  return true;
}

bool SameFile::holds_copy_of(const std::string& path, int source) {
  struct stat original;
  if (fstat(source, &original) != 0 || !S_ISREG(original.st_mode) ||
      !open_plain(path, original.st_size))
    return false;
  std::vector<char> theirs(kPiece), ours(kPiece);
  off_t at = 0;
  for (;;) {
    const ssize_t got = read_at(source, theirs.data(), kPiece, at);
    const ssize_t have = got < 0 ? -1 : read_at(fd_.get(), ours.data(), kPiece, at);
    if (got < 0 || have != got || std::memcmp(theirs.data(), ours.data(), got) != 0)
      return drop(), false;
    at += got;
    if (static_cast<std::size_t>(got) < kPiece) break;
  }
  struct stat after;
  if (at != original.st_size || fstat(fd_.get(), &after) != 0 || !unchanged(after) ||
      fstat(source, &after) != 0 || after.st_size != original.st_size)
    return drop(), false;
  return true;
}

bool SameFile::unchanged(const struct stat& now) const {
  // The change time catches what the modification time can miss, such as a write followed by
  // setting the old modification time back.
  return now.st_dev == seen_.st_dev && now.st_ino == seen_.st_ino && now.st_mode == seen_.st_mode &&
         now.st_nlink == 1 && now.st_uid == seen_.st_uid && now.st_size == seen_.st_size &&
         same_times(now.st_mtim, seen_.st_mtim) && same_times(now.st_ctim, seen_.st_ctim);
}

bool SameFile::confirm() {
  struct stat now;
  if (!fd_.open() || lstat(path_.c_str(), &now) != 0 || !unchanged(now)) {
    drop();
    // Zero marks a file not held, changed or gone, apart from a failed call below, whose errno is
    // kept across drop().
    errno = 0;
    return false;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (futimens(fd_.get(), times) != 0 || (copy_ && fchmod(fd_.get(), mode_) != 0)) {
    const int error = errno;
    drop();
    errno = error;
    return false;
  }
  fd_.close();
  return true;
}

}  // namespace host::native
