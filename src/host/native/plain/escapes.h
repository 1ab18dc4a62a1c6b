// How the host's writer writes the characters of a tree: which it replaces
// and by what. The tables that differ between the hosts are the host's
// (calls/host_tree.h); this is the part a worker needs too.
#pragma once

#include <cstddef>
#include <string>

namespace host::native {

// What the host's writer writes in place of characters: each character with its
// replacement, and whether a CR followed by an LF is replaced as one character.
struct Escapes {
  struct Replacement {
    char character;
    const char* with;
  } replaced[8];
  bool crlf_as_one;
};

// How the host's writer escapes character data: & < > on every host.
extern const Escapes kTextEscapes;

// How the host's writer writes what a tree holds beyond its texts: the escapes
// of attribute values, and whether the attributes go sorted by name (2.7), not
// in document order (3).
struct WriterRules {
  const Escapes* attributes;
  bool sorts_attributes;
};

// `data` onto `out`, with the characters that `escapes` names replaced.
void escape(std::string& out, const char* data, std::size_t size, const Escapes& escapes);

}  // namespace host::native
