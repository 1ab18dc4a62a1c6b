// A document on the module's own data: read by the host's own expat into a
// compact tree of plain data, relabeled there and written from there. Nothing
// here is a host object, so that a worker can hold it; the host's own tree is
// made from it only when something can see it (entry/unmade.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/native/plain/escapes.h"
#include "host/native/plain/expat_events.h"
#include "host/native/plain/labels.h"

namespace host::native {

class PlainTree {
 public:
  struct Node {
    std::string tag;  // as expat gives it: a name in a namespace as "uri}local"
    std::vector<std::pair<std::string, std::string>> attributes;  // in document order
    std::string text, tail;  // UTF-8, empty for none (the parser gives no empty text)
    int first_child = -1, last_child = -1, next = -1;
    int replacement = -1;  // the position in TO of the label that replaced the text
  };

  // Reads `data` as the host's parse reads it, by `expat` with the allocator
  // `memory`; false where the host's parse must (see read_events).
  bool read(const std::string& data, const Expat& expat, const XML_Memory_Handling_Suite& memory);

  // The steps' label loop over the tree: each element `name` whose text equals
  // a usable label of FROM gets the replacement at the label's first position.
  // False where that replacement is missing or the steps would refuse it: the
  // steps must carry the entry out. `*changed`: a label was replaced;
  // `*last_name`: the node of the last element `name`.
  bool relabel(const Labels& labels, bool* changed, int* last_name);

  // The elements in document order, an element before its children; [0] the root.
  const std::vector<Node>& nodes() const { return nodes_; }
  Node& node(int at) { return nodes_[static_cast<std::size_t>(at)]; }
  // How deep the tree goes: 1 for a root alone.
  int depth() const { return depth_; }

  // The document as the host's writer writes it by `rules`, with the bytes of
  // `to[k]` for the text of a node that the label at position k of TO replaced:
  // false where the host's writer must write it (a name in a namespace, a tree
  // deeper than `deepest`).
  bool write(const std::vector<Label>& to, int deepest, const WriterRules& rules,
             std::string* out) const;

 private:
  struct Reading;
  std::vector<Node> nodes_;
  int depth_ = 0;
};

}  // namespace host::native
