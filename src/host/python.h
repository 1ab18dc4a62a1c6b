// The host's C interface. Every unit includes this first: Python.h must come
// before any standard header, and frameobject.h is not part of Python.h.
#pragma once

#include <Python.h>
#include <frameobject.h>

// The host versions that the module tells apart, each by a name of its own:
// `#if QUORVEL_PY312` reads as what it means. The headers of each host are the
// reference for what it offers.
#define QUORVEL_PY3 (PY_MAJOR_VERSION >= 3)
// 3.9: PyObject_VectorcallMethod, and the interpreter calls a method by name.
#define QUORVEL_PY39 (PY_VERSION_HEX >= 0x03090000)
// 3.10: PyGC_Disable and PyGC_Enable.
#define QUORVEL_PY310 (PY_VERSION_HEX >= 0x030A0000)
// 3.11: frames are the host's own (a new frame's line is its code's first
// line), and a thread counts its remaining recursion.
#define QUORVEL_PY311 (PY_VERSION_HEX >= 0x030B0000)
// 3.12: dictionary watchers, sys.monitoring, the dictionaries of static built-in
// types kept per interpreter (PyType_GetDict), recursion counted for Python
// frames apart from C's.
#define QUORVEL_PY312 (PY_VERSION_HEX >= 0x030C0000)
// 3.13: the hash secret is declared in an internal header only.
#define QUORVEL_PY313 (PY_VERSION_HEX >= 0x030D0000)
