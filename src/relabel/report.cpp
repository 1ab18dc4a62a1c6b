// The progress and closing lines. Each line's text is made first, then
// printed; only the literal is a format, never a value.
#include "relabel/run.h"

namespace relabel {

void print_progress(host::Run& r, const Names& n, host::Handle literal) {
  r.print(r.method(literal, n.format)
              .call({r.add(r.read(n.i), n.one), r.read(n.num), r.read(n.basename)}));
}

void print_closing_lines(host::Run& r, const Names& n) {
  r.at(56).print(n.empty_line);
  r.at(57).print(r.method(n.total_line, n.format).call({r.read(n.count)}));
}

}  // namespace relabel
