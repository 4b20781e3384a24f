// Field rules and value conversions (see field.h).
#include "dbase/field.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "dbase/dbf_format.h"

namespace dbase {
namespace {

// Turns field descriptions into a checked record layout, and converts integers, decimal text and
// dates between callers and the fixed-width bytes of a field. A list of descriptions passes two
// stages: check_field normalises and checks each one alone, then check_fields compares names and
// lays out offsets, relying on the first stage having run. The number writers trust that layout:
// they measure a value against the width before storing anything, so a refusal leaves the output
// bytes as they were. Nothing here keeps state between calls; results go into the caller's buffers
// and an error string.
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Names a field in error messages, with decimals for N and F alone: "PRICE (N 8.2)", but "CITY (C
// 20)".
std::string describe(const FieldDesc& f) {
  return std::string(f.name) + " (" + f.type + " " + std::to_string(f.width) +
         (f.type == 'N' || f.type == 'F' ? "." + std::to_string(f.decimals) : "") + ")";
}

}  // namespace

// Normalises the description in place while checking it, so a false return can leave the name
// already trimmed or partly upper-cased.
bool check_field(FieldDesc* f, bool fix_widths, std::string* error) {
  std::size_t len = strnlen(f->name, sizeof f->name);
  // No NUL within the 11 bytes means the name is too long; past this test the name can be used as
  // a C string, as the messages below do.
  if (len == sizeof f->name) {
    *error = "field name longer than 10 characters";
    return false;
  }
  while (len > 0 && f->name[len - 1] == ' ') --len;
  std::memset(f->name + len, 0, sizeof f->name - len);
  if (len == 0) {
    *error = "empty field name";
    return false;
  }
  // The first character must be a letter; digits and underscores are accepted from the second on.
  for (std::size_t i = 0; i < len; ++i) {
    char c = f->name[i];
    if (!(is_alpha(c) || (i > 0 && (is_digit(c) || c == '_')))) {
      *error = "bad field name \"" + std::string(f->name) + "\"";
      return false;
    }
    if (c >= 'a' && c <= 'z') f->name[i] = static_cast<char>(c - 'a' + 'A');
  }
  if (f->type >= 'a' && f->type <= 'z') f->type = static_cast<char>(f->type - 'a' + 'A');
  // Stays 0 for C, N and F, so a break out of those cases skips the fixed-width test and ends at
  // the width error below.
  int fixed = 0;
  switch (f->type) {
    case 'C':
      if (f->width < 1 || f->width > dbf::kMaxCharWidth) break;
      if (fix_widths) f->decimals = 0;
      if (f->decimals != 0) break;
      return true;
    case 'N':
    case 'F':
      if (f->width < 1 || f->width > dbf::kMaxNumWidth) break;
      if (f->decimals < 0 || f->decimals > dbf::kMaxDecimals) break;
      // Decimals need room for the point and one digit before it: width 5 allows at most 3, as in
      // "0.123". The test for 0 first lets a whole-number field be 1 wide.
      if (f->decimals != 0 && f->decimals > f->width - 2) break;
      return true;
    case 'D':
      fixed = dbf::kDateWidth;
      break;
    case 'L':
      fixed = dbf::kLogicalWidth;
      break;
    case 'M':
      fixed = dbf::kMemoWidth;
      break;
    default:
      *error = "unknown type of field " + std::string(f->name) + ": '" +
               (f->type >= ' ' && f->type < 127
                    ? std::string(1, f->type)
                    : "\\x" + std::to_string(static_cast<unsigned char>(f->type))) +
               "'";
      return false;
  }
  if (fixed != 0) {
    if (fix_widths) {
      f->width = fixed;
      f->decimals = 0;
    }
    if (f->width == fixed && f->decimals == 0) return true;
  }
  *error = "bad width or decimals of field " + describe(*f);
  return false;
}

bool check_fields(std::vector<FieldDesc>* fields, std::string* error) {
  if (fields->empty()) {
    *error = "no fields";
    return false;
  }
  if (fields->size() > static_cast<std::size_t>(dbf::kMaxFields)) {
    *error = "more than " + std::to_string(dbf::kMaxFields) + " fields";
    return false;
  }
  // Starts past the deletion flag, so the final value is also the record length: widths 10 and 8
  // give offsets 1 and 11 and a length of 19.
  int offset = 1;
  for (auto f = fields->begin(); f != fields->end(); ++f) {
    // At most 128 names: comparing each with those before it is cheaper
    // than a set of strings. check_field has filled each name's bytes
    // after its end with NULs, so equal names have equal bytes.
    for (auto before = fields->begin(); before != f; ++before) {
      // Names were upper-cased earlier, so two that differ only in case count as duplicates.
      if (std::memcmp(before->name, f->name, sizeof f->name) == 0) {
        *error = "duplicate field name " + std::string(f->name);
        return false;
      }
    }
    f->offset = offset;
    // The bounds follow from put_short_whole's two 4-byte stores: under 4 bytes the second would
    // begin before the field, and over 8 a gap between them would stay unwritten.
    f->short_whole = (f->type == 'N' || f->type == 'F' || f->type == 'C') && f->decimals == 0 &&
                     f->width >= 4 && f->width <= 8;
    offset += f->width;
  }
  if (offset > dbf::kMaxRecordLength) {
    *error = "record length " + std::to_string(offset) + " above " +
             std::to_string(dbf::kMaxRecordLength);
    return false;
  }
  return true;
}

namespace {

// The number of decimal digits of `m` (1 for 0).
int digit_count(std::uint64_t m) {
  // Each power of ten reached adds a digit: 100 passes the limits 10 and 100 and stops at 1000,
  // giving 3.
  int count = 1;
  for (std::uint64_t limit = 10; m >= limit; limit *= 10) {
    if (++count == 20) break;  // 10^20 does not fit: every larger m has 20 digits
  }
  return count;
}

// Blanks `n` bytes at `p`. The runs before a number are short: two
// overlapping stores of a fixed size cover them (a loop would be made a
// memset call, which costs more than the run).
inline void blank_run(char* p, std::size_t n) {
  static constexpr char kBlanks[] = "        ";
  // For n = 11 the stores cover bytes 0 to 7 and 3 to 10; for n = 5, bytes 0 to 3 and 1 to 4.
  // Neither goes outside the run.
  if (n >= 8) {
    if (n > 16) {
      std::memset(p, ' ', n);
      return;
    }
    std::memcpy(p, kBlanks, 8);
    std::memcpy(p + n - 8, kBlanks, 8);
  } else if (n >= 4) {
    std::memcpy(p, kBlanks, 4);
    std::memcpy(p + n - 4, kBlanks, 4);
  } else if (n >= 2) {
    std::memcpy(p, kBlanks, 2);
    std::memcpy(p + n - 2, kBlanks, 2);
  } else if (n == 1) {
    *p = ' ';
  }
}

}  // namespace

// For -1234 in an N field of width 10 with 2 decimals, the size is 4 + 1 + 3 = 8. Working
// leftwards it writes "00", the point, "34", "12" and the sign, then blanks the first two bytes: "
// -1234.00".
bool put_number_any(const FieldDesc& f, std::int64_t value, char* out) {
  // Every number field of every record written that put_number does not
  // take in line comes through here: the size is known from the digit
  // count before anything is written, and the digits are written in place
  // from the right, two per division.
  const bool negative = value < 0;
  // Negating as unsigned keeps the most negative 64-bit value defined; its magnitude, 2^63, has no
  // signed counterpart.
  std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const int decimals = f.decimals > 0 && (f.type == 'N' || f.type == 'F') ? f.decimals : 0;
  int size = digit_count(magnitude) + (negative ? 1 : 0);
  if (decimals > 0) size += decimals + 1;
  if (size > f.width) return false;
  char* o = out + f.width;
  if (decimals > 0) {
    o -= decimals;
    std::memset(o, '0', static_cast<std::size_t>(decimals));
    *--o = '.';
  }
  while (magnitude >= 100) {
    const auto pair = static_cast<unsigned>(magnitude % 100);
    magnitude /= 100;
    o -= 2;
    std::memcpy(o, kDigitPairs + 2 * pair, 2);
  }
  // One or two digits remain here. Zero takes the single-digit branch, so it is written as "0" and
  // not left blank.
  if (magnitude >= 10) {
    o -= 2;
    std::memcpy(o, kDigitPairs + 2 * magnitude, 2);
  } else {
    *--o = static_cast<char>('0' + magnitude);
  }
  if (negative) *--o = '-';
  blank_run(out, static_cast<std::size_t>(o - out));
  return true;
}

// The message is built only after put_number has refused, so a value that fits costs no string
// work.
bool format_number(const FieldDesc& f, std::int64_t value, char* out, std::string* error) {
  if (put_number(f, value, out)) return true;
  *error = std::to_string(value) + " does not fit field " + describe(f);
  return false;
}

bool format_number_text(const FieldDesc& f, const char* text, char* out, std::string* error) {
  std::string t(text);
  std::size_t b = t.find_first_not_of(' ');
  // Empty or all-blank text stores a blank field, not a zero.
  if (b == std::string::npos) {
    std::memset(out, ' ', f.width);
    return true;
  }
  t = t.substr(b, t.find_last_not_of(' ') - b + 1);
  std::size_t i = 0;
  std::string sign;
  if (t[i] == '-' || t[i] == '+') {
    if (t[i] == '-') sign = "-";
    ++i;
  }
  std::string whole, frac;
  while (i < t.size() && is_digit(t[i])) whole += t[i++];
  bool point = i < t.size() && t[i] == '.';
  if (point) {
    ++i;
    while (i < t.size() && is_digit(t[i])) frac += t[i++];
  }
  // Requires the whole text to be consumed and a digit on at least one side of the point: "5." and
  // ".5" pass, "." and "1e3" do not.
  if (i != t.size() || (whole.empty() && frac.empty())) {
    *error = "\"" + t + "\" is not a number for field " + describe(f);
    return false;
  }
  // Surplus decimals are refused, never rounded or cut, even when they are zeros: "1.50" fails for
  // a field with one decimal.
  if (frac.size() > static_cast<std::size_t>(f.decimals)) {
    *error = "\"" + t + "\" has more decimals than field " + describe(f);
    return false;
  }
  if (whole.empty()) whole = "0";
  // A plus sign is dropped, but leading zeros are kept and count towards the width. With width 8
  // and 2 decimals, "-.5" becomes "-0.50" behind three blanks.
  std::string s = sign + whole;
  if (f.decimals > 0) s += "." + frac + std::string(f.decimals - frac.size(), '0');
  if (s.size() > static_cast<std::size_t>(f.width)) {
    *error = "\"" + t + "\" does not fit field " + describe(f);
    return false;
  }
  std::memset(out, ' ', f.width);
  std::memcpy(out + f.width - s.size(), s.data(), s.size());
  return true;
}

bool valid_date_text(const char* text) {
  std::size_t len = std::strlen(text);
  // Blank text may be shorter than 8 characters, but not longer.
  if (len == 0 || std::strspn(text, " ") == len) return len <= 8;
  if (len != 8) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (!is_digit(text[i])) return false;
  }
  int y = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  int m = (text[4] - '0') * 10 + (text[5] - '0');
  int d = (text[6] - '0') * 10 + (text[7] - '0');
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays below.
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // Century years are leap only when divisible by 400: "20000229" is accepted and "19000229" is
  // not.
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Reads at most `width` bytes, so the field needs no terminating NUL. Decimals are cut off, not
// rounded: "  -12.50" gives -12.
std::int64_t parse_integer(const char* p, int width) {
  int i = 0;
  while (i < width && p[i] == ' ') ++i;
  bool negative = false;
  if (i < width && (p[i] == '-' || p[i] == '+')) negative = p[i++] == '-';
  std::int64_t v = 0;
  constexpr std::int64_t kLimit = INT64_MAX / 10 - 1;
  for (; i < width && is_digit(p[i]); ++i) {
    if (v < kLimit) v = v * 10 + (p[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace dbase
