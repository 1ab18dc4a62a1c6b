// A document read by the host's own expat into the host's own tree
// (expat_reader.cpp).
#pragma once

#include <string>

#include "host/native/plain/expat_events.h"
#include "host/python.h"
#include "host/ref.h"

namespace host::native {

// The root element of the document `data`, read by the host's own expat,
// set up as the host's XMLParser sets it up, whose handlers feed the host's
// tree builder (Feed, host_tree.h); none, with nothing pending, where the
// host's call must parse it. `ns` is the namespace of xml.etree.ElementTree.
Ref read_with_expat(PyObject* ns, const std::string& data);

// The host's expat, from the capsule that its parsers use too (found on the
// interpreter's thread, once), for a reading of events (plain/expat_events.h):
// null where the host has none that is complete.
const Expat* host_expat();
// The host's allocator, as the host's parsers allocate on the interpreter's
// thread.
extern const XML_Memory_Handling_Suite kHostMemory;

// A tag or attribute name as the host's parser makes it from expat's ("uri}local"
// becomes "{uri}local"). Each is made once, as the host's parser makes each name
// of a document once, and kept for the process (never released), up to a bound
// past which names are made anew each time.
Ref name_of(const char* raw);

}  // namespace host::native
