// Host modules, the four arguments, the label lists and the dataset layout.
#include "relabel/run.h"

namespace relabel {

using host::Ref;

namespace {

// Argument `position` of sys.argv.
Ref argument(host::Run& r, const Names& n, long position) {
  return r.item(r.attr(r.read(n.sys), n.argv), position);
}

// os.path.exists and os.makedirs, read anew through the namespace's `os`.
Ref exists(host::Run& r, const Names& n) { return os_path(r, n, n.exists); }
Ref makedirs(host::Run& r, const Names& n) { return r.attr(r.read(n.os), n.makedirs); }

}  // namespace

void configure(host::Run& r, const Names& n) {
  r.at(1).bind(n.os, r.import(n.os));
  r.at(2).bind(n.sys, r.import(n.sys));
  r.at(3).bind(n.shutil, r.import(n.shutil));
  r.at(4).bind(n.etree, r.import_from(n.xml, n.etree));
  r.at(5).bind(n.ElementTree, r.import_from(n.xml_etree, n.ElementTree));

  r.at(7).bind(n.in_dir, argument(r, n, 1));
  r.at(8).bind(n.out_dir, argument(r, n, 2));
  r.at(9).bind(n.from_labels, r.apply(r.attr(argument(r, n, 3), n.split), n.split_args));
  r.at(10).bind(n.to_labels, r.apply(r.attr(argument(r, n, 4), n.split), n.split_args));

  // Each directory is created only where nothing exists at its path.
  if (!r.at(12).truth(r.call({exists(r, n), r.read(n.out_dir)})))
    r.at(13).call({makedirs(r, n), r.read(n.out_dir)});

  r.at(15).bind(n.jpg_in_dir, r.call({os_path(r, n, n.join), r.read(n.in_dir), n.JPEGImages}));
  r.at(16).bind(n.xml_in_dir, r.call({os_path(r, n, n.join), r.read(n.in_dir), n.Annotations}));
  r.at(17).bind(n.jpg_out_dir, r.call({os_path(r, n, n.join), r.read(n.out_dir), n.JPEGImages}));
  r.at(18).bind(n.xml_out_dir, r.call({os_path(r, n, n.join), r.read(n.out_dir), n.Annotations}));

  if (!r.at(20).truth(r.call({exists(r, n), r.read(n.jpg_out_dir)})))
    r.at(21).call({makedirs(r, n), r.read(n.jpg_out_dir)});
  if (!r.at(22).truth(r.call({exists(r, n), r.read(n.xml_out_dir)})))
    r.at(23).call({makedirs(r, n), r.read(n.xml_out_dir)});
}

}  // namespace relabel
