// An open index of a table: its .NDX file (ndx.h), its key expression
// compiled against the table's fields (expr.h), and its upkeep on append.
// Also the building of an index file from a table's records (i4index, and
// the rebuild of one left marked or behind its table) and the check of a
// clean one against its table. Reports nothing: failures come back as
// `*error` for the caller to report.
#ifndef TRELLIS_DBASE_INDEX_H_
#define TRELLIS_DBASE_INDEX_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbase/dbf_table.h"
#include "dbase/expr.h"
#include "dbase/journal.h"
#include "dbase/ndx.h"

namespace dbase {

struct OpenTable;  // session.h

// The entries of a character index in index order, copied from its file,
// for the seeks of a run of lookups with no change between (seek_copy).
struct EntryCopy {
  std::vector<char> keys;  // key_length bytes each
  std::vector<std::uint32_t> recnos;
  std::size_t count = 0;
  std::size_t last = 0;  // where the last seek ended: the next one looks there first
};

struct Index {
  std::int16_t ref = -1;
  std::string path;  // the name as formed; i4ref compares with it
  OpenTable* table = nullptr;
  std::unique_ptr<KeyExpr> expr;
  std::unique_ptr<NdxFile> file;
  std::vector<char> key;  // key_length bytes, reused for every record
  // The key prepare_key made for the insert that follows it: in `key`, or
  // the record's own bytes (KeyExpr::key_of).
  const char* key_at = nullptr;
  // Seeks from a copy of the entries were asked for (i4seek_copy) since
  // the index last changed, and the copy once made; both dropped before
  // any change (drop_copies, session.h).
  bool copy_wanted = false;
  // The index is numeric or copy_wanted is set: a seek is not the plain
  // search of its file for the text given (one test for both). Set with
  // copy_wanted by want_copy().
  bool seeks_other = false;
  void want_copy(bool wanted) {
    copy_wanted = wanted;
    seeks_other = wanted || file->layout().numeric;
  }
  std::unique_ptr<EntryCopy> copy;
  bool copy_refused = false;  // the copy could not be made: the file answers
  ~Index();                   // leaves the session's open indexes (session.cc)
};

// A seek (as NdxFile::seek gives it) of a character index answered from
// its copy of the entries: 1 with `*recno` set, 0 when no entry matches,
// -1 when there is no copy (the file is to be asked). Only for an index
// whose copy_wanted is set: the copy is made at its first seek; one that
// could not be made (no memory, a failed read, entries out of order)
// leaves the seeks to the file.
int seek_copy(Index& index, const char* key, int length, std::uint32_t max_recno,
              std::uint32_t* recno);

// The fields of `table` as the key-expression compiler takes them.
std::vector<ExprField> expr_fields(const DbfTable& table);

// Whether an index file at `path` keeps i4index (with safety) from making
// one there. One that holds nothing is what a crash leaves of an index
// being made, and is replaced: empty, zero-filled (its size reached the
// disk, its data did not), or shorter than its header page and beginning
// as a new index's header does (root page 1 of 2 pages).
// `*exists`: something has the name (so a create gives it by replacing).
bool index_name_taken(const std::string& path, bool* exists);

// Writes the index of `table`'s records under a temporary name, to be
// given the name `path` at the commit (replacing what is there when
// `replace`), and opens it there. Null on failure, with nothing left under
// the temporary name.
std::unique_ptr<NdxFile> build_index_file(DbfTable& table, const KeyExpr& expr, bool unique,
                                          const std::string& path, bool replace,
                                          OnRollback on_rollback, std::string* error);

// Whether a clean index agrees with its table (`*agrees`): nothing indexed
// beyond the table's records, and the last record's key present. False
// when that could not be read.
bool agrees_with_table(DbfTable& table, const KeyExpr& expr, NdxFile& file, bool* agrees,
                       std::string* error);

// Upkeep on append, in two steps so that an append is all or nothing.
// Before the record's bytes go into the table: makes the key of `record`
// (to be record `recno`) and makes the index ready to insert it
// (NdxFile::prepare_insert); changes no index; may throw std::bad_alloc.
// The record's bytes must stay as they are until the insert: a key that is
// one piece of them is read there. In line, with the in-line parts of the
// index file's calls: each append calls both for every index of its table.
[[gnu::always_inline]] inline bool prepare_key(Index& index, const char* record, std::int32_t recno,
                                               std::string* error) {
  const char* const key = index.expr->key_of(record, recno, index.key.data());
  index.key_at = key;
  return index.file->prepare_insert(key, static_cast<std::uint32_t>(recno), error);
}
// After they are in: inserts the key prepare_key() made. Takes no memory;
// fails only by a failed read or write, which leaves the index marked for
// a rebuild.
[[gnu::always_inline]] inline bool insert_key(Index& index, std::int32_t recno,
                                              std::string* error) {
  return index.file->insert(index.key_at, static_cast<std::uint32_t>(recno), error);
}

}  // namespace dbase

#endif  // TRELLIS_DBASE_INDEX_H_
