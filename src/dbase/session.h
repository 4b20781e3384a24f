// The library's state between calls: the open tables, each with its open
// indexes, the selected table, and the table and index references the
// calls hand out. The faces (d4.cc, i4.cc) reach tables and indexes only
// through here; below the session are the table (dbf_table.h), the index
// (index.h: NDX file + key expression + upkeep) and the file layer. Nothing
// here calls a face. Failures are reported here under the name of the call
// given (`call`), once.
#ifndef TRELLIS_DBASE_SESSION_H_
#define TRELLIS_DBASE_SESSION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbase/dbf_table.h"
#include "dbase/expr.h"
#include "dbase/index.h"
#include "dbase/ndx.h"

namespace dbase {

// An open table with its open indexes.
struct OpenTable {
  std::unique_ptr<DbfTable> dbf;
  std::vector<std::unique_ptr<Index>> indexes;
  // The index seeks use: the first opened, until i4select says other.
  Index* selected_index = nullptr;
  // The names last given to i4ref, as given, and the indexes they found,
  // the last found first; kept until an index of the table is opened or
  // closed (`ref_count` back to 0).
  static constexpr int kRefNames = 4;
  std::string ref_name[kRefNames];
  Index* ref_index[kRefNames] = {};
  int ref_count = 0;
  // Every file of the table (its own, its memo file's, its indexes') was
  // found covered (journal.h). A file's cover is never withdrawn, and a
  // table's files change only when an index of it is opened or closed,
  // which clears this.
  mutable bool covered = false;
  // Some index of the table may hold a copy of its entries (i4seek_copy).
  bool copies = false;
  // The table's fields as the key-expression compiler takes them, formed
  // at the first index opened or built (a table's fields never change).
  std::vector<ExprField> key_fields;
};

// `table`'s key_fields, formed at the first call.
const std::vector<ExprField>& key_fields(OpenTable& table);

// What the look-ups below read in line (session.cc keeps them): every
// search and write of a program selects its table and index first.
namespace session_detail {
extern OpenTable* selected;
// The open tables of the first references (they count up from 1), by
// reference: a program that works on a few tables switches between them
// before nearly every search and write.
constexpr std::int16_t kDirectTables = 64;
extern OpenTable* direct_tables[kDirectTables];
// The open indexes of the first references (the lowest free one is
// given): callers look an index up before every search.
constexpr std::int16_t kDirectRefs = 64;
extern Index* direct_refs[kDirectRefs];
// table_of_ref and index_of_ref of the other references.
OpenTable* table_of_other_ref(std::int16_t ref);
Index* index_of_other_ref(std::int16_t ref);
}  // namespace session_detail

// The selected table, or null; selecting null selects none.
inline OpenTable* selected_table() { return session_detail::selected; }
inline void select_table(OpenTable* table) { session_detail::selected = table; }
// The open table of reference `ref`, or null.
inline OpenTable* table_of_ref(std::int16_t ref) {
  if (ref >= 0 && ref < session_detail::kDirectTables) return session_detail::direct_tables[ref];
  return session_detail::table_of_other_ref(ref);
}
std::int16_t ref_of(const OpenTable& table);
// Whether a table of this file name is open.
bool table_is_open(const std::string& path);
// The reference of some open table, or -1 when none is open.
std::int16_t any_table_ref();

// Opens or creates a table through `make` into a reference taken first, so
// that once the table exists nothing is left that could fail: a table is
// either open, registered and selected, or not made at all (a failed
// `make`, which cleans up and reports after itself, or a failed allocation
// before it). Returns its reference, negative on failure.
std::int16_t add_table(const char* call, const std::string& path,
                       const std::function<std::unique_ptr<DbfTable>()>& make);

// Flushes and closes one table with its indexes, and releases it and them
// whatever fails on the way (an index not flushed keeps its
// unfinished-changes mark and is rebuilt when next opened). Lets no
// exception out. False when anything failed.
bool close_table(const char* call, std::int16_t ref);

// Before the first change to a guarded file (journal.h): every open table,
// memo file and index that is guarded and not yet covered gets its cover
// in one batch, so that a run over tables opened together syncs the
// journal once. False when that failed. A table found covered before
// (`covered`) is answered at once; protect_uncovered looks.
bool protect_uncovered(const char* call, const OpenTable& table);
inline bool protect_changes(const char* call, const OpenTable& table) {
  return table.covered || protect_uncovered(call, table);
}

// Drops every copy of index entries that `table` holds and the wish for
// them (Index::copy): its indexes are about to change.
void drop_copies(OpenTable& table);

// The upkeep of `table`'s indexes on append (index.h): keys made and every
// index made ready before the record goes into the table, keys inserted
// after. False on failure, with the cause in `*error` (which the caller
// hands in, so that an append makes one string for all its steps). In
// line: every append makes both; a failure is reported by
// report_key_failure, out of line.
void report_key_failure(const char* call, const Index& index, const std::string& error);

inline bool prepare_keys(const char* call, OpenTable& table, const char* record, std::int32_t recno,
                         std::string* error) {
  for (const auto& index : table.indexes) {
    if (!prepare_key(*index, record, recno, error)) {
      report_key_failure(call, *index, *error);
      return false;
    }
  }
  return true;
}

inline bool insert_keys(const char* call, OpenTable& table, std::int32_t recno,
                        std::string* error) {
  bool ok = true;
  for (const auto& index : table.indexes) {
    if (!insert_key(*index, recno, error)) {
      report_key_failure(call, *index, *error);
      error->clear();
      ok = false;
    }
  }
  return ok;
}

// The open index of reference `ref`, or null.
inline Index* index_of_ref(std::int16_t ref) {
  if (ref >= 0 && ref < session_detail::kDirectRefs) return session_detail::direct_refs[ref];
  return session_detail::index_of_other_ref(ref);
}
// The open index of `table` of this file name, or null.
Index* find_index(const OpenTable& table, const std::string& path);
// Registers an index with its table and among the open indexes; the first
// of a table becomes its selected index. Returns its reference, negative
// (reported) when none is free.
std::int16_t add_index(OpenTable& table, const std::string& path, std::unique_ptr<KeyExpr> expr,
                       std::unique_ptr<NdxFile> file, const char* call);
// Removes `index` from its table and closes it, flushing first when asked.
// The index is released whatever the flush gives (an index not flushed
// keeps its unfinished-changes mark); no exception leaves.
bool close_index(Index* index, bool flush, const char* call);

}  // namespace dbase

#endif  // TRELLIS_DBASE_SESSION_H_
