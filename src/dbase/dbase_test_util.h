// Helpers for the library's tests: a scratch directory per test, whole
// files as bytes, captured standard output, and the independent readers
// (python3-dbfread and Perl's XBase) that check the files we write.
#ifndef TRELLIS_DBASE_DBASE_TEST_UTIL_H_
#define TRELLIS_DBASE_DBASE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbase/d4.h"

namespace dbase_test {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/trellis_dbase_XXXXXX";
    char* p = mkdtemp(tmpl);
    if (p == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = p ? p : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // The names of the entries, sorted.
  std::vector<std::string> list() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs `command` through the shell; its standard output (and the exit
// status in `*status`).
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Standard output of the library's calls made inside `body`. Flushed
// first so that the capture holds exactly what the body printed.
template <typename F>
std::string capture_stdout(F body) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  body();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The table as python3-dbfread sees it: the header's count, the records
// read, then one line per record with the values joined by '|' (None as
// empty; dates as YYYY-MM-DD; logicals True/False).
inline std::string dbfread_dump(const TempDir& dir, const std::string& table, int* status) {
  std::string script = dir / "dump.py";
  write_file(
      script,
      "import sys, dbfread\n"
      "t = dbfread.DBF(sys.argv[1], char_decode_errors='strict')\n"
      "rows = list(t)\n"
      "print(len(t), len(rows))\n"
      "def s(v):\n"
      "    return '' if v is None else str(v).replace('\\r', '\\\\r').replace('\\n', '\\\\n')\n"
      "for r in rows:\n"
      "    print('|'.join(s(v) for v in r.values()))\n");
  return run("/usr/bin/python3 " + script + " '" + table + "' 2>&1", status);
}

// The table as Perl's XBase sees it: the record count, then one line per
// record (deletion flag first) with the values joined by '|'.
inline std::string xbase_dump(const TempDir& dir, const std::string& table, int* status) {
  std::string script = dir / "dump.pl";
  write_file(script,
             "use strict; use XBase;\n"
             "my $t = XBase->new($ARGV[0]) or die XBase->errstr;\n"
             "print $t->last_record + 1, \"\\n\";\n"
             "for my $i (0 .. $t->last_record) {\n"
             "  my @r = $t->get_record($i) or die $t->errstr;\n"
             "  print join('|', map { my $v = defined $_ ? $_ : ''; $v =~ s/\\r/\\\\r/g;\n"
             "                      $v =~ s/\\n/\\\\n/g; $v } @r), \"\\n\";\n"
             "}\n");
  return run("perl " + script + " '" + table + "' 2>&1", status);
}

}  // namespace dbase_test

#endif  // TRELLIS_DBASE_DBASE_TEST_UTIL_H_
