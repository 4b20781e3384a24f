// Tests of the d4 and f4 calls: the bytes of created tables, the name
// rules, appends and reads through several tables at once, value
// conversions and their refusals, and the failure reports.
#include "dbase/d4.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "dbase/file_io.h"
#include "testing/dbase_test_util.h"

namespace {

using dbase_test::capture_stdout;
using dbase_test::field;
using dbase_test::read_file;
using dbase_test::TempDir;

const FIELD kDf[] = {field("DNAME", 'C', 8), field("FNAME", 'C', 10), field("PRIOR", 'N', 5)};

class D4Test : public ::testing::Test {
 protected:
  void TearDown() override {
    d4close_all();
    dbase::set_write_fault(0, dbase::FaultKind::kFail);
    d4set_io_hook(nullptr);
  }
  std::string name(const std::string& n) const { return dir_ / n; }
  TempDir dir_;
};

std::uint32_t u32(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
         static_cast<unsigned char>(b[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
unsigned u16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

TEST_F(D4Test, CreateWritesADbaseIIITableAndMemoFile) {
  // Lower-case names and types, junk widths for D, L and M (which dBASE
  // fixes) and decimals on a C field all come out in dBASE's form.
  const FIELD fields[] = {field("fname", 'c', 10, 3), field("Amount", 'N', 8, 2),
                          field("BORN", 'd', 3),      field("OK", 'L', 7),
                          field("NOTE", 'm', 1),      field("RATE", 'F', 12, 4)};
  ASSERT_GE(d4create(name("t").c_str(), 6, fields, 1), 0);
  // The end of the run gives the new files their names.
  ASSERT_EQ(d4close_all(), 0);

  std::string b = read_file(name("T.DBF"));
  const unsigned header = 32 + 32 * 6 + 1, record = 1 + 10 + 8 + 8 + 1 + 10 + 12;
  ASSERT_EQ(b.size(), header + 1);
  EXPECT_EQ(static_cast<unsigned char>(b[0]), 0x83);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  EXPECT_EQ(b[1], tm.tm_year);
  EXPECT_EQ(b[2], tm.tm_mon + 1);
  EXPECT_EQ(b[3], tm.tm_mday);
  EXPECT_EQ(u32(b, 4), 0u);
  EXPECT_EQ(u16(b, 8), header);
  EXPECT_EQ(u16(b, 10), record);
  EXPECT_EQ(b.substr(12, 20), std::string(20, '\0'));
  struct {
    const char* name;
    char type;
    int width, decimals;
  } const want[] = {{"FNAME", 'C', 10, 0}, {"AMOUNT", 'N', 8, 2}, {"BORN", 'D', 8, 0},
                    {"OK", 'L', 1, 0},     {"NOTE", 'M', 10, 0},  {"RATE", 'F', 12, 4}};
  for (int i = 0; i < 6; ++i) {
    std::string d = b.substr(32 + 32 * i, 32);
    std::string name11(want[i].name);
    name11.resize(11, '\0');
    EXPECT_EQ(d.substr(0, 11), name11) << i;
    EXPECT_EQ(d[11], want[i].type) << i;
    EXPECT_EQ(d.substr(12, 4), std::string(4, '\0')) << i;
    EXPECT_EQ(static_cast<unsigned char>(d[16]), want[i].width) << i;
    EXPECT_EQ(d[17], want[i].decimals) << i;
    EXPECT_EQ(d.substr(18), std::string(14, '\0')) << i;
  }
  EXPECT_EQ(b[header - 1], 0x0D);
  EXPECT_EQ(b[header], 0x1A);

  std::string m = read_file(name("T.DBT"));
  ASSERT_EQ(m.size(), 512u);
  EXPECT_EQ(u32(m, 0), 1u);
  EXPECT_EQ(m[16], 0x03);
  EXPECT_EQ(m.substr(17), std::string(512 - 17, '\0'));
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"T.DBF", "T.DBT"}));
}

// The table that d4create leaves open describes its fields as the file
// does: a record written and read in the creating run reads the same,
// field by field, once the table is opened from its file (fixed widths,
// upper-cased names and the memo field included).
TEST_F(D4Test, ACreatedTableReadsAsItsFileOpensAgain) {
  const FIELD fields[] = {field("fname", 'c', 10, 3), field("Amount", 'N', 8, 2),
                          field("BORN", 'd', 3),      field("OK", 'L', 7),
                          field("NOTE", 'm', 1),      field("RATE", 'F', 12, 4)};
  const char* const names[] = {"FNAME", "amount", "Born", "OK", "NOTE", "RATE"};
  const char* const values[] = {"Smith", "12.5", "19991231", "T", "a memo", "-1.25"};
  ASSERT_GE(d4create(name("t").c_str(), 6, fields, 1), 0);
  std::vector<std::int32_t> refs;
  for (const char* n : names) refs.push_back(f4ref(n));
  for (int i = 0; i < 6; ++i) ASSERT_EQ(f4r_str(refs[i], values[i]), 0) << names[i];
  ASSERT_EQ(d4append(), 0);
  ASSERT_EQ(f4r_str(refs[0], "other"), 0);
  ASSERT_EQ(d4go(1), 0);
  std::vector<std::string> in_run;
  for (std::int32_t ref : refs) in_run.push_back(f4str(ref));
  ASSERT_EQ(d4close_all(), 0);

  ASSERT_GE(d4use(name("T").c_str()), 0);
  ASSERT_EQ(d4go(1), 0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(f4str(f4ref(names[i])), in_run[i]) << names[i];
  }
  EXPECT_EQ(in_run[0], "Smith     ");
  EXPECT_EQ(in_run[2], "19991231");
  EXPECT_EQ(in_run[4], "         1");  // the memo's first block
  EXPECT_EQ(read_file(name("T.DBF")).size(), 32u + 32 * 6 + 1 + 50 + 1);
}

TEST_F(D4Test, TableWithoutMemoFieldHasVersion03AndNoMemoFile) {
  ASSERT_GE(d4create(name("DF").c_str(), 3, kDf, 1), 0);
  ASSERT_EQ(d4close_all(), 0);
  EXPECT_EQ(read_file(name("DF.DBF"))[0], 0x03);
  EXPECT_EQ(dir_.list(), std::vector<std::string>{"DF.DBF"});
}

TEST_F(D4Test, NameRules) {
  ASSERT_EQ(mkdir(name("sub").c_str(), 0777), 0);
  struct {
    std::string given, on_disk;
  } const cases[] = {
      {"sub\\__df", "sub/__DF.DBF"},          // '\' separates, default extension
      {"sub/lower.dat   ", "sub/LOWER.DAT"},  // trailing blanks, own extension
      {"sub/MiXeD", "sub/MIXED.DBF"},         // only the last component is upper-cased
  };
  for (const auto& c : cases) {
    std::string full = dir_.path() + "/" + c.given;
    ASSERT_GE(d4create(full.c_str(), 3, kDf, 1), 0) << c.given;
    EXPECT_EQ(d4close_all(), 0);
    EXPECT_TRUE(dbase::file_exists(dir_ / c.on_disk)) << c.given;
    std::string again = dir_.path() + "/" + c.on_disk;
    EXPECT_GE(d4use(full.c_str()), 0) << c.given;
    EXPECT_EQ(d4close(), 0);
  }
  // The directories before the last component keep their case.
  std::string out = capture_stdout([&] { EXPECT_LT(d4use((dir_ / "SUB/__DF").c_str()), 0); });
  EXPECT_EQ(out, "d4use(" + dir_.path() + "/SUB/__DF.DBF): open: No such file or directory\n");
}

TEST_F(D4Test, AppendGoAndFieldsAcrossSelectedTables) {
  std::int16_t a = d4create(name("A").c_str(), 3, kDf, 1);
  ASSERT_GE(a, 0);
  std::int32_t a_name = f4ref("DNAME"), a_field = f4ref("fname  "), a_prior = f4ref("PRIOR");
  const FIELD b_fields[] = {field("KEY", 'C', 4), field("NUM", 'N', 11)};
  std::int16_t b = d4create(name("B").c_str(), 2, b_fields, 1);
  ASSERT_GE(b, 0);
  ASSERT_NE(a, b);
  std::int32_t b_key = f4ref("KEY"), b_num = f4ref("NUM");
  ASSERT_TRUE(a_name >= 0 && a_field >= 0 && a_prior >= 0 && b_key >= 0 && b_num >= 0);

  // Enough records for several written batches plus a buffered rest; the
  // references of A stay valid while B is selected and the other way round.
  const int kRecords = 7000;
  for (int i = 1; i <= kRecords; ++i) {
    ASSERT_EQ(d4select(a), 0);
    ASSERT_EQ(f4r_str(a_name, "CUSTOMERS_LONG"), 0);  // cut to 8
    ASSERT_EQ(f4r_str(a_field, ("F" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(f4r_int(a_prior, static_cast<std::int16_t>(i)), 0);
    ASSERT_EQ(d4append(), 0);
    ASSERT_EQ(d4select(b), 0);
    ASSERT_EQ(f4r_char(b_key, 'k'), 0);
    ASSERT_EQ(f4r_long(b_num, -100000L * i), 0);
    ASSERT_EQ(d4append(), 0);
  }
  for (int i : {1, 2, 2731, 2732, 5000, kRecords - 1, kRecords}) {
    ASSERT_EQ(d4select(a), 0);
    ASSERT_EQ(d4go(i), 0) << i;
    EXPECT_STREQ(f4str(a_name), "CUSTOMER");
    std::string fname = "F" + std::to_string(i);
    fname.resize(10, ' ');
    EXPECT_EQ(std::string(f4str(a_field)), fname);
    EXPECT_EQ(f4int(a_prior), i);
    EXPECT_EQ(f4long(a_prior), i);
    ASSERT_EQ(d4select(b), 0);
    ASSERT_EQ(d4go(i), 0);
    EXPECT_STREQ(f4str(b_key), "k   ");
    EXPECT_EQ(f4char(b_key), 'k');
    EXPECT_EQ(f4long(b_num), -100000L * i);
    EXPECT_EQ(f4char(a_name), 'C');  // A's buffer, while B is selected
  }
  ASSERT_EQ(d4select(a), 0);
  EXPECT_NE(d4go(0), 0);
  EXPECT_NE(d4go(kRecords + 1), 0);
  ASSERT_EQ(d4close_all(), 0);

  // Everything is on disk after the close, and opens again.
  ASSERT_GE(d4use(name("A").c_str()), 0);
  std::int32_t prior = f4ref("PRIOR");
  EXPECT_EQ(d4go(kRecords), 0);
  EXPECT_EQ(f4long(prior), kRecords);
  EXPECT_NE(d4go(kRecords + 1), 0);
  std::string bytes = read_file(name("A.DBF"));
  EXPECT_EQ(bytes.size(), 32u + 3 * 32 + 1 + kRecords * 24u + 1);
  EXPECT_EQ(bytes.back(), 0x1A);
}

TEST_F(D4Test, NumbersAreRightAlignedWithTheFieldsDecimals) {
  const FIELD fields[] = {
      field("N5", 'N', 5), field("N62", 'N', 6, 2), field("F41", 'F', 4, 1),    field("C6", 'C', 6),
      field("N1", 'N', 1), field("C30", 'C', 30),   field("N1915", 'N', 19, 15)};
  ASSERT_GE(d4create(name("N").c_str(), 7, fields, 1), 0);
  struct {
    const char* field;
    std::int32_t value;
    const char* stored;  // null: refused
    const char* desc = "";
  } const cases[] = {
      {"N5", 99999, "99999"},
      {"N5", -9999, "-9999"},
      {"N5", 0, "    0"},
      {"N5", 100000, nullptr, "N 5.0"},
      {"N5", -10000, nullptr, "N 5.0"},
      {"N62", 3, "  3.00"},
      {"N62", -99, "-99.00"},
      {"N62", 999, "999.00"},
      {"N62", 1000, nullptr, "N 6.2"},
      {"F41", 12, "12.0"},
      {"F41", 100, nullptr, "F 4.1"},
      {"C6", 42, "    42"},
      {"C6", -123456, nullptr, "C 6"},
      {"N1", 9, "9"},
      {"N1", -1, nullptr, "N 1.0"},
      {"N62", 0, "  0.00"},
      {"F41", -9, "-9.0"},
      {"C6", -12345, "-12345"},
      {"C6", INT32_MIN, nullptr, "C 6"},
      {"N5", INT32_MAX, nullptr, "N 5.0"},
      {"C30", INT32_MIN, "                   -2147483648"},
      {"C30", 7, "                             7"},
      {"N1915", 1, "  1.000000000000000"},
      {"N1915", -10, "-10.000000000000000"},
      {"N1915", 1000, nullptr, "N 19.15"},
      {"N1915", 999, "999.000000000000000"},
      {"N5", 10, "   10"},
      {"N5", 100, "  100"},
      {"N5", -1, "   -1"},
      // One and two digits: stored in line into fields of 4 to 8 bytes
      // without decimals, the long way into the others.
      {"N5", 0, "    0"},
      {"N5", 9, "    9"},
      {"N5", 99, "   99"},
      {"C6", 99, "    99"},
      {"N1", 0, "0"},
      {"N1", 99, nullptr, "N 1.0"},
      {"N62", 99, " 99.00"},
      {"F41", 5, " 5.0"},
  };
  for (const auto& c : cases) {
    std::int32_t ref = f4ref(c.field);
    ASSERT_EQ(f4r_str(ref, "    "), 0);  // blank it
    std::string before = f4str(ref);
    std::int16_t rc = 0;
    std::string out = capture_stdout([&] { rc = f4r_long(ref, c.value); });
    if (c.stored != nullptr) {
      EXPECT_EQ(rc, 0) << c.field << " " << c.value;
      EXPECT_STREQ(f4str(ref), c.stored);
      EXPECT_EQ(out, "");
      EXPECT_EQ(f4long(ref), c.value);
    } else {
      EXPECT_LT(rc, 0) << c.field << " " << c.value;
      EXPECT_EQ(std::string(f4str(ref)), before) << "a refused value leaves the field";
      EXPECT_EQ(out, "f4r_long(" + name("N.DBF") + "): " + std::to_string(c.value) +
                         " does not fit field " + c.field + " (" + c.desc + ")\n");
      // The refusal fails the next append once; the one after goes through.
      std::string append_out = capture_stdout([&] { EXPECT_LT(d4append(), 0); });
      EXPECT_NE(append_out.find("d4append(" + name("N.DBF") + "): "), std::string::npos);
    }
  }
  // f4r_int takes the same path as f4r_long.
  std::string out = capture_stdout([&] { EXPECT_LT(f4r_int(f4ref("N1"), 10), 0); });
  EXPECT_NE(out.find("f4r_int("), std::string::npos);
  EXPECT_LT(d4append(), 0);
  EXPECT_EQ(d4append(), 0);
  EXPECT_EQ(d4go(1), 0);
}

// Whole numbers around every change of their digit count, into number and
// character fields of 1 to 9 bytes side by side (the short ones take a way
// of their own): each field holds the number right-aligned as printf
// gives it, or refuses a number too wide and keeps its bytes, and its
// neighbours keep theirs.
TEST_F(D4Test, WholeNumbersOfEveryDigitCountFillTheirFieldAlone) {
  std::vector<FIELD> fields;
  for (int width = 1; width <= 9; ++width) {
    fields.push_back(field(("N" + std::to_string(width)).c_str(), 'N', width));
    fields.push_back(field(("C" + std::to_string(width)).c_str(), 'C', width));
  }
  ASSERT_GE(d4create(name("W").c_str(), static_cast<std::int16_t>(fields.size()), fields.data(), 1),
            0);
  std::vector<std::int32_t> refs;
  std::vector<std::string> held;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Every field first holds a digit of its own.
    refs.push_back(f4ref(fields[i].name));
    ASSERT_EQ(f4r_long(refs.back(), static_cast<std::int32_t>(i % 10)), 0);
    held.push_back(std::string(static_cast<std::size_t>(fields[i].width) - 1, ' ') +
                   static_cast<char>('0' + i % 10));
  }
  const std::int32_t values[] = {
      0,  1,  9,   10,  99,   100,  101,   999,   1000,  1001,   9999,   10000,   99999,   100000,
      -1, -9, -10, -99, -100, -999, -1000, -9999, 12345, 123456, 999999, 9999999, 99999999};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const int width = fields[i].width;
    for (std::int32_t value : values) {
      SCOPED_TRACE(std::string(fields[i].name) + " <- " + std::to_string(value));
      char printed[32];
      std::snprintf(printed, sizeof printed, "%*d", width, value);
      const bool fits = std::strlen(printed) == static_cast<std::size_t>(width);
      std::int16_t rc = 0;
      std::string out = capture_stdout([&] { rc = f4r_long(refs[i], value); });
      if (fits) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, "");
        held[i] = printed;
      } else {
        EXPECT_LT(rc, 0);
        EXPECT_NE(out.find(" does not fit field "), std::string::npos) << out;
        capture_stdout([] { d4append(); });  // the refusal fails one append
      }
      if (value >= INT16_MIN && value <= INT16_MAX) {
        // f4r_int stores the same bytes.
        std::string by_long = f4str(refs[i]);
        out = capture_stdout([&] { rc = f4r_int(refs[i], static_cast<std::int16_t>(value)); });
        EXPECT_EQ(rc, fits ? 0 : -1);
        EXPECT_EQ(std::string(f4str(refs[i])), by_long);
        if (!fits) capture_stdout([] { d4append(); });
      }
      for (std::size_t k = 0; k < fields.size(); ++k) {
        ASSERT_EQ(std::string(f4str(refs[k])), held[k]) << fields[k].name;
      }
    }
  }
  ASSERT_EQ(d4append(), 0);
  ASSERT_EQ(d4go(1), 0);  // the refused values appended nothing
  for (std::size_t k = 0; k < fields.size(); ++k) {
    EXPECT_EQ(std::string(f4str(refs[k])), held[k]) << fields[k].name;
  }
}

// Every whole number below 10000 (the stores take their text from a table
// of them) into number and character fields of 4 to 8 bytes, by f4r_long
// and f4r_int: each field holds the number right-aligned as printf gives
// it, and the appended records hold the same.
TEST_F(D4Test, EveryNumberBelowTenThousandIsStoredAsPrinted) {
  std::vector<FIELD> fields;
  for (int width = 4; width <= 8; ++width) {
    fields.push_back(field(("N" + std::to_string(width)).c_str(), 'N', width));
    fields.push_back(field(("C" + std::to_string(width)).c_str(), 'C', width));
  }
  ASSERT_GE(d4create(name("U").c_str(), static_cast<std::int16_t>(fields.size()), fields.data(), 1),
            0);
  std::vector<std::int32_t> refs;
  for (const FIELD& f : fields) refs.push_back(f4ref(f.name));
  auto printed = [](int width, std::int32_t value) {
    const std::string digits = std::to_string(value);
    return std::string(static_cast<std::size_t>(width) - digits.size(), ' ') + digits;
  };
  for (std::int32_t value = 0; value < 10000; ++value) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const bool by_long = (value + static_cast<std::int32_t>(i)) % 2 == 0;
      ASSERT_EQ(
          by_long ? f4r_long(refs[i], value) : f4r_int(refs[i], static_cast<std::int16_t>(value)),
          0);
      ASSERT_EQ(std::string(f4str(refs[i])), printed(fields[i].width, value)) << fields[i].name;
    }
    if (value % 97 == 0) {
      ASSERT_EQ(d4append(), 0);
    }
  }
  for (std::int32_t recno = 1, value = 0; value < 10000; value += 97, ++recno) {
    ASSERT_EQ(d4go(recno), 0);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      ASSERT_EQ(std::string(f4str(refs[i])), printed(fields[i].width, value))
          << fields[i].name << " of " << recno;
    }
  }
}

// Texts of every length from empty to longer than the field, into
// character fields of many widths between others: each field holds the
// text cut or blank-padded to its width, and its neighbours keep theirs.
TEST_F(D4Test, TextsOfEveryLengthFillTheirFieldAlone) {
  const int kWidths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 33, 80, 254};
  std::vector<FIELD> fields;
  fields.push_back(field("EDGE0", 'C', 3));
  for (int width : kWidths)
    fields.push_back(field(("W" + std::to_string(width)).c_str(), 'C', width));
  fields.push_back(field("EDGE1", 'C', 3));
  ASSERT_GE(d4create(name("T").c_str(), static_cast<std::int16_t>(fields.size()), fields.data(), 1),
            0);
  std::vector<std::int32_t> refs;
  for (const FIELD& f : fields) refs.push_back(f4ref(f.name));
  // Every field first holds a mark of its own.
  std::vector<std::string> held;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string mark(static_cast<std::size_t>(fields[i].width), static_cast<char>('a' + i % 26));
    ASSERT_EQ(f4r_str(refs[i], mark.c_str()), 0);
    held.push_back(mark);
  }
  const std::string source =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz" + std::string(200, '#');
  for (std::size_t i = 1; i + 1 < fields.size(); ++i) {
    const int width = fields[i].width;
    for (int len = 0; len <= width + 2; ++len) {
      SCOPED_TRACE(std::string(fields[i].name) + " <- " + std::to_string(len) + " bytes");
      const std::string text = source.substr(0, static_cast<std::size_t>(len));
      std::string want = text.substr(0, static_cast<std::size_t>(std::min(len, width)));
      want.resize(static_cast<std::size_t>(width), ' ');
      // Stored as a text the call measures, then with its length given.
      for (const bool counted : {false, true}) {
        ASSERT_EQ(
            counted ? f4r_str(refs[i], text.c_str(), text.size()) : f4r_str(refs[i], text.c_str()),
            0)
            << counted;
        held[i] = want;
        for (std::size_t k = 0; k < fields.size(); ++k) {
          ASSERT_EQ(std::string(f4str(refs[k])), held[k]) << fields[k].name << " " << counted;
        }
      }
    }
  }
  ASSERT_EQ(d4append(), 0);
  ASSERT_EQ(d4go(1), 0);
  for (std::size_t k = 0; k < fields.size(); ++k) {
    EXPECT_EQ(std::string(f4str(refs[k])), held[k]) << fields[k].name;
  }
}

TEST_F(D4Test, TextValuesPerFieldType) {
  const FIELD fields[] = {field("C3", 'C', 3), field("N62", 'N', 6, 2), field("D", 'D', 8),
                          field("L", 'L', 1), field("M", 'M', 10)};
  ASSERT_GE(d4create(name("S").c_str(), 5, fields, 1), 0);
  struct {
    const char* field;
    const char* text;
    const char* stored;  // null: refused
  } const cases[] = {
      {"C3", "abcdef", "abc"},
      {"C3", "a", "a  "},
      {"C3", "", "   "},
      {"N62", "3.5", "  3.50"},
      {"N62", " -1 ", " -1.00"},
      {"N62", ".25", "  0.25"},
      {"N62", "", "      "},
      {"N62", "1.234", nullptr},
      {"N62", "12a", nullptr},
      {"N62", "1000", nullptr},
      {"N62", "-", nullptr},
      {"D", "20240229", "20240229"},
      {"D", "", "        "},
      {"D", "20230229", nullptr},
      {"D", "2024-1-1", nullptr},
      {"L", "T", "T"},
      {"L", "n", "n"},
      {"L", "", " "},
      {"L", "X", nullptr},
      {"L", "TRUE", nullptr},
      {"M", "", "          "},
  };
  // Each with the text measured by the call and with its length given.
  for (const bool counted : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(counted ? "length given" : "measured");
      std::int32_t ref = f4ref(c.field);
      std::string before = f4str(ref);
      std::int16_t rc = 0;
      std::string out = capture_stdout(
          [&] { rc = counted ? f4r_str(ref, c.text, std::strlen(c.text)) : f4r_str(ref, c.text); });
      if (c.stored != nullptr) {
        EXPECT_EQ(rc, 0) << c.field << " \"" << c.text << "\"";
        EXPECT_STREQ(f4str(ref), c.stored) << c.field << " \"" << c.text << "\"";
        EXPECT_EQ(out, "");
      } else {
        EXPECT_LT(rc, 0) << c.field << " \"" << c.text << "\"";
        EXPECT_EQ(std::string(f4str(ref)), before);
        EXPECT_EQ(out.rfind("f4r_str(" + name("S.DBF") + "): ", 0), 0u) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
        capture_stdout([] { EXPECT_LT(d4append(), 0); });
      }
    }
  // f4r_char blanks the field and sets its first byte; a logical field
  // takes any byte (the dictionary keeps raw 0 and 1 there).
  EXPECT_EQ(f4r_char(f4ref("C3"), 'x'), 0);
  EXPECT_STREQ(f4str(f4ref("C3")), "x  ");
  EXPECT_EQ(f4r_char(f4ref("L"), '\1'), 0);
  EXPECT_EQ(f4char(f4ref("L")), '\1');
  std::string out = capture_stdout([&] { EXPECT_LT(f4r_char(f4ref("N62"), '5'), 0); });
  EXPECT_NE(out.find("f4r_char("), std::string::npos);
  capture_stdout([] { EXPECT_LT(d4append(), 0); });
  out = capture_stdout([&] { EXPECT_LT(f4r_long(f4ref("D"), 20240101), 0); });
  EXPECT_NE(out.find("f4r_long("), std::string::npos);
}

TEST_F(D4Test, MemoTextIsWrittenBeforeItsRecord) {
  const FIELD fields[] = {field("NAME", 'C', 4), field("NOTE", 'M', 10)};
  ASSERT_GE(d4create(name("M").c_str(), 2, fields, 1), 0);
  std::int32_t n = f4ref("NAME"), note = f4ref("NOTE");
  ASSERT_EQ(f4r_str(n, "one"), 0);
  ASSERT_EQ(f4r_str(note, "first memo"), 0);
  ASSERT_EQ(d4append(), 0);
  EXPECT_STREQ(f4str(note), "         1");
  ASSERT_EQ(f4r_str(n, "two"), 0);
  ASSERT_EQ(f4r_str(note, ""), 0);
  ASSERT_EQ(d4append(), 0);
  EXPECT_STREQ(f4str(note), "          ");
  ASSERT_EQ(f4r_str(n, "big"), 0);
  ASSERT_EQ(f4r_str(note, std::string(600, 'x').c_str()), 0);  // two blocks
  ASSERT_EQ(d4append(), 0);
  EXPECT_STREQ(f4str(note), "         2");
  ASSERT_EQ(f4r_str(note, "after"), 0);
  ASSERT_EQ(d4append(), 0);
  EXPECT_STREQ(f4str(note), "         4");
  // A memo replaced by blanks before the append is not written.
  ASSERT_EQ(f4r_str(note, "dropped"), 0);
  ASSERT_EQ(f4r_str(note, "   "), 0);
  EXPECT_STREQ(f4str(note), "          ");
  ASSERT_EQ(d4append(), 0);
  EXPECT_STREQ(f4str(note), "          ");
  // A record read back keeps its memo pointer when appended again.
  ASSERT_EQ(d4go(1), 0);
  ASSERT_EQ(d4append(), 0);
  EXPECT_STREQ(f4str(note), "         1");
  std::string out = capture_stdout([&] {
    EXPECT_LT(f4r_str(note,
                      "a\x1A"
                      "b"),
              0);
  });
  EXPECT_NE(out.find("0x1A"), std::string::npos);
  ASSERT_EQ(d4close_all(), 0);

  std::string m = read_file(name("M.DBT"));
  ASSERT_EQ(m.size(), 5u * 512);
  EXPECT_EQ(u32(m, 0), 5u);
  EXPECT_EQ(m.substr(512, 12), "first memo\x1A\x1A");
  EXPECT_EQ(m.substr(1024, 600), std::string(600, 'x'));
  EXPECT_EQ(m.substr(2048, 7), "after\x1A\x1A");
}

TEST_F(D4Test, CreateRefusesWhatADbaseIIIReaderWouldReject) {
  std::vector<FIELD> too_many;
  for (int i = 0; i < 129; ++i)
    too_many.push_back(field(("F" + std::to_string(i)).c_str(), 'C', 1));
  std::vector<FIELD> too_long;
  for (int i = 0; i < 16; ++i)
    too_long.push_back(field(("F" + std::to_string(i)).c_str(), 'C', 250));
  FIELD unterminated = field("X", 'C', 1);
  std::memset(unterminated.name, 'A', sizeof unterminated.name);
  struct {
    const char* what;
    std::vector<FIELD> fields;
    const char* cause;
  } const cases[] = {
      {"empty name", {field("A", 'C', 1), field("   ", 'C', 1)}, "field 2: empty field name"},
      {"duplicate", {field("Ab", 'C', 1), field("AB  ", 'N', 2)}, "duplicate field name AB"},
      {"bad name", {field("1A", 'C', 1)}, "field 1: bad field name \"1A\""},
      {"blank inside", {field("A B", 'C', 1)}, "field 1: bad field name \"A B\""},
      {"name not ended", {unterminated}, "field 1: field name longer than 10 characters"},
      {"unknown type", {field("A", 'X', 1)}, "field 1: unknown type of field A: 'X'"},
      {"C 0", {field("A", 'C', 0)}, "field 1: bad width or decimals of field A (C 0)"},
      {"C 255", {field("A", 'C', 255)}, "field 1: bad width or decimals of field A (C 255)"},
      {"N 20", {field("A", 'N', 20)}, "field 1: bad width or decimals of field A (N 20.0)"},
      {"N 5.4", {field("A", 'N', 5, 4)}, "field 1: bad width or decimals of field A (N 5.4)"},
      {"N 19.16", {field("A", 'N', 19, 16)}, "field 1: bad width or decimals of field A (N 19.16)"},
      {"N dec -1", {field("A", 'N', 5, -1)}, "field 1: bad width or decimals of field A (N 5.-1)"},
      {"no fields", {}, "no fields"},
      {"129 fields", too_many, "more than 128 fields"},
      {"4001 bytes", too_long, "record length 4001 above 4000"},
  };
  for (const auto& c : cases) {
    std::int16_t rc = 0;
    std::string out = capture_stdout([&] {
      rc = d4create(name("BAD").c_str(), static_cast<std::int16_t>(c.fields.size()),
                    c.fields.data(), 1);
    });
    EXPECT_LT(rc, 0) << c.what;
    EXPECT_EQ(out, "d4create(" + name("BAD.DBF") + "): " + c.cause + "\n") << c.what;
    EXPECT_TRUE(dir_.list().empty()) << c.what;
  }
  // The limits themselves are accepted.
  too_many.pop_back();
  EXPECT_GE(d4create(name("MAX").c_str(), 128, too_many.data(), 1), 0);
  too_long.pop_back();
  too_long.push_back(field("LAST", 'C', 249));
  EXPECT_GE(d4create(name("LONG").c_str(), 16, too_long.data(), 1), 0);
  const FIELD edge[] = {field("N19", 'N', 19, 15), field("N3", 'N', 3, 1), field("C254", 'C', 254)};
  EXPECT_GE(d4create(name("EDGE").c_str(), 3, edge, 1), 0);
}

TEST_F(D4Test, CreateNeverReplacesAnExistingTableOrMemoFile) {
  const FIELD memo[] = {field("A", 'C', 1), field("M", 'M', 10)};
  dbase_test::write_file(name("OLD.DBF"), "precious");
  dbase_test::write_file(name("LONE.DBT"), "memo left alone");
  std::string out = capture_stdout([&] {
    EXPECT_LT(d4create(name("OLD").c_str(), 2, memo, 1), 0);
    EXPECT_LT(d4create(name("LONE").c_str(), 2, memo, 1), 0);
  });
  EXPECT_EQ(out, "d4create(" + name("OLD.DBF") + "): file exists\nd4create(" + name("LONE.DBF") +
                     "): memo file " + name("LONE.DBT") + " exists\n");
  EXPECT_EQ(read_file(name("OLD.DBF")), "precious");
  EXPECT_EQ(read_file(name("LONE.DBT")), "memo left alone");
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"LONE.DBT", "OLD.DBF"}));
  // Without safety the table is replaced.
  EXPECT_GE(d4create(name("OLD").c_str(), 2, memo, 0), 0);
  EXPECT_EQ(d4close_all(), 0);
  EXPECT_EQ(read_file(name("OLD.DBF"))[0], static_cast<char>(0x83));
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"LONE.DBT", "OLD.DBF", "OLD.DBT"}));
}

TEST_F(D4Test, AnEmptyMemoFileWithoutItsTableIsReplaced) {
  // What a create killed between naming the memo file and the table
  // leaves: it holds no memo, so a later create with safety goes on.
  const FIELD memo[] = {field("A", 'C', 1), field("M", 'M', 10)};
  ASSERT_GE(d4create(name("T").c_str(), 2, memo, 1), 0);
  ASSERT_EQ(d4close_all(), 0);
  std::string empty = read_file(name("T.DBT"));
  ASSERT_EQ(std::remove(name("T.DBF").c_str()), 0);
  EXPECT_GE(d4create(name("T").c_str(), 2, memo, 1), 0);
  EXPECT_EQ(d4close_all(), 0);
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"T.DBF", "T.DBT"}));
  // One that holds a memo is never replaced.
  ASSERT_GE(d4use(name("T").c_str()), 0);
  ASSERT_EQ(f4r_str(f4ref("M"), "kept"), 0);
  ASSERT_EQ(d4append(), 0);
  ASSERT_EQ(d4close_all(), 0);
  std::string used = read_file(name("T.DBT"));
  ASSERT_NE(used, empty);
  ASSERT_EQ(std::remove(name("T.DBF").c_str()), 0);
  std::string out = capture_stdout([&] { EXPECT_LT(d4create(name("T").c_str(), 2, memo, 1), 0); });
  EXPECT_EQ(out, "d4create(" + name("T.DBF") + "): memo file " + name("T.DBT") + " exists\n");
  EXPECT_EQ(read_file(name("T.DBT")), used);
  EXPECT_EQ(dir_.list(), std::vector<std::string>{"T.DBT"});
}

TEST_F(D4Test, CreateInAMissingDirectoryLeavesNothing) {
  std::int16_t rc = 0;
  std::string out = capture_stdout([&] { rc = d4create(name("NO/T").c_str(), 3, kDf, 1); });
  EXPECT_LT(rc, 0);
  EXPECT_EQ(out,
            "d4create(" + name("NO/T.DBF") + "): " + name("NO") + ": No such file or directory\n");
  EXPECT_TRUE(dir_.list().empty());
}

// Each call of a run that creates a table with a memo, appends to it and
// ends (d4close_all) fails in turn, with each of the errors of a full or
// failing disk: the failure is reported with the system's text, d4close_all
// fails, and the run leaves nothing behind (no table, no temporary, no
// journal), or the whole table when only the last sync failed.
TEST_F(D4Test, AFailureAnywhereInACreatingRunIsReportedAndLeavesNothing) {
  const FIELD memo[] = {field("A", 'C', 1), field("M", 'M', 10)};
  const int kErrors[] = {ENOSPC, EIO, EFBIG, EDQUOT};
  int whole = 0;
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 60) << "the run never got to its end";
    const int err = kErrors[n % 4];
    dbase::set_write_fault(n, dbase::FaultKind::kFail, err);
    std::int16_t created = -1, closed = 0;
    std::string out = capture_stdout([&] {
      created = d4create(name("T").c_str(), 2, memo, 1);
      if (created >= 0) {
        f4r_str(f4ref("M"), "a memo");
        d4append();
      }
      closed = d4close_all();
    });
    std::int64_t calls = dbase::write_count();
    dbase::set_write_fault(0, dbase::FaultKind::kFail);
    std::vector<std::string> left = dir_.list();
    if (calls < n) {  // no call left to fail
      EXPECT_GE(created, 0);
      EXPECT_EQ(closed, 0);
      EXPECT_EQ(out, "");
      EXPECT_EQ(left, (std::vector<std::string>{"T.DBF", "T.DBT"}));
      break;
    }
    SCOPED_TRACE("call " + std::to_string(n) + " failed with " + std::strerror(err));
    EXPECT_NE(out.find(std::strerror(err)), std::string::npos) << out;
    EXPECT_EQ(closed, -1) << out;
    if (!left.empty()) {
      EXPECT_EQ(left, (std::vector<std::string>{"T.DBF", "T.DBT"})) << out;
      ASSERT_GE(d4use(name("T").c_str()), 0);
      ASSERT_EQ(d4go(1), 0);
      EXPECT_EQ(d4close_all(), 0);
      ++whole;
    }
    for (const std::string& f : left) std::remove((dir_ / f).c_str());
  }
  // Only the journal's removal is synced after the names are given.
  EXPECT_EQ(whole, 1);
}

TEST_F(D4Test, FailureReports) {
  const std::int16_t table = d4create(name("T").c_str(), 3, kDf, 1);
  ASSERT_GE(table, 0);
  std::int32_t ref = f4ref("DNAME");
  ASSERT_EQ(f4r_str(ref, "x"), 0);
  ASSERT_EQ(d4select(table), 0);
  ASSERT_EQ(d4close(), 0);
  struct {
    const char* what;
    std::function<int()> call;
    std::string line;
  } const cases[] = {
      {"missing table", [&] { return d4use(name("NOPE").c_str()); },
       "d4use(" + name("NOPE.DBF") + "): open: No such file or directory"},
      {"a directory", [&] { return d4use((dir_.path() + "/.").c_str()); },
       "d4use(" + dir_.path() + "/.): open: Is a directory"},
      {"no name", [&] { return d4use("   "); }, "d4use(): no file name"},
      {"null name", [&] { return d4use(nullptr); }, "d4use(): no file name"},
      {"bad select", [&] { return d4select(77); },
       "d4select(table reference 77): not an open table"},
      {"negative select", [&] { return d4select(-1); },
       "d4select(table reference -1): not an open table"},
      {"select of a closed table", [&] { return d4select(table); },
       "d4select(table reference " + std::to_string(table) + "): not an open table"},
      {"go, none selected", [&] { return d4go(1); }, "d4go(): no table selected"},
      {"append, none selected", [&] { return d4append(); }, "d4append(): no table selected"},
      {"close, none selected", [&] { return d4close(); }, "d4close(): no table selected"},
      {"f4ref, none selected", [&] { return static_cast<int>(f4ref("A")); },
       "f4ref(A): no table selected"},
      {"stale reference", [&] { return static_cast<int>(f4r_str(ref, "x")); },
       "f4r_str(field reference " + std::to_string(ref) + "): not a field of an open table"},
      {"zero reference", [&] { return static_cast<int>(f4long(0)); },
       "f4long(field reference 0): not a field of an open table"},
      {"negative reference", [&] { return static_cast<int>(f4r_int(-1, 1)); },
       "f4r_int(field reference -1): not a field of an open table"},
      {"refs beyond the table", [&] { return static_cast<int>(f4int(ref + 3)); },
       "f4int(field reference " + std::to_string(ref + 3) + "): not a field of an open table"},
  };
  for (const auto& c : cases) {
    int rc = 0;
    std::string out = capture_stdout([&] { rc = c.call(); });
    EXPECT_LT(rc, 0) << c.what;
    EXPECT_EQ(out, c.line + "\n") << c.what;
  }
  std::string out = capture_stdout([&] {
    EXPECT_STREQ(f4str(ref), "");
    EXPECT_EQ(f4char(ref), '\0');
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);

  ASSERT_GE(d4use(name("T").c_str()), 0);
  out = capture_stdout([&] {
    EXPECT_LT(f4ref("NOSUCH"), 0);
    EXPECT_LT(d4use(name("t").c_str()), 0);
    EXPECT_NE(d4go(1), 0);  // no such record: a result, not a failure
    EXPECT_NE(d4go(-5), 0);
  });
  EXPECT_EQ(out, "f4ref(" + name("T.DBF") + "): no field \"NOSUCH\"\nd4use(" + name("T.DBF") +
                     "): already open\n");
  EXPECT_EQ(d4close_all(), 0);
  EXPECT_EQ(d4close_all(), 0);  // harmless with nothing open
  EXPECT_EQ(d4init(), 0);
}

TEST_F(D4Test, ReferencesOfAClosedTableStayDead) {
  std::int16_t a = d4create(name("A").c_str(), 3, kDf, 1);
  std::int32_t a_ref = f4ref("DNAME");
  ASSERT_EQ(f4r_str(a_ref, "y"), 0);  // the table was used last when it closes
  ASSERT_EQ(d4close(), 0);
  std::string out = capture_stdout([&] { EXPECT_LT(f4r_long(a_ref, 1), 0); });
  EXPECT_EQ(out, "f4r_long(field reference " + std::to_string(a_ref) +
                     "): not a field of an open table\n");
  std::int16_t b = d4use(name("A").c_str());
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  std::int32_t b_ref = f4ref("DNAME");
  ASSERT_EQ(f4r_str(b_ref, "z"), 0);
  out = capture_stdout([&] {
    EXPECT_LT(d4select(a), 0);
    EXPECT_LT(f4r_str(a_ref, "x"), 0);
    EXPECT_LT(f4r_char(a_ref, 'x'), 0);
    EXPECT_LT(f4r_int(a_ref, 1), 0);
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  EXPECT_STREQ(f4str(b_ref), "z       ");
  ASSERT_EQ(d4close_all(), 0);
  out = capture_stdout([&] { EXPECT_LT(f4r_str(b_ref, "x"), 0); });
  EXPECT_NE(out.find("not a field of an open table"), std::string::npos);

  // Over many references (the first ones are looked up directly, later
  // ones not): each names its table while open and nothing once closed.
  ASSERT_GE(d4create(name("B").c_str(), 3, kDf, 1), 0);
  ASSERT_EQ(d4close_all(), 0);
  std::int16_t kept = d4use(name("A").c_str());
  ASSERT_GE(kept, 0);
  for (int i = 0; i < 80; ++i) {
    std::int16_t r = d4use(name("B").c_str());
    ASSERT_GE(r, 0);
    EXPECT_EQ(d4select(kept), 0);
    EXPECT_EQ(d4select(r), 0);
    ASSERT_EQ(f4r_str(f4ref("DNAME"), "b"), 0);
    ASSERT_EQ(d4close(), 0);
    out = capture_stdout([&] { EXPECT_LT(d4select(r), 0) << r; });
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(d4select(kept), 0) << r;
  }
  ASSERT_EQ(d4close_all(), 0);
}

TEST_F(D4Test, IoHookRunsBeforeFileWork) {
  static int calls;
  calls = 0;
  d4set_io_hook([] { ++calls; });
  ASSERT_GE(d4create(name("T").c_str(), 3, kDf, 1), 0);
  int after_create = calls;
  EXPECT_GT(after_create, 0);
  ASSERT_EQ(d4append(), 0);
  ASSERT_EQ(d4close(), 0);
  EXPECT_GT(calls, after_create);
  d4set_io_hook(nullptr);
  int before = calls;
  ASSERT_GE(d4use(name("T").c_str()), 0);
  EXPECT_EQ(calls, before);
}

// A write that fails part way through a run over an existing table stops
// the table's writes, and the end of the run puts the table back as it
// was.
TEST_F(D4Test, AWriteFailureStopsWritesAndTheRunIsRolledBack) {
  ASSERT_GE(d4create(name("T").c_str(), 3, kDf, 1), 0);
  std::int32_t prior = f4ref("PRIOR");
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(f4r_int(prior, static_cast<std::int16_t>(i)), 0);
    ASSERT_EQ(d4append(), 0);
  }
  ASSERT_EQ(d4close_all(), 0);
  const std::string before = read_file(name("T.DBF"));

  ASSERT_GE(d4use(name("T").c_str()), 0);
  prior = f4ref("PRIOR");
  for (int i = 1; i <= 3000; ++i) {  // one batch written
    ASSERT_EQ(f4r_int(prior, static_cast<std::int16_t>(i % 30000)), 0);
    ASSERT_EQ(d4append(), 0);
  }
  ASSERT_GT(read_file(name("T.DBF")).size(), before.size());
  dbase::set_write_fault(1, dbase::FaultKind::kFail);
  std::string out = capture_stdout([&] { EXPECT_LT(d4close(), 0); });
  EXPECT_EQ(out, "d4close(" + name("T.DBF") + "): write: injected fault\n");
  dbase::set_write_fault(0, dbase::FaultKind::kFail);
  out = capture_stdout([&] { EXPECT_LT(d4close_all(), 0); });
  EXPECT_EQ(out, "d4close_all(" + dir_.path() + "): the changes of this run were rolled back\n");
  EXPECT_EQ(read_file(name("T.DBF")), before);
  EXPECT_EQ(dir_.list(), std::vector<std::string>{"T.DBF"});
}

}  // namespace
