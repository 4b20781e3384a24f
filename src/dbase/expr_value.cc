// Dates, numbers in text and STR's rounding for key expressions.
#include "dbase/expr_value.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "dbase/expr.h"

namespace dbase {
namespace expr_detail {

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
  // Digits alone (at most 15, not followed by a point): the integer they
  // spell, which the double holds exactly, as the parse below would give.
  const char* q = p;
  std::uint64_t whole = 0;
  while (q < end && q - p < 16 && *q >= '0' && *q <= '9') whole = whole * 10 + (*q++ - '0');
  if (q > p && q - p <= 15 && (q == end || *q != '.')) {
    double value = static_cast<double>(whole);
    return negative ? -value : value;
  }
  double value = 0;
  // Out of range can only be an underflow here: no text of 254 characters
  // overflows a double. Both that and no number at all read as 0.
  auto result = std::from_chars(p, end, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return 0;
  return negative ? -value : value;
}

namespace {

int days_in_month(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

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

namespace {

int parse_digits(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (!is_digit(p[i])) return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

}  // namespace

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
  if (ax < 1e15 && ax == std::floor(ax)) {
    // A whole number of at most 15 digits: its digits are its significant
    // ones and no rounding moves them, so only the decimals that fit are
    // to be chosen (as below, the most first). Keys such as STR(PRIOR,5,0)
    // take this way.
    char whole[16];
    int count = 0;
    std::uint64_t u = static_cast<std::uint64_t>(ax);
    do {
      whole[count++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    const bool sign = negative && ax != 0;
    for (int d = dec; d >= 0; --d) {
      int length = (sign ? 1 : 0) + count + (d > 0 ? d + 1 : 0);
      if (length > len) continue;
      char* o = out;
      for (int i = length; i < len; ++i) *o++ = ' ';
      if (sign) *o++ = '-';
      while (count > 0) *o++ = whole[--count];
      if (d > 0) {
        *o++ = '.';
        std::memset(o, '0', static_cast<std::size_t>(d));
      }
      return;
    }
    std::memset(out, '*', len);
    return;
  }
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

}  // namespace expr_detail
}  // namespace dbase
