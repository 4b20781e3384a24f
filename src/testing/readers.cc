// The independent readers (readers.h): one script per view, run through
// the shared test support's child runner.
#include "testing/readers.h"

#include <stdexcept>

#include "testing/test_support.h"

namespace readers {

namespace {

using test_support::RunOptions;
using test_support::RunResult;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPerl = "/usr/bin/perl";

// Runs `program` on `code` (-c for Python, -e for Perl) with the file
// argument `file`, its standard error merged into its output. `name` is
// the file as the caller knows it, for the message. See readers.h for
// `status`.
std::string run(const char* program, const char* flag, const std::string& code,
                const std::string& file, const std::string& name, int* status) {
  std::vector<std::string> argv = {program, flag, code, file};
  RunOptions options;
  options.merged = true;
  RunResult r = test_support::run_program(argv, options);
  if (status != nullptr) {
    *status = r.signal != 0 ? -1 : r.status;
  } else if (!r.exited() || r.status != 0) {
    throw std::runtime_error(std::string(program) + " failed on " + name + ":\n" + r.out);
  }
  return r.out;
}

std::string python(const std::string& code, const std::string& file, int* status) {
  return run(kPython, "-c", code, file, file, status);
}

std::string perl(const std::string& code, const std::string& file, const std::string& name,
                 int* status) {
  return run(kPerl, "-e", code, file, name, status);
}

// A copy of `index` named .ndx, for XBase::Index, which picks the format
// by the extension.
class NdxCopy {
 public:
  explicit NdxCopy(const std::string& index)
      : dir_("ndx_copy"), path_(dir_.write("COPY.ndx", test_support::read_file(index))) {}
  const std::string& path() const { return path_; }

 private:
  test_support::TempDir dir_;
  std::string path_;
};

}  // namespace

std::string dbfread_records(const std::string& table, int* status) {
  return python(
      "import sys, dbfread\n"
      "t = dbfread.DBF(sys.argv[1], char_decode_errors='strict')\n"
      "rows = list(t)\n"
      "print(len(t), len(rows))\n"
      "def s(v):\n"
      "    return '' if v is None else str(v).replace('\\r', '\\\\r').replace('\\n', '\\\\n')\n"
      "for r in rows:\n"
      "    print('|'.join(s(v) for v in r.values()))\n",
      table, status);
}

std::string dbfread_raw(const std::string& table, int* status) {
  // raw=True: the dictionary's UNIQUE byte is 0 or 1, which dbfread would
  // refuse as a logical value.
  return python(
      "import sys, dbfread\n"
      "t = dbfread.DBF(sys.argv[1], raw=True, ignore_missing_memofile=False)\n"
      "for f in t.fields:\n"
      "    print(f.name, f.type, f.length, f.decimal_count)\n"
      "print('--')\n"
      "for r in t:\n"
      "    print('|'.join(repr(v) for v in r.values()))\n",
      table, status);
}

std::string xbase_records(const std::string& table, int* status) {
  return perl(
      "use strict; use XBase;\n"
      "my $t = XBase->new($ARGV[0]) or die XBase->errstr;\n"
      "print $t->last_record + 1, \"\\n\";\n"
      "for my $i (0 .. $t->last_record) {\n"
      "  my @r = $t->get_record($i) or die $t->errstr;\n"
      "  print join('|', map { my $v = defined $_ ? $_ : ''; $v =~ s/\\r/\\\\r/g;\n"
      "                      $v =~ s/\\n/\\\\n/g; $v } @r), \"\\n\";\n"
      "}\n",
      table, table, status);
}

std::vector<std::pair<std::string, std::string>> xbase_index_entries(const std::string& index) {
  NdxCopy copy(index);
  const std::string out = perl(
      "use strict; use XBase::Index;\n"
      "my $i = XBase::Index->new($ARGV[0]) or die XBase::Index->errstr;\n"
      "$i->prepare_select;\n"
      "while (my ($k, $r) = $i->fetch) { print \"$k\\t$r\\n\" }\n",
      copy.path(), index, nullptr);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& line : test_support::split_lines(out)) {
    const std::size_t tab = line.rfind('\t');
    if (tab == std::string::npos) throw std::runtime_error("XBase::Index printed: " + line);
    entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return entries;
}

std::string xbase_index_summary(const std::string& index, int* status) {
  NdxCopy copy(index);
  return perl(
      "use strict; use XBase::Index;\n"
      "my $i = XBase::Index->new($ARGV[0]) or die XBase::Index->errstr;\n"
      "print join(' ', $i->{key_string}, $i->{unique}, $i->{key_type}, $i->{key_length}), "
      "\"\\n\";\n"
      "$i->prepare_select;\n"
      "my $n = 0;\n"
      "while (my @r = $i->fetch) { $n++ }\n"
      "print \"$n\\n\";\n",
      copy.path(), index, status);
}

}  // namespace readers
