// The name checks applied by the schema parser. The character classes are
// plain ASCII, tested by value rather than through <cctype>, so that no
// locale and no byte from 128 up can make a letter or digit.
#include "dictionary/names.h"

#include "dictionary/dictionary.h"
#include "platform/console.h"

namespace {

constexpr bool is_identifier_char(int c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The identifier characters as a table indexed by byte, so that the checks,
// run for nearly every token of a schema, cost one look-up per character.
// The NUL is not a member: a scan over members stops at the end of the name.
struct ByteSet {
  bool member[256];
};

constexpr ByteSet identifier_chars() {
  ByteSet set{};
  for (int c = 0; c < 256; ++c) set.member[c] = is_identifier_char(c);
  return set;
}

constexpr ByteSet kIdentifierChars = identifier_chars();

// Past the identifier characters that `p` starts with.
const unsigned char* skip_identifier_chars(const unsigned char* p) {
  while (kIdentifierChars.member[*p]) ++p;
  return p;
}

}  // namespace

std::int16_t verify_identifier(const char* name) {
  trace_line(4, "verify_identifier(%s)\n", name);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  if (*p == '\0') return 0;
  // Two characters a turn: the second is read only when the first is an
  // identifier character, and so not the end of the name.
  for (;; p += 2) {
    if (!kIdentifierChars.member[p[0]]) return p[0] == '\0' ? 1 : 0;
    if (!kIdentifierChars.member[p[1]]) return p[1] == '\0' ? 1 : 0;
  }
}

std::int16_t verify_file_name(const char* name) {
  trace_line(4, "verify_file_name(%s)\n", name);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  if (*p == '\0') return 0;
  p = skip_identifier_chars(p);
  if (*p == '.') p = skip_identifier_chars(p + 1);  // at most one dot
  return *p == '\0' ? 1 : 0;
}

std::int16_t verify_field(const char* name) {
  trace_line(4, "verify_field(%s)\n", name);
  if (verify_identifier(name) == 0) return 0;
  if (has_def_dbf(name) == 0) return 0;
  return 1;
}
