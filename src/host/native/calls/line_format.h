// A progress line, literal.format(i + 1, num, basename), as the host's
// str.format makes it, where that is plain: a literal whose only braces are
// its three fields "{}", exact integers (which it writes in decimal) and an
// exact text (which it writes as it stands). The literal is split once.
#pragma once

#include "host/python.h"
#include "host/ref.h"

namespace host::native {

class LineFormat {
 public:
  LineFormat() = default;
  // Split where its fields are: the pieces around them, or none where the
  // literal isn't plain.
  explicit LineFormat(PyObject* literal);

  // The line for the entry at `i` of `num`, or null without an exception
  // where the host's format makes it.
  PyObject* line(PyObject* i, PyObject* num, PyObject* basename) const;

 private:
  bool piece(int k, PyObject* literal, Py_ssize_t start, Py_ssize_t end);

  Ref pieces_[4];
  bool plain_ = false;
};

}  // namespace host::native
