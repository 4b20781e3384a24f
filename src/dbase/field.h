// Field rules of dBASE III tables: which descriptions a reader accepts, and
// how values are written into and read from a field's bytes in a record.
// Shared by d4create (descriptions given by the caller), the table opener
// (descriptions read from a file) and the f4 calls.
#ifndef TRELLIS_DBASE_FIELD_H_
#define TRELLIS_DBASE_FIELD_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dbase {

// One field of an open table, as its header describes it.
struct FieldDesc {
  char name[11];  // upper case, NUL-terminated
  char type;      // C, N, F, L, D or M
  int width;
  std::int16_t decimals;  // as d4create takes them
  // An N, F or C field of 4 to 8 bytes without decimals, which takes the
  // numbers put_number stores in line (set by check_fields). Beside the
  // decimals, so that a description stays 24 bytes.
  bool short_whole = false;
  int offset;  // byte offset in the record; byte 0 is the deletion flag
};

// Checks one field description. With `fix_widths` (d4create) the widths
// that dBASE fixes (D 8, L 1, M 10) are set and the decimals of other
// types than N and F cleared; without it (a file being opened) they must
// already be so. The name is upper-cased. False with `*error` set.
bool check_field(FieldDesc* field, bool fix_widths, std::string* error);

// Checks a whole list of fields that check_field accepted (names unique,
// field count and record length within dBASE III's limits) and sets the
// offsets and short_whole. False with `*error` set.
bool check_fields(std::vector<FieldDesc>* fields, std::string* error);

// `value` as the field stores it: right-aligned decimal text with exactly
// the field's decimals (N, F) or right-aligned (C). False when it does not
// fit the width, with `*error` set; `out` (width bytes) is then untouched.
bool format_number(const FieldDesc& field, std::int64_t value, char* out, std::string* error);
// put_number (below) of any value: false, and `out` untouched, when the
// value does not fit.
bool put_number_any(const FieldDesc& field, std::int64_t value, char* out);

// "00" to "99": two digits of a number at a time.
inline constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The last four bytes put_short_whole stores of each whole number below
// 10000: its digits right-aligned, blanks before them. Made by the
// compiler: 40,000 bytes of constant data, read one entry a store.
struct ShortWholeTexts {
  char text[10000][4];
};
constexpr ShortWholeTexts make_short_whole_texts() {
  ShortWholeTexts texts{};
  for (unsigned m = 0; m < 10000; ++m) {
    unsigned rest = m;
    for (int i = 3; i >= 0; --i) {
      texts.text[m][i] = rest == 0 && i < 3 ? ' ' : static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
  }
  return texts;
}
inline constexpr ShortWholeTexts kShortWholeTexts = make_short_whole_texts();

// A whole number below 10000 into a short_whole field of `width` bytes (4
// to 8) at `out`: four blanks, then its four bytes from kShortWholeTexts at
// the end (the two stores cover the field whatever its width).
inline void put_short_whole(unsigned m, int width, char* out) {
  std::memcpy(out, "    ", 4);
  std::memcpy(out + width - 4, kShortWholeTexts.text[m], 4);
}

// format_number without the report: false, and `out` untouched, when the
// value does not fit. In line for the numbers the dictionary mostly
// stores, up to four digits into a short_whole field; the rest is
// put_number_any.
inline bool put_number(const FieldDesc& field, std::int64_t value, char* out) {
  if (static_cast<std::uint64_t>(value) < 10000 && field.short_whole) {
    put_short_whole(static_cast<unsigned>(value), field.width, out);
    return true;
  }
  return put_number_any(field, value, out);
}

// A text given for an N or F field: blank, or a decimal number (sign,
// digits, at most the field's decimals after a '.'), which is stored
// right-aligned with exactly the field's decimals. False when it is not a
// number or does not fit.
bool format_number_text(const FieldDesc& field, const char* text, char* out, std::string* error);

// A text given for a D field: 8 blanks, empty, or YYYYMMDD of a real date.
bool valid_date_text(const char* text);

// The integer at the start of a field's bytes: leading blanks skipped, a
// sign, digits up to the first other byte; 0 when there is none. Values
// beyond the 64-bit range are held at its ends.
std::int64_t parse_integer(const char* bytes, int width);

}  // namespace dbase

#endif  // TRELLIS_DBASE_FIELD_H_
