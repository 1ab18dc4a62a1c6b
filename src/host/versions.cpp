// The longer differences between the hosts; the short ones, and what each
// offers, are in versions.h.
#include "host/versions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

constexpr char kVersionMismatch[] =
    "compiletime version %s of module '%.100s' does not match runtime version %s";

// The version the module was built for, as "%d.%d".
struct CompileTime {
  char text[16];
  CompileTime() { PyOS_snprintf(text, sizeof text, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION); }
};

// Whether XML allows the character in a document: not the C0 controls other
// than tab, LF and CR, not the surrogates, not U+FFFE and U+FFFF.
bool xml_allows(Py_UCS4 c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  return !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFE && c != 0xFFFF;
}

// A replacement that XML doesn't allow would make a document that no parser
// reads back: ValueError naming the label and the character, before anything
// is written. Returns null.
PyObject* refuse_label(PyObject* label, Py_UCS4 c) {
  Ref shown = steal(PyObject_Repr(label));
  if (shown) {
    char code[16];  // the host's formats have no %X on 2.7
    PyOS_snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    PyErr_Format(PyExc_ValueError, "the replacement %s holds %s, which XML does not allow",
                 chars(shown.ptr()), code);
  }
  return nullptr;
}

}  // namespace

#if PY_MAJOR_VERSION >= 3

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
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_Vectorcall(callable, in_place.stack, in_place.count, in_place.names.ptr());
#else
  return _PyObject_Vectorcall(callable, in_place.stack, in_place.count, in_place.names.ptr());
#endif
}

#if PY_VERSION_HEX >= 0x03090000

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

#if PY_VERSION_HEX < 0x03090000

// Before 3.9 a method is looked up, then called as a bound method.
PyObject* invoke_method(PyObject* object, PyObject* name, const Handle* args, Py_ssize_t count,
                        Keyword keyword) {
  Ref bound = steal(PyObject_GetAttr(object, name));
  return bound ? invoke(bound.ptr(), args, count, keyword) : nullptr;
}

#endif

#if PY_MAJOR_VERSION >= 3

// Major and minor are compared in full: "3.1" is not "3.12". A module built
// for another minor version can't be loaded safely, so a mismatch stops it.
bool check_version(const char* module_name) {
  const CompileTime compiletime;
  const char* version = Py_GetVersion();
  std::size_t length = std::strspn(version, "0123456789");
  if (version[length] == '.') length += 1 + std::strspn(version + length + 1, "0123456789");
  char runtime[16] = {};
  std::memcpy(runtime, version, std::min(length, sizeof runtime - 1));
  if (std::strcmp(compiletime.text, runtime) == 0) return true;
  PyErr_Format(PyExc_ImportError, kVersionMismatch, compiletime.text, module_name, runtime);
  return false;
}

#else

// The first and third characters are compared ("2.7"), the second is not;
// a mismatch is a RuntimeWarning, which the host may turn into an error.
bool check_version(const char* module_name) {
  const CompileTime compiletime;
  char runtime[4] = {};
  std::strncpy(runtime, Py_GetVersion(), 3);
  if (compiletime.text[0] == runtime[0] && compiletime.text[2] == runtime[2]) return true;
  char message[200];
  PyOS_snprintf(message, sizeof message, kVersionMismatch, compiletime.text, module_name, runtime);
  return PyErr_WarnEx(nullptr, message, 1) == 0;
}

#endif

#if PY_MAJOR_VERSION >= 3

// A single-phase module from a module definition: no state of its own
// (m_size -1), so the host keeps a copy of its namespace after a complete
// load, as for its own modules of that kind.
Ref create_module(const char* name) {
  static PyModuleDef definition = {
      PyModuleDef_HEAD_INIT, name, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
  return steal(PyModule_Create(&definition));
}

// The init function's reference goes to the host, which registers the module.
InitResult loaded(Ref module) { return module.release(); }

// The module is let go; the run state stays reachable through the traceback
// traceback frame, whose globals are the module's namespace.
InitResult not_loaded(Ref) { return nullptr; }

#else

namespace {

// The init function's own reference to the module, kept after a complete run and
// dropped after a failed one. Only touched under the host's interpreter lock.
PyObject* kept_module = nullptr;

void keep(PyObject* module) {
  PyObject* old = kept_module;
  Py_XINCREF(module);
  kept_module = module;
  Py_XDECREF(old);
}

}  // namespace

Ref create_module(const char* name) {
  static PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};
  // A borrowed reference: the host's table of modules holds the module.
  return borrow(Py_InitModule4(name, no_functions, nullptr, nullptr, PYTHON_API_VERSION));
}

InitResult loaded(Ref module) { keep(module.ptr()); }

InitResult not_loaded(Ref module) {
  if (module) keep(nullptr);
}

#endif

#if PY_MAJOR_VERSION >= 3

namespace {

// Whether an audit hook is registered. The host returns at once when none is;
// with one, it builds the event's arguments before it calls any hook, and a
// format it can't build stops it there: no hook sees the probe.
bool audit_hooked() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const bool hooked = PySys_Audit("quorvel.probe", "!") != 0;
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return hooked;
}

#if PY_VERSION_HEX >= 0x030C0000
// Whether a tool holds one of the host's monitoring ids (sys.monitoring).
bool monitored() {
  static PyObject* const get_tool = PyUnicode_InternFromString("get_tool");  // kept for good
  static PyObject* const ids[] = {PyLong_FromLong(0), PyLong_FromLong(1), PyLong_FromLong(2),
                                  PyLong_FromLong(3), PyLong_FromLong(4), PyLong_FromLong(5)};
  PyObject* monitoring = PySys_GetObject("monitoring");  // borrowed, raises nothing
  if (monitoring == nullptr) return false;
  Ref tool_of = get_tool ? steal(PyObject_GetAttr(monitoring, get_tool)) : Ref();
  bool held = !tool_of;
  for (PyObject* id : ids) {
    if (held) break;
    Ref tool = id ? steal(PyObject_Vectorcall(tool_of.ptr(), &id, 1, nullptr)) : Ref();
    held = !tool || tool.ptr() != Py_None;
  }
  PyErr_Clear();
  return held;
}
#else
bool monitored() { return false; }
#endif

}  // namespace

namespace {

// Whether memory allocations are traced (tracemalloc): started in this run's
// process by the module, or from the start by the environment or -X.
bool tracing_memory() {
  if (PyObject* options = PySys_GetXOptions()) {
    if (PyDict_GetItemString(options, "tracemalloc")) return true;
  }
  const char* setting = std::getenv("PYTHONTRACEMALLOC");  // (under -E too: to be safe)
  if (setting && *setting) return true;
  static PyObject* const name = PyUnicode_InternFromString("_tracemalloc");  // kept for good
  Ref module = name ? steal(PyImport_GetModule(name)) : Ref();
  if (!module) return PyErr_Clear(), false;
  Ref is_tracing = steal(PyObject_CallMethod(module.ptr(), "is_tracing", nullptr));
  const bool tracing = !is_tracing || is_tracing.ptr() == Py_True;
  PyErr_Clear();
  return tracing;
}

// Whether the last answer about tools stands: nothing that adds one (Python
// code) may have run since, and no other thread of the interpreter can run.
bool tools_known = false;
bool tooled = false;

bool only_thread(PyThreadState* thread) {
  PyThreadState* head = PyInterpreterState_ThreadHead(thread->interp);
  return head == thread && PyThreadState_Next(head) == nullptr;
}

}  // namespace

void python_may_have_run() { tools_known = false; }

bool host_calls_observed() {
  PyThreadState* thread = PyThreadState_Get();
  if (thread->c_tracefunc || thread->c_profilefunc || audit_hooked()) return true;
  if (!tools_known || !only_thread(thread)) {
    tooled = monitored() || tracing_memory();
    tools_known = true;
  }
  return tooled;
}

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

void python_may_have_run() {}

bool host_calls_observed() {
  const PyThreadState* thread = PyThreadState_Get();
  return thread->c_tracefunc || thread->c_profilefunc;
}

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

#if PY_MAJOR_VERSION >= 3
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

#if PY_VERSION_HEX >= 0x030C0000
Ref type_dict(PyObject* type) {
  Ref dict = steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
  if (!dict) PyErr_Clear();
  return dict;
}
#else
Ref type_dict(PyObject* type) { return borrow(reinterpret_cast<PyTypeObject*>(type)->tp_dict); }
#endif

#if PY_VERSION_HEX >= 0x030C0000
int recursion_headroom() { return PyThreadState_Get()->py_recursion_remaining; }
#elif PY_VERSION_HEX >= 0x030B0000
int recursion_headroom() { return PyThreadState_Get()->recursion_remaining; }
#else
int recursion_headroom() { return Py_GetRecursionLimit() - PyThreadState_Get()->recursion_depth; }
#endif

#if PY_VERSION_HEX >= 0x030C0000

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

std::uint64_t namespace_stamp(PyObject*) { return watcher() < 0 ? 0 : namespace_changes; }

void watch_namespace(PyObject* ns) {
  if (watcher() >= 0 && PyDict_Watch(watcher(), ns) < 0) PyErr_Clear();
}

#elif PY_MAJOR_VERSION >= 3

std::uint64_t namespace_stamp(PyObject* ns) {
  return reinterpret_cast<PyDictObject*>(ns)->ma_version_tag;
}

void watch_namespace(PyObject*) {}

#else

std::uint64_t namespace_stamp(PyObject*) { return 0; }

void watch_namespace(PyObject*) {}

#endif

#if PY_VERSION_HEX >= 0x030D0000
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
#elif PY_MAJOR_VERSION >= 3
unsigned long expat_hash_salt() {
  return static_cast<unsigned long>(_Py_HashSecret.expat.hashsalt);
}
#else
unsigned long expat_hash_salt() { return static_cast<unsigned long>(_Py_HashSecret.prefix); }
#endif

#if PY_MAJOR_VERSION >= 3

// Arguments and document texts are text strings already and meet by
// character. A replacement must be valid UTF-8 (one that holds the escapes of
// undecodable argument bytes fails here) and allowed in XML, before the
// document is written.
PyObject* label_of_text(PyObject* text) {
  Py_INCREF(text);
  return text;
}

PyObject* text_of_label(PyObject* label) {
  if (!PyUnicode_Check(label)) {
    Py_INCREF(label);
    return label;
  }
  // Encoded as `label.encode("utf-8")` would, and let go: the host's cached
  // encoding would stay inside the label for as long as the tree holds it.
  if (!PyUnicode_IS_ASCII(label) && !Ref(steal(PyUnicode_AsUTF8String(label)))) return nullptr;
  const int kind = PyUnicode_KIND(label);
  const void* data = PyUnicode_DATA(label);
  for (Py_ssize_t at = 0, size = PyUnicode_GET_LENGTH(label); at < size; ++at) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, at);
    if (!xml_allows(c)) return refuse_label(label, c);
  }
  Py_INCREF(label);
  return label;
}

#else

// The parser gives a text with characters outside ASCII as unicode, while the
// labels are the arguments' byte strings: a unicode text is compared by its
// UTF-8 encoding, and a label that isn't pure ASCII becomes a text decoded
// from UTF-8 (an invalid one fails with UnicodeDecodeError). A replacement
// must be allowed in XML. Anything else passes unchanged.
PyObject* label_of_text(PyObject* text) {
  if (PyUnicode_Check(text)) return PyUnicode_AsUTF8String(text);
  Py_INCREF(text);
  return text;
}

namespace {

// The text itself, or null with ValueError when XML doesn't allow one of its
// characters (a pair of surrogates, on a host that holds text in 16 bits, is one).
PyObject* allowed_in_xml(PyObject* label, PyObject* text) {
  const Py_UNICODE* characters = PyUnicode_AS_UNICODE(text);
  for (Py_ssize_t at = 0, size = PyUnicode_GET_SIZE(text); at < size; ++at) {
    Py_UCS4 c = characters[at];
#if Py_UNICODE_SIZE == 2
    if (c >= 0xD800 && c <= 0xDBFF && at + 1 < size && characters[at + 1] >= 0xDC00 &&
        characters[at + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (characters[++at] - 0xDC00);
    }
#endif
    if (!xml_allows(c)) return refuse_label(label, c);
  }
  Py_INCREF(text);
  return text;
}

}  // namespace

PyObject* text_of_label(PyObject* label) {
  if (PyUnicode_Check(label)) return allowed_in_xml(label, label);
  if (!PyString_Check(label)) {
    Py_INCREF(label);
    return label;
  }
  const char* bytes = PyString_AS_STRING(label);
  const Py_ssize_t size = PyString_GET_SIZE(label);
  for (Py_ssize_t at = 0; at < size; ++at) {
    if (static_cast<unsigned char>(bytes[at]) >= 0x80) {
      Ref text = steal(PyUnicode_DecodeUTF8(bytes, size, "strict"));
      return text ? allowed_in_xml(label, text.ptr()) : nullptr;
    }
  }
  for (Py_ssize_t at = 0; at < size; ++at) {
    if (!xml_allows(static_cast<unsigned char>(bytes[at]))) return refuse_label(label, bytes[at]);
  }
  Py_INCREF(label);
  return label;
}

#endif

}  // namespace host
