// Helpers for the dBASE library's tests: a scratch directory per test,
// whole files as bytes, captured standard output, shell commands (all from
// the shared test support) and field descriptors. The independent readers
// that check the files we write are in readers.h.
#ifndef TRELLIS_TESTING_DBASE_TEST_UTIL_H_
#define TRELLIS_TESTING_DBASE_TEST_UTIL_H_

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

}  // namespace dbase_test

#endif  // TRELLIS_TESTING_DBASE_TEST_UTIL_H_
