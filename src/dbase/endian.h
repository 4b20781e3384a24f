// Little-endian integer helpers for the library's file formats. Every
// multi-byte integer in a .DBF, .DBT or .NDX file is little-endian; these
// are the only functions that encode or decode them.
#ifndef TRELLIS_DBASE_ENDIAN_H_
#define TRELLIS_DBASE_ENDIAN_H_

#include <cstdint>

namespace dbase {

inline std::uint16_t get_u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline void put_u32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  p[2] = static_cast<unsigned char>((v >> 16) & 0xFF);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace dbase

#endif  // TRELLIS_DBASE_ENDIAN_H_
