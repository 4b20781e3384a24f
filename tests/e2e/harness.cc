// Child processes and temporary directories for the end-to-end tests.
#include "harness.h"

#include <gtest/gtest.h>

namespace e2e {

RunResult run_program(const std::string& dir, const std::vector<std::string>& argv,
                      const RunOptions& options) {
  // The caller's options are const, so a copy takes the directory; `dir` replaces any directory
  // already set in them.
  RunOptions in_dir = options;
  in_dir.dir = dir;
  return test_support::run_program(argv, in_dir);
}

RunResult run_trellis(const std::string& dir, const std::vector<std::string>& args,
                      const RunOptions& options) {
  // The program's path goes first as argv[0], so {"-parse", "SHOP"} becomes three elements.
  std::vector<std::string> argv{TRELLIS_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(dir, argv, options);
}

// ASSERT_TRUE needs a void function and returns only from this one: the test is marked failed, but
// its caller runs on.
void write_file(const std::string& path, const std::string& text) {
  ASSERT_TRUE(test_support::write_file(path, text)) << "cannot write " << path;
}

void copy_example(const std::string& name, const std::string& dir) {
  write_file(dir + "/" + name, read_file(std::string(TRELLIS_EXAMPLES_DIR) + "/" + name));
}

}  // namespace e2e
