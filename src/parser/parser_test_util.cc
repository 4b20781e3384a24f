// Scratch directories and output capture for the parser's tests.
#include "parser/parser_test_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "parser/globals.h"
#include "parser/parser.h"
#include "platform/console.h"

void ParserTest::SetUp() {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Saved before the later steps can fail, so TearDown can still return here.
  old_cwd_ = cwd;
  // A writable array, because mkdtemp replaces the six X characters in place.
  char tmpl[] = "/tmp/trellis_parser_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  globals = GLOBALS{};
  trace = 0;
}

void ParserTest::TearDown() {
  delete globals.lex;
  globals.lex = nullptr;
  trace = 0;
  // Leaves dir_ before it is deleted, so the next test's getcwd does not fail on a removed
  // directory.
  if (!old_cwd_.empty()) {
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
  }
  // With an error code, failed cleanup is ignored instead of throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ParserTest::write_file(const std::string& name, const std::string& text) {
  std::ofstream f(dir_ + "/" + name, std::ios::binary);
  f << text;
}

PassResult ParserTest::run_pass(int parse_cmd, const std::string& schema, int level) {
  std::snprintf(globals.schema_file, sizeof globals.schema_file, "%s", schema.c_str());
  globals.parse_cmd = static_cast<char>(parse_cmd);
  trace = static_cast<std::int16_t>(level);
  PassResult r;
  // Flushes earlier text to the real stdout so it stays out of r.out.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  r.result = parse_schema(&globals);
  std::fflush(stdout);
  r.err = ::testing::internal::GetCapturedStderr();
  r.out = ::testing::internal::GetCapturedStdout();
  trace = 0;
  return r;
}

PassResult ParserTest::parse_text(const std::string& text, int parse_cmd, int level) {
  write_file("t.sch", text);
  // The schema is passed as "t", without .sch; the relative name relies on SetUp having entered
  // dir_.
  return run_pass(parse_cmd, "t", level);
}
