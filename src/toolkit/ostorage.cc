// OStorage: the growable heap block under the toolkit's stacks.
#include "toolkit/ostorage.h"

#include <cstdlib>
#include <cstring>

OStorage::OStorage() : s_ptr(nullptr), s_size(0) {}

OStorage::OStorage(std::uint16_t size) : s_ptr(nullptr), s_size(0) { setup(size); }

OStorage::~OStorage() {
  std::free(s_ptr);
  s_ptr = nullptr;
}

std::int16_t OStorage::setup(std::uint16_t size) {
  // realloc(p, 0) may release the block and answer null, which would leave
  // s_ptr dangling; a zero size is refused before the heap is asked, so the
  // held block stays as it was.
  if (size == 0) return -1;
  void* block = std::realloc(s_ptr, size);
  if (block == nullptr) return -1;  // the old block is still held, unchanged
  s_ptr = block;
  s_size = size;
  return 0;
}

std::int16_t OStorage::store(const void* info, std::uint16_t size) {
  if (s_ptr == nullptr) return -2;
  if (size > s_size) return -3;
  if (size > 0) std::memmove(s_ptr, info, size);
  return 0;
}

std::int16_t OStorage::retrieve(void* to_here, std::uint16_t size) {
  if (s_ptr == nullptr) return -2;
  if (size > s_size) return -3;
  if (size > 0) std::memmove(to_here, s_ptr, size);
  return 0;
}
