/*
 * Loops over read, write and sendfile until a whole file has passed, since one call may move less
 * than asked, and reports failure as false.
 */
#include "host/native/plain/whole_file.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/native/plain/descriptor.h"

namespace host::native {

bool read_document(const char* path, std::string* data) {
  struct stat status;
  if (stat(path, &status) != 0) return false;
  if (!S_ISREG(status.st_mode) || status.st_size > kLargestDocument) {
    errno = EINVAL;
    return false;
  }
  const Descriptor in(open(path, O_RDONLY | O_CLOEXEC));
  if (!in.open()) return false;
  // The spare byte lets an unchanged file end in one read: for 10 bytes, 11 are asked for and 10
  // come back.
  data->resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    // The file has grown since stat: with no room left, wanted would be 0 and the 0 from read
    // would pass for the end.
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

bool write_all(int out, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t wrote = ::write(out, data.data() + done, data.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

bool send_all(int in, int out) {
  for (off_t offset = 0;;) {
    // The kernel advances offset and leaves the position of in alone, so each call resumes where
    // the last one stopped.
    const ssize_t sent = sendfile(out, in, &offset, 1 << 23);
    if (sent == 0) return true;
    if (sent < 0) return false;
  }
}

}  // namespace host::native
