// Helpers for the library's tests: a scratch directory per test, whole
// files as bytes, captured standard output, child programs (all from the
// shared test support), field descriptors, and the independent readers
// (python3-dbfread and Perl's XBase) that check the files we write.
#ifndef TRELLIS_DBASE_DBASE_TEST_UTIL_H_
#define TRELLIS_DBASE_DBASE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbase/d4.h"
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

// A reader's output with its standard error, and its exit status (-1 when
// a signal ended it) in `*status`.
inline std::string reader_output(const test_support::RunResult& r, int* status) {
  if (status != nullptr) *status = r.signal != 0 ? -1 : r.status;
  return r.out;
}

inline test_support::RunOptions merged_output() {
  test_support::RunOptions options;
  options.merged = true;
  return options;
}

// The table as python3-dbfread sees it: the header's count, the records
// read, then one line per record with the values joined by '|' (None as
// empty; dates as YYYY-MM-DD; logicals True/False).
inline std::string dbfread_dump(const std::string& table, int* status) {
  return reader_output(
      test_support::run_python(
          "import sys, dbfread\n"
          "t = dbfread.DBF(sys.argv[1], char_decode_errors='strict')\n"
          "rows = list(t)\n"
          "print(len(t), len(rows))\n"
          "def s(v):\n"
          "    return '' if v is None else str(v).replace('\\r', '\\\\r').replace('\\n', '\\\\n')\n"
          "for r in rows:\n"
          "    print('|'.join(s(v) for v in r.values()))\n",
          {table}, merged_output()),
      status);
}

// The table as Perl's XBase sees it: the record count, then one line per
// record (deletion flag first) with the values joined by '|'.
inline std::string xbase_dump(const std::string& table, int* status) {
  return reader_output(
      test_support::run_perl(
          "use strict; use XBase;\n"
          "my $t = XBase->new($ARGV[0]) or die XBase->errstr;\n"
          "print $t->last_record + 1, \"\\n\";\n"
          "for my $i (0 .. $t->last_record) {\n"
          "  my @r = $t->get_record($i) or die $t->errstr;\n"
          "  print join('|', map { my $v = defined $_ ? $_ : ''; $v =~ s/\\r/\\\\r/g;\n"
          "                      $v =~ s/\\n/\\\\n/g; $v } @r), \"\\n\";\n"
          "}\n",
          {table}, merged_output()),
      status);
}

// Perl XBase::Index's walk of an index: the keys (blank-padded) and the
// record numbers, in index order. The reader goes by the file's
// extension, so it reads a copy named .ndx. A failing reader fails the
// calling test.
inline std::vector<std::pair<std::string, std::string>> xbase_index_walk(
    const std::string& index) {
  test_support::TempDir copy("walk");
  const std::string path = copy.write("WALK.ndx", read_file(index));
  test_support::RunResult r = test_support::run_perl(
      "use XBase::Index; my $i = XBase::Index->new($ARGV[0]) or die XBase::Index->errstr;"
      " $i->prepare_select; while (my ($k, $r) = $i->fetch) { print \"$k\\t$r\\n\" }",
      {path});
  EXPECT_EQ(r.status, 0) << index << ": " << r.err;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& line : test_support::split_lines(r.out)) {
    const std::size_t tab = line.rfind('\t');
    entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return entries;
}

}  // namespace dbase_test

#endif  // TRELLIS_DBASE_DBASE_TEST_UTIL_H_
