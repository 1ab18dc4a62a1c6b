// Facts of the interpreter that the native paths read, each where the host
// keeps it: path encoding, compiled code, types' dictionaries, recursion
// headroom, dictionary versions and the salt of the host's expat.
#include "host/interpreter.h"
#include "host/observers.h"
#include "host/versions.h"

#include <cstring>

namespace host {

#if QUORVEL_PY3

Ref os_path_of(PyObject* path) {
  if (!PyUnicode_CheckExact(path)) return Ref();
  Ref bytes = steal(PyUnicode_EncodeFSDefault(path));
  if (!bytes || std::strlen(PyBytes_AS_STRING(bytes.ptr())) !=
                    static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))) {
    PyErr_Clear();
    return Ref();
  }
  return bytes;
}

const char* os_path_chars(Handle bytes) { return PyBytes_AS_STRING(bytes.ptr()); }

#else

Ref os_path_of(PyObject* path) {
  if (!PyString_CheckExact(path) ||
      std::strlen(PyString_AS_STRING(path)) != static_cast<std::size_t>(PyString_GET_SIZE(path)))
    return Ref();
  return borrow(path);
}

const char* os_path_chars(Handle bytes) { return PyString_AS_STRING(bytes.ptr()); }

#endif

namespace {

// The four little-endian bytes at `at` of `data`.
unsigned long word_at(const std::string& data, std::size_t at) {
  unsigned long word = 0;
  for (std::size_t k = 0; k < 4; ++k)
    word |= static_cast<unsigned long>(static_cast<unsigned char>(data[at + k])) << (8 * k);
  return word;
}

}  // namespace

#if QUORVEL_PY3
std::string compiled_file(PyObject* ns, const std::string&) {
  PyObject* cached = PyDict_GetItemString(ns, "__cached__");  // borrowed, raises nothing
  const char* path = cached && PyUnicode_Check(cached) ? PyUnicode_AsUTF8(cached) : nullptr;
  if (path == nullptr) PyErr_Clear();
  return path ? path : "";
}

// Magic, flags (0: checked by the source's time and size), time, size.
std::size_t compiled_header(const std::string& data, long long mtime, long long size) {
  const unsigned long magic = static_cast<unsigned long>(PyImport_GetMagicNumber());
  if (data.size() < 16 || word_at(data, 0) != magic || word_at(data, 4) != 0 ||
      word_at(data, 8) != (static_cast<unsigned long long>(mtime) & 0xFFFFFFFFu) ||
      word_at(data, 12) != (static_cast<unsigned long long>(size) & 0xFFFFFFFFu))
    return 0;
  return 16;
}
#else
std::string compiled_file(PyObject*, const std::string& source) {
  return source + (Py_OptimizeFlag ? "o" : "c");
}

// Magic, time.
std::size_t compiled_header(const std::string& data, long long mtime, long long) {
  const unsigned long magic = static_cast<unsigned long>(PyImport_GetMagicNumber());
  if (data.size() < 8 || word_at(data, 0) != magic ||
      word_at(data, 4) != (static_cast<unsigned long long>(mtime) & 0xFFFFFFFFu))
    return 0;
  return 8;
}
#endif

#if QUORVEL_PY312
Ref type_dict(PyObject* type) {
  Ref dict = steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
  if (!dict) PyErr_Clear();
  return dict;
}
#else
Ref type_dict(PyObject* type) { return borrow(reinterpret_cast<PyTypeObject*>(type)->tp_dict); }
#endif

#if QUORVEL_PY310
void prepare_collector() {}
bool pause_collector() { return PyGC_Disable() != 0; }
void resume_collector(bool was_on) {
  if (was_on) PyGC_Enable();
}
#else
namespace {

PyObject* gc = nullptr;  // the gc module, kept for good once found

}  // namespace

// The host's gc module, which it builds in, as the host's table of modules holds
// it, or imported and the table put back as it was (2.7's gc imports time).
// Not where an audit hook would see the import, and run where an exception it
// raised would be lost: such a hook sends every step to the host's call, and no
// hook is ever removed. An interrupt that comes in the import machinery's
// Python code is the run's, at its next step.
void prepare_collector() {
  if (gc != nullptr || audit_hooked()) return;
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* there = PyDict_GetItemString(modules, "gc");
  if (there != nullptr) {
    Py_INCREF(there);
    gc = there;
    return;
  }
  const Ref before = steal(PyDict_Copy(modules));
  if (!before) return PyErr_Clear();
  gc = PyImport_ImportModule("gc");
  const bool interrupted = gc == nullptr && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
  const Ref names = steal(PyDict_Keys(modules));
  for (Py_ssize_t at = 0; names && at < PyList_GET_SIZE(names.ptr()); ++at) {
    PyObject* name = PyList_GET_ITEM(names.ptr(), at);
    if (PyDict_GetItem(before.ptr(), name) == nullptr) PyDict_DelItem(modules, name);
  }
  PyErr_Clear();
  if (interrupted) PyErr_SetInterrupt();
}

namespace {

// gc.<name>(), leaving any exception pending as it was: the collector is
// resumed on the way out of a failed run too, whose exception must stay the
// run's (a call that fails, say out of memory, clears only its own).
bool call_gc(const char* name, bool* result) {
  if (gc == nullptr) return false;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const Ref done = steal(PyObject_CallMethod(gc, const_cast<char*>(name), nullptr));
  if (!done) PyErr_Clear();
  if (done && result) *result = done.ptr() == Py_True;
  PyErr_Restore(type, value, traceback);
  return bool(done);
}

}  // namespace

bool pause_collector() {
  bool on = false;
  return call_gc("isenabled", &on) && on && call_gc("disable", nullptr);
}
// (With no gc module to be had, the collector can't be paused: pause_collector
// says it wasn't on, and nothing is resumed.)
void resume_collector(bool was_on) {
  if (was_on) call_gc("enable", nullptr);
}
#endif

#if QUORVEL_PY312
int recursion_headroom() { return PyThreadState_Get()->py_recursion_remaining; }
#elif QUORVEL_PY311
int recursion_headroom() { return PyThreadState_Get()->recursion_remaining; }
#else
int recursion_headroom() { return Py_GetRecursionLimit() - PyThreadState_Get()->recursion_depth; }
#endif

#if QUORVEL_PY312

namespace {

std::uint64_t namespace_changes = 1;

int count_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++namespace_changes;
  return 0;
}

// The module's one watcher of namespaces, or -1 when the host has none to spare.
int watcher() {
  static const int id = [] {
    const int added = PyDict_AddWatcher(count_change);
    if (added < 0) PyErr_Clear();
    return added;
  }();
  return id;
}

}  // namespace

std::uint64_t dict_version(PyObject*) { return watcher() < 0 ? 0 : namespace_changes; }

void watch_dict(PyObject* ns) {
  if (watcher() >= 0 && PyDict_Watch(watcher(), ns) < 0) PyErr_Clear();
}

#elif QUORVEL_PY3

std::uint64_t dict_version(PyObject* ns) {
  return reinterpret_cast<PyDictObject*>(ns)->ma_version_tag;
}

void watch_dict(PyObject*) {}

#else

std::uint64_t dict_version(PyObject*) { return 0; }

void watch_dict(PyObject*) {}

#endif

#if QUORVEL_PY313
}  // namespace host

// 3.13 declares its hash secret in an internal header only, exported for its
// accelerator of ElementTree; the same 24 bytes, the salt at 16.
extern "C" {
struct HashSecret {
  unsigned char padding[16];
  Py_hash_t hashsalt;
};
extern HashSecret _Py_HashSecret;
}

namespace host {

unsigned long expat_hash_salt() { return static_cast<unsigned long>(_Py_HashSecret.hashsalt); }
#elif QUORVEL_PY3
unsigned long expat_hash_salt() {
  return static_cast<unsigned long>(_Py_HashSecret.expat.hashsalt);
}
#else
unsigned long expat_hash_salt() { return static_cast<unsigned long>(_Py_HashSecret.prefix); }
#endif

}  // namespace host
