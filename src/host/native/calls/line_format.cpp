/*
 * Splits a format literal once into the four pieces around its three fields, then builds each line
 * by joining those pieces with two numbers and a name. The constructor sets `plain_` only when the
 * whole split succeeds, and line() relies on it before touching the pieces. Failures clear the
 * exception, so null just means the host formats the line.
 */
#include "host/native/calls/line_format.h"

#include <cstring>

#include "host/versions.h"

namespace host::native {

namespace {

// An exact integer's value, where it fits.
bool size_of(PyObject* integer, Py_ssize_t* value) {
  if (!is_exact_integer(integer)) return false;
  *value = PyNumber_AsSsize_t(integer, PyExc_OverflowError);
  // -1 is also a valid value, so only a pending exception tells an overflow.
  if (*value == -1 && PyErr_Occurred()) return PyErr_Clear(), false;
  return true;
}

}  // namespace

LineFormat::LineFormat(PyObject* literal) {
  if (!is_exact_text(literal)) return;
  const Py_ssize_t length = text_length(literal);
  Py_ssize_t start = 0;
  int fields = 0;
  for (Py_ssize_t at = 0; at < length; ++at) {
    const Py_UCS4 c = text_at(literal, at);
    // The loop steps over the brace that closes a field, so a "}" met here is a stray or doubled
    // one.
    if (c == '\0' || c == '}') return;
    if (c != '{') continue;
    if (fields == 3 || at + 1 == length || text_at(literal, at + 1) != '}') return;
    if (!piece(fields++, literal, start, at)) return;
    // Moves past the "}". "{}/{} {}" gives the pieces "", "/", " " and "".
    start = ++at + 1;
  }
  plain_ = fields == 3 && piece(3, literal, start, length);
}

// A piece that can't be made leaves the lines to the host's format.
bool LineFormat::piece(int k, PyObject* literal, Py_ssize_t start, Py_ssize_t end) {
  pieces_[k] = steal(text_part(literal, start, end));
  if (!pieces_[k]) PyErr_Clear();
  return static_cast<bool>(pieces_[k]);
}

PyObject* LineFormat::line(PyObject* i, PyObject* num, PyObject* basename) const {
  Py_ssize_t at, count;
  // The largest value is refused because at + 1 would overflow. With the pieces above, i = 0, num
  // = 12 and "a" give "1/12 a".
  if (!plain_ || !is_exact_text(basename) || !size_of(i, &at) || at == PY_SSIZE_T_MAX ||
      !size_of(num, &count))
    return nullptr;
  const Py_ssize_t position = at + 1;
#if PY_MAJOR_VERSION >= 3
  PyObject* line =
      PyUnicode_FromFormat("%U%zd%U%zd%U%U%U", pieces_[0].ptr(), position, pieces_[1].ptr(), count,
                           pieces_[2].ptr(), basename, pieces_[3].ptr());
#else
  // The pieces hold no NUL; a basename that does is the host's to write.
  if (std::strlen(PyString_AS_STRING(basename)) !=
      static_cast<std::size_t>(PyString_GET_SIZE(basename)))
    return nullptr;
  PyObject* line = PyString_FromFormat(
      "%s%zd%s%zd%s%s%s", PyString_AS_STRING(pieces_[0].ptr()), position,
      PyString_AS_STRING(pieces_[1].ptr()), count, PyString_AS_STRING(pieces_[2].ptr()),
      PyString_AS_STRING(basename), PyString_AS_STRING(pieces_[3].ptr()));
#endif
  if (line == nullptr) PyErr_Clear();
  return line;
}

}  // namespace host::native
