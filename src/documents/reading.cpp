// A document read on a worker, once, by the host's own expat set up with the C
// library's allocator, into the module's own tree (host/native/plain/plain_tree.h),
// and written from there as the host's writer writes it.
#include "documents/reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/native/frames.h"

namespace documents {

namespace {

// The bytes of a regular file, without ever waiting on one that isn't (a FIFO
// opens without blocking, and is then refused); false where it can't be read.
bool read_file(int folder, const std::string& name, std::string* data) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (read) {
    // The size that fstat gives, then whatever more the file holds by then: read
    // into a buffer of its own, so that the end is found without growing (and
    // clearing) the document's bytes.
    data->resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    char more[4096];
    while (true) {
      const bool room = have < data->size();
      const ssize_t got =
          room ? ::read(fd, &(*data)[have], data->size() - have) : ::read(fd, more, sizeof more);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        read = got == 0;
        break;
      }
      if (!room) data->append(more, static_cast<std::size_t>(got));
      have += static_cast<std::size_t>(got);
    }
    data->resize(have);
  }
  ::close(fd);
  return read;
}

bool in_namespace(const std::string& name) { return name.find('}') != std::string::npos; }

}  // namespace

bool read_document(int folder, const std::string& name, const Reader& reader,
                   host::native::PlainTree* tree, Facts* facts) {
  if (!read_file(folder, name, &facts->data) || facts->data.empty() ||
      !tree->read(facts->data, reader.expat, host::native::kCLibraryMemory) ||
      tree->depth() > host::native::kDeepest)
    return false;
  const auto& nodes = tree->nodes();
  std::vector<int> parents(nodes.size(), -1);
  for (std::size_t at = 0; at < nodes.size(); ++at) {
    const auto& node = nodes[at];
    if (in_namespace(node.tag)) return false;
    for (const auto& attribute : node.attributes) {
      if (in_namespace(attribute.first)) return false;
    }
    for (int child = node.first_child; child >= 0;
         child = nodes[static_cast<std::size_t>(child)].next)
      parents[static_cast<std::size_t>(child)] = static_cast<int>(at);
    if (node.tag != "name") continue;
    const int parent = parents[at];
    facts->names.push_back(
        {node.text, parent < 0 ? std::string() : nodes[static_cast<std::size_t>(parent)].tag,
         parent < 0});
  }
  return true;
}

bool write_as_read(const host::native::PlainTree& tree, const Reader& reader, Facts* facts) {
  if (!tree.write({}, host::native::kDeepest, reader.rules, &facts->written)) return false;
  facts->written_too = true;
  facts->same = facts->written == facts->data;
  if (facts->same) facts->written.clear();
  return true;
}

}  // namespace documents
