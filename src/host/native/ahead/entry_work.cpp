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

// What a worker finds at a destination.
enum class Destination {
  kNothing,  // not even a link that points nowhere: a new file goes there
  kFile,     // a regular file of one name: the one that the step writes in place
  kOther,    // anything else, or what can't be looked at: the main thread's
};

Destination destination_at(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0)
    return errno == ENOENT ? Destination::kNothing : Destination::kOther;
  return S_ISREG(status.st_mode) && status.st_nlink == 1 ? Destination::kFile : Destination::kOther;
}

// Whether `path` is a regular file of one name, reached without a link, as
// `status` says.
bool plain_source(const std::string& path, struct stat* status) {
  return lstat(path.c_str(), status) == 0 && S_ISREG(status->st_mode) && status->st_nlink == 1;
}

// The mode bits that the host's copy sets on its destination once the bytes
// are there, the source's, as the look at it before it was read saw them (a
// file system that waits on each request answers a look after a read anew),
// set on the new file `out`. (A file there that holds the bytes already gets
// them at its step: SameFile::set_mode.)
bool mode_into(const struct stat& source, int out) {
  return fchmod(out, source.st_mode & 07777) == 0;
}

// The document's file: a new one, or the one there where it holds `bytes`
// already (the document as written, or the source's own bytes for a copy);
// otherwise the main thread writes it in place, from `bytes`. False where
// the entry is the main thread's after all.
bool prepare_document(const AheadJob& job, Destination at, const struct stat& source, bool changed,
                      std::string&& bytes, AheadDone* done) {
  AheadFile& file = done->document;
  if (at == Destination::kNothing)
    return file.made.make(job.xml_out, job.position) && write_all(file.made.fd(), bytes) &&
           (changed || mode_into(source, file.made.fd())) && file.made.written();
  if (file.same.holds(job.xml_out, bytes)) {
    if (!changed) file.same.set_mode(source.st_mode);
    return true;
  }
  if (changed) done->written = std::move(bytes);
  return true;
}

// The image's file, the same way, from the source.
bool prepare_image(const AheadJob& job, Destination at, AheadDone* done) {
  AheadFile& file = done->image;
  struct stat status;
  const Descriptor in(open(job.jpg_in.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.open() || fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (at == Destination::kNothing)
    return file.made.make(job.jpg_out, job.position) && send_all(in.get(), file.made.fd()) &&
           mode_into(status, file.made.fd()) && file.made.written();
  if (file.same.holds_copy_of(job.jpg_out, in.get())) file.same.set_mode(status.st_mode);
  return true;
}

// One entry, all of it or nothing.
AheadDone carry_out(const AheadPlan& plan, const AheadJob& job) {
  AheadDone done;
  // Sources reached through links, or of more than one name, are the main
  // thread's: they may be files that the run makes; so are destinations that
  // are anything but nothing or a plain file. Where files are made under
  // temporary names, what is at a destination shows when its file is named,
  // which never replaces anything: it isn't looked at ahead, a request that
  // such a file system answers over the network, until a naming met
  // something there.
  const bool look = UnnamedFile::worth_looking_first();
  const Destination document_at = look ? destination_at(job.xml_out) : Destination::kNothing;
  const Destination image_at = look ? destination_at(job.jpg_out) : Destination::kNothing;
  struct stat document_source, image_source;
  if (document_at == Destination::kOther || image_at == Destination::kOther ||
      !plain_source(job.xml_in, &document_source) || !plain_source(job.jpg_in, &image_source))
    return done;
  std::string data;
  auto tree = std::make_shared<PlainTree>();
  if (!read_document(job.xml_in.c_str(), &data) || !tree->read(data, plan.expat, kCLibraryMemory) ||
      tree->depth() > plan.deepest || !tree->relabel(plan.labels, &done.changed, &done.last_name))
    return done;
  std::string written;
  if (done.changed && !tree->write(plan.labels.to, plan.deepest, plan.writer, &written))
    return done;
  // The image must copy too (it is a plain source): where it can't, the main
  // thread meets what the sequential run meets there, after the document and
  // its line.
  if (!prepare_document(job, document_at, document_source, done.changed,
                        done.changed ? std::move(written) : std::move(data), &done) ||
      !prepare_image(job, image_at, &done))
    return AheadDone();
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
  entry.budget->release(kDescriptorsOfAnEntry - entry.done.descriptors());
}

}  // namespace host::native
