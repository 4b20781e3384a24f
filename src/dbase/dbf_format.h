// Byte layout of the dBASE III table (.DBF) and memo (.DBT) files, as the
// table code writes and checks them. docs/dbf.md describes both formats in
// prose.
#ifndef TRELLIS_DBASE_DBF_FORMAT_H_
#define TRELLIS_DBASE_DBF_FORMAT_H_

#include <cstddef>

namespace dbase {
namespace dbf {

// Version byte (header offset 0).
constexpr unsigned char kVersionPlain = 0x03;  // no memo file
constexpr unsigned char kVersionMemo = 0x83;   // a .DBT beside the table

// The 32-byte table header.
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kOffVersion = 0;
constexpr std::size_t kOffDate = 1;           // year - 1900, month, day
constexpr std::size_t kOffRecordCount = 4;    // u32
constexpr std::size_t kOffHeaderLength = 8;   // u16
constexpr std::size_t kOffRecordLength = 10;  // u16
// The part of the header that changes after creation (version, date,
// counts); rewritten as one write so that it is never half updated.
constexpr std::size_t kMutableHeaderSize = 12;

// 32-byte field descriptors follow the header.
constexpr std::size_t kDescriptorSize = 32;
constexpr std::size_t kOffFieldName = 0;  // 11 bytes, NUL-filled, byte 10 is 0
constexpr std::size_t kFieldNameSize = 11;
constexpr std::size_t kMaxFieldName = 10;
constexpr std::size_t kOffFieldType = 11;
constexpr std::size_t kOffFieldWidth = 16;
constexpr std::size_t kOffFieldDecimals = 17;

constexpr unsigned char kHeaderEnd = 0x0D;  // ends the descriptors
constexpr unsigned char kEndOfFile = 0x1A;  // after the last record
constexpr char kLiveFlag = ' ';             // record byte 0
constexpr char kDeletedFlag = '*';

// What a dBASE III PLUS reader accepts.
constexpr int kMaxFields = 128;
constexpr int kMaxRecordLength = 4000;
constexpr int kMaxCharWidth = 254;
constexpr int kMaxNumWidth = 19;
constexpr int kMaxDecimals = 15;
constexpr int kDateWidth = 8;
constexpr int kLogicalWidth = 1;
constexpr int kMemoWidth = 10;

// Header length for `fields` descriptors: header, descriptors, 0x0D.
constexpr std::size_t header_length(std::size_t fields) {
  return kHeaderSize + kDescriptorSize * fields + 1;
}

}  // namespace dbf

namespace dbt {

constexpr std::size_t kBlockSize = 512;  // block n at n * 512; block 0 is the header
constexpr std::size_t kOffNextFree = 0;  // u32: the next block to write a memo at
constexpr std::size_t kOffVersion = 16;
constexpr unsigned char kVersion = 0x03;
constexpr unsigned char kMemoEnd = 0x1A;  // a memo ends with two of these

}  // namespace dbt
}  // namespace dbase

#endif  // TRELLIS_DBASE_DBF_FORMAT_H_
