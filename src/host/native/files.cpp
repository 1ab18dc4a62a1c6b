#include "host/native/files.h"

#include <fcntl.h>
#include <unistd.h>

namespace host::native {

// `existed` must come from a look at `path` just before: if a file appears in between, O_EXCL
// makes the open fail rather than truncate it.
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

}  // namespace host::native
