// The workers of the work ahead. Nothing here touches a host object, the host's
// allocator or its lock: the host's expat is reached through the table that
// the interpreter's thread found, with the C library's allocator.
#include "host/native/ahead/ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "host/native/calls/files.h"
#include "host/native/plain/plain_tree.h"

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
  const Descriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.open()) return false;
  bool copied = fstat(in.get(), &status) == 0 && S_ISREG(status.st_mode);
  for (off_t offset = 0; copied;) {
    const ssize_t sent = sendfile(out, in.get(), &offset, 1 << 23);
    if (sent == 0) break;
    copied = sent > 0;
  }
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
  auto tree = std::make_shared<PlainTree>();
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
  UnnamedFile document, picture;
  if (!document.make(job.xml_out, job.position) || !picture.make(job.jpg_out, job.position) ||
      !(done.changed ? write_all(document.fd(), written) : copy_into(job.xml_in, document.fd())) ||
      !copy_into(job.jpg_in, picture.fd()))
    return done;
  done.document = std::move(document);
  done.image = std::move(picture);
  done.tree = std::move(tree);
  done.carried_out = true;
  return done;
}

// The descriptors left for the main thread below the process's limit.
constexpr long kMainThreadsMargin = 16;

}  // namespace

long descriptors_to_spare() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const long most = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1L << 20)
                        ? 1L << 20
                        : static_cast<long>(limit.rlim_cur);
  // Those open now, counted in the process's table of them.
  long open_now = 0;
  if (DIR* table = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(table)) open_now += entry->d_name[0] != '.';
    closedir(table);
    --open_now;  // the table's own
  } else {
    for (int fd = 0; fd < most && fd < 4096; ++fd) open_now += fcntl(fd, F_GETFD) != -1;
  }
  return most - open_now - kMainThreadsMargin;
}

bool memory_limited() {
  struct rlimit space, data;
  return getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY ||
         getrlimit(RLIMIT_DATA, &data) != 0 || data.rlim_cur != RLIM_INFINITY;
}

UnnamedFile::~UnnamedFile() { drop(); }

UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept : fd_(std::move(other.fd_)) {
  path_.swap(other.path_);
  temporary_.swap(other.temporary_);
}

UnnamedFile& UnnamedFile::operator=(UnnamedFile&& other) noexcept {
  if (this != &other) {
    drop();
    fd_ = std::move(other.fd_);
    path_.swap(other.path_);
    temporary_.swap(other.temporary_);
  }
  return *this;
}

bool UnnamedFile::make(const std::string& path, std::size_t position) {
  drop();
  path_ = path;
  fd_ = Descriptor(open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd_.open() && errno != EMFILE && errno != ENFILE && errno != ENOSPC && errno != EDQUOT &&
      errno != ENOMEM) {
    // A file system that can't make a file without a name (NFS, FUSE).
    temporary_ = temporary_name(path, position);
    fd_ = Descriptor(open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd_.open()) temporary_.clear();
  }
  return fd_.open();
}

bool UnnamedFile::name() {
  if (!fd_.open()) {
    errno = EBADF;
    return false;
  }
  bool named;
  if (temporary_.empty()) {
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_.get());
    named = linkat(AT_FDCWD, self, AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0;
  } else {
    named = renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0;
    if (named) temporary_.clear();
  }
  const int error = errno;
  if (!named) {
    drop();
    errno = error;
    return false;
  }
  if (fd_.close()) return true;
  // A write that failed only now (a file system that reports it at the close):
  // the file is not whole.
  const int late = errno;
  unlink(path_.c_str());
  errno = late;
  return false;
}

void UnnamedFile::drop() {
  fd_.close();
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

struct Ahead::Shared {
  Shared(std::shared_ptr<const AheadPlan> plan, std::size_t window, long descriptors)
      : plan(std::move(plan)), window(window), descriptors(descriptors) {}

  // An entry offered and not taken: what a worker made of it, once it is done.
  // Made when the entry is offered, so that a worker never allocates under the lock.
  struct Slot {
    bool ready = false;
    AheadDone done;
  };

  const std::shared_ptr<const AheadPlan> plan;
  const std::size_t window;
  const long descriptors;  // the most that the work ahead may hold at once
  long held = 0;           // the descriptors held: by workers, and by entries done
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
      bool room;  // for the descriptors of an entry, below the margin
      {
        std::unique_lock<std::mutex> locked(lock);
        work_offered.wait(locked, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        room = held + kDescriptorsOfAnEntry <= descriptors;
        if (room) held += kDescriptorsOfAnEntry;
      }
      AheadDone result;
      if (room) {
        try {
          result = carry_out(*plan, job);
        } catch (...) {
          result = AheadDone();  // out of memory: nothing done that stays
        }
      }
      {
        const std::lock_guard<std::mutex> locked(lock);
        if (room) held -= kDescriptorsOfAnEntry - result.document.held() - result.image.held();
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

Ahead::Ahead(std::shared_ptr<const AheadPlan> plan, int workers, std::size_t window,
             long descriptors)
    : shared_(std::make_unique<Shared>(std::move(plan), window, descriptors)) {
  try {
    for (int k = 0; k < workers; ++k) shared_->workers.emplace_back([this] { shared_->work(); });
  } catch (...) {
    // No thread to be had (a limit of the process): none of them, then.
    shared_->stop();
  }
}

Ahead::~Ahead() {
  shared_->stop();
  shared_->slots.clear();  // closing the files of the entries not taken
}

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
  shared_->held -= result.document.held() + result.image.held();
  return result;
}

bool Ahead::holds() const {
  const std::lock_guard<std::mutex> held(shared_->lock);
  return !shared_->slots.empty();
}

}  // namespace host::native
