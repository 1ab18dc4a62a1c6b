// The state of the run that the entries on the module's own data hold
// natively, not yet made as host objects: the tree of the last entry, its root,
// and the element `name` where it is in a plain tree. They are made when
// something can look (settle), before any other operation of the run, at a
// failure with the exception kept, and before a step of an entry goes to the
// host's call.
#pragma once

#include <memory>

#include "host/entry_steps.h"
#include "host/native/entry/context.h"
#include "host/native/plain/plain_tree.h"
#include "host/python.h"

namespace host::native {

class UnmadeState {
 public:
  UnmadeState();
  // The collector as it was, where it was paused.
  ~UnmadeState();
  UnmadeState(const UnmadeState&) = delete;
  UnmadeState& operator=(const UnmadeState&) = delete;

  // Whether the run state lacks host objects that the entries hold natively.
  bool unsettled() const { return unsettled_; }
  // An entry's tree is the run's from now on, and the node `last_name` of it
  // (where >= 0) the element `name`. The cyclic collector's automatic
  // collections stop until it is settled.
  void hold(std::shared_ptr<PlainTree> tree, int last_name);
  // Makes them, as the host's parse would, and binds them in `ns`: false with
  // the host's exception pending.
  bool settle(PyObject* ns, const Context& cx, const EntrySteps& s);

 private:
  bool unsettled_ = false;
  // The tree of the last entry on the module's own data, and where the element
  // `name` is, when it is in a plain tree (`name_tree_` is that tree, or the
  // one before it).
  std::shared_ptr<PlainTree> tree_, name_tree_;
  int name_node_ = -1;
  bool name_unbound_ = false;
  // Whether the collector's automatic collections are stopped while the state
  // is unsettled, and whether they were on before.
  bool collector_paused_ = false, collector_was_on_ = false;
};

}  // namespace host::native
