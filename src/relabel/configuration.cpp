// Host modules, the four arguments, the label lists and the dataset layout.
#include "relabel/stages.h"

namespace relabel {

using host::Ref;

namespace {

// Argument `position` of sys.argv.
Ref argument(host::Operations& op, const Names& n, long position) {
  return op.item(op.attr(op.read(n.sys), n.argv), position);
}

// os.path.exists and os.makedirs, read anew through the namespace's `os`.
Ref exists(host::Operations& op, const Names& n) { return os_path(op, n, n.exists); }
Ref makedirs(host::Operations& op, const Names& n) { return op.attr(op.read(n.os), n.makedirs); }

}  // namespace

void configure(host::Operations& op, const Names& n, const Prepared& p) {
  op.at(1).bind(n.os, op.import(n.os));
  op.at(2).bind(n.sys, op.import(n.sys));
  op.at(3).bind(n.shutil, op.import(n.shutil));
  op.at(4).bind(n.etree, op.import_from(n.xml, n.etree));
  op.at(5).bind(n.ElementTree, op.import_from(n.xml_etree, n.ElementTree));

  op.at(7).bind(n.in_dir, argument(op, n, 1));
  op.at(8).bind(n.out_dir, argument(op, n, 2));
  op.at(9).bind(n.from_labels, op.apply(op.attr(argument(op, n, 3), n.split), p.split_args));
  op.at(10).bind(n.to_labels, op.apply(op.attr(argument(op, n, 4), n.split), p.split_args));

  // Each directory is created only where nothing exists at its path.
  if (!op.at(12).truth(op.call({exists(op, n), op.read(n.out_dir)})))
    op.at(13).call({makedirs(op, n), op.read(n.out_dir)});

  op.at(15).bind(n.jpg_in_dir, op.call({os_path(op, n, n.join), op.read(n.in_dir), n.JPEGImages}));
  op.at(16).bind(n.xml_in_dir, op.call({os_path(op, n, n.join), op.read(n.in_dir), n.Annotations}));
  op.at(17).bind(n.jpg_out_dir,
                 op.call({os_path(op, n, n.join), op.read(n.out_dir), n.JPEGImages}));
  op.at(18).bind(n.xml_out_dir,
                 op.call({os_path(op, n, n.join), op.read(n.out_dir), n.Annotations}));

  if (!op.at(20).truth(op.call({exists(op, n), op.read(n.jpg_out_dir)})))
    op.at(21).call({makedirs(op, n), op.read(n.jpg_out_dir)});
  if (!op.at(22).truth(op.call({exists(op, n), op.read(n.xml_out_dir)})))
    op.at(23).call({makedirs(op, n), op.read(n.xml_out_dir)});
}

}  // namespace relabel
