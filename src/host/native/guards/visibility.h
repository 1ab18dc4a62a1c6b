// Whether anything can see the run now.
#pragma once

namespace host::native {

// Whether anything but the run itself can see the run's state or its host
// objects now or before the next entry, so that the run must hold its state as
// the host's own objects at every step. Where in doubt, it says yes. The cases
// are listed, with why each counts, in visibility.cpp. Raises nothing.
bool anything_can_see();
// A new run: nothing has seen it yet.
void forget_what_was_seen();
// Whether, since the last look, a thread that the run didn't know may have run
// (while the interpreter's lock was let go: observers.h, lock_let_go()), even
// one that is gone again; from then on anything_can_see() says yes. Raises
// nothing.
bool a_thread_appeared();

}  // namespace host::native
