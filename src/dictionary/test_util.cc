// The independent readers' views of the dictionary's files (see
// test_util.h).
#include "dictionary/test_util.h"

namespace testutil {

namespace {

test_support::RunOptions merged() {
  test_support::RunOptions options;
  options.merged = true;
  return options;
}

}  // namespace

std::string dbfread_dump(const std::string& table) {
  return test_support::run_python(
      "import sys, dbfread\n"
      "try:\n"
      "    t = dbfread.DBF(sys.argv[1], raw=True)\n"
      "    for f in t.fields:\n"
      "        print(f.name, f.type, f.length, f.decimal_count)\n"
      "    print('--')\n"
      "    for r in t:\n"
      "        print('|'.join(repr(v) for v in r.values()))\n"
      "except Exception as e:\n"
      "    print('ERROR', type(e).__name__, e)\n",
      {table}, merged())
      .out;
}

std::string ndx_dump(const std::string& index) {
  // The reader knows an index by its extension: the dictionary's .N1 and
  // .N2 files are read from a copy named .ndx.
  test_support::TempDir copy("ndx_dump");
  const std::string named = copy.write("dump.ndx", read_file(index));
  return test_support::run_perl(
      "use strict; use XBase::Index;\n"
      "my $i = XBase::Index->new($ARGV[0]) or do { print 'ERROR ', XBase::Index->errstr,"
      " \"\\n\"; exit 0 };\n"
      "$i->prepare_select;\n"
      "while (my ($k, $n) = $i->fetch) { print \"$k|$n\\n\" }\n",
      {named}, merged())
      .out;
}

}  // namespace testutil
