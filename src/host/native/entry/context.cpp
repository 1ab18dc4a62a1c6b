// What the steps read through the namespace, learnt once and held to it.
#include "host/native/entry/context.h"

#include "host/interpreter.h"
#include "host/labels.h"
#include "host/native/calls/host_tree.h"
#include "host/native/guards/guard.h"
#include "host/native/interned.h"
#include "host/native/native.h"
#include "host/observers.h"
#include "host/versions.h"

namespace host::native {

namespace {

// The guards of what an entry calls: each native path's, and the entry's own.
enum GuardOf { kEntryJoin, kEntrySplitext, kEntryCopy, kEntryParse, kEntryWrite, kEntryItself };
// The table is built on the first call and lasts for the process. It is indexed by the enumerator,
// so its rows must stay in the order of GuardOf: kEntryCopy is 2 and picks the third row.
Guard& guard(GuardOf which) {
  static Guard guards[] = {{"entry join", kJoinNames},   {"entry splitext", kSplitextNames},
                           {"entry copy", kCopyNames},   {"entry parse", kParseNames},
                           {"entry write", kWriteNames}, {"entry", kEntryNames}};
  return guards[which];
}

// An empty list passes. Subclasses of the text type fail, as does a subclass of list.
bool exact_texts(PyObject* list) {
  if (!PyList_CheckExact(list)) return false;
  for (Py_ssize_t at = 0; at < PyList_GET_SIZE(list); ++at) {
    if (!is_exact_text(PyList_GET_ITEM(list, at))) return false;
  }
  return true;
}

// Compares by identity, not equality: an equal text that is another object counts as a change. The
// learnt items are kept alive by `held`, so a new object can't turn up at a learnt address. With
// three items learnt and a fourth appended, the sizes already differ.
bool same_items(PyObject* list, const std::vector<PyObject*>& items) {
  if (PyList_GET_SIZE(list) != static_cast<Py_ssize_t>(items.size())) return false;
  for (std::size_t at = 0; at < items.size(); ++at) {
    if (PyList_GET_ITEM(list, static_cast<Py_ssize_t>(at)) != items[at]) return false;
  }
  return true;
}

}  // namespace

// The order matters: the namespace of `os` is read only once `os` is known to be the module
// learnt, and the items of FROM and TO only once the lists are the learnt ones. The items of
// `names` are not compared, since OwnEntries::run checks the one it needs for each entry.
bool Context::still(PyObject* ns, const EntrySteps& s) const {
  return epoch == python_epoch() && PyDict_GetItem(ns, s.os.ptr()) == os &&
         PyDict_GetItem(ns, s.shutil.ptr()) == shutil &&
         PyDict_GetItem(ns, s.ElementTree.ptr()) == et &&
         PyDict_GetItem(ns, s.names.ptr()) == names && PyDict_GetItem(ns, s.num.ptr()) == num &&
         PyDict_GetItem(ns, s.from_labels.ptr()) == from &&
         PyDict_GetItem(ns, s.to_labels.ptr()) == to &&
         PyDict_GetItem(ns, s.xml_in_dir.ptr()) == xml_in_dir &&
         PyDict_GetItem(ns, s.xml_out_dir.ptr()) == xml_out_dir &&
         PyDict_GetItem(ns, s.jpg_in_dir.ptr()) == jpg_in_dir &&
         PyDict_GetItem(ns, s.jpg_out_dir.ptr()) == jpg_out_dir &&
         PyDict_GetItem(PyModule_GetDict(os), s.path.ptr()) == path &&
         same_items(from, from_items) && same_items(to, to_items);
}

// Appends to `held` without clearing it, so learn() must have emptied it first.
void Context::keep_items(PyObject* list, std::vector<PyObject*>* items) {
  items->clear();
  for (Py_ssize_t at = 0; at < PyList_GET_SIZE(list); ++at) {
    items->push_back(PyList_GET_ITEM(list, at));
    held.push_back(borrow(items->back()));
  }
}

// On false the fields may be partly replaced, so the caller must drop the Context, as
// OwnEntries::learnt does.
bool Context::learn(PyObject* ns, const EntrySteps& s) {
  held.clear();
  // PyDict_GetItem lends its reference, so one is kept in `held` for as long as the raw pointer is
  // used. A missing key gives null, which the checks below turn into false.
  const auto take = [&](PyObject* in, Handle key) {
    PyObject* value = PyDict_GetItem(in, key.ptr());
    if (value != nullptr) held.push_back(borrow(value));
    return value;
  };
  os = take(ns, s.os);
  shutil = take(ns, s.shutil);
  et = take(ns, s.ElementTree);
  // Checked before PyModule_GetDict is called on any of them.
  if (!os || !shutil || !et || !PyModule_CheckExact(os) || !PyModule_CheckExact(shutil) ||
      !PyModule_CheckExact(et))
    return false;
  path = take(PyModule_GetDict(os), s.path);
  names = take(ns, s.names);
  num = take(ns, s.num);
  from = take(ns, s.from_labels);
  to = take(ns, s.to_labels);
  xml_in_dir = take(ns, s.xml_in_dir);
  xml_out_dir = take(ns, s.xml_out_dir);
  jpg_in_dir = take(ns, s.jpg_in_dir);
  jpg_out_dir = take(ns, s.jpg_out_dir);
  if (!path || !PyModule_CheckExact(path) || !names || !PyList_CheckExact(names) || !num ||
      !is_exact_integer(num) || !from || !exact_texts(from) || !to || !exact_texts(to) ||
      !xml_in_dir || !is_exact_text(xml_in_dir) || !xml_out_dir || !is_exact_text(xml_out_dir) ||
      !jpg_in_dir || !is_exact_text(jpg_in_dir) || !jpg_out_dir || !is_exact_text(jpg_out_dir))
    return false;
  // These very objects are what guarded() later hands to the guards.
  join = bound(PyModule_GetDict(path), kJoin);
  splitext = bound(PyModule_GetDict(path), kSplitext);
  copy = bound(PyModule_GetDict(shutil), kCopy);
  parse = bound(PyModule_GetDict(et), kParse);
  tree_class = bound(PyModule_GetDict(et), kElementTree);
  if (!join || !splitext || !copy || !parse || !tree_class || !PyType_Check(tree_class))
    return false;
  for (PyObject* function : {join, splitext, copy, parse, tree_class})
    held.push_back(borrow(function));
  keep_items(from, &from_items);
  keep_items(to, &to_items);
  // An unusable label keeps its slot, so that positions match the list: if the second of three
  // fails, there are still three, with the second marked.
  labels.from.assign(static_cast<std::size_t>(PyList_GET_SIZE(from)), Label());
  for (std::size_t at = 0; at < labels.from.size(); ++at) {
    Label& label = labels.from[at];
    label.usable = label_bytes(PyList_GET_ITEM(from, at), &label.bytes);
    if (!label.usable) PyErr_Clear();  // at once, as the replacements below
  }
  const auto count = static_cast<std::size_t>(PyList_GET_SIZE(to));
  to_text.clear();
  labels.to.assign(count, Label());
  for (std::size_t at = 0; at < count; ++at) {
    // A replacement that the step refuses (or that the native writer can't
    // write) gives its entries back to the steps.
    Ref text = steal(text_of_label(PyList_GET_ITEM(to, at)));
    std::string scratch;
    const char* data;
    Py_ssize_t size;
    if (text && utf8_of(text.ptr(), &scratch, &data, &size)) {
      labels.to[at].bytes.assign(data, static_cast<std::size_t>(size));
    } else {
      // Cleared at once: the next label's refusal calls the host (repr), which
      // may collect and so run Python code, never with an exception set.
      text = Ref();
      PyErr_Clear();
    }
    // Set before the move below, which empties `text`. A failed label adds an empty Ref, keeping
    // `to_text` in step with `labels.to`.
    labels.to[at].usable = text ? true : false;
    to_text.push_back(std::move(text));
  }
  PyErr_Clear();
  renamed_line = LineFormat(s.renamed_line.ptr());
  ignore_line = LineFormat(s.ignore_line.ptr());
  // Taken last, so that an epoch moved on by the learning itself doesn't make the next still()
  // fail.
  epoch = python_epoch();
  return true;
}

// Needs a successful learn(), since the modules are used unchecked. It is asked again for each
// entry, even when still() holds, because still() doesn't look at the functions or the tree class.
bool Context::guarded() const {
  PyObject* path_ns = PyModule_GetDict(path);
  PyObject* shutil_ns = PyModule_GetDict(shutil);
  PyObject* et_ns = PyModule_GetDict(et);
  return guard(kEntryJoin).allows(path_ns, kJoin, join) &&
         guard(kEntrySplitext).allows(path_ns, kSplitext, splitext) &&
         guard(kEntryCopy).allows(shutil_ns, kCopy, copy) &&
         guard(kEntryParse).allows(et_ns, kParse, parse) &&
         guard(kEntryWrite).allows(et_ns, kElementTree, tree_class) && opens_as_the_host(et_ns) &&
         guard(kEntryItself).allows(et_ns, kElementTree, tree_class);
}

}  // namespace host::native
