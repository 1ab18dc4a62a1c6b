// How the module calls the host.
#pragma once

#include "host/arguments.h"
#include "host/python.h"

namespace host {

// Calls `callable` with `count` positional arguments and the keyword, as the
// host's interpreter calls: with a tuple and a dictionary on 2.7, with the
// arguments in place (vectorcall) on 3. A new reference, or none with the
// host's exception pending.
PyObject* invoke(PyObject* callable, const Handle* args, Py_ssize_t count, Keyword keyword);
// The same for the method `name` of `object`, called by name where kBindsMethods is false.
PyObject* invoke_method(PyObject* object, PyObject* name, const Handle* args, Py_ssize_t count,
                        Keyword keyword);

}  // namespace host
