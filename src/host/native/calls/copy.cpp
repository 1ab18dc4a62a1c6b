// shutil.copy(src, dst) of one regular file onto a path that holds nothing or
// a regular file, as the host's call does it on Linux: the destination opened
// for writing, created with mode 0666 (less the umask) or truncated in place,
// the source's bytes, then the source's mode bits (setuid, setgid and sticky
// included) set on the destination by its path.
//
// Everything else goes to the host's call before any effect: a destination
// that is a folder (the host copies into it), the same file, a FIFO, a device
// or socket, a path the operating system refuses to look at. A failure after
// the destination is opened goes to the host's call too, which opens it anew,
// truncating it, and so redoes every effect before it meets the same failure;
// a destination that the native path created goes again first (files.h).
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/calls.h"
#include "host/interpreter.h"
#include "host/native/calls/files.h"
#include "host/native/guards/guard.h"
#include "host/native/guards/library.h"
#include "host/native/native.h"
#include "host/observers.h"
#include "host/ref.h"
#include "host/versions.h"

namespace host::native {

namespace {

// The guard of this path, over the names of the host library it stands in for.
Guard& guard() {
  static Guard names("copy", kCopyNames);
  return names;
}

// The rest of the host's copy once its bytes are copied: copymode(src, dst),
// as the namespace of shutil binds it now, then the copy's result; null with
// the host's exception pending where that fails.
PyObject* finish_with_copymode(PyObject* ns, PyObject* src, PyObject* dst) {
  PyObject* copymode = bound(ns, kCopymode);
  if (copymode == nullptr) copymode = builtin_of(ns, kCopymode);
  if (copymode == nullptr) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", kCopymode.text());
    return nullptr;
  }
  const Ref keep = borrow(copymode);
  const Handle args[] = {src, dst};
  const Ref done = steal(invoke(copymode, args, 2, copymode_keyword()));
  return done ? copy_result(dst) : nullptr;
}

// Once the guard allowed it.
bool copy_natively(PyObject* callee, const Handle* args, Py_ssize_t count, Keyword keyword,
                   PyObject** result) {
  if (count != 2 || keyword.name) return false;
  PyObject* const src = args[0].ptr();
  PyObject* const dst = args[1].ptr();
  PyObject* const ns = PyFunction_GET_GLOBALS(callee);
  const Ref from = os_path_of(src), to = os_path_of(dst);
  if (!from || !to) return false;
  const char* const source = os_path_chars(from);
  const char* const destination = os_path_chars(to);

  bool created;
  if (!copy_data(source, destination, true, &created)) return false;
  // Other threads ran while the bytes were copied: what the host's call reads
  // from here on (copymode and everything it uses) is looked at again, and where
  // anything changed, the call ends as the host's ends, with the copymode bound now.
  if (!guard().allows(ns, kCopy, callee)) {
    *result = finish_with_copymode(ns, src, dst);
    return true;
  }
  if (!copy_mode(source, destination, created)) return false;
  *result = copy_result(dst);
  return true;
}

}  // namespace

bool copy(PyObject* callee, const Handle* args, Py_ssize_t count, Keyword keyword,
          PyObject** result) {
  return guard().stand_in(PyFunction_GET_GLOBALS(callee), kCopy, callee,
                          [&] { return copy_natively(callee, args, count, keyword, result); });
}

}  // namespace host::native
