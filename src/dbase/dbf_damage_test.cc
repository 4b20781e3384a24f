// Damaged and foreign files: d4use refuses them with one report and writes
// nothing to them. It writes nothing to the files it accepts either: a
// missing end marker or less than a record after the counted records is
// left as it is (the next append writes over it); whole records beyond the
// count are refused (the journal's rollback, not d4use, removes what a cut
// run appended).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "dbase/d4.h"
#include "dbase/dbase_test_util.h"

namespace {

using dbase_test::capture_stdout;
using dbase_test::field;
using dbase_test::read_file;
using dbase_test::TempDir;
using dbase_test::write_file;

// Each test starts from a fresh good table and memo file whose bytes are kept in memory, writes an
// altered copy over them and lets d4use judge the result. The altered bytes are built from fixed
// offsets into the good copy, so the fixture's field list, its record count and the constants
// below must change together.
class DamageTest : public ::testing::Test {
 protected:
  // A good table of three records, one with a memo.
  void SetUp() override {
    const FIELD fields[] = {field("NAME", 'C', 6), field("NUM", 'N', 4), field("NOTE", 'M', 10)};
    ASSERT_GE(d4create(table_.c_str(), 3, fields, 1), 0);
    // NUM becomes 11, 22 and 33, and only record 2 gets memo text.
    for (int i = 1; i <= 3; ++i) {
      f4r_str(f4ref("NAME"), ("row" + std::to_string(i)).c_str());
      f4r_int(f4ref("NUM"), static_cast<std::int16_t>(i * 11));
      f4r_str(f4ref("NOTE"), i == 2 ? "a memo" : "");
      ASSERT_EQ(d4append(), 0);
    }
    ASSERT_EQ(d4close_all(), 0);
    good_ = read_file(table_);
    good_memo_ = read_file(memo_);
    // Pins the layout that the offsets below depend on: 192 bytes of header and records plus one
    // end marker, 193 in all.
    ASSERT_EQ(good_.size(), kEnd + 1);
  }
  // A failed ASSERT leaves a test early, possibly with the table still open.
  void TearDown() override { d4close_all(); }

  // d4use on the files as they are now: must be refused with one report
  // naming the call, the file and `cause`, and leave both files unchanged.
  void expect_refused(const std::string& what, const std::string& cause) {
    // Taken before the call, so that even a repair made on the way to refusing would show up in
    // the comparisons below.
    std::string dbf = read_file(table_), dbt = read_file(memo_);
    std::int16_t rc = 0;
    std::string out = capture_stdout([&] { rc = d4use(table_.c_str()); });
    EXPECT_LT(rc, 0) << what;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind("d4use(" + table_ + "): ", 0), 0u) << what << ": " << out;
    EXPECT_NE(out.find(cause), std::string::npos) << what << ": " << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << what << ": " << out;
    EXPECT_EQ(read_file(table_), dbf) << what;
    EXPECT_EQ(read_file(memo_), dbt) << what;
    // A table accepted by mistake is closed here, or it would still be open when the next case
    // rewrites the files.
    if (rc >= 0) d4close_all();
  }

  // The header is 32 + 96 + 1 = 129 bytes and a record 1 + 6 + 4 + 10 = 21, the leading 1 being
  // the deletion flag; kEnd is thus 129 + 63 = 192.
  static constexpr std::size_t kHeader = 32 + 3 * 32 + 1, kRecord = 1 + 6 + 4 + 10;
  static constexpr std::size_t kEnd = kHeader + 3 * kRecord;
  TempDir dir_;
  // Initialised from dir_, which therefore has to be declared before them.
  std::string table_ = dir_ / "T.DBF", memo_ = dir_ / "T.DBT";
  std::string good_, good_memo_;
};

TEST_F(DamageTest, EveryTruncationIsRefusedOrOpenedUntouched) {
  for (std::size_t len = 0; len < good_.size(); ++len) {
    write_file(table_, good_.substr(0, len));
    if (len < kEnd) {
      // Lengths 0 to 32 cannot hold a header and its end byte, 33 to 128 cut the descriptors, and
      // 129 to 191 cut the records.
      const char* cause = len < 33        ? "short header"
                          : len < kHeader ? "does not agree with the file size"
                                          : "beyond the end of the file";
      expect_refused("cut to " + std::to_string(len), cause);
    } else {
      // Only the end marker is missing: opened, and nothing written.
      ASSERT_GE(d4use(table_.c_str()), 0);
      ASSERT_EQ(d4go(3), 0);
      ASSERT_EQ(d4close_all(), 0);
      EXPECT_EQ(read_file(table_), good_.substr(0, len));
    }
  }
}

TEST_F(DamageTest, DamagedBytesAreRefused) {
  // Stores a 16-bit value low byte first, as the header does: 60000 (0xEA60) becomes 0x60, 0xEA.
  auto put16 = [](std::string* b, std::size_t at, unsigned v) {
    (*b)[at] = static_cast<char>(v & 0xFF);
    (*b)[at + 1] = static_cast<char>(v >> 8);
  };
  // Descriptors start at 32 (NAME), 64 (NUM) and 96 (NOTE), with the type at +11, the width at +16
  // and the decimals at +17. The huge count sets the top byte of the count, giving 0x7F000003
  // records, whose total size no longer fits in 32 bits.
  struct {
    const char* what;
    std::function<void(std::string*)> change;
    const char* cause;
  } const cases[] = {
      {"foreign version", [](std::string* b) { (*b)[0] = 0x30; }, "version byte 0x30"},
      {"no memo version", [](std::string* b) { (*b)[0] = 0x03; },
       "memo field in a table without memo"},
      {"header length too big", [&](std::string* b) { put16(b, 8, 60000); }, "header length 60000"},
      {"header length too small", [&](std::string* b) { put16(b, 8, 40); },
       "header length 40 too short"},
      {"header ends inside a field", [&](std::string* b) { put16(b, 8, 70); }, "no 0x0D"},
      {"record length", [&](std::string* b) { put16(b, 10, kRecord + 1); }, "record length 22"},
      {"terminator", [](std::string* b) { (*b)[kHeader - 1] = ' '; }, "no 0x0D"},
      {"count", [](std::string* b) { (*b)[4] = 4; }, "record count 4 beyond the end"},
      {"huge count", [](std::string* b) { (*b)[7] = '\x7F'; }, "beyond the end"},
      {"type", [](std::string* b) { (*b)[32 + 11] = 'X'; }, "unknown type of field NAME"},
      {"width", [](std::string* b) { (*b)[32 + 16] = 0; }, "bad width"},
      {"memo width", [](std::string* b) { (*b)[96 + 16] = 9; }, "bad width"},
      {"name not ended", [](std::string* b) { std::memset(&(*b)[32], 'A', 11); }, "name not ended"},
      {"empty name", [](std::string* b) { std::memset(&(*b)[32], 0, 11); }, "empty field name"},
      {"duplicate", [](std::string* b) { std::memcpy(&(*b)[64], "NAME\0", 5); }, "duplicate"},
      {"C decimals", [](std::string* b) { (*b)[32 + 17] = 1; }, "bad width"},
  };
  for (const auto& c : cases) {
    // A new copy for every case, so that each report can come only from its own change.
    std::string bytes = good_;
    c.change(&bytes);
    write_file(table_, bytes);
    expect_refused(c.what, c.cause);
  }
}

TEST_F(DamageTest, DamagedOrMissingMemoFileIsRefused) {
  struct {
    const char* what;
    std::string memo;  // empty: no memo file
    const char* cause;
  } const cases[] = {
      {"missing", "", "open memo file"},
      {"short", good_memo_.substr(0, 100), "short header"},
      {"next free 0", std::string(4, '\0') + good_memo_.substr(4), "next free block 0"},
      {"next free past the end", "\x09" + good_memo_.substr(1), "next free block 9"},
  };
  for (const auto& c : cases) {
    write_file(table_, good_);
    // Removes the memo file left by the previous case; without this the "missing" case would find
    // one.
    unlink(memo_.c_str());
    if (!c.memo.empty()) write_file(memo_, c.memo);
    expect_refused(c.what, c.cause);
  }
}

TEST_F(DamageTest, RecordsBeyondTheCountAreRefusedAndLessIsLeftAlone) {
  // All blanks, so its first byte reads as the flag of a live record.
  const std::string record(kRecord, ' ');
  // Replaces the low byte of the record count at offset 4, while the bytes of all three records
  // stay.
  const std::string lowered = good_.substr(0, 4) + '\x02' + good_.substr(5);
  // What matters is how many whole 21-byte records fit after the header, marker or not: 201 bytes
  // leave 72, which is 3 records and a rest, while 214 leave 85, which is 4.
  struct {
    const char* what;
    std::string bytes;
    const char* refusal;  // null: opened, with its three records
  } const cases[] = {
      {"less than a record", good_.substr(0, kEnd) + " partial", nullptr},
      {"less than a record after the marker", good_ + " partial", nullptr},
      {"a whole record, count not raised", good_.substr(0, kEnd) + record + "\x1A",
       "the header counts 3 records but the file holds 4"},
      {"a record after the marker", good_ + record,
       "the header counts 3 records but the file holds 4"},
      {"and more", good_.substr(0, kEnd) + record + "\x1A" + "junk after it",
       "the header counts 3 records but the file holds 4"},
      {"a lowered count", lowered, "the header counts 2 records but the file holds 3"},
  };
  for (const auto& c : cases) {
    write_file(table_, c.bytes);
    if (c.refusal != nullptr) {
      expect_refused(c.what, c.refusal);
      continue;
    }
    std::string out = capture_stdout([&] { ASSERT_GE(d4use(table_.c_str()), 0); });
    EXPECT_EQ(out, "") << c.what;
    // The trailing bytes must not be reachable as a fourth record.
    EXPECT_NE(d4go(4), 0) << c.what;
    ASSERT_EQ(d4go(3), 0) << c.what;
    // Character values come back padded with blanks to the field's width of 6.
    EXPECT_STREQ(f4str(f4ref("NAME")), "row3  ") << c.what;
    ASSERT_EQ(d4close_all(), 0);
    // Compared after the close, since closing could also have trimmed the tail or added a marker.
    EXPECT_EQ(read_file(table_), c.bytes) << c.what;
  }
}

}  // namespace
