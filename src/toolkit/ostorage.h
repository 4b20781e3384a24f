// OStorage: a growable block of raw bytes on the heap.
//
// The bottom of the lexical toolkit. The block comes from the heap's resizing
// allocator (realloc/free), so a later setup can grow or shrink it in place
// and keep its contents. Outcomes are 16-bit result codes: 0 for success,
// -1 the heap refused the block (or a zero size was asked for), -2 no block
// is held, -3 a transfer larger than the block. Nothing is printed.
#ifndef TRELLIS_TOOLKIT_OSTORAGE_H_
#define TRELLIS_TOOLKIT_OSTORAGE_H_

#include <cstdint>

class OStorage {
 public:
  // The block; null while the object holds no block.
  void* s_ptr;
  // Size of the block in bytes; meaningful only while s_ptr is not null.
  std::uint16_t s_size;

  OStorage();
  // Starts with no block, then performs setup(size); the outcome is not
  // reported (a failed setup shows as -2 from the next store or retrieve).
  explicit OStorage(std::uint16_t size);
  ~OStorage();

  OStorage(const OStorage&) = delete;
  OStorage& operator=(const OStorage&) = delete;

  // Resizes the held block to `size` bytes, or allocates one when none is
  // held; a resize keeps the old contents up to the smaller size.
  // 0, or -1 when the heap refuses. setup(0) answers -1 and keeps the held
  // block (if any) and s_size as they were.
  std::int16_t setup(std::uint16_t size);
  // Copies `size` bytes from `info` to the start of the block. 0, -2, -3.
  std::int16_t store(const void* info, std::uint16_t size);
  // Copies `size` bytes from the start of the block to `to_here`. 0, -2, -3.
  std::int16_t retrieve(void* to_here, std::uint16_t size);
};

#endif  // TRELLIS_TOOLKIT_OSTORAGE_H_
