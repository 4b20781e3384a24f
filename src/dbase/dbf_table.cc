// An open dBASE III table (see dbf_table.h).
#include "dbase/dbf_table.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "dbase/byte_order.h"
#include "dbase/dbf_format.h"
#include "dbase/field.h"
#include "dbase/file_name.h"
#include "dbase/journal.h"
#include "dbase/short_copy.h"

namespace dbase {
namespace {

std::string hex_byte(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
  return buf;
}

// What lies at the name a create is to give.
enum class Found {
  kNothing,
  kHoldsNothing,  // a file left empty or cut short by a crash: replaced
  kSomething,
};

// Files that hold nothing are what a crash leaves of a file being made:
// empty, zero-filled (its size reached the disk, its data did not), or cut
// short inside a header of ours. At most this much is looked at; a longer
// file holds something.
constexpr std::size_t kMostLookedAt = 1 << 20;

// What every kind of file shares: nothing there, something unreadable, or
// zeros only; none for a file whose first bytes (in `*bytes`) decide.
std::optional<Found> first_look(const std::string& path, std::string* bytes, std::int64_t* size) {
  switch (look_at_leftover(path, kMostLookedAt, bytes, size)) {
    case LeftAt::kNothing:
      return Found::kNothing;
    case LeftAt::kUnreadable:
      return Found::kSomething;
    case LeftAt::kZeros:
      return Found::kHoldsNothing;
    case LeftAt::kBytes:
      break;
  }
  return std::nullopt;
}

// A table: the above, or the beginning of a header shorter than the
// header length it gives (so holding no record).
Found table_found(const std::string& path) {
  std::string bytes;
  std::int64_t size = 0;
  if (std::optional<Found> found = first_look(path, &bytes, &size)) return *found;
  const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
  const bool ours =
      h[dbf::kOffVersion] == dbf::kVersionPlain || h[dbf::kOffVersion] == dbf::kVersionMemo;
  if (ours && (bytes.size() < dbf::kHeaderSize ||
               size < static_cast<std::int64_t>(get_u16(h + dbf::kOffHeaderLength)))) {
    return Found::kHoldsNothing;
  }
  return Found::kSomething;
}

// A memo file: the above (a beginning of the header block of a new one),
// or, without a table beside it, exactly that header block, which a
// create killed between naming the memo file and the table left before
// names waited for the commit.
Found memo_found(const std::string& path, bool table_holds_nothing) {
  std::string bytes;
  std::int64_t size = 0;
  if (std::optional<Found> found = first_look(path, &bytes, &size)) return *found;
  const std::string empty = MemoFile::empty_image();
  if (bytes.size() < empty.size() && empty.compare(0, bytes.size(), bytes) == 0)
    return Found::kHoldsNothing;
  return table_holds_nothing && bytes == empty ? Found::kHoldsNothing : Found::kSomething;
}

// Makes the temporary for `final` and writes `bytes` into it. The file
// stays open (`*out`), so that the table is not opened and read again. Null
// with `*error` set (the temporary then abandoned).
std::unique_ptr<File> write_temporary(const std::string& final, Found found, bool safety,
                                      const std::string& bytes, std::string* error) {
  const std::string temp = final + ".tmp";
  OnRollback on_rollback =
      found == Found::kSomething && !safety ? OnRollback::kKeep : OnRollback::kRemove;
  std::unique_ptr<File> file =
      make_temporary(final, temp, !safety || found != Found::kNothing, on_rollback, error);
  if (!file) return nullptr;
  std::string cause;
  if (!file->write_at(0, bytes.data(), bytes.size(), &cause)) {
    *error = "write " + temp + ": " + cause;
    file.reset();
    abandon_temporary(final);
    return nullptr;
  }
  return file;
}

// The header's first bytes, those a table's life changes: the version
// (with or without a memo file), today's date as the last update, the
// record count, and the header's and a record's lengths.
void put_mutable_header(unsigned char* h, bool memo, std::uint32_t count, std::size_t header_length,
                        std::size_t record_length) {
  h[dbf::kOffVersion] = memo ? dbf::kVersionMemo : dbf::kVersionPlain;
  // A run writes many headers within one second (a create of many tables):
  // the local time of the last second asked is kept.
  static std::time_t last_now = -1;
  static std::tm last_tm{};
  std::time_t now = std::time(nullptr);
  if (now != last_now || now == -1) {
    std::tm tm{};
    localtime_r(&now, &tm);
    last_tm = tm;
    last_now = now;
  }
  const std::tm& tm = last_tm;
  h[dbf::kOffDate] = static_cast<unsigned char>(tm.tm_year);
  h[dbf::kOffDate + 1] = static_cast<unsigned char>(tm.tm_mon + 1);
  h[dbf::kOffDate + 2] = static_cast<unsigned char>(tm.tm_mday);
  put_u32(h + dbf::kOffRecordCount, count);
  put_u16(h + dbf::kOffHeaderLength, static_cast<std::uint16_t>(header_length));
  put_u16(h + dbf::kOffRecordLength, static_cast<std::uint16_t>(record_length));
}

}  // namespace

DbfTable::~DbfTable() = default;

std::unique_ptr<DbfTable> DbfTable::open(const std::string& path, std::string* error) {
  std::string cause;
  bool made = false;
  std::unique_ptr<File> file = open_current(path, &made, &cause);
  if (!file) {
    *error = "open: " + cause;
    return nullptr;
  }
  return open_file(path, std::move(file), error);
}

std::unique_ptr<DbfTable> DbfTable::open_file(const std::string& path, std::unique_ptr<File> file,
                                              std::string* error) {
  std::string cause;
  // The file's first kStartBytes are read at once, which hold the header
  // (and the end of a small table): one read where the checks below make
  // three.
  std::int64_t size = file->size(&cause);
  if (size < 0) {
    *error = "size: " + cause;
    return nullptr;
  }
  if (size < static_cast<std::int64_t>(dbf::header_length(0))) {
    *error = "not a dBASE III table: short header";
    return nullptr;
  }
  const std::size_t known_size =
      static_cast<std::size_t>(std::min<std::int64_t>(size, kStartBytes));
  std::unique_ptr<char[]> start(new char[known_size]);  // not zeroed: the read fills it
  if (!file->read_at(0, start.get(), known_size, &cause)) {
    *error = "read: " + cause;
    return nullptr;
  }
  const char* known = start.get();
  auto read_at = [&](std::uint64_t offset, void* buf, std::size_t size) {
    if (offset + size > known_size) return file->read_at(offset, buf, size, &cause);
    std::memcpy(buf, known + offset, size);
    return true;
  };
  unsigned char head[dbf::kHeaderSize];
  if (!read_at(0, head, sizeof head)) {
    *error = "read: " + cause;
    return nullptr;
  }
  unsigned char version = head[dbf::kOffVersion];
  if (version != dbf::kVersionPlain && version != dbf::kVersionMemo) {
    *error = "not a dBASE III table: version byte " + hex_byte(version);
    return nullptr;
  }
  std::uint32_t count = get_u32(head + dbf::kOffRecordCount);
  std::size_t header_length = get_u16(head + dbf::kOffHeaderLength);
  int record_length = get_u16(head + dbf::kOffRecordLength);
  if (header_length < dbf::header_length(1)) {
    *error = "header length " + std::to_string(header_length) + " too short for one field";
    return nullptr;
  }
  if (static_cast<std::int64_t>(header_length) > size) {
    *error = "header length " + std::to_string(header_length) +
             " does not agree with the file size " + std::to_string(size);
    return nullptr;
  }
  std::vector<unsigned char> header(header_length);
  if (!read_at(0, header.data(), header.size())) {
    *error = "read: " + cause;
    return nullptr;
  }

  // Descriptors run up to the 0x0D, which must lie inside the header;
  // bytes after it (some writers add a 0x00) are not looked at.
  std::vector<FieldDesc> fields;
  // As many as the header has room for (one more than allowed at most:
  // the loop stops there).
  fields.reserve(std::min<std::size_t>((header_length - dbf::kHeaderSize) / dbf::kDescriptorSize,
                                       static_cast<std::size_t>(dbf::kMaxFields) + 1));
  std::size_t pos = dbf::kHeaderSize;
  while (true) {
    if (pos >= header_length) {
      *error = "bad header: no 0x0D after the field descriptors";
      return nullptr;
    }
    if (header[pos] == dbf::kHeaderEnd) break;
    if (pos + dbf::kDescriptorSize >= header_length) {
      *error = "bad header: no 0x0D after the field descriptors";
      return nullptr;
    }
    const unsigned char* d = header.data() + pos;
    FieldDesc f{};
    std::memcpy(f.name, d + dbf::kOffFieldName, dbf::kFieldNameSize);
    f.type = static_cast<char>(d[dbf::kOffFieldType]);
    f.width = d[dbf::kOffFieldWidth];
    f.decimals = d[dbf::kOffFieldDecimals];
    std::string bad;
    if (strnlen(f.name, sizeof f.name) == sizeof f.name) {
      *error = "bad field descriptor " + std::to_string(fields.size() + 1) + ": name not ended";
      return nullptr;
    }
    if (f.type >= 'a' && f.type <= 'z') f.type = static_cast<char>(f.type - 'a' + 'A');
    if (!check_field(&f, false, &bad)) {
      *error = "bad field descriptor " + std::to_string(fields.size() + 1) + ": " + bad;
      return nullptr;
    }
    fields.push_back(f);
    pos += dbf::kDescriptorSize;
    if (fields.size() > static_cast<std::size_t>(dbf::kMaxFields)) break;  // refused below
  }
  std::string bad;
  if (!check_fields(&fields, &bad)) {
    *error = "bad field descriptors: " + bad;
    return nullptr;
  }
  int expected_length = fields.back().offset + fields.back().width;
  if (record_length != expected_length) {
    *error = "record length " + std::to_string(record_length) +
             " does not agree with the fields (" + std::to_string(expected_length) + ")";
    return nullptr;
  }
  bool memo_field = false;
  for (const FieldDesc& f : fields) memo_field = memo_field || f.type == 'M';
  if (memo_field && version != dbf::kVersionMemo) {
    *error = "memo field in a table without memo file (version byte 0x03)";
    return nullptr;
  }
  std::uint64_t end = header_length + static_cast<std::uint64_t>(count) * record_length;
  if (end > static_cast<std::uint64_t>(size)) {
    *error = "record count " + std::to_string(count) + " beyond the end of the file";
    return nullptr;
  }
  if (count > static_cast<std::uint32_t>(INT32_MAX)) {
    *error = "record count " + std::to_string(count) + " too large";
    return nullptr;
  }
  // After the counted records: the 0x1A, or nothing, or less than a
  // record (the next append writes over it). Whole records beyond the
  // count are not an unfinished append of ours (the journal's rollback
  // removes those) but a damaged count: refused, the file untouched.
  std::uint64_t tail = static_cast<std::uint64_t>(size) - end;
  if (tail > 0) {
    unsigned char first = 0;
    if (!read_at(end, &first, 1)) {
      *error = "read: " + cause;
      return nullptr;
    }
    if (first == dbf::kEndOfFile) --tail;
  }
  if (tail >= static_cast<std::uint64_t>(record_length)) {
    *error = "the header counts " + std::to_string(count) + " records but the file holds " +
             std::to_string(count + tail / static_cast<std::uint64_t>(record_length));
    return nullptr;
  }
  std::unique_ptr<MemoFile> memo;
  if (version == dbf::kVersionMemo) {
    memo = MemoFile::open(replace_extension(path, ".DBT"), error);
    if (!memo) return nullptr;
  }

  return assemble(path, std::move(file), std::move(memo), std::move(fields), header_length,
                  record_length, count);
}

std::unique_ptr<DbfTable> DbfTable::assemble(const std::string& path, std::unique_ptr<File> file,
                                             std::unique_ptr<MemoFile> memo,
                                             std::vector<FieldDesc> fields,
                                             std::size_t header_length, int record_length,
                                             std::uint32_t count) {
  std::unique_ptr<DbfTable> table(new DbfTable());
  table->path_ = path;
  table->file_ = std::move(file);
  table->memo_ = std::move(memo);
  table->fields_ = std::move(fields);
  table->header_length_ = header_length;
  table->record_length_ = record_length;
  table->written_count_ = count;
  table->buffer_.assign(record_length, ' ');
  table->scratch_.assign(record_length, ' ');
  table->window_bytes_ =
      std::max<std::size_t>(kWindowBytes / static_cast<std::size_t>(record_length), 1) *
      static_cast<std::size_t>(record_length);
  table->window_.reset(new char[table->window_bytes_]);
  table->pending_.reset(new char[kBatchBytes + record_length + 1]);  // not zeroed
  table->pending_[0] = static_cast<char>(dbf::kEndOfFile);
  table->pending_size_ = 1;
  table->memo_texts_.resize(table->fields_.size());
  table->slots_.reserve(table->fields_.size());
  for (const FieldDesc& f : table->fields_) {
    std::uint8_t kinds = 0;
    if (f.type == 'C') kinds |= FieldSlot::kText;
    if (f.type == 'C' && f.width <= 16) kinds |= FieldSlot::kShortText;
    if ((f.type == 'C' || f.type == 'L') && f.width == 1) kinds |= FieldSlot::kOneByte;
    if (f.short_whole) kinds |= FieldSlot::kShortWhole;
    table->slots_.push_back({table->buffer_.data() + f.offset, f.width, kinds, false});
  }
  return table;
}

std::unique_ptr<DbfTable> DbfTable::create(const std::string& path,
                                           const std::vector<FieldDesc>& fields, bool safety,
                                           std::string* error) {
  bool memo = false;
  for (const FieldDesc& f : fields) memo = memo || f.type == 'M';
  const std::string memo_path = replace_extension(path, ".DBT");
  // A name this run made already is taken, as is any file that holds
  // something; an empty memo file without its table holds nothing.
  const Found table_at = is_pending(path) ? Found::kSomething : table_found(path);
  if (safety && table_at == Found::kSomething) {
    *error = "file exists";
    return nullptr;
  }
  Found memo_at = Found::kNothing;
  if (memo) {
    memo_at = is_pending(memo_path) ? Found::kSomething
                                    : memo_found(memo_path, table_at != Found::kSomething);
    if (safety && memo_at == Found::kSomething) {
      *error = "memo file " + memo_path + " exists";
      return nullptr;
    }
  }
  // A replaced file is renamed over at the commit; one that this run
  // changed would then take its journal's pre-images on a rollback.
  if (changed_in_run(path) || (memo && changed_in_run(memo_path))) {
    *error = "the table was changed in this run";
    return nullptr;
  }

  const std::size_t header_length = dbf::header_length(fields.size());
  const int record_length = fields.back().offset + fields.back().width;
  std::string bytes(header_length + 1, '\0');
  auto* h = reinterpret_cast<unsigned char*>(&bytes[0]);
  put_mutable_header(h, memo, 0, header_length, static_cast<std::size_t>(record_length));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    unsigned char* d = h + dbf::kHeaderSize + i * dbf::kDescriptorSize;
    std::memcpy(d + dbf::kOffFieldName, fields[i].name,
                strnlen(fields[i].name, dbf::kMaxFieldName));
    d[dbf::kOffFieldType] = static_cast<unsigned char>(fields[i].type);
    d[dbf::kOffFieldWidth] = static_cast<unsigned char>(fields[i].width);
    d[dbf::kOffFieldDecimals] = static_cast<unsigned char>(fields[i].decimals);
  }
  h[header_length - 1] = dbf::kHeaderEnd;
  h[header_length] = dbf::kEndOfFile;

  // Both files are written under their temporary names and stay open there;
  // the commit names them, the memo file first. The table is opened from
  // the checked fields it was written from, as an open of those bytes
  // would give it (nothing of it needs to be read or checked again).
  bool memo_made = false, table_made = false;
  std::unique_ptr<File> memo_file, table_file;
  auto give_up = [&] {
    memo_file.reset();
    table_file.reset();
    if (table_made) abandon_temporary(path);
    if (memo_made) abandon_temporary(memo_path);
  };
  try {
    std::unique_ptr<MemoFile> memo_opened;
    if (memo) {
      memo_made = true;
      const std::string image = MemoFile::empty_image();
      memo_file = write_temporary(memo_path, memo_at, safety, image, error);
      if (!memo_file) {
        give_up();
        return nullptr;
      }
      memo_opened = MemoFile::made(memo_path, std::move(memo_file));
    }
    table_made = true;
    table_file = write_temporary(path, table_at, safety, bytes, error);
    if (!table_file) {
      memo_opened.reset();
      give_up();
      return nullptr;
    }
    return assemble(path, std::move(table_file), std::move(memo_opened), fields, header_length,
                    record_length, 0);
  } catch (...) {
    give_up();
    throw;
  }
}

bool DbfTable::write_header(std::uint32_t count, std::string* error) {
  unsigned char h[dbf::kMutableHeaderSize];
  put_mutable_header(h, memo_ != nullptr, count, header_length_, record_length_);
  return file_->write_at(0, h, sizeof h, error);
}

bool DbfTable::read_record(std::int32_t recno, char* buf, std::string* error) {
  if (recno < 1 || recno > record_count()) {
    *error = "no record " + std::to_string(recno);
    return false;
  }
  auto index = static_cast<std::uint32_t>(recno - 1);
  if (index < written_count_) return read_written(index, buf, error);
  std::memcpy(buf,
              pending_.get() + static_cast<std::size_t>(index - written_count_) * record_length_,
              record_length_);
  return true;
}

bool DbfTable::read_written(std::uint32_t index, char* buf, std::string* error) {
  const auto length = static_cast<std::size_t>(record_length_);
  if (index - window_first_ >= window_count_) {
    // A walk (the record right after or right before the window) gets a
    // whole window: backwards the one that ends at the record, forwards the
    // one that starts there. Any other read (a seek's jump) takes just the
    // record, so that random access does not copy a window per record.
    const auto room = static_cast<std::uint32_t>(window_bytes_ / length);
    const bool forwards = window_count_ > 0 && index == window_first_ + window_count_;
    const bool backwards = window_count_ > 0 && index + 1 == window_first_;
    std::uint32_t first = index;
    if (backwards) first = index + 1 >= room ? index + 1 - room : 0;
    std::uint32_t count = forwards || backwards ? std::min(room, written_count_ - first) : 1;
    window_count_ = 0;
    if (!file_->read_at(header_length_ + static_cast<std::uint64_t>(first) * length, window_.get(),
                        static_cast<std::size_t>(count) * length, error)) {
      return false;
    }
    window_first_ = first;
    window_count_ = count;
  }
  std::memcpy(buf, window_.get() + static_cast<std::size_t>(index - window_first_) * length,
              length);
  return true;
}

std::int16_t DbfTable::go(std::int32_t recno, const char* call) {
  if (recno < 1 || recno > record_count()) return 1;
  std::string error;
  if (!read_record(recno, scratch_.data(), &error)) {
    report_failure(call, path_, "read: " + error);
    return -1;
  }
  // Copied rather than swapped: the record buffer stays where it is (the
  // field slots point into it).
  copy_record_bytes(buffer_.data(), scratch_.data(), static_cast<std::size_t>(record_length_));
  if (any_memo_pending_) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].memo_pending = false;
      memo_texts_[i].clear();
    }
    any_memo_pending_ = false;
  }
  return 0;
}

void DbfTable::set_memo_text(std::size_t field, std::string text) {
  const FieldDesc& f = fields_[field];
  bool pending = text.find_first_not_of(' ') != std::string::npos;
  if (pending && !MemoFile::to_blocks(&text)) text.clear();  // callers refuse 0x1A first
  pending = pending && !text.empty();
  std::memset(buffer_.data() + f.offset, ' ', f.width);
  slots_[field].memo_pending = pending;
  any_memo_pending_ = any_memo_pending_ || pending;
  memo_texts_[field].swap(text);
  if (!pending) memo_texts_[field].clear();
}

void DbfTable::drop_memo_text(std::size_t field) {
  // A text is held only while it is pending.
  slots_[field].memo_pending = false;
  memo_texts_[field].clear();
}

bool DbfTable::refuse_append(std::string* error) {
  if (failed_) {
    *error = "no more writes after an earlier write failure";
    return false;
  }
  if (value_refused) {
    value_refused = false;
    std::string cause;
    cause.swap(refused_value);
    *error = "not appended, a value was refused: " + (cause.empty() ? "out of memory" : cause);
    return false;
  }
  if (record_count() == INT32_MAX) {
    *error = "table full";
    return false;
  }
  return true;
}

bool DbfTable::write_pending_memos(std::string* error) {
  // Memo blocks are written before the record that points at them. A
  // write under way counts as failed until it has succeeded, so that an
  // exception out of the file layer leaves the table refusing writes.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!slots_[i].memo_pending) continue;
    std::uint32_t block = 0;
    failed_ = true;
    if (!memo_->write_blocks(memo_texts_[i], &block, error)) {
      *error = "memo file " + memo_->path() + ": " + *error;
      return false;
    }
    failed_ = false;
    slots_[i].memo_pending = false;
    memo_texts_[i].clear();
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(block));
    char* p = buffer_.data() + fields_[i].offset;
    std::memset(p, ' ', fields_[i].width);
    std::memcpy(p + fields_[i].width - n, digits, static_cast<std::size_t>(n));
  }
  any_memo_pending_ = false;
  return true;
}

bool DbfTable::flush(std::string* error) {
  if (failed_) {
    *error = "no more writes after an earlier write failure";
    return false;
  }
  if (pending_count_ == 0) return true;
  std::uint64_t offset =
      header_length_ + static_cast<std::uint64_t>(written_count_) * record_length_;
  // Failed until the writes are done (see append()).
  failed_ = true;
  if (!file_->write_at(offset, pending_.get(), pending_size_, error) ||
      !write_header(written_count_ + pending_count_, error)) {
    *error = "write: " + *error;
    return false;
  }
  failed_ = false;
  written_count_ += pending_count_;
  pending_count_ = 0;
  pending_[0] = static_cast<char>(dbf::kEndOfFile);
  pending_size_ = 1;
  return true;
}

bool DbfTable::close(std::string* error) { return flush(error); }

bool DbfTable::needs_protection() const {
  return file_->needs_protection() || (memo_ && memo_->needs_protection());
}

void DbfTable::protection(std::vector<Protection>* out) const {
  if (file_->needs_protection()) {
    // The header's count, and whatever lies after the counted records (the
    // 0x1A, or a short tail) that the next batch writes over.
    const std::uint64_t end =
        header_length_ + static_cast<std::uint64_t>(written_count_) * record_length_;
    const std::uint64_t original = file_->original_size();
    Protection p{file_.get(), false, {{0, dbf::kMutableHeaderSize}}};
    if (end < original) p.ranges.emplace_back(end, original - end);
    out->push_back(std::move(p));
  }
  if (memo_) memo_->protection(out);
}

}  // namespace dbase
