// A document on the module's own data: read by the host's own expat into a
// compact tree of its own, relabeled there, written from there, and made into
// the host's own tree only when something can see it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/python.h"
#include "host/ref.h"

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

  // Reads `data` as the host's parse reads it; false where the host's parse
  // must (see read_events, expat_reader.h). `off_the_host`: on a worker.
  bool read(const std::string& data, bool off_the_host);

  // The steps' label loop over the tree: each element `name` whose text equals
  // a label of `from` (where `from_usable`) gets the replacement at the label's
  // first position. False where that replacement is missing or the steps would
  // refuse it (not `to_usable`): the steps must carry the entry out. `*changed`:
  // a label was replaced; `*last_name`: the node of the last element `name`.
  bool relabel(const std::vector<std::string>& from, const std::vector<char>& from_usable,
               const std::vector<char>& to_usable, bool* changed, int* last_name);

  // The elements in document order, an element before its children; [0] the root.
  const std::vector<Node>& nodes() const { return nodes_; }
  Node& node(int at) { return nodes_[static_cast<std::size_t>(at)]; }
  // How deep the tree goes: 1 for a root alone.
  int depth() const { return depth_; }

  // The document as the host's writer writes it, with `replacements[k]` (UTF-8)
  // for the text of a node that the label at position k of TO replaced: false
  // where the host's writer must write it (a name in a namespace, a tree deeper
  // than `deepest`).
  bool write(const std::vector<std::string>& replacements, int deepest, std::string* out) const;

  // The host's own tree, as the host's parse makes it from the same document
  // (`ns` is the namespace of xml.etree.ElementTree), with the text of each
  // replaced node set to `replacements[k]`, as the run assigns it: its root
  // element, and in `*element_at` the element of the node `at` (when at >= 0).
  // None with the host's exception pending where it can't be made.
  Ref host_tree(PyObject* ns, const std::vector<Ref>& replacements, int at, Ref* element_at) const;

 private:
  struct Reading;
  std::vector<Node> nodes_;
  int depth_ = 0;
};

}  // namespace host::native
