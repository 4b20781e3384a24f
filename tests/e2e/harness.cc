// Child processes, temporary directories and the independent readers for
// the end-to-end tests.
#include "harness.h"

#include <gtest/gtest.h>

namespace e2e {

RunResult run_program(const std::string& dir, const std::vector<std::string>& argv,
                      const RunOptions& options) {
  RunOptions in_dir = options;
  in_dir.dir = dir;
  return test_support::run_program(argv, in_dir);
}

RunResult run_trellis(const std::string& dir, const std::vector<std::string>& args,
                      const RunOptions& options) {
  std::vector<std::string> argv{TRELLIS_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(dir, argv, options);
}

namespace {

std::string reader_output(const char* program, const RunResult& r) {
  EXPECT_EQ(r.status, 0) << program << " failed:\n" << r.err;
  return r.out;
}

RunOptions in_dir(const std::string& dir) {
  RunOptions options;
  options.dir = dir;
  return options;
}

}  // namespace

std::string run_python(const std::string& dir, const std::string& code,
                       const std::vector<std::string>& args) {
  return reader_output("/usr/bin/python3", test_support::run_python(code, args, in_dir(dir)));
}

std::string run_perl(const std::string& dir, const std::string& code,
                     const std::vector<std::string>& args) {
  return reader_output("/usr/bin/perl", test_support::run_perl(code, args, in_dir(dir)));
}

void write_file(const std::string& path, const std::string& text) {
  ASSERT_TRUE(test_support::write_file(path, text)) << "cannot write " << path;
}

void copy_example(const std::string& name, const std::string& dir) {
  write_file(dir + "/" + name, read_file(std::string(TRELLIS_EXAMPLES_DIR) + "/" + name));
}

std::string dbf_dump(const std::string& dir, const std::string& table) {
  // raw=True: the dictionary's UNIQUE byte is 0 or 1, which dbfread would
  // refuse as a logical value.
  static const char* kCode =
      "import sys\n"
      "from dbfread import DBF\n"
      "t = DBF(sys.argv[1], raw=True, ignore_missing_memofile=False)\n"
      "for f in t.fields:\n"
      "    print(f.name, f.type, f.length, f.decimal_count)\n"
      "for r in t:\n"
      "    print(list(r.values()))\n";
  return run_python(dir, kCode, {table});
}

std::string ndx_dump(const std::string& dir, const std::string& index) {
  static const char* kCode =
      "use XBase::Index;\n"
      "my $i = XBase::Index->new($ARGV[0]) or die XBase::Index->errstr;\n"
      "print join(' ', $i->{key_string}, $i->{unique}, $i->{key_type}, $i->{key_length}), "
      "\"\\n\";\n"
      "$i->prepare_select;\n"
      "my $n = 0;\n"
      "while (my @r = $i->fetch) { $n++ }\n"
      "print \"$n\\n\";\n";
  return run_perl(dir, kCode, {index});
}

}  // namespace e2e
