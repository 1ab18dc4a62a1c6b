// The host's C interface. Every unit includes this first: Python.h must come
// before any standard header, and frameobject.h is not part of Python.h.
#pragma once

#include <Python.h>
#include <frameobject.h>
