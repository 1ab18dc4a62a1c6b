// A file of an entry as a worker prepared it for its step: a new one, not yet
// named (unnamed_file.h), or the one there already holding its bytes
// (same_file.h). The main thread finishes it at its step; undone, it goes
// without a trace.
#pragma once

#include "host/native/ahead/same_file.h"
#include "host/native/ahead/unnamed_file.h"

namespace host::native {

struct AheadFile {
  UnnamedFile made;
  SameFile same;

  bool held() const { return made.held() || same.held(); }
  long descriptors() const { return made.descriptors() + (same.held() ? 1 : 0); }
  // At its step: named, or confirmed. False, with errno, and nothing of it
  // left, where the main thread must carry out the step itself.
  bool finish() { return made.held() ? made.name() : same.confirm(); }
  void drop() {
    made.drop();
    same.drop();
  }
};

}  // namespace host::native
