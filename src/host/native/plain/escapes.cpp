#include "host/native/plain/escapes.h"

namespace host::native {

const Escapes kTextEscapes = {{{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}}, false};

void escape(std::string& out, const char* data, std::size_t size, const Escapes& escapes) {
  const char* const end = data + size;
  for (const char* c = data; c < end; ++c) {
    const char* with = nullptr;
    for (const Escapes::Replacement& replacement : escapes.replaced) {
      if (replacement.with && replacement.character == *c) with = replacement.with;
    }
    if (with == nullptr) {
      out += *c;
      continue;
    }
    out += with;
    if (escapes.crlf_as_one && *c == '\r' && c + 1 < end && c[1] == '\n') ++c;
  }
}

}  // namespace host::native
