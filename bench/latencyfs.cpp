// Storage where every request waits: a FUSE file system that passes each request through to
// a backing folder after a fixed delay, as a network file system's round trip does, and
// counts the requests by kind.
//
//   latencyfs BACKING MOUNTPOINT [--delay-us N] [--timeout SECONDS] [--threads N]
//             [--counts FILE] [--trace FILE]
//
// It serves requests on --threads threads (64), so that concurrent requests overlap as they
// do on a network file system; each request waits --delay-us microseconds (0) before it is
// carried out. The kernel keeps names and attributes for --timeout seconds (1), negative
// lookups too. Like network file systems it has no O_TMPFILE (an open with it fails with
// EOPNOTSUPP; the kernel asks once), no server-side copy and no extended attributes.
// It runs until an unmount (or SIGTERM or SIGINT, on which it unmounts), then writes each
// kind's count, a line "KIND N", to --counts (standard error without it), and the most
// requests in flight at once ("in-flight-max"). --trace writes a line per request: its kind
// and the path of its inode, with the name it names there for a lookup, create, rename...
// Built by bench/run.py (Debian's libfuse3-dev and fuse3); run as root.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The kinds of request, as counted.
enum Kind {
  kLookup,
  kForget,
  kGetattr,
  kSetattr,
  kReadlink,
  kMknod,
  kMkdir,
  kUnlink,
  kRmdir,
  kSymlink,
  kRename,
  kLink,
  kOpen,
  kRead,
  kWrite,
  kFlush,
  kRelease,
  kFsync,
  kOpendir,
  kReaddir,
  kReleasedir,
  kFsyncdir,
  kStatfs,
  kCreate,
  kKinds
};
const char* const kNames[kKinds] = {
    "lookup",  "forget",  "getattr", "setattr", "readlink",   "mknod",    "mkdir",  "unlink",
    "rmdir",   "symlink", "rename",  "link",    "open",       "read",     "write",  "flush",
    "release", "fsync",   "opendir", "readdir", "releasedir", "fsyncdir", "statfs", "create"};

std::atomic<unsigned long long> counts[kKinds];
std::atomic<int> in_flight{0}, in_flight_max{0};
long delay_ns = 0;
double timeout = 1.0;

// An inode the kernel knows: an O_PATH descriptor of the backing file, the kernel's count
// of lookups, and the path it was first found by (for the trace).
struct Node {
  int fd;
  dev_t dev;
  ino_t ino;
  unsigned long long lookups;
  std::string path;
};

Node root{-1, 0, 0, 2, "."};
std::mutex table_lock;
std::map<std::pair<dev_t, ino_t>, Node*> table;

Node* node(fuse_ino_t ino) {
  return ino == FUSE_ROOT_ID ? &root : reinterpret_cast<Node*>(static_cast<uintptr_t>(ino));
}

FILE* trace = nullptr;
std::mutex trace_lock;

// One request of a kind: counted, traced (with the path of its node, and the name it names
// there), and delayed before it is carried out.
class Request {
 public:
  explicit Request(Kind kind, fuse_ino_t ino = 0, const char* name = nullptr) {
    ++counts[kind];
    if (trace != nullptr) {
      std::lock_guard<std::mutex> hold(trace_lock);
      std::fprintf(trace, "%s %s%s%s\n", kNames[kind], ino ? node(ino)->path.c_str() : "-",
                   name ? "/" : "", name ? name : "");
    }
    const int now = ++in_flight;
    for (int seen = in_flight_max; now > seen && !in_flight_max.compare_exchange_weak(seen, now);)
      ;
    if (delay_ns > 0) {
      timespec wait{delay_ns / 1000000000L, delay_ns % 1000000000L};
      while (nanosleep(&wait, &wait) != 0 && errno == EINTR)
        ;
    }
  }
  ~Request() { --in_flight; }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
};

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The entry of `name` in `parent`, its lookup counted; or an errno.
int make_entry(fuse_ino_t parent, const char* name, fuse_entry_param* e) {
  std::memset(e, 0, sizeof *e);
  e->attr_timeout = e->entry_timeout = timeout;
  const int fd = openat(node(parent)->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (fstatat(fd, "", &e->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    close(fd);
    return error;
  }
  std::lock_guard<std::mutex> hold(table_lock);
  Node*& found = table[{e->attr.st_dev, e->attr.st_ino}];
  if (found == nullptr) {
    found = new Node{fd, e->attr.st_dev, e->attr.st_ino, 0, node(parent)->path + "/" + name};
  } else {
    close(fd);
  }
  ++found->lookups;
  e->ino = reinterpret_cast<uintptr_t>(found);
  return 0;
}

void reply_entry(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_entry_param e;
  const int error = make_entry(parent, name, &e);
  if (error != 0) {
    fuse_reply_err(req, error);
  } else {
    fuse_reply_entry(req, &e);
  }
}

void forget_one(fuse_ino_t ino, uint64_t n) {
  Node* found = node(ino);
  if (found == &root) return;
  std::lock_guard<std::mutex> hold(table_lock);
  found->lookups -= n;
  if (found->lookups == 0) {
    table.erase({found->dev, found->ino});
    close(found->fd);
    delete found;
  }
}

void reply_attr(fuse_req_t req, fuse_ino_t ino) {
  struct stat status;
  if (fstatat(node(ino)->fd, "", &status, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_attr(req, &status, timeout);
  }
}

void reply_status(fuse_req_t req, int result) { fuse_reply_err(req, result == 0 ? 0 : errno); }

void op_init(void*, fuse_conn_info* conn) {
  conn->max_background = 64;
  conn->congestion_threshold = 48;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Request request(kLookup, parent, name);
  fuse_entry_param e;
  const int error = make_entry(parent, name, &e);
  if (error == ENOENT) {
    std::memset(&e, 0, sizeof e);  // a negative entry, kept as long as a name
    e.entry_timeout = timeout;
    fuse_reply_entry(req, &e);
  } else if (error != 0) {
    fuse_reply_err(req, error);
  } else {
    fuse_reply_entry(req, &e);
  }
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
  ++counts[kForget];  // bookkeeping, no round trip: counted, not delayed
  forget_one(ino, n);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  counts[kForget] += count;
  for (size_t k = 0; k < count; ++k) forget_one(forgets[k].ino, forgets[k].nlookup);
  fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Request request(kGetattr, ino);
  reply_attr(req, ino);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  Request request(kSetattr, ino);
  const int fd = node(ino)->fd;
  const std::string path = proc_path(fd);
  int result = 0;
  if (to_set & FUSE_SET_ATTR_MODE) {
    result = fi != nullptr ? fchmod(fi->fh, attr->st_mode) : chmod(path.c_str(), attr->st_mode);
  }
  if (result == 0 && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
    const uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    const gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    result = fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  }
  if (result == 0 && (to_set & FUSE_SET_ATTR_SIZE)) {
    result =
        fi != nullptr ? ftruncate(fi->fh, attr->st_size) : truncate(path.c_str(), attr->st_size);
  }
  if (result == 0 && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
      times[0].tv_nsec = UTIME_NOW;
    } else if (to_set & FUSE_SET_ATTR_ATIME) {
      times[0] = attr->st_atim;
    }
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
      times[1].tv_nsec = UTIME_NOW;
    } else if (to_set & FUSE_SET_ATTR_MTIME) {
      times[1] = attr->st_mtim;
    }
    result = fi != nullptr ? futimens(fi->fh, times) : utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  if (result != 0) {
    fuse_reply_err(req, errno);
  } else {
    reply_attr(req, ino);
  }
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  Request request(kReadlink, ino);
  char target[PATH_MAX + 1];
  const ssize_t n = readlinkat(node(ino)->fd, "", target, PATH_MAX);
  if (n < 0) {
    fuse_reply_err(req, errno);
  } else {
    target[n] = '\0';
    fuse_reply_readlink(req, target);
  }
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  Request request(kMknod, parent, name);
  if (mknodat(node(parent)->fd, name, mode, rdev) != 0) return (void)fuse_reply_err(req, errno);
  reply_entry(req, parent, name);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  Request request(kMkdir, parent, name);
  if (mkdirat(node(parent)->fd, name, mode) != 0) return (void)fuse_reply_err(req, errno);
  reply_entry(req, parent, name);
}

void op_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  Request request(kSymlink, parent, name);
  if (symlinkat(link, node(parent)->fd, name) != 0) return (void)fuse_reply_err(req, errno);
  reply_entry(req, parent, name);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Request request(kUnlink, parent, name);
  reply_status(req, unlinkat(node(parent)->fd, name, 0));
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Request request(kRmdir, parent, name);
  reply_status(req, unlinkat(node(parent)->fd, name, AT_REMOVEDIR));
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t to_parent,
               const char* to_name, unsigned int flags) {
  Request request(kRename, parent, name);
  reply_status(req, renameat2(node(parent)->fd, name, node(to_parent)->fd, to_name, flags));
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t to_parent, const char* to_name) {
  Request request(kLink, to_parent, to_name);
  if (linkat(AT_FDCWD, proc_path(node(ino)->fd).c_str(), node(to_parent)->fd, to_name,
             AT_SYMLINK_FOLLOW) != 0)
    return (void)fuse_reply_err(req, errno);
  reply_entry(req, to_parent, to_name);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Request request(kOpen, ino);
  const int fd = open(proc_path(node(ino)->fd).c_str(), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  fi->fh = fd;
  fuse_reply_open(req, fi);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
               fuse_file_info* fi) {
  Request request(kCreate, parent, name);
  const int fd =
      openat(node(parent)->fd, name, ((fi->flags | O_CREAT) & ~O_NOFOLLOW) | O_CLOEXEC, mode);
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  fuse_entry_param e;
  const int error = make_entry(parent, name, &e);
  if (error != 0) {
    close(fd);
    return (void)fuse_reply_err(req, error);
  }
  fi->fh = fd;
  fuse_reply_create(req, &e, fi);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  Request request(kRead, ino);
  fuse_bufvec data = FUSE_BUFVEC_INIT(size);
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  data.buf[0].fd = static_cast<int>(fi->fh);
  data.buf[0].pos = offset;
  fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
}

void op_write_buf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* in, off_t offset,
                  fuse_file_info* fi) {
  Request request(kWrite, ino);
  fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = static_cast<int>(fi->fh);
  out.buf[0].pos = offset;
  const ssize_t written = fuse_buf_copy(&out, in, static_cast<fuse_buf_copy_flags>(0));
  if (written < 0) {
    fuse_reply_err(req, static_cast<int>(-written));
  } else {
    fuse_reply_write(req, static_cast<size_t>(written));
  }
}

void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Request request(kFlush, ino);
  reply_status(req, close(dup(static_cast<int>(fi->fh))));
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Request request(kRelease, ino);
  close(static_cast<int>(fi->fh));
  fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  Request request(kFsync, ino);
  const int fd = static_cast<int>(fi->fh);
  reply_status(req, datasync ? fdatasync(fd) : fsync(fd));
}

// An open folder: its stream, where the kernel is in it, and the entry read but not yet
// sent.
struct Folder {
  std::mutex lock;
  DIR* stream;
  off_t offset;
  dirent* pending;
};

Folder* folder(fuse_file_info* fi) { return reinterpret_cast<Folder*>(fi->fh); }

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Request request(kOpendir, ino);
  const int fd = openat(node(ino)->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = fd < 0 ? nullptr : fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    if (fd >= 0) close(fd);
    return (void)fuse_reply_err(req, error);
  }
  fi->fh = reinterpret_cast<uintptr_t>(new Folder{{}, stream, 0, nullptr});
  fuse_reply_open(req, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  Request request(kReaddir, ino);
  Folder* f = folder(fi);
  std::lock_guard<std::mutex> hold(f->lock);
  if (offset != f->offset) {
    seekdir(f->stream, offset);
    f->pending = nullptr;
    f->offset = offset;
  }
  std::vector<char> reply(size);
  size_t used = 0;
  for (;;) {
    if (f->pending == nullptr) {
      errno = 0;
      f->pending = readdir(f->stream);
      if (f->pending == nullptr) {
        if (errno != 0 && used == 0) return (void)fuse_reply_err(req, errno);
        break;
      }
    }
    struct stat status;
    std::memset(&status, 0, sizeof status);
    status.st_ino = f->pending->d_ino;
    status.st_mode = f->pending->d_type << 12;
    const size_t n = fuse_add_direntry(req, reply.data() + used, size - used, f->pending->d_name,
                                       &status, f->pending->d_off);
    if (n > size - used) break;
    used += n;
    f->offset = f->pending->d_off;
    f->pending = nullptr;
  }
  fuse_reply_buf(req, reply.data(), used);
}

void op_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Request request(kReleasedir, ino);
  Folder* f = folder(fi);
  closedir(f->stream);
  delete f;
  fuse_reply_err(req, 0);
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi) {
  Request request(kFsyncdir, ino);
  reply_status(req, fsync(dirfd(folder(fi)->stream)));
}

void op_statfs(fuse_req_t req, fuse_ino_t ino) {
  Request request(kStatfs, ino);
  struct statvfs status;
  if (fstatvfs(node(ino)->fd, &status) != 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_statfs(req, &status);
}

const char* counts_path = nullptr;
std::once_flag ending;

void write_counts() {
  FILE* out = counts_path != nullptr ? std::fopen(counts_path, "w") : stderr;
  if (out == nullptr) return std::perror(counts_path), _exit(1);
  for (int kind = 0; kind < kKinds; ++kind)
    std::fprintf(out, "%s %llu\n", kNames[kind], counts[kind].load());
  std::fprintf(out, "in-flight-max %d\n", in_flight_max.load());
  if (std::fclose(out) != 0 || (trace != nullptr && std::fclose(trace) != 0))
    std::perror(counts_path), _exit(1);
}

// A thread that serves requests until the session ends (at the unmount: the kernel's end of
// the connection), then writes the counts and ends the process. No thread is ever stopped
// from outside: one stopped inside a request would leave it, and the heap, half-done.
void serve(fuse_session* session) {
  fuse_buf buffer;
  std::memset(&buffer, 0, sizeof buffer);
  for (;;) {
    const int received = fuse_session_receive_buf(session, &buffer);
    if (received == -EINTR) continue;
    if (received <= 0) break;
    fuse_session_process_buf(session, &buffer);
  }
  std::call_once(ending, [] {
    write_counts();
    _exit(0);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const char *backing = nullptr, *mountpoint = nullptr;
  int threads = 64;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--delay-us" && k + 1 < argc) {
      delay_ns = std::atol(argv[++k]) * 1000L;
    } else if (arg == "--timeout" && k + 1 < argc) {
      timeout = std::atof(argv[++k]);
    } else if (arg == "--threads" && k + 1 < argc) {
      threads = std::atoi(argv[++k]);
    } else if (arg == "--counts" && k + 1 < argc) {
      counts_path = argv[++k];
    } else if (arg == "--trace" && k + 1 < argc) {
      trace = std::fopen(argv[++k], "w");
      if (trace == nullptr) return std::perror(argv[k]), 1;
    } else if (backing == nullptr) {
      backing = argv[k];
    } else if (mountpoint == nullptr) {
      mountpoint = argv[k];
    } else {
      backing = nullptr;
      break;
    }
  }
  if (backing == nullptr || mountpoint == nullptr) {
    std::fprintf(stderr,
                 "usage: latencyfs BACKING MOUNTPOINT [--delay-us N] [--timeout SECONDS] "
                 "[--threads N] [--counts FILE] [--trace FILE]\n");
    return 2;
  }
  root.fd = open(backing, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root.fd < 0) return std::perror(backing), 1;
  umask(0);                       // the kernel has applied the caller's umask already
  prctl(PR_SET_TIMERSLACK, 1UL);  // sleeps end on time (the threads inherit it)

  fuse_lowlevel_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.symlink = op_symlink;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write_buf = op_write_buf;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsyncdir;
  ops.statfs = op_statfs;

  char* fuse_argv[] = {argv[0], const_cast<char*>("-o"),
                       const_cast<char*>("default_permissions,fsname=latencyfs")};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (session == nullptr || fuse_session_mount(session, mountpoint) != 0) return 1;
  // SIGTERM and SIGINT go to this thread alone, which then unmounts: the threads end there.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::vector<std::thread> servers;
  for (int k = 0; k < threads; ++k) servers.emplace_back(serve, session);
  int signal_number;
  while (sigwait(&stop, &signal_number) != 0)
    ;
  fuse_session_unmount(session);
  for (std::thread& server : servers) server.join();  // never returns: a server ends it all
  return 1;
}
