// The labels of a run as the entries compare and write them: plain bytes,
// which a worker holds as the main thread does.
#pragma once

#include <string>
#include <vector>

namespace host::native {

// A label of FROM or of TO: its bytes (UTF-8; on 2.7 a byte string's own), and
// whether it is usable: of FROM, whether a text can equal it at all; of TO,
// whether the steps would assign it as a replacement.
struct Label {
  std::string bytes;
  bool usable = false;
};

// FROM and TO, position by position as the run's lists hold them.
struct Labels {
  std::vector<Label> from, to;
};

}  // namespace host::native
