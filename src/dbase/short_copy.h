// Copies of a few bytes without a call. The texts, fields and key pieces
// the library and the dictionary move are mostly 2 to 32 bytes: two
// overlapping stores of a fixed size cost less than a call of memcpy with
// its length.
#ifndef TRELLIS_DBASE_SHORT_COPY_H_
#define TRELLIS_DBASE_SHORT_COPY_H_

#include <cstddef>
#include <cstring>

namespace dbase {

// copy_short of at most 32 bytes: no call at all, so that a function
// whose only copies are these saves no registers for one.
inline void copy_at_most_32(char* to, const char* from, std::size_t n) {
  if (n >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(to, from, 2);
    std::memcpy(to + n - 2, from + n - 2, 2);
  } else if (n == 1) {
    *to = *from;
  }
}

// Copies `n` bytes from `from` to `to`, which must not overlap.
inline void copy_short(char* to, const char* from, std::size_t n) {
  if (n > 32) {
    std::memcpy(to, from, n);
  } else {
    copy_at_most_32(to, from, n);
  }
}

// copy_short for lengths up to 64 without a call as well (two overlapping
// copies of 32 bytes above 32): for the records of a few fields that the
// table moves once per append.
inline void copy_record_bytes(char* to, const char* from, std::size_t n) {
  if (n > 32 && n <= 64) {
    std::memcpy(to, from, 32);
    std::memcpy(to + n - 32, from + n - 32, 32);
  } else {
    copy_short(to, from, n);
  }
}

}  // namespace dbase

#endif  // TRELLIS_DBASE_SHORT_COPY_H_
