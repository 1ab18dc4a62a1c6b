// The run: its set-up, the configuration, the relabeling pass, the closing
// lines and __test__, in this order.
#include "relabel/run.h"

#include "relabel/names.h"
#include "relabel/stages.h"

namespace relabel {

void run(host::Operations& op, host::Handle module) {
  op.at(1).use_builtins(module);
  const Names n(op);
  const Prepared p{op.at(29).builtin(n.range), op.at(9).tuple({n.separator})};

  configure(op, n, p);
  pass(op, n, p);
  print_closing_lines(op, n);

  op.at(1).bind(n.dunder_test, op.dict());
}

}  // namespace relabel
