// ElementTree.parse(path) of a regular file that the host's own expat reads
// as a document without a DOCTYPE: the same expat, set up as the host's
// parser sets it up (namespaces split at "}"), and the same tree, built as
// the host's tree builder builds it: an element for each start tag, the
// character data up to the next tag as the text of the element last started
// or the tail of the element last ended, comments and processing instructions
// dropped with the text on both sides joined.
//
// A parse has no effect, so anything unusual goes to the host's call: a path
// that isn't a regular file (the host's open of a FIFO waits, as it should),
// a file that can't be read, a DOCTYPE (entities and defaults), a document
// that isn't ASCII-compatible, any error of expat or of the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/native/expat.h"
#include "host/native/interned.h"
#include "host/native/library.h"
#include "host/native/native.h"
#include "host/native/watch.h"
#include "host/ref.h"
#include "host/versions.h"

namespace host::native {

namespace {

Interned kParse("parse"), kElementTree("ElementTree"), kRoot("_root");

// The names of the host library that this path stands in for.
Watch& watched() {
  static Watch names(kParseNames.rows, kParseNames.count);
  return names;
}

// The host's expat, from the capsule that its accelerator uses too; null
// when it has none that is complete.
const PyExpat_CAPI* host_expat() {
  static const PyExpat_CAPI* capi = [] {
    auto* found = static_cast<const PyExpat_CAPI*>(PyCapsule_Import(PyExpat_CAPSULE_NAME, 0));
    if (found == nullptr) PyErr_Clear();
    if (found == nullptr || std::strcmp(found->magic, PyExpat_CAPI_MAGIC) != 0 ||
        found->size < static_cast<int>(sizeof(PyExpat_CAPI)))
      return static_cast<const PyExpat_CAPI*>(nullptr);
    return found;
  }();
  return capi;
}

// The whole file at `path`, when it is a regular file that can be read.
bool read_document(const char* path, std::string* data) {
  struct stat status;
  if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  data->resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == data->size()) data->resize(2 * data->size());
    const ssize_t got = read(in, &(*data)[filled], data->size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(in);
      data->resize(filled);
      return got == 0;
    }
    filled += static_cast<std::size_t>(got);
  }
}

// Whether expat, as the host sets it up, reads `data` without help from the
// host: bytes that are ASCII where markup stands (no NUL, no UTF-16 or UTF-32
// byte order mark), so that a DOCTYPE shows as those very bytes, and none.
bool plain_document(const std::string& data) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return false;
  if (data.size() >= 2 &&
      ((data[0] == '\xFE' && data[1] == '\xFF') || (data[0] == '\xFF' && data[1] == '\xFE')))
    return false;
  return std::memchr(data.data(), '\0', data.size()) == nullptr &&
         data.find("<!DOCTYPE") == std::string::npos;
}

// The tree builder, fed by expat's handlers.
struct Builder {
  explicit Builder(PyObject* element_ns) : ns(element_ns) {}

  PyObject* ns;                 // xml.etree.ElementTree's namespace
  Ref root;                     // the root element, once started
  std::vector<PyObject*> open;  // the elements started and not ended, held by the root
  PyObject* last = nullptr;     // the element last started or ended
  bool after_end = false;       // whether data goes to the tail of `last`
  std::string data;             // character data since the last tag
  bool failed = false;          // the host's call must make this tree
  std::unordered_map<std::string, Ref> names;  // each name made once, as the host does

  PyObject* name(const char* raw) {
    auto found = names.find(raw);
    if (found != names.end()) return found->second.ptr();
    PyObject* made = name_of_utf8(raw, static_cast<Py_ssize_t>(std::strlen(raw)));
    if (made == nullptr) return nullptr;
    return names.emplace(raw, steal(made)).first->second.ptr();
  }

  void flush() {
    if (data.empty() || last == nullptr) return data.clear();
    const Ref text = steal(text_of_utf8(data.data(), static_cast<Py_ssize_t>(data.size())));
    data.clear();
    if (!text || !(after_end ? set_tail(last, text.ptr()) : set_text(last, text.ptr())))
      failed = true;
  }

  void start(const char* raw, const char** attributes) {
    flush();
    if (failed) return;
    PyObject* tag = name(raw);
    PyObject* attrib = PyDict_New();
    if (tag == nullptr || attrib == nullptr) return fail(attrib);
    for (const char** at = attributes; at[0] != nullptr; at += 2) {
      PyObject* key = name(at[0]);
      const Ref value = steal(text_of_utf8(at[1], static_cast<Py_ssize_t>(std::strlen(at[1]))));
      if (key == nullptr || !value || PyDict_SetItem(attrib, key, value.ptr()) < 0)
        return fail(attrib);
    }
    Ref element = steal(new_element(ns, open.empty() ? nullptr : open.back(), tag, attrib));
    if (!element) return fail(nullptr);
    last = element.ptr();
    open.push_back(last);
    if (!root) root = std::move(element);  // a child is held by its parent
    after_end = false;
  }

  void end() {
    flush();
    if (failed || open.empty()) return;
    last = open.back();
    open.pop_back();
    after_end = true;
  }

  void fail(PyObject* attrib) {
    Py_XDECREF(attrib);
    failed = true;
  }

  static void on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
    static_cast<Builder*>(user)->start(name, attributes);
  }
  static void on_end(void* user, const XML_Char*) { static_cast<Builder*>(user)->end(); }
  static void on_data(void* user, const XML_Char* text, int size) {
    static_cast<Builder*>(user)->data.append(text, static_cast<std::size_t>(size));
  }
};

// The root element of `data`, or null when the host's call must parse it.
Ref build(const PyExpat_CAPI* expat, PyObject* ns, const std::string& data) {
  Builder builder(ns);
  XML_Parser parser = expat->ParserCreate_MM(nullptr, nullptr, "}");
  if (parser == nullptr) return Ref();
  expat->SetUserData(parser, &builder);
  expat->SetElementHandler(parser, &Builder::on_start, &Builder::on_end);
  expat->SetCharacterDataHandler(parser, &Builder::on_data);
  const bool parsed =
      expat->Parse(parser, data.data(), static_cast<int>(data.size()), 1) == XML_STATUS_OK;
  expat->ParserFree(parser);
  if (builder.failed || !parsed || !builder.open.empty() || !builder.root) {
    PyErr_Clear();
    return Ref();
  }
  return std::move(builder.root);
}

// The tree that ElementTree() holds once its parse bound `_root`.
PyObject* new_tree(PyObject* tree_class, PyObject* root) {
  auto* type = reinterpret_cast<PyTypeObject*>(tree_class);
  const Ref none = steal(PyTuple_New(0));
  Ref tree = none && kRoot.get() ? steal(type->tp_new(type, none.ptr(), nullptr)) : Ref();
  if (!tree || PyObject_SetAttr(tree.ptr(), kRoot.get(), root) < 0) return nullptr;
  return tree.release();
}

bool parse_natively(PyObject* callee, const Handle* args, Py_ssize_t count, Keyword keyword,
                    PyObject** result) {
  Watch& names = watched();
  if (count != 1 || keyword.name) return false;
  PyObject* ns = PyFunction_GET_GLOBALS(callee);
  if (!names.holds(ns) || bound(ns, kParse) != callee || host_calls_observed()) return false;
  const PyExpat_CAPI* expat = host_expat();
  const Ref path = os_path_of(args[0].ptr());
  std::string data;
  if (!expat || !path || !read_document(os_path_chars(path), &data) || !plain_document(data))
    return false;
  const Ref root = build(expat, ns, data);
  if (!root) return false;
  *result = new_tree(bound(ns, kElementTree), root.ptr());
  if (*result == nullptr) PyErr_Clear();
  return *result != nullptr;
}

}  // namespace

bool parse(PyObject* callee, const Handle* args, Py_ssize_t count, Keyword keyword,
           PyObject** result) {
  const bool native = parse_natively(callee, args, count, keyword, result);
  note("parse", native, watched().unexpected());
  return native;
}

}  // namespace host::native
