// Each host's trees as the native paths meet them: the texts and names its
// parser makes, its tree builder, what its writer reads of an element, and how
// it escapes attribute values.
#include "host/native/calls/host_tree.h"

#include <cstring>
#include <string>

#include "host/calls.h"
#include "host/native/interned.h"

namespace host::native {

namespace {

// The UTF-8 of one character onto `out`; false for a surrogate, which has none.
bool append_utf8(std::string& out, Py_UCS4 c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return true;
}

// The UTF-8 of the `count` characters that `character(at)` reads, in `*scratch`,
// as utf8_of gives it; false at a surrogate.
template <typename Character>
bool utf8_into(std::string* scratch, Py_ssize_t count, Character character, const char** data,
               Py_ssize_t* size) {
  scratch->clear();
  scratch->reserve(static_cast<std::size_t>(count) * 2);
  for (Py_ssize_t at = 0; at < count; ++at) {
    if (!append_utf8(*scratch, character(at))) return false;
  }
  *data = scratch->data();
  *size = static_cast<Py_ssize_t>(scratch->size());
  return true;
}

}  // namespace

PyObject* new_element_tree(PyObject* tree_class, PyObject* root) {
  auto* type = reinterpret_cast<PyTypeObject*>(tree_class);
  const Ref none = steal(PyTuple_New(0));
  Ref tree = none && kRoot.get() ? steal(type->tp_new(type, none.ptr(), nullptr)) : Ref();
  if (!tree || PyObject_SetAttr(tree.ptr(), kRoot.get(), root) < 0) return nullptr;
  return tree.release();
}

#if QUORVEL_PY3

PyObject* text_of_utf8(const char* data, Py_ssize_t size) {
  return PyUnicode_DecodeUTF8(data, size, "strict");
}

PyObject* name_of_utf8(const char* data, Py_ssize_t size) {
  if (std::memchr(data, '}', size) == nullptr) return PyUnicode_DecodeUTF8(data, size, "strict");
  std::string universal = "{";
  universal.append(data, size);
  return PyUnicode_DecodeUTF8(universal.data(), universal.size(), "strict");
}

// The accelerator's TreeBuilder, made and fed as its XMLParser feeds it.
Feed::Feed(PyObject* ns) {
  PyObject* type = bound(ns, kTreeBuilder);
  if (type == nullptr || !PyType_Check(type)) return;
  builder_ = steal(invoke(type, nullptr, 0, Keyword{}));
  if (!builder_ || !kStart.get() || !kEnd.get() || !kData.get() || !kClose.get()) return;
  start_ = steal(PyObject_GetAttr(builder_.ptr(), kStart.get()));
  end_ = steal(PyObject_GetAttr(builder_.ptr(), kEnd.get()));
  data_ = steal(PyObject_GetAttr(builder_.ptr(), kData.get()));
  close_ = steal(PyObject_GetAttr(builder_.ptr(), kClose.get()));
  ready_ = start_ && end_ && data_ && close_;
}

namespace {

bool called(PyObject* method, const Handle* args, Py_ssize_t count) {
  return Ref(steal(invoke(method, args, count, Keyword{}))) ? true : false;
}

}  // namespace

Ref Feed::start(PyObject* tag, PyObject* attrib) {
  const Ref taken = steal(attrib);
  const Handle args[] = {tag, attrib};
  return steal(invoke(start_.ptr(), args, 2, Keyword{}));
}

bool Feed::end(PyObject* tag) {
  const Handle args[] = {tag};
  return called(end_.ptr(), args, 1);
}

bool Feed::data(PyObject* text) {
  const Handle args[] = {text};
  return called(data_.ptr(), args, 1);
}

Ref Feed::close() { return steal(invoke(close_.ptr(), nullptr, 0, Keyword{})); }

bool read_plain(PyObject* element, PyObject* element_class, Plain* plain) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(element)) != element_class) return false;
  if (!kTag.get() || !kText.get() || !kTail.get() || !kItems.get()) return false;
  plain->tag = steal(PyObject_GetAttr(element, kTag.get()));
  plain->text = steal(PyObject_GetAttr(element, kText.get()));
  plain->tail = steal(PyObject_GetAttr(element, kTail.get()));
  // The attributes as the host's writer takes them, from items(): reading the
  // attrib of an element that has none would give it a dictionary of its own.
  plain->attributes = steal(invoke_method(element, kItems.get(), nullptr, 0, Keyword{}));
  if (!plain->tag || !plain->text || !plain->tail || !plain->attributes ||
      !PyList_CheckExact(plain->attributes.ptr()))
    return PyErr_Clear(), false;
  if (plain->text.ptr() == Py_None) plain->text = Ref();
  if (plain->tail.ptr() == Py_None) plain->tail = Ref();
  plain->count = PySequence_Size(element);
  plain->children = borrow(element);
  if (plain->count < 0) return PyErr_Clear(), false;
  return true;
}

Ref child_of(const Plain& plain, Py_ssize_t position) {
  return steal(PySequence_GetItem(plain.children.ptr(), position));
}

// An ASCII text is its own UTF-8. Any other is encoded here, into `scratch`:
// the host's own encoding would keep a copy inside the text for as long as the
// text lives. A surrogate is no UTF-8 (the host's writer writes it otherwise).
bool utf8_of(PyObject* text, std::string* scratch, const char** data, Py_ssize_t* size) {
  if (!PyUnicode_CheckExact(text) || PyUnicode_READY(text) < 0) return PyErr_Clear(), false;
  if (PyUnicode_IS_ASCII(text)) {
    *data = static_cast<const char*>(PyUnicode_DATA(text));
    *size = PyUnicode_GET_LENGTH(text);
    return true;
  }
  const int kind = PyUnicode_KIND(text);
  const void* characters = PyUnicode_DATA(text);
  const auto character = [&](Py_ssize_t at) { return PyUnicode_READ(kind, characters, at); };
  return utf8_into(scratch, PyUnicode_GET_LENGTH(text), character, data, size);
}

bool label_bytes(PyObject* label, std::string* bytes) {
  const char* data;
  Py_ssize_t size;
  if (!utf8_of(label, bytes, &data, &size)) return false;
  if (data != bytes->data()) bytes->assign(data, static_cast<std::size_t>(size));
  return true;
}

#if QUORVEL_PY39
// 3.9 and later: & < > " escaped, CR, LF and tab as character references.
const Escapes kAttributeEscapes = {{{'&', "&amp;"},
                                    {'<', "&lt;"},
                                    {'>', "&gt;"},
                                    {'"', "&quot;"},
                                    {'\r', "&#13;"},
                                    {'\n', "&#10;"},
                                    {'\t', "&#09;"}},
                                   false};
#else
// 3.8: & < > " escaped, CR LF and CR written as LF, LF and tab as character
// references.
const Escapes kAttributeEscapes = {{{'&', "&amp;"},
                                    {'<', "&lt;"},
                                    {'>', "&gt;"},
                                    {'"', "&quot;"},
                                    {'\r', "&#10;"},
                                    {'\n', "&#10;"},
                                    {'\t', "&#09;"}},
                                   true};
#endif

#else

namespace {

bool ascii(const char* data, Py_ssize_t size) {
  for (Py_ssize_t at = 0; at < size; ++at) {
    if (static_cast<unsigned char>(data[at]) >= 0x80) return false;
  }
  return true;
}

// The instance dictionary of an object of a Python class.
PyObject* dict_of(PyObject* object) {
  PyObject** slot = _PyObject_GetDictPtr(object);
  if (slot == nullptr) return nullptr;
  if (*slot == nullptr) *slot = PyDict_New();
  return *slot;
}

// An object of the Python class `cls`, made as its __new__ (object's) makes it.
PyObject* new_instance(PyObject* cls) {
  const Ref none = steal(PyTuple_New(0));
  if (!none) return nullptr;
  return reinterpret_cast<PyTypeObject*>(cls)->tp_new(reinterpret_cast<PyTypeObject*>(cls),
                                                      none.ptr(), nullptr);
}

}  // namespace

// XMLParser._fixtext: ASCII as a byte string, anything else as unicode.
PyObject* text_of_utf8(const char* data, Py_ssize_t size) {
  if (ascii(data, size)) return PyString_FromStringAndSize(data, size);
  return PyUnicode_DecodeUTF8(data, size, "strict");
}

// XMLParser._fixname.
PyObject* name_of_utf8(const char* data, Py_ssize_t size) {
  if (std::memchr(data, '}', size) == nullptr) return text_of_utf8(data, size);
  std::string universal = "{";
  universal.append(data, size);
  return text_of_utf8(universal.data(), universal.size());
}

// TreeBuilder of 2.7, as it is written: start makes Element(tag, attrib),
// whose __init__ binds tag, attrib and _children in this order, and appends
// it to the _children of the element it stands in; _flush gives the texts
// since the last tag, joined, to the text of the element last started or to
// the tail of the element last ended.
Feed::Feed(PyObject* ns) : ns_(ns) {
  ready_ = kElement.get() && kTag.get() && kAttrib.get() && kChildren.get() && kText.get() &&
           kTail.get();
}

bool Feed::flush() {
  if (data_.empty()) return true;
  Ref text;
  if (data_.size() == 1) {
    text = std::move(data_[0]);
  } else {
    const Ref parts = steal(PyList_New(0));
    const Ref empty = steal(PyString_FromString(""));
    for (const Ref& part : data_) {
      if (!parts || PyList_Append(parts.ptr(), part.ptr()) < 0) return false;
    }
    text = empty ? steal(_PyString_Join(empty.ptr(), parts.ptr())) : Ref();
  }
  data_.clear();
  if (!text) return false;
  if (last_ == nullptr) return true;
  return PyDict_SetItem(dict_of(last_), after_end_ ? kTail.get() : kText.get(), text.ptr()) == 0;
}

Ref Feed::start(PyObject* tag, PyObject* attrib) {
  Ref taken = steal(attrib);
  if (!flush()) return Ref();
  PyObject* cls = bound(ns_, kElement);
  Ref element = steal(cls ? new_instance(cls) : nullptr);
  PyObject* dict = element ? dict_of(element.ptr()) : nullptr;
  // Element.__init__ keeps a copy of the dictionary it is given, which on 2.7
  // may go through its items in another order than the original does.
  const Ref copy = steal(PyDict_Copy(attrib));
  const Ref children = steal(PyList_New(0));
  if (dict == nullptr || !copy || !children || PyDict_SetItem(dict, kTag.get(), tag) < 0 ||
      PyDict_SetItem(dict, kAttrib.get(), copy.ptr()) < 0 ||
      PyDict_SetItem(dict, kChildren.get(), children.ptr()) < 0)
    return Ref();
  if (!open_.empty()) {
    PyObject* siblings = bound(dict_of(open_.back()), kChildren);
    if (siblings == nullptr || PyList_Append(siblings, element.ptr()) < 0) return Ref();
  }
  last_ = element.ptr();
  open_.push_back(last_);
  if (!root_) root_ = borrow(element.ptr());  // a child is held by its parent
  after_end_ = false;
  return element;
}

bool Feed::end(PyObject*) {
  if (!flush() || open_.empty()) return false;
  last_ = open_.back();
  open_.pop_back();
  after_end_ = true;
  return true;
}

bool Feed::data(PyObject* text) {
  data_.push_back(borrow(text));
  return true;
}

Ref Feed::close() {
  if (!flush() || !open_.empty()) return Ref();
  return std::move(root_);
}

bool read_plain(PyObject* element, PyObject* element_class, Plain* plain) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(element)) != element_class) return false;
  PyObject** slot = _PyObject_GetDictPtr(element);
  PyObject* dict = slot ? *slot : nullptr;
  if (dict == nullptr || !PyDict_CheckExact(dict)) return false;
  PyObject* tag = bound(dict, kTag);
  PyObject* attrib = bound(dict, kAttrib);
  PyObject* children = bound(dict, kChildren);
  PyObject* text = bound(dict, kText);
  PyObject* tail = bound(dict, kTail);
  // Nothing else of its own, such as a method bound on the element.
  if (!tag || !attrib || !PyDict_CheckExact(attrib) || !children || !PyList_CheckExact(children) ||
      PyDict_Size(dict) != 3 + (text != nullptr) + (tail != nullptr))
    return false;
  plain->tag = borrow(tag);
  plain->text = borrow(text == Py_None ? nullptr : text);
  plain->tail = borrow(tail == Py_None ? nullptr : tail);
  plain->children = borrow(children);
  plain->count = PyList_GET_SIZE(children);
  // The writer takes the attributes sorted, by the host's own comparison.
  plain->attributes = steal(PyDict_Items(attrib));
  if (!plain->attributes) return PyErr_Clear(), false;
  const Py_ssize_t count = PyList_GET_SIZE(plain->attributes.ptr());
  for (Py_ssize_t at = 0; at < count; ++at) {
    std::string scratch;
    const char* data;
    Py_ssize_t size;
    PyObject* pair = PyList_GET_ITEM(plain->attributes.ptr(), at);
    if (!utf8_of(PyTuple_GET_ITEM(pair, 0), &scratch, &data, &size)) return false;
  }
  if (PyList_Sort(plain->attributes.ptr()) < 0) return PyErr_Clear(), false;
  return true;
}

Ref child_of(const Plain& plain, Py_ssize_t position) {
  return borrow(PyList_GET_ITEM(plain.children.ptr(), position));
}

// A byte string is written as it is where it is ASCII; unicode in UTF-8,
// where it holds no surrogate, which 2.7's codec would write as it stands.
bool utf8_of(PyObject* text, std::string* scratch, const char** data, Py_ssize_t* size) {
  if (PyString_CheckExact(text)) {
    if (!ascii(PyString_AS_STRING(text), PyString_GET_SIZE(text))) return false;
    *data = PyString_AS_STRING(text);
    *size = PyString_GET_SIZE(text);
    return true;
  }
  if (!PyUnicode_CheckExact(text)) return false;
  const Py_UNICODE* characters = PyUnicode_AS_UNICODE(text);
  const auto character = [&](Py_ssize_t at) { return characters[at]; };
  return utf8_into(scratch, PyUnicode_GET_SIZE(text), character, data, size);
}

// The arguments' bytes, compared with a text's UTF-8.
bool label_bytes(PyObject* label, std::string* bytes) {
  if (!PyString_CheckExact(label)) return false;
  bytes->assign(PyString_AS_STRING(label), static_cast<std::size_t>(PyString_GET_SIZE(label)));
  return true;
}

// 2.7: & < > " escaped, LF as a character reference; CR and tab as they are.
const Escapes kAttributeEscapes = {
    {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\n', "&#10;"}}, false};

#endif

}  // namespace host::native
