// A document read by the host's own expat, from the capsule that the host's
// parsers use too, set up as the host's XMLParser sets it up (namespaces
// split at "}", the host's hash salt), its handlers making names and texts as
// the host's parser makes them and feeding them to the host's tree builder:
// an element for each start tag, the character data up to the next tag in one
// piece, comments and processing instructions dropped, so that the text on
// both sides of one is joined, as the host's builder joins it.
//
// A DOCTYPE (entities, defaults), a document that isn't ASCII-compatible and
// any error go to the host's call.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/interpreter.h"
#include "host/native/calls/expat.h"
#include "host/native/calls/expat_reader.h"
#include "host/native/calls/host_tree.h"
#include "host/ref.h"
#include "host/versions.h"

namespace host::native {

Ref name_of(const char* raw) {
  static std::unordered_map<std::string_view, PyObject*> names;
  static std::deque<std::string> spelled;  // the keys' bytes
  const std::string_view key(raw);
  auto found = names.find(key);
  if (found != names.end()) return borrow(found->second);
  Ref made = steal(name_of_utf8(raw, static_cast<Py_ssize_t>(key.size())));
  if (made && names.size() < 4096)
    names.emplace(spelled.emplace_back(key), borrow(made.ptr()).release());
  return made;
}

namespace {

// Expat's handlers: the names and texts of the document, made as the host's
// parser makes them, fed to the host's tree builder.
struct Reader {
  explicit Reader(PyObject* ns) : feed(ns) {}

  Feed feed;
  std::string data;     // character data since the last tag
  bool failed = false;  // the host's call must make this tree

  // The text since the last tag, given to the builder in one piece.
  bool flush() {
    if (data.empty()) return true;
    const Ref text = steal(text_of_utf8(data.data(), static_cast<Py_ssize_t>(data.size())));
    data.clear();
    return text && feed.data(text.ptr());
  }

  void start(const char* raw, const char** attributes) {
    if (failed || !flush()) return fail(nullptr);
    const Ref tag = name_of(raw);
    PyObject* attrib = PyDict_New();
    if (!tag || attrib == nullptr) return fail(attrib);
    for (const char** at = attributes; at[0] != nullptr; at += 2) {
      const Ref key = name_of(at[0]);
      const Ref value = steal(text_of_utf8(at[1], static_cast<Py_ssize_t>(std::strlen(at[1]))));
      if (!key || !value || PyDict_SetItem(attrib, key.ptr(), value.ptr()) < 0) return fail(attrib);
    }
    if (!feed.start(tag.ptr(), attrib)) fail(nullptr);  // (the element, let go at once)
  }

  void end(const char* raw) {
    if (failed || !flush()) return fail(nullptr);
    const Ref tag = name_of(raw);
    if (!tag || !feed.end(tag.ptr())) fail(nullptr);
  }

  void fail(PyObject* attrib) {
    Py_XDECREF(attrib);
    failed = true;
  }

  // Expat is C: nothing may be thrown through it.
  static void on_start(void* user, const XML_Char* name, const XML_Char** attributes) noexcept {
    Reader* reader = static_cast<Reader*>(user);
    try {
      reader->start(name, attributes);
    } catch (...) {
      reader->failed = true;
    }
  }
  static void on_end(void* user, const XML_Char* name) noexcept {
    Reader* reader = static_cast<Reader*>(user);
    try {
      reader->end(name);
    } catch (...) {
      reader->failed = true;
    }
  }
  static void on_data(void* user, const XML_Char* text, int size) noexcept {
    Reader* reader = static_cast<Reader*>(user);
    try {
      if (!reader->failed) reader->data.append(text, static_cast<std::size_t>(size));
    } catch (...) {
      reader->failed = true;
    }
  }
};

}  // namespace

const XML_Memory_Handling_Suite kHostMemory = {PyObject_Malloc, PyObject_Realloc, PyObject_Free};

const Expat* host_expat() {
  static const Expat* const found = []() -> const Expat* {
    auto* capi = static_cast<const PyExpat_CAPI*>(PyCapsule_Import(PyExpat_CAPSULE_NAME, 0));
    if (capi == nullptr) PyErr_Clear();
    if (capi == nullptr || std::strcmp(capi->magic, PyExpat_CAPI_MAGIC) != 0 ||
        capi->size < static_cast<int>(sizeof(PyExpat_CAPI)))
      return nullptr;
    static const Expat expat = {
        capi->ParserCreate_MM, capi->ParserFree,        capi->SetHashSalt,
        capi->SetUserData,     capi->SetElementHandler, capi->SetCharacterDataHandler,
        capi->Parse,           expat_hash_salt()};
    return &expat;
  }();
  return found;
}

Ref read_with_expat(PyObject* ns, const std::string& data) {
  Reader reader(ns);
  if (!reader.feed.ready()) return PyErr_Clear(), Ref();
  const Expat* expat = host_expat();
  const bool parsed = expat != nullptr &&
                      read_events(*expat, kHostMemory, data,
                                  {&reader, &Reader::on_start, &Reader::on_end, &Reader::on_data});
  Ref root = parsed && !reader.failed ? reader.feed.close() : Ref();
  if (!root) PyErr_Clear();
  return root;
}

}  // namespace host::native
