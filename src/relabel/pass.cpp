// The relabeling pass: every entry of the input annotation directory, in
// listing order. Within an entry the effects come in this order: the document
// is read and relabeled in memory, the output document is written (changed)
// or copied (unchanged), the progress line is printed, the image is copied.
#include "relabel/stages.h"

namespace relabel {

using host::Ref;

namespace {

// The failure lines of the steps that the entry on the module's own data records
// too (entry_steps), each named once, as the table of steps names it
// (bin/quorvel_command/steps.py). The entry's other steps carry their lines as
// every step of the run does.
namespace line {
constexpr int split_entry = 30, join_xml_in_file = 31, found_false = 34, found_true = 39,
              count_up = 42, join_changed_xml_out_file = 44, write_document = 45,
              print_renamed = 46, join_unchanged_xml_out_file = 48, copy_document = 49,
              print_ignore = 50, join_jpg_in_file = 52, join_jpg_out_file = 53, copy_image = 54;
}  // namespace line

// `dir` joined with the current stem followed by `extension`.
Ref stem_path(host::Operations& op, const Names& n, host::Handle dir, host::Handle extension) {
  return op.call({os_path(op, n, n.join), op.read(dir), op.add(op.read(n.basename), extension)});
}

// Every element tagged "name" in the current document whose text is a listed
// label gets the replacement at the label's first position; `found` turns
// true on every replacement. Texts meet the labels by the host's rules.
void replace_labels(host::Operations& op, const Names& n) {
  Ref elements = op.at(36).iterate(op.method(op.read(n.root), n.iter).call({n.name}));
  while (op.at(36).bind_next(elements, n.name)) {
    Ref text = op.at(37).attr(op.read(n.name), n.text);
    if (text.ptr() == Py_None || !op.contains(op.read(n.from_labels), op.label_of(text))) continue;
    Ref position = op.at(38)
                       .method(op.read(n.from_labels), n.index)
                       .call({op.label_of(op.attr(op.read(n.name), n.text))});
    op.set_attr(op.read(n.name), n.text, op.text_of(op.item(op.read(n.to_labels), position)));
    op.at(line::found_true).bind(n.found, Py_True);
  }
}

void handle_entry(host::Operations& op, const Names& n) {
  op.at(line::split_entry)
      .bind_pair(n.basename, n.ext,
                 op.call({os_path(op, n, n.splitext), op.item(op.read(n.names), op.read(n.i))}));
  op.at(line::join_xml_in_file).bind(n.xml_in_file, stem_path(op, n, n.xml_in_dir, n.dot_xml));
  op.at(32).bind(n.tree,
                 op.call({op.attr(op.read(n.ElementTree), n.parse), op.read(n.xml_in_file)}));
  op.at(33).bind(n.root, op.method(op.read(n.tree), n.getroot).call());
  op.at(line::found_false).bind(n.found, Py_False);
  replace_labels(op, n);

  if (op.at(41).truth(op.equal(op.read(n.found), Py_True))) {
    op.at(line::count_up).bind(n.count, op.add(op.read(n.count), n.one));
    op.at(line::join_changed_xml_out_file)
        .bind(n.xml_out_file, stem_path(op, n, n.xml_out_dir, n.dot_xml));
    op.at(line::write_document)
        .method(op.read(n.tree), n.write)
        .call({op.read(n.xml_out_file)}, {n.encoding, n.utf_8});
    print_progress(op.at(line::print_renamed), n, n.renamed_line);
  } else {
    op.at(line::join_unchanged_xml_out_file)
        .bind(n.xml_out_file, stem_path(op, n, n.xml_out_dir, n.dot_xml));
    op.at(line::copy_document)
        .call(
            {op.attr(op.read(n.shutil), n.copy), op.read(n.xml_in_file), op.read(n.xml_out_file)});
    print_progress(op.at(line::print_ignore), n, n.ignore_line);
  }

  op.at(line::join_jpg_in_file).bind(n.jpg_in_file, stem_path(op, n, n.jpg_in_dir, n.dot_jpg));
  op.at(line::join_jpg_out_file).bind(n.jpg_out_file, stem_path(op, n, n.jpg_out_dir, n.dot_jpg));
  op.at(line::copy_image)
      .call({op.attr(op.read(n.shutil), n.copy), op.read(n.jpg_in_file), op.read(n.jpg_out_file)});
}

// The steps of an entry as data, for the entry on the module's own data.
host::EntrySteps entry_steps(const Names& n) {
  host::EntrySteps s;
  s.names = n.names, s.num = n.num, s.count = n.count, s.i = n.i, s.basename = n.basename;
  s.ext = n.ext, s.xml_in_file = n.xml_in_file, s.tree = n.tree, s.root = n.root;
  s.found = n.found, s.name = n.name, s.xml_out_file = n.xml_out_file;
  s.jpg_in_file = n.jpg_in_file, s.jpg_out_file = n.jpg_out_file;
  s.os = n.os, s.path = n.path, s.shutil = n.shutil, s.ElementTree = n.ElementTree;
  s.from_labels = n.from_labels, s.to_labels = n.to_labels, s.xml_in_dir = n.xml_in_dir;
  s.xml_out_dir = n.xml_out_dir, s.jpg_in_dir = n.jpg_in_dir, s.jpg_out_dir = n.jpg_out_dir;
  s.copy = n.copy, s.write = n.write, s.encoding = n.encoding, s.utf_8 = n.utf_8;
  s.format = n.format, s.dot_xml = n.dot_xml, s.dot_jpg = n.dot_jpg;
  s.renamed_line = n.renamed_line, s.ignore_line = n.ignore_line, s.one = n.one;
  s.split = line::split_entry, s.join_xml_in = line::join_xml_in_file;
  s.reset_found = line::found_false, s.found_one = line::found_true, s.count_up = line::count_up;
  s.join_xml_out_renamed = line::join_changed_xml_out_file;
  s.write_document = line::write_document, s.print_renamed = line::print_renamed;
  s.join_xml_out_ignored = line::join_unchanged_xml_out_file;
  s.copy_document = line::copy_document, s.print_ignore = line::print_ignore;
  s.join_jpg_in = line::join_jpg_in_file, s.join_jpg_out = line::join_jpg_out_file;
  s.copy_image = line::copy_image;
  return s;
}

}  // namespace

void pass(host::Operations& op, const Names& n, const Prepared& p) {
  op.at(25).bind(n.names, op.call({op.attr(op.read(n.os), n.listdir), op.read(n.xml_in_dir)}));
  op.at(26).bind(n.num, op.length(op.read(n.names)));
  op.at(27).bind(n.count, n.zero);

  // The positions are made once, before the first entry. While nothing can see
  // the run, an entry runs on the module's own data; otherwise by its steps.
  Ref positions = op.at(29).iterate(op.call({p.range, op.read(n.num)}));
  const host::EntrySteps steps = entry_steps(n);
  while (op.at(29).bind_next(positions, n.i)) {
    if (!op.on_own_data(steps)) handle_entry(op, n);
  }
}

}  // namespace relabel
