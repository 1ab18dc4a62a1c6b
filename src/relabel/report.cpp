// The progress and closing lines. Each line's text is made first, then
// printed; only the literal is a format, never a value.
#include "relabel/stages.h"

namespace relabel {

void print_progress(host::Operations& op, const Names& n, host::Handle literal) {
  op.print(op.method(literal, n.format)
               .call({op.add(op.read(n.i), n.one), op.read(n.num), op.read(n.basename)}));
}

void print_closing_lines(host::Operations& op, const Names& n) {
  op.at(56).print(n.empty_line);
  op.at(57).print(op.method(n.total_line, n.format).call({op.read(n.count)}));
}

}  // namespace relabel
