// Scratch directory and file helpers of the fuzz targets.
#include "fuzz_util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

namespace {

// Removes a file or a whole tree, depth first, since rmdir takes only an empty directory. lstat
// does not follow symbolic links, so a link is unlinked and its target left alone.
void remove_entry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          remove_entry(path + "/" + e->d_name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

std::string scratch;

void remove_scratch() {
  if (scratch.empty()) return;
  if (::chdir("/") == 0) remove_entry(scratch);
}

}  // namespace

// The first call makes the directory and later calls only change back to it. Call it before
// clear_working_dir, which empties whatever directory is current.
void enter_scratch_dir() {
  if (scratch.empty()) {
    struct stat st {};
    const char* env = std::getenv("TMPDIR");
    std::string base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    if (env != nullptr && *env != '\0') base = env;
    std::string tmpl = base + "/trellis_fuzz_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp fills in the X's in place, so it needs a writable, NUL-terminated copy.
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    scratch = buf.data();
    std::atexit(remove_scratch);
  }
  if (::chdir(scratch.c_str()) != 0) {
    std::perror("chdir");
    std::abort();
  }
}

bool write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  // fclose comes first so that the file is closed even after a short write.
  return std::fclose(f) == 0 && ok;
}

void clear_working_dir() {
  if (DIR* d = ::opendir(".")) {
    // Names are gathered before any removal, because readdir need not give consistent results
    // while entries disappear.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) remove_entry(name);
  }
}

// N markers give N + 1 parts, empty ones included: "A", two markers and "B" give "A", "" and "B",
// and empty input gives one empty part.
std::vector<std::string> split(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts;
  std::string all(reinterpret_cast<const char*>(data), size);
  const std::size_t marker = std::strlen(kSplit);
  std::size_t from = 0;
  for (;;) {
    std::size_t at = all.find(kSplit, from);
    if (at == std::string::npos) {
      parts.push_back(all.substr(from));
      return parts;
    }
    parts.push_back(all.substr(from, at - from));
    from = at + marker;
  }
}

}  // namespace fuzz
