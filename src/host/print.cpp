#include "host/print.h"

#include "host/observers.h"
#include "host/ref.h"
#include "host/versions.h"

namespace host {

bool print_line(PyObject* text) {
  // PySys_GetObject borrows and raises nothing.
  static char stdout_name[] = "stdout";
  const Ref stream = borrow(PySys_GetObject(stdout_name));
  if (!stream) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    return false;
  }
  lock_let_go();  // the stream's write lets go of the lock to write the file
  if (take_soft_space(stream.ptr()) && PyFile_WriteString(" ", stream.ptr()) < 0) return false;
  return PyFile_WriteObject(text, stream.ptr(), Py_PRINT_RAW) == 0 &&
         PyFile_WriteString("\n", stream.ptr()) == 0;
}

}  // namespace host
