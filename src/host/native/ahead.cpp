// The workers of the work ahead. Nothing here touches a host object, the host's
// allocator or its lock: the host's expat is reached through the table that
// the interpreter's thread found, with the C library's allocator.
#include "host/native/ahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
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

// Whether `path` is a regular file of one name, reached without a link.
bool plain_source(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
}

// The temporary name of a file on its way to `path`, where the file system can't
// make a file without a name: in its folder, and ending in neither of the
// extensions the run writes, so that neither this run nor a later one would take
// it for a document or an image.
std::string temporary_name(const std::string& path, std::size_t position) {
  return path + ".quorvel-" + std::to_string(getpid()) + "-" + std::to_string(position) +
         "-partial";
}

// The folder of `path`.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A new file on its way to `path`: open for writing, without a name in the
// folder of `path` until it is put in place (or, where the file system can't do
// that, under a temporary name there). Made with mode 0666 less the umask, as
// the host's calls make a file.
class NewFile {
 public:
  NewFile(const std::string& path, std::size_t position) : path_(path) {
    fd_ = open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      temporary_ = temporary_name(path, position);
      fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
  }
  ~NewFile() {
    if (fd_ >= 0) close(fd_);
    if (!temporary_.empty()) unlink(temporary_.c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int fd() const { return fd_; }

  // The whole file put at its path, where nothing is; false, leaving nothing
  // there, otherwise.
  bool put_in_place() {
    bool placed;
    if (temporary_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      placed = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0;
    } else {
      placed =
          renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0;
      if (placed) temporary_.clear();
    }
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    if (placed && !closed) unlink(path_.c_str());
    return placed && closed;
  }

 private:
  std::string path_, temporary_;
  int fd_ = -1;
};

// `document` into the new file.
bool write_all(int out, const std::string& document) {
  for (std::size_t done = 0; done < document.size();) {
    const ssize_t wrote = ::write(out, document.data() + done, document.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// A copy of `source` into the new file, as the host's copy makes it: the bytes,
// then the mode bits of a second look at the source.
bool copy_into(const std::string& source, int out) {
  struct stat status;
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  bool copied = fstat(in, &status) == 0 && S_ISREG(status.st_mode);
  for (off_t offset = 0; copied;) {
    const ssize_t sent = sendfile(out, in, &offset, 1 << 23);
    if (sent == 0) break;
    copied = sent > 0;
  }
  close(in);
  return copied && stat(source.c_str(), &status) == 0 && fchmod(out, status.st_mode & 07777) == 0;
}

// One entry, all of it or nothing.
AheadDone carry_out(const AheadPlan& plan, const AheadJob& job) {
  AheadDone done;
  // Sources reached through links, or of more than one name, are the main
  // thread's: they may be files that the run makes.
  if (!nothing_at(job.xml_out) || !nothing_at(job.jpg_out) || !plain_source(job.xml_in) ||
      !plain_source(job.jpg_in))
    return done;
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
  done.made.reserve(2);
  NewFile document(job.xml_out, job.position), picture(job.jpg_out, job.position);
  if (document.fd() < 0 || picture.fd() < 0 ||
      !(done.changed ? write_all(document.fd(), written) : copy_into(job.xml_in, document.fd())) ||
      !copy_into(job.jpg_in, picture.fd()) || !document.put_in_place())
    return done;
  done.made.push_back(job.xml_out);  // (reserved: nothing is allocated once a file is in place)
  if (!picture.put_in_place()) {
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

  // An entry offered and not taken: what a worker made of it, once it is done.
  // Made when the entry is offered, so that a worker never allocates under the lock.
  struct Slot {
    bool ready = false;
    AheadDone done;
  };

  const std::shared_ptr<const AheadPlan> plan;
  const std::size_t window;
  mutable std::mutex lock;
  std::condition_variable work_offered;  // the workers wait on it
  std::condition_variable work_done;     // the main thread waits on it
  std::deque<AheadJob> jobs;             // offered, not begun
  std::map<std::size_t, Slot> slots;     // offered, not taken
  bool stopping = false;
  std::vector<std::thread> workers;

  void work() noexcept {
    // Signals are the interpreter's, on its own thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      AheadJob job;
      {
        std::unique_lock<std::mutex> held(lock);
        work_offered.wait(held, [&] { return stopping || !jobs.empty(); });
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
        Slot& slot = slots.find(job.position)->second;
        slot.done = std::move(result);
        slot.ready = true;
      }
      work_done.notify_one();
    }
  }

  // Stops the workers and waits for them, each done with its entry.
  void stop() {
    {
      const std::lock_guard<std::mutex> held(lock);
      stopping = true;
      jobs.clear();
    }
    work_offered.notify_all();
    for (std::thread& worker : workers) worker.join();
    workers.clear();
  }
};

Ahead::Ahead(std::shared_ptr<const AheadPlan> plan, int workers, std::size_t window)
    : shared_(std::make_unique<Shared>(std::move(plan), window)) {
  try {
    for (int k = 0; k < workers; ++k) shared_->workers.emplace_back([this] { shared_->work(); });
  } catch (...) {
    // No thread to be had (a limit of the process): none of them, then.
    shared_->stop();
  }
}

Ahead::~Ahead() { shared_->stop(); }

bool Ahead::started() const { return !shared_->workers.empty(); }

bool Ahead::room() const {
  const std::lock_guard<std::mutex> held(shared_->lock);
  return !shared_->stopping && shared_->slots.size() < shared_->window;
}

void Ahead::offer(AheadJob job) {
  {
    const std::lock_guard<std::mutex> held(shared_->lock);
    const std::size_t position = job.position;
    shared_->jobs.push_back(std::move(job));
    try {
      shared_->slots.emplace(position, Shared::Slot());
    } catch (...) {
      shared_->jobs.pop_back();
      throw;
    }
  }
  shared_->work_offered.notify_one();
}

bool Ahead::offered(std::size_t position) const {
  const std::lock_guard<std::mutex> held(shared_->lock);
  return shared_->slots.count(position) > 0;
}

AheadDone Ahead::take(std::size_t position) {
  std::unique_lock<std::mutex> held(shared_->lock);
  const auto slot = shared_->slots.find(position);  // offered: it is there
  shared_->work_done.wait(held, [&] { return slot->second.ready; });
  AheadDone result = std::move(slot->second.done);
  shared_->slots.erase(slot);
  return result;
}

void Ahead::undo_all() {
  shared_->stop();
  for (const auto& [position, slot] : shared_->slots) {
    if (slot.ready) undo(slot.done);
  }
  shared_->slots.clear();
}

}  // namespace host::native
