// The handlers of the definition section (kWaitDefinition to
// kWaitEndDefinition): "#DEFINITION", the field definitions (name, type,
// width, decimals), "#END DEFINITION". Each completed definition is
// recorded with write_def_dbf when the first token after it that is not a
// comment arrives.
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/names.h"
#include "parser/parse_util.h"
#include "parser/parser.h"
#include "platform/console.h"

using parser_util::comment_taken;
using parser_util::is_word;
using parser_util::NumberRead;
using parser_util::read_number;
using parser_util::reread_in_state;
using parser_util::upper_case;

namespace {

constexpr std::size_t kMaxFieldName = 10;
constexpr std::int16_t kMaxWidth = 254;

bool numeric_type(char t) { return t == 'N' || t == 'F'; }

// One of the type letters C, D, L, M, N and F.
bool type_letter(char t) {
  switch (t) {
    case 'C':
    case 'D':
    case 'L':
    case 'M':
    case 'N':
    case 'F':
      return true;
    default:
      return false;
  }
}

// Copies `size` bytes, 2 to 11, of a field name and its NUL: fixed-size
// copies, overlapping where the size is not theirs, move them without the
// call or the byte loop a copy of any length takes.
void copy_name(char* out, const char* in, std::size_t size) {
  if (size >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + size - 8, in + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(out, in, 4);
    std::memcpy(out + size - 4, in + size - 4, 4);
  } else {
    std::memcpy(out, in, 2);
    std::memcpy(out + size - 2, in + size - 2, 2);
  }
}

}  // namespace

std::int16_t parser_util::hand_back_in_state(PARSER_CONTROL_BLOCK* pcb, ParserState next_state) {
  if (globals.lex->unreadt(pcb->token) != 0) {
    con_err("** Unable to unreadt(%s)!\n", pcb->token);
    return 0;
  }
  pcb->state = next_state;
  return 1;
}

namespace {

// The white space and digits of the C locale, the only one the program
// uses, tested by value: <cctype> asks the locale for every character.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

parser_util::Number parser_util::read_signed_number(const char* token) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(token);
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (!is_digit(*p)) return {NumberRead::kNone, 0};
  // Digits beyond the 16-bit range are still consumed, but the value stops
  // growing so that it cannot overflow.
  long n = 0;
  for (; is_digit(*p); ++p) {
    if (n <= 32768) n = n * 10 + (*p - '0');
  }
  if (negative) n = -n;
  if (n > 32767 || n < -32768) return {NumberRead::kOutOfRange, 0};
  return {NumberRead::kNumber, static_cast<std::int16_t>(n)};
}

std::int16_t wait_definition(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_definition(%d, %s)\n", pcb->state, pcb->token);
  std::int16_t result;
  if (comment_taken(pcb, &result)) return result;
  if (is_word(pcb->token, "#DEFINITION")) {
    pcb->state = kWaitDefFieldName;
  } else if (is_word(pcb->token, "#END")) {
    pcb->state = kWaitEndSchema;
  }
  return 1;
}

std::int16_t wait_def_field_name(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_def_field_name(%d, %s)\n", pcb->state, pcb->token);
  return def_field_name_steps(pcb);
}

std::int16_t def_field_name_steps(PARSER_CONTROL_BLOCK* pcb) {
  std::int16_t result;
  if (comment_taken(pcb, &result)) return result;
  // The reader's token buffer has room for a 16-byte look at any token in it.
  const bool in_reader = globals.lex != nullptr && pcb->token == globals.lex->t_buf;
  const std::size_t length =
      in_reader ? identifier_length_in_16(pcb->token) : identifier_length(pcb->token);
  if (length != 0 && length <= kMaxFieldName) {
    pcb->fline = pcb->line;
    // The name fits the member whole, with its NUL, as the formatted print
    // of "%s" would copy it.
    static_assert(kMaxFieldName < sizeof PARSER_CONTROL_BLOCK{}.fname, "a name fits fname");
    copy_name(pcb->fname, pcb->token, length + 1);
    pcb->ftype = '*';
    pcb->fwidth = 0;
    pcb->fdecimal = 0;
    pcb->state = kWaitDefFieldType;
    return 1;
  }
  con_err(
      "Line %ld, Invalid field name (%s)!\nField name is composed of \"_\", digit, and alpha "
      "characters\nThe length should be no more than 10 characters.\n",
      static_cast<long>(pcb->line), pcb->token);
  return 0;
}

std::int16_t wait_def_field_type(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_def_field_type(%d, %s)\n", pcb->state, pcb->token);
  return def_field_type_steps(pcb);
}

std::int16_t def_field_type_steps(PARSER_CONTROL_BLOCK* pcb) {
  const char t = upper_case(pcb->token[0]);
  if (pcb->token[0] != '\0' && pcb->token[1] == '\0' && type_letter(t)) {
    pcb->ftype = t;
    pcb->state = kWaitDefFieldWidth;
    return 1;
  }
  con_err(
      "Line %ld, Invalid field type (%s)!\nField type is one character either C, D, L, M, N, "
      "or F\nC stands for character, D for date, L for logic,\nM for memo, N for numeric, and F "
      "for floating point\n",
      static_cast<long>(pcb->line), pcb->token);
  return 0;
}

std::int16_t wait_def_field_width(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_def_field_width(%d, %s)\n", pcb->state, pcb->token);
  return def_field_width_steps(pcb);
}

std::int16_t def_field_width_steps(PARSER_CONTROL_BLOCK* pcb) {
  const parser_util::Number width = read_number(pcb->token);
  if (width.read == NumberRead::kNumber && width.value <= kMaxWidth) {
    pcb->fwidth = width.value;
    pcb->state = kWaitDefFieldDecimal;
    return 1;
  }
  con_err(
      "Line %ld, Invalid field width (%s)!\nField width is a number less or equal to 254.\nIn "
      "case of numeric fields, it is less or equal to 19.\n",
      static_cast<long>(pcb->line), pcb->token);
  return 0;
}

std::int16_t wait_def_field_decimal(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_def_field_decimal(%d, %s)\n", pcb->state, pcb->token);
  return def_field_decimal_steps(pcb);
}

std::int16_t def_field_decimal_steps(PARSER_CONTROL_BLOCK* pcb) {
  const bool numeric = numeric_type(pcb->ftype);
  const parser_util::Number number = read_number(pcb->token);
  const NumberRead read = number.read;
  const std::int16_t decimals = number.value;
  // For the other types any number here is read and ignored, one beyond
  // the 16-bit range included.
  if (read != NumberRead::kNone && !numeric) {
    pcb->state = kWaitDefFieldComment;
    return 1;
  }
  if (read == NumberRead::kNumber) {
    if (decimals <= 0) {
      pcb->state = kWaitDefFieldComment;
      return 1;
    }
    if (static_cast<int>(pcb->fwidth) - 2 >= decimals) {
      pcb->fdecimal = decimals;
      pcb->state = kWaitDefFieldComment;
      return 1;
    }
  }
  if (numeric) {
    con_err(
        "Line %ld, Invalid field decimal (%s)!\nField decimal is a number less or equal to "
        "17.\nOr number 2 less than the field's width.\n",
        static_cast<long>(pcb->line), pcb->token);
    return 0;
  }
  // Not a number: the decimals were left out, and the token belongs to
  // what follows the definition.
  return reread_in_state(pcb, kWaitDefFieldComment);
}

std::int16_t wait_def_field_comment(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_def_field_comment(%d, %s)\n", pcb->state, pcb->token);
  return def_field_comment_steps(pcb);
}

std::int16_t def_field_comment_steps(PARSER_CONTROL_BLOCK* pcb) {
  std::int16_t result;
  if (comment_taken(pcb, &result)) return result;
  trace_line(4,
             "Field information Gathered ...\n           Line: %ld\n           Name: %s\n      "
             "     Type: %c\n          Width: %d\n        Decimal: %d\n",
             static_cast<long>(pcb->fline), pcb->fname, pcb->ftype, pcb->fwidth, pcb->fdecimal);
  if (!write_def_field(pcb->fname, pcb->ftype, pcb->fwidth, pcb->fdecimal, pcb->fline)) {
    con_err("** Unable to write field definition %s at line %ld\n", pcb->fname,
            static_cast<long>(pcb->fline));
    return 0;
  }
  if (is_word(pcb->token, "#END")) {
    pcb->state = kWaitEndDefinition;
    return 1;
  }
  // The token is the next field's name.
  return reread_in_state(pcb, kWaitDefFieldName);
}

std::int16_t wait_end_definition(PARSER_CONTROL_BLOCK* pcb) {
  trace_line(3, "wait_end_definition(%d, %s)\n", pcb->state, pcb->token);
  std::int16_t result;
  if (comment_taken(pcb, &result)) return result;
  if (is_word(pcb->token, "DEFINITION")) {
    pcb->state = kWaitDatafile;
    return 1;
  }
  con_err("** Line %ld, Need \"#END DEFINITION\"!", static_cast<long>(pcb->line));
  return 0;
}
