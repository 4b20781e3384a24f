// OStack: fixed-size elements kept directly in the inherited heap block.
#include "toolkit/ostack.h"

OStack::OStack() : OStorage(), s_size(0), e_size(0), s_top(-1) {}

OStack::OStack(std::int16_t esize, std::int16_t ssize) : OStack() { setup(esize, ssize); }

// The block is released by the OStorage part.
OStack::~OStack() {}

std::int16_t OStack::setup(std::int16_t esize, std::int16_t ssize) {
  // Two negative arguments would form a positive product that passes the
  // bound check and leave the slot arithmetic meaningless; refuse either.
  if (esize < 0 || ssize < 0) return -1;
  const std::int32_t total_bytes = static_cast<std::int32_t>(esize) * ssize;
  // 65535 is the largest size the storage's 16-bit byte count can describe.
  if (total_bytes <= 0 || total_bytes > 65535) return -1;
  if (OStorage::setup(static_cast<std::uint16_t>(total_bytes)) != 0) return -2;
  e_size = esize;
  s_size = ssize;
  s_top = -1;
  return 0;
}

// push, pop, top, total and space are inline in the header.
