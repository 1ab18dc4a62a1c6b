# What the module reads beyond the host's stable interface (docs/DEVELOPMENT.md lists
# each, with the hosts it covers), checked at configure time against the headers of this
# build's host: each a small source compiled, not linked (a module leaves the host's
# symbols to the host), and the hash secret looked up in the running host. A host whose
# headers have lost one stops the configuration, naming it, before anything is built.
include(CheckCXXSourceCompiles)

# Checks that `code` (the body of a function, after the host's headers) compiles where
# the host's version is at least `from` and at most `to` ("" for no bound); `what` names
# the internal in the message.
function(quorvel_check_internal what from to code)
  if((from AND QUORVEL_HOST_VERSION VERSION_LESS from) OR
     (to AND QUORVEL_HOST_VERSION VERSION_GREATER to))
    return()
  endif()
  string(MAKE_C_IDENTIFIER "QUORVEL_HAS_${what}_${QUORVEL_HOST_VERSION}" result)
  set(CMAKE_REQUIRED_INCLUDES "${QUORVEL_HOST_INCLUDE}")
  set(CMAKE_REQUIRED_FLAGS "-Wno-register")
  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  check_cxx_source_compiles("#include <Python.h>
#include <frameobject.h>
void check() { ${code} }" ${result})
  if(NOT ${result})
    message(FATAL_ERROR "The headers of Python ${QUORVEL_HOST_VERSION} (${QUORVEL_HOST_INCLUDE}) "
                        "lack ${what}, which the module reads (docs/DEVELOPMENT.md)")
  endif()
endfunction()

quorvel_check_internal("PyThreadState c_tracefunc, c_profilefunc" "" ""
  "PyThreadState* t = nullptr; (void)t->c_tracefunc; (void)t->c_profilefunc;")
quorvel_check_internal("PyThreadState recursion_depth" "" 3.10
  "PyThreadState* t = nullptr; (void)t->recursion_depth;")
quorvel_check_internal("PyThreadState recursion_remaining" 3.11 3.11
  "PyThreadState* t = nullptr; (void)t->recursion_remaining;")
quorvel_check_internal("PyThreadState py_recursion_remaining" 3.12 ""
  "PyThreadState* t = nullptr; (void)t->py_recursion_remaining;")
quorvel_check_internal("PyDictObject ma_version_tag" 3.8 3.11
  "PyDictObject* d = nullptr; (void)d->ma_version_tag;")
quorvel_check_internal("PyDict_AddWatcher, PyDict_Watch" 3.12 ""
  "int (*add)(PyDict_WatchCallback) = PyDict_AddWatcher; (void)add;
   int (*watch)(int, PyObject*) = PyDict_Watch; (void)watch;")
quorvel_check_internal("PyType_GetDict" 3.12 ""
  "PyObject* (*get)(PyTypeObject*) = PyType_GetDict; (void)get;")
quorvel_check_internal("PyTypeObject tp_dict, tp_name, tp_new, tp_flags, tp_dictoffset" "" ""
  "PyTypeObject* t = nullptr; (void)t->tp_dict; (void)t->tp_name; (void)t->tp_new;
   (void)t->tp_flags; (void)t->tp_dictoffset;")
quorvel_check_internal("_PyType_Lookup" "" ""
  "PyObject* (*lookup)(PyTypeObject*, PyObject*) = _PyType_Lookup; (void)lookup;")
quorvel_check_internal("PyFunctionObject func_dict" "" ""
  "PyFunctionObject* f = nullptr; (void)f->func_dict;")
quorvel_check_internal("PyCodeObject co_name, co_filename, co_consts" "" ""
  "PyCodeObject* c = nullptr; (void)c->co_name; (void)c->co_filename; (void)c->co_consts;")
quorvel_check_internal("PyCFunctionObject m_module, m_ml" "" ""
  "PyCFunctionObject* f = nullptr; (void)f->m_module; (void)f->m_ml;")
quorvel_check_internal("PyFrameObject f_lineno" "" 3.10
  "PyFrameObject* f = nullptr; (void)f->f_lineno;")
quorvel_check_internal("_PyObject_Vectorcall" 3.8 3.8
  "PyObject* (*call)(PyObject*, PyObject* const*, size_t, PyObject*) = _PyObject_Vectorcall;
   (void)call;")
quorvel_check_internal("_PyObject_GetDictPtr, _PyString_Join, Py_OptimizeFlag" 2.7 2.7
  "PyObject** (*dict)(PyObject*) = _PyObject_GetDictPtr; (void)dict;
   PyObject* (*join)(PyObject*, PyObject*) = _PyString_Join; (void)join; (void)Py_OptimizeFlag;")
# Declared in a public header up to 3.12; from 3.13 in an internal one only, where the
# module declares the same 24 bytes itself (interpreter.cpp): exported by the host.
quorvel_check_internal("_Py_HashSecret" "" 3.12 "(void)_Py_HashSecret;")
if(QUORVEL_HOST_VERSION VERSION_GREATER_EQUAL 3.13)
  execute_process(
    COMMAND "${QUORVEL_HOST_EXECUTABLE}" -c
            "import ctypes; ctypes.c_ubyte.in_dll(ctypes.pythonapi, '_Py_HashSecret')"
    RESULT_VARIABLE _exported OUTPUT_QUIET ERROR_QUIET)
  if(NOT _exported EQUAL 0)
    message(FATAL_ERROR "Python ${QUORVEL_HOST_VERSION} (${QUORVEL_HOST_EXECUTABLE}) exports no "
                        "_Py_HashSecret, which the module reads (docs/DEVELOPMENT.md)")
  endif()
endif()
