// The key-expression evaluator: a recursive-descent parser that builds a
// typed tree (with every constant sub-expression folded), and a tree walk
// that computes one record's value. Each node that produces new text owns a
// slice of one scratch buffer sized from its greatest length at compile
// time, and text that is only a part of another value (a field, SUBSTR,
// TRIM, an IIF branch) is passed on as a pointer into it, so evaluate()
// allocates nothing.
#include "dbase/expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "dbase/byte_order.h"

namespace dbase {

// The types and operations of the tree. Named (not anonymous) because
// KeyExpr::Node, declared in the header, is built from them.
namespace expr_detail {
enum class Type : unsigned char { kChar, kNum, kDate, kLogic };
}  // namespace expr_detail
using expr_detail::Type;

namespace {

// Nesting of parentheses, function calls and prefix operators. Far beyond
// any real key; it bounds the parser's recursion on hostile text.
constexpr int kMaxDepth = 64;

// Julian day numbers of 0001-01-01 and 9999-12-31: the dates that DTOS can
// write as YYYYMMDD. A date outside them is the empty date.
constexpr int kMinJulian = 1721426;
constexpr int kMaxJulian = 5373484;
constexpr double kEmptyDate = 0;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A number used as a length or position. Out-of-range values are clamped
// before the conversion (a double beyond int is undefined behaviour).
int to_count(double x) {
  if (std::isnan(x)) return 0;
  if (x > 1e6) return 1000000;
  if (x < -1e6) return -1000000;
  return static_cast<int>(x);
}

// The number at the start of `p` after leading blanks, as VAL and numeric
// fields read it: an optional sign, digits and one decimal point; no
// exponent. No number at all reads as 0 (blank fields, asterisks).
double read_number(const char* p, int n) {
  const char* end = p + n;
  while (p < end && *p == ' ') ++p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    ++p;
  }
  if (p < end && *p == '-') return 0;  // a second sign
  double value = 0;
  // Out of range can only be an underflow here: no text of 254 characters
  // overflows a double. Both that and no number at all read as 0.
  auto result = std::from_chars(p, end, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return 0;
  return negative ? -value : value;
}

int days_in_month(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// Julian day number of a Gregorian date, or the empty date when the date
// does not exist.
double julian(int y, int m, int d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return kEmptyDate;
  int a = (14 - m) / 12;
  int yy = y + 4800 - a;
  int mm = m + 12 * a - 3;
  return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

// The inverse of julian(); `jd` is within kMinJulian..kMaxJulian.
void civil(int jd, int* y, int* m, int* d) {
  int a = jd + 32044;
  int b = (4 * a + 3) / 146097;
  int c = a - 146097 * b / 4;
  int e = (4 * c + 3) / 1461;
  int f = c - 1461 * e / 4;
  int g = (5 * f + 2) / 153;
  *d = f - (153 * g + 2) / 5 + 1;
  *m = g + 3 - 12 * (g / 10);
  *y = 100 * b + e - 4800 + g / 10;
}

bool valid_julian(double jd) { return jd >= kMinJulian && jd <= kMaxJulian; }

int parse_digits(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (!is_digit(p[i])) return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// A D field: YYYYMMDD; blanks or anything that is not a real date give the
// empty date.
double read_date(const char* p, int width) {
  if (width < 8) return kEmptyDate;
  int y = parse_digits(p, 4), m = parse_digits(p + 4, 2), d = parse_digits(p + 6, 2);
  if (y < 0 || m < 0 || d < 0) return kEmptyDate;
  return julian(y, m, d);
}

// CTOD: MM/DD/YY or MM/DD/YYYY, one or two digits for the month and day,
// blanks around the whole; a two-digit year is 19xx.
double text_to_date(const char* p, int n) {
  while (n > 0 && *p == ' ') ++p, --n;
  while (n > 0 && p[n - 1] == ' ') --n;
  int part[3] = {0, 0, 0};
  int digits[3] = {0, 0, 0};
  int k = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] == '/') {
      if (++k > 2) return kEmptyDate;
    } else if (is_digit(p[i])) {
      if (++digits[k] > 4) return kEmptyDate;
      part[k] = part[k] * 10 + (p[i] - '0');
    } else {
      return kEmptyDate;
    }
  }
  if (k != 2 || digits[0] < 1 || digits[0] > 2 || digits[1] < 1 || digits[1] > 2) return kEmptyDate;
  if (digits[2] == 2) {
    part[2] += 1900;
  } else if (digits[2] != 4) {
    return kEmptyDate;
  }
  return julian(part[2], part[0], part[1]);
}

void put2(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// Date arithmetic: whole days; an empty date stays empty, and a result
// outside the years 1..9999 is the empty date.
double add_days(double date, double days) {
  if (date == kEmptyDate || std::isnan(days) || std::fabs(days) > 1e7) return kEmptyDate;
  double r = date + std::round(days);
  return valid_julian(r) ? r : kEmptyDate;
}

// STR(x, len, dec): right-aligned in `len` characters, rounded half away
// from zero at `dec` decimals; fewer decimals when they do not fit, `len`
// asterisks when the integer part does not. The rounding works on the
// 15 significant decimal digits of x (dBASE's precision), so that values
// read from decimal text (2.675) round as written rather than as their
// nearest binary fraction (2.67499...).
void format_str(double x, int len, int dec, char* out) {
  if (len <= 0) return;
  if (dec < 0) dec = 0;
  if (dec > len) dec = len;
  if (!std::isfinite(x)) {
    std::memset(out, '*', len);
    return;
  }
  bool negative = x < 0;
  double ax = std::fabs(x);
  int sig[15];
  int exp10 = 0;
  if (ax == 0) {
    for (int& s : sig) s = 0;
  } else {
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof(sci), ax, std::chars_format::scientific, 14);
    // d.dddddddddddddde[+-]XXX
    sig[0] = sci[0] - '0';
    for (int i = 1; i < 15; ++i) sig[i] = sci[i + 1] - '0';
    const char* e = sci + 17;
    bool eneg = *e == '-';
    for (++e; e < r.ptr; ++e) exp10 = exp10 * 10 + (*e - '0');
    if (eneg) exp10 = -exp10;
  }
  if (exp10 + 1 > len) {  // the integer part alone is longer than len
    std::memset(out, '*', len);
    return;
  }
  // Digits of the rounded value, the last one at the place 10^-d.
  char digits[2 * KeyExpr::kMaxValueLength + 8];
  for (int d = dec; d >= 0; --d) {
    int keep = exp10 + 1 + d;  // significant digits at places >= 10^-d
    int m = 0;
    if (keep <= 0) {
      if (keep == 0 && sig[0] >= 5) digits[m++] = 1;
    } else {
      bool carry = keep < 15 && sig[keep] >= 5;
      for (int i = 0; i < keep; ++i) digits[m++] = static_cast<char>(i < 15 ? sig[i] : 0);
      for (int i = m - 1; carry && i >= 0; --i) {
        if (++digits[i] == 10) {
          digits[i] = 0;
        } else {
          carry = false;
        }
      }
      if (carry) {
        std::memmove(digits + 1, digits, m);
        digits[0] = 1;
        ++m;
      }
    }
    bool zero = true;
    for (int i = 0; i < m; ++i) zero = zero && digits[i] == 0;
    bool sign = negative && !zero;
    int int_digits = m > d ? m - d : 0;
    int length = (sign ? 1 : 0) + (int_digits > 0 ? int_digits : 1) + (d > 0 ? d + 1 : 0);
    if (length > len) continue;
    char* o = out;
    for (int i = length; i < len; ++i) *o++ = ' ';
    if (sign) *o++ = '-';
    if (int_digits == 0) *o++ = '0';
    for (int i = 0; i < int_digits; ++i) *o++ = static_cast<char>('0' + digits[i]);
    if (d > 0) {
      *o++ = '.';
      for (int i = 0; i < d - (m - int_digits); ++i) *o++ = '0';
      for (int i = int_digits; i < m; ++i) *o++ = static_cast<char>('0' + digits[i]);
    }
    return;
  }
  std::memset(out, '*', len);
}

// dBASE's comparison of texts: byte by byte over the right side's length,
// so "ABC" = "AB" holds; a left side that ends first is the smaller.
int compare_text(const char* a, int an, const char* b, int bn) {
  for (int i = 0; i < bn; ++i) {
    if (i == an) return -1;
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

namespace expr_detail {
enum class Op : unsigned char {
  kFieldC,
  kFieldN,
  kFieldD,
  kFieldL,
  kConstC,
  kConstN,  // also a constant date
  kConstL,
  kRecno,
  kDeleted,
  kConcat,
  kMinusC,
  kAdd,
  kSub,
  kNeg,
  kAddDays,  // a: date, b: number
  kSubDays,
  kDiffDates,
  kStr,
  kUpper,
  kLower,
  kSubstr,
  kLeft,
  kRight,
  kRtrim,
  kLtrim,
  kDtos,
  kDtoc,
  kVal,
  kCtod,
  kIif,
  kCompare,
  kAnd,
  kOr,
  kNot,
};

enum class Cmp : unsigned char { kEq, kNe, kLt, kGt, kLe, kGe };

// One value during evaluation; which member counts follows from the
// node's type. A text is a pointer and a length, never owned.
struct Val {
  const char* s = nullptr;
  int n = 0;
  double d = 0;  // numbers; dates as Julian day numbers, 0 the empty date
  bool b = false;
};
}  // namespace expr_detail
using expr_detail::Cmp;
using expr_detail::Op;
using expr_detail::Val;

struct KeyExpr::Node {
  Op op;
  Type type;
  Cmp cmp = Cmp::kEq;
  int a = -1, b = -1, c = -1;  // operands
  int max_len = 0;             // character results: the greatest length
  int buf = 0;                 // offset of this node's result buffer in scratch_
  int offset = 0;              // field: offset in the record; kConstC: offset in constants_
  int width = 0;               // field width; kConstC: length
  double num = 0;              // kConstN
  bool flag = false;           // kConstL
};

struct ExprImpl {
  using Node = KeyExpr::Node;

  static Val eval(const KeyExpr& e, int i, const char* rec, std::int32_t recno) {
    const Node& x = e.nodes_[i];
    Val v;
    char* buf = e.scratch_.data() + x.buf;
    switch (x.op) {
      case Op::kFieldC:
        v.s = rec + x.offset;
        v.n = x.width;
        break;
      case Op::kFieldN:
        v.d = read_number(rec + x.offset, x.width);
        break;
      case Op::kFieldD:
        v.d = read_date(rec + x.offset, x.width);
        break;
      case Op::kFieldL: {
        char c = rec[x.offset];
        v.b = c == 'T' || c == 't' || c == 'Y' || c == 'y';
        break;
      }
      case Op::kConstC:
        v.s = e.constants_.data() + x.offset;
        v.n = x.width;
        break;
      case Op::kConstN:
        v.d = x.num;
        break;
      case Op::kConstL:
        v.b = x.flag;
        break;
      case Op::kRecno:
        v.d = recno;
        break;
      case Op::kDeleted:
        v.b = rec[0] == '*';
        break;
      case Op::kConcat: {
        Val l = eval(e, x.a, rec, recno), r = eval(e, x.b, rec, recno);
        std::memcpy(buf, l.s, l.n);
        std::memcpy(buf + l.n, r.s, r.n);
        v.s = buf;
        v.n = l.n + r.n;
        break;
      }
      case Op::kMinusC: {
        Val l = eval(e, x.a, rec, recno), r = eval(e, x.b, rec, recno);
        int kept = l.n;
        while (kept > 0 && l.s[kept - 1] == ' ') --kept;
        std::memcpy(buf, l.s, kept);
        std::memcpy(buf + kept, r.s, r.n);
        std::memset(buf + kept + r.n, ' ', l.n - kept);
        v.s = buf;
        v.n = l.n + r.n;
        break;
      }
      case Op::kAdd:
        v.d = eval(e, x.a, rec, recno).d + eval(e, x.b, rec, recno).d;
        break;
      case Op::kSub:
        v.d = eval(e, x.a, rec, recno).d - eval(e, x.b, rec, recno).d;
        break;
      case Op::kNeg:
        v.d = -eval(e, x.a, rec, recno).d;
        break;
      case Op::kAddDays:
        v.d = add_days(eval(e, x.a, rec, recno).d, eval(e, x.b, rec, recno).d);
        break;
      case Op::kSubDays:
        v.d = add_days(eval(e, x.a, rec, recno).d, -eval(e, x.b, rec, recno).d);
        break;
      case Op::kDiffDates: {
        double l = eval(e, x.a, rec, recno).d, r = eval(e, x.b, rec, recno).d;
        v.d = (l == kEmptyDate || r == kEmptyDate) ? 0 : l - r;
        break;
      }
      case Op::kStr: {
        double n = eval(e, x.a, rec, recno).d;
        int len = x.b < 0 ? 10 : to_count(eval(e, x.b, rec, recno).d);
        int dec = x.c < 0 ? 0 : to_count(eval(e, x.c, rec, recno).d);
        if (len < 0) len = 0;
        if (len > x.max_len) len = x.max_len;
        format_str(n, len, dec, buf);
        v.s = buf;
        v.n = len;
        break;
      }
      case Op::kUpper:
      case Op::kLower: {
        Val t = eval(e, x.a, rec, recno);
        for (int k = 0; k < t.n; ++k)
          buf[k] = x.op == Op::kUpper ? to_upper(t.s[k]) : to_lower(t.s[k]);
        v.s = buf;
        v.n = t.n;
        break;
      }
      case Op::kSubstr: {
        v = eval(e, x.a, rec, recno);
        int start = to_count(eval(e, x.b, rec, recno).d);
        if (start < 1) start = 1;
        if (start > v.n) {
          v.n = 0;
          break;
        }
        v.s += start - 1;
        v.n -= start - 1;
        if (x.c >= 0) {
          int len = to_count(eval(e, x.c, rec, recno).d);
          if (len < 0) len = 0;
          if (len < v.n) v.n = len;
        }
        break;
      }
      case Op::kLeft:
      case Op::kRight: {
        v = eval(e, x.a, rec, recno);
        int len = to_count(eval(e, x.b, rec, recno).d);
        if (len < 0) len = 0;
        if (len < v.n) {
          if (x.op == Op::kRight) v.s += v.n - len;
          v.n = len;
        }
        break;
      }
      case Op::kRtrim:
        v = eval(e, x.a, rec, recno);
        while (v.n > 0 && v.s[v.n - 1] == ' ') --v.n;
        break;
      case Op::kLtrim:
        v = eval(e, x.a, rec, recno);
        while (v.n > 0 && v.s[0] == ' ') ++v.s, --v.n;
        break;
      case Op::kDtos:
      case Op::kDtoc: {
        double jd = eval(e, x.a, rec, recno).d;
        v.s = buf;
        v.n = 8;
        if (!valid_julian(jd)) {
          std::memcpy(buf, x.op == Op::kDtos ? "        " : "  /  /  ", 8);
          break;
        }
        int y, m, d;
        civil(static_cast<int>(jd), &y, &m, &d);
        if (x.op == Op::kDtos) {
          put2(buf, y / 100);
          put2(buf + 2, y % 100);
          put2(buf + 4, m);
          put2(buf + 6, d);
        } else {
          put2(buf, m);
          buf[2] = '/';
          put2(buf + 3, d);
          buf[5] = '/';
          put2(buf + 6, y % 100);
        }
        break;
      }
      case Op::kVal: {
        Val t = eval(e, x.a, rec, recno);
        v.d = read_number(t.s, t.n);
        break;
      }
      case Op::kCtod: {
        Val t = eval(e, x.a, rec, recno);
        v.d = text_to_date(t.s, t.n);
        break;
      }
      case Op::kIif:
        v = eval(e, eval(e, x.a, rec, recno).b ? x.b : x.c, rec, recno);
        break;
      case Op::kCompare: {
        Val l = eval(e, x.a, rec, recno), r = eval(e, x.b, rec, recno);
        int c;
        if (e.nodes_[x.a].type == Type::kChar) {
          c = compare_text(l.s, l.n, r.s, r.n);
        } else {
          c = l.d < r.d ? -1 : (l.d > r.d ? 1 : 0);
        }
        switch (x.cmp) {
          case Cmp::kEq:
            v.b = c == 0;
            break;
          case Cmp::kNe:
            v.b = c != 0;
            break;
          case Cmp::kLt:
            v.b = c < 0;
            break;
          case Cmp::kGt:
            v.b = c > 0;
            break;
          case Cmp::kLe:
            v.b = c <= 0;
            break;
          case Cmp::kGe:
            v.b = c >= 0;
            break;
        }
        break;
      }
      case Op::kAnd:
        v.b = eval(e, x.a, rec, recno).b && eval(e, x.b, rec, recno).b;
        break;
      case Op::kOr:
        v.b = eval(e, x.a, rec, recno).b || eval(e, x.b, rec, recno).b;
        break;
      case Op::kNot:
        v.b = !eval(e, x.a, rec, recno).b;
        break;
    }
    return v;
  }

  // ---- Compiling ----

  ExprImpl(KeyExpr* out, const std::vector<ExprField>& fields, std::string* error)
      : e(*out), text(out->text_), fields(fields), error(error) {}

  KeyExpr& e;
  const std::string& text;
  const std::vector<ExprField>& fields;
  std::string* error;
  std::size_t pos = 0;
  int depth = 0;
  bool failed = false;

  int fail(const std::string& message) {
    if (!failed) {
      failed = true;
      if (error) *error = message;
    }
    return -1;
  }
  int syntax_error() {
    return fail("syntax error at position " + std::to_string(pos + 1) + " in \"" + text + "\"");
  }

  void skip_blanks() {
    while (pos < text.size() && text[pos] == ' ') ++pos;
  }
  char peek() {
    skip_blanks();
    return pos < text.size() ? text[pos] : '\0';
  }
  // Matches a dotted word such as ".AND." in any case, and moves past it.
  bool match_dotted(const char* word) {
    skip_blanks();
    std::size_t n = std::strlen(word);
    if (pos + n > text.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (to_upper(text[pos + i]) != word[i]) return false;
    }
    pos += n;
    return true;
  }

  int add(Node node) {
    if (node.type == Type::kChar && node.max_len > KeyExpr::kMaxValueLength) {
      return fail("character value longer than " + std::to_string(KeyExpr::kMaxValueLength) +
                  " characters");
    }
    node.buf = static_cast<int>(e.scratch_.size());
    e.scratch_.resize(e.scratch_.size() + node.max_len);
    e.nodes_.push_back(node);
    int i = static_cast<int>(e.nodes_.size()) - 1;
    return fold(i);
  }

  bool is_const(int i) const {
    Op op = e.nodes_[i].op;
    return op == Op::kConstC || op == Op::kConstN || op == Op::kConstL;
  }

  // A node whose operands are all constants is computed now and replaced
  // by its value, so that STR's length and SUBSTR's bounds written as
  // expressions of literals count as known lengths.
  int fold(int i) {
    Node& x = e.nodes_[i];
    switch (x.op) {
      case Op::kFieldC:
      case Op::kFieldN:
      case Op::kFieldD:
      case Op::kFieldL:
      case Op::kRecno:
      case Op::kDeleted:
      case Op::kConstC:
      case Op::kConstN:
      case Op::kConstL:
        return i;
      default:
        break;
    }
    for (int child : {x.a, x.b, x.c}) {
      if (child >= 0 && !is_const(child)) return i;
    }
    Val v = eval(e, i, nullptr, 0);
    Node& y = e.nodes_[i];
    switch (y.type) {
      case Type::kChar:
        y.op = Op::kConstC;
        y.offset = static_cast<int>(e.constants_.size());
        y.width = v.n;
        y.max_len = v.n;
        // v.s may point into constants_ itself: copy before appending.
        e.constants_ += std::string(v.s, v.n);
        break;
      case Type::kNum:
      case Type::kDate:
        y.op = Op::kConstN;
        y.num = v.d;
        break;
      case Type::kLogic:
        y.op = Op::kConstL;
        y.flag = v.b;
        break;
    }
    y.a = y.b = y.c = -1;
    return i;
  }

  Node make(Op op, Type type, int a = -1, int b = -1, int c = -1, int max_len = 0) {
    Node n;
    n.op = op;
    n.type = type;
    n.a = a;
    n.b = b;
    n.c = c;
    n.max_len = max_len;
    return n;
  }
  const Node& node(int i) const { return e.nodes_[i]; }
  Type type_of(int i) const { return e.nodes_[i].type; }
  bool known(int i, double* value) const {
    if (i < 0 || node(i).op != Op::kConstN) return false;
    *value = node(i).num;
    return true;
  }

  bool enter() {
    if (++depth > kMaxDepth) {
      fail("expression nested too deeply");
      return false;
    }
    return true;
  }

  // expression := and { .OR. and }
  int parse_or() {
    int l = parse_and();
    while (l >= 0 && match_dotted(".OR.")) {
      int r = parse_and();
      if (r < 0) return -1;
      if (type_of(l) != Type::kLogic || type_of(r) != Type::kLogic)
        return fail("type mismatch in .OR.");
      l = add(make(Op::kOr, Type::kLogic, l, r));
    }
    return l;
  }

  int parse_and() {
    int l = parse_not();
    while (l >= 0 && match_dotted(".AND.")) {
      int r = parse_not();
      if (r < 0) return -1;
      if (type_of(l) != Type::kLogic || type_of(r) != Type::kLogic)
        return fail("type mismatch in .AND.");
      l = add(make(Op::kAnd, Type::kLogic, l, r));
    }
    return l;
  }

  int parse_not() {
    if (!match_dotted(".NOT.")) return parse_compare();
    if (!enter()) return -1;
    int a = parse_not();
    --depth;
    if (a < 0) return -1;
    if (type_of(a) != Type::kLogic) return fail("type mismatch in .NOT.");
    return add(make(Op::kNot, Type::kLogic, a));
  }

  int parse_compare() {
    int l = parse_sum();
    if (l < 0) return -1;
    char c = peek();
    Cmp cmp = Cmp::kEq;
    const char* name = "";
    if (c == '=') {
      cmp = Cmp::kEq, name = "=";
      pos += 1;
    } else if (c == '#') {
      cmp = Cmp::kNe, name = "#";
      pos += 1;
    } else if (c == '<' || c == '>') {
      char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
      if (c == '<' && next == '>') {
        cmp = Cmp::kNe, name = "<>";
      } else if (next == '=') {
        cmp = c == '<' ? Cmp::kLe : Cmp::kGe, name = c == '<' ? "<=" : ">=";
      } else {
        cmp = c == '<' ? Cmp::kLt : Cmp::kGt, name = c == '<' ? "<" : ">";
      }
      pos += std::strlen(name);
    } else {
      return l;
    }
    int r = parse_sum();
    if (r < 0) return -1;
    Type t = type_of(l);
    if (t != type_of(r) || t == Type::kLogic) return fail(std::string("type mismatch in ") + name);
    Node n = make(Op::kCompare, Type::kLogic, l, r);
    n.cmp = cmp;
    return add(n);
  }

  int parse_sum() {
    int l = parse_unary();
    while (l >= 0) {
      char c = peek();
      if (c != '+' && c != '-') break;
      ++pos;
      int r = parse_unary();
      if (r < 0) return -1;
      Type lt = type_of(l), rt = type_of(r);
      if (lt == Type::kChar && rt == Type::kChar) {
        l = add(make(c == '+' ? Op::kConcat : Op::kMinusC, Type::kChar, l, r, -1,
                     node(l).max_len + node(r).max_len));
      } else if (lt == Type::kNum && rt == Type::kNum) {
        l = add(make(c == '+' ? Op::kAdd : Op::kSub, Type::kNum, l, r));
      } else if (lt == Type::kDate && rt == Type::kNum) {
        l = add(make(c == '+' ? Op::kAddDays : Op::kSubDays, Type::kDate, l, r));
      } else if (c == '+' && lt == Type::kNum && rt == Type::kDate) {
        l = add(make(Op::kAddDays, Type::kDate, r, l));
      } else if (c == '-' && lt == Type::kDate && rt == Type::kDate) {
        l = add(make(Op::kDiffDates, Type::kNum, l, r));
      } else {
        return fail(std::string("type mismatch in ") + c);
      }
    }
    return l;
  }

  int parse_unary() {
    char c = peek();
    if (c != '-' && c != '+') return parse_primary();
    ++pos;
    if (!enter()) return -1;
    int a = parse_unary();
    --depth;
    if (a < 0) return -1;
    if (type_of(a) != Type::kNum) return fail(std::string("type mismatch in ") + c);
    return c == '-' ? add(make(Op::kNeg, Type::kNum, a)) : a;
  }

  int parse_primary() {
    char c = peek();
    std::size_t start = pos;
    if (c == '"' || c == '\'' || c == '[') {
      char close = c == '[' ? ']' : c;
      std::size_t end = text.find(close, pos + 1);
      if (end == std::string::npos) return syntax_error();
      int len = static_cast<int>(end - pos - 1);
      if (len > KeyExpr::kMaxValueLength) {
        return fail("character value longer than " + std::to_string(KeyExpr::kMaxValueLength) +
                    " characters");
      }
      Node n = make(Op::kConstC, Type::kChar, -1, -1, -1, len);
      n.offset = static_cast<int>(e.constants_.size());
      n.width = len;
      e.constants_.append(text, pos + 1, len);
      pos = end + 1;
      return add(n);
    }
    if (is_digit(c) || (c == '.' && pos + 1 < text.size() && is_digit(text[pos + 1]))) {
      std::size_t end = pos;
      while (end < text.size() && is_digit(text[end])) ++end;
      // "5.AND." is 5 followed by .AND., not 5. followed by AND.
      if (end < text.size() && text[end] == '.' &&
          !(end + 1 < text.size() && is_letter(text[end + 1]))) {
        ++end;
        while (end < text.size() && is_digit(text[end])) ++end;
      }
      Node n = make(Op::kConstN, Type::kNum);
      auto r =
          std::from_chars(text.data() + pos, text.data() + end, n.num, std::chars_format::fixed);
      if (r.ec == std::errc::result_out_of_range) {
        // Too small reads as 0; too large needs a whole part of some 309
        // digits, which the expression's length allows.
        bool whole = false;
        for (std::size_t k = pos; k < end && text[k] != '.'; ++k) whole = whole || text[k] != '0';
        if (whole) return fail("number too large at position " + std::to_string(pos + 1));
        n.num = 0;
      }
      pos = end;
      return add(n);
    }
    if (c == '.') {
      bool value;
      if (match_dotted(".T.") || match_dotted(".Y.")) {
        value = true;
      } else if (match_dotted(".F.") || match_dotted(".N.")) {
        value = false;
      } else {
        return syntax_error();
      }
      Node n = make(Op::kConstL, Type::kLogic);
      n.flag = value;
      return add(n);
    }
    if (c == '(') {
      ++pos;
      if (!enter()) return -1;
      int a = parse_or();
      --depth;
      if (a < 0) return -1;
      if (peek() != ')') return syntax_error();
      ++pos;
      return a;
    }
    if (!is_letter(c)) return syntax_error();
    std::size_t end = pos;
    while (end < text.size() && (is_letter(text[end]) || is_digit(text[end]))) ++end;
    std::string name;
    for (std::size_t k = pos; k < end; ++k) name += to_upper(text[k]);
    pos = end;
    if (peek() == '(') {
      ++pos;
      if (!enter()) return -1;
      int r = parse_call(name);
      --depth;
      return r;
    }
    pos = start;
    return field(name);
  }

  int field(const std::string& name) {
    for (const ExprField& f : fields) {
      std::size_t n = f.name.size();
      while (n > 0 && (f.name[n - 1] == ' ' || f.name[n - 1] == '\0')) --n;
      if (n != name.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < n && same; ++k) same = to_upper(f.name[k]) == name[k];
      if (!same) continue;
      Op op;
      Type type;
      switch (f.type) {
        case 'C':
          op = Op::kFieldC, type = Type::kChar;
          break;
        case 'N':
        case 'F':
          op = Op::kFieldN, type = Type::kNum;
          break;
        case 'D':
          op = Op::kFieldD, type = Type::kDate;
          break;
        case 'L':
          op = Op::kFieldL, type = Type::kLogic;
          break;
        case 'M':
          return fail("memo field " + name + " cannot be used in a key");
        default:
          return fail("field " + name + " has an unknown type");
      }
      if (f.width < 1 || f.width > KeyExpr::kMaxValueLength || f.offset < 1) {
        return fail("field " + name + " has a bad width or offset");
      }
      pos += name.size();
      Node x = make(op, type, -1, -1, -1, op == Op::kFieldC ? f.width : 0);
      x.offset = f.offset;
      x.width = f.width;
      return add(x);
    }
    return fail("unknown field " + name);
  }

  // The arguments of a call, after its "(": expressions separated by
  // commas, up to ")".
  bool parse_args(std::vector<int>* args) {
    if (peek() == ')') {
      ++pos;
      return true;
    }
    for (;;) {
      int a = parse_or();
      if (a < 0) return false;
      args->push_back(a);
      char c = peek();
      if (c == ')') {
        ++pos;
        return true;
      }
      if (c != ',') {
        syntax_error();
        return false;
      }
      ++pos;
    }
  }

  int parse_call(const std::string& name) {
    struct Function {
      const char* name;
      Op op;
      int min_args, max_args;
      Type args[3];
    };
    static const Function kFunctions[] = {
        {"STR", Op::kStr, 1, 3, {Type::kNum, Type::kNum, Type::kNum}},
        {"UPPER", Op::kUpper, 1, 1, {Type::kChar}},
        {"LOWER", Op::kLower, 1, 1, {Type::kChar}},
        {"SUBSTR", Op::kSubstr, 2, 3, {Type::kChar, Type::kNum, Type::kNum}},
        {"LEFT", Op::kLeft, 2, 2, {Type::kChar, Type::kNum}},
        {"RIGHT", Op::kRight, 2, 2, {Type::kChar, Type::kNum}},
        {"TRIM", Op::kRtrim, 1, 1, {Type::kChar}},
        {"RTRIM", Op::kRtrim, 1, 1, {Type::kChar}},
        {"LTRIM", Op::kLtrim, 1, 1, {Type::kChar}},
        {"DTOS", Op::kDtos, 1, 1, {Type::kDate}},
        {"DTOC", Op::kDtoc, 1, 1, {Type::kDate}},
        {"VAL", Op::kVal, 1, 1, {Type::kChar}},
        {"CTOD", Op::kCtod, 1, 1, {Type::kChar}},
        {"IIF", Op::kIif, 3, 3, {Type::kLogic}},  // branches checked below
        {"DELETED", Op::kDeleted, 0, 0, {}},
        {"RECNO", Op::kRecno, 0, 0, {}},
    };
    const Function* fn = nullptr;
    for (const Function& f : kFunctions) {
      if (name == f.name) fn = &f;
    }
    if (!fn) return fail("unknown function " + name);
    std::vector<int> args;
    if (!parse_args(&args)) return -1;
    int count = static_cast<int>(args.size());
    if (count < fn->min_args || count > fn->max_args) {
      return fail("wrong number of arguments to " + name);
    }
    for (int k = 0; k < count; ++k) {
      if (fn->op == Op::kIif && k > 0) break;
      if (type_of(args[k]) != fn->args[k]) {
        return fail("wrong type of argument " + std::to_string(k + 1) + " to " + name);
      }
    }
    int a = count > 0 ? args[0] : -1, b = count > 1 ? args[1] : -1, c = count > 2 ? args[2] : -1;
    int len_a = a >= 0 ? node(a).max_len : 0;
    double v;
    switch (fn->op) {
      case Op::kStr: {
        int len = 10;
        if (b >= 0) {
          if (known(b, &v)) {
            if (v < 1 || v > KeyExpr::kMaxValueLength) return fail("length of STR out of range");
            len = to_count(v);
          } else {
            len = KeyExpr::kMaxValueLength;
          }
        }
        return add(make(Op::kStr, Type::kChar, a, b, c, len));
      }
      case Op::kUpper:
      case Op::kLower:
      case Op::kRtrim:
      case Op::kLtrim: {
        int buffer = fn->op == Op::kUpper || fn->op == Op::kLower ? len_a : 0;
        Node n = make(fn->op, Type::kChar, a, -1, -1, buffer);
        int i = add(n);
        if (i >= 0 && !is_const(i)) e.nodes_[i].max_len = len_a;
        return i;
      }
      case Op::kSubstr: {
        int len = len_a;
        if (known(b, &v)) {
          int start = to_count(v) < 1 ? 1 : to_count(v);
          len = start > len_a ? 0 : len_a - (start - 1);
        }
        if (c >= 0 && known(c, &v)) {
          int n = to_count(v) < 0 ? 0 : to_count(v);
          if (n < len) len = n;
        }
        return add_view(make(Op::kSubstr, Type::kChar, a, b, c), len);
      }
      case Op::kLeft:
      case Op::kRight: {
        int len = len_a;
        if (known(b, &v)) {
          int n = to_count(v) < 0 ? 0 : to_count(v);
          if (n < len) len = n;
        }
        return add_view(make(fn->op, Type::kChar, a, b), len);
      }
      case Op::kDtos:
      case Op::kDtoc:
        return add(make(fn->op, Type::kChar, a, -1, -1, 8));
      case Op::kVal:
        return add(make(Op::kVal, Type::kNum, a));
      case Op::kCtod:
        return add(make(Op::kCtod, Type::kDate, a));
      case Op::kIif: {
        if (type_of(b) != type_of(c)) return fail("branches of IIF differ in type");
        Node n = make(Op::kIif, type_of(b), a, b, c);
        int i = add(n);
        if (i >= 0 && !is_const(i)) {
          e.nodes_[i].max_len = std::max(node(b).max_len, node(c).max_len);
        }
        return i;
      }
      case Op::kDeleted:
        return add(make(Op::kDeleted, Type::kLogic));
      case Op::kRecno:
        return add(make(Op::kRecno, Type::kNum));
      default:
        return fail("unknown function " + name);
    }
  }

  // Adds a node whose value is a part of its operand's text: it needs no
  // buffer of its own, only its greatest length.
  int add_view(Node n, int max_len) {
    int i = add(n);
    if (i >= 0 && !is_const(i)) e.nodes_[i].max_len = max_len;
    return i;
  }

  bool compile() {
    // One byte at least, so that every result buffer has an address.
    e.scratch_.resize(1);
    skip_blanks();
    if (pos == text.size()) {
      fail("empty key expression");
      return false;
    }
    int root = parse_or();
    if (root < 0) return false;
    if (peek() != '\0' || pos < text.size()) {
      syntax_error();
      return false;
    }
    e.root_ = root;
    switch (type_of(root)) {
      case Type::kLogic:
        fail("logical key");
        return false;
      case Type::kNum:
      case Type::kDate:
        e.key_type_ = KeyType::kNumeric;
        e.key_length_ = KeyExpr::kNumericKeyLength;
        return true;
      case Type::kChar: {
        int len = node(root).max_len;
        if (len == 0) {
          fail("key of length 0");
          return false;
        }
        if (len > KeyExpr::kMaxKeyLength) {
          fail("key longer than " + std::to_string(KeyExpr::kMaxKeyLength) + " characters");
          return false;
        }
        e.key_type_ = KeyType::kCharacter;
        e.key_length_ = len;
        return true;
      }
    }
    return false;
  }
};

KeyExpr::KeyExpr() = default;
KeyExpr::~KeyExpr() = default;

std::unique_ptr<KeyExpr> KeyExpr::compile(const std::string& text,
                                          const std::vector<ExprField>& fields,
                                          std::string* error) {
  std::unique_ptr<KeyExpr> e(new KeyExpr());
  std::size_t n = text.size();
  while (n > 0 && text[n - 1] == ' ') --n;
  e->text_.assign(text, 0, n);
  if (n > kMaxTextLength) {
    if (error)
      *error = "key expression longer than " + std::to_string(kMaxTextLength) + " characters";
    return nullptr;
  }
  ExprImpl impl(e.get(), fields, error);
  if (!impl.compile()) return nullptr;
  return e;
}

void KeyExpr::evaluate(const char* record, std::int32_t recno, char* key) const {
  Val v = ExprImpl::eval(*this, root_, record, recno);
  if (key_type_ == KeyType::kCharacter) {
    int n = v.n < key_length_ ? v.n : key_length_;
    std::memcpy(key, v.s, n);
    std::memset(key + n, ' ', key_length_ - n);
    return;
  }
  double d = v.d;
  if (d == 0 || std::isnan(d)) d = 0;  // one form of zero in the index, never a NaN
  put_double(reinterpret_cast<unsigned char*>(key), d);
}

}  // namespace dbase
