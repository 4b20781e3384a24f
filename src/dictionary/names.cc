// The name checks applied by the schema parser. The character classes are
// plain ASCII, tested by value rather than through <cctype>, so that no
// locale and no byte from 128 up can make a letter or digit.
#include "dictionary/names.h"

#include "dictionary/dictionary.h"
#include "platform/console.h"

namespace {

bool is_letter_or_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_identifier_char(char c) { return c == '_' || is_letter_or_digit(c); }

}  // namespace

std::int16_t verify_identifier(const char* name) {
  trace_line(4, "verify_identifier(%s)\n", name);
  if (name[0] == '\0') return 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (!is_identifier_char(*p)) return 0;
  }
  return 1;
}

std::int16_t verify_file_name(const char* name) {
  trace_line(4, "verify_file_name(%s)\n", name);
  if (name[0] == '\0') return 0;
  bool dot_seen = false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (is_identifier_char(*p)) continue;
    if (*p == '.' && !dot_seen) {
      dot_seen = true;
      continue;
    }
    return 0;
  }
  return 1;
}

std::int16_t verify_field(const char* name) {
  trace_line(4, "verify_field(%s)\n", name);
  if (verify_identifier(name) == 0) return 0;
  if (search_def_dbf(name) == 0) return 0;
  return 1;
}
