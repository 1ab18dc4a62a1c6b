// Each host's library as the native paths meet it: the tables of names its
// calls rely on, and the results and arguments of shutil's that differ.
#include "host/native/guards/library.h"

#include "host/calls.h"
#include "host/native/interned.h"
#include "host/versions.h"

#include <cstring>
#include <string>

namespace host::native {

namespace {

// (Each host's tables use some of these.)
[[maybe_unused]] constexpr Kind kFunction = Kind::kFunction, kCFunction = Kind::kCFunction,
                                kType = Kind::kType, kClass = Kind::kClass, kModule = Kind::kModule,
                                kFalse = Kind::kFalse, kText = Kind::kText, kNone = Kind::kNone,
                                kBool = Kind::kBool, kInteger = Kind::kInteger,
                                kAbsent = Kind::kAbsent, kIntegerIs = Kind::kIntegerIs,
                                kTuple = Kind::kTuple, kPresent = Kind::kPresent;

// The module column of the ElementTree rows in both hosts' tables. It is an array at namespace
// scope because its address then is a constant expression, which the constexpr tables need. The
// rows for the accelerator's types do not use it: their last column holds the dotted name whole,
// as in "xml.etree.ElementTree.Element", and a named array cannot be pasted into a string literal
// the way two literals can.
constexpr char kET[] = "xml.etree.ElementTree";

#if QUORVEL_PY3

// shutil.py of 3.8 to 3.13: copy -> os.path.isdir, copyfile (sys.audit,
// _samefile, _stat, stat.S_ISFIFO, open, _fastcopy_sendfile or copyfileobj),
// copymode (sys.audit, _stat, os.chmod, stat.S_IMODE).
constexpr Expect kCopyRows[] = {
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
constexpr Expect kParseRows[] = {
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
constexpr Expect kWriteRows[] = {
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
constexpr Expect kJoinRows[] = {
    {"join", kFunction, "posixpath", "join"},
    {"os.fspath", kCFunction, "posix", "fspath"},
    {"_get_sep", kFunction, "posixpath", "_get_sep"},
    {"map", kAbsent, nullptr, nullptr},
    {"isinstance", kAbsent, nullptr, nullptr},
    {"^map", kType, nullptr, "map"},
    {"^isinstance", kCFunction, "builtins", "isinstance"},
};

// Python looks a name up in the function's globals before the builtins, so isinstance takes two
// rows: the plain one wants no such name in posixpath, the one with ^ wants the builtin itself.
// With the second row alone, a global isinstance set in posixpath would be what splitext calls
// while the row still held. No row is needed for the separators, since splitext on Python 3 has
// them as literals in its own body; on 2.7 they are globals of the module.
constexpr Expect kSplitextRows[] = {
    {"splitext", kFunction, "posixpath", "splitext"},
    {"os.fspath", kCFunction, "posix", "fspath"},
    {"genericpath._splitext", kFunction, "genericpath", "_splitext"},
    {"isinstance", kAbsent, nullptr, nullptr},
    {"^isinstance", kCFunction, "builtins", "isinstance"},
};

// What an entry on the module's own data relies on besides the calls above:
// tree.getroot, and the accelerator's Element, whose type no one can change.
constexpr Expect kEntryRows[] = {
    {"ElementTree", kClass, kET, "ElementTree"},
    {"ElementTree.getroot", kFunction, kET, "getroot"},
    {"Element", kType, nullptr, "xml.etree.ElementTree.Element"},
};

#else

// shutil.py of 2.7: copy -> os.path.isdir, copyfile (_samefile, os.stat,
// stat.S_ISFIFO, open, copyfileobj), copymode (os.stat, stat.S_IMODE, os.chmod).
constexpr Expect kCopyRows[] = {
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
constexpr Expect kParseRows[] = {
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
constexpr Expect kWriteRows[] = {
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
constexpr Expect kJoinRows[] = {
    {"join", kFunction, "posixpath", "join"},
};

// On 2.7 splitext passes the module's globals sep, altsep and extsep to genericpath._splitext at
// each call, so their values matter and not just their types. For "a.b/c" the last dot is at 1 and
// the last "/" at 3, so the dot belongs to a directory and the result is ("a.b/c", ""). Were sep
// rebound to a backslash, no separator would be found and the same path would split into ("a",
// ".b/c"). A native split built on "/" and "." matches the host while these three rows hold.
constexpr Expect kSplitextRows[] = {
    {"splitext", kFunction, "posixpath", "splitext"},
    {"genericpath._splitext", kFunction, "genericpath", "_splitext"},
    {"sep", kText, nullptr, "/"},
    {"altsep", kNone, nullptr, nullptr},
    {"extsep", kText, nullptr, "."},
};

// tree.getroot; Element.iter and the class attributes are in kWriteRows.
constexpr Expect kEntryRows[] = {
    {"ElementTree", kClass, kET, "ElementTree"},
    {"ElementTree.getroot", kFunction, kET, "getroot"},
};

#endif

}  // namespace

// These tables stand outside the unnamed namespace, and the extern declarations in library.h give
// them external linkage, which a const object would otherwise lack. A Table holds a pointer to its
// rows and no copy, which works because the rows last as long as the program. In the copy table,
// names after a slash start from the globals of the function before it: os.path.isdir/os.stat is
// the os that genericpath binds, which can be rebound apart from the one in shutil, so os.stat has
// a row for each.
const Table kCopyNames = {kCopyRows, sizeof kCopyRows / sizeof kCopyRows[0]};
// The table's size follows how much of the parser is Python: 15 rows on Python 3, where XMLParser
// and TreeBuilder are types of C and take one row each, and 63 on 2.7, where each method that the
// parse goes through can be replaced separately. The rows that want __setattr__, __getattribute__
// or _root to be absent are there because a class that defined one would run code, or give another
// value, when a tree's attribute is stored or read, and a native path that fills the object
// directly would pass that by.
const Table kParseNames = {kParseRows, sizeof kParseRows / sizeof kParseRows[0]};
// Some rows check a binding and what lies beneath it. On Python 3 _get_writer is a decorated
// generator, and contextlib gives each function it wraps so the name helper, so the first row
// alone would accept a wrapper around something else; the row for __wrapped__ pins the generator
// itself. _serialize.xml is the entry that write picks from the module's dictionary of serialisers
// for its default method. PI is a second name of one function, so its row expects the function's
// own name, ProcessingInstruction.
const Table kWriteNames = {kWriteRows, sizeof kWriteRows / sizeof kWriteRows[0]};
// The count is worked out from the array's type at compile time, so a row added to or taken from
// the array needs no other change: 7 rows on Python 3, where join calls os.fspath, _get_sep, map
// and isinstance, and 1 on 2.7. It has to be taken here, where the array's full type is known,
// because a pointer to the rows no longer tells how many there are.
const Table kJoinNames = {kJoinRows, sizeof kJoinRows / sizeof kJoinRows[0]};
// Both hosts have 5 rows here but not the same ones: Python 3 watches the calls that splitext
// makes, 2.7 the separators that it reads. A change to one host's array therefore says nothing
// about the other's, and each has to be checked against its own posixpath.
const Table kSplitextNames = {kSplitextRows, sizeof kSplitextRows / sizeof kSplitextRows[0]};
// Not enough alone for a path that walks the tree: on 2.7 it has 2 rows, for the class ElementTree
// and its getroot, while Element.iter and the attributes of the class Element are watched through
// kWriteNames. On Python 3 a third row covers Element, one type of C. Rows moved out of the write
// table on 2.7 would leave such a path without them.
const Table kEntryNames = {kEntryRows, sizeof kEntryRows / sizeof kEntryRows[0]};

#if QUORVEL_PY3

// Hands back the very object it is given, as shutil.copy does for a destination that is a file, so
// a caller that compares by identity sees no difference. Where the destination is a directory,
// shutil.copy returns the joined path of the new file; nothing is joined here, so the result is
// right just for a dst that already names the file. dst must not be null.
PyObject* copy_result(PyObject* dst) {
  // The result is a new reference that the caller owns, while dst stays the caller's as before.
  // Without this increment, releasing the result would take away a reference that belongs to
  // someone else, and the object could be freed while still in use.
  Py_INCREF(dst);
  return dst;
}

// shutil.copy called with two arguments has follow_symlinks at its default, True, and passes it to
// copymode by name. copymode has the same default, so leaving it out would not change the mode
// that is set; it would change the call that a function bound in place of copymode receives.
Keyword copymode_keyword() {
  // The name is tested first because a Keyword with a value and a null name would describe no
  // argument. When there is no name the result is the empty Keyword, the same value that 2.7 gives
  // for a call without a keyword. Py_True needs no reference taken here, since it lives as long as
  // the interpreter.
  return kFollowSymlinks.get() ? Keyword{kFollowSymlinks.get(), Py_True} : Keyword{};
}

#else

// shutil.copy of 2.7 has no return statement, so the destination is ignored. Py_RETURN_NONE counts
// a reference to None before returning it, which keeps the ownership the same as on Python 3: the
// caller releases the result on either host.
PyObject* copy_result(PyObject*) { Py_RETURN_NONE; }

// copymode of 2.7 takes src and dst and nothing else, so a follow_symlinks passed to it would
// raise a TypeError. The empty Keyword lets the calling code keep one form for both hosts.
Keyword copymode_keyword() { return Keyword{}; }

#endif

}  // namespace host::native
