// The parser over the real dictionary in "TMP": the example schema read
// back from the dictionary tables, and a rerun that only warns.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "parser/globals.h"
#include "parser/parser.h"
#include "testing/parser_test_util.h"

namespace {

// Runs parser passes against the real dictionary tables and compares the messages and the stored
// records with exact expected text. The fixture opens the dictionary before a test body and closes
// it afterwards; a test writes a schema file, runs a pass over it and reads the tables back
// through dump(). Records stay in the tables from one pass to the next within a test, which the
// rerun and the lookup across two schemas depend on. The full row lists also need tables that
// start out empty for each test.
class DictionaryParserTest : public ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    std::int16_t opened = 0;
    test_support::capture_stdout([&] {
      opened = open_dbase("TMP");
      if (opened == 1) init_dbf_fields();
    });
    // Checked out here because a fatal assertion only returns from the function it stands in:
    // inside the lambda it would leave SetUp running. Failing here keeps the test body from
    // running.
    ASSERT_EQ(opened, 1);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so this call is also reached
    // when open_dbase did not return 1.
    close_dbase();
    ParserTest::TearDown();
  }

  // Every record of each table as one line of text, read back by record
  // number until a read fails.
  std::vector<std::string> dump() {
    std::vector<std::string> rows;
    char buf[256];
    // Record numbers start at 1, and the loop has no other bound than the first failed read.
    for (std::int32_t r = 1;; ++r) {
      char fname[11], ftype, memo[2];
      std::int16_t fwid, fdec;
      std::int32_t line;
      if (!read_def_dbf(r, fname, &ftype, &fwid, &fdec, memo, &line)) break;
      std::snprintf(buf, sizeof buf, "def [%s] %c %d %d line=%ld", fname, ftype, fwid, fdec,
                    static_cast<long>(line));
      rows.push_back(buf);
    }
    for (std::int32_t r = 1;; ++r) {
      char dbname[9];
      std::int32_t line;
      std::int16_t prior;
      if (!read_dfile_dbf(r, dbname, &line, &prior)) break;
      std::snprintf(buf, sizeof buf, "dfile [%s] line=%ld prior=%d", dbname,
                    static_cast<long>(line), prior);
      rows.push_back(buf);
    }
    for (std::int32_t r = 1;; ++r) {
      char dbname[9], fname[11];
      std::int16_t prior;
      if (!read_df_dbf(r, dbname, fname, &prior)) break;
      // df rows carry no line number because read_df_dbf returns none; for data fields the line
      // shows only in the parser's messages.
      std::snprintf(buf, sizeof buf, "df [%s] [%s] prior=%d", dbname, fname, prior);
      rows.push_back(buf);
    }
    for (std::int32_t r = 1;; ++r) {
      char dbname[9], iname[13], unique, key[81];
      std::int32_t line;
      std::int16_t prior;
      if (!read_ifile_dbf(r, dbname, iname, &unique, key, &line, &prior)) break;
      std::string k(key);
      // For an all-blank key find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
      // text is erased and the row shows key=[].
      k.erase(k.find_last_not_of(' ') + 1);  // the key is stored 80 wide
      // unique is a char printed with %d, so it shows as a number: a stored 1 gives unique=1,
      // while the character '1' would give 49.
      std::snprintf(buf, sizeof buf, "ifile [%s] [%s] unique=%d key=[%s] line=%ld prior=%d", dbname,
                    iname, unique, k.c_str(), static_cast<long>(line), prior);
      rows.push_back(buf);
    }
    return rows;
  }
};

// Texts come back at their field's full width.
const std::vector<std::string> kShopRows = {
    "def [CUST_ID   ] N 6 0 line=4",
    "def [NAME      ] C 30 0 line=5",
    "def [BORN      ] D 8 0 line=6",
    "def [BALANCE   ] N 10 2 line=7",
    "dfile [CUSTOMER] line=10 prior=1",
    "df [CUSTOMER] [CUST_ID   ] prior=1",
    "df [CUSTOMER] [NAME      ] prior=2",
    "df [CUSTOMER] [BORN      ] prior=3",
    "df [CUSTOMER] [BALANCE   ] prior=4",
    "ifile [CUSTOMER] [CUSTID      ] unique=1 key=[CUST_ID] line=17 prior=1",
    "ifile [CUSTOMER] [CUSTNAME    ] unique=0 key=[NAME] line=18 prior=2",
};

TEST_F(DictionaryParserTest, ExampleIsRecorded) {
  write_file("shop.sch", kShop);
  PassResult p1 = run_pass(1, "SHOP");
  EXPECT_EQ(p1.result, 1);
  EXPECT_EQ(p1.out, "PASS 1 through the schema file: SHOP.SCH OK!\n");
  // Pass 1 stops at the schema name, so it must leave the tables empty.
  EXPECT_TRUE(dump().empty());

  PassResult p2 = run_pass(2, "SHOP");
  EXPECT_EQ(p2.result, 1);
  EXPECT_EQ(p2.err, "");
  EXPECT_EQ(p2.out, "PASS 2 through the schema file: SHOP.SCH OK!\n");
  EXPECT_EQ(dump(), kShopRows);
}

TEST_F(DictionaryParserTest, RerunOnlyWarns) {
  write_file("shop.sch", kShop);
  ASSERT_EQ(run_pass(2, "shop").result, 1);
  PassResult again = run_pass(2, "shop");
  EXPECT_EQ(again.result, 1);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out,
            "WARNING!  Not unique field CUST_ID at line 4\n"
            "WARNING!  Not unique field NAME at line 5\n"
            "WARNING!  Not unique field BORN at line 6\n"
            "WARNING!  Not unique field BALANCE at line 7\n"
            "WARNING!  Not unique datafile CUSTOMER at line 10\n"
            "WARNING!  Not unique data field CUST_ID at line 12\n"
            "WARNING!  Not unique data field NAME at line 13\n"
            "WARNING!  Not unique data field BORN at line 14\n"
            "WARNING!  Not unique data field BALANCE at line 15\n"
            "WARNING!  Not unique indexfile CUSTID at line 17\n"
            "WARNING!  Not unique indexfile CUSTNAME at line 18\n"
            "PASS 2 through the schema file: shop.SCH OK!\n");
  // A duplicate is warned about but not stored again: appending all of them would give 22 rows
  // here instead of 11.
  EXPECT_EQ(dump(), kShopRows);
}

// A datafile field must be defined in the dictionary: one defined by an
// earlier run counts, one never defined fails the pass.
TEST_F(DictionaryParserTest, FieldsAreLookedUpInTheDictionary) {
  write_file("a.sch", "#SCHEMA A\n#DEFINITION\nCODE C 4\n#END DEFINITION\n#END SCHEMA\n");
  ASSERT_EQ(run_pass(2, "a").result, 1);
  write_file("b.sch",
             "#SCHEMA B\n#DEFINITION\nQTY N 5 0\n#END DEFINITION\n"
             "#DATAFILE ITEMS\n#FIELDS CODE QTY\n#END DATAFILE\n"
             "#DATAFILE MORE\n#FIELDS CODE PRICE\n#END DATAFILE\n#END SCHEMA\n");
  PassResult r = run_pass(2, "b");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "** Line 10, Undefined field name (PRICE)\n");
  // The failed pass takes nothing back: MORE and its CODE stay recorded. The prior number of a
  // datafile runs on through the schema (1, 2), while that of its fields starts again at 1 for
  // each datafile.
  EXPECT_EQ(dump(), (std::vector<std::string>{
                        "def [CODE      ] C 4 0 line=3",
                        "def [QTY       ] N 5 0 line=3",
                        "dfile [ITEMS   ] line=6 prior=1",
                        "dfile [MORE    ] line=9 prior=2",
                        "df [ITEMS   ] [CODE      ] prior=1",
                        "df [ITEMS   ] [QTY       ] prior=2",
                        "df [MORE    ] [CODE      ] prior=1",
                    }));
}

// At trace level 4 the name checks and the record writes of the real
// dictionary print their lines among the parser's.
TEST_F(DictionaryParserTest, TraceLevel4WithTheDictionary) {
  write_file("t.sch", kTraced);
  PassResult r = run_pass(2, "t", 4);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.err, "");
  // The test with the fake dictionary compares the same schema with traced_level4(false), so a
  // change to the parser's own trace lines affects both expectations.
  EXPECT_EQ(r.out, traced_level4(true));
}

}  // namespace
