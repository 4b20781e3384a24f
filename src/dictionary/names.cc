// The name checks applied by the schema parser. The character classes are
// plain ASCII, tested by value rather than through <cctype>, so that no
// locale and no byte from 128 up can make a letter or digit.
#include "dictionary/names.h"

#include <cstddef>

#include "platform/console.h"

namespace {

using names_detail::kIdentifierChars;
using names_detail::skip_identifier_pairs;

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
  return *skip_identifier_pairs(p) == '\0' ? 1 : 0;
}

std::int16_t verify_file_name(const char* name) {
  trace_line(4, "verify_file_name(%s)\n", name);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  if (*p == '\0') return 0;
  p = skip_identifier_chars(p);
  if (*p == '.') p = skip_identifier_chars(p + 1);  // at most one dot
  return *p == '\0' ? 1 : 0;
}

// defined_field_length is in dictionary.cc, beside its search.
std::int16_t verify_field(const char* name) { return defined_field_length(name) != 0 ? 1 : 0; }
