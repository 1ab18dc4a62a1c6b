// The files of the native paths, read, written and copied as the host's calls
// do it, and put back as they were when a native path leaves a step to the
// host's call.
#pragma once

#include <string>

namespace host::native {

// `path` opened for writing as the host opens it (O_WRONLY, O_CREAT, O_TRUNC,
// mode 0666 less the umask), or -1. Where nothing was there (`existed` false)
// it must be this open that creates the file; `*created` says it did.
int open_for_writing(const char* path, bool existed, bool* created);

// After a failure once `path` was opened: the file this path created goes
// again, so that the host's call, which then redoes the step, meets the path
// as it was. (A file it created has the mode of the umask, which can keep the
// host's own open from writing it.) A file that was there stays truncated:
// the host's call truncates it anew.
void remove_created(const char* path, bool created);

// `document` written to `path` as the host's writer writes a file, when
// nothing there stands in the way (nothing, or a regular file); false with
// the path as it was for the host's call (remove_created).
bool write_document(const char* path, const std::string& document);

// The first part of shutil.copy(source, destination) for a regular file onto
// nothing or a regular file that is not the same file: the destination opened
// as the host opens it, the source's bytes. `let_others_run`: the interpreter's
// lock is let go while the bytes are copied. False where the host's call must
// copy: before any effect, or with a file this made removed again.
bool copy_data(const char* source, const char* destination, bool let_others_run, bool* created);
// The rest of it: the mode bits of a second look at the source, set on the
// destination by its path. False, with a created file removed, on failure.
bool copy_mode(const char* source, const char* destination, bool created);

}  // namespace host::native
