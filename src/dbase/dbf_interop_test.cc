// Interoperability: the tables and memo files that the library writes are
// read back by two independent readers, python3-dbfread and Perl's XBase,
// and the values they see are the values we stored.
#include <gtest/gtest.h>

#include <cstring>

#include "dbase/d4.h"
#include "dbase/dbase_test_util.h"

namespace {

using dbase_test::field;
using dbase_test::TempDir;

// Both readers' views of `table`, compared with what each should see.
void expect_readers_see(const std::string& table, const std::string& dbfread,
                        const std::string& xbase) {
  // Reset before each dump, so that a helper returning without storing a status cannot pass on the
  // earlier one's 0.
  int status = -1;
  EXPECT_EQ(dbase_test::dbfread_dump(table, &status), dbfread);
  EXPECT_EQ(status, 0);
  status = -1;
  EXPECT_EQ(dbase_test::xbase_dump(table, &status), xbase);
  EXPECT_EQ(status, 0);
}

class InteropTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT leaves a test early, and before dir_ is destroyed, so no table
  // is still open when the directory object goes.
  void TearDown() override { d4close_all(); }
  TempDir dir_;
};

TEST_F(InteropTest, EveryFieldTypeWithMemos) {
  const FIELD fields[] = {field("NAME", 'C', 12),    field("QTY", 'N', 5),
                          field("PRICE", 'N', 8, 2), field("RATE", 'F', 10, 3),
                          field("BORN", 'D', 8),     field("OK", 'L', 1),
                          field("NOTE", 'M', 10)};
  std::string table = dir_ / "ALL.DBF";
  ASSERT_GE(d4create(table.c_str(), 7, fields, 1), 0);
  const std::string m(1500, 'm');  // a memo over three blocks
  // Values sit at the edges of their fields: 99999 and -9999 fill the five bytes of QTY, -9999.99
  // the eight of PRICE. The second row leaves every field blank, and OK takes both letter cases
  // and both the T/F and Y/N forms.
  struct {
    const char *name, *qty, *price, *rate, *born, *ok, *note;
    std::int32_t qty_long;  // stored with f4r_long when qty is null
  } const rows[] = {
      {"Ada Lovelace", "-42", "12.5", "-0.125", "18151210", "T", "line one\r\nline two", 0},
      {"", "", "", "", "", "", "", 0},
      {"x", nullptr, "0", "123456", "20000229", "f", m.c_str(), 99999},
      {"Zed", nullptr, "-9999.99", ".5", "19991231", "Y", "short", -9999},
      {"last one!", "7", "3", "0", "", "n", "", 0},
  };
  std::int32_t refs[7];
  const char* names[] = {"NAME", "QTY", "PRICE", "RATE", "BORN", "OK", "NOTE"};
  for (int i = 0; i < 7; ++i) refs[i] = f4ref(names[i]);
  // Each row assigns all seven fields, because DbfTable::append copies the record buffer without
  // blanking it: a field left out could carry the previous row's value or memo block number.
  for (const auto& r : rows) {
    ASSERT_EQ(f4r_str(refs[0], r.name), 0);
    ASSERT_EQ(r.qty ? f4r_str(refs[1], r.qty) : f4r_long(refs[1], r.qty_long), 0);
    ASSERT_EQ(f4r_str(refs[2], r.price), 0);
    ASSERT_EQ(f4r_str(refs[3], r.rate), 0);
    ASSERT_EQ(f4r_str(refs[4], r.born), 0);
    ASSERT_EQ(f4r_str(refs[5], r.ok), 0);
    ASSERT_EQ(f4r_str(refs[6], r.note), 0);
    ASSERT_EQ(d4append(), 0);
  }
  // Must come before the readers run. Five records of 55 bytes stay far below the 64 KiB batch
  // size, so they are still in memory, and a created table gets its final name only at the commit.
  ASSERT_EQ(d4close_all(), 0);
  // The readers present the same bytes differently: PRICE 3 is 3.0 to dbfread and 3 to XBase, a
  // date is dashed or plain digits, a logical is True or 1. A blank logical must stay empty in
  // both, not turn false.
  expect_readers_see(table,
                     "5 5\n"
                     "Ada Lovelace|-42|12.5|-0.125|1815-12-10|True|line one\\r\\nline two\n"
                     "||||||\n"
                     "x|99999|0.0|123456.0|2000-02-29|False|" +
                         m +
                         "\n"
                         "Zed|-9999|-9999.99|0.5|1999-12-31|True|short\n"
                         "last one!|7|3.0|0.0||False|\n",
                     "5\n"
                     "0|Ada Lovelace|-42|12.5|-0.125|18151210|1|line one\\r\\nline two\n"
                     "0|||||||\n"
                     "0|x|99999|0|123456|20000229|0|" +
                         m +
                         "\n"
                         "0|Zed|-9999|-9999.99|0.5|19991231|1|short\n"
                         "0|last one!|7|3|0||0|\n");
}

TEST_F(InteropTest, ManyRecordsOverSeveralSessions) {
  // The dictionary's __DF layout, written in three runs that each reopen
  // the table and append after what the earlier runs left.
  const FIELD fields[] = {field("DNAME", 'C', 8), field("FNAME", 'C', 10), field("PRIOR", 'N', 5)};
  std::string table = dir_ / "__DF.DBF";
  std::string dbfread, xbase;
  int n = 0;
  for (int run = 0; run < 3; ++run) {
    ASSERT_GE(run == 0 ? d4create(table.c_str(), 3, fields, 1) : d4use(table.c_str()), 0);
    std::int32_t d = f4ref("DNAME"), f = f4ref("FNAME"), p = f4ref("PRIOR");
    // A record takes 24 bytes (1 + 8 + 10 + 5), so a run crosses the batch limit once: the 2731st
    // append brings the buffer to 65545 bytes and writes it, and the last 269 records wait for the
    // close.
    for (int i = 0; i < 3000; ++i) {
      ++n;
      // n runs on across the sessions, so a lost or overwritten record shows up as a gap. At 9000
      // records FIELD_9000 just fills the ten bytes of FNAME; five-digit numbers would not fit.
      std::string dname = "DF" + std::to_string(n % 7), fname = "FIELD_" + std::to_string(n);
      ASSERT_EQ(f4r_str(d, dname.c_str()), 0);
      ASSERT_EQ(f4r_str(f, fname.c_str()), 0);
      ASSERT_EQ(f4r_long(p, n), 0);
      ASSERT_EQ(d4append(), 0);
      dbfread += dname + "|" + fname + "|" + std::to_string(n) + "\n";
      xbase += "0|" + dname + "|" + fname + "|" + std::to_string(n) + "\n";
    }
    ASSERT_EQ(d4close_all(), 0);
  }
  expect_readers_see(table, std::to_string(n) + " " + std::to_string(n) + "\n" + dbfread,
                     std::to_string(n) + "\n" + xbase);
}

// With no append the table is just its header and the 0x1A marker. The M field still brings a memo
// file, holding only its header block, which the readers must accept too.
TEST_F(InteropTest, EmptyTablesOpenInBothReaders) {
  const FIELD fields[] = {field("FNAME", 'C', 10), field("FCOM", 'M', 10), field("LINE", 'N', 5)};
  std::string table = dir_ / "__FDEF.DBF";
  ASSERT_GE(d4create(table.c_str(), 3, fields, 1), 0);
  ASSERT_EQ(d4close_all(), 0);
  expect_readers_see(table, "0 0\n", "0\n");
}

}  // namespace
