// The arguments of a host call, as the host layer passes them on.
#pragma once

#include "host/python.h"
#include "host/ref.h"

namespace host {

// The one keyword argument that a call may carry, or none.
struct Keyword {
  Handle name, value;
};

// A new tuple of `count` items, or none with the host's exception pending.
inline PyObject* new_tuple(const Handle* items, Py_ssize_t count) {
  PyObject* tuple = PyTuple_New(count);
  for (Py_ssize_t position = 0; tuple != nullptr && position < count; ++position) {
    Py_INCREF(items[position].ptr());
    PyTuple_SET_ITEM(tuple, position, items[position].ptr());  // steals the new reference
  }
  return tuple;
}

}  // namespace host
