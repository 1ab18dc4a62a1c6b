// What each host's library does where a native path stands in for it: the
// names its calls use, by host. (The facts behind them, host by host, are
// the host's own library files; each table names the functions it follows.)
#pragma once

#include <cstddef>

#include "host/native/watch.h"

namespace host::native {

struct Table {
  const Expect* rows;
  std::size_t count;
};

// shutil.copy(src, dst), from the namespace of shutil: copy, copyfile,
// copymode and everything they call for two regular files.
extern const Table kCopyNames;

}  // namespace host::native
