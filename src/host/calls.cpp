// How the module calls the host: as the host's own interpreter calls, with a
// tuple and a keyword dictionary on 2.7, with the arguments in place
// (vectorcall) on 3, and a method by name from 3.9.
#include "host/calls.h"
#include "host/ref.h"
#include "host/versions.h"

namespace host {

#if QUORVEL_PY3

namespace {

// The arguments in place for a vectorcall: `first` (when given), the positional
// arguments, then the keyword's value, whose name is in `names`.
struct Arguments {
  PyObject* stack[9];
  Py_ssize_t count = 0;
  Ref names;

  bool fill(PyObject* first, const Handle* args, Py_ssize_t positional, Keyword keyword) {
    if (positional >= static_cast<Py_ssize_t>(sizeof stack / sizeof stack[0]) - 1) {
      PyErr_SetString(PyExc_SystemError, "quorvel: a call with too many arguments");
      return false;
    }
    if (first) stack[count++] = first;
    for (Py_ssize_t position = 0; position < positional; ++position)
      stack[count++] = args[position].ptr();
    if (keyword.name) {
      stack[count] = keyword.value.ptr();
      names = steal(PyTuple_Pack(1, keyword.name.ptr()));
      if (!names) return false;
    }
    return true;
  }
};

}  // namespace

PyObject* invoke(PyObject* callable, const Handle* args, Py_ssize_t count, Keyword keyword) {
  Arguments in_place;
  if (!in_place.fill(nullptr, args, count, keyword)) return nullptr;
#if QUORVEL_PY39
  return PyObject_Vectorcall(callable, in_place.stack, in_place.count, in_place.names.ptr());
#else
  return _PyObject_Vectorcall(callable, in_place.stack, in_place.count, in_place.names.ptr());
#endif
}

#if QUORVEL_PY39

PyObject* invoke_method(PyObject* object, PyObject* name, const Handle* args, Py_ssize_t count,
                        Keyword keyword) {
  Arguments in_place;
  if (!in_place.fill(object, args, count, keyword)) return nullptr;
  return PyObject_VectorcallMethod(name, in_place.stack, in_place.count, in_place.names.ptr());
}

#endif

#else

PyObject* invoke(PyObject* callable, const Handle* args, Py_ssize_t count, Keyword keyword) {
  Ref tuple = steal(new_tuple(args, count));
  if (!tuple) return nullptr;
  Ref keywords;
  if (keyword.name) {
    keywords = steal(PyDict_New());
    if (!keywords || PyDict_SetItem(keywords.ptr(), keyword.name.ptr(), keyword.value.ptr()) < 0)
      return nullptr;
  }
  return PyObject_Call(callable, tuple.ptr(), keywords.ptr());
}

#endif

#if !QUORVEL_PY39

// Before 3.9 a method is looked up, then called as a bound method.
PyObject* invoke_method(PyObject* object, PyObject* name, const Handle* args, Py_ssize_t count,
                        Keyword keyword) {
  Ref bound = steal(PyObject_GetAttr(object, name));
  return bound ? invoke(bound.ptr(), args, count, keyword) : nullptr;
}

#endif

}  // namespace host
