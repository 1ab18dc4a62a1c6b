// The stages of the run: the configuration, the relabeling pass and the report.
// Each function is a fixed sequence of steps over the namespace; each step
// records its failure line first.
#pragma once

#include "host/operations.h"
#include "host/ref.h"
#include "relabel/names.h"

namespace relabel {

// The values that the run shares, taken once before its first step.
struct Prepared {
  host::Ref range;       // the built-in `range`, for the positions of the entries
  host::Ref split_args;  // the one argument that both label splits receive
};

// os.path.<operation>, read anew through the namespace's `os`.
inline host::Ref os_path(host::Operations& op, const Names& n, host::Handle operation) {
  return op.attr(op.attr(op.read(n.os), n.path), operation);
}

// Host modules, arguments, label lists, dataset layout, output directories.
void configure(host::Operations& op, const Names& n, const Prepared& p);

// The relabeling pass: every entry of the input annotation directory, in listing order.
void pass(host::Operations& op, const Names& n, const Prepared& p);

// The progress line of the current entry, made from `literal`.
void print_progress(host::Operations& op, const Names& n, host::Handle literal);

// The empty line and the total line, after the last entry.
void print_closing_lines(host::Operations& op, const Names& n);

}  // namespace relabel
