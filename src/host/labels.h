// How a document's text meets the labels on each host.
#pragma once

#include "host/python.h"

namespace host {

// How a document's text meets the labels, which are the arguments as the
// host holds them, and how a replacement label becomes a document's text.
// A new reference, or none with the host's exception pending.
PyObject* label_of_text(PyObject* text);
PyObject* text_of_label(PyObject* label);

}  // namespace host
