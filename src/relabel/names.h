// Every name and literal of the run.
//
// They are made once per run, in the order they stand here, before the first
// step; a failure while making them ends the run at line 1. They are the
// host's own strings (byte strings on 2.7, text on 3); none is decoded.
#pragma once

#include "host/operations.h"
#include "host/ref.h"

namespace relabel {

struct Names {
  explicit Names(host::Operations& operations) : op(operations.at(1)) {}

 private:
  host::Operations& op;  // first: every member below is made through it, in order

 public:
  // Host modules and the members the run takes from them.
  const host::Ref os = op.text("os"), sys = op.text("sys"), shutil = op.text("shutil");
  const host::Ref xml = op.text("xml"), etree = op.text("etree"), xml_etree = op.text("xml.etree");
  const host::Ref ElementTree = op.text("ElementTree");
  const host::Ref argv = op.text("argv"), split = op.text("split"), path = op.text("path");
  const host::Ref exists = op.text("exists"), makedirs = op.text("makedirs"),
                  join = op.text("join");
  const host::Ref listdir = op.text("listdir"), splitext = op.text("splitext");
  const host::Ref parse = op.text("parse"), getroot = op.text("getroot"), iter = op.text("iter");
  const host::Ref text = op.text("text"), index = op.text("index"), write = op.text("write");
  const host::Ref copy = op.text("copy"), format = op.text("format");
  const host::Ref encoding = op.text("encoding");

  // The run state, in the order of first binding.
  const host::Ref in_dir = op.text("in_dir"), out_dir = op.text("out_dir");
  const host::Ref from_labels = op.text("from_labels"), to_labels = op.text("to_labels");
  const host::Ref jpg_in_dir = op.text("jpg_in_dir"), xml_in_dir = op.text("xml_in_dir");
  const host::Ref jpg_out_dir = op.text("jpg_out_dir"), xml_out_dir = op.text("xml_out_dir");
  const host::Ref names = op.text("names"), num = op.text("num"), count = op.text("count");
  const host::Ref i = op.text("i"), basename = op.text("basename"), ext = op.text("ext");
  const host::Ref xml_in_file = op.text("xml_in_file"), tree = op.text("tree");
  const host::Ref root = op.text("root"), found = op.text("found");
  const host::Ref name = op.text("name");  // also the tag that the pass looks for
  const host::Ref xml_out_file = op.text("xml_out_file");
  const host::Ref jpg_in_file = op.text("jpg_in_file"), jpg_out_file = op.text("jpg_out_file");
  const host::Ref dunder_test = op.text("__test__");

  // Literals.
  const host::Ref separator = op.text("|");
  const host::Ref JPEGImages = op.text("JPEGImages"), Annotations = op.text("Annotations");
  const host::Ref dot_xml = op.text(".xml"), dot_jpg = op.text(".jpg");
  const host::Ref utf_8 = op.text("utf-8");
  const host::Ref renamed_line = op.text("{}/{} {} renamed");
  const host::Ref ignore_line = op.text("{}/{} {} ignore");
  const host::Ref empty_line = op.text("");
  const host::Ref total_line = op.text("total {} files renamed");
  const host::Ref zero = op.integer(0), one = op.integer(1);
  const host::Ref range = op.text("range");
};

}  // namespace relabel
