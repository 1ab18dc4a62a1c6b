// The watch over the host's names: verification by what each object is, then
// identities and namespace stamps.
#include "host/native/guards/watch.h"

#include <cstdlib>
#include <cstring>

#include "host/interpreter.h"
#include "host/native/guards/genuine_code.h"
#include "host/versions.h"

namespace host::native {

namespace {

// The namespace a name is looked up in after `value`: a module's, a class's
// own dictionary, a dictionary itself, a function's attributes; null for
// anything else.
Ref namespace_of(PyObject* value) {
  if (PyModule_CheckExact(value)) return borrow(PyModule_GetDict(value));
  if (PyType_Check(value)) return type_dict(value);
  if (PyDict_CheckExact(value)) return borrow(value);
  if (PyFunction_Check(value)) return borrow(reinterpret_cast<PyFunctionObject*>(value)->func_dict);
  return Ref();
}

// What a namespace's `__builtins__` stands for, as a namespace.
PyObject* builtins_of(PyObject* value) {
  if (value == nullptr) return nullptr;
  if (PyDict_Check(value)) return value;
  return PyModule_Check(value) ? PyModule_GetDict(value) : nullptr;
}

PyObject* lookup_quietly(PyObject* ns, PyObject* key) { return PyDict_GetItem(ns, key); }
PyObject* lookup_quietly(PyObject* ns, const char* key) { return PyDict_GetItemString(ns, key); }

// Whether `text` is one of the names in `names`, separated by "|".
bool one_of(PyObject* text, const char* names) {
  for (const char* at = names;;) {
    const std::size_t length = std::strcspn(at, "|");
    char name[64] = {};
    std::memcpy(name, at, length < sizeof name ? length : sizeof name - 1);
    if (text_is(text, name)) return true;
    if (at[length] == '\0') return false;
    at += length + 1;
  }
}

bool module_named(PyObject* ns, const char* module) {
  return text_is(lookup_quietly(ns, "__name__"), module);
}

bool matches(PyObject* value, const Expect& expect) {
  switch (expect.kind) {
    case Kind::kFunction:
      return value && PyFunction_Check(value) &&
             module_named(PyFunction_GET_GLOBALS(value), expect.module) &&
             text_is(reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(value))->co_name,
                     expect.name) &&
             is_genuine_code(value);
    case Kind::kCFunction:
      return value && PyCFunction_Check(value) &&
             one_of(reinterpret_cast<PyCFunctionObject*>(value)->m_module, expect.module) &&
             std::strcmp(reinterpret_cast<PyCFunctionObject*>(value)->m_ml->ml_name, expect.name) ==
                 0;
    case Kind::kType:
      return value && PyType_Check(value) &&
             std::strcmp(reinterpret_cast<PyTypeObject*>(value)->tp_name, expect.name) == 0;
    case Kind::kClass: {
      if (!value || !PyType_Check(value) ||
          std::strcmp(reinterpret_cast<PyTypeObject*>(value)->tp_name, expect.name) != 0)
        return false;
      const Ref names = type_dict(value);
      return names && text_is(lookup_quietly(names.ptr(), "__module__"), expect.module);
    }
    case Kind::kModule:
      return value && PyModule_CheckExact(value) &&
             module_named(PyModule_GetDict(value), expect.name);
    case Kind::kTrue:
      return value == Py_True;
    case Kind::kFalse:
      return value == Py_False;
    case Kind::kBool:
      return value == Py_True || value == Py_False;
    case Kind::kInteger:
      return value && is_integer(value) && PyObject_IsTrue(value) == 1;
    case Kind::kIntegerIs: {
      const bool equal =
          value && is_integer(value) && PyLong_AsLong(value) == std::atol(expect.name);
      if (PyErr_Occurred()) PyErr_Clear();  // too large for a long: not it
      return equal;
    }
    case Kind::kTuple:
      return value && PyTuple_CheckExact(value);
    case Kind::kText:
      return value && text_is(value, expect.name);
    case Kind::kNone:
      return value == Py_None;
    case Kind::kAbsent:
      return value == nullptr;
    case Kind::kPresent:
      return value != nullptr;
  }
  return false;
}

// Whether the function's parameters default as `expected` says (see Expect),
// `keyword` the name after its bar.
bool defaults_are(PyObject* function, const char* expected, PyObject* keyword) {
  PyObject* positional = PyFunction_GET_DEFAULTS(function);
  const char* bar = std::strchr(expected, '|');
  const std::size_t count = bar ? static_cast<std::size_t>(bar - expected) : std::strlen(expected);
  if (count == 0 ? positional != nullptr
                 : positional == nullptr || !PyTuple_CheckExact(positional) ||
                       PyTuple_GET_SIZE(positional) != static_cast<Py_ssize_t>(count))
    return false;
  for (std::size_t at = 0; at < count; ++at) {
    PyObject* value = PyTuple_GET_ITEM(positional, at);
    if (expected[at] == 'N' && value != Py_None) return false;
    if (expected[at] == 'I' && !(is_integer(value) && PyObject_IsTrue(value) == 1)) return false;
  }
  PyObject* keywords = keyword_defaults(function);
  if (bar == nullptr) return keywords == nullptr;
  if (keywords == nullptr || !PyDict_CheckExact(keywords) || PyDict_Size(keywords) != 1)
    return false;
  return lookup_quietly(keywords, keyword) == Py_True;
}

}  // namespace

bool Watch::holds(PyObject* root) {
  if (root == root_ && !links_.empty()) {
    for (const Function& found : functions_) {
      if (PyFunction_GET_CODE(found.function) != found.code ||
          (found.defaults && !defaults_are(found.function, found.defaults, found.keyword)))
        return verify(root);
    }
    if (unchanged()) return true;
    if (still_bound()) {
      restamp();
      return true;
    }
  }
  return verify(root);
}

bool Watch::unchanged() const {
  for (const Stamp& stamp : stamps_) {
    if (stamp.stamp == 0 || dict_version(stamp.ns) != stamp.stamp) return false;
  }
  return true;
}

bool Watch::still_bound() const {
  for (const Link& link : links_) {
    if (lookup_quietly(link.ns, link.key) != link.value) return false;
  }
  return true;
}

void Watch::restamp() {
  for (Stamp& stamp : stamps_) stamp.stamp = dict_version(stamp.ns);
}

bool Watch::verify(PyObject* root) {
  forget();
  for (std::size_t row = 0; row < count_; ++row) {
    looked_up_ = nullptr;
    if (!resolve(root, table_[row])) {
      unexpected_ = table_[row].path;
      // Something bound where the host's own should be, rather than nothing yet
      // (a module that the host imports on first use, say).
      rebound_ = looked_up_ != nullptr;
      forget();
      return false;
    }
  }
  for (const Link& link : links_) {
    bool known = false;
    for (const Stamp& stamp : stamps_) known = known || stamp.ns == link.ns;
    if (!known) {
      watch_dict(link.ns);
      stamps_.push_back({link.ns, 0});
    }
  }
  restamp();
  Py_INCREF(root);
  root_ = root;
  unexpected_ = nullptr;
  rebound_ = false;
  return true;
}

bool Watch::resolve(PyObject* root, const Expect& expect) {
  PyObject* ns = root;
  Ref held;  // the namespace the walk is in, where it isn't `root`
  const char* at = expect.path;
  if (*at == '@') {
    // "@package:name...": from the module `package` of the host's table of modules.
    const char* colon = std::strchr(at, ':');
    const std::size_t length = colon ? colon - at - 1 : std::strlen(at + 1);
    PyObject* key = new_text_of(at + 1, static_cast<Py_ssize_t>(length));
    if (key == nullptr) return PyErr_Clear(), false;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* value = lookup_quietly(modules, key);
    looked_up_ = value;
    remember(modules, key, value);
    if (colon == nullptr) return matches(value, expect);
    held = value ? namespace_of(value) : Ref();
    ns = held.ptr();
    if (ns == nullptr) return false;
    at = colon + 1;
  }
  for (;;) {
    if (*at == '^') {
      ++at;
      PyObject* key = new_text(kBuiltinsName);
      if (key == nullptr) return PyErr_Clear(), false;
      PyObject* value = lookup_quietly(ns, key);
      remember(ns, key, value);
      ns = builtins_of(value);
      if (ns == nullptr) return false;
    }
    const std::size_t length = std::strcspn(at, "./");
    PyObject* key = new_text_of(at, static_cast<Py_ssize_t>(length));
    if (key == nullptr) return PyErr_Clear(), false;
    PyObject* value = lookup_quietly(ns, key);
    looked_up_ = value;
    remember(ns, key, value);
    at += length;
    if (*at == '\0') {
      if (!matches(value, expect)) return false;
      if (expect.kind != Kind::kFunction) return true;
      const char* bar = expect.defaults ? std::strchr(expect.defaults, '|') : nullptr;
      PyObject* keyword = bar ? new_text(bar + 1) : nullptr;
      if (bar && keyword == nullptr) return PyErr_Clear(), false;
      Py_INCREF(value);
      Py_INCREF(PyFunction_GET_CODE(value));
      functions_.push_back({value, PyFunction_GET_CODE(value), expect.defaults, keyword});
      return expect.defaults == nullptr || defaults_are(value, expect.defaults, keyword);
    }
    if (value == nullptr) return false;
    held = *at++ == '.' ? namespace_of(value)
                        : borrow(PyFunction_Check(value) ? PyFunction_GET_GLOBALS(value) : nullptr);
    ns = held.ptr();
    if (ns == nullptr) return false;
  }
}

void Watch::remember(PyObject* ns, PyObject* key, PyObject* value) {
  for (const Link& link : links_) {
    if (link.ns == ns && link.key == key) {  // a path walked before
      Py_DECREF(key);
      return;
    }
  }
  Py_XINCREF(value);
  Py_INCREF(ns);
  links_.push_back({ns, key, value});
}

void Watch::forget() {
  for (Link& link : links_) {
    Py_DECREF(link.ns);
    Py_DECREF(link.key);
    Py_XDECREF(link.value);
  }
  links_.clear();
  for (Function& found : functions_) {
    Py_DECREF(found.function);
    Py_DECREF(found.code);
    Py_XDECREF(found.keyword);
  }
  functions_.clear();
  stamps_.clear();
  Py_XDECREF(root_);
  root_ = nullptr;
}

}  // namespace host::native
