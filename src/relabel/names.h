// Every name and literal of the run, and the other values prepared before it.
//
// They are made once per run, in the order they stand here, before the first
// step; a failure while making them ends the run at the failure line recorded
// beside them. All are host byte strings; none is decoded.
#pragma once

#include "host/ref.h"
#include "host/run.h"

namespace relabel {

struct Names {
  explicit Names(host::Run& run) : r(run.at(1)) {}

 private:
  host::Run& r;  // first: every member below is made through it, in order

 public:
  // Host modules and the members the run takes from them.
  const host::Ref os = r.text("os"), sys = r.text("sys"), shutil = r.text("shutil");
  const host::Ref xml = r.text("xml"), etree = r.text("etree"), xml_etree = r.text("xml.etree");
  const host::Ref ElementTree = r.text("ElementTree");
  const host::Ref argv = r.text("argv"), split = r.text("split"), path = r.text("path");
  const host::Ref exists = r.text("exists"), makedirs = r.text("makedirs"), join = r.text("join");
  const host::Ref listdir = r.text("listdir"), splitext = r.text("splitext");
  const host::Ref parse = r.text("parse"), getroot = r.text("getroot"), iter = r.text("iter");
  const host::Ref text = r.text("text"), index = r.text("index"), write = r.text("write");
  const host::Ref copy = r.text("copy"), format = r.text("format");
  const host::Ref encoding = r.text("encoding");

  // The run state, in the order of first binding.
  const host::Ref in_dir = r.text("in_dir"), out_dir = r.text("out_dir");
  const host::Ref from_labels = r.text("from_labels"), to_labels = r.text("to_labels");
  const host::Ref jpg_in_dir = r.text("jpg_in_dir"), xml_in_dir = r.text("xml_in_dir");
  const host::Ref jpg_out_dir = r.text("jpg_out_dir"), xml_out_dir = r.text("xml_out_dir");
  const host::Ref names = r.text("names"), num = r.text("num"), count = r.text("count");
  const host::Ref i = r.text("i"), basename = r.text("basename"), ext = r.text("ext");
  const host::Ref xml_in_file = r.text("xml_in_file"), tree = r.text("tree");
  const host::Ref root = r.text("root"), found = r.text("found");
  const host::Ref name = r.text("name");  // also the tag that the pass looks for
  const host::Ref xml_out_file = r.text("xml_out_file");
  const host::Ref jpg_in_file = r.text("jpg_in_file"), jpg_out_file = r.text("jpg_out_file");
  const host::Ref dunder_test = r.text("__test__");

  // Literals.
  const host::Ref separator = r.text("|");
  const host::Ref JPEGImages = r.text("JPEGImages"), Annotations = r.text("Annotations");
  const host::Ref dot_xml = r.text(".xml"), dot_jpg = r.text(".jpg");
  const host::Ref utf_8 = r.text("utf-8");
  const host::Ref renamed_line = r.text("{}/{} {} renamed");
  const host::Ref ignore_line = r.text("{}/{} {} ignore");
  const host::Ref empty_line = r.text("");
  const host::Ref total_line = r.text("total {} files renamed");
  const host::Ref zero = r.integer(0), one = r.integer(1);

  const host::Ref range_name = r.text("range");

  // Taken from the built-in module once for the whole run.
  const host::Ref range = r.at(29).builtin(range_name);
  // The one argument that both label splits receive.
  const host::Ref split_args = r.at(9).tuple({separator});
};

}  // namespace relabel
