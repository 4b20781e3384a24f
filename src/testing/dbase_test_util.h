// Helpers for the dBASE library's tests: a scratch directory per test,
// whole files as bytes, captured standard output, shell commands (all from
// the shared test support) and field descriptors. The independent readers
// that check the files we write are in readers.h.
#ifndef TRELLIS_TESTING_DBASE_TEST_UTIL_H_
#define TRELLIS_TESTING_DBASE_TEST_UTIL_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbase/d4.h"
#include "testing/readers.h"
#include "testing/test_support.h"

namespace dbase_test {

// A fresh directory, removed with everything in it at the end.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("dbase") {}
};

using test_support::capture_stdout;
using test_support::read_file;
using test_support::write_file;

// Runs `command` through the shell; its standard output (and the exit
// status in `*status`).
inline std::string run(const std::string& command, int* status = nullptr) {
  return test_support::run_shell(command, status);
}

// A field descriptor.
inline FIELD field(const char* name, char type, int width, int decimals = 0) {
  FIELD f{};
  std::strncpy(f.name, name, sizeof f.name - 1);
  f.type = type;
  f.width = static_cast<std::int16_t>(width);
  f.decimals = static_cast<std::int16_t>(decimals);
  return f;
}

// Whether new files in `dir` can be made without a name and linked to one
// later by this process, as the library asks it (the file system makes
// such files, and the kernel lets this process link them, by the
// descriptor or through /proc). Tests of that path skip where it cannot.
inline bool files_without_names_in(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A link to a name that exists (the directory's own) answers EEXIST where
  // it is allowed, and makes no name.
  bool linkable = ::linkat(fd, "", AT_FDCWD, dir.c_str(), AT_EMPTY_PATH) != 0 && errno == EEXIST;
  if (!linkable) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    linkable =
        ::linkat(AT_FDCWD, proc, AT_FDCWD, dir.c_str(), AT_SYMLINK_FOLLOW) != 0 && errno == EEXIST;
  }
  ::close(fd);
  return linkable;
}

}  // namespace dbase_test

#endif  // TRELLIS_TESTING_DBASE_TEST_UTIL_H_
