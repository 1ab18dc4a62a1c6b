// Each host's library as the native paths meet it: the tables of names its
// calls rely on, and how its trees are built and read.
#include "host/native/library.h"

#include "host/native/interned.h"
#include "host/versions.h"

#include <cstring>
#include <string>

namespace host::native {

namespace {

// Short names for the kinds, so that each row of the tables fits on a line. kText is also the name
// of an interned string in interned.h. Inside this unnamed namespace the alias here is found
// first, so the rows mean the kind. After the namespace closes, a bare kText would be ambiguous
// between the two and would not compile, so code further down that needs the interned string has
// to qualify it.
constexpr Kind kFunction = Kind::kFunction, kCFunction = Kind::kCFunction, kType = Kind::kType,
               kClass = Kind::kClass, kModule = Kind::kModule, kFalse = Kind::kFalse,
               kText = Kind::kText, kNone = Kind::kNone, kBool = Kind::kBool,
               kInteger = Kind::kInteger, kAbsent = Kind::kAbsent, kIntegerIs = Kind::kIntegerIs,
               kTuple = Kind::kTuple, kPresent = Kind::kPresent;

constexpr char kET[] = "xml.etree.ElementTree";

#if PY_MAJOR_VERSION >= 3

// shutil.py of 3.8 to 3.13: copy -> os.path.isdir, copyfile (sys.audit,
// _samefile, _stat, stat.S_ISFIFO, open, _fastcopy_sendfile or copyfileobj),
// copymode (sys.audit, _stat, os.chmod, stat.S_IMODE).
constexpr Expect kCopy[] = {
    {"copy", kFunction, "shutil", "copy", "|follow_symlinks"},
    {"copyfile", kFunction, "shutil", "copyfile"},
    {"copymode", kFunction, "shutil", "copymode"},
    {"_samefile", kFunction, "shutil", "_samefile"},
    {"_stat", kFunction, "shutil", "_stat"},
    {"_fastcopy_sendfile", kFunction, "shutil", "_fastcopy_sendfile"},
    {"copyfileobj", kFunction, "shutil", "copyfileobj"},
    {"COPY_BUFSIZE", kInteger, nullptr, nullptr},
    {"_WINDOWS", kFalse, nullptr, nullptr},
    {"_HAS_FCOPYFILE", kFalse, nullptr, nullptr},
    {"_USE_CP_SENDFILE", kBool, nullptr, nullptr},
    {"open", kAbsent, nullptr, nullptr},
    {"isinstance", kAbsent, nullptr, nullptr},
    {"hasattr", kAbsent, nullptr, nullptr},
    {"enumerate", kAbsent, nullptr, nullptr},
    {"max", kAbsent, nullptr, nullptr},
    {"OSError", kAbsent, nullptr, nullptr},
    {"^open", kCFunction, "io|_io", "open"},
    {"^isinstance", kCFunction, "builtins", "isinstance"},
    {"^hasattr", kCFunction, "builtins", "hasattr"},
    {"^enumerate", kType, nullptr, "enumerate"},
    {"^max", kCFunction, "builtins", "max"},
    {"^OSError", kType, nullptr, "OSError"},
    {"sys", kModule, nullptr, "sys"},
    {"sys.audit", kCFunction, "sys", "audit"},
    {"sys.maxsize", kInteger, nullptr, nullptr},
    {"stat.S_ISFIFO", kCFunction, "_stat", "S_ISFIFO"},
    {"stat.S_IMODE", kCFunction, "_stat", "S_IMODE"},
    {"os.stat", kCFunction, "posix", "stat"},
    {"os.fstat", kCFunction, "posix", "fstat"},
    {"os.sendfile", kCFunction, "posix", "sendfile"},
    {"os.chmod", kCFunction, "posix", "chmod"},
    {"os.DirEntry", kType, nullptr, "posix.DirEntry"},
    {"os.path.isdir", kFunction, "genericpath", "isdir"},
    {"os.path.isdir/os.stat", kCFunction, "posix", "stat"},
    {"os.path.isdir/stat.S_ISDIR", kCFunction, "_stat", "S_ISDIR"},
    {"os.path.isdir/OSError", kAbsent, nullptr, nullptr},
    {"os.path.isdir/ValueError", kAbsent, nullptr, nullptr},
    {"os.path.isdir/^OSError", kType, nullptr, "OSError"},
    {"os.path.isdir/^ValueError", kType, nullptr, "ValueError"},
    {"os.path.samefile", kFunction, "genericpath", "samefile"},
    {"os.path.samefile/os.stat", kCFunction, "posix", "stat"},
    {"os.path.samefile/samestat", kFunction, "genericpath", "samestat"},
};

// xml/etree/ElementTree.py of 3.8 to 3.13, where the C accelerator's
// XMLParser, TreeBuilder and Element stand: parse -> ElementTree(),
// ElementTree.parse -> open, XMLParser()._parse_whole.
constexpr Expect kParse[] = {
    {"parse", kFunction, kET, "parse", "N"},
    {"ElementTree", kClass, kET, "ElementTree"},
    {"ElementTree.__init__", kFunction, kET, "__init__", "NN"},
    {"ElementTree.parse", kFunction, kET, "parse", "N"},
    {"ElementTree.__new__", kAbsent, nullptr, nullptr},
    {"ElementTree.__setattr__", kAbsent, nullptr, nullptr},
    {"ElementTree.__getattribute__", kAbsent, nullptr, nullptr},
    {"ElementTree.__getattr__", kAbsent, nullptr, nullptr},
    {"ElementTree._root", kAbsent, nullptr, nullptr},
    {"XMLParser", kType, nullptr, "xml.etree.ElementTree.XMLParser"},
    {"TreeBuilder", kType, nullptr, "xml.etree.ElementTree.TreeBuilder"},
    {"open", kAbsent, nullptr, nullptr},
    {"hasattr", kAbsent, nullptr, nullptr},
    {"^open", kCFunction, "io|_io", "open"},
    {"^hasattr", kCFunction, "builtins", "hasattr"},
};

// ElementTree.write -> _get_writer (open), _namespaces, _serialize_xml with
// _escape_cdata and _escape_attrib, over the C accelerator's elements.
constexpr Expect kWrite[] = {
    {"ElementTree", kClass, kET, "ElementTree"},
    {"ElementTree.write", kFunction, kET, "write", "NNNN|short_empty_elements"},
    {"ElementTree.__getattribute__", kAbsent, nullptr, nullptr},
    {"ElementTree.__getattr__", kAbsent, nullptr, nullptr},
    {"ElementTree._root", kAbsent, nullptr, nullptr},
    {"_get_writer", kFunction, "contextlib", "helper"},
    {"_get_writer.__wrapped__", kFunction, kET, "_get_writer"},
    {"_get_writer/_GeneratorContextManager", kClass, "contextlib", "_GeneratorContextManager"},
    {"_get_writer/_GeneratorContextManager.__init__", kAbsent, nullptr, nullptr},
    {"_get_writer/_GeneratorContextManager.__enter__", kFunction, "contextlib", "__enter__"},
    {"_get_writer/_GeneratorContextManager.__exit__", kFunction, "contextlib", "__exit__"},
    {"_get_writer/_GeneratorContextManagerBase.__init__", kFunction, "contextlib", "__init__"},
    {"_namespaces", kFunction, kET, "_namespaces"},
    {"_serialize.xml", kFunction, kET, "_serialize_xml"},
    {"_escape_cdata", kFunction, kET, "_escape_cdata"},
    {"_escape_attrib", kFunction, kET, "_escape_attrib"},
    {"QName", kClass, kET, "QName"},
    {"Comment", kFunction, kET, "Comment"},
    {"ProcessingInstruction", kFunction, kET, "ProcessingInstruction"},
    {"PI", kFunction, kET, "ProcessingInstruction"},
    {"Element", kType, nullptr, "xml.etree.ElementTree.Element"},
    {"open", kAbsent, nullptr, nullptr},
    {"isinstance", kAbsent, nullptr, nullptr},
    {"len", kAbsent, nullptr, nullptr},
    {"list", kAbsent, nullptr, nullptr},
    {"^open", kCFunction, "io|_io", "open"},
    {"^isinstance", kCFunction, "builtins", "isinstance"},
    {"^len", kCFunction, "builtins", "len"},
    {"^list", kType, nullptr, "list"},
};

// posixpath.py of 3.8 to 3.13: join -> os.fspath, _get_sep; splitext ->
// os.fspath, genericpath._splitext.
constexpr Expect kJoin[] = {
    {"join", kFunction, "posixpath", "join"},
    {"os.fspath", kCFunction, "posix", "fspath"},
    {"_get_sep", kFunction, "posixpath", "_get_sep"},
    {"map", kAbsent, nullptr, nullptr},
    {"isinstance", kAbsent, nullptr, nullptr},
    {"^map", kType, nullptr, "map"},
    {"^isinstance", kCFunction, "builtins", "isinstance"},
};

constexpr Expect kSplitext[] = {
    {"splitext", kFunction, "posixpath", "splitext"},
    {"os.fspath", kCFunction, "posix", "fspath"},
    {"genericpath._splitext", kFunction, "genericpath", "_splitext"},
    {"isinstance", kAbsent, nullptr, nullptr},
    {"^isinstance", kCFunction, "builtins", "isinstance"},
};

#else

// shutil.py of 2.7: copy -> os.path.isdir, copyfile (_samefile, os.stat,
// stat.S_ISFIFO, open, copyfileobj), copymode (os.stat, stat.S_IMODE, os.chmod).
constexpr Expect kCopy[] = {
    {"copy", kFunction, "shutil", "copy", ""},
    {"copyfile", kFunction, "shutil", "copyfile"},
    {"copymode", kFunction, "shutil", "copymode"},
    {"_samefile", kFunction, "shutil", "_samefile"},
    {"copyfileobj", kFunction, "shutil", "copyfileobj", "I"},
    {"open", kAbsent, nullptr, nullptr},
    {"hasattr", kAbsent, nullptr, nullptr},
    {"OSError", kAbsent, nullptr, nullptr},
    {"^open", kCFunction, "__builtin__", "open"},
    {"^hasattr", kCFunction, "__builtin__", "hasattr"},
    {"^OSError", kType, nullptr, "exceptions.OSError"},
    {"stat.S_ISFIFO", kFunction, "stat", "S_ISFIFO"},
    {"stat.S_ISFIFO/S_IFMT", kFunction, "stat", "S_IFMT"},
    {"stat.S_ISFIFO/S_IFIFO", kIntegerIs, nullptr, "4096"},
    {"stat.S_IMODE", kFunction, "stat", "S_IMODE"},
    {"os.stat", kCFunction, "posix", "stat"},
    {"os.chmod", kCFunction, "posix", "chmod"},
    {"os.path.isdir", kFunction, "genericpath", "isdir"},
    {"os.path.isdir/os.stat", kCFunction, "posix", "stat"},
    {"os.path.isdir/stat.S_ISDIR", kFunction, "stat", "S_ISDIR"},
    {"os.path.isdir/stat.S_ISDIR/S_IFMT", kFunction, "stat", "S_IFMT"},
    {"os.path.isdir/stat.S_ISDIR/S_IFDIR", kIntegerIs, nullptr, "16384"},
    {"os.path.isdir/os.error", kType, nullptr, "exceptions.OSError"},
    {"os.path.samefile", kFunction, "posixpath", "samefile"},
    {"os.path.samefile/os.stat", kCFunction, "posix", "stat"},
    {"os.path.samefile/samestat", kFunction, "posixpath", "samestat"},
};

// xml/etree/ElementTree.py of 2.7, all of it Python: parse -> ElementTree(),
// ElementTree.parse -> open, XMLParser(target=TreeBuilder()) over pyexpat,
// feed, close; the builder makes Element(tag, attrib) and appends it.
constexpr Expect kParse[] = {
    {"parse", kFunction, kET, "parse", "N"},
    {"ElementTree", kClass, kET, "ElementTree"},
    {"ElementTree.__init__", kFunction, kET, "__init__", "NN"},
    {"ElementTree.parse", kFunction, kET, "parse", "N"},
    {"ElementTree.__new__", kAbsent, nullptr, nullptr},
    {"ElementTree.__setattr__", kAbsent, nullptr, nullptr},
    {"ElementTree.__getattribute__", kAbsent, nullptr, nullptr},
    {"ElementTree.__getattr__", kAbsent, nullptr, nullptr},
    {"ElementTree._root", kAbsent, nullptr, nullptr},
    {"XMLParser", kClass, kET, "XMLParser"},
    {"XMLParser.__setattr__", kAbsent, nullptr, nullptr},
    {"XMLParser.__getattribute__", kAbsent, nullptr, nullptr},
    {"XMLParser.__getattr__", kAbsent, nullptr, nullptr},
    {"XMLParser.__init__", kFunction, kET, "__init__", "*NN"},
    {"XMLParser._fixtext", kFunction, kET, "_fixtext"},
    {"XMLParser._fixname", kFunction, kET, "_fixname"},
    {"XMLParser._start_list", kFunction, kET, "_start_list"},
    {"XMLParser._data", kFunction, kET, "_data"},
    {"XMLParser._end", kFunction, kET, "_end"},
    {"XMLParser._comment", kFunction, kET, "_comment"},
    {"XMLParser._pi", kFunction, kET, "_pi"},
    {"XMLParser._default", kFunction, kET, "_default"},
    {"XMLParser.feed", kFunction, kET, "feed"},
    {"XMLParser.close", kFunction, kET, "close"},
    {"TreeBuilder", kClass, kET, "TreeBuilder"},
    {"TreeBuilder.__init__", kFunction, kET, "__init__", "N"},
    {"TreeBuilder.close", kFunction, kET, "close"},
    {"TreeBuilder._flush", kFunction, kET, "_flush"},
    {"TreeBuilder.data", kFunction, kET, "data"},
    {"TreeBuilder.start", kFunction, kET, "start"},
    {"TreeBuilder.end", kFunction, kET, "end"},
    {"TreeBuilder.comment", kAbsent, nullptr, nullptr},
    {"TreeBuilder.pi", kAbsent, nullptr, nullptr},
    {"TreeBuilder.doctype", kAbsent, nullptr, nullptr},
    {"TreeBuilder.__setattr__", kAbsent, nullptr, nullptr},
    {"TreeBuilder.__getattribute__", kAbsent, nullptr, nullptr},
    {"TreeBuilder.__getattr__", kAbsent, nullptr, nullptr},
    {"Element", kClass, kET, "Element"},
    {"Element.__init__", kFunction, kET, "__init__"},
    {"Element.append", kFunction, kET, "append"},
    {"Element.__new__", kAbsent, nullptr, nullptr},
    {"Element.__setattr__", kAbsent, nullptr, nullptr},
    {"Element.__getattribute__", kAbsent, nullptr, nullptr},
    {"Element.__getattr__", kAbsent, nullptr, nullptr},
    {"Element.tag", kNone, nullptr, nullptr},
    {"Element.attrib", kNone, nullptr, nullptr},
    {"Element.text", kNone, nullptr, nullptr},
    {"Element.tail", kNone, nullptr, nullptr},
    {"open", kAbsent, nullptr, nullptr},
    {"hasattr", kAbsent, nullptr, nullptr},
    {"range", kAbsent, nullptr, nullptr},
    {"len", kAbsent, nullptr, nullptr},
    {"^open", kCFunction, "__builtin__", "open"},
    {"^hasattr", kCFunction, "__builtin__", "hasattr"},
    {"^range", kCFunction, "__builtin__", "range"},
    {"^len", kCFunction, "__builtin__", "len"},
    {"^__import__", kCFunction, "__builtin__", "__import__"},
    {"@xml.parsers:expat", kModule, nullptr, "xml.parsers.expat"},
    {"@xml.parsers:expat.ParserCreate", kCFunction, "pyexpat", "ParserCreate"},
    {"@xml.parsers:expat.version_info", kTuple, nullptr, nullptr},
    {"@xml.parsers:expat.error", kClass, "xml.parsers.expat", "ExpatError"},
    // What the host's parser imports on first use: the codec of _fixtext's encode,
    // and what XMLParser's relative import of expat leaves in the table.
    {"@encodings.ascii", kPresent, nullptr, nullptr},
    {"@xml.etree.xml", kPresent, nullptr, nullptr},
};

// ElementTree.write -> open, _namespaces, _serialize_xml with _escape_cdata
// and _escape_attrib, over elements of the Python class Element.
constexpr Expect kWrite[] = {
    {"ElementTree", kClass, kET, "ElementTree"},
    {"ElementTree.write", kFunction, kET, "write", "NNNN"},
    {"_namespaces", kFunction, kET, "_namespaces"},
    {"_serialize.xml", kFunction, kET, "_serialize_xml"},
    {"_escape_cdata", kFunction, kET, "_escape_cdata"},
    {"_escape_attrib", kFunction, kET, "_escape_attrib"},
    {"QName", kClass, kET, "QName"},
    {"Comment", kFunction, kET, "Comment"},
    {"ProcessingInstruction", kFunction, kET, "ProcessingInstruction"},
    {"PI", kFunction, kET, "ProcessingInstruction"},
    {"ElementTree.__getattribute__", kAbsent, nullptr, nullptr},
    {"ElementTree.__getattr__", kAbsent, nullptr, nullptr},
    {"ElementTree._root", kAbsent, nullptr, nullptr},
    {"Element", kClass, kET, "Element"},
    {"Element.items", kFunction, kET, "items"},
    {"Element.__len__", kFunction, kET, "__len__"},
    {"Element.__getitem__", kFunction, kET, "__getitem__"},
    {"Element.iter", kFunction, kET, "iter", "N"},
    {"Element.__iter__", kAbsent, nullptr, nullptr},
    {"Element.__getattribute__", kAbsent, nullptr, nullptr},
    {"Element.__getattr__", kAbsent, nullptr, nullptr},
    {"Element.tag", kNone, nullptr, nullptr},
    {"Element.attrib", kNone, nullptr, nullptr},
    {"Element.text", kNone, nullptr, nullptr},
    {"Element.tail", kNone, nullptr, nullptr},
    {"open", kAbsent, nullptr, nullptr},
    {"isinstance", kAbsent, nullptr, nullptr},
    {"len", kAbsent, nullptr, nullptr},
    {"sorted", kAbsent, nullptr, nullptr},
    {"^open", kCFunction, "__builtin__", "open"},
    {"^isinstance", kCFunction, "__builtin__", "isinstance"},
    {"^len", kCFunction, "__builtin__", "len"},
    {"^sorted", kCFunction, "__builtin__", "sorted"},
    {"^hasattr", kCFunction, "__builtin__", "hasattr"},
    {"^basestring", kType, nullptr, "basestring"},
    // What the host's writer imports on first use: the codec of its encode.
    {"@encodings.utf_8", kPresent, nullptr, nullptr},
};

// posixpath.py of 2.7: join uses nothing but its arguments; splitext ->
// genericpath._splitext with the module's separators.
constexpr Expect kJoin[] = {
    {"join", kFunction, "posixpath", "join"},
};

constexpr Expect kSplitext[] = {
    {"splitext", kFunction, "posixpath", "splitext"},
    {"genericpath._splitext", kFunction, "genericpath", "_splitext"},
    {"sep", kText, nullptr, "/"},
    {"altsep", kNone, nullptr, nullptr},
    {"extsep", kText, nullptr, "."},
};

#endif

}  // namespace

const Table kCopyNames = {kCopy, sizeof kCopy / sizeof kCopy[0]};
const Table kParseNames = {kParse, sizeof kParse / sizeof kParse[0]};
const Table kWriteNames = {kWrite, sizeof kWrite / sizeof kWrite[0]};
const Table kJoinNames = {kJoin, sizeof kJoin / sizeof kJoin[0]};
const Table kSplitextNames = {kSplitext, sizeof kSplitext / sizeof kSplitext[0]};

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

Interned kElementClass("Element"), kTreeBuilderClass("TreeBuilder"), kTag("tag"), kAttrib("attrib"),
    kTextName("text"), kTail("tail"), kChildren("_children"), kItems("items"), kStart("start"),
    kEnd("end"), kData("data"), kClose("close");

}  // namespace

#if PY_MAJOR_VERSION >= 3

// On Python 3 shutil.copy returns the destination path. The host joins the source's file name to
// it when it is a directory, but copy_data() takes on only a destination that is missing or a
// regular file, so the result is the very object that the caller passed, not a new string.
PyObject* copy_result(PyObject* dst) {
  // The caller owns the result, while `dst` is only borrowed from the arguments. Without this
  // reference, releasing the result would take away one that belongs to somebody else. `dst` must
  // not be null, since Py_INCREF doesn't check.
  Py_INCREF(dst);
  return dst;
}

Keyword copymode_keyword() {
  static Interned follow_symlinks("follow_symlinks");
  return follow_symlinks.get() ? Keyword{follow_symlinks.get(), Py_True} : Keyword{};
}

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
  PyObject* type = bound(ns, kTreeBuilderClass);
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

bool Feed::start(PyObject* tag, PyObject* attrib) {
  const Ref taken = steal(attrib);
  const Handle args[] = {tag, attrib};
  return called(start_.ptr(), args, 2);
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
  if (!kTag.get() || !kTextName.get() || !kTail.get() || !kItems.get()) return false;
  plain->tag = steal(PyObject_GetAttr(element, kTag.get()));
  plain->text = steal(PyObject_GetAttr(element, kTextName.get()));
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
  const Py_ssize_t count = PyUnicode_GET_LENGTH(text);
  scratch->clear();
  scratch->reserve(static_cast<std::size_t>(count) * 2);
  for (Py_ssize_t at = 0; at < count; ++at) {
    if (!append_utf8(*scratch, PyUnicode_READ(kind, characters, at))) return false;
  }
  *data = scratch->data();
  *size = static_cast<Py_ssize_t>(scratch->size());
  return true;
}

#if PY_VERSION_HEX >= 0x03090000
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

// shutil.copy of 2.7 has no return statement, so its result is None whatever the destination. The
// macro takes a reference to None before returning it, so the caller owns the result on either
// host and can release it the same way.
PyObject* copy_result(PyObject*) { Py_RETURN_NONE; }

Keyword copymode_keyword() { return Keyword{}; }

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
  ready_ = kElementClass.get() && kTag.get() && kAttrib.get() && kChildren.get() &&
           kTextName.get() && kTail.get();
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
  return PyDict_SetItem(dict_of(last_), after_end_ ? kTail.get() : kTextName.get(), text.ptr()) ==
         0;
}

bool Feed::start(PyObject* tag, PyObject* attrib) {
  Ref taken = steal(attrib);
  if (!flush()) return false;
  PyObject* cls = bound(ns_, kElementClass);
  Ref element = steal(cls ? new_instance(cls) : nullptr);
  PyObject* dict = element ? dict_of(element.ptr()) : nullptr;
  // Element.__init__ keeps a copy of the dictionary it is given, which on 2.7
  // may go through its items in another order than the original does.
  const Ref copy = steal(PyDict_Copy(attrib));
  const Ref children = steal(PyList_New(0));
  if (dict == nullptr || !copy || !children || PyDict_SetItem(dict, kTag.get(), tag) < 0 ||
      PyDict_SetItem(dict, kAttrib.get(), copy.ptr()) < 0 ||
      PyDict_SetItem(dict, kChildren.get(), children.ptr()) < 0)
    return false;
  if (!open_.empty()) {
    PyObject* siblings = bound(dict_of(open_.back()), kChildren);
    if (siblings == nullptr || PyList_Append(siblings, element.ptr()) < 0) return false;
  }
  last_ = element.ptr();
  open_.push_back(last_);
  if (!root_) root_ = std::move(element);  // a child is held by its parent
  after_end_ = false;
  return true;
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
  PyObject* text = bound(dict, kTextName);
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
  const Py_ssize_t count = PyUnicode_GET_SIZE(text);
  scratch->clear();
  scratch->reserve(static_cast<std::size_t>(count) * 2);
  for (Py_ssize_t at = 0; at < count; ++at) {
    if (!append_utf8(*scratch, characters[at])) return false;
  }
  *data = scratch->data();
  *size = static_cast<Py_ssize_t>(scratch->size());
  return true;
}

// 2.7: & < > " escaped, LF as a character reference; CR and tab as they are.
const Escapes kAttributeEscapes = {
    {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\n', "&#10;"}}, false};

#endif

}  // namespace host::native
