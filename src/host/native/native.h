// Native paths below the steps: the host's work done in the module, for the
// calls where that is faster, whenever it gives exactly the host's effects and
// values. Each returns false, having done nothing that the host's call would
// not redo identically, when the step is to go to the host's call.
#pragma once

#include "host/arguments.h"
#include "host/python.h"
#include "host/ref.h"

namespace host::native {

// Whether native paths may be taken in this run: not when the environment
// variable QUORVEL_NATIVE is "0". Read once per run.
bool enabled();

// Notes, for tests and measurements, which native path carried out a call or
// left it to the host: one line "<path> native" or "<path> host", with the
// watched name found bound otherwise if that was why, per call, to the file
// named by the environment variable QUORVEL_NATIVE_LOG, when set.
void note(const char* path, bool native, const char* unexpected);

// `callee(args...)`: true when a native path carried out the call, with its
// new result in `*result`, or null with the host's exception pending.
bool call(PyObject* callee, const Handle* args, Py_ssize_t count, Keyword keyword,
          PyObject** result);

// `object.name(args...)`, the same way.
bool call_method(PyObject* object, PyObject* name, const Handle* args, Py_ssize_t count,
                 Keyword keyword, PyObject** result);

// The native paths: shutil.copy(src, dst) for two regular files;
// ElementTree.parse(path) of a plain document; tree.write(path,
// encoding="utf-8") of a tree of plain elements.
bool copy(PyObject* callee, const Handle* args, Py_ssize_t count, Keyword keyword,
          PyObject** result);
bool parse(PyObject* callee, const Handle* args, Py_ssize_t count, Keyword keyword,
           PyObject** result);
bool write(PyObject* tree, const Handle* args, Py_ssize_t count, Keyword keyword,
           PyObject** result);
// os.path.join(a, b) and os.path.splitext(p) of exact host strings, as posixpath
// computes them: a new reference or none with the host's exception pending;
// true with the two parts, or false with the host's exception pending.
PyObject* join_texts(PyObject* a, PyObject* b);
bool split_extension(PyObject* p, Ref* root, Ref* ext);
// Whether the writer's file comes from the function the host's _get_writer
// wraps (Python 3), in the namespace of xml.etree.ElementTree.
bool opens_as_the_host(PyObject* ns);

// os.path.join(a, b) and os.path.splitext(p) of host strings.
bool join(PyObject* callee, const Handle* args, Py_ssize_t count, Keyword keyword,
          PyObject** result);
bool splitext(PyObject* callee, const Handle* args, Py_ssize_t count, Keyword keyword,
              PyObject** result);

}  // namespace host::native
