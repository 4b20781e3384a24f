// The values of key expressions and the operations on them that do not
// depend on the tree: dates as Julian day numbers, numbers as dBASE reads
// and writes them as text, dBASE's comparison of texts. Used by the parser
// (expr_parse.cc) to check and fold constants and by the evaluator
// (expr_eval.cc) for every record.
#ifndef TRELLIS_DBASE_EXPR_VALUE_H_
#define TRELLIS_DBASE_EXPR_VALUE_H_

namespace dbase {
namespace expr_detail {

// The type of a value, and so of the tree node that gives it.
enum class Type : unsigned char { kChar, kNum, kDate, kLogic };

// One value during evaluation; which member counts follows from the
// node's type. A text is a pointer and a length, never owned.
struct Val {
  const char* s = nullptr;
  int n = 0;
  double d = 0;  // numbers; dates as Julian day numbers, 0 the empty date
  bool b = false;
};

// Julian day numbers of 0001-01-01 and 9999-12-31: the dates that DTOS can
// write as YYYYMMDD. A date outside them is the empty date.
constexpr int kMinJulian = 1721426;
constexpr int kMaxJulian = 5373484;
constexpr double kEmptyDate = 0;

inline bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline char to_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
inline char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A number used as a length or position. Out-of-range values are clamped
// before the conversion (a double beyond int is undefined behaviour).
int to_count(double x);

// The number at the start of `p` after leading blanks, as VAL and numeric
// fields read it: an optional sign, digits and one decimal point; no
// exponent. No number at all reads as 0 (blank fields, asterisks).
double read_number(const char* p, int n);

// Julian day number of a Gregorian date, or the empty date when the date
// does not exist.
double julian(int y, int m, int d);

// The inverse of julian(); `jd` is within kMinJulian..kMaxJulian.
void civil(int jd, int* y, int* m, int* d);

inline bool valid_julian(double jd) { return jd >= kMinJulian && jd <= kMaxJulian; }

// A D field: YYYYMMDD; blanks or anything that is not a real date give the
// empty date.
double read_date(const char* p, int width);

// CTOD: MM/DD/YY or MM/DD/YYYY, one or two digits for the month and day,
// blanks around the whole; a two-digit year is 19xx.
double text_to_date(const char* p, int n);

inline void put2(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// Date arithmetic: whole days; an empty date stays empty, and a result
// outside the years 1..9999 is the empty date.
double add_days(double date, double days);

// STR(x, len, dec): right-aligned in `len` characters, rounded half away
// from zero at `dec` decimals; fewer decimals when they do not fit, `len`
// asterisks when the integer part does not. The rounding works on the
// 15 significant decimal digits of x (dBASE's precision), so that values
// read from decimal text (2.675) round as written rather than as their
// nearest binary fraction (2.67499...).
void format_str(double x, int len, int dec, char* out);

// dBASE's comparison of texts: byte by byte over the right side's length,
// so "ABC" = "AB" holds; a left side that ends first is the smaller.
inline int compare_text(const char* a, int an, const char* b, int bn) {
  for (int i = 0; i < bn; ++i) {
    if (i == an) return -1;
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace expr_detail
}  // namespace dbase

#endif  // TRELLIS_DBASE_EXPR_VALUE_H_
