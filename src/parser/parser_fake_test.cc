// The parser's passes over real schema files, with the dictionary calls
// replaced by the recording fake: what each pass records, the messages of
// every failure with their line numbers, the line and comment rules, and
// the trace output.
#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "parser/globals.h"
#include "parser/parse_util.h"
#include "parser/parser.h"
#include "platform/brk.h"
#include "platform/console.h"
#include "testing/fake_dictionary.h"
#include "testing/parser_test_util.h"

namespace {

using Calls = std::vector<std::string>;

class FakeParserTest : public ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    fake_dictionary::reset();
  }
  void TearDown() override {
    fake_dictionary::reset();
    ParserTest::TearDown();
  }
  const Calls& calls() { return fake_dictionary::calls(); }
};

// What the 19-line example records; the lines follow the line rule (the
// last token of a line reports the next line).
const Calls kShopCalls = {
    "def CUST_ID N 6 0 memo=null line=4",
    "def NAME C 30 0 memo=null line=5",
    "def BORN D 8 0 memo=null line=6",
    "def BALANCE N 10 2 memo=null line=7",
    "dfile CUSTOMER line=10 prior=1",
    "df CUSTOMER CUST_ID line=12 prior=1",
    "df CUSTOMER NAME line=13 prior=2",
    "df CUSTOMER BORN line=14 prior=3",
    "df CUSTOMER BALANCE line=15 prior=4",
    "ifile CUSTOMER CUSTID unique=1 key=CUST_ID line=17 prior=1",
    "ifile CUSTOMER CUSTNAME unique=0 key=NAME line=18 prior=2",
};

TEST_F(FakeParserTest, ExampleBothPasses) {
  // The file is found without regard to letter case; messages keep the
  // name as formed.
  write_file("Shop.Sch", kShop);
  PassResult p1 = run_pass(1, "shop");
  EXPECT_EQ(p1.result, 1);
  EXPECT_EQ(p1.out, "PASS 1 through the schema file: shop.SCH OK!\n");
  EXPECT_EQ(p1.err, "");
  EXPECT_STREQ(globals.db_file, "SHOP");
  EXPECT_TRUE(calls().empty());

  PassResult p2 = run_pass(2, "shop");
  EXPECT_EQ(p2.result, 1);
  EXPECT_EQ(p2.out, "PASS 2 through the schema file: shop.SCH OK!\n");
  EXPECT_EQ(p2.err, "");
  EXPECT_EQ(calls(), kShopCalls);
  EXPECT_EQ(globals.parse_cnt, 2);
}

TEST_F(FakeParserTest, NoPassWhenParseCmdIsZero) {
  PassResult r = run_pass(0, "missing");
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(globals.parse_cnt, 0);
  EXPECT_EQ(globals.lex, nullptr);
}

TEST_F(FakeParserTest, CheckingPassStopsAtTheSchemaName) {
  // Text before "#SCHEMA" is skipped; the errors of the body show only in
  // pass 2.
  const char text[] = "junk before ; it\n#schema Shop_1\n#DEFINITION\nA X 5\n";
  PassResult p1 = parse_text(text, 1);
  EXPECT_EQ(p1.result, 1);
  EXPECT_EQ(p1.out, "PASS 1 through the schema file: t.SCH OK!\n");
  EXPECT_EQ(p1.err, "");
  EXPECT_STREQ(globals.db_file, "Shop_1");
  PassResult p2 = run_pass(2);
  EXPECT_EQ(p2.result, 0);
  EXPECT_EQ(p2.out, "");
  EXPECT_EQ(p2.err.rfind("Line 4, Invalid field type (X)!", 0), 0u) << p2.err;
}

TEST_F(FakeParserTest, EmptySchemaRecordsNothing) {
  PassResult r = parse_text("#SCHEMA EMPTY\n#END\n\nSCHEMA");
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.out, "PASS 1 through the schema file: t.SCH OK!\n");
  EXPECT_TRUE(calls().empty());
}

TEST_F(FakeParserTest, TokensAfterEndSchemaAreIgnored) {
  PassResult r = parse_text("#SCHEMA S #END SCHEMA ; #END\n#DEFINITION ;; X\n; junk");
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(calls().empty());
}

TEST_F(FakeParserTest, KeywordsInAnyCase) {
  PassResult r = parse_text(
      "#schema Shop\n#Definition\nname c 30\namt f 8 2\n#end definition\n"
      "#datafile cust\n#fields\nname\namt\n#indexes\nbyname y name\nbyamt n amt\n"
      "#End DataFile\n#END schema\n");
  EXPECT_EQ(r.result, 1) << r.err;
  EXPECT_STREQ(globals.db_file, "Shop");
  EXPECT_EQ(calls(), (Calls{
                         "def name C 30 0 memo=null line=3",
                         "def amt F 8 2 memo=null line=4",
                         "dfile cust line=7 prior=1",
                         "df cust name line=9 prior=1",
                         "df cust amt line=10 prior=2",
                         "ifile cust byname unique=1 key=name line=12 prior=1",
                         "ifile cust byamt unique=0 key=amt line=13 prior=2",
                     }));
}

// Definitions and datafiles that are accepted, with what they record.
struct RecordCase {
  const char* name;
  const char* body;  // between the header and "#END SCHEMA"
  Calls calls;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordTable : public FakeParserTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTable, Records) {
  const RecordCase& c = GetParam();
  PassResult r = parse_text(std::string("#SCHEMA S\n") + c.body + "#END SCHEMA\n");
  EXPECT_EQ(r.result, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Parser, RecordTable,
    ::testing::Values(
        // The line rule: a token followed by a blank reports its own line,
        // the last of a line the next one; definitions may spread or share.
        RecordCase{"SpreadAndShared",
                   "#DEFINITION\nA\nC\n5 B N\n10 2 E L 1\n#END DEFINITION\n",
                   {"def A C 5 0 memo=null line=4", "def B N 10 2 memo=null line=5",
                    "def E L 1 0 memo=null line=6"}},
        RecordCase{"NumbersAndLimits",
                   "#DEFINITION\nA C 12AB\nB N 10 -3\nC N 10 8\nD C 254 99999\nE C 0\n"
                   "F N 200 0\nABCDEFGHIJ M 10 7\n#END DEFINITION\n",
                   {"def A C 12 0 memo=null line=3", "def B N 10 0 memo=null line=4",
                    "def C N 10 8 memo=null line=5", "def D C 254 0 memo=null line=6",
                    "def E C 0 0 memo=null line=7", "def F N 200 0 memo=null line=8",
                    "def ABCDEFGHIJ M 10 0 memo=null line=9"}},
        // Tokens other than the expected keywords are skipped between the
        // sections; a field name longer than 10 matches on its first 10.
        RecordCase{"TwoDatafilesAndSkippedWords",
                   "stray #DEFINITION\nCUSTOMERID N 6 0\n#END DEFINITION words\n"
                   "#DATAFILE ABCDEFGH\n#FIELDS CUSTOMERID_X\n#INDEXES CUSTID.NDX 1 "
                   "STR(CUSTOMERID,6)\n#END DATAFILE more\n"
                   "#DATAFILE B_2\n#FIELDS CUSTOMERID #INDEXES _ 0 CUSTOMERID #END DATAFILE\n",
                   {"def CUSTOMERID N 6 0 memo=null line=3", "dfile ABCDEFGH line=6 prior=1",
                    "df ABCDEFGH CUSTOMERID_X line=7 prior=1",
                    "ifile ABCDEFGH CUSTID.NDX unique=1 key=STR(CUSTOMERID,6) line=8 prior=1",
                    "dfile B_2 line=10 prior=2", "df B_2 CUSTOMERID line=10 prior=1",
                    "ifile B_2 _ unique=0 key=CUSTOMERID line=10 prior=1"}},
        // Each comment covers exactly the rest of its line, whatever ends
        // the line: its last word, a ";" or blanks.
        RecordCase{"CommentLineEndingInSemicolon",
                   "#DEFINITION\n; note ;\nA C 5\n#END DEFINITION\n",
                   {"def A C 5 0 memo=null line=4"}},
        RecordCase{"TrailingBlanksAfterComment",
                   "#DEFINITION\n; note   \nA C 5\n#END DEFINITION\n",
                   {"def A C 5 0 memo=null line=4"}},
        RecordCase{"ConsecutiveCommentLines",
                   "#DEFINITION\n; one\n; two ;\n;three   \n  ;\nA C 5\n#END DEFINITION\n",
                   {"def A C 5 0 memo=null line=7"}},
        RecordCase{"CommentAfterCompleteDefinition",
                   "#DEFINITION\nA C 5 ; name  \nB N 6 2 ; amount ;\nC D 8;date\nD L 1\n"
                   "#END DEFINITION\n",
                   {"def A C 5 0 memo=null line=3", "def B N 6 2 memo=null line=4",
                    "def C D 8 0 memo=null line=5", "def D L 1 0 memo=null line=6"}},
        RecordCase{"CommentsInDatafileSection",
                   "; defs ;\n#DEFINITION ; x\nA C 5\nB C 5 ;\n#END ; y\nDEFINITION\n"
                   "#DATAFILE ;\nD1 ; name  \n#FIELDS ; list\nA ;\nB ; b  \n#INDEXES ;\n"
                   "T1 Y A ;\n#END ;\nDATAFILE ;\n",
                   {"def A C 5 0 memo=null line=4", "def B C 5 0 memo=null line=5",
                    "dfile D1 line=9 prior=1", "df D1 A line=11 prior=1", "df D1 B line=12 prior=2",
                    "ifile D1 T1 unique=1 key=A line=14 prior=1"}},
        // A ";" is an ordinary token where no comment may open: as a key.
        RecordCase{"SemicolonAsKey",
                   "#DEFINITION A C 5 #END DEFINITION #DATAFILE D #FIELDS A #INDEXES\n"
                   "T y ;\nU n A\n#END DATAFILE\n",
                   {"def A C 5 0 memo=null line=2", "dfile D line=2 prior=1",
                    "df D A line=2 prior=1", "ifile D T unique=1 key=; line=3 prior=1",
                    "ifile D U unique=0 key=A line=5 prior=2"}}),
    [](const ::testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.name); });

// Every one-byte token as a field type and as a unique flag: only the six
// type letters and 1, Y, 0, N pass, in either case; a type is recorded in
// upper case. (The key ends its line, so it reports the next one.)
TEST_F(FakeParserTest, EveryByteAsTypeAndAsUniqueFlag) {
  const std::string kTypes = "CDLMNF";
  for (int b = 0x21; b < 0x100; ++b) {
    if (b == ';') continue;  // a comment
    const std::string tok(1, static_cast<char>(b));
    const char upper = (b >= 'a' && b <= 'z') ? static_cast<char>(b - 'a' + 'A') : tok[0];
    fake_dictionary::reset();
    PassResult r =
        parse_text("#SCHEMA S\n#DEFINITION\nA " + tok + " 5 0\n#END DEFINITION\n#END SCHEMA\n");
    if (kTypes.find(upper) != std::string::npos) {
      EXPECT_EQ(r.result, 1) << "type byte " << b << ": " << r.err;
      EXPECT_EQ(calls(), (Calls{std::string("def A ") + upper + " 5 0 memo=null line=3"})) << b;
    } else {
      EXPECT_EQ(r.result, 0) << "type byte " << b;
      EXPECT_EQ(r.err.rfind("Line 3, Invalid field type (" + tok + ")!", 0), 0u) << b;
    }
    const bool unique = upper == '1' || upper == 'Y';
    const bool flag = unique || upper == '0' || upper == 'N';
    fake_dictionary::reset();
    r = parse_text(
        "#SCHEMA S\n#DEFINITION\nA C 5\n#END DEFINITION\n#DATAFILE D\n#FIELDS A\n"
        "#INDEXES T " +
        tok + " A\n#END DATAFILE\n#END SCHEMA\n");
    EXPECT_EQ(r.result, flag ? 1 : 0) << "unique byte " << b << ": " << r.err;
    if (flag) {
      EXPECT_EQ(calls().back(),
                std::string("ifile D T unique=") + (unique ? "1" : "0") + " key=A line=8 prior=1")
          << b;
    } else {
      EXPECT_EQ(r.err.rfind("Line 7, Unkown value (" + tok + ")", 0), 0u) << b << r.err;
    }
  }
}

TEST_F(FakeParserTest, CommentInStateOneKeepsTheSchemaName) {
  PassResult r = parse_text("#SCHEMA ; the name follows  \nSHOP\n", 1);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.out, "PASS 1 through the schema file: t.SCH OK!\n");
  EXPECT_STREQ(globals.db_file, "SHOP");
}

// Failing passes: the whole standard error, nothing on standard output.
struct FailCase {
  const char* name;
  std::string text;
  std::string err;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FailTable : public FakeParserTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailTable, Fails) {
  const FailCase& c = GetParam();
  PassResult r = parse_text(c.text);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
}

const std::string kEof = "** Unexpected EOF!\n";
const std::string kBadSchema =
    "Schema name must be 8 characters long\nand contain only \"_\", and alphanumeric "
    "characters.\n";
const std::string kDefs = "#SCHEMA S\n#DEFINITION\nA C 5\n#END DEFINITION\n";  // 4 lines
const std::string kLong(300, 'X');

std::string field_name_msg(int line, const std::string& tok) {
  return "Line " + std::to_string(line) + ", Invalid field name (" + tok +
         ")!\nField name is composed of \"_\", digit, and alpha characters\nThe length should "
         "be no more than 10 characters.\n";
}
std::string type_msg(int line, const std::string& tok) {
  return "Line " + std::to_string(line) + ", Invalid field type (" + tok +
         ")!\nField type is one character either C, D, L, M, N, or F\nC stands for character, D "
         "for date, L for logic,\nM for memo, N for numeric, and F for floating point\n";
}
std::string width_msg(int line, const std::string& tok) {
  return "Line " + std::to_string(line) + ", Invalid field width (" + tok +
         ")!\nField width is a number less or equal to 254.\nIn case of numeric fields, it is "
         "less or equal to 19.\n";
}
std::string decimal_msg(int line, const std::string& tok) {
  return "Line " + std::to_string(line) + ", Invalid field decimal (" + tok +
         ")!\nField decimal is a number less or equal to 17.\nOr number 2 less than the field's "
         "width.\n";
}
std::string dfname_msg(int line, const std::string& tok) {
  return "Line " + std::to_string(line) + ", Invalid datafile name (" + tok +
         ")!\nDatafile name is composed of \"_\", digit, and alpha characters\nThe length of the "
         "name must be equal or less than 8.\n";
}
std::string tag_msg(int line, const std::string& tok) {
  return "Line " + std::to_string(line) + ", Invalid index tag name (" + tok +
         ")\nTag name is compose of \"_\", digit, and alpha characters.\n";
}
std::string unique_msg(int line, const std::string& tok) {
  return "Line " + std::to_string(line) + ", Unkown value (" + tok +
         ") for unique field\nUnique field only accepts 1 or Y as unique,\nand 0 or N as not "
         "unique!\n";
}

INSTANTIATE_TEST_SUITE_P(
    Parser, FailTable,
    ::testing::Values(
        FailCase{"OnlyJunk", "hello world\n", kEof},
        FailCase{"SchemaNameTooLong", "#SCHEMA ABCDEFGHI\n",
                 "Line 2, Invalid schema name: ABCDEFGHI\n" + kBadSchema + kEof},
        FailCase{"SchemaNameHyphen", "#SCHEMA A-B #DEFINITION\n",
                 "Line 1, Invalid schema name: A-B\n" + kBadSchema},
        FailCase{"NeedEndSchema", "#SCHEMA S\n#END FOO\n",
                 "** Line 3, Need \"#END SCHEMA\"!" + kEof},
        FailCase{"SecondDefinitionSection",
                 kDefs + "#DEFINITION\nB C 5\n#END DEFINITION\n#END SCHEMA\n",
                 "** Line 8, Need \"#END SCHEMA\"!"},
        FailCase{"DefinitionSectionWithoutField", "#SCHEMA S\n#DEFINITION\n#END DEFINITION\n",
                 field_name_msg(3, "#END")},
        FailCase{"FieldNameOfEleven", "#SCHEMA S\n#DEFINITION\nABCDEFGHIJK C 5\n",
                 field_name_msg(3, "ABCDEFGHIJK")},
        FailCase{"TypeWord", "#SCHEMA S\n#DEFINITION\nA CHAR 5\n", type_msg(3, "CHAR")},
        FailCase{"TypeSemicolon", "#SCHEMA S\n#DEFINITION\nA ; 5\n", type_msg(3, ";")},
        FailCase{"TypeAtEndOfFile", "#SCHEMA S\n#DEFINITION\nA X\n", type_msg(4, "X") + kEof},
        FailCase{"DigitNameEatenAsDecimals", "#SCHEMA S\n#DEFINITION\nA C 5\n2ND C 5\n",
                 type_msg(5, "5") + kEof},
        FailCase{"Width255", "#SCHEMA S\n#DEFINITION\nA C 255\n", width_msg(4, "255") + kEof},
        FailCase{"WidthBeyond16Bits", "#SCHEMA S\n#DEFINITION\nA C 40000 B\n",
                 width_msg(3, "40000")},
        FailCase{"WidthNotNumber", "#SCHEMA S\n#DEFINITION\nA C abc B\n", width_msg(3, "abc")},
        FailCase{"DecimalsAboveWidthLess2", "#SCHEMA S\n#DEFINITION\nA N 10 9 B\n",
                 decimal_msg(3, "9")},
        FailCase{"DecimalsWidthTwo", "#SCHEMA S\n#DEFINITION\nA F 2 1 B\n", decimal_msg(3, "1")},
        FailCase{"DecimalsLeftOut", "#SCHEMA S\n#DEFINITION\nA N 10\nB C 5\n", decimal_msg(4, "B")},
        FailCase{"DecimalsBeyond16Bits", "#SCHEMA S\n#DEFINITION\nA N 10 99999 B\n",
                 decimal_msg(3, "99999")},
        FailCase{"DecimalsSemicolon", "#SCHEMA S\n#DEFINITION\nA N 10 ; amount\n",
                 decimal_msg(3, ";")},
        FailCase{"NeedEndDefinition", "#SCHEMA S\n#DEFINITION\nA C 5\n#END DEFINTION\n",
                 "** Line 5, Need \"#END DEFINITION\"!" + kEof},
        FailCase{"DatafileNameOfNine", kDefs + "#DATAFILE ABCDEFGHI\n",
                 dfname_msg(6, "ABCDEFGHI") + kEof},
        FailCase{"DatafileNameWithDot", kDefs + "#DATAFILE CUST.DBF #FIELDS\n",
                 dfname_msg(5, "CUST.DBF")},
        FailCase{"NeedFields", kDefs + "#DATAFILE C1\nA\n", "** Line 7, Need \"#FIELDS\"\n" + kEof},
        FailCase{"UndefinedField", kDefs + "#DATAFILE C1\n#FIELDS\nB\n#END DATAFILE\n",
                 "** Line 8, Undefined field name (B)\n"},
        FailCase{"FieldsWithoutField", kDefs + "#DATAFILE C1\n#FIELDS #END DATAFILE\n",
                 "** Line 6, Undefined field name (#END)\n"},
        FailCase{"TagNameTwoDots", kDefs + "#DATAFILE C1\n#FIELDS\nA\n#INDEXES\nCUST.ID.X Y A\n",
                 tag_msg(9, "CUST.ID.X")},
        FailCase{"TagNameOfThirteen",
                 kDefs + "#DATAFILE C1\n#FIELDS\nA\n#INDEXES\nABCDEFGHIJKLM Y A\n",
                 tag_msg(9, "ABCDEFGHIJKLM")},
        FailCase{"IndexesWithoutTag", kDefs + "#DATAFILE C1\n#FIELDS\nA\n#INDEXES\n#END DATAFILE\n",
                 tag_msg(9, "#END")},
        FailCase{"UniqueYes", kDefs + "#DATAFILE C1\n#FIELDS\nA\n#INDEXES\nT1 YES A\n",
                 unique_msg(9, "YES")},
        FailCase{"UniqueTwo", kDefs + "#DATAFILE C1\n#FIELDS\nA\n#INDEXES\nT1 2 A\n",
                 unique_msg(9, "2")},
        FailCase{"UniqueSemicolon", kDefs + "#DATAFILE C1\n#FIELDS\nA\n#INDEXES\nT1 ; A\n",
                 unique_msg(9, ";")},
        FailCase{"KeyOf81",
                 kDefs + "#DATAFILE C1\n#FIELDS\nA\n#INDEXES\nT1 Y " + std::string(81, 'K') + "\n",
                 "Line 10, Index key (" + std::string(81, 'K') +
                     ") is longer than 80 characters!\n" + kEof},
        // The key taken from "#END", "DATAFILE" then a tag name: the pass
        // fails at the token after that.
        FailCase{"KeyLeftOut",
                 kDefs + "#DATAFILE C1\n#FIELDS\nA\n#INDEXES\nT1 Y\n#END DATAFILE\n#END SCHEMA\n",
                 unique_msg(11, "#END")},
        FailCase{"KeyWithBlank",
                 kDefs + "#DATAFILE C1\n#FIELDS\nA\n#INDEXES\nT1 Y SUBSTR(A, 1)\n#END DATAFILE\n",
                 tag_msg(10, "1)")},
        FailCase{"NeedEndDatafile", kDefs + "#DATAFILE C1\n#FIELDS\nA\n#END SCHEMA\n",
                 "** Line 9, Need \"#END DATAFILE\"!" + kEof},
        FailCase{"EndOfFileInDatafile", kDefs + "#DATAFILE C1\n#FIELDS\nA ; still open\n", kEof},
        FailCase{"EndOfFileInComment", "#SCHEMA S ; no end", kEof},
        // Push-backs the reader refuses: a token too long for its stack.
        FailCase{"FirstTokenTooLongToPushBack", kLong + " #SCHEMA S\n",
                 "** OLex UnGet Buffer Not Enough!\n"},
        FailCase{"PushBackInState6", "#SCHEMA S\n#DEFINITION\nA C 5 " + kLong + "\n",
                 "** Unable to unreadt(" + kLong + ")!\n"},
        FailCase{"PushBackInState7", "#SCHEMA S\n#DEFINITION\nA C 5 0 " + kLong + "\n",
                 "** Unable to unreadt(" + kLong + ")!\n"},
        FailCase{"PushBackInState13", kDefs + "#DATAFILE C1\n#FIELDS\nA " + kLong + "\n",
                 "** Unable to unreadt(" + kLong + ")!\n"},
        // The room the reader has left counts a ";" that ended the token and
        // waits in its push-back stack: 253 characters still fit (the long
        // name then fails as a field name), 254 do not.
        FailCase{"PushBackInState6BehindADelimiterFits",
                 "#SCHEMA S\n#DEFINITION\nA C 5 " + std::string(253, 'Q') + ";\n",
                 field_name_msg(3, std::string(253, 'Q'))},
        FailCase{"PushBackInState6BehindADelimiter",
                 "#SCHEMA S\n#DEFINITION\nA C 5 " + std::string(254, 'Q') + ";\n",
                 "** Unable to unreadt(" + std::string(254, 'Q') + ")!\n"},
        FailCase{"PushBackInState13BehindADelimiter",
                 kDefs + "#DATAFILE C1\n#FIELDS\nA " + std::string(254, 'Q') + ";\n",
                 "** Unable to unreadt(" + std::string(254, 'Q') + ")!\n"},
        FailCase{"PushBackInState17",
                 kDefs + "#DATAFILE C1\n#FIELDS\nA\n#INDEXES\nT1 Y A " + kLong + "\n",
                 "** Unable to unreadt(" + kLong + ")!\n"}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

TEST_F(FakeParserTest, MissingOrEmptyFile) {
  for (const char* text : {static_cast<const char*>(nullptr), "", " \n\t\n"}) {
    if (text != nullptr) write_file("t.sch", text);
    PassResult r = run_pass(1);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "** OLex Not Initialized!\n");
  }
}

TEST_F(FakeParserTest, FailedPassKeepsEarlierRecords) {
  PassResult r = parse_text(kDefs + "#DATAFILE C1\n#FIELDS\nA\nNOPE\n#END DATAFILE\n#END SCHEMA\n");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "** Line 9, Undefined field name (NOPE)\n");
  EXPECT_EQ(calls(), (Calls{"def A C 5 0 memo=null line=3", "dfile C1 line=6 prior=1",
                            "df C1 A line=8 prior=1"}));
}

// A write that the dictionary refuses ends the pass with its message.
TEST_F(FakeParserTest, RefusedWrites) {
  const std::string text =
      "#SCHEMA S\n#DEFINITION\nA C 5\n#END DEFINITION\n#DATAFILE C1 "
      "#FIELDS\nA\n#INDEXES\nT1 Y A\n#END DATAFILE\n#END SCHEMA\n";
  const std::vector<std::string> errs = {
      "** Unable to write field definition A at line 3\n",
      "** Unable to write datafile C1 at line 5\n",
      "** Unable to write field item A at line 7 for datafile C1\n",
      "** Unable to write index tag T1 at line 9 for datafile C1\n",
  };
  for (std::size_t i = 0; i < errs.size(); ++i) {
    fake_dictionary::reset();
    fake_dictionary::fail_write(static_cast<int>(i) + 1);
    PassResult r = parse_text(text);
    EXPECT_EQ(r.result, 0) << i;
    EXPECT_EQ(r.err, errs[i]);
    EXPECT_EQ(calls().size(), i) << i;
  }
}

// The state stack refusing a push or a pop.
TEST_F(FakeParserTest, StateStackFailures) {
  OStack no_room;  // never set up: every push and pop fails
  char semicolon[] = ";";
  char word[] = "A";
  PARSER_CONTROL_BLOCK pcb{};
  pcb.stack = &no_room;
  pcb.token = semicolon;
  pcb.state = kWaitDefFieldName;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(comment_symbol(&pcb), -1);
  EXPECT_EQ(wait_def_field_name(&pcb), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "** Unable to push state (3) onto stack!\n** Unable to push state (3) onto stack!\n");

  pcb.state = kSkipComments;
  pcb.token = word;
  pcb.cmt_start_line = 4;
  pcb.tline = 4;
  EXPECT_EQ(skip_comments(&pcb), 1);  // same line: still inside the comment
  pcb.tline = 5;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(skip_comments(&pcb), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "** Unable to pop a state!\n");
}

// A field name of each length that fits goes into fname with its NUL and
// nothing more: the bytes after it stay as they were.
TEST_F(FakeParserTest, FieldNameOfEachLengthIsCopiedWhole) {
  const std::string letters = "ABCDEFGHIJ";
  for (std::size_t len = 1; len <= letters.size(); ++len) {
    std::string name = letters.substr(0, len);
    PARSER_CONTROL_BLOCK pcb{};
    std::memset(pcb.fname, 'x', sizeof pcb.fname);
    pcb.state = kWaitDefFieldName;
    pcb.token = &name[0];
    ASSERT_EQ(wait_def_field_name(&pcb), 1) << name;
    EXPECT_EQ(std::string(pcb.fname), name);
    for (std::size_t i = len + 1; i < sizeof pcb.fname; ++i) {
      EXPECT_EQ(pcb.fname[i], 'x') << name << " byte " << i;
    }
    EXPECT_EQ(pcb.state, kWaitDefFieldType);
  }
}

TEST_F(FakeParserTest, InitPcbZeroFillsAndMakesTheStack) {
  PARSER_CONTROL_BLOCK pcb;
  std::memset(&pcb, 0x5a, sizeof pcb);
  pcb.stack = nullptr;
  ASSERT_EQ(init_pcb(&pcb), 1);
  ASSERT_NE(pcb.stack, nullptr);
  EXPECT_EQ(pcb.stack->s_size, 128);
  EXPECT_EQ(pcb.stack->e_size, 2);
  EXPECT_EQ(pcb.token, nullptr);
  EXPECT_EQ(pcb.state, kWaitSchema);
  EXPECT_EQ(pcb.dbcnt, 0);
  EXPECT_EQ(pcb.fname[0], '\0');
  EXPECT_EQ(pcb.indexkey[80], '\0');
  delete pcb.stack;
}

// The state table holds, at each state, the handler named after it; the
// numbers are those the trace lines print.
TEST(StateTable, EachStateHoldsItsHandler) {
  struct Entry {
    ParserState state;
    int number;
    FUNC_TYPE handler;
  };
  const Entry kEntries[] = {
      {kWaitSchema, 0, wait_schema},
      {kWaitSchemaName, 1, wait_schema_name},
      {kWaitDefinition, 2, wait_definition},
      {kWaitDefFieldName, 3, wait_def_field_name},
      {kWaitDefFieldType, 4, wait_def_field_type},
      {kWaitDefFieldWidth, 5, wait_def_field_width},
      {kWaitDefFieldDecimal, 6, wait_def_field_decimal},
      {kWaitDefFieldComment, 7, wait_def_field_comment},
      {kWaitEndDefinition, 8, wait_end_definition},
      {kWaitDatafile, 9, wait_datafile},
      {kWaitDfName, 10, wait_df_name},
      {kWaitDfFields, 11, wait_df_fields},
      {kWaitDfField, 12, wait_df_field},
      {kEndFields, 13, end_fields},
      {kWaitDfIndexName, 14, wait_df_index_name},
      {kWaitDfIndexUnique, 15, wait_df_index_unique},
      {kWaitDfIndexKey, 16, wait_df_index_key},
      {kEndIndexes, 17, end_indexes},
      {kWaitEndDatafile, 18, wait_end_datafile},
      {kWaitEndSchema, 19, wait_end_schema},
      {kWaitOk, 20, wait_ok},
      {kSkipComments, 21, skip_comments},
  };
  ASSERT_EQ(std::size(kEntries), static_cast<std::size_t>(kStateCount));
  for (const Entry& e : kEntries) {
    EXPECT_EQ(static_cast<int>(e.state), e.number);
    EXPECT_EQ(st_func[e.state], e.handler) << "state " << e.number;
  }
}

// A token read as a number gives what a formatted scan with "%d" gives,
// within the 16-bit range; beyond it the number is reported out of range
// and the value left alone, however many digits it has. The form the
// handlers use gives the same outcome with the value beside it (0 for no
// number).
TEST(ReadNumber, ReadsAsAFormattedScanWithinSixteenBits) {
  using parser_util::NumberRead;
  const char* const in_range[] = {"0",      "7",   "254",   "007",  "32767",
                                  "-32768", "-0",  "+5",    "12ab", "3.5",
                                  "19;",    " 42", "\t-9x", "\n+0", "00000000000000000000032767"};
  for (const char* token : in_range) {
    int scanned = 0;
    ASSERT_EQ(std::sscanf(token, "%d", &scanned), 1) << token;
    std::int16_t value = 1234;
    EXPECT_EQ(parser_util::read_number(token, &value), NumberRead::kNumber) << token;
    EXPECT_EQ(value, scanned) << token;
    const parser_util::Number number = parser_util::read_number(token);
    EXPECT_EQ(number.read, NumberRead::kNumber) << token;
    EXPECT_EQ(number.value, scanned) << token;
  }
  const char* const out_of_range[] = {"32768", "-32769", "40000",
                                      "99999", "+65536", "99999999999999999999999999"};
  for (const char* token : out_of_range) {
    std::int16_t value = 1234;
    EXPECT_EQ(parser_util::read_number(token, &value), NumberRead::kOutOfRange) << token;
    EXPECT_EQ(value, 1234) << token;
    EXPECT_EQ(parser_util::read_number(token).read, NumberRead::kOutOfRange) << token;
    EXPECT_EQ(parser_util::read_number(token).value, 0) << token;
  }
  const char* const none[] = {"", "abc", "-", "+", "+-1", "- 1", ";", "#END", "x12"};
  for (const char* token : none) {
    int scanned = 0;
    EXPECT_NE(std::sscanf(token, "%d", &scanned), 1) << token;
    std::int16_t value = 1234;
    EXPECT_EQ(parser_util::read_number(token, &value), NumberRead::kNone) << token;
    EXPECT_EQ(value, 1234) << token;
    EXPECT_EQ(parser_util::read_number(token).read, NumberRead::kNone) << token;
    EXPECT_EQ(parser_util::read_number(token).value, 0) << token;
  }
}

// A keyword matches a token as strcasecmp in the C locale matches them:
// every keyword of the schema against itself in other cases, cut short,
// run on, and with each byte changed in its 0x20 bit (which makes the
// other case of a letter, and of "#" the control byte 0x03) or made a byte
// from 128 up.
template <std::size_t N>
void expect_word_as_strcasecmp(const char (&word)[N]) {
  const std::string w = word;
  std::vector<std::string> tokens = {w,          "", w + " ", w + "S", w.substr(0, w.size() - 1),
                                     w.substr(1)};
  for (std::size_t i = 0; i < w.size(); ++i) {
    for (const unsigned char change : {0x20, 0x80, 0xa0}) {
      std::string t = w;
      t[i] = static_cast<char>(static_cast<unsigned char>(t[i]) ^ change);
      tokens.push_back(t);
    }
  }
  std::string lower = w;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  tokens.push_back(lower);
  for (const std::string& t : tokens) {
    EXPECT_EQ(parser_util::is_word(t.c_str(), word), strcasecmp(t.c_str(), word) == 0)
        << "\"" << t << "\" against " << word;
  }
}

TEST(IsWord, MatchesAsStrcasecmpDoes) {
  expect_word_as_strcasecmp("#SCHEMA");
  expect_word_as_strcasecmp("#DEFINITION");
  expect_word_as_strcasecmp("#END");
  expect_word_as_strcasecmp("DEFINITION");
  expect_word_as_strcasecmp("#DATAFILE");
  expect_word_as_strcasecmp("#FIELDS");
  expect_word_as_strcasecmp("#INDEXES");
  expect_word_as_strcasecmp("DATAFILE");
  expect_word_as_strcasecmp("SCHEMA");
}

// The token copy into a control-block member leaves the same bytes as the
// formatted print of "%s" it stands for: shorter tokens whole, one of the
// member's width with its NUL in the last byte, longer ones cut there, and
// the bytes after the NUL as they were.
TEST(CopyToken, LeavesTheBytesOfAFormattedPrint) {
  constexpr std::size_t kSize = 9;  // as the datafile-name member
  const std::string long_token(40, 'X');
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 10u, 40u}) {
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, kSize}) {
      const std::string token = long_token.substr(0, len);
      char copied[kSize + 2];
      char printed[kSize + 2];
      std::memset(copied, '#', sizeof copied);
      std::memset(printed, '#', sizeof printed);
      parser_util::copy_token(copied, size, token.c_str());
      std::snprintf(printed, size, "%s", token.c_str());
      EXPECT_EQ(std::memcmp(copied, printed, sizeof copied), 0)
          << "token of " << len << " into " << size << " bytes";
    }
  }
}

// A token given on to the next state (the decimals left out, the next
// field's name after a definition, the next field and tag after one) is
// handed over alike whether or not the trace is on: the same records, and
// at level 3 each handler's line follows the "State" line of its own state
// and token, as the pass loop prints it before every handler it calls.
TEST_F(FakeParserTest, TokensGivenOnReachTheNextStateAsFromThePassLoop) {
  const std::string text =
      "#SCHEMA S\n#DEFINITION\nA C 5\nB N 8 2\nE D 8\nG L 1\n#END DEFINITION\n"
      "#DATAFILE D\n#FIELDS A B\nE G\n#INDEXES T Y A U N B\n#END DATAFILE\n#END SCHEMA\n";
  PassResult quiet = parse_text(text, 2, 0);
  const Calls quiet_calls = calls();
  fake_dictionary::reset();
  PassResult traced = parse_text(text, 2, 3);
  EXPECT_EQ(quiet.result, 1);
  EXPECT_EQ(traced.result, 1);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(traced.err, "");
  EXPECT_EQ(calls(), quiet_calls);
  ASSERT_EQ(quiet_calls.size(), 11u);

  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = traced.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(traced.out.substr(start, nl - start));
  }
  int handler_lines = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t open = line.find('(');
    if (line.rfind("State: ", 0) == 0 || open == std::string::npos || line.rfind("PASS ", 0) == 0) {
      continue;
    }
    const std::string name = line.substr(0, open);
    if (name != "wait_ok" && name.rfind("wait_", 0) != 0 && name.rfind("end_", 0) != 0) continue;
    ++handler_lines;
    const std::size_t comma = line.find(", ", open);
    ASSERT_NE(comma, std::string::npos) << line;
    const std::string state = line.substr(open + 1, comma - open - 1);
    const std::string token = line.substr(comma + 2, line.size() - comma - 3);
    const std::string& before = lines[i - 1];
    EXPECT_EQ(before.rfind("State: " + state + ", Line = ", 0), 0u) << line << " after " << before;
    const std::string tail = ", Token = " + token;
    EXPECT_TRUE(before.size() > tail.size() &&
                before.compare(before.size() - tail.size(), tail.size(), tail) == 0)
        << line << " after " << before;
  }
  // Each of the 36 tokens once, and once more for each time it was given
  // on: "B" and "G" twice (the decimals left out, then the next name),
  // "E" and "U" once, the "#END" after the definitions once, and the
  // fields "B", "E" and "G" once each.
  EXPECT_EQ(handler_lines, 36 + 10);
}

TEST_F(FakeParserTest, TraceLevel3) {
  PassResult r = parse_text(kTraced, 2, 3);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "parse_schema(0x2)\n"
            "init_pcb()\n"
            "open_schema(t.SCH)\n"
            "PASS 1 through the schema file!\n"
            "State: 0, Line = 1, Token = #SCHEMA\n"
            "wait_schema(0, #SCHEMA)\n"
            "State: 1, Line = 2, Token = S\n"
            "wait_schema_name(1, S)\n"
            "State: 2, Line = 3, Token = #DEFINITION\n"
            "wait_definition(2, #DEFINITION)\n"
            "State: 3, Line = 3, Token = A\n"
            "wait_def_field_name(3, A)\n"
            "State: 4, Line = 3, Token = C\n"
            "wait_def_field_type(4, C)\n"
            "State: 5, Line = 3, Token = 5\n"
            "wait_def_field_width(5, 5)\n"
            "State: 6, Line = 3, Token = ;\n"
            "wait_def_field_decimal(6, ;)\n"
            "State: 7, Line = 3, Token = ;\n"
            "wait_def_field_comment(7, ;)\n"
            "State: 21, Line = 3, Token = \n"
            "State: 21, Line = 4, Token = c\n"
            "State: 21, Line = 4, Token = #END\n"
            "wait_def_field_comment(7, #END)\n"
            "State: 8, Line = 5, Token = DEFINITION\n"
            "wait_end_definition(8, DEFINITION)\n"
            "State: 9, Line = 5, Token = #DATAFILE\n"
            "wait_datafile(9, #DATAFILE)\n"
            "State: 10, Line = 6, Token = D\n"
            "wait_df_name(10, D)\n"
            "State: 11, Line = 6, Token = #FIELDS\n"
            "wait_df_fields(11, #FIELDS)\n"
            "State: 12, Line = 7, Token = A\n"
            "wait_df_field(12, A)\n"
            "State: 13, Line = 8, Token = #INDEXES\n"
            "end_fields(13, #INDEXES)\n"
            "State: 14, Line = 8, Token = T\n"
            "wait_df_index_name(14, T)\n"
            "State: 15, Line = 8, Token = Y\n"
            "wait_df_index_unique(15, Y)\n"
            "State: 16, Line = 9, Token = A\n"
            "wait_df_index_key(16, A)\n"
            "State: 17, Line = 9, Token = #END\n"
            "end_indexes(17, #END)\n"
            "State: 18, Line = 10, Token = DATAFILE\n"
            "wait_end_datafile(18, DATAFILE)\n"
            "State: 9, Line = 10, Token = #END\n"
            "wait_datafile(9, #END)\n"
            "State: 19, Line = 11, Token = SCHEMA\n"
            "wait_end_schema(19, SCHEMA)\n"
            "PASS 1 through the schema file: t.SCH OK!\n");
}

TEST_F(FakeParserTest, TraceLevel4) {
  PassResult r = parse_text(kTraced, 2, 4);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, traced_level4(false));
}

// Control-Break leaves a pass through an exception thrown from inside a
// console call. The handler below lets the first `break_after` - 1 console
// outputs pass and throws at the next one; wherever that falls, the pass is
// left without leaking its state stack (the sanitizer build's leak check
// sees to that) and the next pass runs normally.
int break_after = 0;
int outputs_seen = 0;

std::int16_t throwing_handler() {
  if (++outputs_seen >= break_after) throw BreakEscape{1};
  brk_raise();  // be called again at the next console output
  return 1;
}

TEST_F(FakeParserTest, BreakAnywhereInAPass) {
  write_file("t.sch", kShop);
  brk_install(throwing_handler);
  std::snprintf(globals.schema_file, sizeof globals.schema_file, "t");
  globals.parse_cmd = 2;
  int escaped = 0;
  for (break_after = 1;; ++break_after) {
    outputs_seen = 0;
    fake_dictionary::reset();
    trace = 4;
    brk_raise();
    bool thrown = false;
    {
      test_support::Capture quiet(test_support::Capture::kStdout);
      try {
        parse_schema(&globals);
      } catch (const BreakEscape&) {
        thrown = true;
      }
    }
    trace = 0;
    if (!thrown) break;
    ++escaped;
    ASSERT_EQ(outputs_seen, break_after);
  }
  brk_install(nullptr);
  // The last round ran to its end, its handler called at each of its
  // console outputs: each one of them was a place where a pass was left.
  EXPECT_EQ(escaped, outputs_seen);
  EXPECT_GT(escaped, 100);
  EXPECT_EQ(calls(), kShopCalls);
  PassResult r = run_pass(2);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.err, "");
}

}  // namespace
