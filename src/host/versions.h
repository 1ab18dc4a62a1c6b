// What differs between the hosts, Python 2.7 and Python 3 (3.8 to 3.13).
//
// Every difference is one alias or one function here, under the same name for
// every host; the rest of the module is one text for all of them. The short
// ones stand in the two blocks below, the longer ones in versions.cpp.
#pragma once

#include "host/arguments.h"
#include "host/python.h"
#include "host/ref.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace host {

#if QUORVEL_PY3

// The init function PyInit_<name>() returns the module, or nothing after a failure.
using InitResult = PyObject*;
#define QUORVEL_MODULE_INIT(name) \
  extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name() noexcept

constexpr char kBuiltinModule[] = "builtins";
// Python 3 has no implicit relative import: every import is absolute.
constexpr int kImportLevel = 0;

// The value bound to a name in a namespace, borrowed; none when it is unbound,
// with an exception pending only when the lookup itself failed.
inline PyObject* lookup(PyObject* ns, PyObject* name) { return PyDict_GetItemWithError(ns, name); }

// An attribute, as PyObject_GetAttr gives it. Of a module of the host's own
// type, a name without leading underscores is what its namespace holds: that
// type and `object` have no such attribute, and no one can add one, so the
// generic lookup would end in the namespace too. (Where the namespace lacks it,
// the generic lookup runs, with the module's __getattr__ and its error.)
inline PyObject* get_attribute(PyObject* object, PyObject* name) {
  if (PyModule_CheckExact(object) && PyUnicode_READ_CHAR(name, 0) != '_') {
    if (PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(object), name)) {
      Py_INCREF(value);
      return value;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return PyObject_GetAttr(object, name);
}

// From 3.9 a method is called by name, without a bound method, as the host's
// interpreter calls one; before, it is looked up where the step names it.
constexpr bool kBindsMethods = !QUORVEL_PY39;

// Names and literals are text strings, integers the host's one integer type.
inline PyObject* new_text(const char* text) { return PyUnicode_InternFromString(text); }
inline PyObject* new_integer(long value) { return PyLong_FromLong(value); }
inline PyObject* new_size(Py_ssize_t value) { return PyLong_FromSsize_t(value); }
// A name's characters, for an error message.
inline const char* chars(PyObject* name) { return PyUnicode_AsUTF8(name); }
// An interned host string of `size` characters.
inline PyObject* new_text_of(const char* text, Py_ssize_t size) {
  PyObject* made = PyUnicode_FromStringAndSize(text, size);
  if (made) PyUnicode_InternInPlace(&made);
  return made;
}
// Whether `object` is a host string equal to `text`; raises nothing.
inline bool text_is(PyObject* object, const char* text) {
  return object && PyUnicode_Check(object) && PyUnicode_CompareWithASCIIString(object, text) == 0;
}
// Whether `object` is exactly the host's string type, as paths and labels are.
inline bool is_exact_text(PyObject* object) { return PyUnicode_CheckExact(object); }
inline bool is_integer(PyObject* object) { return PyLong_Check(object); }
// Whether `object` is exactly the host's integer: no class of Python code's.
inline bool is_exact_integer(PyObject* object) { return PyLong_CheckExact(object); }
// Whether `object` is a method of a type written in C.
inline bool is_c_method(PyObject* object) {
  return PyObject_TypeCheck(object, &PyMethodDescr_Type);
}
// The defaults of a function's keyword-only parameters, borrowed, or none.
inline PyObject* keyword_defaults(PyObject* function) {
  return PyFunction_GET_KW_DEFAULTS(function);
}
// Of an exact host string: its length, a character, a part [start, end).
inline Py_ssize_t text_length(PyObject* text) { return PyUnicode_GET_LENGTH(text); }
inline Py_UCS4 text_at(PyObject* text, Py_ssize_t at) { return PyUnicode_READ_CHAR(text, at); }
inline PyObject* text_part(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
  return PyUnicode_Substring(text, start, end);
}

// No soft space on Python 3.
inline bool take_soft_space(PyObject*) { return false; }

// The host's errors for a pair that doesn't hold two values.
inline void set_too_few_to_unpack(Py_ssize_t got) {
  PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
}
constexpr char kTooManyToUnpack[] = "too many values to unpack (expected 2)";

// From 3.11 a frame's fields are the host's own: the line of a new frame is
// the first line of its code record.
inline void set_frame_line(PyFrameObject* frame, int line) {
#if !QUORVEL_PY311
  frame->f_lineno = line;
#else
  (void)frame, (void)line;
#endif
}

#else  // Python 2.7

// The init function init<name>() leaves the module with the host, which checks for a
// pending exception.
using InitResult = void;
#define QUORVEL_MODULE_INIT(name) \
  extern "C" __attribute__((visibility("default"))) void init##name() noexcept

constexpr char kBuiltinModule[] = "__builtin__";
// -1: an implicit relative import first, then an absolute one.
constexpr int kImportLevel = -1;

// PyDict_GetItem raises nothing.
inline PyObject* lookup(PyObject* ns, PyObject* name) { return PyDict_GetItem(ns, name); }

inline PyObject* get_attribute(PyObject* object, PyObject* name) {
  return PyObject_GetAttr(object, name);
}

// A method is looked up where the step names it, giving a bound method.
constexpr bool kBindsMethods = true;

// Names and literals are byte strings.
inline PyObject* new_text(const char* text) { return PyString_InternFromString(text); }
inline PyObject* new_integer(long value) { return PyInt_FromLong(value); }
inline PyObject* new_size(Py_ssize_t value) { return PyInt_FromSsize_t(value); }
inline const char* chars(PyObject* name) { return PyString_AsString(name); }
inline PyObject* new_text_of(const char* text, Py_ssize_t size) {
  PyObject* made = PyString_FromStringAndSize(text, size);
  if (made) PyString_InternInPlace(&made);
  return made;
}
inline bool text_is(PyObject* object, const char* text) {
  return object && PyString_Check(object) && std::strcmp(PyString_AS_STRING(object), text) == 0;
}
inline bool is_exact_text(PyObject* object) { return PyString_CheckExact(object); }
inline bool is_integer(PyObject* object) { return PyInt_Check(object) || PyLong_Check(object); }
inline bool is_exact_integer(PyObject* object) {
  return PyInt_CheckExact(object) || PyLong_CheckExact(object);
}
// 2.7 has no keyword-only parameters.
inline PyObject* keyword_defaults(PyObject*) { return nullptr; }
// 2.7's headers don't declare the type of a C type's method; it is known by its name.
inline bool is_c_method(PyObject* object) {
  return std::strcmp(Py_TYPE(object)->tp_name, "method_descriptor") == 0;
}
inline Py_ssize_t text_length(PyObject* text) { return PyString_GET_SIZE(text); }
inline Py_UCS4 text_at(PyObject* text, Py_ssize_t at) {
  return static_cast<unsigned char>(PyString_AS_STRING(text)[at]);
}
inline PyObject* text_part(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
  return PyString_FromStringAndSize(PyString_AS_STRING(text) + start, end - start);
}

// The stream's soft-space flag, read and cleared in one call that never fails.
inline bool take_soft_space(PyObject* stream) { return PyFile_SoftSpace(stream, 0) != 0; }

inline void set_too_few_to_unpack(Py_ssize_t got) {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%s to unpack", got, got == 1 ? "" : "s");
}
constexpr char kTooManyToUnpack[] = "too many values to unpack";

inline void set_frame_line(PyFrameObject* frame, int line) { frame->f_lineno = line; }

#endif

// The name of a namespace's built-ins, on every host.
constexpr char kBuiltinsName[] = "__builtins__";

}  // namespace host
