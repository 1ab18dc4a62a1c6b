// os.path.join(a, b) and os.path.splitext(p) of exact host strings, as
// posixpath computes them on every host:
//
//   join: b when it starts with "/" or a is empty; a + b when a ends with "/";
//         else a + "/" + b.
//   splitext: (p[:dot], p[dot:]) for the last "." after the last "/", unless
//         only dots come before it in the last part; else (p, "").
//
// Anything else (other types, more parts) goes to the host's call.
#include "host/native/guards/guard.h"
#include "host/native/native.h"
#include "host/observers.h"
#include "host/ref.h"
#include "host/versions.h"

namespace host::native {

PyObject* join_texts(PyObject* a, PyObject* b) {
  const Py_ssize_t length = text_length(a);
  if ((text_length(b) > 0 && text_at(b, 0) == '/') || length == 0) {
    Py_INCREF(b);
    return b;
  }
  if (text_at(a, length - 1) == '/') return PySequence_Concat(a, b);
  const Ref slash = steal(new_text("/"));
  const Ref tail = slash ? steal(PySequence_Concat(slash.ptr(), b)) : Ref();
  return tail ? PySequence_Concat(a, tail.ptr()) : nullptr;
}

bool split_extension(PyObject* p, Ref* root, Ref* ext) {
  const Py_ssize_t length = text_length(p);
  Py_ssize_t sep = -1, dot = -1;
  for (Py_ssize_t at = length - 1; at >= 0 && sep < 0; --at) {
    const Py_UCS4 c = text_at(p, at);
    if (c == '/') sep = at;
    if (c == '.' && dot < 0) dot = at;
  }
  if (dot > sep) {
    for (Py_ssize_t at = sep + 1; at < dot; ++at) {
      if (text_at(p, at) != '.') {
        *root = steal(text_part(p, 0, dot));
        *ext = steal(text_part(p, dot, length));
        return *root && *ext;
      }
    }
  }
  *root = borrow(p);
  *ext = steal(text_part(p, 0, 0));
  return bool(*ext);
}

namespace {

PyObject* split_text(PyObject* p) {
  Ref root, ext;
  return split_extension(p, &root, &ext) ? PyTuple_Pack(2, root.ptr(), ext.ptr()) : nullptr;
}

}  // namespace

bool join(PyObject* callee, const Handle* args, Py_ssize_t count, Keyword keyword,
          PyObject** result) {
  static Guard guard("join", kJoinNames);
  return guard.stand_in(PyFunction_GET_GLOBALS(callee), kJoin, callee, [&] {
    if (count != 2 || keyword.name || !is_exact_text(args[0].ptr()) ||
        !is_exact_text(args[1].ptr()))
      return false;
    *result = join_texts(args[0].ptr(), args[1].ptr());
    return true;
  });
}

bool splitext(PyObject* callee, const Handle* args, Py_ssize_t count, Keyword keyword,
              PyObject** result) {
  static Guard guard("splitext", kSplitextNames);
  return guard.stand_in(PyFunction_GET_GLOBALS(callee), kSplitext, callee, [&] {
    if (count != 1 || keyword.name || !is_exact_text(args[0].ptr())) return false;
    *result = split_text(args[0].ptr());
    return true;
  });
}

}  // namespace host::native
