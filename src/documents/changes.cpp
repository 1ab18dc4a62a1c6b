// The plain cases of rewriting.py's comparison, step by step as it takes them:
// its declaration, then the blanks outside the root element.
#include "documents/changes.h"

namespace documents {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the declaration that starts `data` ends, as rewriting.py's
// `<\?xml[ \t\r\n][^>]*?\?>` matches it; npos where it doesn't.
std::size_t declaration_end(const std::string& data) {
  if (data.compare(0, 5, "<?xml") != 0 || data.size() < 6 || !blank(data[5]))
    return std::string::npos;
  for (std::size_t at = 6; at + 1 < data.size(); ++at) {
    if (data[at] == '?' && data[at + 1] == '>') return at + 2;
    if (data[at] == '>') break;
  }
  return std::string::npos;
}

// The encoding that a declaration names, as rewriting.py's first match of
// `encoding[ \t\r\n]*=[ \t\r\n]*["']([^"']*)["']` gives it; empty for none.
std::string declared_encoding(const std::string& declaration) {
  for (std::size_t at = declaration.find("encoding"); at != std::string::npos;
       at = declaration.find("encoding", at + 1)) {
    std::size_t k = at + 8;
    while (k < declaration.size() && blank(declaration[k])) ++k;
    if (k >= declaration.size() || declaration[k] != '=') continue;
    ++k;
    while (k < declaration.size() && blank(declaration[k])) ++k;
    if (k >= declaration.size() || (declaration[k] != '"' && declaration[k] != '\'')) continue;
    const std::size_t close = declaration.find_first_of("\"'", k + 1);
    if (close == std::string::npos) continue;
    return declaration.substr(k + 1, close - k - 1);
  }
  return std::string();
}

// Whether rewriting.py reads the document after a declaration naming `name` as
// it stands: no name, or UTF-8 or ASCII by one of its names, in any case.
bool read_as_it_stands(std::string name) {
  for (auto& c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name.empty() || name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii";
}

}  // namespace

int plain_changes(const std::string& data, const std::string& written) {
  if (data == written) return 0;
  // The writer's bytes: one element, nothing that its comparison would take for a
  // comment, an instruction or a line end.
  if (written.empty() || written.front() != '<' || written.back() != '>' ||
      written.find('\r') != std::string::npos || written.find("<!--") != std::string::npos ||
      written.find("<?") != std::string::npos)
    return -1;
  int found = 0;
  std::size_t start = 0;
  if (data.compare(0, 5, "<?xml") == 0) {
    start = declaration_end(data);
    if (start == std::string::npos || !read_as_it_stands(declared_encoding(data.substr(0, start))))
      return -1;
    found |= kDeclaration;
  }
  std::size_t body = start;
  while (body < data.size() && blank(data[body])) ++body;
  // Blanks after a declaration go with it.
  if (body != start && !(found & kDeclaration)) found |= kOutside;
  if (data.size() - body < written.size() || data.compare(body, written.size(), written) != 0)
    return -1;
  for (std::size_t at = body + written.size(); at < data.size(); ++at) {
    if (!blank(data[at])) return -1;
  }
  if (body + written.size() != data.size()) found |= kOutside;
  return found;
}

}  // namespace documents
