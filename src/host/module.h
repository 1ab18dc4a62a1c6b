// The module's life with the host: its version check, its creation and what
// the init function returns.
#pragma once

#include "host/ref.h"
#include "host/versions.h"

namespace host {

// The module's version check: false, with the host's exception pending, when
// the module must not load.
bool check_version(const char* module_name);

// The module, made with no functions and no documentation; none, maybe with
// an exception pending, when it can't be made.
Ref create_module(const char* name);
// What the init function returns after a complete run and after a failed one.
InitResult loaded(Ref module);
InitResult not_loaded(Ref module);

}  // namespace host
