// The traceback frame that names a failing step of the run.
#pragma once

#include "host/python.h"

namespace host {

// Adds the frame `function` in the file `file` at `line`, over the namespace
// `ns` as its globals, to the pending exception's traceback. If the frame can't be made,
// the pending exception stays as it was.
void add_traceback_frame(const char* file, const char* function, int line, PyObject* ns);

}  // namespace host
