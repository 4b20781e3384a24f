// An open dBASE III table (.DBF) with its memo file (.DBT) when it has a
// memo field. Knows nothing of indexes: the session (session.h) keeps a
// table's open indexes beside it.
//
// Appends are buffered: records collect in memory and are written in
// batches (and at flush()). A batch is written at the offset that the
// header's record count gives, followed by the 0x1A end marker; only then
// is the header's count raised, in one small write. An existing table is
// so changed only in its header and after its counted records, which is
// what protection() asks the rollback journal to cover before the first
// write; a run cut short is rolled back from the journal. After a failed
// write the table refuses further writes.
#ifndef TRELLIS_DBASE_DBF_TABLE_H_
#define TRELLIS_DBASE_DBF_TABLE_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbase/dbf_format.h"
#include "dbase/field.h"
#include "dbase/file_io.h"
#include "dbase/journal.h"
#include "dbase/memo.h"
#include "dbase/report.h"
#include "dbase/short_copy.h"

namespace dbase {

// A field of an open table as the f4 calls' stores in line take it: where
// its bytes are in the table's record buffer (which stays where it is
// while the table is open), its width, and the stores it takes without a
// check (kinds below, or-ed).
struct FieldSlot {
  // A character field of up to 16 bytes (a counted text goes in without
  // a call), and any character field (any text goes in).
  static constexpr std::uint8_t kShortText = 1;
  static constexpr std::uint8_t kText = 2;
  // A one-byte character or logical field (any byte goes in).
  static constexpr std::uint8_t kOneByte = 4;
  // FieldDesc::short_whole: a whole number below 10000 goes in.
  static constexpr std::uint8_t kShortWhole = 8;

  char* bytes;
  std::int32_t width;
  std::uint8_t kinds;
  // The table's own: the field's memo text (a memo field's) is to be
  // written at the next append.
  bool memo_pending;
};

class DbfTable {
 public:
  // Buffered appends are written when they reach this many bytes.
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  // Written records are read ahead in windows of about this many bytes
  // (at least one record).
  static constexpr std::size_t kWindowBytes = 16 * 1024;
  // An open reads this much of the table's start at once (its header).
  static constexpr std::int64_t kStartBytes = 4096;

  // Opens and checks an existing table (or the one this run made under
  // that name, from its temporary name). Writes nothing: a damaged or
  // foreign file is refused, and so is one that holds whole records beyond
  // its header's count (a damaged count, not ours to cut). Null with
  // `*error` set.
  static std::unique_ptr<DbfTable> open(const std::string& path, std::string* error);

  // Creates an empty table (and its memo file when a field has type M) of
  // checked `fields`, then opens it. Each file is written under a
  // temporary name and given its name by the commit (journal.h), so that no
  // half-written table is ever seen; with `safety` a table or memo file
  // that exists (and holds something) or that this run made is refused. A
  // refused or failed create leaves no file behind.
  static std::unique_ptr<DbfTable> create(const std::string& path,
                                          const std::vector<FieldDesc>& fields, bool safety,
                                          std::string* error);

  ~DbfTable();

  // The table's file name as the library formed it (e.g. "TMP/__DF.DBF").
  const std::string& path() const { return path_; }
  const std::vector<FieldDesc>& fields() const { return fields_; }
  std::int32_t record_count() const {
    return static_cast<std::int32_t>(written_count_ + pending_count_);
  }
  int record_length() const { return record_length_; }
  // The record buffer (record_length() bytes). It stays where it is while
  // the table is open.
  char* record_buffer() { return buffer_.data(); }
  // One per field, in the order of fields().
  const FieldSlot* slots() const { return slots_.data(); }
  // Reads record `recno` (from 1) into `buf` without touching the record
  // buffer. False on failure (with `*error` set; nothing printed).
  bool read_record(std::int32_t recno, char* buf, std::string* error);
  // Reads record `recno` (from 1) into the record buffer: 0, 1 when there
  // is no such record, or -1 after a failed read, reported as `call`'s.
  std::int16_t go(std::int32_t recno, const char* call);

  // Whether an append may be made now (no earlier write failure, no value
  // refused, room for a record), `count` being record_count(). False with
  // `*error` set; a refused value is then cleared. Changes nothing else.
  bool can_append(std::int32_t count, std::string* error) {
    if (!failed_ && !value_refused && count != INT32_MAX) return true;
    return refuse_append(error);
  }
  // Marks the record buffer as a live record, as append() will store it
  // (its keys are made from it before).
  void mark_live() { buffer_[0] = dbf::kLiveFlag; }
  // Appends the record buffer (writing pending memos first). Only after
  // can_append() said yes and mark_live(), with no write and no value
  // since. Takes no memory on success. False with `*error` set. In line:
  // every d4append makes one, mostly a copy of the record; the memos'
  // writing and the batch's are out of line.
  bool append(std::string* error) {
    if (any_memo_pending_ && !write_pending_memos(error)) return false;
    // pending_ always ends in the end marker, so that a batch is one
    // write; the record goes over the marker. There is room: a batch is
    // written as soon as it reaches kBatchBytes (or the table refuses
    // appends after the write failed).
    const auto length = static_cast<std::size_t>(record_length_);
    char* at = pending_.get() + pending_size_ - 1;
    copy_record_bytes(at, buffer_.data(), length);
    at[length] = static_cast<char>(dbf::kEndOfFile);
    pending_size_ += length;
    ++pending_count_;
    if (pending_size_ >= kBatchBytes) return flush(error);
    return true;
  }
  // Writes buffered records and the header.
  bool flush(std::string* error);
  // Writes what is buffered before the table is given up. Nothing is
  // synced here: d4close_all syncs the file systems written to.
  bool close(std::string* error);

  // Whether the table or its memo file is guarded and not yet covered by
  // the journal, and what their next writes need covered.
  bool needs_protection() const;
  void protection(std::vector<Protection>* out) const;

  // A memo text to write at the next append into memo field `field`. Its
  // bytes are made here, so that the append takes no memory for them. On a
  // failed allocation (std::bad_alloc) the field is unchanged.
  void set_memo_text(std::size_t field, std::string text);
  // set_memo_text of a blank text: no memo for the field; takes no memory.
  // In line: the dictionary blanks a memo field in every record it writes.
  // A memo field is always kMemoWidth bytes wide (check_field).
  void clear_memo_text(std::size_t field) {
    static constexpr char kBlankMemo[] = "          ";
    static_assert(sizeof kBlankMemo == dbf::kMemoWidth + 1, "one blank per byte of a memo field");
    std::memcpy(buffer_.data() + fields_[field].offset, kBlankMemo, dbf::kMemoWidth);
    if (any_memo_pending_ && slots_[field].memo_pending) drop_memo_text(field);
  }
  bool has_memo() const { return memo_ != nullptr; }
  MemoFile* memo() { return memo_.get(); }

  // Set by a refused field assignment (also one that ran out of memory,
  // with `refused_value` perhaps empty); the next append fails and clears
  // them.
  bool value_refused = false;
  std::string refused_value;

 private:
  DbfTable() = default;
  // open() of the table `file` (named `path`), with its memo file opened
  // when the table has one.
  static std::unique_ptr<DbfTable> open_file(const std::string& path, std::unique_ptr<File> file,
                                             std::string* error);
  // The table over an opened `file` whose header holds checked `fields`
  // (offsets set), `header_length` bytes long, with `count` records of
  // `record_length` bytes.
  static std::unique_ptr<DbfTable> assemble(const std::string& path, std::unique_ptr<File> file,
                                            std::unique_ptr<MemoFile> memo,
                                            std::vector<FieldDesc> fields,
                                            std::size_t header_length, int record_length,
                                            std::uint32_t count);
  bool write_header(std::uint32_t count, std::string* error);
  // can_append() when an append may not be made: which cause, in `*error`.
  bool refuse_append(std::string* error);
  // Reads written record `index` (from 0) into `buf` through the window.
  bool read_written(std::uint32_t index, char* buf, std::string* error);
  // Forgets the pending memo text of `field`.
  void drop_memo_text(std::size_t field);
  // append()'s first step when any_memo_pending_: writes each pending
  // memo text and puts its block number into its field. False (the table
  // then refusing writes) with `*error` set.
  bool write_pending_memos(std::string* error);
  // False when no slot has memo_pending set (true says nothing).
  bool any_memo_pending_ = false;

  std::string path_;
  std::unique_ptr<File> file_;
  std::unique_ptr<MemoFile> memo_;
  std::vector<FieldDesc> fields_;
  std::size_t header_length_ = 0;
  int record_length_ = 0;
  std::uint32_t written_count_ = 0;  // records the header counts
  std::uint32_t pending_count_ = 0;  // records in pending_
  std::vector<char> buffer_;
  std::vector<FieldSlot> slots_;  // into buffer_, made at open
  std::vector<char> scratch_;     // record_length() bytes for go(), made at open
  // Written records read ahead: records [window_first_, window_first_ +
  // window_count_) of the file, so that a walk or nearby seeks read the
  // file once per window rather than once per record. Written records never
  // change, so the window never goes stale. Made at open (not filled).
  std::unique_ptr<char[]> window_;
  std::size_t window_bytes_ = 0;
  std::uint32_t window_first_ = 0;
  std::uint32_t window_count_ = 0;
  // The records appended since the last batch, followed by the end
  // marker: pending_size_ bytes. Made at open with room for a batch and one
  // record more (a batch is written once it reaches kBatchBytes).
  std::unique_ptr<char[]> pending_;
  std::size_t pending_size_ = 0;
  std::vector<std::string> memo_texts_;  // per field; empty: none pending
  bool failed_ = false;
};

}  // namespace dbase

#endif  // TRELLIS_DBASE_DBF_TABLE_H_
