// The entries of a listing looked at on worker threads, as `labels` and `check`
// look at them (survey.cpp): each entry's document read once, as the run reads
// it, and for `check` its image looked at with a stat. What the command would
// only add up is added up here; the command is given the facts of an entry
// only where it has something to say of it, or reads the entry itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "documents/changes.h"
#include "documents/reading.h"

namespace documents {

// The labels that `check` maps: those of FROM at their first positions, in
// order, in UTF-8.
struct Mapping {
  std::vector<std::string> labels;
  // A label that a document's text can be (one that the host's text of it is);
  // a plain one: the run replaces it, by another label, so that a document that
  // holds it only under <object> and <part> is only added up.
  std::vector<char> usable, plain;
};

// The folders that the entries are looked up in (paths as the operating
// system takes them, each opened once): IN's, and for `check` those of OUT that
// stand already (none for one that the run makes anew, where nothing can stand
// in the way of its files).
struct Folders {
  std::string documents, images;
  std::optional<std::string> documents_out, images_out;
};

// What became of an entry.
enum class Outcome : char {
  kAddedUp,  // it is in the sums: nothing to say of it alone
  kGiven,    // its facts are given to the command, which says something of it
  kLeft,     // the command's own reading reads it
};

// What the entries added up come to.
struct Sums {
  std::size_t entries = 0;
  // For `labels`: the elements `name` by text (empty for none), the tag of
  // their parent and whether they are the root (the parent then empty).
  std::map<std::tuple<std::string, std::string, bool>, std::size_t> places;
  // For `check`: the documents that the run would rewrite and copy, and of
  // those rewritten, those where nothing but the labels changes.
  std::size_t rewritten = 0, copied = 0, only_labels = 0;
  // Of each label mapped: the elements replaced, and the documents that hold it.
  std::vector<std::size_t> elements, documents;
  // Of each text of the documents: its elements, and the documents that hold it.
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> held;
  // Of each kind of change by rewriting: the documents, and the first entry's
  // position (npos for none).
  std::size_t changes[kChanges] = {};
  std::size_t first[kChanges] = {std::string::npos, std::string::npos};
  // The bytes of each file that the run would write.
  std::vector<std::uint64_t> sizes;

  void add(const Sums& other);
};

struct Survey {
  std::vector<Outcome> outcomes;
  std::vector<Facts> facts;  // of each entry given (the others' stay empty)
  Sums sums;
};

// The survey of the entries whose documents are `documents` (names in
// `folders.documents`): for `labels` (no `mapping`) every document read is
// added up; for `check`, where `images` (the entries' images, in the same
// order) are given, those that go through the run plainly, with nothing at
// their files' places in OUT; without `images`, every document read is given,
// with the host's writer's bytes. Up to `jobs` threads (this one among them)
// look, each reading and writing by `reader`.
Survey survey(const Folders& folders, const std::vector<std::string>& documents,
              const std::vector<std::string>& images, const Mapping* mapping, int jobs,
              const Reader& reader);

}  // namespace documents
