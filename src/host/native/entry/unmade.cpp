// The state of the run not yet made as host objects, and its making.
#include "host/native/entry/unmade.h"

#include "host/interpreter.h"
#include "host/native/calls/expat_reader.h"
#include "host/native/calls/host_tree.h"
#include "host/native/interned.h"

namespace host::native {

namespace {

// The host's own tree, as the host's parse makes it from the same document
// (`ns` is the namespace of xml.etree.ElementTree), with the text of each
// replaced node set to `replacements[k]`, as the run assigns it: its root
// element, and in `*element_at` the element of the node `at` (when at >= 0).
// None with the host's exception pending where it can't be made.
Ref host_tree_of(const PlainTree& tree, PyObject* ns, const std::vector<Ref>& replacements, int at,
                 Ref* element_at) {
  const std::vector<PlainTree::Node>& nodes = tree.nodes();
  Feed feed(ns);
  if (!feed.ready()) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "quorvel: no tree builder");
    return Ref();
  }
  std::vector<std::pair<int, Ref>> replaced;  // the nodes whose text the run replaced
  std::vector<int> open;
  const auto text_of = [](const std::string& text) {
    return steal(text_of_utf8(text.data(), static_cast<Py_ssize_t>(text.size())));
  };
  const auto fed = [&](const std::string& text) {
    if (text.empty()) return true;
    const Ref made = text_of(text);
    return made && feed.data(made.ptr());
  };
  const auto end = [&](int node) {
    const Ref tag = name_of(nodes[static_cast<std::size_t>(node)].tag.c_str());
    return tag && feed.end(tag.ptr()) && fed(nodes[static_cast<std::size_t>(node)].tail);
  };
  for (int node = 0; node < static_cast<int>(nodes.size()); ++node) {
    const PlainTree::Node& here = nodes[static_cast<std::size_t>(node)];
    const Ref tag = name_of(here.tag.c_str());
    Ref attrib = steal(PyDict_New());
    if (!tag || !attrib) return Ref();
    for (const auto& attribute : here.attributes) {
      const Ref key = name_of(attribute.first.c_str());
      const Ref value = text_of(attribute.second);
      if (!key || !value || PyDict_SetItem(attrib.ptr(), key.ptr(), value.ptr()) < 0) return Ref();
    }
    Ref element = feed.start(tag.ptr(), attrib.release());
    if (!element || !fed(here.text)) return Ref();
    if (here.replacement >= 0) replaced.emplace_back(here.replacement, borrow(element.ptr()));
    if (node == at) *element_at = borrow(element.ptr());
    if (here.first_child >= 0) {
      open.push_back(node);
      continue;
    }
    if (!end(node)) return Ref();
    int done = node;
    while (!open.empty() && nodes[static_cast<std::size_t>(open.back())].last_child == done) {
      done = open.back();
      open.pop_back();
      if (!end(done)) return Ref();
    }
  }
  Ref root = feed.close();
  if (!root) return Ref();
  for (const auto& [position, element] : replaced) {
    if (kText.get() == nullptr ||
        PyObject_SetAttr(element.ptr(), kText.get(),
                         replacements[static_cast<std::size_t>(position)].ptr()) < 0)
      return Ref();
  }
  return root;
}

}  // namespace

UnmadeState::UnmadeState() { prepare_collector(); }

UnmadeState::~UnmadeState() {
  if (collector_paused_) resume_collector(collector_was_on_);
}

void UnmadeState::hold(std::shared_ptr<PlainTree> tree, int last_name) {
  tree_ = tree;
  unsettled_ = true;
  // No collection while the state is the module's own: the collector runs the
  // callbacks of what it collects, which could look at the run.
  if (!collector_paused_) {
    collector_was_on_ = pause_collector();
    collector_paused_ = true;
  }
  if (last_name >= 0) {
    name_tree_ = std::move(tree);
    name_node_ = last_name;
    name_unbound_ = true;
  }
}

bool UnmadeState::settle(PyObject* ns, const Context& cx, const EntrySteps& s) {
  if (!unsettled_) return true;
  PyObject* et_ns = PyModule_GetDict(cx.et);
  Ref name_element;
  const bool name_here = name_unbound_ && name_tree_ == tree_;
  const Ref root =
      host_tree_of(*tree_, et_ns, cx.to_text, name_here ? name_node_ : -1, &name_element);
  const Ref tree = root ? steal(new_element_tree(cx.tree_class, root.ptr())) : Ref();
  if (!tree) return false;
  if (name_unbound_ && !name_here) {
    const Ref other = host_tree_of(*name_tree_, et_ns, cx.to_text, name_node_, &name_element);
    if (!other) return false;
  }
  if (name_unbound_ && !name_element) {
    PyErr_SetString(PyExc_SystemError, "quorvel: no element for the name");
    return false;
  }
  // Made first, then bound: nothing runs between the bindings.
  if (PyDict_SetItem(ns, s.tree.ptr(), tree.ptr()) < 0 ||
      PyDict_SetItem(ns, s.root.ptr(), root.ptr()) < 0 ||
      (name_unbound_ && PyDict_SetItem(ns, s.name.ptr(), name_element.ptr()) < 0))
    return false;
  unsettled_ = name_unbound_ = false;
  tree_.reset();
  name_tree_.reset();
  name_node_ = -1;
  if (collector_paused_) {
    collector_paused_ = false;
    resume_collector(collector_was_on_);
  }
  return true;
}

}  // namespace host::native
