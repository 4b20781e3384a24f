// Little-endian encoding for the library's file formats. Every multi-byte
// integer in a .DBF, .DBT, .NDX or journal file is little-endian, and a
// numeric index key is a little-endian IEEE double; these are the only
// functions that encode or decode them. The format headers (dbf_format.h,
// ndx_format.h, journal_format.h) hold the offsets.
#ifndef TRELLIS_DBASE_BYTE_ORDER_H_
#define TRELLIS_DBASE_BYTE_ORDER_H_

#include <cstdint>
#include <cstring>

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

// An IEEE double, little-endian (numeric and date index keys).
inline double get_double(const unsigned char* p) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline void put_double(unsigned char* p, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(bits >> (8 * i));
}

}  // namespace dbase

#endif  // TRELLIS_DBASE_BYTE_ORDER_H_
