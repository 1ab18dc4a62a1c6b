// The print step: one line to the host's current sys.stdout.
#pragma once

#include "host/python.h"

namespace host {

// Writes `text` and a newline to the host's current sys.stdout, looked up anew
// for every line (it may be replaced between lines): a blank first where the
// stream's soft-space flag was set (2.7), then the text in its plain form.
// False with the host's exception pending: RuntimeError "lost sys.stdout"
// where the host has none, else the stream's own.
bool print_line(PyObject* text);

}  // namespace host
