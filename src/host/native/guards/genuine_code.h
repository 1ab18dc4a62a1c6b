// Whether a function is its module's own: what it runs is what the module's
// file compiles to.
#pragma once

#include "host/python.h"

namespace host::native {

// Whether the code of `function` equals a code object of the same name that
// the file of its module (the one whose namespace is the function's globals)
// compiles to: its byte code, constants, names and first line, as the host
// compares code. A function compiled from other source under the module's
// file name, and so carrying the module's names, is not the module's own.
// Raises nothing.
bool is_genuine_code(PyObject* function);

}  // namespace host::native
