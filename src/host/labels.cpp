// How a document's text meets the labels, and how a replacement label becomes
// a document's text, on each host; a replacement must be allowed in XML.
#include "host/labels.h"
#include "host/ref.h"
#include "host/versions.h"

namespace host {

namespace {

// Whether XML allows the character in a document: not the C0 controls other
// than tab, LF and CR, not the surrogates, not U+FFFE and U+FFFF.
bool xml_allows(Py_UCS4 c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  return !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFE && c != 0xFFFF;
}

// A replacement that XML doesn't allow would make a document that no parser
// reads back: ValueError naming the label and the character, before anything
// is written. Returns null.
PyObject* refuse_label(PyObject* label, Py_UCS4 c) {
  Ref shown = steal(PyObject_Repr(label));
  if (shown) {
    char code[16];  // the host's formats have no %X on 2.7
    PyOS_snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    PyErr_Format(PyExc_ValueError, "the replacement %s holds %s, which XML does not allow",
                 chars(shown.ptr()), code);
  }
  return nullptr;
}

}  // namespace
#if QUORVEL_PY3

// Arguments and document texts are text strings already and meet by
// character. A replacement must be valid UTF-8 (one that holds the escapes of
// undecodable argument bytes fails here) and allowed in XML, before the
// document is written.
PyObject* label_of_text(PyObject* text) {
  Py_INCREF(text);
  return text;
}

PyObject* text_of_label(PyObject* label) {
  if (!PyUnicode_Check(label)) {
    Py_INCREF(label);
    return label;
  }
  // Encoded as `label.encode("utf-8")` would, and let go: the host's cached
  // encoding would stay inside the label for as long as the tree holds it.
  if (!PyUnicode_IS_ASCII(label) && !Ref(steal(PyUnicode_AsUTF8String(label)))) return nullptr;
  const int kind = PyUnicode_KIND(label);
  const void* data = PyUnicode_DATA(label);
  for (Py_ssize_t at = 0, size = PyUnicode_GET_LENGTH(label); at < size; ++at) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, at);
    if (!xml_allows(c)) return refuse_label(label, c);
  }
  Py_INCREF(label);
  return label;
}

#else

// The parser gives a text with characters outside ASCII as unicode, while the
// labels are the arguments' byte strings: a unicode text is compared by its
// UTF-8 encoding, and a label that isn't pure ASCII becomes a text decoded
// from UTF-8 (an invalid one fails with UnicodeDecodeError). A replacement
// must be allowed in XML. Anything else passes unchanged.
PyObject* label_of_text(PyObject* text) {
  if (PyUnicode_Check(text)) return PyUnicode_AsUTF8String(text);
  Py_INCREF(text);
  return text;
}

namespace {

// The text itself, or null with ValueError when XML doesn't allow one of its
// characters (a pair of surrogates, on a host that holds text in 16 bits, is one).
PyObject* allowed_in_xml(PyObject* label, PyObject* text) {
  const Py_UNICODE* characters = PyUnicode_AS_UNICODE(text);
  for (Py_ssize_t at = 0, size = PyUnicode_GET_SIZE(text); at < size; ++at) {
    Py_UCS4 c = characters[at];
#if Py_UNICODE_SIZE == 2
    if (c >= 0xD800 && c <= 0xDBFF && at + 1 < size && characters[at + 1] >= 0xDC00 &&
        characters[at + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (characters[++at] - 0xDC00);
    }
#endif
    if (!xml_allows(c)) return refuse_label(label, c);
  }
  Py_INCREF(text);
  return text;
}

}  // namespace

PyObject* text_of_label(PyObject* label) {
  if (PyUnicode_Check(label)) return allowed_in_xml(label, label);
  if (!PyString_Check(label)) {
    Py_INCREF(label);
    return label;
  }
  const char* bytes = PyString_AS_STRING(label);
  const Py_ssize_t size = PyString_GET_SIZE(label);
  for (Py_ssize_t at = 0; at < size; ++at) {
    if (static_cast<unsigned char>(bytes[at]) >= 0x80) {
      Ref text = steal(PyUnicode_DecodeUTF8(bytes, size, "strict"));
      return text ? allowed_in_xml(label, text.ptr()) : nullptr;
    }
  }
  for (Py_ssize_t at = 0; at < size; ++at) {
    if (!xml_allows(static_cast<unsigned char>(bytes[at]))) return refuse_label(label, bytes[at]);
  }
  Py_INCREF(label);
  return label;
}

#endif

}  // namespace host
