// Test support for the parser: every test runs in its own scratch
// directory, writes its schema there and captures what the pass prints;
// the schema texts and the trace that both handler suites (over the
// recording fake and over the real dictionary) expect.
#ifndef TRELLIS_TESTING_PARSER_TEST_UTIL_H_
#define TRELLIS_TESTING_PARSER_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/test_support.h"

// What one parser pass gave.
struct PassResult {
  int result;
  std::string out;  // standard output
  std::string err;  // standard error
};

// A fresh scratch directory as the working directory, a reset GLOBALS and
// trace level 0; everything is undone afterwards.
class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes `text` as the file `name` in the scratch directory.
  void write_file(const std::string& name, const std::string& text);
  // Runs one pass (`parse_cmd` 1 or 2) over the schema named `schema`
  // (without extension), with the trace level `level`.
  PassResult run_pass(int parse_cmd, const std::string& schema = "t", int level = 0);
  // Writes `text` as t.sch and runs one pass over it.
  PassResult parse_text(const std::string& text, int parse_cmd = 2, int level = 0);

  std::string dir_;

 private:
  std::optional<test_support::ScratchDir> scratch_;
};

// The 19-line example: four fields, one datafile with all of them and two
// tags.
extern const char kShop[];

// A small schema with a comment, a datafile, a field and a tag.
extern const char kTraced[];

// What a recording pass over kTraced prints at trace level 4. The real
// dictionary's name checks and record writes print their lines among the
// parser's (`with_dictionary`); the recording fake prints none.
std::string traced_level4(bool with_dictionary);

#endif  // TRELLIS_TESTING_PARSER_TEST_UTIL_H_
