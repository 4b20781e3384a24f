// The library's inner view of an open table, shared by the table code
// (table.cc, d4.cc: tables, memo files, fields, d4 and f4 calls) and the
// index code (i4.cc: the i4 calls, d4seek_str and index upkeep).
#ifndef TRELLIS_DBASE_TABLE_H_
#define TRELLIS_DBASE_TABLE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dbase {

// One field of an open table, as its header describes it.
struct FieldDesc {
  char name[11];  // upper case, NUL-terminated
  char type;      // C, N, F, L, D or M
  int width;
  int decimals;
  int offset;  // byte offset in the record; byte 0 is the deletion flag
};

// An open index of a table; defined by the index code.
struct Index;
struct IndexDeleter {
  void operator()(Index* index) const;  // closes without flushing
};

// Implemented by the table code.
class Table {
 public:
  virtual ~Table() = default;
  // The table's file name as the library formed it (e.g. "TMP/__DF.DBF").
  virtual const std::string& path() const = 0;
  virtual const std::vector<FieldDesc>& fields() const = 0;
  virtual std::int32_t record_count() const = 0;
  virtual int record_length() const = 0;
  // The record buffer (record_length() bytes).
  virtual char* record_buffer() = 0;
  // Reads record `recno` (from 1) into `buf` without touching the record
  // buffer. False on failure (with `*error` set; nothing printed).
  virtual bool read_record(std::int32_t recno, char* buf, std::string* error) = 0;
  // d4go on this table.
  virtual std::int16_t go(std::int32_t recno) = 0;

  // Owned by the index code; the table code only keeps and destroys them.
  std::vector<std::unique_ptr<Index, IndexDeleter>> indexes;
  Index* selected_index = nullptr;
};

// The selected table, or null.
Table* selected_table();

// Implemented by the index code. Called by d4append before the record's
// bytes go into the table: makes the key of `record` (to be record `recno`)
// for every open index of `table` and makes each index ready to insert it
// (NdxFile::prepare_insert). Changes no index. False on failure (already
// reported); may throw std::bad_alloc.
bool indexes_prepare(Table& table, const char* record, std::int32_t recno);
// Called by d4append after the record's bytes are in the table: inserts
// the keys that indexes_prepare() made into every open index. Takes no
// memory; fails only by a failed read or write, which leaves that index
// marked for a rebuild. False on failure (already reported).
bool indexes_add(Table& table, std::int32_t recno);
// Whether an open index of `table` is guarded and not yet covered by the
// journal; and the cover its changes need (rebuilt on rollback), added to
// `*out` for each such index.
struct Protection;
bool indexes_need_protection(const Table& table);
void indexes_protection(const Table& table, std::vector<Protection>* out);
// Called by d4close / d4close_all before the table is closed: flushes and
// closes every index of `table` and forgets their references. False when a
// flush failed (already reported).
bool indexes_close_all(Table& table);

}  // namespace dbase

#endif  // TRELLIS_DBASE_TABLE_H_
