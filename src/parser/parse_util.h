// Small helpers shared by the parser's state handlers: keyword comparison,
// the comment check that opens most handlers, handing a token back to the
// lexer, and reading a number from a token.
#ifndef TRELLIS_PARSER_PARSE_UTIL_H_
#define TRELLIS_PARSER_PARSE_UTIL_H_

#include <strings.h>

#include <cstdint>

#include "parser/parser.h"

namespace parser_util {

// Keywords are compared without regard to letter case.
inline bool is_word(const char* token, const char* word) { return ::strcasecmp(token, word) == 0; }

// The comment check of a comment-aware handler: true when the handler is
// done with this token, with `result` the value it is to return.
inline bool comment_taken(PARSER_CONTROL_BLOCK* pcb, std::int16_t* result) {
  std::int16_t c = comment_symbol(pcb);
  if (c == 0) return false;
  *result = c == 1 ? 1 : 0;
  return true;
}

// Hands the token back to the lexer, for the handler of `next_state` to
// read it again, and moves to that state: 1, or 0 with the message
// "** Unable to unreadt(TOKEN)!" when the lexer cannot take it back.
std::int16_t reread_in_state(PARSER_CONTROL_BLOCK* pcb, ParserState next_state);

// The outcome of reading a token as a decimal integer.
enum class NumberRead {
  kNone,        // the token does not begin with a number
  kNumber,      // a number that fits a 16-bit signed integer
  kOutOfRange,  // a number that does not fit
};

// Reads the token as a formatted scan with "%d" would: an optional sign and
// the digits at its start; what follows the digits is ignored. Unlike the
// scan it never overflows: a number beyond the 16-bit range is reported as
// such and `value` is left alone.
NumberRead read_number(const char* token, std::int16_t* value);

}  // namespace parser_util

#endif  // TRELLIS_PARSER_PARSE_UTIL_H_
