// The init function of quorvel_documents, the command's reader of annotation
// documents: one function, read(paths, rewrite, jobs), which reads the
// documents on worker threads, the host's lock released, as the run reads
// them (reading.h), and gives for each what the command's own reading makes
// of it. Importing it runs nothing.
#include "host/python.h"

#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "documents/reading.h"
#include "host/native/calls/expat_reader.h"
#include "host/native/calls/host_tree.h"
#include "host/ref.h"
#include "host/versions.h"

namespace {

using host::borrow;
using host::Ref;
using host::steal;

constexpr char kReadDoc[] =
    "read(paths, rewrite, jobs) -> list\n\n"
    "For each path (bytes) of an annotation document, in order: None where the\n"
    "command's own reading must read it, else (names, data, written): names the\n"
    "(text, parent tag) of each element `name` in document order, None for no\n"
    "text and for the root's parent, as the host's parser makes them; with\n"
    "`rewrite`, data the document's bytes and written the bytes that the host's\n"
    "writer writes of its tree (the same object where they are equal), else both\n"
    "None. Up to `jobs` threads read.";

// The host's texts of the documents, each made once for the call.
class Texts {
 public:
  // A new reference to the text of `utf8` as the host's parser makes it, or none.
  PyObject* get(const std::string& utf8) {
    auto found = made_.find(utf8);
    if (found != made_.end()) return borrow(found->second.ptr()).release();
    Ref text = steal(host::native::text_of_utf8(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
    if (!text) return nullptr;
    PyObject* given = borrow(text.ptr()).release();
    made_.emplace(utf8, std::move(text));
    return given;
  }

 private:
  std::unordered_map<std::string, Ref> made_;
};

PyObject* bytes_of(const std::string& data) {
  return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
}

// The host's value of one document's facts; none with the host's exception pending.
Ref value_of(const documents::Facts& facts, bool rewrite, Texts& texts) {
  if (!facts.mine) return borrow(Py_None);
  Ref names = steal(PyTuple_New(static_cast<Py_ssize_t>(facts.names.size())));
  if (!names) return Ref();
  Py_ssize_t at = 0;
  for (const auto& name : facts.names) {
    Ref text = name.text.empty() ? borrow(Py_None) : steal(texts.get(name.text));
    Ref parent = name.root ? borrow(Py_None) : steal(texts.get(name.parent));
    if (!text || !parent) return Ref();
    PyObject* pair = PyTuple_Pack(2, text.ptr(), parent.ptr());
    if (pair == nullptr) return Ref();
    PyTuple_SET_ITEM(names.ptr(), at++, pair);
  }
  Ref data, written;
  if (!rewrite) {
    data = borrow(Py_None);
    written = borrow(Py_None);
  } else if (facts.same) {
    data = steal(bytes_of(facts.data));
    written = borrow(data.ptr());
  } else {
    data = steal(bytes_of(facts.data));
    written = steal(bytes_of(facts.written));
  }
  if (!data || !written) return Ref();
  return steal(PyTuple_Pack(3, names.ptr(), data.ptr(), written.ptr()));
}

PyObject* read(PyObject*, PyObject* args) noexcept {
  PyObject* list = nullptr;
  int rewrite = 0, jobs = 1;
  if (!PyArg_ParseTuple(args, "O!ii:read", &PyList_Type, &list, &rewrite, &jobs)) return nullptr;
  try {
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list); ++k) {
      PyObject* path = PyList_GET_ITEM(list, k);
      if (!PyBytes_Check(path)) {
        PyErr_SetString(PyExc_TypeError, "read: each path is bytes");
        return nullptr;
      }
      paths.emplace_back(PyBytes_AS_STRING(path), static_cast<std::size_t>(PyBytes_GET_SIZE(path)));
    }
    std::vector<documents::Facts> all;
    if (const host::native::Expat* expat = host::native::host_expat()) {
      bool read = false;
      Py_BEGIN_ALLOW_THREADS;
      try {
        all = documents::read_all(paths, rewrite != 0, jobs, *expat, host::native::kHostWriter);
        read = true;
      } catch (const std::bad_alloc&) {
        // raised once the host's lock is held again
      }
      Py_END_ALLOW_THREADS;
      if (!read) return PyErr_NoMemory();
    } else {
      PyErr_Clear();
      all.resize(paths.size());  // without the host's expat, the command reads them all
    }
    Ref values = steal(PyList_New(static_cast<Py_ssize_t>(all.size())));
    if (!values) return nullptr;
    Texts texts;
    for (std::size_t k = 0; k < all.size(); ++k) {
      Ref value = value_of(all[k], rewrite != 0, texts);
      if (!value) return nullptr;
      PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(k), value.release());
    }
    return values.release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyMethodDef kMethods[] = {{"read", read, METH_VARARGS, kReadDoc}, {nullptr, nullptr, 0, nullptr}};

}  // namespace

#if PY_MAJOR_VERSION >= 3
namespace {
PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "quorvel_documents",
                       nullptr,
                       -1,
                       kMethods,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};
}  // namespace

QUORVEL_MODULE_INIT(quorvel_documents) { return PyModule_Create(&kModule); }
#else
QUORVEL_MODULE_INIT(quorvel_documents) { Py_InitModule("quorvel_documents", kMethods); }
#endif
