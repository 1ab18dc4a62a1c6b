// The steps of an entry as the run names them, for the entry on the module's
// own data (native/entry/entries.h). The run fills it from its own names, so that
// the names, literals and failure lines stay the run's.
#pragma once

#include "host/ref.h"

namespace host {

struct EntrySteps {
  // The run state's names that an entry reads and binds, and the modules and
  // folders it reads them through.
  Handle names, num, count, i, basename, ext, xml_in_file, tree, root, found, name, xml_out_file,
      jpg_in_file, jpg_out_file;
  Handle os, path, shutil, ElementTree, from_labels, to_labels, xml_in_dir, xml_out_dir, jpg_in_dir,
      jpg_out_dir;
  // The literals of its steps.
  Handle copy, write, encoding, utf_8, format, dot_xml, dot_jpg, renamed_line, ignore_line, one;
  // Its failure lines.
  int split, join_xml_in, reset_found, found_one, count_up, join_xml_out_renamed, write_document,
      print_renamed, join_xml_out_ignored, copy_document, print_ignore, join_jpg_in, join_jpg_out,
      copy_image;
};

}  // namespace host
