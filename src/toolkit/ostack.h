// OStack: a last-in-first-out stack of fixed-size elements in an OStorage
// block.
//
// Elements are opaque byte images of e_size bytes, copied in and out byte
// for byte; element i (from 0 at the bottom) lives at byte offset
// i * e_size of the inherited block. The capacity changes only through
// setup: a full stack refuses pushes and never grows by itself.
//
// Result codes (other meanings than in OStorage): 0 success; -1 bad
// argument (null element pointer, or negative arguments or a byte total
// outside 1..65535 in setup); -2 the heap refused the storage; -3 no setup
// has succeeded yet; -4 the stack is empty; -5 the stack is full.
#ifndef TRELLIS_TOOLKIT_OSTACK_H_
#define TRELLIS_TOOLKIT_OSTACK_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "toolkit/ostorage.h"

class OStack : public OStorage {
 public:
  // Capacity in elements. Hides the inherited byte size of the same name;
  // the two are distinct values.
  std::int16_t s_size;
  // Size of one element in bytes.
  std::int16_t e_size;
  // Index of the top element; -1 when the stack is empty.
  std::int16_t s_top;

  // A stack holding no storage: every operation but setup answers -3.
  OStack();
  // Built as by OStack(), then performs setup(esize, ssize); the outcome is
  // not reported (a failure shows as -3 from the next operation).
  OStack(std::int16_t esize, std::int16_t ssize);
  ~OStack();

  OStack(const OStack&) = delete;
  OStack& operator=(const OStack&) = delete;

  // Makes room for `ssize` elements of `esize` bytes and empties the stack.
  // 0; -1 when either argument is negative or the byte total is outside
  // 1..65535; -2 when the heap refuses (the stack is then unchanged).
  std::int16_t setup(std::int16_t esize, std::int16_t ssize);
  // Copies one element in from `eptr`. 0, -3, -1, -5.
  std::int16_t push(const void* eptr);
  // Copies the top element out to `eptr` and removes it. 0, -3, -1, -4.
  std::int16_t pop(void* eptr);
  // Copies the top element out to `eptr`; the stack is unchanged. 0, -3,
  // -1, -4.
  std::int16_t top(void* eptr);
  // Number of elements held, or -3.
  std::int16_t total();
  // Number of free element slots, or -3.
  std::int16_t space();

 private:
  unsigned char* slot(std::int16_t i) {
    return static_cast<unsigned char*>(s_ptr) + static_cast<std::size_t>(i) * e_size;
  }
  // Copies one element; `to` and `from` may overlap. Two-byte elements
  // (the character reader's) are copied without a library call.
  void copy_element(void* to, const void* from) {
    if (e_size == 2) {
      unsigned char v[2];
      std::memcpy(v, from, 2);
      std::memcpy(to, v, 2);
    } else {
      std::memmove(to, from, static_cast<std::size_t>(e_size));
    }
  }
};

// The element operations are defined here so that they inline: the token
// reader pushes and pops one value per character it reads.

inline std::int16_t OStack::push(const void* eptr) {
  if (s_ptr == nullptr) return -3;
  if (eptr == nullptr) return -1;
  if (s_top + 1 == s_size) return -5;
  ++s_top;
  copy_element(slot(s_top), eptr);
  return 0;
}

inline std::int16_t OStack::top(void* eptr) {
  if (s_ptr == nullptr) return -3;
  if (eptr == nullptr) return -1;
  if (s_top == -1) return -4;
  copy_element(eptr, slot(s_top));
  return 0;
}

inline std::int16_t OStack::pop(void* eptr) {
  const std::int16_t rc = top(eptr);
  if (rc != 0) return rc;
  --s_top;
  return 0;
}

inline std::int16_t OStack::total() {
  if (s_ptr == nullptr) return -3;
  return static_cast<std::int16_t>(s_top + 1);
}

inline std::int16_t OStack::space() {
  if (s_ptr == nullptr) return -3;
  return static_cast<std::int16_t>(s_size - total());
}

#endif  // TRELLIS_TOOLKIT_OSTACK_H_
