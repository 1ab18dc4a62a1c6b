// The run, from the first import to the total line. Each function is a fixed
// sequence of steps over the namespace; each step records its failure line.
#pragma once

#include "host/ref.h"
#include "host/run.h"
#include "relabel/names.h"

namespace relabel {

// os.path.<operation>, read anew through the namespace's `os`.
inline host::Ref os_path(host::Run& r, const Names& n, host::Handle operation) {
  return r.attr(r.attr(r.read(n.os), n.path), operation);
}

// Host modules, arguments, label lists, dataset layout, output directories.
void configure(host::Run& r, const Names& n);

// Every entry of the input annotation directory, in listing order.
void relabel(host::Run& r, const Names& n);

// The progress line of the current entry, made from `literal`.
void print_progress(host::Run& r, const Names& n, host::Handle literal);

// The empty line and the total line, after the last entry.
void print_closing_lines(host::Run& r, const Names& n);

}  // namespace relabel
