// One relabeling run over the module's namespace.
#pragma once

#include "host/operations.h"
#include "host/ref.h"

namespace relabel {

// The whole run, from binding __builtins__ on `module` to binding __test__.
// A failing step throws host::Failure with the host's exception pending.
void run(host::Operations& op, host::Handle module);

}  // namespace relabel
