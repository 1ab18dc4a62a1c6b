// Each entry looked at on a worker, by the rules of the command's own look
// (labels.py, prediction.py), which decide what is said of it: an entry is
// added up only where the command would say nothing of it alone.
#include "documents/survey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

namespace documents {

namespace {

// An element `name` where a label names an object's class (labels.py's CLASSES).
bool of_a_class(const Facts::Name& name) {
  return !name.root && (name.parent == "object" || name.parent == "part");
}

// The descriptor of a folder of OUT that the run makes anew.
constexpr int kMadeAnew = -2;

// Whether nothing at all stands at `name` in the folder `out` of OUT (not even
// a link to nothing), so that the run writes a new file there; nothing stands
// in a folder that the run makes anew.
bool nothing_at(int out, const std::string& name) {
  struct stat st;
  return out == kMadeAnew ||
         (out >= 0 && ::fstatat(out, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
          errno == ENOENT);
}

// What an entry that is added up adds.
struct Addition {
  std::vector<std::pair<const std::string*, std::size_t>> held;  // text: elements
  std::vector<std::size_t> matched;                              // of each label mapped
  bool changed = false;
  int changes = 0;
  std::uint64_t image_size = 0;
};

// `labels`: every document read is added up.
Outcome look_at_names(int folder, const std::string& name, const Reader& reader, Facts* facts) {
  host::native::PlainTree tree;
  return read_document(folder, name, reader, &tree, facts) ? Outcome::kAddedUp : Outcome::kLeft;
}

void add_names(const Facts& facts, Sums* sums) {
  for (const auto& name : facts.names) ++sums->places[{name.text, name.parent, name.root}];
  ++sums->entries;
}

// `check`: an entry that goes through the run plainly is added up: its
// document read and relabeled with no label that stops the run, by itself, or
// outside <object> and <part>, its rewriting's changes plain to tell, its image
// a regular file that can be read, nothing at its files' places in OUT (whose
// folders, where they stand, take new files: the command has seen to that).
Outcome look_at_entry(int folder, const std::string& name, int image_folder,
                      const std::string* image, int documents_out, int images_out,
                      const Mapping& mapping,
                      const std::unordered_map<std::string, std::size_t>& mapped,
                      const Reader& reader, Facts* facts, Addition* addition) {
  host::native::PlainTree tree;
  if (!read_document(folder, name, reader, &tree, facts)) return Outcome::kLeft;
  const auto given = [&] {
    return facts->written_too || write_as_read(tree, reader, facts) ? Outcome::kGiven
                                                                    : Outcome::kLeft;
  };
  if (image == nullptr) return given();
  addition->matched.assign(mapping.labels.size(), 0);
  bool added = true;
  for (const auto& name : facts->names) {
    if (name.text.empty()) continue;
    auto same = std::find_if(addition->held.begin(), addition->held.end(),
                             [&](const auto& one) { return *one.first == name.text; });
    if (same == addition->held.end())
      addition->held.emplace_back(&name.text, 1);
    else
      ++same->second;
    const auto found = mapped.find(name.text);
    if (found == mapped.end()) continue;
    ++addition->matched[found->second];
    addition->changed = true;
    added = added && mapping.plain[found->second] && of_a_class(name);
  }
  if (addition->changed) {
    if (!write_as_read(tree, reader, facts)) return Outcome::kLeft;
    addition->changes = facts->same ? 0 : plain_changes(facts->data, facts->written);
    added = added && addition->changes >= 0;
  }
  struct stat st;
  added = added && ::fstatat(image_folder, image->c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) &&
          ::faccessat(image_folder, image->c_str(), R_OK, 0) == 0 &&
          nothing_at(documents_out, name) && nothing_at(images_out, *image);
  if (!added) return given();
  addition->image_size = static_cast<std::uint64_t>(st.st_size);
  return Outcome::kAddedUp;
}

void add_entry(std::size_t at, const Facts& facts, const Addition& addition, Sums* sums) {
  ++sums->entries;
  for (const auto& one : addition.held) {
    auto& counts = sums->held[*one.first];
    counts.first += one.second;
    ++counts.second;
  }
  if (addition.changed) {
    ++sums->rewritten;
    for (std::size_t k = 0; k < addition.matched.size(); ++k) {
      sums->elements[k] += addition.matched[k];
      sums->documents[k] += addition.matched[k] != 0;
    }
    for (int kind = 0; kind < kChanges; ++kind) {
      if (!(addition.changes & (1 << kind))) continue;
      ++sums->changes[kind];
      sums->first[kind] = std::min(sums->first[kind], at);
    }
    sums->only_labels += addition.changes == 0;
    sums->sizes.push_back(facts.same ? facts.data.size() : facts.written.size());
  } else {
    ++sums->copied;
    sums->sizes.push_back(facts.data.size());
  }
  sums->sizes.push_back(addition.image_size);
}

// A folder opened to look in, closed on every path.
class Folder {
 public:
  explicit Folder(const std::string& path)
      : fd_(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  // A folder of OUT: kMadeAnew where the run makes it.
  explicit Folder(const std::optional<std::string>& path)
      : fd_(path ? Folder(*path).release() : kMadeAnew) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

void Sums::add(const Sums& other) {
  entries += other.entries;
  for (const auto& place : other.places) places[place.first] += place.second;
  rewritten += other.rewritten;
  copied += other.copied;
  only_labels += other.only_labels;
  for (std::size_t k = 0; k < elements.size(); ++k) {
    elements[k] += other.elements[k];
    documents[k] += other.documents[k];
  }
  for (const auto& text : other.held) {
    auto& counts = held[text.first];
    counts.first += text.second.first;
    counts.second += text.second.second;
  }
  for (int kind = 0; kind < kChanges; ++kind) {
    changes[kind] += other.changes[kind];
    first[kind] = std::min(first[kind], other.first[kind]);
  }
  sizes.insert(sizes.end(), other.sizes.begin(), other.sizes.end());
}

Survey survey(const Folders& folders, const std::vector<std::string>& documents,
              const std::vector<std::string>& images, const Mapping* mapping, int jobs,
              const Reader& reader) {
  Survey survey;
  // Where a folder can't be opened, nothing in it can be read: each entry is left
  // (or given, for a folder of OUT).
  const Folder folder(folders.documents), image_in(folders.images);
  const Folder documents_out(folders.documents_out), images_out(folders.images_out);
  survey.outcomes.assign(documents.size(), Outcome::kLeft);
  survey.facts.resize(documents.size());
  std::unordered_map<std::string, std::size_t> mapped;
  if (mapping != nullptr) {
    for (std::size_t k = mapping->labels.size(); k-- > 0;) {
      if (mapping->usable[k]) mapped[mapping->labels[k]] = k;
    }
  }
  const std::size_t workers = static_cast<std::size_t>(std::max(1, jobs));
  std::vector<Sums> sums(std::min(workers, std::max<std::size_t>(documents.size(), 1)));
  for (auto& each : sums) {
    each.elements.resize(mapping != nullptr ? mapping->labels.size() : 0);
    each.documents.resize(each.elements.size());
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&](Sums* mine) {
    for (std::size_t at; (at = next.fetch_add(1)) < documents.size();) {
      Facts facts;  // kept only where given
      Addition addition;
      Outcome outcome = Outcome::kLeft;
      try {
        outcome = mapping == nullptr
                      ? look_at_names(folder.fd(), documents[at], reader, &facts)
                      : look_at_entry(folder.fd(), documents[at], image_in.fd(),
                                      images.empty() ? nullptr : &images[at], documents_out.fd(),
                                      images_out.fd(), *mapping, mapped, reader, &facts, &addition);
      } catch (...) {
        outcome = Outcome::kLeft;  // the command's own reading says what it can
      }
      if (outcome == Outcome::kAddedUp) {
        try {
          if (mapping == nullptr)
            add_names(facts, mine);
          else
            add_entry(at, facts, addition, mine);
        } catch (...) {
          failed = true;  // the sums may hold the entry in part: none of them count
        }
      }
      if (outcome == Outcome::kGiven) survey.facts[at] = std::move(facts);
      survey.outcomes[at] = outcome;
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t k = 1; k < sums.size(); ++k) {
    try {
      threads.emplace_back(work, &sums[k]);
    } catch (...) {
      break;  // no thread (or no memory) to spare: fewer do it all
    }
  }
  work(&sums[0]);
  for (auto& thread : threads) thread.join();
  if (failed) throw std::bad_alloc();
  survey.sums = std::move(sums[0]);
  for (std::size_t k = 1; k < sums.size(); ++k) survey.sums.add(sums[k]);
  return survey;
}

}  // namespace documents
