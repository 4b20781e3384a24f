// Byte layout of a dBASE III .NDX index file: a 512-byte header page and
// 512-byte B-tree node pages, all integers little-endian (byte_order.h). docs/ndx.md
// describes the format in prose; ndx.cc is the only code that reads it.
#ifndef TRELLIS_DBASE_NDX_FORMAT_H_
#define TRELLIS_DBASE_NDX_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "dbase/byte_order.h"

namespace dbase {
namespace ndx {

constexpr std::size_t kPageSize = 512;

// Header page (page 0).
constexpr std::size_t kHdrRoot = 0;          // u32 root page number
constexpr std::size_t kHdrPageCount = 4;     // u32 pages in the file, header included
constexpr std::size_t kHdrMark = 8;          // u32 zero when clean; ours: unfinished changes
constexpr std::size_t kHdrKeyLength = 12;    // u16
constexpr std::size_t kHdrKeysPerPage = 14;  // u16
constexpr std::size_t kHdrKeyType = 16;      // u16: 0 character, 1 numeric
constexpr std::size_t kHdrEntrySize = 18;    // u16: 8 + key length rounded up to 4
constexpr std::size_t kHdrUnique = 23;       // u8: 1 unique
constexpr std::size_t kHdrExpression = 24;   // NUL-terminated, zero-filled
constexpr std::size_t kMaxExpression = kPageSize - kHdrExpression - 1;  // 487 characters

constexpr std::uint16_t kKeyTypeCharacter = 0;
constexpr std::uint16_t kKeyTypeNumeric = 1;
constexpr std::uint32_t kMarkDirty = 1;

constexpr int kMaxKeyLength = 100;
constexpr int kNumericKeyLength = 8;

// Node pages: u32 key count n, then entries of the entry size:
// u32 left child (0 in a leaf), u32 record number, key bytes, padding.
// An interior page has one more entry after the n-th whose child pointer
// alone counts.
constexpr std::size_t kNodeCount = 0;
constexpr std::size_t kNodeEntries = 4;
constexpr std::size_t kEntryChild = 0;
constexpr std::size_t kEntryRecno = 4;
constexpr std::size_t kEntryKey = 8;

// The room for entries that keeps an interior page's extra pointer inside
// the page: floor(504 / entry size) keys plus one pointer fit in 508 bytes.
constexpr std::size_t kEntryRoom = 504;

// A node page's key count, entry `i` (at the entry size) and an entry's
// fields. A leaf's first entry has no child.
inline std::uint32_t node_count(const unsigned char* page) { return get_u32(page + kNodeCount); }
inline unsigned char* entry_at(unsigned char* page, int entry_size, std::uint32_t i) {
  return page + kNodeEntries + static_cast<std::size_t>(entry_size) * i;
}
inline const unsigned char* entry_at(const unsigned char* page, int entry_size, std::uint32_t i) {
  return page + kNodeEntries + static_cast<std::size_t>(entry_size) * i;
}
inline std::uint32_t entry_child(const unsigned char* e) { return get_u32(e + kEntryChild); }
inline std::uint32_t entry_recno(const unsigned char* e) { return get_u32(e + kEntryRecno); }
inline const unsigned char* entry_key(const unsigned char* e) { return e + kEntryKey; }
inline bool is_leaf(const unsigned char* page) { return entry_child(page + kNodeEntries) == 0; }

inline int entry_size_for(int key_length) { return 8 + ((key_length + 3) / 4) * 4; }
inline int keys_per_page_for(int key_length) {
  return static_cast<int>(kEntryRoom / static_cast<std::size_t>(entry_size_for(key_length)));
}

}  // namespace ndx
}  // namespace dbase

#endif  // TRELLIS_DBASE_NDX_FORMAT_H_
