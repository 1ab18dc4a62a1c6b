// What rewriting a document changes besides its labels, told natively where it
// is plain (changes.cpp); the command's rewriting.py tells every other case, and
// is the reference for these.
#pragma once

#include <string>

namespace documents {

// The kinds of change, as rewriting.py names them.
enum Change : unsigned { kDeclaration = 1u << 0, kOutside = 1u << 1 };
constexpr int kChanges = 2;
constexpr const char* kChangeNames[kChanges] = {"declaration", "outside"};

// The changes (a set of Change) between a document's bytes `data` and the bytes
// `written` that the host's writer writes of its tree, where the document is
// those bytes with at most an XML declaration of UTF-8 (or ASCII, or none)
// before them and blanks around them; -1 for any other document.
int plain_changes(const std::string& data, const std::string& written);

}  // namespace documents
