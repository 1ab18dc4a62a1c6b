// The host's capsule "pyexpat.expat_CAPI", over the parts of expat's interface
// that plain/expat_events.h declares as expat declares them. The parser is the host's own expat,
// the one its ElementTree parses with.
#pragma once

#include "host/native/plain/expat_events.h"
#include "host/python.h"

#include <pyexpat.h>
