#include "host/native/entry/schedule.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "host/interpreter.h"
#include "host/native/calls/expat_reader.h"
#include "host/native/calls/host_tree.h"
#include "host/native/frames.h"
#include "host/native/native.h"
#include "host/versions.h"

namespace host::native {

namespace {

// A setting of the environment as a count, or `otherwise`.
long setting(const char* name, long otherwise) {
  const char* text = std::getenv(name);
  char* end = nullptr;
  const long value = text && *text ? std::strtol(text, &end, 10) : 0;
  return text && *text && end && *end == '\0' && value > 0 ? value : otherwise;
}

// The workers by default: the machine's cores, up to where measurement shows no
// further gain (BENCHMARKS.md).
constexpr long kMostWorkers = 8;
// And whatever the setting, no more than this many.
constexpr long kMostThreads = 64;
// The entries offered at once, by default (QUORVEL_AHEAD).
constexpr long kWindow = 32;
// The workers stop where, of this many entries taken from them at least, they
// left more than nine in ten to this thread (a second run into the same OUT,
// whose destinations are all there).
constexpr long kTakenBeforeJudging = 64;
constexpr long kLeftOfTen = 9;

// Whether `a` and `b` are the same file (device and inode), following links:
// false where either can't be looked at.
bool same_file(const std::string& a, const std::string& b) {
  struct stat one, other;
  return stat(a.c_str(), &one) == 0 && stat(b.c_str(), &other) == 0 && one.st_dev == other.st_dev &&
         one.st_ino == other.st_ino;
}

// Whether what is at `path` is a link, or a file of more than one name.
bool linked(const std::string& path) {
  struct stat status;
  return path.empty() ||
         (lstat(path.c_str(), &status) == 0 &&
          (S_ISLNK(status.st_mode) || (S_ISREG(status.st_mode) && status.st_nlink > 1)));
}

bool real_folder(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string os_bytes(PyObject* path) {
  const Ref bytes = os_path_of(path);
  return bytes ? std::string(os_path_chars(bytes)) : std::string();
}

// The hash of an entry's stem (its bytes) as a file system that folds case
// would take it.
std::size_t folded_stem_hash(std::string stem) {
  for (char& c : stem) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return std::hash<std::string>{}(stem);
}

// What join_texts(folder, name) starts with, for a name that isn't absolute,
// as the operating system takes it: false where the folder's path can't be.
bool folder_prefix(PyObject* folder, std::string* prefix) {
  const Ref bytes = os_path_of(folder);
  if (!bytes) return false;
  *prefix = os_path_chars(bytes);
  if (!prefix->empty() && prefix->back() != '/') *prefix += '/';
  return true;
}

}  // namespace

AheadSchedule::~AheadSchedule() { cancel(); }

void AheadSchedule::cancel() {
  if (state_ != AheadState::kRunning) return;
  state_ = AheadState::kOver;
  pool_.reset();
  entries_.clear();  // closing every file made ahead: none of them has a name yet
}

bool AheadSchedule::give_back(int error) {
  const bool limit = error == ENOSPC || error == EDQUOT || error == EFBIG || error == EMFILE ||
                     error == ENFILE || error == ENOMEM;
  if (!limit || !running()) return false;
  cancel();
  note("entry", true, "given back");
  return true;
}

AheadDone AheadSchedule::take(std::size_t position) {
  AheadDone done;
  if (!running() || !pool_->offered(position)) return done;
  pool_->take(position);
  const auto entry = entries_.find(position);
  done = std::move(entry->second.done);
  entries_.erase(entry);
  budget_->release(done.descriptors());
  ++taken_;
  left_ += done.outcome == WorkerOutcome::kLeft;
  if (taken_ >= kTakenBeforeJudging && left_ * 10 > taken_ * kLeftOfTen) cancel();
  return done;
}

void AheadSchedule::before_own_files(const Context& cx, const EntrySteps& s, PyObject* basename,
                                     PyObject* document, PyObject* xml_in_file) {
  if (!running()) return;
  const Ref out_doc = steal(join_texts(cx.xml_out_dir, document));
  const Ref image_name = steal(PySequence_Concat(basename, s.dot_jpg.ptr()));
  const Ref jpg_in = image_name ? steal(join_texts(cx.jpg_in_dir, image_name.ptr())) : Ref();
  const Ref jpg_out = image_name ? steal(join_texts(cx.jpg_out_dir, image_name.ptr())) : Ref();
  PyErr_Clear();
  if (!out_doc || !jpg_in || !jpg_out || linked(os_bytes(xml_in_file)) ||
      linked(os_bytes(out_doc.ptr())) || linked(os_bytes(jpg_in.ptr())) ||
      linked(os_bytes(jpg_out.ptr())))
    cancel();
}

bool AheadSchedule::start(const Context& cx, Py_ssize_t position) {
  state_ = AheadState::kOver;  // once: started here, or never for this run
  const long unbounded = static_cast<long>(std::thread::hardware_concurrency());
  const long workers = std::min(
      kMostThreads, setting("QUORVEL_JOBS", std::min(kMostWorkers, std::max(1L, unbounded))));
  const long window = setting("QUORVEL_AHEAD", kWindow);
  const Py_ssize_t count = PyList_GET_SIZE(cx.names);
  // Within a limit of memory, the workers' own (their stacks, their arenas) could
  // make the main thread's allocations fail where one entry at a time doesn't.
  const long descriptors = descriptors_to_spare();
  const Expat* expat = host_expat();
  if (workers < 2 || count - position - 1 < window || expat == nullptr || memory_limited() ||
      descriptors < 2 * kDescriptorsOfAnEntry)
    return false;
  // OUT's folders are folders of their own: nothing that a worker makes there
  // is anything that the run reads.
  const std::string xml_in = os_bytes(cx.xml_in_dir), xml_out = os_bytes(cx.xml_out_dir),
                    jpg_in = os_bytes(cx.jpg_in_dir), jpg_out = os_bytes(cx.jpg_out_dir);
  if (xml_out.empty() || jpg_out.empty() || !real_folder(xml_out) || !real_folder(jpg_out) ||
      same_file(xml_out, jpg_out) || same_file(xml_out, xml_in) || same_file(xml_out, jpg_in) ||
      same_file(jpg_out, xml_in) || same_file(jpg_out, jpg_in))
    return false;
  // The entries' paths are made from the folders' bytes and the stems': the
  // host encodes a file name character by character, so they are the bytes of
  // the paths that the steps join.
  if (!folder_prefix(cx.xml_in_dir, &folders_.xml_in) ||
      !folder_prefix(cx.xml_out_dir, &folders_.xml_out) ||
      !folder_prefix(cx.jpg_in_dir, &folders_.jpg_in) ||
      !folder_prefix(cx.jpg_out_dir, &folders_.jpg_out))
    return false;
  // Entries whose stem another entry shares are the main thread's. Their stems
  // are told by hash, 8 bytes an entry while the listing is looked at: a hash
  // that two stems share sends both entries to the main thread too, which
  // carries out any entry.
  std::vector<std::size_t> stems;
  stems.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t at = 0; at < count; ++at) {
    Ref root, ext;
    PyObject* entry = PyList_GET_ITEM(cx.names, at);
    if (!is_exact_text(entry) || !split_extension(entry, &root, &ext)) return PyErr_Clear(), false;
    stems.push_back(folded_stem_hash(os_bytes(root.ptr())));
  }
  std::sort(stems.begin(), stems.end());
  shared_stems_.clear();
  for (std::size_t at = 1; at < stems.size(); ++at) {
    if (stems[at] == stems[at - 1] && (shared_stems_.empty() || shared_stems_.back() != stems[at]))
      shared_stems_.push_back(stems[at]);
  }
  plan_ = std::make_unique<AheadPlan>(AheadPlan{
      cx.labels, *expat, kHostWriter, std::min(kDeepest, recursion_headroom() - kFramesAround)});
  budget_ = std::make_unique<DescriptorBudget>(descriptors);
  pool_ =
      std::make_unique<OrderedPool>(static_cast<int>(workers), static_cast<std::size_t>(window));
  if (!pool_->started()) {
    pool_.reset();
    return false;
  }
  state_ = AheadState::kRunning;
  next_offer_ = position + 1;
  return true;
}

void AheadSchedule::offer_after(const Context& cx, Py_ssize_t position) {
  try {
    offer_more(cx, position);
  } catch (const std::bad_alloc&) {
    // Out of memory of the module's own: the work ahead ends, not the run.
    PyErr_Clear();
    cancel();
    state_ = AheadState::kOver;
  }
}

void AheadSchedule::offer_more(const Context& cx, Py_ssize_t position) {
  if (state_ == AheadState::kOver || (state_ == AheadState::kNotStarted && !start(cx, position)))
    return;
  const Py_ssize_t count = PyList_GET_SIZE(cx.names);
  next_offer_ = std::max(next_offer_, position + 1);
  // Entries are offered a quarter of the window at a time, so that a worker
  // woken for them finds more than one.
  if (!pool_->room(std::max<std::size_t>(1, pool_->window() / 4))) return;
  for (; next_offer_ < count && pool_->room(); ++next_offer_) {
    PyObject* entry = PyList_GET_ITEM(cx.names, next_offer_);
    Ref root, ext;
    if (!is_exact_text(entry) || !split_extension(entry, &root, &ext)) {
      PyErr_Clear();
      continue;
    }
    const Ref stem_bytes = os_path_of(root.ptr());
    if (!stem_bytes) continue;
    const std::string stem = os_path_chars(stem_bytes);
    if (std::binary_search(shared_stems_.begin(), shared_stems_.end(), folded_stem_hash(stem)))
      continue;
    // An absolute name is joined as it stands.
    const auto path = [&](const std::string& folder, const char* extension) {
      return (stem.empty() || stem[0] != '/' ? folder : std::string()) + stem + extension;
    };
    AheadJob job;
    job.position = static_cast<std::size_t>(next_offer_);
    job.xml_in = path(folders_.xml_in, ".xml");
    job.xml_out = path(folders_.xml_out, ".xml");
    job.jpg_in = path(folders_.jpg_in, ".jpg");
    job.jpg_out = path(folders_.jpg_out, ".jpg");
    const std::size_t at = job.position;
    AheadEntry& offered =
        entries_.emplace(at, AheadEntry{plan_.get(), budget_.get(), std::move(job), AheadDone()})
            .first->second;
    try {
      pool_->offer(at, {&AheadEntry::run, &offered});
    } catch (...) {
      entries_.erase(at);
      throw;
    }
  }
}

}  // namespace host::native
