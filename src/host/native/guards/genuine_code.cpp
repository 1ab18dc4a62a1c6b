// A module's genuine code: what its file compiles to, as the host's import would
// load it (its compiled file where that is current, else its source compiled),
// or the code that the host froze into itself for the module (3.11 and later
// freeze posixpath, genericpath and others: their functions' file is
// "<frozen NAME>"). Each module's code is made once and kept for the process.
#include "host/native/guards/genuine_code.h"

#include <marshal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "host/interpreter.h"
#include "host/observers.h"
#include "host/ref.h"
#include "host/versions.h"

namespace host::native {

namespace {

// The whole file at `path`, and its status.
bool read_file(const std::string& path, std::string* data, struct stat* status) {
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  bool read_all = fstat(in, status) == 0 && S_ISREG(status->st_mode);
  if (read_all) data->resize(static_cast<std::size_t>(status->st_size));
  for (std::size_t filled = 0; read_all && filled < data->size();) {
    const ssize_t got = read(in, &(*data)[filled], data->size() - filled);
    if (got < 0 && errno == EINTR) continue;
    read_all = got > 0;
    if (read_all) filled += static_cast<std::size_t>(got);
  }
  close(in);
  return read_all;
}

// What `key` names in `ns` as a string of the host's, or "".
std::string text_in(PyObject* ns, const char* key) {
  PyObject* value = PyDict_GetItemString(ns, key);  // borrowed, raises nothing
  const char* text = value && is_exact_text(value) ? chars(value) : nullptr;
  if (text == nullptr) PyErr_Clear();
  return text ? text : "";
}

// The code the host froze for the module `name`, from its own _imp.
PyObject* frozen_code(const std::string& name) {
#if QUORVEL_PY3
  const Ref imp_name = steal(PyUnicode_FromString("_imp"));
  const Ref imp = imp_name ? steal(PyImport_GetModule(imp_name.ptr())) : Ref();
  const Ref get = imp ? steal(PyObject_GetAttrString(imp.ptr(), "get_frozen_object")) : Ref();
  return get ? PyObject_CallFunction(get.ptr(), "s", name.c_str()) : nullptr;
#else
  (void)name;
  return nullptr;
#endif
}

// The code that the source file `source` of the module with namespace `ns`
// compiles to.
PyObject* compiled_code(PyObject* ns, const std::string& source) {
  std::string text, compiled;
  struct stat status, compiled_status;
  if (!read_file(source, &text, &status) || std::memchr(text.data(), '\0', text.size()))
    return nullptr;
  const std::string cached = compiled_file(ns, source);
  if (!cached.empty() && read_file(cached, &compiled, &compiled_status)) {
    const std::size_t header = compiled_header(compiled, status.st_mtime, status.st_size);
    if (header > 0) {
      PyObject* code = PyMarshal_ReadObjectFromString(const_cast<char*>(compiled.data()) + header,
                                                      compiled.size() - header);
      if (code != nullptr && PyCode_Check(code)) return code;
      Py_XDECREF(code);
      PyErr_Clear();
    }
  }
  return Py_CompileString(text.c_str(), source.c_str(), Py_file_input);
}

// The module code of the module whose namespace is `ns`, where `function`, one
// of its functions, was compiled from `file`; borrowed (kept for the process).
// Null, and nothing kept, while anything watches the host's calls: reading a
// compiled file raises the host's "marshal.loads" event and compiling "compile",
// so an audit hook of Python code would run here, and whatever it raised (a
// KeyboardInterrupt too) would be lost. Such a watcher sends every step to the
// host's call in any case.
PyObject* module_code(PyObject* ns, const std::string& file) {
  static std::unordered_map<std::string, PyObject*> codes;  // by the functions' file
  const auto found = codes.find(file);
  if (found != codes.end()) return found->second;
  if (host_calls_observed()) return nullptr;
  PyObject* code = nullptr;
  if (file.compare(0, 8, "<frozen ") == 0) {
    code = frozen_code(text_in(ns, "__name__"));
  } else {
    // 2.7 names a module loaded from compiled code by its compiled file.
    std::string source = text_in(ns, "__file__");
    if (source.size() > 4 && (source.compare(source.size() - 4, 4, ".pyc") == 0 ||
                              source.compare(source.size() - 4, 4, ".pyo") == 0))
      source.pop_back();
    if (source == file) code = compiled_code(ns, source);
  }
  if (code == nullptr || !PyCode_Check(code)) {
    Py_XDECREF(code);
    PyErr_Clear();
    code = nullptr;
  }
  codes.emplace(file, code);
  return code;
}

// Whether `code`, or a code object among its constants at any depth, is named
// `name` and equals `wanted`.
bool holds_equal(PyObject* code, PyObject* name, PyObject* wanted) {
  PyObject* constants = reinterpret_cast<PyCodeObject*>(code)->co_consts;
  for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(constants); ++at) {
    PyObject* constant = PyTuple_GET_ITEM(constants, at);
    if (!PyCode_Check(constant)) continue;
    PyObject* its_name = reinterpret_cast<PyCodeObject*>(constant)->co_name;
    if (PyObject_RichCompareBool(its_name, name, Py_EQ) == 1 &&
        PyObject_RichCompareBool(constant, wanted, Py_EQ) == 1)
      return true;
    PyErr_Clear();
    if (holds_equal(constant, name, wanted)) return true;
  }
  return false;
}

}  // namespace

bool is_genuine_code(PyObject* function) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* code = PyFunction_GET_CODE(function);
  PyObject* file = reinterpret_cast<PyCodeObject*>(code)->co_filename;
  const char* spelled = file ? chars(file) : nullptr;
  PyObject* module = spelled ? module_code(PyFunction_GET_GLOBALS(function), spelled) : nullptr;
  const bool own = module != nullptr &&
                   holds_equal(module, reinterpret_cast<PyCodeObject*>(code)->co_name, code);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return own;
}

}  // namespace host::native
