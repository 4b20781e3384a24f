// Test harness for the end-to-end tests: runs the built trellis as a child
// process in a fresh temporary directory and captures its standard output,
// standard error and exit status whole. The tests check the files it
// leaves with the independent readers (testing/readers.h).
#ifndef TRELLIS_TESTS_E2E_HARNESS_H_
#define TRELLIS_TESTS_E2E_HARNESS_H_

#include <string>
#include <vector>

#include "testing/program_text.h"
#include "testing/readers.h"
#include "testing/test_support.h"

namespace e2e {

// The banner that opens every run's standard error, the usage text and
// the Control-Break message.
using program_text::kBanner;
using program_text::kBreakMessage;
using program_text::kUsage;

// What a child run gave: standard output (both streams when merged),
// standard error (empty when merged), the exit status or 128 + the signal
// that ended the child.
using test_support::RunResult;

// Called for every complete line the child writes to standard output, with
// its index from 0 (without the line break); may signal the child.
using test_support::LineHook;

// merged: standard error into the same pipe as standard output; on_line.
using test_support::RunOptions;

// A temporary directory made with mkdtemp, removed with its contents.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("e2e") {}
};

// Runs `argv` (argv[0] the program's path) in `dir`.
RunResult run_program(const std::string& dir, const std::vector<std::string>& argv,
                      const RunOptions& options = {});

// Runs trellis with `args` in `dir`.
RunResult run_trellis(const std::string& dir, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// File helpers; a file that cannot be written fails the calling test.
void write_file(const std::string& path, const std::string& text);
using test_support::file_exists;
using test_support::list_dir;
using test_support::read_file;
// Copies examples/<name> into `dir`.
void copy_example(const std::string& name, const std::string& dir);

// Splits a text into lines (without the line breaks).
using test_support::split_lines;

}  // namespace e2e

#endif  // TRELLIS_TESTS_E2E_HARNESS_H_
