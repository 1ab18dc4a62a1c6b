// What watches the host's own calls.
#pragma once

#include "host/python.h"

#include <cstdint>

namespace host {

// Whether anything watches the host's own calls, so that a native path must
// leave a step to the host's call: a trace or profile function, an audit hook
// (Python 3.8 and later), a monitoring tool (3.12 and later), traced memory
// allocations (3.x). Raises nothing. Tools and tracing are started by Python
// code only, so that answer is kept while this is the interpreter's only
// thread, until python_may_have_run() says that some may have run since.
bool host_calls_observed();
// Whether an audit hook is registered (never on 2.7). None is ever removed.
// Raises nothing.
bool audit_hooked();
void python_may_have_run();
// That the interpreter's lock may be let go now (a line's write, a copy that
// lets others run, a call of the host): another thread, even one that had no
// thread state before, may run meanwhile. python_may_have_run() says it too.
void lock_let_go();
// A count that both raise: a thread that appeared can have run only where it
// changed (native::a_thread_appeared).
std::uint64_t lock_epoch();
// A count that python_may_have_run() raises: what was learnt of the
// interpreter while it stands still holds, as far as Python code goes.
std::uint64_t python_epoch();

// Whether `thread` is the only thread of its interpreter.
bool only_thread(PyThreadState* thread);

}  // namespace host
