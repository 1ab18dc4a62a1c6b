// The relabeling pass: every entry of the input annotation directory, in
// listing order. Within an entry the effects come in this order: the document
// is read and relabeled in memory, the output document is written (changed)
// or copied (unchanged), the progress line is printed, the image is copied.
#include "relabel/run.h"

namespace relabel {

using host::Ref;

namespace {

// `dir` joined with the current stem followed by `extension`.
Ref stem_path(host::Run& r, const Names& n, host::Handle dir, host::Handle extension) {
  return r.call({os_path(r, n, n.join), r.read(dir), r.add(r.read(n.basename), extension)});
}

// Every element tagged "name" in the current document whose text is a listed
// label gets the replacement at the label's first position; `found` turns
// true on every replacement. Texts meet the labels by the host's rules.
void replace_labels(host::Run& r, const Names& n) {
  Ref elements = r.at(36).iterate(r.method(r.read(n.root), n.iter).call({n.name}));
  while (r.at(36).bind_next(elements, n.name)) {
    Ref text = r.at(37).attr(r.read(n.name), n.text);
    if (text.ptr() == Py_None || !r.contains(r.read(n.from_labels), r.label_of(text))) continue;
    Ref position = r.at(38)
                       .method(r.read(n.from_labels), n.index)
                       .call({r.label_of(r.attr(r.read(n.name), n.text))});
    r.set_attr(r.read(n.name), n.text, r.text_of(r.item(r.read(n.to_labels), position)));
    r.at(39).bind(n.found, Py_True);
  }
}

void handle_entry(host::Run& r, const Names& n) {
  r.at(30).bind_pair(n.basename, n.ext,
                     r.call({os_path(r, n, n.splitext), r.item(r.read(n.names), r.read(n.i))}));
  r.at(31).bind(n.xml_in_file, stem_path(r, n, n.xml_in_dir, n.dot_xml));
  r.at(32).bind(n.tree, r.call({r.attr(r.read(n.ElementTree), n.parse), r.read(n.xml_in_file)}));
  r.at(33).bind(n.root, r.method(r.read(n.tree), n.getroot).call());
  r.at(34).bind(n.found, Py_False);
  replace_labels(r, n);

  if (r.at(41).truth(r.equal(r.read(n.found), Py_True))) {
    r.at(42).bind(n.count, r.add(r.read(n.count), n.one));
    r.at(44).bind(n.xml_out_file, stem_path(r, n, n.xml_out_dir, n.dot_xml));
    r.at(45).method(r.read(n.tree), n.write).call({r.read(n.xml_out_file)}, {n.encoding, n.utf_8});
    print_progress(r.at(46), n, n.renamed_line);
  } else {
    r.at(48).bind(n.xml_out_file, stem_path(r, n, n.xml_out_dir, n.dot_xml));
    r.at(49).call(
        {r.attr(r.read(n.shutil), n.copy), r.read(n.xml_in_file), r.read(n.xml_out_file)});
    print_progress(r.at(50), n, n.ignore_line);
  }

  r.at(52).bind(n.jpg_in_file, stem_path(r, n, n.jpg_in_dir, n.dot_jpg));
  r.at(53).bind(n.jpg_out_file, stem_path(r, n, n.jpg_out_dir, n.dot_jpg));
  r.at(54).call({r.attr(r.read(n.shutil), n.copy), r.read(n.jpg_in_file), r.read(n.jpg_out_file)});
}

}  // namespace

void relabel(host::Run& r, const Names& n) {
  r.at(25).bind(n.names, r.call({r.attr(r.read(n.os), n.listdir), r.read(n.xml_in_dir)}));
  r.at(26).bind(n.num, r.length(r.read(n.names)));
  r.at(27).bind(n.count, n.zero);

  // The positions are made once, before the first entry.
  Ref positions = r.at(29).iterate(r.call({n.range, r.read(n.num)}));
  while (r.at(29).bind_next(positions, n.i)) handle_entry(r, n);
}

}  // namespace relabel
