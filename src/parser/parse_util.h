// Small helpers shared by the parser's state handlers: keyword comparison,
// the comment check that opens most handlers, handing a token back to the
// lexer, and reading a number from a token.
#ifndef TRELLIS_PARSER_PARSE_UTIL_H_
#define TRELLIS_PARSER_PARSE_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "parser/globals.h"
#include "parser/parser.h"
#include "platform/console.h"

namespace parser_util {

// Keywords are compared without regard to letter case, as strcasecmp
// compares in the C locale (the program never sets another): the letters A
// to Z match their lower-case forms, every other byte only itself. The
// keyword is a string literal, compared a character at a time up to and
// including its NUL; a letter of it matches the token's byte when the two
// agree but for the 0x20 bit (only the two cases of that letter do), any
// other character only itself. The token is read no further than its first
// byte that does not match, so never past its NUL. Spelled out for each
// character of the literal, so that the compiler compares with constants.
template <std::size_t N>
inline bool is_word(const char* token, const char (&word)[N]);

namespace detail {

constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

inline bool same_letter_or_byte(char t, char w) {
  const unsigned char tb = static_cast<unsigned char>(t);
  const unsigned char wb = static_cast<unsigned char>(w);
  return is_letter(w) ? (tb | 0x20u) == (wb | 0x20u) : tb == wb;
}

template <std::size_t N, std::size_t... I>
inline bool is_word_at(const char* token, const char (&word)[N], std::index_sequence<I...>) {
  return (... && same_letter_or_byte(token[I], word[I]));
}

}  // namespace detail

template <std::size_t N>
inline bool is_word(const char* token, const char (&word)[N]) {
  return detail::is_word_at(token, word, std::make_index_sequence<N>{});
}

// Copies `token` into `out`, a buffer of `size` bytes (at least 1), as a
// formatted print of "%s" into it would: at most size - 1 characters, then
// a NUL; the bytes after the NUL are left as they were. The handlers copy a
// token into the control block for every item, and the formatted print
// costs many times more than the copy.
inline void copy_token(char* out, std::size_t size, const char* token) {
  const std::size_t n = ::strnlen(token, size - 1);
  std::memcpy(out, token, n);
  out[n] = '\0';
}

// The letter in upper case, as toupper gives it in the C locale: a to z
// become A to Z, every other byte stays as it is.
inline char upper_case(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The comment check of a comment-aware handler: true when the handler is
// done with this token, with `result` the value it is to return.
inline bool comment_taken(PARSER_CONTROL_BLOCK* pcb, std::int16_t* result) {
  // Most tokens do not open a comment: comment_symbol would answer 0, and
  // is asked only for its trace line.
  if (pcb->token[0] != ';' && !trace_on(4)) return false;
  std::int16_t c = comment_symbol(pcb);
  if (c == 0) return false;
  *result = c == 1 ? 1 : 0;
  return true;
}

// Hands the token back to the lexer, for the handler of `next_state` to
// read it again, and moves to that state: 1, or 0 with the message
// "** Unable to unreadt(TOKEN)!" when the lexer cannot take it back. When
// reading it again would give the same token with the same lines and leave
// the lexer as it is (OLexWToken::reread_is_plain_steady, as the pass loop
// reads with readt_steady), it is not handed back:
// the handler of `next_state` takes it as it stands, and its result is the
// result. That handler is called here when the pass loop would do nothing
// else before calling it: no trace line is due ("State: ..." is printed at
// level 3) and the loop's test for the end of the checking pass does not
// hold (the passes run on `globals`); without that trace line due it is
// st_quiet's handler. Otherwise pcb->reread is set, and the pass loop gives
// the token to that handler.
std::int16_t reread_in_state(PARSER_CONTROL_BLOCK* pcb, ParserState next_state);

// reread_in_state for a token that has to be handed back.
std::int16_t hand_back_in_state(PARSER_CONTROL_BLOCK* pcb, ParserState next_state);

// Defined here so that it goes in line into the handlers that give a token
// to the next state, one of every three or four tokens of a schema.
[[gnu::always_inline]] inline std::int16_t reread_in_state(PARSER_CONTROL_BLOCK* pcb,
                                                           ParserState next_state) {
  OLexWToken* const lex = globals.lex;
  if (lex != nullptr && lex->reread_is_plain_steady(pcb->token)) {
    pcb->state = next_state;
    if (!trace_on(3) && (globals.parse_cmd != 1 || globals.db_file[0] == '\0')) {
      return st_quiet[next_state](pcb);
    }
    pcb->reread = 1;
    return 1;
  }
  return hand_back_in_state(pcb, next_state);
}

// The outcome of reading a token as a decimal integer.
enum class NumberRead {
  kNone,        // the token does not begin with a number
  kNumber,      // a number that fits a 16-bit signed integer
  kOutOfRange,  // a number that does not fit
};

// A token read as a number: what it was found to be, and for kNumber its
// value (0 otherwise).
struct Number {
  NumberRead read;
  std::int16_t value;
};

// Reads the token as a formatted scan with "%d" would: an optional sign and
// the digits at its start; what follows the digits is ignored. Unlike the
// scan it never overflows: a number beyond the 16-bit range is reported as
// such. The handlers take the outcome and the value together, so that
// neither goes through memory.
Number read_number(const char* token);

// read_number as an outcome, with the value stored in `value` for kNumber
// only (left alone otherwise).
inline NumberRead read_number(const char* token, std::int16_t* value);

// read_number for a token that does not begin with a digit.
Number read_signed_number(const char* token);

// Defined here so that it goes in line into the handlers of widths and
// decimals. A token that begins with a digit, as a width or decimals
// always do in a sound schema, has no white space or sign to pass, and the
// digits that fit the range read with no test but the range's.
inline Number read_number(const char* token) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(token);
  unsigned digit = static_cast<unsigned>(*p) - '0';
  if (digit > 9) return read_signed_number(token);
  unsigned n = digit;
  while ((digit = static_cast<unsigned>(*++p) - '0') <= 9) {
    if (n <= 32768) n = n * 10 + digit;
  }
  if (n > 32767) return {NumberRead::kOutOfRange, 0};
  return {NumberRead::kNumber, static_cast<std::int16_t>(n)};
}

inline NumberRead read_number(const char* token, std::int16_t* value) {
  const Number number = read_number(token);
  if (number.read == NumberRead::kNumber) *value = number.value;
  return number.read;
}

}  // namespace parser_util

#endif  // TRELLIS_PARSER_PARSE_UTIL_H_
