// The name checks applied by the schema parser. The character classes are
// plain ASCII, tested by value rather than through <cctype>, so that no
// locale and no byte from 128 up can make a letter or digit.
#include "dictionary/names.h"

#include <cstddef>

#include "dictionary/dictionary.h"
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

std::int16_t verify_field(const char* name) { return defined_field_length(name) != 0 ? 1 : 0; }

// verify_identifier, then has_def_dbf, with their trace lines; the scan of
// the identifier gives the search the name's length.
std::size_t defined_field_length(const char* name) {
  trace_line(4, "verify_field(%s)\n", name);
  trace_line(4, "verify_identifier(%s)\n", name);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  if (*p == '\0') return 0;
  const unsigned char* end = skip_identifier_pairs(p);
  if (*end != '\0') return 0;
  const std::size_t length = static_cast<std::size_t>(end - p);
  return has_def_name(name, length) != 0 ? length : 0;
}
