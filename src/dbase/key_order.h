// The order of character index keys: their bytes as memcmp orders them,
// compared in line. Keys are short (18 and 13 bytes in the dictionary),
// where a call to memcmp costs more than the comparison; the index file's
// searches and the searches of a copy of its entries (index.h) compare
// many of them, and must agree on the order.
#ifndef TRELLIS_DBASE_KEY_ORDER_H_
#define TRELLIS_DBASE_KEY_ORDER_H_

#include <cstdint>
#include <cstring>

namespace dbase {

inline std::uint64_t load_big_endian_u64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

inline std::uint32_t load_big_endian_u32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}

// memcmp's sign for the first `length` bytes at `a` and `b`, eight bytes at
// a time. The bytes past the last whole eight are compared as the last
// eight of the key: those before them are equal by then, so the order of
// the eight is the order of the rest (below eight bytes, the same with two
// words of four).
[[gnu::always_inline]] inline int compare_key_bytes(const unsigned char* a, const unsigned char* b,
                                                    int length) {
  if (length >= 8) {
    std::uint64_t x = load_big_endian_u64(a), y = load_big_endian_u64(b);
    if (x != y) return x < y ? -1 : 1;
    if (length == 8) return 0;
    const int last = length - 8;
    if (length > 16) {
      // The second word on its own: the dictionary's keys are 13 to 20
      // bytes, where a loop's set-up costs more than the word.
      x = load_big_endian_u64(a + 8);
      y = load_big_endian_u64(b + 8);
      if (x != y) return x < y ? -1 : 1;
      for (int i = 16; i < last; i += 8) {
        x = load_big_endian_u64(a + i);
        y = load_big_endian_u64(b + i);
        if (x != y) return x < y ? -1 : 1;
      }
    }
    x = load_big_endian_u64(a + last);
    y = load_big_endian_u64(b + last);
    return x == y ? 0 : (x < y ? -1 : 1);
  }
  if (length >= 4) {
    std::uint32_t x = load_big_endian_u32(a), y = load_big_endian_u32(b);
    if (x == y) {
      x = load_big_endian_u32(a + length - 4);
      y = load_big_endian_u32(b + length - 4);
    }
    return x == y ? 0 : (x < y ? -1 : 1);
  }
  for (; length > 0; --length, ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
  }
  return 0;
}

// Copies `length` bytes (at least one) from `from` to `to`, which do not
// overlap, in line: up to 24 bytes as words of eight, the last one ending
// at the last byte (it may cover bytes the one before copied), below
// eight as words of four; longer keys by memcpy. The keys' copies (a seek
// keeps the key it looked for, an insert writes it into its entry) are
// mostly 13 to 20 bytes, where a call costs more than the copy.
[[gnu::always_inline]] inline void copy_key_bytes(unsigned char* to, const unsigned char* from,
                                                  std::size_t length) {
  if (length >= 8 && length <= 24) {
    std::uint64_t a, b, c;
    std::memcpy(&a, from, 8);
    std::memcpy(&c, from + length - 8, 8);
    if (length > 16) {
      std::memcpy(&b, from + 8, 8);
      std::memcpy(to + 8, &b, 8);
    }
    std::memcpy(to, &a, 8);
    std::memcpy(to + length - 8, &c, 8);
    return;
  }
  if (length >= 4 && length < 8) {
    std::uint32_t a, c;
    std::memcpy(&a, from, 4);
    std::memcpy(&c, from + length - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + length - 4, &c, 4);
    return;
  }
  std::memcpy(to, from, length);
}

}  // namespace dbase

#endif  // TRELLIS_DBASE_KEY_ORDER_H_
