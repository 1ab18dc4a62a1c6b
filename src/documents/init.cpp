// The init function of quorvel_documents, the command's reader of annotation
// documents: one function, survey(folder, names, images, mapped, jobs), which
// looks at the entries on worker threads, the host's lock released, as the
// run reads them (survey.h), and gives what the command's own look makes of
// them: the entries it has something to say of, and what the others add up
// to. Importing it finds the host's expat, and runs nothing else.
#include "host/python.h"

#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "documents/survey.h"
#include "host/native/calls/expat_reader.h"
#include "host/native/calls/host_tree.h"
#include "host/ref.h"
#include "host/versions.h"

namespace {

using host::borrow;
using host::Ref;
using host::steal;

constexpr char kSurveyDoc[] =
    "survey(folder, names, images, mapped, jobs, outs=None) -> (given, sums)\n\n"
    "The entries `names` (in listing order) of the annotation folder `folder`, each\n"
    "entry's document <stem>.xml read as the run reads it. `mapped`: None for\n"
    "`labels`, which adds up every document read; for `check`, each label of FROM at\n"
    "its first position as (label, plain), a plain one replaced by another label\n"
    "that the run can write; with `images` (IN/JPEGImages, where OUT's folders are\n"
    "made anew, or `outs` are OUT's Annotations and JPEGImages folders that stand,\n"
    "each None where the run makes it anew), an entry that goes through the run\n"
    "plainly, with nothing at its files' places in OUT, is added up; with None none\n"
    "is. `given`: (position, facts) of each entry not added up, in order: facts\n"
    "None where the command's own reading must read it, else (names, data, written):\n"
    "names the (text, parent tag) of each element `name` in document order, None for\n"
    "no text and for the root's parent, as the host's parser makes them; data the\n"
    "document's bytes and written the bytes that the host's writer writes of its tree\n"
    "(the same object where they are equal). `sums`: a dict of what the others add up\n"
    "to. Up to `jobs` threads look.";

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

  // The same, or None for no text.
  PyObject* get_or_none(const std::string& utf8, bool none) {
    return none ? borrow(Py_None).release() : get(utf8);
  }

 private:
  std::unordered_map<std::string, Ref> made_;
};

PyObject* bytes_of(const std::string& data) {
  return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
}

PyObject* size_of(std::size_t size) { return PyLong_FromSize_t(size); }

// The host's value of the facts of one document given; none with the host's
// exception pending.
Ref value_of(const documents::Facts& facts, Texts& texts) {
  Ref names = steal(PyTuple_New(static_cast<Py_ssize_t>(facts.names.size())));
  if (!names) return Ref();
  Py_ssize_t at = 0;
  for (const auto& name : facts.names) {
    Ref text = steal(texts.get_or_none(name.text, name.text.empty()));
    Ref parent = steal(texts.get_or_none(name.parent, name.root));
    if (!text || !parent) return Ref();
    PyObject* pair = PyTuple_Pack(2, text.ptr(), parent.ptr());
    if (pair == nullptr) return Ref();
    PyTuple_SET_ITEM(names.ptr(), at++, pair);
  }
  Ref data = steal(bytes_of(facts.data));
  Ref written = facts.same ? borrow(data.ptr()) : steal(bytes_of(facts.written));
  if (!data || !written) return Ref();
  return steal(PyTuple_Pack(3, names.ptr(), data.ptr(), written.ptr()));
}

// A path as the operating system takes it, from the host's text or bytes, as
// the command's own reading gives it (os.fsencode); false, with nothing
// pending, where it can't be given so.
bool os_path(PyObject* path, std::string* out) {
  Ref encoded;
  if (!PyBytes_Check(path)) {
#if QUORVEL_PY3
    encoded = steal(PyUnicode_Check(path) ? PyUnicode_EncodeFSDefault(path) : nullptr);
#else
    encoded = steal(PyUnicode_Check(path)
                        ? PyUnicode_AsEncodedString(path,
                                                    Py_FileSystemDefaultEncoding != nullptr
                                                        ? Py_FileSystemDefaultEncoding
                                                        : "ascii",
                                                    "strict")
                        : nullptr);
#endif
    if (!encoded) {
      PyErr_Clear();
      return false;
    }
    path = encoded.ptr();
  }
  out->assign(PyBytes_AS_STRING(path), static_cast<std::size_t>(PyBytes_GET_SIZE(path)));
  return true;
}

// A label as the documents' texts meet it (UTF-8); false, with nothing pending,
// for one that no text of a document can be.
bool label_of(PyObject* label, std::string* out) {
  if (PyBytes_Check(label)) {
    out->assign(PyBytes_AS_STRING(label), static_cast<std::size_t>(PyBytes_GET_SIZE(label)));
    return true;
  }
  Ref utf8 = steal(PyUnicode_Check(label) ? PyUnicode_AsUTF8String(label) : nullptr);
  if (!utf8) {
    PyErr_Clear();
    return false;
  }
  return label_of(utf8.ptr(), out);
}

// os.path.splitext(name)[0].
std::string stem_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
  for (std::size_t at = slash == std::string::npos ? 0 : slash + 1; at < dot; ++at) {
    if (name[at] != '.') return name.substr(0, dot);
  }
  return name;
}

// Sets `key` of `dict` to a new reference `value`; false with the host's
// exception pending.
bool set(PyObject* dict, const char* key, PyObject* value) {
  Ref owned = steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.ptr()) == 0;
}

// The sums as the host's values; none with the host's exception pending.
Ref sums_of(const documents::Sums& sums, bool labels, Texts& texts) {
  Ref dict = steal(PyDict_New());
  if (!dict || !set(dict.ptr(), "entries", size_of(sums.entries))) return Ref();
  if (labels) {
    Ref places = steal(PyList_New(0));
    if (!places) return Ref();
    for (const auto& place : sums.places) {
      Ref text =
          steal(texts.get_or_none(std::get<0>(place.first), std::get<0>(place.first).empty()));
      Ref parent = steal(texts.get_or_none(std::get<1>(place.first), std::get<2>(place.first)));
      Ref count = steal(size_of(place.second));
      if (!text || !parent || !count) return Ref();
      Ref item = steal(PyTuple_Pack(3, text.ptr(), parent.ptr(), count.ptr()));
      if (!item || PyList_Append(places.ptr(), item.ptr()) != 0) return Ref();
    }
    if (PyDict_SetItemString(dict.ptr(), "places", places.ptr()) != 0) return Ref();
    return dict;
  }
  if (!set(dict.ptr(), "rewritten", size_of(sums.rewritten)) ||
      !set(dict.ptr(), "copied", size_of(sums.copied)) ||
      !set(dict.ptr(), "only_labels", size_of(sums.only_labels)))
    return Ref();
  Ref matched = steal(PyList_New(static_cast<Py_ssize_t>(sums.elements.size())));
  if (!matched) return Ref();
  for (std::size_t k = 0; k < sums.elements.size(); ++k) {
    PyObject* pair = Py_BuildValue("(nn)", static_cast<Py_ssize_t>(sums.elements[k]),
                                   static_cast<Py_ssize_t>(sums.documents[k]));
    if (pair == nullptr) return Ref();
    PyList_SET_ITEM(matched.ptr(), static_cast<Py_ssize_t>(k), pair);
  }
  Ref held = steal(PyList_New(0));
  if (!held) return Ref();
  for (const auto& text : sums.held) {
    Ref label = steal(texts.get(text.first));
    if (!label) return Ref();
    Ref item = steal(Py_BuildValue("(Onn)", label.ptr(), static_cast<Py_ssize_t>(text.second.first),
                                   static_cast<Py_ssize_t>(text.second.second)));
    if (!item || PyList_Append(held.ptr(), item.ptr()) != 0) return Ref();
  }
  Ref changes = steal(PyList_New(0));
  if (!changes) return Ref();
  for (int kind = 0; kind < documents::kChanges; ++kind) {
    if (sums.changes[kind] == 0) continue;
    Ref item = steal(Py_BuildValue("(snn)", documents::kChangeNames[kind],
                                   static_cast<Py_ssize_t>(sums.changes[kind]),
                                   static_cast<Py_ssize_t>(sums.first[kind])));
    if (!item || PyList_Append(changes.ptr(), item.ptr()) != 0) return Ref();
  }
  Ref sizes = steal(PyList_New(static_cast<Py_ssize_t>(sums.sizes.size())));
  if (!sizes) return Ref();
  for (std::size_t k = 0; k < sums.sizes.size(); ++k) {
    PyObject* size = PyLong_FromUnsignedLongLong(sums.sizes[k]);
    if (size == nullptr) return Ref();
    PyList_SET_ITEM(sizes.ptr(), static_cast<Py_ssize_t>(k), size);
  }
  if (PyDict_SetItemString(dict.ptr(), "matched", matched.ptr()) != 0 ||
      PyDict_SetItemString(dict.ptr(), "held", held.ptr()) != 0 ||
      PyDict_SetItemString(dict.ptr(), "changes", changes.ptr()) != 0 ||
      PyDict_SetItemString(dict.ptr(), "sizes", sizes.ptr()) != 0)
    return Ref();
  return dict;
}

PyObject* survey(PyObject*, PyObject* args) noexcept {
  PyObject *folder = nullptr, *names = nullptr, *images = nullptr, *mapped = nullptr;
  PyObject *documents_out = Py_None, *images_out = Py_None;
  int jobs = 1;
  if (!PyArg_ParseTuple(args, "OO!OOi|(OO):survey", &folder, &PyList_Type, &names, &images, &mapped,
                        &jobs, &documents_out, &images_out))
    return nullptr;
  if (mapped != Py_None && !PyList_Check(mapped)) {
    PyErr_SetString(PyExc_TypeError, "survey: mapped is None or a list");
    return nullptr;
  }
  try {
    const Py_ssize_t count = PyList_GET_SIZE(names);
    documents::Folders folders;
    const bool paths = os_path(folder, &folders.documents);
    bool looked = images != Py_None && os_path(images, &folders.images);
    // A folder of OUT that stands, whose files' places are looked at.
    const auto out_folder = [&](PyObject* given, std::optional<std::string>* path) {
      std::string encoded;
      if (given == Py_None) return;
      if (!os_path(given, &encoded)) {
        looked = false;  // left unset: nothing of OUT is looked at then
        return;
      }
      *path = encoded;
    };
    out_folder(documents_out, &folders.documents_out);
    out_folder(images_out, &folders.images_out);
    std::vector<std::string> documents, image_paths;
    std::vector<Py_ssize_t> positions;  // of each entry looked at natively
    for (Py_ssize_t k = 0; k < count && paths; ++k) {
      std::string name;
      if (!os_path(PyList_GET_ITEM(names, k), &name)) continue;
      const std::string stem = stem_of(name);
      positions.push_back(k);
      documents.push_back(stem + ".xml");
      if (looked) image_paths.push_back(stem + ".jpg");
    }
    documents::Mapping mapping;
    const bool labels = mapped == Py_None;
    for (Py_ssize_t k = 0; !labels && k < PyList_GET_SIZE(mapped); ++k) {
      PyObject *label = nullptr, *plain = nullptr;
      if (!PyArg_ParseTuple(PyList_GET_ITEM(mapped, k), "OO:survey", &label, &plain))
        return nullptr;
      std::string utf8;
      mapping.usable.push_back(label_of(label, &utf8));
      mapping.labels.push_back(utf8);
      const int is_plain = PyObject_IsTrue(plain);
      if (is_plain < 0) return nullptr;
      mapping.plain.push_back(static_cast<char>(is_plain));
    }
    documents::Survey found;
    if (const host::native::Expat* expat = host::native::host_expat()) {
      bool read = false;
      Py_BEGIN_ALLOW_THREADS;
      try {
        const documents::Reader reader{*expat, host::native::kHostWriter};
        found = documents::survey(folders, documents, image_paths, labels ? nullptr : &mapping,
                                  jobs, reader);
        read = true;
      } catch (const std::bad_alloc&) {
        // raised once the host's lock is held again
      }
      Py_END_ALLOW_THREADS;
      if (!read) return PyErr_NoMemory();
    } else {
      PyErr_Clear();  // without the host's expat, the command reads them all
      found.outcomes.assign(documents.size(), documents::Outcome::kLeft);
      found.facts.resize(documents.size());
      found.sums.elements.resize(mapping.labels.size());
      found.sums.documents.resize(mapping.labels.size());
    }
    // Each entry not added up, in order: those not looked at natively are left.
    Ref given = steal(PyList_New(0));
    if (!given) return nullptr;
    Texts texts;
    std::size_t looked_at = 0;
    for (Py_ssize_t k = 0; k < count; ++k) {
      const bool native = looked_at < positions.size() && positions[looked_at] == k;
      const std::size_t at = looked_at;
      looked_at += native;
      if (native && found.outcomes[at] == documents::Outcome::kAddedUp) continue;
      Ref value = native && found.outcomes[at] == documents::Outcome::kGiven
                      ? value_of(found.facts[at], texts)
                      : borrow(Py_None);
      if (!value) return nullptr;
      Ref item = steal(Py_BuildValue("(nO)", k, value.ptr()));
      if (!item || PyList_Append(given.ptr(), item.ptr()) != 0) return nullptr;
    }
    Ref sums = sums_of(found.sums, labels, texts);
    if (!sums) return nullptr;
    return PyTuple_Pack(2, given.ptr(), sums.ptr());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// The host's expat, found once while the module is imported, on the importing
// thread: finding it imports pyexpat, which may let go of the host's lock,
// while the lookup holds a C++ guard of its own (host_expat()); found on two
// threads that call survey at once, one would wait for the guard holding the
// host's lock while the other waits for the lock holding the guard. Where it
// isn't found, survey leaves every entry to the command.
void find_expat() noexcept {
  if (!host::native::host_expat()) PyErr_Clear();
}

PyMethodDef kMethods[] = {{"survey", survey, METH_VARARGS, kSurveyDoc},
                          {nullptr, nullptr, 0, nullptr}};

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

QUORVEL_MODULE_INIT(quorvel_documents) {
  find_expat();
  return PyModule_Create(&kModule);
}
#else
QUORVEL_MODULE_INIT(quorvel_documents) {
  find_expat();
  Py_InitModule("quorvel_documents", kMethods);
}
#endif
