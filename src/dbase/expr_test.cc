// Tests of the key-expression evaluator: every function and operator
// against its dBASE result, keys over records built from field tables, the
// key's type and length found before any record is read, every refusal with
// its message, and that hostile text or record bytes are handled safely and
// that evaluation allocates nothing.
#include "dbase/expr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

// Counts every allocation of the test binary, to show that evaluate()
// makes none. All forms are replaced, over malloc and free, so that new and
// delete always pair; they are kept out of line so that the compiler does
// not see free() meet a pointer from operator new.
namespace {
std::atomic<long> allocations{0};
__attribute__((noinline)) void* counted_alloc(std::size_t n) {
  ++allocations;
  return std::malloc(n ? n : 1);
}
__attribute__((noinline)) void counted_free(void* p) { std::free(p); }
}  // namespace
void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace dbase {
namespace {

// A table described as dBASE stores it; offsets follow from the widths.
struct Table {
  std::vector<ExprField> fields;
  int record_length = 1;

  explicit Table(std::vector<ExprField> list) : fields(std::move(list)) {
    for (ExprField& f : fields) {
      f.offset = record_length;
      record_length += f.width;
    }
  }

  // A record with the given values, each stored as dBASE stores its type:
  // numbers right-aligned, everything else left-aligned, blank-padded.
  std::string record(const std::map<std::string, std::string>& values, bool deleted = false) const {
    std::string rec(record_length, ' ');
    rec[0] = deleted ? '*' : ' ';
    for (const auto& [name, value] : values) {
      const ExprField* f = nullptr;
      for (const ExprField& g : fields) {
        if (g.name == name) f = &g;
      }
      if (f == nullptr || static_cast<int>(value.size()) > f->width) {
        ADD_FAILURE() << "bad test value for " << name;
        continue;
      }
      int at = f->offset;
      if (f->type == 'N' || f->type == 'F') at += f->width - static_cast<int>(value.size());
      rec.replace(at, value.size(), value);
    }
    return rec;
  }
};

const Table& people() {
  static const Table table({{"NAME", 'C', 10, 0, 0},
                            {"CITY", 'C', 8, 0, 0},
                            {"PRIOR", 'N', 5, 0, 0},
                            {"AMOUNT", 'N', 8, 2, 0},
                            {"RATE", 'F', 6, 3, 0},
                            {"BORN", 'D', 8, 0, 0},
                            {"ACTIVE", 'L', 1, 0, 0},
                            {"NOTES", 'M', 10, 0, 0},
                            {"ODD", 'X', 3, 0, 0}});
  return table;
}

const std::string& smith() {
  static const std::string rec = people().record({{"NAME", "Smith"},
                                                  {"CITY", "Bonn"},
                                                  {"PRIOR", "42"},
                                                  {"AMOUNT", "123.45"},
                                                  {"RATE", "2.675"},
                                                  {"BORN", "19850315"},
                                                  {"ACTIVE", "T"}});
  return rec;
}

constexpr std::int32_t kRecno = 7;

std::unique_ptr<KeyExpr> compile_ok(const std::string& text, const Table& table = people()) {
  std::string error;
  auto e = KeyExpr::compile(text, table.fields, &error);
  EXPECT_NE(e, nullptr) << text << ": " << error;
  return e;
}

std::string key_text(const KeyExpr& e, const std::string& rec, std::int32_t recno = kRecno) {
  std::string key(e.key_length(), '\x01');
  e.evaluate(rec.data(), recno, key.data());
  return key;
}

double key_number(const KeyExpr& e, const std::string& rec, std::int32_t recno = kRecno) {
  EXPECT_EQ(e.key_type(), KeyType::kNumeric) << e.text();
  EXPECT_EQ(e.key_length(), 8);
  // Room for any key, so that an expression of the wrong type cannot
  // overrun it.
  unsigned char key[KeyExpr::kMaxKeyLength];
  e.evaluate(rec.data(), recno, reinterpret_cast<char*>(key));
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | key[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

struct TextCase {
  const char* expr;
  const char* key;  // the whole key: its length is the key length
};

// Character expressions over the record of smith(); the expected key is
// padded to the length found from the expression.
TEST(KeyExprTest, CharacterKeys) {
  const TextCase kCases[] = {
      {"NAME", "Smith     "},
      {"name", "Smith     "},
      {"NAME+CITY", "Smith     Bonn    "},
      {"  Name + City  ", "Smith     Bonn    "},
      {"NAME-CITY", "SmithBonn         "},
      {"'AB  '-'CD'", "ABCD  "},
      {"\"AB\"+'CD'+[EF]", "ABCDEF"},
      // Operands of a concatenation shorter than their greatest length, and
      // other operators among them: the key is padded at its end only.
      {"NAME+TRIM(CITY)+'!'", "Smith     Bonn!    "},
      {"NAME+(CITY-'X')+'.'+STR(PRIOR,3)", "Smith     BonnX    . 42"},
      {"'a\"b'", "a\"b"},
      // STR: rounding half away from zero, fewer decimals, asterisks.
      {"STR(10.765,5,1)", " 10.8"},
      {"STR(123.45,4)", " 123"},
      {"STR(123.45,2)", "**"},
      {"STR(PRIOR)", "        42"},
      {"STR(PRIOR,5,0)", "   42"},
      {"STR(AMOUNT,8,2)", "  123.45"},
      {"STR(AMOUNT,6,2)", "123.45"},
      {"STR(AMOUNT,5,2)", "123.5"},
      {"STR(AMOUNT,4,2)", " 123"},
      {"STR(-AMOUNT,7,1)", " -123.5"},
      {"STR(RATE,4,2)", "2.68"},
      {"STR(-2.5,3)", " -3"},
      {"STR(-0.4,3)", "  0"},
      {"STR(9.96,3,1)", " 10"},
      {"STR(99.5,2)", "**"},
      {"STR(-5,1)", "*"},
      {"STR(0.5,4,2)", "0.50"},
      {"STR(.05,5,3)", "0.050"},
      {"STR(1234567890123,13)", "1234567890123"},
      // Whole numbers: decimals as zeros, as many as fit, or asterisks.
      {"STR(0,5,2)", " 0.00"},
      {"STR(-0,4)", "   0"},
      {"STR(-12,6,2)", "-12.00"},
      {"STR(-12,5,2)", "-12.0"},
      {"STR(-12,4,2)", " -12"},
      {"STR(-12,3,2)", "-12"},
      {"STR(-12,2,2)", "**"},
      {"STR(12345,7,3)", "12345.0"},
      {"STR(PRIOR+PRIOR,3)", " 84"},
      {"STR(999999999999999,17,1)", "999999999999999.0"},
      {"STR(1000000000000000,16)", "1000000000000000"},
      // Beyond 15 digits, the 15 significant ones.
      {"STR(-1000000000000001,18,1)", " -1000000000000000"},
      {"STR(PRIOR,2+3)", "   42"},
      {"STR(RECNO(),6)", "     7"},
      // Letter case, parts of texts, blanks.
      {"UPPER(NAME)", "SMITH     "},
      {"lower('AbC1')", "abc1"},
      {"SUBSTR(NAME,2,3)", "mit"},
      {"SUBSTR(NAME,2)", "mith     "},
      {"SUBSTR('ABCDEF',0,2)", "AB"},
      {"NAME+SUBSTR('ABC',4)", "Smith     "},
      {"SUBSTR(NAME,PRIOR-40,3)", "mit"},
      {"LEFT(NAME,3)", "Smi"},
      {"LEFT('ABC',5)", "ABC"},
      {"'X'+LEFT('ABC',-1)", "X"},
      {"LEFT(NAME,PRIOR-40)", "Sm        "},
      {"RIGHT('ABCDEF',2)", "EF"},
      {"RIGHT('ABC',9)", "ABC"},
      {"RIGHT(NAME,4)", "    "},
      {"RIGHT(TRIM(NAME),PRIOR-38)", "mith      "},
      {"TRIM(NAME)+CITY", "SmithBonn         "},
      {"RTRIM(NAME)+'|'", "Smith|     "},
      {"LTRIM('  AB')+'|'", "AB|"},  // a constant has its own length
      {"LTRIM(STR(PRIOR))+'|'", "42|        "},
      // Dates.
      {"DTOS(BORN)", "19850315"},
      {"DTOC(BORN)", "03/15/85"},
      {"DTOS(BORN+20)", "19850404"},
      {"DTOS(20+BORN)", "19850404"},
      {"DTOS(BORN-15)", "19850228"},
      {"DTOS(CTOD('02/29/2000'))", "20000229"},
      {"DTOS(CTOD('2/29/1900'))", "        "},
      {"DTOS(CTOD('12/31/99'))", "19991231"},
      {"DTOS(CTOD('1/5/2024  '))", "20240105"},
      {"DTOC(CTOD('13/01/99'))", "  /  /  "},
      {"DTOC(CTOD('01/01/999'))", "  /  /  "},
      {"DTOC(CTOD('xx'))", "  /  /  "},
      // IIF and the record's own data.
      {"IIF(PRIOR>40,'big','small')", "big  "},
      {"IIF(ACTIVE,NAME,CITY)", "Smith     "},
      {"IIF(.NOT.ACTIVE,NAME,CITY)", "Bonn      "},
      {"IIF(DELETED(),'D','L')", "L"},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto e = compile_ok(c.expr);
    if (!e) continue;
    EXPECT_EQ(e->key_type(), KeyType::kCharacter);
    EXPECT_EQ(key_text(*e, smith()), c.key);
  }
}

TEST(KeyExprTest, LogicalResultsThroughIif) {
  const struct {
    const char* cond;
    bool value;
  } kCases[] = {
      {"'ABC'='AB'", true},  // the right side's length counts
      {"'AB'='ABC'", false},
      {"'A'=''", true},
      {"'AB'<'ABC'", true},
      {"'B'>'AB'", true},
      {"'a'>'Z'", true},  // bytes, so lower case sorts after upper case
      {"'A'#'A'", false},
      {"'A'<>'B'", true},
      {"NAME='Smith'", true},
      {"PRIOR=42", true},
      {"PRIOR<=42", true},
      {"PRIOR>=43", false},
      {"PRIOR<42.5", true},
      {"BORN<CTOD('01/01/86')", true},
      {"BORN>CTOD('')", true},
      {".NOT. ACTIVE", false},
      {"ACTIVE .and. PRIOR=42", true},
      {".F. .OR. PRIOR=42", true},
      {"PRIOR=42.AND..NOT.ACTIVE", false},
      {".NOT. .T. .OR. .T.", true},
      {".NOT. (.T. .OR. .T.)", false},
      {".T. .OR. .T. .AND. .F.", true},
      {"(.T. .OR. .T.) .AND. .F.", false},
      {"DELETED()", false},
  };
  for (const auto& c : kCases) {
    std::string expr = std::string("IIF(") + c.cond + ",'T','F')";
    SCOPED_TRACE(expr);
    auto e = compile_ok(expr);
    if (e) {
      EXPECT_EQ(key_text(*e, smith()), c.value ? "T" : "F");
    }
  }
}

TEST(KeyExprTest, NumericKeys) {
  const struct {
    const char* expr;
    double value;
  } kCases[] = {
      {"PRIOR", 42},
      {"AMOUNT", 123.45},
      {"RATE", 2.675},
      {"-PRIOR", -42},
      {"+PRIOR", 42},
      {"PRIOR+AMOUNT", 165.45},
      {"PRIOR-50", -8},
      {"PRIOR - -8", 50},
      {"1.5+.5", 2},
      {"VAL('12A12')", 12},
      {"VAL('  -3.5')", -3.5},
      {"VAL('+7')", 7},
      {"VAL('ABC')", 0},
      {"VAL('')", 0},
      {"VAL('1.2.3')", 1.2},
      {"VAL('1e5')", 1},
      {"VAL('--5')", 0},
      {"VAL(STR(AMOUNT,8,2))", 123.45},
      {"VAL('  -042')", -42},
      {"VAL('123456789012345')", 123456789012345.0},
      {"VAL('1234567890123456')", 1234567890123456.0},
      {"VAL('12.5')", 12.5},
      {"VAL('12e3')", 12},
      {"VAL('7 8')", 7},
      {"BORN", 2446140},
      {"CTOD('01/01/2000')", 2451545},
      {"CTOD('')", 0},
      {"BORN+1", 2446141},
      {"BORN-CTOD('03/01/1985')", 14},
      {"CTOD('')-BORN", 0},
      {"CTOD('')+5", 0},
      {"RECNO()", 7},
      {"RECNO()+PRIOR", 49},
      {"IIF(ACTIVE,PRIOR,AMOUNT)", 42},
      {"IIF(ACTIVE,BORN,CTOD(''))", 2446140},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto e = compile_ok(c.expr);
    if (e) {
      EXPECT_DOUBLE_EQ(key_number(*e, smith()), c.value);
    }
  }
}

TEST(KeyExprTest, NumericKeyIsLittleEndianDouble) {
  auto e = compile_ok("PRIOR");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(key_text(*e, smith()), std::string("\0\0\0\0\0\0\x45\x40", 8));
  auto d = compile_ok("CTOD('01/01/2000')+RECNO()-7");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(key_text(*d, smith()), std::string("\0\0\0\x80\x2c\xb4\x42\x41", 8));
  // No negative zero: -0 and 0 give the same key bytes.
  auto z = compile_ok("-(PRIOR-PRIOR)");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(key_text(*z, smith()), std::string(8, '\0'));
}

// Field values as stored, including blank and damaged ones.
TEST(KeyExprTest, FieldValuesAsStored) {
  const Table& t = people();
  auto prior = compile_ok("PRIOR");
  auto amount = compile_ok("AMOUNT");
  auto born = compile_ok("BORN");
  auto dtos = compile_ok("DTOS(BORN)");
  auto active = compile_ok("IIF(ACTIVE,'T','F')");
  auto deleted = compile_ok("IIF(DELETED(),'*',' ')+NAME");
  ASSERT_TRUE(prior && amount && born && dtos && active && deleted);

  const std::string blank = t.record({});
  EXPECT_EQ(key_number(*prior, blank), 0);
  EXPECT_EQ(key_number(*born, blank), 0);
  EXPECT_EQ(key_text(*dtos, blank), "        ");
  EXPECT_EQ(key_text(*active, blank), "F");

  EXPECT_EQ(key_number(*prior, t.record({{"PRIOR", "*****"}})), 0);
  EXPECT_EQ(key_number(*prior, t.record({{"PRIOR", "-17"}})), -17);
  EXPECT_EQ(key_number(*amount, t.record({{"AMOUNT", "-0.05"}})), -0.05);
  EXPECT_EQ(key_number(*amount, t.record({{"AMOUNT", "3.50"}})), 3.5);

  for (const char* bad : {"20230230", "19851315", "0000010l", "2000-1-1", "00000101"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(key_number(*born, t.record({{"BORN", bad}})), 0);
    EXPECT_EQ(key_text(*dtos, t.record({{"BORN", bad}})), "        ");
  }
  EXPECT_EQ(key_text(*dtos, t.record({{"BORN", "20240229"}})), "20240229");
  EXPECT_EQ(key_text(*dtos, t.record({{"BORN", "99991231"}})), "99991231");

  for (const char* yes : {"T", "t", "Y", "y"}) {
    EXPECT_EQ(key_text(*active, t.record({{"ACTIVE", yes}})), "T") << yes;
  }
  for (const char* no : {"F", "f", "N", "n", "?", " "}) {
    EXPECT_EQ(key_text(*active, t.record({{"ACTIVE", no}})), "F") << no;
  }

  EXPECT_EQ(key_text(*deleted, t.record({{"NAME", "Gone"}}, true)), "*Gone      ");
  EXPECT_EQ(key_text(*deleted, t.record({{"NAME", "Here"}}, false)), " Here      ");
}

// STR of a number field reads the field's text as a number, whatever the
// text: digits with leading zeros or blanks, a sign, decimals, stray bytes,
// more digits than a double holds. Each is checked against STR of the same
// value reached through arithmetic (PRIOR+0), and the common ones against
// their text.
TEST(KeyExprTest, StrOfANumberFieldFollowsItsValue) {
  const Table t({{"NAME", 'C', 4, 0, 0}, {"PRIOR", 'N', 5, 0, 0}, {"BIG", 'N', 19, 0, 0}});
  const struct {
    const char* field;
    const char* text;
    const char* str5;  // STR(field,5,0), or null: only compared with the arithmetic
  } kTexts[] = {
      {"PRIOR", "42", "   42"},
      {"PRIOR", "00042", "   42"},
      {"PRIOR", "0", "    0"},
      {"PRIOR", "00000", "    0"},
      {"PRIOR", "", "    0"},
      {"PRIOR", "-42", "  -42"},
      {"PRIOR", "+42", "   42"},
      {"PRIOR", "4 2", "    4"},
      {"PRIOR", "99999", "99999"},
      {"PRIOR", "*****", "    0"},
      {"PRIOR", "1.5", "    2"},
      {"PRIOR", "-0", "    0"},
      {"PRIOR", "42  ", nullptr},
      {"BIG", "123456789012345", nullptr},
      {"BIG", "1234567890123456", nullptr},
      {"BIG", "0000000000000000042", nullptr},
      {"BIG", "9999999999999999999", nullptr},
  };
  const char* kForms[] = {"STR(%s,5,0)", "STR(%s)",      "STR(%s,1)",   "STR(%s,2)",  "STR(%s,19)",
                          "STR(%s,5,1)", "STR(%s,5,-1)", "STR(%s,3,0)", "STR(%s,2+3)"};
  for (const auto& c : kTexts) {
    const std::string rec = t.record({{"NAME", "AB"}, {c.field, c.text}});
    for (const char* form : kForms) {
      char direct[64], computed[64];
      std::snprintf(direct, sizeof direct, form, c.field);
      std::snprintf(computed, sizeof computed, form, (std::string(c.field) + "+0").c_str());
      SCOPED_TRACE(std::string(direct) + " of \"" + c.text + "\"");
      // Alone and as the piece of a concatenation.
      auto alone = compile_ok(direct, t), with = compile_ok(std::string("NAME+") + direct, t);
      auto reference = compile_ok(computed, t);
      ASSERT_TRUE(alone && with && reference);
      EXPECT_EQ(key_text(*alone, rec), key_text(*reference, rec));
      EXPECT_EQ(key_text(*with, rec), "AB  " + key_text(*reference, rec));
      if (c.str5 != nullptr && std::string(form) == "STR(%s,5,0)") {
        EXPECT_EQ(key_text(*alone, rec), c.str5);
      }
    }
  }
}

// Concatenations of fields, among them fields that lie side by side in the
// record in the key's order (taken as one run of bytes), of every length
// up to the greatest key: the same key as the tree walk gives when each
// field is a SUBSTR of itself.
TEST(KeyExprTest, FieldsSideBySideGiveTheirBytesInKeyOrder) {
  const Table t({{"A", 'C', 3, 0, 0},
                 {"B", 'C', 4, 0, 0},
                 {"C", 'C', 25, 0, 0},
                 {"D", 'C', 30, 0, 0},
                 {"E", 'C', 38, 0, 0},
                 {"N", 'N', 5, 0, 0},
                 {"F", 'C', 16, 0, 0},
                 {"G", 'C', 17, 0, 0}});
  const std::string rec = t.record({{"A", "abc"},
                                    {"B", "de"},
                                    {"C", "fghijklmnopqrstuvwx"},
                                    {"D", "yz0123456789ABCDEFGHIJKLMNOPQR"},
                                    {"E", "STUVWXYZ"},
                                    {"N", "42"},
                                    {"F", "0123456789abcdef"},
                                    {"G", "ghijklmnopqrstuvw"}});
  // Runs of 3 to 100 bytes, 16, 32 and 33 among them.
  const char* kExprs[] = {"A",
                          "B",
                          "A+B",
                          "A+B+C",
                          "B+C",
                          "C+D",
                          "B+C+D",
                          "A+B+C+D",
                          "C+D+E",
                          "A+C",
                          "B+A",
                          "A+A",
                          "D+C",
                          "A+B+'|'+C+D",
                          "C+'-'+D+E",
                          "STR(N,5)+A+B",
                          "A+B+STR(N,5,0)+C",
                          "A+TRIM(B)+C",
                          "E",
                          "D+E",
                          "F",
                          "G",
                          "F+G",
                          "G+F",
                          "A+B+C+D+E"};
  for (const char* text : kExprs) {
    SCOPED_TRACE(text);
    std::string reference;
    for (const char* p = text; *p != '\0'; ++p) {
      const bool field = *p >= 'A' && *p <= 'G' && (p == text || p[-1] == '+' || p[-1] == '(') &&
                         (p[1] == '\0' || p[1] == '+' || p[1] == ')' || p[1] == ',');
      if (field) {
        reference += std::string("SUBSTR(") + *p + ",1)";
      } else {
        reference += *p;
      }
    }
    auto e = compile_ok(text, t), r = compile_ok(reference, t);
    ASSERT_TRUE(e && r) << reference;
    EXPECT_EQ(e->key_length(), r->key_length());
    EXPECT_EQ(key_text(*e, rec), key_text(*r, rec)) << reference;
  }
  // The bytes themselves, for the runs of the record.
  auto whole = compile_ok("A+B+C", t);
  ASSERT_TRUE(whole);
  EXPECT_EQ(key_text(*whole, rec), rec.substr(1, 32));
  auto swapped = compile_ok("B+A", t);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(key_text(*swapped, rec), "de  abc");
}

// The dictionary's two STR keys differ only in blanks; both must give the
// key that the dictionary searches with ("%-8.8s%5d").
TEST(KeyExprTest, DictionaryStrKeysAgree) {
  const Table df({{"DNAME", 'C', 8, 0, 0}, {"FNAME", 'C', 10, 0, 0}, {"PRIOR", 'N', 5, 0, 0}});
  std::string padded = "DNAME+STR(PRIOR, 5, 0)";
  padded.resize(80, ' ');  // as the KEY field of the dictionary holds it
  auto tight = compile_ok("DNAME+STR(PRIOR,5,0)", df);
  auto loose = compile_ok(padded, df);
  ASSERT_TRUE(tight && loose);
  EXPECT_EQ(loose->text(), "DNAME+STR(PRIOR, 5, 0)");
  EXPECT_EQ(tight->key_length(), 13);
  EXPECT_EQ(loose->key_length(), 13);
  const struct {
    const char* dname;
    int prior;
  } kRows[] = {{"CUST", 1}, {"ORDERS", 12}, {"ABCDEFGH", 99999}, {"X", 0}};
  for (const auto& row : kRows) {
    std::string rec = df.record({{"DNAME", row.dname}, {"PRIOR", std::to_string(row.prior)}});
    char want[32];
    std::snprintf(want, sizeof want, "%-8.8s%5d", row.dname, row.prior);
    EXPECT_EQ(key_text(*tight, rec), want);
    EXPECT_EQ(key_text(*loose, rec), want);
  }
}

// STR(n, w, 0) of a number field as wide as the STR (4 to 8 bytes), beside
// other fields and on its own: the key is the field's bytes when they are
// already that STR text (blanks, then digits without a leading zero), and
// the number's STR text whenever they are not. Each text of each width is
// checked against STR of the same value reached through arithmetic, and
// the texts that are their own STR against themselves.
TEST(KeyExprTest, StrAsWideAsItsFieldIsTheFieldsTextOnlyWhenPlain) {
  const struct {
    const char* text;  // right-aligned in the field
    bool plain;        // the field's bytes are STR's text
  } kTexts[] = {
      {"7", true},   {"0", true},     {"10", true},     {"102", true},  {"9000", true},
      {"00", false}, {"07", false},   {"0 7", false},   {"1 2", false}, {"-7", false},
      {"+7", false}, {"7 ", false},   {"", false},      {"1.5", false}, {"7:", false},
      {"/7", false}, {"\xb7", false}, {"7\xb0", false}, {"**", false},
  };
  for (int width = 4; width <= 8; ++width) {
    const Table t({{"NAME", 'C', 3, 0, 0}, {"PAD", 'C', 2, 0, 0}, {"N", 'N', width, 0, 0}});
    const std::string w = std::to_string(width);
    auto alone = compile_ok("STR(N," + w + ",0)", t);
    auto after = compile_ok("NAME+STR(N," + w + ")", t);
    auto before = compile_ok("STR(N," + w + ",0)+NAME", t);
    auto alone_ref = compile_ok("STR(N+0," + w + ",0)", t);
    ASSERT_TRUE(alone && after && before && alone_ref);
    std::vector<std::string> texts;
    for (const auto& c : kTexts) texts.push_back(c.text);
    // A whole field of digits, and one led by a zero.
    texts.push_back(std::string("123456789").substr(0, width));
    texts.push_back("0" + std::string("123456789").substr(0, width - 1));
    for (std::size_t k = 0; k < texts.size(); ++k) {
      const std::string& text = texts[k];
      SCOPED_TRACE("width " + w + " \"" + text + "\"");
      const std::string rec = t.record({{"NAME", "AB"}, {"PAD", "zz"}, {"N", text}});
      const std::string want = key_text(*alone_ref, rec);
      EXPECT_EQ(key_text(*alone, rec), want);
      EXPECT_EQ(key_text(*after, rec), "AB " + want);
      EXPECT_EQ(key_text(*before, rec), want + "AB ");
      const bool plain =
          k < sizeof kTexts / sizeof kTexts[0] ? kTexts[k].plain : k == texts.size() - 2;
      if (plain) {
        EXPECT_EQ(want, rec.substr(6, width));
      }
    }
  }
}

TEST(KeyExprTest, TypeAndLengthFoundFromTheExpression) {
  const struct {
    const char* expr;
    KeyType type;
    int length;
  } kCases[] = {
      {"NAME", KeyType::kCharacter, 10},
      {"STR(PRIOR,6)", KeyType::kCharacter, 6},
      {"STR(PRIOR)", KeyType::kCharacter, 10},
      {"DTOS(BORN)", KeyType::kCharacter, 8},
      {"DTOC(BORN)", KeyType::kCharacter, 8},
      {"TRIM(NAME)", KeyType::kCharacter, 10},
      {"LTRIM(NAME)+CITY", KeyType::kCharacter, 18},
      {"IIF(ACTIVE,'AB',NAME)", KeyType::kCharacter, 10},
      {"IIF(ACTIVE,NAME+CITY,'AB')", KeyType::kCharacter, 18},
      {"SUBSTR(NAME,3)", KeyType::kCharacter, 8},
      {"SUBSTR(NAME,3,20)", KeyType::kCharacter, 8},
      {"SUBSTR(NAME,PRIOR,2)", KeyType::kCharacter, 2},
      {"SUBSTR(NAME,2,PRIOR)", KeyType::kCharacter, 9},
      {"SUBSTR(NAME,PRIOR)", KeyType::kCharacter, 10},
      {"LEFT(NAME,PRIOR)", KeyType::kCharacter, 10},
      {"RIGHT(NAME,4)", KeyType::kCharacter, 4},
      {"LEFT(STR(AMOUNT,PRIOR),5)", KeyType::kCharacter, 5},
      {"NAME-CITY", KeyType::kCharacter, 18},
      {"PRIOR", KeyType::kNumeric, 8},
      {"RATE", KeyType::kNumeric, 8},
      {"BORN", KeyType::kNumeric, 8},
      {"BORN-BORN", KeyType::kNumeric, 8},
      {"VAL(NAME)", KeyType::kNumeric, 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto e = compile_ok(c.expr);
    if (!e) continue;
    EXPECT_EQ(e->key_type(), c.type);
    EXPECT_EQ(e->key_length(), c.length);
  }
}

TEST(KeyExprTest, LongestExpression) {
  std::string text = "NAME";
  while (text.size() < KeyExpr::kMaxTextLength) text += "+''";
  ASSERT_EQ(text.size(), KeyExpr::kMaxTextLength);
  auto e = compile_ok(text + "     ");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->text(), text);
  EXPECT_EQ(key_text(*e, smith()), "Smith     ");
  std::string error;
  EXPECT_EQ(KeyExpr::compile(" " + text, people().fields, &error), nullptr);
  EXPECT_EQ(error, "key expression longer than 487 characters");
}

TEST(KeyExprTest, Refusals) {
  std::string hundred_and_one;
  for (int i = 0; i < 10; ++i) hundred_and_one += "NAME+";
  hundred_and_one += "'X'";
  std::string long_value = "LEFT(NAME";
  for (int i = 0; i < 25; ++i) long_value += "+NAME";
  long_value += ",5)";
  const std::string deep = std::string(70, '(') + "NAME" + std::string(70, ')');
  const std::string huge = "1" + std::string(400, '0');

  const struct {
    std::string expr;
    std::string error;
  } kCases[] = {
      {"", "empty key expression"},
      {"    ", "empty key expression"},
      {"NAME+", "syntax error at position 6 in \"NAME+\""},
      {"(NAME", "syntax error at position 6 in \"(NAME\""},
      {"NAME)", "syntax error at position 5 in \"NAME)\""},
      {"NAME CITY", "syntax error at position 6 in \"NAME CITY\""},
      {"'abc", "syntax error at position 1 in \"'abc\""},
      {"STR(PRIOR,,)", "syntax error at position 11 in \"STR(PRIOR,,)\""},
      {"NAME+.X.", "syntax error at position 6 in \"NAME+.X.\""},
      {"A->NAME", "unknown field A"},
      {"XYZ", "unknown field XYZ"},
      {"name2", "unknown field NAME2"},
      {"foo(NAME)", "unknown function FOO"},
      {"NAME+PRIOR", "type mismatch in +"},
      {"PRIOR-NAME", "type mismatch in -"},
      {"BORN+BORN", "type mismatch in +"},
      {"PRIOR-BORN", "type mismatch in -"},
      {"NAME=PRIOR", "type mismatch in ="},
      {"IIF(ACTIVE=ACTIVE,1,2)", "type mismatch in ="},
      {"IIF(BORN<>1,1,2)", "type mismatch in <>"},
      {"-NAME", "type mismatch in -"},
      {"IIF(NAME .AND. ACTIVE,1,2)", "type mismatch in .AND."},
      {"IIF(ACTIVE .OR. 1,1,2)", "type mismatch in .OR."},
      {"IIF(.NOT. NAME,1,2)", "type mismatch in .NOT."},
      {hundred_and_one, "key longer than 100 characters"},
      {"STR(PRIOR,PRIOR)", "key longer than 100 characters"},
      {long_value, "character value longer than 254 characters"},
      {"ACTIVE", "logical key"},
      {"PRIOR=1", "logical key"},
      {"''", "key of length 0"},
      {"TRIM('')", "key of length 0"},
      {"LEFT(NAME,0)", "key of length 0"},
      {"SUBSTR(NAME,11)", "key of length 0"},
      {"IIF(ACTIVE,NAME,PRIOR)", "branches of IIF differ in type"},
      {"IIF(NAME,NAME,NAME)", "wrong type of argument 1 to IIF"},
      {"STR(NAME)", "wrong type of argument 1 to STR"},
      {"STR(PRIOR,'5')", "wrong type of argument 2 to STR"},
      {"SUBSTR(NAME,'1')", "wrong type of argument 2 to SUBSTR"},
      {"DTOS(NAME)", "wrong type of argument 1 to DTOS"},
      {"DTOC(PRIOR)", "wrong type of argument 1 to DTOC"},
      {"VAL(PRIOR)", "wrong type of argument 1 to VAL"},
      {"CTOD(BORN)", "wrong type of argument 1 to CTOD"},
      {"UPPER(PRIOR)", "wrong type of argument 1 to UPPER"},
      {"STR()", "wrong number of arguments to STR"},
      {"STR(1,2,3,4)", "wrong number of arguments to STR"},
      {"SUBSTR(NAME,1,2,3,4,5,6,7)", "wrong number of arguments to SUBSTR"},
      {"STR(1,2,3,4+NAME)", "type mismatch in +"},  // arguments past the third are read too
      {"UPPER(NAME,1)", "wrong number of arguments to UPPER"},
      {"LEFT(NAME)", "wrong number of arguments to LEFT"},
      {"RECNO(1)", "wrong number of arguments to RECNO"},
      {"IIF(ACTIVE,NAME)", "wrong number of arguments to IIF"},
      {"NOTES", "memo field NOTES cannot be used in a key"},
      {"ODD", "field ODD has an unknown type"},
      {"STR(PRIOR,0)", "length of STR out of range"},
      {"STR(PRIOR,255)", "length of STR out of range"},
      {deep, "expression nested too deeply"},
      {std::string(70, '-') + "PRIOR", "expression nested too deeply"},
      {huge, "number too large at position 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expr);
    std::string error;
    EXPECT_EQ(KeyExpr::compile(c.expr, people().fields, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  // A tiny literal is 0, not an error.
  auto tiny = compile_ok("0." + std::string(400, '0') + "1+PRIOR");
  ASSERT_NE(tiny, nullptr);
  EXPECT_EQ(key_number(*tiny, smith()), 42);
}

TEST(KeyExprTest, BadFieldDescriptionsRefusedWhenUsed) {
  const Table t({{"GOOD", 'C', 4, 0, 0}, {"WIDE", 'C', 300, 0, 0}});
  std::string error;
  EXPECT_NE(KeyExpr::compile("GOOD", t.fields, &error), nullptr);
  EXPECT_EQ(KeyExpr::compile("LEFT(WIDE,4)", t.fields, &error), nullptr);
  EXPECT_EQ(error, "field WIDE has a bad width or offset");
  std::vector<ExprField> no_offset = {{"F", 'C', 4, 0, 0}};
  EXPECT_EQ(KeyExpr::compile("F", no_offset, &error), nullptr);
  EXPECT_EQ(error, "field F has a bad width or offset");
}

// The hot path: the common key forms allocate nothing per record.
TEST(KeyExprTest, EvaluateAllocatesNothing) {
  const Table df({{"DNAME", 'C', 8, 0, 0}, {"FNAME", 'C', 10, 0, 0}, {"PRIOR", 'N', 5, 0, 0}});
  std::string rec = df.record({{"DNAME", "CUST"}, {"FNAME", "NAME"}, {"PRIOR", "3"}});
  for (const char* text :
       {"DNAME", "DNAME+FNAME", "DNAME+STR(PRIOR,5,0)", "DNAME+STR(PRIOR, 5, 0)", "PRIOR",
        "UPPER(TRIM(FNAME))+DNAME", "IIF(PRIOR>2,DNAME,FNAME)+STR(PRIOR,3)"}) {
    long at_compile = allocations.load();
    auto e = compile_ok(text, df);
    ASSERT_NE(e, nullptr);
    ASSERT_GT(allocations.load(), at_compile);  // the counter does see allocations
    char key[KeyExpr::kMaxKeyLength];
    long before = allocations.load();
    for (std::int32_t r = 1; r <= 1000; ++r) e->evaluate(rec.data(), r, key);
    EXPECT_EQ(allocations.load() - before, 0) << text;
  }
}

// Random text never crashes the compiler, and random record bytes never
// crash evaluation; a compiled key has a length in range and the same
// record always gives the same key.
TEST(KeyExprTest, RandomInputIsSafe) {
  static const char* const kPieces[] = {
      "NAME",   "CITY",    "PRIOR",     "AMOUNT",  "RATE",  "BORN",   "ACTIVE", "NOTES", "STR(",
      "UPPER(", "SUBSTR(", "LEFT(",     "RIGHT(",  "TRIM(", "LTRIM(", "DTOS(",  "DTOC(", "VAL(",
      "CTOD(",  "IIF(",    "DELETED()", "RECNO()", "(",     ")",      ",",      "+",     "-",
      "=",      "<",       ">=",        "#",       ".AND.", ".OR.",   ".NOT.",  ".T.",   "'AB  '",
      "\"\"",   "'",       "0",         "5",       "-3",    "99.5",   "1e5",    " ",     "."};
  std::mt19937 rng(12345);
  const Table& t = people();
  std::string rec(t.record_length, ' ');
  int compiled = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) text += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    if (rng() % 8 == 0) text[rng() % text.size()] = static_cast<char>(rng());
    std::string error;
    auto e = KeyExpr::compile(text, t.fields, &error);
    if (!e) {
      EXPECT_FALSE(error.empty()) << text;
      continue;
    }
    ++compiled;
    ASSERT_GE(e->key_length(), 1) << text;
    ASSERT_LE(e->key_length(), KeyExpr::kMaxKeyLength) << text;
    for (char& c : rec) c = static_cast<char>(rng());
    std::string first = key_text(*e, rec, static_cast<std::int32_t>(rng()));
    std::string again(first.size(), '\0');
    e->evaluate(rec.data(), 0, again.data());
    if (e->text().find("RECNO") == std::string::npos) {
      EXPECT_EQ(first, again) << text;
    }
  }
  EXPECT_GT(compiled, 100);  // the generator reaches the evaluator, not only the parser
}

}  // namespace
}  // namespace dbase
