// The host operations of the steps, and where native paths stand in for them.
#include "host/operations.h"

#include <cstdlib>
#include <cstring>

#include "host/calls.h"
#include "host/labels.h"
#include "host/native/entry/entries.h"
#include "host/native/guards/guard.h"
#include "host/native/guards/visibility.h"
#include "host/native/native.h"
#include "host/observers.h"
#include "host/print.h"
#include "host/versions.h"

namespace host {

namespace {

// Whether calling `callable` may run Python code: anything but the host's C
// functions and its built-in types.
bool runs_python(PyObject* callable) {
  if (PyCFunction_Check(callable)) return false;
  return !PyType_Check(callable) ||
         (reinterpret_cast<PyTypeObject*>(callable)->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0;
}

// The same for the method `name` of `object`: anything but a method of C on an
// object that has no attributes of its own to shadow it.
bool runs_python(PyObject* object, PyObject* name) {
  PyTypeObject* type = Py_TYPE(object);
  PyObject* found = _PyType_Lookup(type, name);  // borrowed
  return found == nullptr || !is_c_method(found) || type->tp_dictoffset != 0;
}

}  // namespace

Operations::Operations(Handle ns, bool native) noexcept : ns_(ns), native_(native) {
  native::forget_foreign_code();
  native::forget_what_was_seen();
}

Operations::~Operations() = default;

void Operations::settle() {
  if (!own_) return;
  // A step of the steps' own: the work ahead goes before it can meet OUT.
  own_->cancel_ahead();
  if (own_->unsettled() && !own_->settle()) fail();
}

bool Operations::on_own_data(const EntrySteps& steps) {
  if (!native_) return false;
  if (!own_) {
    const char* each = std::getenv("QUORVEL_STATE_EACH_ENTRY");
    own_ = std::make_unique<native::OwnEntries>(ns_.ptr(), each && std::strcmp(each, "1") == 0);
  }
  return own_->run(steps);
}

void Operations::fail() const {
  // The state at the failing step is the host's own, with the exception kept,
  // and OUT holds nothing of the work ahead.
  if (own_) own_->stop_here();
  // Every failure must leave the host's exception pending; one that doesn't
  // is a fault of the module, and it says so rather than vanish.
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "quorvel: a host operation failed without an exception");
  throw Failure{line_};
}

Ref Operations::steal_checked(PyObject* result) const {
  if (result == nullptr) fail();
  return steal(result);
}

int Operations::check_status(int status) const {
  if (status < 0) fail();
  return status;
}

void Operations::use_builtins(Handle module) {
  settle();
  // PyImport_AddModule returns a borrowed reference.
  builtins_ = borrow(PyImport_AddModule(kBuiltinModule));
  if (!builtins_) fail();
  check_status(PyObject_SetAttrString(module.ptr(), "__builtins__", builtins_.ptr()));
}

Ref Operations::builtin(Handle name) {
  settle();
  PyObject* value = PyObject_GetAttr(builtins_.ptr(), name.ptr());
  if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", chars(name.ptr()));
  }
  return steal_checked(value);
}

Ref Operations::text(const char* value) { return steal_checked(new_text(value)); }

Ref Operations::integer(long value) { return steal_checked(new_integer(value)); }

Ref Operations::tuple(std::initializer_list<Handle> items) {
  return steal_checked(new_tuple(items.begin(), static_cast<Py_ssize_t>(items.size())));
}

Ref Operations::list(std::initializer_list<Handle> items) {
  return steal_checked(PySequence_List(tuple(items).ptr()));
}

Ref Operations::dict() { return steal_checked(PyDict_New()); }

void Operations::bind(Handle name, Handle value) {
  settle();
  check_status(PyDict_SetItem(ns_.ptr(), name.ptr(), value.ptr()));
}

Ref Operations::read(Handle name) {
  settle();
  if (PyObject* value = lookup(ns_.ptr(), name.ptr())) return borrow(value);
  if (PyErr_Occurred()) fail();
  return builtin(name);
}

Ref Operations::import(Handle name) {
  settle();
  python_may_have_run();  // the import machinery is Python code
  Ref function = steal_checked(PyObject_GetAttrString(builtins_.ptr(), "__import__"));
  return call({function, name, ns_, dict(), list({}), integer(kImportLevel)});
}

Ref Operations::import_from(Handle package, Handle member) {
  settle();
  python_may_have_run();
  Ref function = steal_checked(PyObject_GetAttrString(builtins_.ptr(), "__import__"));
  Ref imported = call({function, package, ns_, dict(), list({member}), integer(kImportLevel)});
  PyObject* value = PyObject_GetAttr(imported.ptr(), member.ptr());
  if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %.230s", chars(member.ptr()));
  }
  return steal_checked(value);
}

Ref Operations::attr(Handle object, Handle name) {
  settle();
  return steal_checked(get_attribute(object.ptr(), name.ptr()));
}

void Operations::set_attr(Handle object, Handle name, Handle value) {
  settle();
  check_status(PyObject_SetAttr(object.ptr(), name.ptr(), value.ptr()));
}

Ref Operations::call(std::initializer_list<Handle> callee_then_args, Keyword keyword) {
  settle();
  const Handle* callee = callee_then_args.begin();
  const auto count = static_cast<Py_ssize_t>(callee_then_args.size()) - 1;
  PyObject* result;
  if (native_ && native::call(callee->ptr(), callee + 1, count, keyword, &result))
    return steal_checked(result);
  if (runs_python(callee->ptr())) python_may_have_run();
  return steal_checked(invoke(callee->ptr(), callee + 1, count, keyword));
}

Operations::Method Operations::method(Handle object, Handle name) {
  settle();
  return Method(*this, object, name, kBindsMethods ? attr(object, name) : Ref());
}

Ref Operations::Method::call(std::initializer_list<Handle> args, Keyword keyword) {
  run_.settle();
  const auto count = static_cast<Py_ssize_t>(args.size());
  PyObject* result;
  if (run_.native_ &&
      native::call_method(object_.ptr(), name_.ptr(), args.begin(), count, keyword, &result))
    return run_.steal_checked(result);
  if (bound_ ? runs_python(bound_.ptr()) : runs_python(object_.ptr(), name_.ptr()))
    python_may_have_run();
  if (bound_) return run_.steal_checked(invoke(bound_.ptr(), args.begin(), count, keyword));
  return run_.steal_checked(
      invoke_method(object_.ptr(), name_.ptr(), args.begin(), count, keyword));
}

Ref Operations::apply(Handle callee, Handle args) {
  settle();
  if (runs_python(callee.ptr())) python_may_have_run();
  return steal_checked(PyObject_Call(callee.ptr(), args.ptr(), nullptr));
}

Ref Operations::item(Handle container, long position) { return item(container, integer(position)); }

Ref Operations::item(Handle container, Handle key) {
  settle();
  return steal_checked(PyObject_GetItem(container.ptr(), key.ptr()));
}

Ref Operations::length(Handle object) {
  settle();
  const Py_ssize_t size = PyObject_Size(object.ptr());
  if (size < 0) fail();
  return steal_checked(new_size(size));
}

Ref Operations::add(Handle left, Handle right) {
  settle();
  return steal_checked(PyNumber_Add(left.ptr(), right.ptr()));
}

Ref Operations::equal(Handle left, Handle right) {
  settle();
  return steal_checked(PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ));
}

bool Operations::truth(Handle object) {
  settle();
  return check_status(PyObject_IsTrue(object.ptr())) != 0;
}

bool Operations::contains(Handle container, Handle value) {
  settle();
  return check_status(PySequence_Contains(container.ptr(), value.ptr())) != 0;
}

void Operations::bind_pair(Handle first, Handle second, Handle pair) {
  settle();
  // As the host unpacks an assignment to two names: exactly two items.
  Ref items = iterate(pair);
  Ref values[2];
  for (Py_ssize_t got = 0; got < 2; ++got) {
    values[got] = steal(PyIter_Next(items.ptr()));
    if (!values[got]) {
      if (!PyErr_Occurred()) set_too_few_to_unpack(got);
      fail();
    }
  }
  if (Ref extra = steal(PyIter_Next(items.ptr()))) {
    PyErr_SetString(PyExc_ValueError, kTooManyToUnpack);
    fail();
  }
  if (PyErr_Occurred()) fail();
  bind(first, values[0]);
  bind(second, values[1]);
}

Ref Operations::iterate(Handle iterable) {
  settle();
  return steal_checked(PyObject_GetIter(iterable.ptr()));
}

bool Operations::bind_next(Handle iterator, Handle name) {
  Ref value = steal(PyIter_Next(iterator.ptr()));
  if (!value) {
    if (PyErr_Occurred()) fail();
    return false;
  }
  // The position of the next entry: a plain integer, bound as it stands, even
  // while the state of the entry before is the module's own.
  check_status(PyDict_SetItem(ns_.ptr(), name.ptr(), value.ptr()));
  return true;
}

void Operations::print(Handle text) {
  settle();
  python_may_have_run();  // a stream's write, even of C, may encode through Python code
  if (!print_line(text.ptr())) fail();
}

Ref Operations::label_of(Handle text) {
  settle();
  return steal_checked(label_of_text(text.ptr()));
}

Ref Operations::text_of(Handle label) {
  settle();
  return steal_checked(text_of_label(label.ptr()));
}

}  // namespace host
