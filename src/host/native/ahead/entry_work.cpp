// A worker's work on one entry of the work ahead: all of it or nothing, with
// plain bytes in and plain bytes out. Nothing here touches a host object, the
// host's allocator or its lock: the host's expat is reached through the table
// that the interpreter's thread found, with the C library's allocator.
#include "host/native/ahead/entry_work.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/native/plain/descriptor.h"
#include "host/native/plain/whole_file.h"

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

// A copy of `source` into the new file, as the host's copy makes it: the bytes,
// then the mode bits of a second look at the source.
bool copy_into(const std::string& source, int out) {
  struct stat status;
  const Descriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.open()) return false;
  bool copied = fstat(in.get(), &status) == 0 && S_ISREG(status.st_mode);
  return copied && send_all(in.get(), out) && stat(source.c_str(), &status) == 0 &&
         fchmod(out, status.st_mode & 07777) == 0;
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
  if (!read_document(job.xml_in.c_str(), &data) || !tree->read(data, plan.expat, kCLibraryMemory) ||
      tree->depth() > plan.deepest || !tree->relabel(plan.labels, &done.changed, &done.last_name))
    return done;
  std::string written;
  if (done.changed && !tree->write(plan.labels.to, plan.deepest, plan.writer, &written))
    return done;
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
  done.outcome = WorkerOutcome::kMade;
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

bool DescriptorBudget::reserve(long count) {
  const std::lock_guard<std::mutex> locked(lock_);
  if (held_ + count > most_) return false;
  held_ += count;
  return true;
}

void DescriptorBudget::release(long count) {
  const std::lock_guard<std::mutex> locked(lock_);
  held_ -= count;
}

void AheadEntry::run(void* argument) noexcept {
  auto& entry = *static_cast<AheadEntry*>(argument);
  // Room for the descriptors of an entry, below the margin; where there is
  // none, the entry is the main thread's, untouched.
  if (!entry.budget->reserve(kDescriptorsOfAnEntry)) return;
  try {
    entry.done = carry_out(*entry.plan, entry.job);
  } catch (...) {
    entry.done = AheadDone();  // out of memory: nothing done that stays
  }
  entry.budget->release(kDescriptorsOfAnEntry - entry.done.files_held());
}

}  // namespace host::native
