// What an entry on the module's own data reads through the run's namespace,
// as the steps read it, and the labels as the entries compare and write them.
#pragma once

#include <cstdint>
#include <vector>

#include "host/entry_steps.h"
#include "host/native/calls/line_format.h"
#include "host/native/plain/labels.h"
#include "host/python.h"
#include "host/ref.h"

namespace host::native {

// What the steps read through the namespace, as they read it, and the labels
// in the form the entries compare and write them: learnt while no Python code
// runs (lists can change in place only then) and the namespace binds them.
struct Context {
  std::uint64_t epoch = 0;
  PyObject *os = nullptr, *path = nullptr, *shutil = nullptr, *et = nullptr, *names = nullptr,
           *num = nullptr, *from = nullptr, *to = nullptr, *xml_in_dir = nullptr,
           *xml_out_dir = nullptr, *jpg_in_dir = nullptr, *jpg_out_dir = nullptr;
  std::vector<Ref> held;  // the references that keep the above and the labels
  // The labels of FROM and TO as learnt: a list changed in place (by a thread
  // that appeared, say) holds others.
  std::vector<PyObject*> from_items, to_items;
  PyObject *join = nullptr, *splitext = nullptr, *copy = nullptr, *parse = nullptr,
           *tree_class = nullptr;
  Labels labels;
  std::vector<Ref> to_text;              // the text that each of TO becomes, or none where it fails
  LineFormat renamed_line, ignore_line;  // the progress lines' literals, split

  // Whether the namespace binds what was learnt, and FROM and TO hold it.
  bool still(PyObject* ns, const EntrySteps& s) const;
  // Learns it all anew; false where an entry can't run on the module's own data.
  bool learn(PyObject* ns, const EntrySteps& s);
  // Whether each call is the host's own now, with nothing that observes it.
  bool guarded() const;

 private:
  void keep_items(PyObject* list, std::vector<PyObject*>* items);
};

}  // namespace host::native
