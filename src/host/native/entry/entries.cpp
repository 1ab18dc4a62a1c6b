// An entry on the module's own data, step by step as the run's steps do it
// (relabel/pass.cpp), with the values that the steps bind bound at their
// steps, and the document in the module's own tree (plain/plain_tree.h). It runs only
// while nothing can see the run (visibility.h) and everything that the steps
// would call is the host's own (the guards of the native paths, over the very
// objects that the steps would read). Up to the first effect, anything unusual
// gives the entry back to the steps, which redo what was done; after it, a step
// that can't be carried out natively goes to the host's call, as the step
// makes it, once the host's tree is made.
#include "host/native/entry/entries.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <unordered_map>

#include "host/calls.h"
#include "host/failure.h"
#include "host/interpreter.h"
#include "host/labels.h"
#include "host/native/ahead/ahead.h"
#include "host/native/calls/expat_reader.h"
#include "host/native/calls/files.h"
#include "host/native/calls/host_tree.h"
#include "host/native/frames.h"
#include "host/native/guards/guard.h"
#include "host/native/guards/visibility.h"
#include "host/native/interned.h"
#include "host/native/native.h"
#include "host/native/plain/plain_tree.h"
#include "host/observers.h"
#include "host/print.h"
#include "host/versions.h"

namespace host::native {

namespace {

// The guards of what an entry calls: each native path's, and the entry's own.
Guard& guard(int which) {
  static Guard guards[] = {{"entry join", kJoinNames},   {"entry splitext", kSplitextNames},
                           {"entry copy", kCopyNames},   {"entry parse", kParseNames},
                           {"entry write", kWriteNames}, {"entry", kEntryNames}};
  return guards[which];
}

bool exact_texts(PyObject* list) {
  if (!PyList_CheckExact(list)) return false;
  for (Py_ssize_t at = 0; at < PyList_GET_SIZE(list); ++at) {
    if (!is_exact_text(PyList_GET_ITEM(list, at))) return false;
  }
  return true;
}

}  // namespace

// What the steps read through the namespace, as they read it, and the labels
// in the form the entries compare and write them: learnt while no Python code
// runs (lists can change in place only then) and the namespace binds them.
struct OwnEntries::Context {
  std::uint64_t epoch = 0;
  PyObject *os = nullptr, *path = nullptr, *shutil = nullptr, *et = nullptr, *names = nullptr,
           *num = nullptr, *from = nullptr, *to = nullptr, *xml_in_dir = nullptr,
           *xml_out_dir = nullptr, *jpg_in_dir = nullptr, *jpg_out_dir = nullptr;
  std::vector<Ref> held;  // the references that keep the above and the labels
  // The labels of FROM and TO as learnt: a list changed in place (by a thread
  // that appeared, say) holds others.
  std::vector<PyObject*> from_items, to_items;
  PyObject *join = nullptr, *splitext = nullptr, *copy = nullptr, *parse = nullptr,
           *tree_class = nullptr;
  std::vector<std::string> from_bytes;
  std::vector<char> from_usable;
  std::vector<Ref> to_text;  // the text that a replacement becomes, or none where it fails
  std::vector<char> to_usable;
  std::vector<std::string> to_bytes;

  bool still(PyObject* ns, const EntrySteps& s) const {
    return epoch == python_epoch() && PyDict_GetItem(ns, s.os.ptr()) == os &&
           PyDict_GetItem(ns, s.shutil.ptr()) == shutil &&
           PyDict_GetItem(ns, s.ElementTree.ptr()) == et &&
           PyDict_GetItem(ns, s.names.ptr()) == names && PyDict_GetItem(ns, s.num.ptr()) == num &&
           PyDict_GetItem(ns, s.from_labels.ptr()) == from &&
           PyDict_GetItem(ns, s.to_labels.ptr()) == to &&
           PyDict_GetItem(ns, s.xml_in_dir.ptr()) == xml_in_dir &&
           PyDict_GetItem(ns, s.xml_out_dir.ptr()) == xml_out_dir &&
           PyDict_GetItem(ns, s.jpg_in_dir.ptr()) == jpg_in_dir &&
           PyDict_GetItem(ns, s.jpg_out_dir.ptr()) == jpg_out_dir &&
           PyDict_GetItem(PyModule_GetDict(os), s.path.ptr()) == path &&
           same_items(from, from_items) && same_items(to, to_items);
  }

  static bool same_items(PyObject* list, const std::vector<PyObject*>& items) {
    if (PyList_GET_SIZE(list) != static_cast<Py_ssize_t>(items.size())) return false;
    for (std::size_t at = 0; at < items.size(); ++at) {
      if (PyList_GET_ITEM(list, static_cast<Py_ssize_t>(at)) != items[at]) return false;
    }
    return true;
  }

  void keep_items(PyObject* list, std::vector<PyObject*>* items) {
    items->clear();
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(list); ++at) {
      items->push_back(PyList_GET_ITEM(list, at));
      held.push_back(borrow(items->back()));
    }
  }

  // Learns it all anew; false where an entry can't run on the module's own data.
  bool learn(PyObject* ns, const EntrySteps& s) {
    held.clear();
    const auto take = [&](PyObject* in, Handle key) {
      PyObject* value = PyDict_GetItem(in, key.ptr());
      if (value != nullptr) held.push_back(borrow(value));
      return value;
    };
    os = take(ns, s.os);
    shutil = take(ns, s.shutil);
    et = take(ns, s.ElementTree);
    if (!os || !shutil || !et || !PyModule_CheckExact(os) || !PyModule_CheckExact(shutil) ||
        !PyModule_CheckExact(et))
      return false;
    path = take(PyModule_GetDict(os), s.path);
    names = take(ns, s.names);
    num = take(ns, s.num);
    from = take(ns, s.from_labels);
    to = take(ns, s.to_labels);
    xml_in_dir = take(ns, s.xml_in_dir);
    xml_out_dir = take(ns, s.xml_out_dir);
    jpg_in_dir = take(ns, s.jpg_in_dir);
    jpg_out_dir = take(ns, s.jpg_out_dir);
    if (!path || !PyModule_CheckExact(path) || !names || !PyList_CheckExact(names) || !num ||
        !is_exact_integer(num) || !from || !exact_texts(from) || !to || !exact_texts(to) ||
        !xml_in_dir || !is_exact_text(xml_in_dir) || !xml_out_dir || !is_exact_text(xml_out_dir) ||
        !jpg_in_dir || !is_exact_text(jpg_in_dir) || !jpg_out_dir || !is_exact_text(jpg_out_dir))
      return false;
    join = bound(PyModule_GetDict(path), kJoin);
    splitext = bound(PyModule_GetDict(path), kSplitext);
    copy = bound(PyModule_GetDict(shutil), kCopy);
    parse = bound(PyModule_GetDict(et), kParse);
    tree_class = bound(PyModule_GetDict(et), kElementTree);
    if (!join || !splitext || !copy || !parse || !tree_class || !PyType_Check(tree_class))
      return false;
    for (PyObject* function : {join, splitext, copy, parse, tree_class})
      held.push_back(borrow(function));
    keep_items(from, &from_items);
    keep_items(to, &to_items);
    from_bytes.assign(static_cast<std::size_t>(PyList_GET_SIZE(from)), std::string());
    from_usable.assign(from_bytes.size(), 0);
    for (std::size_t at = 0; at < from_bytes.size(); ++at) {
      from_usable[at] = label_bytes(PyList_GET_ITEM(from, at), &from_bytes[at]);
      if (!from_usable[at]) PyErr_Clear();  // at once, as the replacements below
    }
    const auto count = static_cast<std::size_t>(PyList_GET_SIZE(to));
    to_text.clear();
    to_usable.clear();
    to_bytes.assign(count, std::string());
    for (std::size_t at = 0; at < count; ++at) {
      // A replacement that the step refuses (or that the native writer can't
      // write) gives its entries back to the steps.
      Ref text = steal(text_of_label(PyList_GET_ITEM(to, at)));
      std::string scratch;
      const char* data;
      Py_ssize_t size;
      if (text && utf8_of(text.ptr(), &scratch, &data, &size)) {
        to_bytes[at].assign(data, static_cast<std::size_t>(size));
      } else {
        // Cleared at once: the next label's refusal calls the host (repr), which
        // may collect and so run Python code, never with an exception set.
        text = Ref();
        PyErr_Clear();
      }
      to_usable.push_back(text ? 1 : 0);
      to_text.push_back(std::move(text));
    }
    PyErr_Clear();
    epoch = python_epoch();
    return true;
  }

  // Whether each call is the host's own now, with nothing that observes it.
  bool guarded() const {
    PyObject* path_ns = PyModule_GetDict(path);
    PyObject* shutil_ns = PyModule_GetDict(shutil);
    PyObject* et_ns = PyModule_GetDict(et);
    return guard(0).allows(path_ns, kJoin, join) && guard(1).allows(path_ns, kSplitext, splitext) &&
           guard(2).allows(shutil_ns, kCopy, copy) && guard(3).allows(et_ns, kParse, parse) &&
           guard(4).allows(et_ns, kElementTree, tree_class) && opens_as_the_host(et_ns) &&
           guard(5).allows(et_ns, kElementTree, tree_class);
  }
};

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

// (dev, inode) of what is at `path`, following links; or none.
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

}  // namespace

OwnEntries::OwnEntries(PyObject* ns, bool each_entry) : ns_(ns), each_entry_(each_entry) {
  prepare_collector();
}

OwnEntries::~OwnEntries() {
  cancel_ahead();
  if (collector_paused_) resume_collector(collector_was_on_);
}

void OwnEntries::cancel_ahead() {
  if (!ahead_) return;
  ahead_over_ = true;
  ahead_.reset();  // closing every file made ahead: none of them has a name yet
}

bool OwnEntries::give_back(int error) {
  const bool limit = error == ENOSPC || error == EDQUOT || error == EFBIG || error == EMFILE ||
                     error == ENFILE || error == ENOMEM;
  if (!limit || !ahead_) return false;
  cancel_ahead();
  note("entry", true, "given back");
  return true;
}

bool OwnEntries::start_ahead(Py_ssize_t position) {
  ahead_over_ = true;  // once: started here, or never for this run
  const long unbounded = static_cast<long>(std::thread::hardware_concurrency());
  const long workers = std::min(
      kMostThreads, setting("QUORVEL_JOBS", std::min(kMostWorkers, std::max(1L, unbounded))));
  const long window = setting("QUORVEL_AHEAD", 32);
  const Context& cx = *context_;
  const Py_ssize_t count = PyList_GET_SIZE(cx.names);
  // Within a limit of memory, the workers' own (their stacks, their arenas) could
  // make the main thread's allocations fail where one entry at a time doesn't.
  const long descriptors = descriptors_to_spare();
  if (workers < 2 || count - position - 1 < window || !expat_ready() || memory_limited() ||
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
  // Entries whose stem another entry shares are the main thread's.
  shared_stems_.clear();
  std::unordered_map<std::string, int> stems;
  for (Py_ssize_t at = 0; at < count; ++at) {
    Ref root, ext;
    PyObject* entry = PyList_GET_ITEM(cx.names, at);
    if (!is_exact_text(entry) || !split_extension(entry, &root, &ext)) return PyErr_Clear(), false;
    // As a file system that folds case would take it.
    std::string stem = os_bytes(root.ptr());
    for (char& c : stem) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    ++stems[stem];
  }
  for (const auto& [stem, times] : stems) {
    if (times > 1) shared_stems_.insert(stem);
  }
  auto plan = std::make_shared<AheadPlan>();
  plan->from = cx.from_bytes;
  plan->from_usable = cx.from_usable;
  plan->to = cx.to_bytes;
  plan->to_usable = cx.to_usable;
  plan->deepest = std::min(kDeepest, recursion_headroom() - kFramesAround);
  ahead_ = std::make_unique<Ahead>(plan, static_cast<int>(workers),
                                   static_cast<std::size_t>(window), descriptors);
  if (!ahead_->started()) {
    ahead_.reset();
    return false;
  }
  ahead_over_ = false;
  next_offer_ = position + 1;
  return true;
}

void OwnEntries::offer_ahead(Py_ssize_t position) {
  try {
    offer_more(position);
  } catch (const std::bad_alloc&) {
    // Out of memory of the module's own: the work ahead ends, not the run.
    PyErr_Clear();
    cancel_ahead();
    ahead_over_ = true;
  }
}

void OwnEntries::offer_more(Py_ssize_t position) {
  if (!ahead_ && (ahead_over_ || !start_ahead(position))) return;
  const Context& cx = *context_;
  const Py_ssize_t count = PyList_GET_SIZE(cx.names);
  next_offer_ = std::max(next_offer_, position + 1);
  for (; next_offer_ < count && ahead_->room(); ++next_offer_) {
    PyObject* entry = PyList_GET_ITEM(cx.names, next_offer_);
    Ref root, ext;
    if (!is_exact_text(entry) || !split_extension(entry, &root, &ext)) {
      PyErr_Clear();
      continue;
    }
    const Ref document = steal(PySequence_Concat(root.ptr(), steps_.dot_xml.ptr()));
    const Ref image = steal(PySequence_Concat(root.ptr(), steps_.dot_jpg.ptr()));
    std::string stem = os_bytes(root.ptr());
    for (char& c : stem) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!document || !image || shared_stems_.count(stem)) {
      PyErr_Clear();
      continue;
    }
    AheadJob job;
    job.position = static_cast<std::size_t>(next_offer_);
    job.xml_in = os_bytes(Ref(steal(join_texts(cx.xml_in_dir, document.ptr()))).ptr());
    job.xml_out = os_bytes(Ref(steal(join_texts(cx.xml_out_dir, document.ptr()))).ptr());
    job.jpg_in = os_bytes(Ref(steal(join_texts(cx.jpg_in_dir, image.ptr()))).ptr());
    job.jpg_out = os_bytes(Ref(steal(join_texts(cx.jpg_out_dir, image.ptr()))).ptr());
    PyErr_Clear();
    if (job.xml_in.empty() || job.xml_out.empty() || job.jpg_in.empty() || job.jpg_out.empty())
      continue;
    ahead_->offer(std::move(job));
  }
}

bool OwnEntries::ready(const EntrySteps& s) {
  try {
    return learnt(s);
  } catch (const std::bad_alloc&) {
    // Out of memory of the module's own, before the entry: its steps do it.
    PyErr_Clear();
    cancel_ahead();
    context_.reset();
    return false;
  }
}

bool OwnEntries::learnt(const EntrySteps& s) {
  steps_ = s;
  if (anything_can_see()) return false;
  // The first entry's steps bind the names in their order; the entries after
  // it only rebind them. What an entry adds to is exactly the host's integer.
  PyObject* count = PyDict_GetItem(ns_, s.count.ptr());
  if (PyDict_GetItem(ns_, s.tree.ptr()) == nullptr || !count || !is_exact_integer(count))
    return false;
  if (!context_) context_ = std::make_unique<Context>();
  if (!context_->still(ns_, s)) {
    // The entries' state is made with what it was relabeled with, first.
    cancel_ahead();
    if (!settle()) fail(s.split);
    if (!context_->learn(ns_, s)) {
      context_.reset();
      return false;
    }
  }
  return context_->guarded();
}

bool OwnEntries::run(const EntrySteps& s) {
  if (!ready(s)) {
    cancel_ahead();
    note("entry", false, nullptr);
    return false;
  }
  PyObject* position = PyDict_GetItem(ns_, s.i.ptr());
  const Py_ssize_t i =
      position && is_integer(position) ? PyNumber_AsSsize_t(position, nullptr) : -1;
  PyErr_Clear();
  if (i < 0 || i >= PyList_GET_SIZE(context_->names) ||
      !is_exact_text(PyList_GET_ITEM(context_->names, i))) {
    cancel_ahead();
    return false;
  }
  AheadDone ahead;
  const bool taken = ahead_ && ahead_->offered(static_cast<std::size_t>(i));
  if (taken) ahead = ahead_->take(static_cast<std::size_t>(i));
  const bool retired = taken && ahead.carried_out;
  // Where the workers leave nearly every entry to this thread (a second run into
  // the same OUT, whose destinations are all there), they only cost: they stop.
  ahead_taken_ += taken;
  ahead_left_ += taken && !retired;
  if (ahead_taken_ >= 64 && ahead_left_ * 10 > ahead_taken_ * 9) cancel_ahead();
  const Ref entry = borrow(PyList_GET_ITEM(context_->names, i));
  bool done;
  try {
    done = carry_out(s, entry.ptr(), retired ? &ahead : nullptr);
  } catch (const std::bad_alloc&) {
    // Out of memory of the module's own: before the entry's first effect, its
    // steps redo it (the work ahead gone first); after it, the run ends there
    // as the host's would.
    retiring_ = nullptr;
    if (!effects_begun_) {
      done = false;
    } else {
      PyErr_NoMemory();
      fail(step_);
    }
  }
  if (!done) cancel_ahead();
  note("entry", done, retired ? "ahead" : nullptr);
  // Offered once the entry's line is out: the entries done ahead of the last line
  // are never more than the window.
  if (done) offer_ahead(i);
  return done;
}

void OwnEntries::fail(int line) {
  stop_here();
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "quorvel: an entry failed without an exception");
  throw Failure{line};
}

void OwnEntries::stop_here() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // OUT as the sequential run leaves it at this step: of the entry being
  // retired, nothing that is not named yet; of the entries after it, nothing.
  if (retiring_) {
    retiring_->document.drop();
    retiring_->image.drop();
    retiring_ = nullptr;
  }
  cancel_ahead();
  if (settle()) {
    PyErr_Restore(type, value, traceback);
  } else {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
}

bool OwnEntries::carry_out(const EntrySteps& s, PyObject* entry, AheadDone* done) {
  const Context& cx = *context_;
  // The worker's files, named each at its step.
  retiring_ = done;
  const auto bind = [&](Handle name, PyObject* value, int line) {
    step_ = line;
    if (value == nullptr || PyDict_SetItem(ns_, name.ptr(), value) < 0) fail(line);
  };
  step_ = s.split;
  effects_begun_ = false;
  // A signal that came since the last step is the host's at this step.
  if (PyErr_CheckSignals() < 0) fail(s.split);

  Ref basename, ext;
  if (!split_extension(entry, &basename, &ext)) fail(s.split);
  bind(s.basename, basename.ptr(), s.split);
  bind(s.ext, ext.ptr(), s.split);
  const Ref document_name = steal(PySequence_Concat(basename.ptr(), s.dot_xml.ptr()));
  if (!document_name) fail(s.join_xml_in);
  const Ref xml_in_file = steal(join_texts(cx.xml_in_dir, document_name.ptr()));
  bind(s.xml_in_file, xml_in_file.ptr(), s.join_xml_in);

  // A file reached through a link, or a file of more than one name, may be one
  // that the work ahead made or reads: the work ahead goes before this thread
  // meets any of the entry's files.
  if (!done && ahead_) {
    const Ref out_doc = steal(join_texts(cx.xml_out_dir, document_name.ptr()));
    const Ref image_name = steal(PySequence_Concat(basename.ptr(), s.dot_jpg.ptr()));
    const Ref jpg_in = image_name ? steal(join_texts(cx.jpg_in_dir, image_name.ptr())) : Ref();
    const Ref jpg_out = image_name ? steal(join_texts(cx.jpg_out_dir, image_name.ptr())) : Ref();
    PyErr_Clear();
    if (!out_doc || !jpg_in || !jpg_out || linked(os_bytes(xml_in_file.ptr())) ||
        linked(os_bytes(out_doc.ptr())) || linked(os_bytes(jpg_in.ptr())) ||
        linked(os_bytes(jpg_out.ptr())))
      cancel_ahead();
  }

  // The document, read and relabeled in the module's own tree: nothing of it
  // has an effect, so the steps can redo all of it where anything is unusual.
  const Ref in_path = os_path_of(xml_in_file.ptr());
  std::string data;
  std::shared_ptr<PlainTree> tree;
  bool changed = false;
  int last_name = -1;
  std::string written;
  if (done) {
    tree = done->tree;
    changed = done->changed;
    last_name = done->last_name;
  } else {
    tree = std::make_shared<PlainTree>();
    // A tree deeper than the host's frames allow goes to the steps: 2.7's iter
    // and every host's writer recurse once per level.
    const int deepest = std::min(kDeepest, recursion_headroom() - kFramesAround);
    const auto read = [&] {
      return read_document(os_path_chars(in_path), &data) ||
             (give_back(errno) && read_document(os_path_chars(in_path), &data));
    };
    if (!in_path || !read() || !tree->read(data, false) || tree->depth() > deepest ||
        !tree->relabel(cx.from_bytes, cx.from_usable, cx.to_usable, &changed, &last_name) ||
        (changed && !tree->write(cx.to_bytes, deepest, &written))) {
      retiring_ = nullptr;
      return false;
    }
  }
  bind(s.found, Py_False, s.reset_found);
  if (changed) bind(s.found, Py_True, s.found_one);

  // From here on the entry is this one: its tree is the run's, made when
  // something can look.
  tree_ = tree;
  unsettled_ = true;
  // No collection while the state is the module's own: the collector runs the
  // callbacks of what it collects, which could look at the run.
  if (!collector_paused_) {
    collector_was_on_ = pause_collector();
    collector_paused_ = true;
  }
  if (last_name >= 0) {
    name_tree_ = tree;
    name_node_ = last_name;
    name_unbound_ = true;
  }

  // A step that the native path can't carry out goes to the host's call, with
  // the work ahead gone first: nothing of it meets the host's call.
  const auto host_copy = [&](PyObject* src, PyObject* dst, int line) {
    cancel_ahead();
    if (!settle()) fail(line);
    python_may_have_run();
    const Handle args[] = {src, dst};
    if (!Ref(steal(invoke(cx.copy, args, 2, Keyword{})))) fail(line);
  };
  // Where the native copy meets a limit, the work ahead gives back what it holds
  // and the copy is made again.
  const auto copied = [&](PyObject* src, PyObject* dst) {
    const Ref from = os_path_of(src), to = os_path_of(dst);
    if (!from || !to) return false;
    for (bool again = true;; again = false) {
      bool created;
      if (copy_data(os_path_chars(from), os_path_chars(to), false, &created) &&
          copy_mode(os_path_chars(from), os_path_chars(to), created))
        return true;
      if (!again || !give_back(errno)) return false;
    }
  };
  const auto print_progress = [&](Handle literal, int line) {
    PyObject* position = PyDict_GetItem(ns_, s.i.ptr());
    const Ref shown = position ? steal(PyNumber_Add(position, s.one.ptr())) : Ref();
    const Ref text =
        shown ? steal(PyObject_CallMethodObjArgs(literal.ptr(), s.format.ptr(), shown.ptr(), cx.num,
                                                 basename.ptr(), nullptr))
              : Ref();
    if (!text || !print_line(text.ptr())) fail(line);
    // A thread that appeared while the line was written sees the run from then
    // on: what was done ahead goes, the image of this entry included, and the
    // image is copied as one entry at a time copies it.
    if (a_thread_appeared()) {
      cancel_ahead();
      if (done) done->image.drop();
    }
  };
  // A file that a worker made, named at its step: false, with nothing of the
  // entry's made ahead left (the work after it given back first where a limit
  // stood in the way), where this thread must make it.
  const auto named = [&](UnnamedFile AheadDone::*file) {
    if (!done || !(done->*file).held()) return false;
    if ((done->*file).name()) return true;
    give_back(errno);
    done->document.drop();
    done->image.drop();
    retiring_ = done = nullptr;
    return false;
  };

  const Ref xml_out_file = steal(join_texts(cx.xml_out_dir, document_name.ptr()));
  if (!xml_out_file) fail(changed ? s.join_xml_out_renamed : s.join_xml_out_ignored);
  effects_begun_ = true;
  if (changed) {
    PyObject* count = PyDict_GetItem(ns_, s.count.ptr());
    const Ref more = count ? steal(PyNumber_Add(count, s.one.ptr())) : Ref();
    bind(s.count, more.ptr(), s.count_up);
    bind(s.xml_out_file, xml_out_file.ptr(), s.join_xml_out_renamed);
    step_ = s.write_document;
    if (!named(&AheadDone::document)) {
      const Ref out_path = os_path_of(xml_out_file.ptr());
      const int deepest = std::min(kDeepest, recursion_headroom() - kFramesAround);
      const auto wrote = [&] {
        return write_document(os_path_chars(out_path), written) ||
               (give_back(errno) && write_document(os_path_chars(out_path), written));
      };
      if (!out_path || (written.empty() && !tree->write(cx.to_bytes, deepest, &written)) ||
          !wrote()) {
        cancel_ahead();
        if (!settle()) fail(s.write_document);
        python_may_have_run();
        PyObject* host_tree = PyDict_GetItem(ns_, s.tree.ptr());
        const Handle args[] = {xml_out_file};
        const Keyword keyword{s.encoding, s.utf_8};
        const Ref method =
            kBindsMethods && host_tree ? steal(PyObject_GetAttr(host_tree, s.write.ptr())) : Ref();
        const Ref result = !host_tree ? Ref()
                           : kBindsMethods
                               ? (method ? steal(invoke(method.ptr(), args, 1, keyword)) : Ref())
                               : steal(invoke_method(host_tree, s.write.ptr(), args, 1, keyword));
        if (!result) fail(s.write_document);
      }
    }
    print_progress(s.renamed_line, s.print_renamed);
  } else {
    bind(s.xml_out_file, xml_out_file.ptr(), s.join_xml_out_ignored);
    step_ = s.copy_document;
    if (!named(&AheadDone::document) && !copied(xml_in_file.ptr(), xml_out_file.ptr()))
      host_copy(xml_in_file.ptr(), xml_out_file.ptr(), s.copy_document);
    print_progress(s.ignore_line, s.print_ignore);
  }

  const Ref image_name = steal(PySequence_Concat(basename.ptr(), s.dot_jpg.ptr()));
  if (!image_name) fail(s.join_jpg_in);
  const Ref jpg_in_file = steal(join_texts(cx.jpg_in_dir, image_name.ptr()));
  bind(s.jpg_in_file, jpg_in_file.ptr(), s.join_jpg_in);
  const Ref jpg_out_file = steal(join_texts(cx.jpg_out_dir, image_name.ptr()));
  bind(s.jpg_out_file, jpg_out_file.ptr(), s.join_jpg_out);
  step_ = s.copy_image;
  if (!named(&AheadDone::image) && !copied(jpg_in_file.ptr(), jpg_out_file.ptr()))
    host_copy(jpg_in_file.ptr(), jpg_out_file.ptr(), s.copy_image);
  retiring_ = nullptr;
  if (each_entry_ && !settle()) fail(s.copy_image);
  return true;
}

bool OwnEntries::settle() {
  if (!unsettled_) return true;
  const Context& cx = *context_;
  const EntrySteps& s = steps_;
  PyObject* et_ns = PyModule_GetDict(cx.et);
  Ref name_element;
  const bool name_here = name_unbound_ && name_tree_ == tree_;
  const Ref root = tree_->host_tree(et_ns, cx.to_text, name_here ? name_node_ : -1, &name_element);
  const Ref tree = root ? steal(new_element_tree(cx.tree_class, root.ptr())) : Ref();
  if (!tree) return false;
  if (name_unbound_ && !name_here) {
    const Ref other = name_tree_->host_tree(et_ns, cx.to_text, name_node_, &name_element);
    if (!other) return false;
  }
  if (name_unbound_ && !name_element) {
    PyErr_SetString(PyExc_SystemError, "quorvel: no element for the name");
    return false;
  }
  // Made first, then bound: nothing runs between the bindings.
  if (PyDict_SetItem(ns_, s.tree.ptr(), tree.ptr()) < 0 ||
      PyDict_SetItem(ns_, s.root.ptr(), root.ptr()) < 0 ||
      (name_unbound_ && PyDict_SetItem(ns_, s.name.ptr(), name_element.ptr()) < 0))
    return false;
  unsettled_ = name_unbound_ = false;
  tree_.reset();
  name_tree_.reset();
  name_node_ = -1;
  if (collector_paused_) {
    collector_paused_ = false;
    resume_collector(collector_was_on_);
  }
  return true;
}

}  // namespace host::native
