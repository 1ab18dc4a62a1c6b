// Facts of the interpreter that the native paths read beyond the limited API
// (docs/DEVELOPMENT.md lists them, with the versions each covers).
#pragma once

#include "host/python.h"
#include "host/ref.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

// Where the host's import keeps a module's compiled code, from the module's
// namespace and its source file: __cached__ on 3; on 2.7 the source's name
// with "c" ("o" under -O). Empty when the namespace doesn't say.
std::string compiled_file(PyObject* ns, const std::string& source);
// The size of the header of compiled code `data` when it says that the code
// was compiled by this host from a source of this modification time and size
// (the host's import then loads it as it stands); 0 when it doesn't.
std::size_t compiled_header(const std::string& data, long long mtime, long long size);

// A type's own dictionary, or none (with nothing pending) where it has none to give.
// From 3.12 the host keeps the dictionaries of its static built-in types per
// interpreter, and their tp_dict is null.
Ref type_dict(PyObject* type);

// The host's cyclic collector's automatic collections stopped, as gc.disable()
// stops them: whether they were on. resume_collector(true) starts them again.
// (3.10 and later: PyGC_Disable; before, the gc module's own functions.)
bool pause_collector();
void resume_collector(bool was_on);
// Finds what pausing needs, while the run state is the host's own (before 3.10:
// the gc module, imported where it must be and out of the table of modules again).
void prepare_collector();

// How many more Python frames the host allows on this thread before it stops
// with RecursionError (RuntimeError on 2.7).
int recursion_headroom();

// A stamp of a namespace (a dictionary) that changes whenever the namespace
// does, so that names found bound in it need no new lookup while it stands:
// its version tag on 3.8 to 3.11, a count of changes that the host reports
// for the namespaces watched with watch_dict on 3.12 and later. 0 where
// the host keeps none (2.7): the names must then be looked up anew.
std::uint64_t dict_version(PyObject* ns);
void watch_dict(PyObject* ns);

// The salt of the host's own expat parsers, as its parser modules set it.
unsigned long expat_hash_salt();

// A path as the operating system takes it: the bytes of an exact host string
// (encoded as the host encodes file names, on Python 3), or none, with no
// exception, when the host's call would convert it otherwise or refuse it.
Ref os_path_of(PyObject* path);
// The characters of such a path.
const char* os_path_chars(Handle path);

}  // namespace host
