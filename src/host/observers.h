// What watches the host's own calls.
#pragma once

#include "host/python.h"

namespace host {

// Whether anything watches the host's own calls, so that a native path must
// leave a step to the host's call: a trace or profile function, an audit hook
// (Python 3.8 and later), a monitoring tool (3.12 and later), traced memory
// allocations (3.x). Raises nothing. Tools and tracing are started by Python
// code only, so that answer is kept while this is the interpreter's only
// thread, until python_may_have_run() says that some may have run since.
bool host_calls_observed();
void python_may_have_run();

}  // namespace host
