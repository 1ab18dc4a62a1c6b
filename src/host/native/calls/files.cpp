#include "host/python.h"

#include "host/native/calls/files.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/native/plain/descriptor.h"
#include "host/observers.h"

namespace host::native {

int open_for_writing(const char* path, bool existed, bool* created) {
  // O_EXCL where nothing was: the file is this open's own, and a link that
  // points nowhere is left to the host's call, which creates its target.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (existed ? 0 : O_EXCL);
  const int out = open(path, flags, 0666);
  *created = out >= 0 && !existed;
  return out;
}

void remove_created(const char* path, bool created) {
  if (created) unlink(path);
}

bool read_document(const char* path, std::string* data) {
  struct stat status;
  if (stat(path, &status) != 0) return false;
  if (!S_ISREG(status.st_mode) || status.st_size > kLargestDocument) {
    errno = EINVAL;
    return false;
  }
  const Descriptor in(open(path, O_RDONLY | O_CLOEXEC));
  if (!in.open()) return false;
  data->resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == data->size()) data->resize(2 * data->size());
    const std::size_t wanted = data->size() - filled;
    const ssize_t got = read(in.get(), &(*data)[filled], wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) filled += static_cast<std::size_t>(got);
    // A regular file gives less than asked only at its end.
    if (got <= 0 || static_cast<std::size_t>(got) < wanted) {
      data->resize(filled);
      if (got >= 0 && filled > static_cast<std::size_t>(kLargestDocument)) errno = EINVAL;
      return got >= 0 && filled <= static_cast<std::size_t>(kLargestDocument);
    }
  }
}

bool write_document(const char* path, const std::string& document) {
  struct stat status;
  const bool existed = stat(path, &status) == 0;
  if (existed ? !S_ISREG(status.st_mode) : errno != ENOENT) return false;
  bool created;
  Descriptor out(open_for_writing(path, existed, &created));
  if (!out.open()) return false;
  bool written = true;
  for (std::size_t done = 0; written && done < document.size();) {
    const ssize_t wrote = ::write(out.get(), document.data() + done, document.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    written = wrote > 0;
    if (written) done += static_cast<std::size_t>(wrote);
  }
  if (out.close() && written) return true;
  const int error = errno;
  remove_created(path, created);
  errno = error;
  return false;
}

namespace {

// The source's bytes onto the destination, from the start of each.
bool copy_bytes(int in, int out) {
  off_t offset = 0;
  for (;;) {
    const ssize_t sent = sendfile(out, in, &offset, 1 << 23);
    if (sent == 0) return true;
    if (sent < 0) return false;
  }
}

}  // namespace

bool copy_data(const char* source, const char* destination, bool let_others_run, bool* created) {
  *created = false;
  struct stat existing, original;
  const bool exists = stat(destination, &existing) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && !S_ISREG(existing.st_mode)) return false;
  if (stat(source, &original) != 0 || !S_ISREG(original.st_mode)) return false;
  if (exists && existing.st_dev == original.st_dev && existing.st_ino == original.st_ino)
    return false;
  const Descriptor in(open(source, O_RDONLY | O_CLOEXEC));
  if (!in.open()) return false;
  Descriptor out(open_for_writing(destination, exists, created));
  if (!out.open()) return false;
  bool copied;
  if (let_others_run) {
    lock_let_go();
    Py_BEGIN_ALLOW_THREADS;
    copied = copy_bytes(in.get(), out.get());
    Py_END_ALLOW_THREADS;
  } else {
    copied = copy_bytes(in.get(), out.get());
  }
  if (out.close() && copied) return true;
  const int error = errno;
  remove_created(destination, *created);
  errno = error;
  return false;
}

bool copy_mode(const char* source, const char* destination, bool created) {
  struct stat original;
  if (stat(source, &original) == 0 && chmod(destination, original.st_mode & 07777) == 0)
    return true;
  const int error = errno;
  remove_created(destination, created);
  errno = error;
  return false;
}

}  // namespace host::native
