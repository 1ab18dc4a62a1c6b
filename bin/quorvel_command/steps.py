"""The steps of a run, by failure line: the one table of them.

Every step of the run carries a failure line, the line that its traceback frame
in the file "quorvel" shows when the step fails. This table names each step,
says what it does and what usually makes it fail. The command reads it to say
where a run stopped, `check` takes the lines it predicts from it by name, and
the tests hold the module's steps (`at(N)` in src/), the interpreted baselines
(bench/) and the table in docs/REFERENCE.md to it.

Runs on Python 2.7 and 3.
"""

import collections

Step = collections.namedtuple("Step", "line name doing cause")

# The cause of the steps that only fail when the interpreter itself does.
INTERPRETER = "the interpreter itself failed (out of memory, a broken installation)"
IMPORT = "a broken interpreter installation"
STDOUT = "standard output closed or missing"
ARGUMENT = "a missing argument"
OUT_WRITE = "the output path can't be written (no permission, disk full, a folder in the way)"

STEPS = [
    Step(1, "import_os", "setting up the module, importing os", IMPORT),
    Step(2, "import_sys", "importing sys", IMPORT),
    Step(3, "import_shutil", "importing shutil", IMPORT),
    Step(4, "import_etree", "importing xml.etree", IMPORT),
    Step(5, "import_ElementTree", "importing xml.etree.ElementTree", IMPORT),
    Step(7, "read_in", "reading IN", ARGUMENT + " (no arguments given)"),
    Step(8, "read_out", "reading OUT", ARGUMENT + " (OUT, FROM and TO missing)"),
    Step(9, "split_from", "reading and splitting FROM", ARGUMENT + " (FROM and TO missing)"),
    Step(10, "split_to", "reading and splitting TO", ARGUMENT + " (TO missing)"),
    Step(12, "test_out", "testing whether OUT exists", INTERPRETER),
    Step(13, "create_out", "creating OUT",
         "a parent of OUT is a file, OUT is empty, no permission"),
    Step(15, "join_jpg_in_dir", "joining IN/JPEGImages", INTERPRETER),
    Step(16, "join_xml_in_dir", "joining IN/Annotations", INTERPRETER),
    Step(17, "join_jpg_out_dir", "joining OUT/JPEGImages", INTERPRETER),
    Step(18, "join_xml_out_dir", "joining OUT/Annotations", INTERPRETER),
    Step(20, "test_jpg_out_dir", "testing whether OUT/JPEGImages exists", INTERPRETER),
    Step(21, "create_jpg_out_dir", "creating OUT/JPEGImages",
         "OUT is an existing file, no permission in OUT"),
    Step(22, "test_xml_out_dir", "testing whether OUT/Annotations exists", INTERPRETER),
    Step(23, "create_xml_out_dir", "creating OUT/Annotations", "no permission in OUT"),
    Step(25, "list", "listing IN/Annotations", "IN has no Annotations folder"),
    Step(26, "count_entries", "counting the entries", INTERPRETER),
    Step(27, "count_zero", "setting the count to 0", INTERPRETER),
    Step(29, "positions", "the positions of the entries",
         "a broken interpreter (range missing)"),
    Step(30, "split_entry", "splitting the entry name", INTERPRETER),
    Step(31, "join_xml_in_file", "joining IN/Annotations/<stem>.xml", INTERPRETER),
    Step(32, "parse", "reading <stem>.xml",
         "a stray file or a subfolder in Annotations (notes.txt makes the run read notes.xml), "
         "a malformed or empty document"),
    Step(33, "getroot", "taking the root element", INTERPRETER),
    Step(34, "found_false", "starting the entry's relabeling", INTERPRETER),
    Step(36, "iterate_names", "going through the <name> elements", INTERPRETER),
    Step(37, "test_label", "comparing a label with FROM", INTERPRETER),
    Step(38, "replace_label", "replacing a label",
         "TO shorter than FROM; a replacement that is not valid UTF-8 or holds a character "
         "that XML does not allow"),
    Step(39, "found_true", "noting the replacement", INTERPRETER),
    Step(41, "test_found", "testing whether the document changed", INTERPRETER),
    Step(42, "count_up", "counting a changed document", INTERPRETER),
    Step(44, "join_changed_xml_out_file", "joining OUT/Annotations/<stem>.xml", INTERPRETER),
    Step(45, "write_document", "writing a changed document", OUT_WRITE),
    Step(46, "print_renamed", "printing the progress line", STDOUT),
    Step(48, "join_unchanged_xml_out_file", "joining OUT/Annotations/<stem>.xml", INTERPRETER),
    Step(49, "copy_document", "copying an unchanged document",
         "OUT is IN (a file can't be copied onto itself); " + OUT_WRITE),
    Step(50, "print_ignore", "printing the progress line", STDOUT),
    Step(52, "join_jpg_in_file", "joining IN/JPEGImages/<stem>.jpg", INTERPRETER),
    Step(53, "join_jpg_out_file", "joining OUT/JPEGImages/<stem>.jpg", INTERPRETER),
    Step(54, "copy_image", "copying the image", "no <stem>.jpg in IN/JPEGImages; " + OUT_WRITE),
    Step(56, "print_empty", "printing the empty line", STDOUT),
    Step(57, "print_total", "printing the total line", STDOUT),
]

BY_LINE = dict((step.line, step) for step in STEPS)
BY_NAME = dict((step.name, step) for step in STEPS)


def line(name):
    """The failure line of the step called `name`."""
    return BY_NAME[name].line


def step_at(number):
    """The step whose failure line is `number`, or None."""
    return BY_LINE.get(number)
