// The workers of the work ahead. Nothing here touches a host object, the host's
// allocator or its lock: the host's expat is reached through the table that
// the interpreter's thread found, with the C library's allocator.
#include "host/native/ahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "host/native/files.h"
#include "host/native/own_tree.h"

namespace host::native {

namespace {

// Whether nothing at all is at `path`, not even a link that points nowhere.
bool nothing_at(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// The temporary name of a file on its way to `path`: in its folder, and ending
// in neither of the extensions the run writes, so that neither this run nor
// a later one would take it for a document or an image.
std::string temporary_name(const std::string& path, std::size_t position) {
  return path + ".quorvel-" + std::to_string(getpid()) + "-" + std::to_string(position) +
         "-partial";
}

// `document` as a new file at `path`, created as the host's writer creates one.
bool write_new(const std::string& path, const std::string& document) {
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) return false;
  bool written = true;
  for (std::size_t done = 0; written && done < document.size();) {
    const ssize_t wrote = ::write(out, document.data() + done, document.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    written = wrote > 0;
    if (written) done += static_cast<std::size_t>(wrote);
  }
  const bool closed = close(out) == 0;
  if (written && closed) return true;
  unlink(path.c_str());
  return false;
}

// A copy of `source` as a new file at `path`, as the host's copy makes it.
bool copy_new(const std::string& source, const std::string& path) {
  bool created = false;
  if (copy_data(source.c_str(), path.c_str(), false, &created) &&
      copy_mode(source.c_str(), path.c_str(), created))
    return true;
  if (created) unlink(path.c_str());
  return false;
}

// The file at `from` renamed to `to`, where nothing is.
bool put_in_place(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  unlink(from.c_str());
  return false;
}

// One entry, all of it or nothing.
AheadDone carry_out(const AheadPlan& plan, const AheadJob& job) {
  AheadDone done;
  if (!nothing_at(job.xml_out) || !nothing_at(job.jpg_out)) return done;
  std::string data;
  auto tree = std::make_shared<OwnTree>();
  if (!read_document(job.xml_in.c_str(), &data) || !tree->read(data, true) ||
      tree->depth() > plan.deepest ||
      !tree->relabel(plan.from, plan.from_usable, plan.to_usable, &done.changed, &done.last_name))
    return done;
  std::string written;
  if (done.changed && !tree->write(plan.to, plan.deepest, &written)) return done;
  // The image must copy too: where it can't, the main thread meets what the
  // sequential run meets there, after the document and its line.
  struct stat image;
  if (stat(job.jpg_in.c_str(), &image) != 0 || !S_ISREG(image.st_mode)) return done;
  const std::string document = temporary_name(job.xml_out, job.position);
  const std::string picture = temporary_name(job.jpg_out, job.position);
  if (!(done.changed ? write_new(document, written) : copy_new(job.xml_in, document))) return done;
  if (!copy_new(job.jpg_in, picture)) {
    unlink(document.c_str());
    return done;
  }
  if (!put_in_place(document, job.xml_out)) {
    unlink(picture.c_str());
    return done;
  }
  done.made.push_back(job.xml_out);
  if (!put_in_place(picture, job.jpg_out)) {
    undo(done);
    done.made.clear();
    return done;
  }
  done.made.push_back(job.jpg_out);
  done.tree = std::move(tree);
  done.carried_out = true;
  return done;
}

}  // namespace

void undo(const AheadDone& done) {
  for (const std::string& path : done.made) unlink(path.c_str());
}

struct Ahead::Shared {
  explicit Shared(std::shared_ptr<const AheadPlan> plan, std::size_t window)
      : plan(std::move(plan)), window(window) {}

  const std::shared_ptr<const AheadPlan> plan;
  const std::size_t window;
  mutable std::mutex lock;
  std::condition_variable changed;
  std::deque<AheadJob> jobs;              // offered, not begun
  std::set<std::size_t> offered;          // offered and not taken
  std::map<std::size_t, AheadDone> done;  // finished and not taken
  bool stopping = false;
  std::vector<std::thread> workers;

  void work() {
    // Signals are the interpreter's, on its own thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      AheadJob job;
      {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      AheadDone result;
      try {
        result = carry_out(*plan, job);
      } catch (...) {
        result = AheadDone();  // out of memory: nothing done that stays
      }
      {
        const std::lock_guard<std::mutex> held(lock);
        done.emplace(job.position, std::move(result));
      }
      changed.notify_all();
    }
  }
};

Ahead::Ahead(std::shared_ptr<const AheadPlan> plan, int workers, std::size_t window)
    : shared_(std::make_unique<Shared>(std::move(plan), window)) {
  for (int k = 0; k < workers; ++k) shared_->workers.emplace_back([this] { shared_->work(); });
}

Ahead::~Ahead() {
  {
    const std::lock_guard<std::mutex> held(shared_->lock);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  for (std::thread& worker : shared_->workers) worker.join();
  shared_->workers.clear();
}

bool Ahead::room() const {
  const std::lock_guard<std::mutex> held(shared_->lock);
  return !shared_->stopping && shared_->offered.size() < shared_->window;
}

void Ahead::offer(AheadJob job) {
  {
    const std::lock_guard<std::mutex> held(shared_->lock);
    shared_->offered.insert(job.position);
    shared_->jobs.push_back(std::move(job));
  }
  shared_->changed.notify_one();
}

bool Ahead::offered(std::size_t position) const {
  const std::lock_guard<std::mutex> held(shared_->lock);
  return shared_->offered.count(position) > 0;
}

AheadDone Ahead::take(std::size_t position) {
  std::unique_lock<std::mutex> held(shared_->lock);
  shared_->changed.wait(held, [&] { return shared_->done.count(position) > 0; });
  AheadDone result = std::move(shared_->done[position]);
  shared_->done.erase(position);
  shared_->offered.erase(position);
  return result;
}

void Ahead::undo_all() {
  {
    const std::lock_guard<std::mutex> held(shared_->lock);
    shared_->stopping = true;
    shared_->jobs.clear();
  }
  shared_->changed.notify_all();
  for (std::thread& worker : shared_->workers) worker.join();
  shared_->workers.clear();
  for (const auto& [position, result] : shared_->done) undo(result);
  shared_->done.clear();
  shared_->offered.clear();
}

}  // namespace host::native
