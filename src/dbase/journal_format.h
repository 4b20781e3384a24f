// Byte layout of the rollback journal, the side file TRELLIS-JOURNAL that a
// run keeps in each directory whose files it changes (docs/durability.md
// describes it in prose). All numbers are little-endian.
//
//   header   16 bytes  kMagic ("TRELLIS-JOURNAL" and the version byte)
//             4 bytes  nonce, a number chosen for this journal
//             4 bytes  CRC-32 of the 20 bytes before
//   record    4 bytes  length L of the body
//             L bytes  body: kind (1 byte), name length n (1 byte), the
//                      file's name in the journal's directory (n bytes),
//                      a number (8 bytes), data (the rest)
//             4 bytes  CRC-32 of the nonce (4 bytes) followed by the body
//
// Records follow one another to the end of the file; a length of zero is
// padding, and the records go on at the next 512-byte boundary (a batch
// that is synced ends there, so that later writes never share its last
// sector). The first record
// whose length, kind, name or CRC is wrong ends the journal: it and what
// follows were torn or never written, and nothing they would protect was
// overwritten. The nonce in each CRC keeps records of an older journal
// that an extended file may show (stale blocks) from passing for this
// one's.
#ifndef TRELLIS_DBASE_JOURNAL_FORMAT_H_
#define TRELLIS_DBASE_JOURNAL_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace dbase {
namespace journal {

// The side file's name: longer than any table or index name (at most 12
// characters) and with a character that none holds.
constexpr const char* kFileName = "TRELLIS-JOURNAL";

constexpr char kMagic[16] = {'T', 'R', 'E', 'L', 'L', 'I', 'S', '-',
                             'J', 'O', 'U', 'R', 'N', 'A', 'L', 1};
constexpr std::size_t kOffNonce = 16;
constexpr std::size_t kOffHeaderCrc = 20;
constexpr std::size_t kHeaderSize = 24;

constexpr std::size_t kRecordLengthSize = 4;
constexpr std::size_t kRecordCrcSize = 4;
// Body: kind, name length, name, number, data.
constexpr std::size_t kBodyFixed = 1 + 1 + 8;
// Pre-images are written in pieces of at most this many bytes; a longer
// body is taken for a torn length.
constexpr std::size_t kMaxPreImage = 64 * 1024;
constexpr std::size_t kMaxBody = kBodyFixed + 255 + kMaxPreImage;

// Pre-images cover whole 512-byte sectors (the last one of a file may be
// short), the unit that a power cut keeps or loses.
constexpr std::uint64_t kSector = 512;

enum Kind : unsigned char {
  // number: the file's size when the run began. Rollback truncates to it.
  kSize = 1,
  // number: offset (a multiple of kSector); data: the bytes there when the
  // run began. Rollback writes them back.
  kPreImage = 2,
  // An index: rollback sets its unfinished-changes mark (header bytes 8-11
  // to 1), so that its next opening rebuilds it from its table; one
  // shorter than its header page is removed (it is built again).
  kRebuild = 3,
  // A file made by the run (a temporary, or a new name given at the
  // commit): rollback removes it.
  kRemove = 4,
};

}  // namespace journal
}  // namespace dbase

#endif  // TRELLIS_DBASE_JOURNAL_FORMAT_H_
