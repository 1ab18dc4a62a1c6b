// The floor of the work ahead: a plain program that copies the same files as a run
// (each entry's document and image, with the source's mode bits) into OUT's two
// folders, with N threads, as fast as the system allows.
//
//   parallel_copy IN OUT THREADS      (bench/run.py builds it into its work folder)
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

bool copy(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat status;
  const int out = fstat(in, &status) == 0
                      ? open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                      : -1;
  bool copied = out >= 0;
  for (off_t offset = 0; copied;) {
    const ssize_t sent = sendfile(out, in, &offset, 1 << 23);
    if (sent <= 0) {
      copied = sent == 0;
      break;
    }
  }
  copied = copied && fchmod(out, status.st_mode & 07777) == 0;
  if (out >= 0) close(out);
  close(in);
  return copied;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return std::fprintf(stderr, "usage: parallel_copy IN OUT THREADS\n"), 2;
  const std::string in = argv[1], out = argv[2];
  mkdir(out.c_str(), 0777);
  mkdir((out + "/JPEGImages").c_str(), 0777);
  mkdir((out + "/Annotations").c_str(), 0777);
  std::vector<std::string> stems;
  DIR* listing = opendir((in + "/Annotations").c_str());
  if (listing == nullptr) return 1;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto dot = name.rfind('.');
    stems.push_back(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
  }
  closedir(listing);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int k = 0; k < std::atoi(argv[3]); ++k) {
    threads.emplace_back([&] {
      for (std::size_t at; (at = next++) < stems.size();) {
        const std::string& stem = stems[at];
        if (!copy(in + "/Annotations/" + stem + ".xml", out + "/Annotations/" + stem + ".xml") ||
            !copy(in + "/JPEGImages/" + stem + ".jpg", out + "/JPEGImages/" + stem + ".jpg"))
          failed = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return failed ? 1 : 0;
}
