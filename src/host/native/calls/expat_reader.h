// A document read by the host's own expat into the host's own tree
// (expat_reader.cpp).
#pragma once

#include <string>

#include "host/native/calls/expat.h"
#include "host/python.h"
#include "host/ref.h"

namespace host::native {

// The root element of the document `data`, read by the host's own expat,
// set up as the host's XMLParser sets it up, whose handlers feed the host's
// tree builder (Feed, host_tree.h); none, with nothing pending, where the
// host's call must parse it. `ns` is the namespace of xml.etree.ElementTree.
Ref read_with_expat(PyObject* ns, const std::string& data);

// The events of the document `data` as the host's own expat reads it, set up
// as the host's parser sets it up (namespaces split at "}", the host's salt),
// to the handlers given, with `user` as their user data: false where the host
// must parse it (an error, a DOCTYPE, a document that isn't ASCII-compatible).
// `off_the_host`: on a thread that holds no lock of the host's (a worker), with
// the C library's allocator. The host's expat must have been found before, on
// the interpreter's thread (expat_ready()).
bool read_events(const std::string& data, void* user, XML_StartElementHandler on_start,
                 XML_EndElementHandler on_end, XML_CharacterDataHandler on_data, bool off_the_host);
// Whether the host's expat is found (on the interpreter's thread, once).
bool expat_ready();

// A tag or attribute name as the host's parser makes it from expat's ("uri}local"
// becomes "{uri}local"). Each is made once, as the host's parser makes each name
// of a document once, and kept for the process (never released), up to a bound
// past which names are made anew each time.
Ref name_of(const char* raw);

}  // namespace host::native
