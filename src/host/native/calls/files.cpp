/*
 * Writes or copies one file at a time and reports false where the host's call has to do the step.
 * Both write_document and copy_data look at the path with stat first, then open it through
 * open_for_writing, whose `created` flag decides whether a later failure unlinks the file. A copy
 * runs copy_data before copy_mode, and the caller carries `created` from one to the other.
 */
#include "host/python.h"

#include "host/native/calls/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/native/plain/descriptor.h"
#include "host/native/plain/whole_file.h"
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

bool write_document(const char* path, const std::string& document) {
  struct stat status;
  const bool existed = stat(path, &status) == 0;
  // Only ENOENT counts as nothing there; after any other stat error the path's state is unknown,
  // so nothing is opened.
  if (existed ? !S_ISREG(status.st_mode) : errno != ENOENT) return false;
  bool created;
  Descriptor out(open_for_writing(path, existed, &created));
  if (!out.open()) return false;
  const bool written = write_all(out.get(), document);
  // close() stands first so that it runs after a failed write too, and its own failure counts as
  // one.
  if (out.close() && written) return true;
  // Kept aside because unlink may overwrite errno.
  const int error = errno;
  remove_created(path, created);
  errno = error;
  return false;
}

bool copy_data(const char* source, const char* destination, bool let_others_run, bool* created) {
  *created = false;
  struct stat existing, original;
  const bool exists = stat(destination, &existing) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && !S_ISREG(existing.st_mode)) return false;
  if (stat(source, &original) != 0 || !S_ISREG(original.st_mode)) return false;
  // Must come before the destination is opened: O_TRUNC would empty the source if both paths, say
  // through a hard link, lead to one file.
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
    copied = send_all(in.get(), out.get());
    Py_END_ALLOW_THREADS;
  } else {
    copied = send_all(in.get(), out.get());
  }
  if (out.close() && copied) return true;
  const int error = errno;
  remove_created(destination, *created);
  errno = error;
  return false;
}

bool copy_mode(const char* source, const char* destination, bool created) {
  struct stat original;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644.
  if (stat(source, &original) == 0 && chmod(destination, original.st_mode & 07777) == 0)
    return true;
  const int error = errno;
  remove_created(destination, created);
  errno = error;
  return false;
}

}  // namespace host::native
