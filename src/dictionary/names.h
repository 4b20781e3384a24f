// The name checks that the schema parser applies to the names it reads.
// Each returns 1 when the name passes, else 0 (identifier_length the name's
// length, else 0); none prints a message.
#ifndef TRELLIS_DICTIONARY_NAMES_H_
#define TRELLIS_DICTIONARY_NAMES_H_

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/console.h"

// Non-empty; only ASCII letters, digits and "_".
std::int16_t verify_identifier(const char* name);
// verify_identifier's check, with its trace line, for a caller that wants
// the name's length as well: the length of a name that passes, else 0.
inline std::size_t identifier_length(const char* name);
// As verify_identifier, with at most one "." anywhere.
std::int16_t verify_file_name(const char* name);
// A valid identifier that names a field defined in the dictionary.
std::int16_t verify_field(const char* name);
// verify_field's check and search, with its trace lines, for a caller that
// wants the name's length as well: the length of a name that passes, else 0.
std::size_t defined_field_length(const char* name);

namespace names_detail {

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

inline constexpr ByteSet kIdentifierChars = identifier_chars();

// Past the identifier characters that `p` starts with, two a turn: the
// second is read only when the first is an identifier character, and so
// not the end of the name.
inline const unsigned char* skip_identifier_pairs(const unsigned char* p) {
  for (;; p += 2) {
    if (!kIdentifierChars.member[p[0]]) return p;
    if (!kIdentifierChars.member[p[1]]) return p + 1;
  }
}

}  // namespace names_detail

// In line for the parser's field names, the check run most: the scan that
// proves the name stops at its NUL, so it measures the name too, and the
// caller needs no strlen after it. When its trace line is due, the check
// is verify_identifier's own, which prints it.
inline std::size_t identifier_length(const char* name) {
  if (trace_on(4)) return verify_identifier(name) != 0 ? std::strlen(name) : 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  if (*p == '\0') return 0;
  const unsigned char* end = names_detail::skip_identifier_pairs(p);
  return *end == '\0' ? static_cast<std::size_t>(end - p) : 0;
}

// identifier_length for a name with at least 16 bytes readable from its
// start (a token in its reader's buffer): a name of up to 15 characters is
// tested in one 16-byte piece, as the identifier characters that come
// before its NUL; a longer one, and the trace, go the ordinary way (as
// every name does where the 16-byte instructions are not to be had).
inline std::size_t identifier_length_in_16(const char* name) {
#if defined(__SSE2__)
  if (!trace_on(4)) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name));
    // A byte in [lo, hi] by one signed comparison of its distance from lo.
    const auto in_range = [](__m128i x, char lo, char hi) {
      const __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(-128 - lo)));
      return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(hi - lo + 1 - 128)));
    };
    const __m128i ident =
        _mm_or_si128(_mm_or_si128(in_range(v, '0', '9'),
                                  in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z')),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    const unsigned nul =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    if (nul != 0) {
      const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ident)) & 0xffffu;
      const unsigned before_nul = (nul & (0u - nul)) - 1;
      if ((other & before_nul) != 0) return 0;
      return static_cast<std::size_t>(__builtin_ctz(nul));
    }
  }
#endif
  return identifier_length(name);
}

#endif  // TRELLIS_DICTIONARY_NAMES_H_
