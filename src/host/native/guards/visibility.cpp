// Whether anything can see the run now. It can, and this says yes, when:
//
// - something watches the host's calls: a trace or profile function, an audit
//   hook, a monitoring tool, traced memory allocations (host/observers.h): each
//   sees the calls of the steps, and from them the run's objects;
// - a name that the native paths watch was found bound to something else in
//   this run (guard.h): code other than the host's own has met the run, and
//   may hold one of its objects (an element, with a callback for when it
//   goes), even after it has unbound itself;
// - the interpreter has another thread: it runs whenever a file operation
//   lets go of the interpreter's lock, and can read the namespace;
// - a thread appeared while the lock was let go, even one gone again (a thread
//   of C that calls Python code, a notification's): it may come again, and it
//   may have changed what the run reads (a_thread_appeared());
// - a gc callback is registered: a collection runs Python code, and one can
//   come at any allocation;
// - a signal handler written in Python is set: it runs at the next check for
//   signals, with the namespace reachable;
// - sys.stdout is not the host's own stream of C, encoding in C: a print runs
//   Python code (a stream of the command's, say).
//
// Once anything could see the run, it stays so for the rest of the run: code
// that saw it may have left something behind (a callback for when an element
// goes, a method of Python on a value the run adds to).
//
// What can change only when Python code runs is learnt once for each stretch
// in which none has (python_epoch()); threads, sys.stdout and the hooks of
// the host's calls are looked at every time.
#include "host/native/guards/visibility.h"

#include <csignal>
#include <cstdint>
#include <cstring>

#include "host/native/guards/guard.h"
#include "host/observers.h"
#include "host/ref.h"
#include "host/versions.h"

namespace host::native {

namespace {

// What the host's table of modules holds as `name`, borrowed; null for nothing.
PyObject* loaded_module(const char* name) {
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), name);
  return module != nullptr && PyModule_Check(module) ? module : nullptr;
}

#if QUORVEL_PY3

bool gc_called_back() {
  PyObject* gc = loaded_module("gc");
  if (gc == nullptr) return false;
  const Ref callbacks = steal(PyObject_GetAttrString(gc, "callbacks"));
  const bool some =
      !callbacks || !PyList_CheckExact(callbacks.ptr()) || PyList_GET_SIZE(callbacks.ptr()) > 0;
  PyErr_Clear();
  return some;
}

// Whether the bound method `name` of `object` is the C method of `type`.
bool c_method_of(PyObject* object, const char* type, const char* name) {
  if (std::strcmp(Py_TYPE(object)->tp_name, type) != 0) return false;
  const Ref bound = steal(PyObject_GetAttrString(object, name));
  const Ref key = steal(PyUnicode_InternFromString(name));
  PyObject* found = bound && key ? _PyType_Lookup(Py_TYPE(object), key.ptr()) : nullptr;
  const bool same = found != nullptr && PyObject_TypeCheck(found, &PyMethodDescr_Type) &&
                    PyCFunction_Check(bound.ptr()) &&
                    reinterpret_cast<PyCFunctionObject*>(bound.ptr())->m_ml ==
                        reinterpret_cast<PyMethodDescrObject*>(found)->d_method &&
                    PyCFunction_GET_SELF(bound.ptr()) == object;
  PyErr_Clear();
  return same;
}

// Whether the stream's error handler is one of C: a handler of Python code,
// registered under any name, would run in an encoding.
bool errors_of_c(PyObject* stream) {
  const Ref value = steal(PyObject_GetAttrString(stream, "errors"));
  const char* spelled =
      value && PyUnicode_Check(value.ptr()) ? PyUnicode_AsUTF8(value.ptr()) : nullptr;
  const Ref handler =
      spelled && std::strcmp(spelled, "strict") != 0 ? steal(PyCodec_LookupError(spelled)) : Ref();
  const bool of_c = spelled && (std::strcmp(spelled, "strict") == 0 ||
                                (handler && PyCFunction_Check(handler.ptr())));
  PyErr_Clear();
  return of_c;
}

// Whether `text`, an attribute of the stream, is one of `names`.
bool attribute_is_one_of(PyObject* stream, const char* attribute, const char* const* names) {
  const Ref value = steal(PyObject_GetAttrString(stream, attribute));
  const char* spelled =
      value && PyUnicode_Check(value.ptr()) ? PyUnicode_AsUTF8(value.ptr()) : nullptr;
  bool found = false;
  for (const char* const* name = names; spelled && *name && !found; ++name)
    found = strcasecmp(spelled, *name) == 0;
  PyErr_Clear();
  return found;
}

// The stream's write is the host's text stream over a buffered one over a
// file, each with its own methods of C, and its encoding one that the text
// stream encodes in C with an error handler of C.
bool plain_stream(PyObject* stream) {
  static const char* const encodings[] = {"utf-8",   "utf8",   "ascii",      "us-ascii",
                                          "latin-1", "latin1", "iso-8859-1", nullptr};
  if (!c_method_of(stream, "_io.TextIOWrapper", "write") ||
      !attribute_is_one_of(stream, "encoding", encodings) || !errors_of_c(stream))
    return false;
  // Unbuffered (python -u), the text stream writes to the file itself.
  const Ref buffer = steal(PyObject_GetAttrString(stream, "buffer"));
  if (buffer && c_method_of(buffer.ptr(), "_io.FileIO", "write")) return true;
  const Ref raw = buffer ? steal(PyObject_GetAttrString(buffer.ptr(), "raw")) : Ref();
  const bool plain = raw && c_method_of(buffer.ptr(), "_io.BufferedWriter", "write") &&
                     c_method_of(buffer.ptr(), "_io.BufferedWriter", "flush") &&
                     c_method_of(raw.ptr(), "_io.FileIO", "write");
  PyErr_Clear();
  return plain;
}

const char kSignalModule[] = "_signal";

#else

bool gc_called_back() { return false; }

// 2.7's own file type writes in C.
bool plain_stream(PyObject* stream) { return PyFile_CheckExact(stream); }

const char kSignalModule[] = "signal";

#endif

// Whether a handler of a signal is a callable other than the host's own
// (SIG_DFL, SIG_IGN, the default handler of SIGINT, which raises
// KeyboardInterrupt in C).
bool python_signal_handler() {
  PyObject* signals = loaded_module(kSignalModule);
  if (signals == nullptr) return false;
  const Ref get = steal(PyObject_GetAttrString(signals, "getsignal"));
  const Ref standard = steal(PyObject_GetAttrString(signals, "default_int_handler"));
  bool found = !get || !standard;
  for (int number = 1; number < NSIG && !found; ++number) {
    const Ref signal = steal(new_integer(number));
    const Ref handler =
        signal ? steal(PyObject_CallFunctionObjArgs(get.ptr(), signal.ptr(), nullptr)) : Ref();
    if (!handler) {
      PyErr_Clear();  // not a signal of this platform
      continue;
    }
    found =
        handler.ptr() != Py_None && handler.ptr() != standard.ptr() && !is_integer(handler.ptr());
  }
  PyErr_Clear();
  return found;
}

// What was learnt while no Python code ran.
struct Learnt {
  std::uint64_t epoch = ~std::uint64_t{0};
  PyObject* stream = nullptr;  // compared only, never used
  bool stream_plain = false;
  bool handlers = false;
  bool callbacks = false;
};

}  // namespace

namespace {

bool seen_in_this_run = false;

// The last look at the threads that the interpreter made: the counts of
// observers.h then, and the mark (below).
struct ThreadsLook {
  std::uint64_t lock_epoch = 0, python_epoch = 0, mark = 0;
};
ThreadsLook threads_look;

#if QUORVEL_PY3

// A thread state made and deleted for the look: the interpreter gives each
// thread state it makes the next of its ids, so that none other was made since
// the last look when this one's is the next after that look's.
std::uint64_t threads_mark() {
  PyThreadState* probe = PyThreadState_New(PyThreadState_Get()->interp);
  if (probe == nullptr) return 0;
#if QUORVEL_PY39
  const std::uint64_t id = PyThreadState_GetID(probe);
#else
  const std::uint64_t id = probe->id;
#endif
  PyThreadState_Clear(probe);
  PyThreadState_Delete(probe);
  return id;
}

bool thread_came(const ThreadsLook& before, const ThreadsLook& now) {
  return before.mark == 0 || now.mark != before.mark + 1;
}

#else

// 2.7 gives its thread states no ids: what a thread that appears does is run
// code, and every instruction of code counts the ticker down. The main thread
// runs none on the native paths, and where it runs Python code (the epoch
// moved) the look can only begin anew.
std::uint64_t threads_mark() { return static_cast<std::uint64_t>(_Py_Ticker) + 1; }

bool thread_came(const ThreadsLook& before, const ThreadsLook& now) {
  return before.python_epoch == now.python_epoch && now.mark != before.mark;
}

#endif

ThreadsLook look_at_threads() {
  ThreadsLook now;
  now.lock_epoch = lock_epoch();
  now.python_epoch = python_epoch();
  now.mark = threads_mark();
  return now;
}

}  // namespace

void forget_what_was_seen() {
  seen_in_this_run = false;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  threads_look = look_at_threads();
  PyErr_Restore(type, value, traceback);
}

bool a_thread_appeared() {
  if (seen_in_this_run) return true;
  if (threads_look.lock_epoch == lock_epoch()) return false;  // the lock was held throughout
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const ThreadsLook now = look_at_threads();
  const bool came = thread_came(threads_look, now) || !only_thread(PyThreadState_Get());
  threads_look = now;
  PyErr_Restore(type, value, traceback);
  seen_in_this_run = came;
  return came;
}

bool anything_can_see() {
  static Learnt learnt;
  if (seen_in_this_run) return true;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  bool seen = a_thread_appeared() || host_calls_observed() || foreign_code_met() ||
              !only_thread(PyThreadState_Get());
  if (!seen) {
    static char stdout_name[] = "stdout";
    PyObject* stream = PySys_GetObject(stdout_name);  // borrowed, raises nothing
    if (learnt.epoch != python_epoch() || learnt.stream != stream) {
      learnt.stream = stream;
      learnt.stream_plain = stream != nullptr && plain_stream(stream);
      if (learnt.epoch != python_epoch()) {
        learnt.handlers = python_signal_handler();
        learnt.callbacks = gc_called_back();
      }
      learnt.epoch = python_epoch();
    }
    seen = !learnt.stream_plain || learnt.handlers || learnt.callbacks;
  }
  PyErr_Restore(type, value, traceback);
  seen_in_this_run = seen;
  return seen;
}

}  // namespace host::native
