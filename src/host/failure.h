// A host operation failed.
#pragma once

namespace host {

// The host's exception is pending, and `line` is the failure line of the step
// that was being carried out; the init function catches it once.
struct Failure {
  int line;
};

}  // namespace host
