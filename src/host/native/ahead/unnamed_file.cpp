#include "host/native/ahead/unnamed_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace host::native {

namespace {

// The temporary name of a file on its way to `path`, where the file system can't
// make a file without a name: in its folder, and ending in neither of the
// extensions the run writes, so that neither this run nor a later one would take
// it for a document or an image.
std::string temporary_name(const std::string& path, std::size_t position) {
  return path + ".quorvel-" + std::to_string(getpid()) + "-" + std::to_string(position) +
         "-partial";
}

// The folder of `path`.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether files were made under temporary names, and whether naming one met
// something at its path since.
std::atomic<bool> temporary_names{false}, met_something{false};

// Whether the kernel links a descriptor by itself (AT_EMPTY_PATH): it does
// for a process that may, and otherwise answers ENOENT, once and for all.
std::atomic<bool> links_descriptors{true};

// The file without a name open as `fd`, linked at `path`.
bool link_at(int fd, const std::string& path) {
  if (links_descriptors.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT) return false;
    // Refused, or the path's folder is gone: the process's own view of the
    // descriptor tells which.
  }
  char self[48];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const bool linked = linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  if (linked) links_descriptors.store(false, std::memory_order_relaxed);
  return linked;
}

}  // namespace

UnnamedFile::~UnnamedFile() { drop(); }

UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept : fd_(std::move(other.fd_)) {
  path_.swap(other.path_);
  temporary_.swap(other.temporary_);
}

UnnamedFile& UnnamedFile::operator=(UnnamedFile&& other) noexcept {
  if (this != &other) {
    drop();
    fd_ = std::move(other.fd_);
    path_.swap(other.path_);
    temporary_.swap(other.temporary_);
  }
  return *this;
}

bool UnnamedFile::make(const std::string& path, std::size_t position) {
  drop();
  path_ = path;
  fd_ = Descriptor(open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd_.open() && errno != EMFILE && errno != ENFILE && errno != ENOSPC && errno != EDQUOT &&
      errno != ENOMEM) {
    // A file system that can't make a file without a name (NFS, FUSE).
    temporary_names.store(true, std::memory_order_relaxed);
    temporary_ = temporary_name(path, position);
    fd_ = Descriptor(open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd_.open()) temporary_.clear();
  }
  return fd_.open();
}

bool UnnamedFile::written() { return temporary_.empty() || fd_.close(); }

bool UnnamedFile::name() {
  if (!held()) {
    errno = EBADF;
    return false;
  }
  bool named;
  if (temporary_.empty()) {
    named = link_at(fd_.get(), path_);
  } else {
    named = renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0;
    if (named) temporary_.clear();
  }
  const int error = errno;
  if (!named && error == EEXIST) met_something.store(true, std::memory_order_relaxed);
  if (!named) {
    drop();
    errno = error;
    return false;
  }
  if (fd_.close()) return true;
  // A write that failed only now (a file system that reports it at the close):
  // the file is not whole.
  const int late = errno;
  unlink(path_.c_str());
  errno = late;
  return false;
}

bool UnnamedFile::worth_looking_first() {
  return !temporary_names.load(std::memory_order_relaxed) ||
         met_something.load(std::memory_order_relaxed);
}

void UnnamedFile::drop() {
  fd_.close();
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace host::native
