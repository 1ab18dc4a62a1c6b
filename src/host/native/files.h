// The files of the native paths, opened as the host opens them, and put back
// as they were when a native path leaves a step to the host's call.
#pragma once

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

}  // namespace host::native
