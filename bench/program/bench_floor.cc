// The physical floor of the whole-program benchmark: the time to write a
// set of files, each with one open and one write, and make them durable
// with one syncfs.
//
// Usage: bench_floor DEST_DIR < LIST
// LIST names the source files, one a line. Every one is read into memory
// first (not timed); then, timed: DEST_DIR is made (it must not exist), each
// file is written under its own base name in DEST_DIR (open, one write,
// close), and one syncfs of DEST_DIR's file system follows. Prints
// "SECONDS FILES BYTES".
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Source {
  std::string name;  // base name
  std::vector<char> bytes;
};

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool read_whole(const std::string& path, std::vector<char>* out) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    out->resize(static_cast<std::size_t>(st.st_size));
    ok = ::read(fd, out->data(), out->size()) == static_cast<ssize_t>(out->size());
  }
  ::close(fd);
  return ok;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_floor: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_floor DEST_DIR < LIST\n");
    return 2;
  }
  const std::string dest = argv[1];
  std::vector<Source> sources;
  std::size_t bytes = 0;
  for (std::string path; std::getline(std::cin, path);) {
    if (path.empty()) continue;
    Source s;
    const std::size_t slash = path.rfind('/');
    s.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!read_whole(path, &s.bytes)) return fail(path);
    bytes += s.bytes.size();
    sources.push_back(std::move(s));
  }

  const double start = now();
  if (::mkdir(dest.c_str(), 0777) != 0) return fail(dest);
  std::string path;
  for (const Source& s : sources) {
    path = dest + "/" + s.name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return fail(path);
    if (::write(fd, s.bytes.data(), s.bytes.size()) != static_cast<ssize_t>(s.bytes.size())) {
      return fail(path);
    }
    if (::close(fd) != 0) return fail(path);
  }
  const int dir = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0 || ::syncfs(dir) != 0) return fail(dest);
  ::close(dir);
  const double seconds = now() - start;
  std::printf("%.6f %zu %zu\n", seconds, sources.size(), bytes);
  return 0;
}
