// The module's own tree of a document. It holds what the host's tree holds
// (tags, attributes in document order, texts and tails as the host's builder
// joins them: the character data up to the next tag, comments and processing
// instructions dropped), in the same order, so that the host's tree made from
// it is the one the host's parse makes, and what is written from it is what
// the host's writer writes (each host's escapes and attribute order, as the
// main thread hands them over).
#include "host/native/plain/plain_tree.h"

#include <algorithm>
#include <cstring>

namespace host::native {

// Expat's handlers, building the nodes.
struct PlainTree::Reading {
  explicit Reading(PlainTree& tree) : tree(tree) {}

  PlainTree& tree;
  std::vector<int> open;        // the nodes started and not ended
  std::string* data = nullptr;  // where character data goes: a text or a tail
  bool failed = false;

  void start(const char* name, const char** attributes) {
    const int at = static_cast<int>(tree.nodes_.size());
    tree.nodes_.emplace_back();
    Node& node = tree.nodes_.back();
    node.tag = name;
    for (const char** pair = attributes; pair[0] != nullptr; pair += 2)
      node.attributes.emplace_back(pair[0], pair[1]);
    if (!open.empty()) {
      Node& parent = tree.node(open.back());
      if (parent.last_child < 0) {
        parent.first_child = at;
      } else {
        tree.node(parent.last_child).next = at;
      }
      parent.last_child = at;
    }
    open.push_back(at);
    tree.depth_ = std::max(tree.depth_, static_cast<int>(open.size()));
    data = &tree.node(at).text;
  }

  void end() {
    data = &tree.node(open.back()).tail;
    open.pop_back();
  }

  // Expat is C: nothing may be thrown through it.
  static void on_start(void* user, const XML_Char* name, const XML_Char** attributes) noexcept {
    auto* reading = static_cast<Reading*>(user);
    try {
      if (!reading->failed) reading->start(name, attributes);
    } catch (...) {
      reading->failed = true;
    }
  }
  static void on_end(void* user, const XML_Char*) noexcept {
    auto* reading = static_cast<Reading*>(user);
    if (!reading->failed) reading->end();
  }
  static void on_data(void* user, const XML_Char* text, int size) noexcept {
    auto* reading = static_cast<Reading*>(user);
    try {
      if (!reading->failed && reading->data) reading->data->append(text, size);
    } catch (...) {
      reading->failed = true;
    }
  }
};

namespace {

// Whether `text` is UTF-8 that the host's parser makes a text of: each
// character in its shortest form, no surrogate, none past U+10FFFF. (2.7's
// expat passes on bytes that its builder then fails to decode.)
bool strict_utf8(const std::string& text) {
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = at + text.size();
  while (at < end) {
    const unsigned char c = *at;
    if (c < 0x80) {
      ++at;
      continue;
    }
    int more;
    unsigned long code;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, code = c & 0x07;
    } else {
      return false;
    }
    if (end - at <= more) return false;
    for (int k = 1; k <= more; ++k) {
      if ((at[k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (at[k] & 0x3F);
    }
    if ((more == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (more == 3 && (code < 0x10000 || code > 0x10FFFF)))
      return false;
    at += more + 1;
  }
  return true;
}

}  // namespace

bool PlainTree::read(const std::string& data, const Expat& expat,
                     const XML_Memory_Handling_Suite& memory) {
  nodes_.clear();
  depth_ = 0;
  Reading reading(*this);
  if (!read_events(expat, memory, data,
                   {&reading, &Reading::on_start, &Reading::on_end, &Reading::on_data}) ||
      reading.failed || nodes_.empty() || !reading.open.empty())
    return false;
  for (const Node& node : nodes_) {
    if (!strict_utf8(node.tag) || !strict_utf8(node.text) || !strict_utf8(node.tail)) return false;
    for (const auto& attribute : node.attributes) {
      if (!strict_utf8(attribute.first) || !strict_utf8(attribute.second)) return false;
    }
  }
  return true;
}

bool PlainTree::relabel(const Labels& labels, bool* changed, int* last_name) {
  const std::vector<Label>&from = labels.from, &to = labels.to;
  *changed = false;
  *last_name = -1;
  for (int at = 0; at < static_cast<int>(nodes_.size()); ++at) {
    Node& node = nodes_[static_cast<std::size_t>(at)];
    if (node.tag != "name") continue;
    *last_name = at;
    if (node.text.empty()) continue;
    std::size_t label = 0;
    while (label < from.size() && !(from[label].usable && from[label].bytes == node.text)) ++label;
    if (label == from.size()) continue;
    if (label >= to.size() || !to[label].usable) return false;
    node.replacement = static_cast<int>(label);
    *changed = true;
  }
  return true;
}

namespace {

// A tag or attribute name as the host's writer writes it: not one in a namespace.
bool append_name(std::string& out, const std::string& name) {
  if (name.find('}') != std::string::npos) return false;
  out += name;
  return true;
}

}  // namespace

bool PlainTree::write(const std::vector<Label>& to, int deepest, const WriterRules& rules,
                      std::string* out) const {
  if (depth_ > deepest) return false;
  out->clear();
  // The nodes in document order, each closed once its last child is.
  std::vector<int> open;
  const auto close = [&](int at) {
    const Node& node = nodes_[static_cast<std::size_t>(at)];
    out->append("</").append(node.tag).append(">");
    escape(*out, node.tail.data(), node.tail.size(), kTextEscapes);
  };
  for (int at = 0; at < static_cast<int>(nodes_.size()); ++at) {
    const Node& node = nodes_[static_cast<std::size_t>(at)];
    *out += '<';
    if (!append_name(*out, node.tag)) return false;
    std::vector<const std::pair<std::string, std::string>*> attributes;
    for (const auto& attribute : node.attributes) attributes.push_back(&attribute);
    if (rules.sorts_attributes) {
      std::sort(attributes.begin(), attributes.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    for (const auto* attribute : attributes) {
      *out += ' ';
      if (!append_name(*out, attribute->first)) return false;
      *out += "=\"";
      escape(*out, attribute->second.data(), attribute->second.size(), *rules.attributes);
      *out += '"';
    }
    const std::string& text =
        node.replacement >= 0 ? to[static_cast<std::size_t>(node.replacement)].bytes : node.text;
    if (text.empty() && node.first_child < 0) {
      *out += " />";
      escape(*out, node.tail.data(), node.tail.size(), kTextEscapes);
    } else {
      *out += '>';
      escape(*out, text.data(), text.size(), kTextEscapes);
      if (node.first_child < 0) {
        close(at);
      } else {
        open.push_back(at);
        continue;
      }
    }
    // The node is done: so is each open node whose last child it was.
    int done = at;
    while (!open.empty() && nodes_[static_cast<std::size_t>(open.back())].last_child == done) {
      done = open.back();
      open.pop_back();
      close(done);
    }
  }
  return open.empty();
}

}  // namespace host::native
