// The traceback frame of a failing step: an empty code record and a frame over
// the namespace, added to the pending exception.
#include "host/traceback.h"

#include "host/ref.h"
#include "host/versions.h"

namespace host {

void add_traceback_frame(const char* file, const char* function, int line, PyObject* ns) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // An empty code record that carries the file, the function and the line as
  // its first line, and a frame over it for the current thread.
  Ref code = steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, line)));
  Ref frame;
  if (code) {
    frame = steal(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()), ns, nullptr)));
  }
  if (!frame) {
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return;
  }
  set_frame_line(reinterpret_cast<PyFrameObject*>(frame.ptr()), line);
  // PyTraceBack_Here needs the exception pending; keep references of our own
  // in case it fails and raises something else in its place.
  Py_XINCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(traceback);
  PyErr_Restore(type, value, traceback);
  if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr())) < 0) {
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

}  // namespace host
