// A document read by the host's own expat into the host's own tree
// (expat_reader.cpp).
#pragma once

#include <string>

#include "host/python.h"
#include "host/ref.h"

namespace host::native {

// The root element of the document `data`, read by the host's own expat,
// set up as the host's XMLParser sets it up, whose handlers feed the host's
// tree builder (Feed, host_tree.h); none, with nothing pending, where the
// host's call must parse it. `ns` is the namespace of xml.etree.ElementTree.
Ref read_with_expat(PyObject* ns, const std::string& data);

}  // namespace host::native
