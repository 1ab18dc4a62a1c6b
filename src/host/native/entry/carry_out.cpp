#include "host/native/entry/carry_out.h"

#include <cerrno>

#include "host/calls.h"
#include "host/failure.h"
#include "host/interpreter.h"
#include "host/native/calls/expat_reader.h"
#include "host/native/calls/files.h"
#include "host/native/calls/host_tree.h"
#include "host/native/frames.h"
#include "host/native/guards/visibility.h"
#include "host/native/native.h"
#include "host/native/plain/whole_file.h"
#include "host/observers.h"
#include "host/print.h"
#include "host/versions.h"

namespace host::native {

namespace {

// The deepest tree written here: 2.7's iter and every host's writer recurse
// once per level, within the frames the host has left.
int deepest_here() { return std::min(kDeepest, recursion_headroom() - kFramesAround); }

}  // namespace

void stop_at_failure(const EntryRoom& room) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Of the entries after the failing one, nothing.
  room.ahead.cancel();
  if (room.unmade.settle(room.ns, room.cx, room.s)) {
    PyErr_Restore(type, value, traceback);
  } else {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
}

void EntryRun::fail(int line) {
  // Of the entry being retired, nothing that is not named yet.
  if (done_) {
    done_->undo();
    done_ = nullptr;
  }
  stop_at_failure(r_);
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "quorvel: an entry failed without an exception");
  throw Failure{line};
}

void EntryRun::bind(Handle name, PyObject* value, int line) {
  step_ = line;
  if (value == nullptr || PyDict_SetItem(r_.ns, name.ptr(), value) < 0) fail(line);
}

bool EntryRun::read_here(PyObject* xml_in_file) {
  const Ref in_path = os_path_of(xml_in_file);
  const Expat* expat = host_expat();
  std::string data;
  tree_ = std::make_shared<PlainTree>();
  // A tree deeper than the host's frames allow goes to the steps.
  const int deepest = deepest_here();
  const auto read = [&] {
    return read_document(os_path_chars(in_path), &data) ||
           (r_.ahead.give_back(errno) && read_document(os_path_chars(in_path), &data));
  };
  return in_path && expat && read() && tree_->read(data, *expat, kHostMemory) &&
         tree_->depth() <= deepest && tree_->relabel(r_.cx.labels, &changed_, &last_name_) &&
         (!changed_ || tree_->write(r_.cx.labels.to, deepest, kHostWriter, &written_));
}

// Where the native copy meets a limit, the work ahead gives back what it holds
// and the copy is made again.
bool EntryRun::copied(PyObject* src, PyObject* dst) {
  const Ref from = os_path_of(src), to = os_path_of(dst);
  if (!from || !to) return false;
  for (bool again = true;; again = false) {
    bool created;
    if (copy_data(os_path_chars(from), os_path_chars(to), false, &created) &&
        copy_mode(os_path_chars(from), os_path_chars(to), created))
      return true;
    if (!again || !r_.ahead.give_back(errno)) return false;
  }
}

// A step that the native path can't carry out goes to the host's call, with the
// work ahead gone first: nothing of it meets the host's call.
void EntryRun::host_copy(PyObject* src, PyObject* dst, int line) {
  sent_to_host_ = true;
  r_.ahead.cancel();
  if (!r_.unmade.settle(r_.ns, r_.cx, r_.s)) fail(line);
  python_may_have_run();
  const Handle args[] = {src, dst};
  if (!Ref(steal(invoke(r_.cx.copy, args, 2, Keyword{})))) fail(line);
}

void EntryRun::write_document_step(PyObject* xml_out_file) {
  const EntrySteps& s = r_.s;
  step_ = s.write_document;
  if (finished(&AheadDone::document)) return;
  const Ref out_path = os_path_of(xml_out_file);
  const int deepest = deepest_here();
  const auto wrote = [&] {
    return write_document(os_path_chars(out_path), written_) ||
           (r_.ahead.give_back(errno) && write_document(os_path_chars(out_path), written_));
  };
  if (out_path &&
      (!written_.empty() || tree_->write(r_.cx.labels.to, deepest, kHostWriter, &written_)) &&
      wrote())
    return;
  sent_to_host_ = true;
  r_.ahead.cancel();
  if (!r_.unmade.settle(r_.ns, r_.cx, s)) fail(s.write_document);
  python_may_have_run();
  PyObject* host_tree = PyDict_GetItem(r_.ns, s.tree.ptr());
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

void EntryRun::print_progress(Handle literal, const LineFormat& plain, int line,
                              PyObject* basename) {
  const EntrySteps& s = r_.s;
  PyObject* position = PyDict_GetItem(r_.ns, s.i.ptr());
  Ref text = position ? steal(plain.line(position, r_.cx.num, basename)) : Ref();
  if (!text && position) {
    const Ref shown = steal(PyNumber_Add(position, s.one.ptr()));
    text = shown ? steal(PyObject_CallMethodObjArgs(literal.ptr(), s.format.ptr(), shown.ptr(),
                                                    r_.cx.num, basename, nullptr))
                 : Ref();
  }
  if (!text || !print_line(text.ptr())) fail(line);
  // A thread that appeared while the line was written sees the run from then
  // on: what was done ahead goes, the image of this entry included, and the
  // image is copied as one entry at a time copies it.
  if (a_thread_appeared()) {
    r_.ahead.cancel();
    if (done_) done_->image.drop();
  }
}

// A file that a worker prepared, finished at its step: false where this thread
// must carry the step out, with nothing of the entry's made ahead left where
// finishing it failed (the work after it given back first where a limit stood
// in the way).
bool EntryRun::finished(AheadFile AheadDone::*file) {
  if (!done_ || !(done_->*file).held()) return false;
  if ((done_->*file).finish()) return true;
  r_.ahead.give_back(errno);
  done_->undo();
  done_ = nullptr;
  return false;
}

EntryOutcome EntryRun::carry_out(PyObject* entry) {
  const EntrySteps& s = r_.s;
  const Context& cx = r_.cx;
  step_ = s.split;
  effects_ = Effects::kNone;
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

  // The document, read and relabeled in a plain tree: nothing of it has an
  // effect, so the steps can redo all of it where anything is unusual.
  if (done_) {
    tree_ = done_->tree;
    changed_ = done_->changed;
    last_name_ = done_->last_name;
    written_ = std::move(done_->written);
  } else {
    r_.ahead.before_own_files(cx, s, basename.ptr(), document_name.ptr(), xml_in_file.ptr());
    if (!read_here(xml_in_file.ptr())) return EntryOutcome::kGivenBack;
  }
  bind(s.found, Py_False, s.reset_found);
  if (changed_) bind(s.found, Py_True, s.found_one);

  // From here on the entry is this one: its tree is the run's, made when
  // something can look.
  r_.unmade.hold(tree_, last_name_);

  const Ref xml_out_file = steal(join_texts(cx.xml_out_dir, document_name.ptr()));
  if (!xml_out_file) fail(changed_ ? s.join_xml_out_renamed : s.join_xml_out_ignored);
  effects_ = Effects::kBegun;
  if (changed_) {
    PyObject* count = PyDict_GetItem(r_.ns, s.count.ptr());
    const Ref more = count ? steal(PyNumber_Add(count, s.one.ptr())) : Ref();
    bind(s.count, more.ptr(), s.count_up);
    bind(s.xml_out_file, xml_out_file.ptr(), s.join_xml_out_renamed);
    write_document_step(xml_out_file.ptr());
    print_progress(s.renamed_line, cx.renamed_line, s.print_renamed, basename.ptr());
  } else {
    bind(s.xml_out_file, xml_out_file.ptr(), s.join_xml_out_ignored);
    step_ = s.copy_document;
    if (!finished(&AheadDone::document) && !copied(xml_in_file.ptr(), xml_out_file.ptr()))
      host_copy(xml_in_file.ptr(), xml_out_file.ptr(), s.copy_document);
    print_progress(s.ignore_line, cx.ignore_line, s.print_ignore, basename.ptr());
  }

  const Ref image_name = steal(PySequence_Concat(basename.ptr(), s.dot_jpg.ptr()));
  if (!image_name) fail(s.join_jpg_in);
  const Ref jpg_in_file = steal(join_texts(cx.jpg_in_dir, image_name.ptr()));
  bind(s.jpg_in_file, jpg_in_file.ptr(), s.join_jpg_in);
  const Ref jpg_out_file = steal(join_texts(cx.jpg_out_dir, image_name.ptr()));
  bind(s.jpg_out_file, jpg_out_file.ptr(), s.join_jpg_out);
  step_ = s.copy_image;
  if (!finished(&AheadDone::image) && !copied(jpg_in_file.ptr(), jpg_out_file.ptr()))
    host_copy(jpg_in_file.ptr(), jpg_out_file.ptr(), s.copy_image);
  done_ = nullptr;
  if (r_.each_entry && !r_.unmade.settle(r_.ns, cx, s)) fail(s.copy_image);
  return sent_to_host_ ? EntryOutcome::kSentToHost : EntryOutcome::kDone;
}

}  // namespace host::native
