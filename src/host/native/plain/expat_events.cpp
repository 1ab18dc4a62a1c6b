// The reading of a document's events by the host's own expat, with nothing of
// the interpreter: a DOCTYPE (entities, defaults), a document that isn't
// ASCII-compatible and any error go to the host's call.
#include "host/native/plain/expat_events.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace host::native {

namespace {

// Whether expat, as the host sets it up, reads `data` without help from the
// host: bytes that are ASCII where markup stands (no NUL, no UTF-16 or UTF-32
// byte order mark), so that a DOCTYPE shows as those very bytes, and none.
bool plain_document(const std::string& data) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return false;
  if (data.size() >= 2 &&
      ((data[0] == '\xFE' && data[1] == '\xFF') || (data[0] == '\xFF' && data[1] == '\xFE')))
    return false;
  return std::memchr(data.data(), '\0', data.size()) == nullptr &&
         memmem(data.data(), data.size(), "<!DOCTYPE", 9) == nullptr;
}

}  // namespace

const XML_Memory_Handling_Suite kCLibraryMemory = {std::malloc, std::realloc, std::free};

bool read_events(const Expat& expat, const XML_Memory_Handling_Suite& memory,
                 const std::string& data, const ExpatHandlers& handlers) {
  if (!plain_document(data)) return false;
  // Namespaces split at "}", as the host's parser has them. A document with
  // neither a colon nor "xmlns" anywhere has no namespace to split, and reads
  // the same without.
  const bool spaced = std::memchr(data.data(), ':', data.size()) != nullptr ||
                      memmem(data.data(), data.size(), "xmlns", 5) != nullptr;
  XML_Parser parser = expat.ParserCreate_MM(nullptr, &memory, spaced ? "}" : nullptr);
  if (parser == nullptr) return false;
  if (expat.SetHashSalt != nullptr) expat.SetHashSalt(parser, expat.salt);
  expat.SetUserData(parser, handlers.user);
  expat.SetElementHandler(parser, handlers.on_start, handlers.on_end);
  expat.SetCharacterDataHandler(parser, handlers.on_data);
  const bool parsed =
      expat.Parse(parser, data.data(), static_cast<int>(data.size()), 1) == XML_STATUS_OK;
  expat.ParserFree(parser);
  return parsed;
}

}  // namespace host::native
