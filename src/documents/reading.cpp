// The documents read on worker threads, each once, by the host's own expat set
// up with the C library's allocator, into the module's own tree
// (host/native/plain/plain_tree.h), and written from there as the host's writer
// writes them.
#include "documents/reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "host/native/frames.h"
#include "host/native/plain/plain_tree.h"

namespace documents {

namespace {

// The bytes of a regular file, without ever waiting on one that isn't (a FIFO
// opens without blocking, and is then refused); false where it can't be read.
bool read_file(const std::string& path, std::string* data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (read) {
    data->resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    while (read) {
      if (have == data->size()) data->resize(have + 4096 + have / 2);
      const ssize_t got = ::read(fd, &(*data)[have], data->size() - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        read = got == 0;
        break;
      }
      have += static_cast<std::size_t>(got);
    }
    data->resize(have);
  }
  ::close(fd);
  return read;
}

bool in_namespace(const std::string& name) { return name.find('}') != std::string::npos; }

// The facts of one document, on a worker.
Facts facts_of(const std::string& path, bool rewrite, const host::native::Expat& expat,
               const host::native::WriterRules& rules) {
  Facts facts;
  std::string data;
  host::native::PlainTree tree;
  if (!read_file(path, &data) || data.empty() ||
      !tree.read(data, expat, host::native::kCLibraryMemory) ||
      tree.depth() > host::native::kDeepest)
    return facts;
  const auto& nodes = tree.nodes();
  std::vector<int> parents(nodes.size(), -1);
  for (std::size_t at = 0; at < nodes.size(); ++at) {
    const auto& node = nodes[at];
    if (in_namespace(node.tag)) return facts;
    for (const auto& attribute : node.attributes) {
      if (in_namespace(attribute.first)) return facts;
    }
    for (int child = node.first_child; child >= 0;
         child = nodes[static_cast<std::size_t>(child)].next)
      parents[static_cast<std::size_t>(child)] = static_cast<int>(at);
    if (node.tag != "name") continue;
    const int parent = parents[at];
    facts.names.push_back({node.text,
                           parent < 0 ? std::string() : nodes[static_cast<std::size_t>(parent)].tag,
                           parent < 0});
  }
  if (rewrite) {
    if (!tree.write({}, host::native::kDeepest, rules, &facts.written)) return facts;
    facts.same = facts.written == data;
    if (facts.same) facts.written.clear();
    facts.data = std::move(data);
  }
  facts.mine = true;
  return facts;
}

}  // namespace

std::vector<Facts> read_all(const std::vector<std::string>& paths, bool rewrite, int jobs,
                            const host::native::Expat& expat,
                            const host::native::WriterRules& rules) {
  std::vector<Facts> all(paths.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t at; (at = next.fetch_add(1)) < paths.size();) {
      try {
        all[at] = facts_of(paths[at], rewrite, expat, rules);
      } catch (...) {
        all[at] = Facts();  // the command's own reading says what it can
      }
    }
  };
  std::vector<std::thread> workers;
  for (int k = 1; k < jobs && static_cast<std::size_t>(k) < paths.size(); ++k) {
    try {
      workers.emplace_back(work);
    } catch (...) {
      break;  // no thread (or no memory) to spare: fewer do it all
    }
  }
  work();
  for (auto& worker : workers) worker.join();
  return all;
}

}  // namespace documents
