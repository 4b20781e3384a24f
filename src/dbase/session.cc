// The open tables and indexes, and the references to them.
#include "dbase/session.h"

#include <algorithm>
#include <map>

#include "dbase/file_io.h"
#include "dbase/journal.h"
#include "dbase/report.h"

namespace dbase {

namespace session_detail {
OpenTable* selected = nullptr;
OpenTable* direct_tables[kDirectTables] = {};
Index* direct_refs[kDirectRefs] = {};
}  // namespace session_detail

namespace {

std::map<std::int16_t, std::unique_ptr<OpenTable>> open_tables;
// The table of the last reference looked up (f4 calls come in runs on one
// table); cleared when a table is closed.
std::int16_t resolved_ref = 0;
OpenTable* resolved_table = nullptr;
std::int16_t next_ref = 1;

// Open indexes by reference, over every table (the first ones also in
// session_detail::direct_refs).
std::map<std::int16_t, Index*> open_indexes;

using session_detail::direct_refs;
using session_detail::direct_tables;
using session_detail::kDirectRefs;
using session_detail::kDirectTables;
using session_detail::selected;

// A new table reference: counts up from 1 and, after 32767, starts again
// at the lowest one that is free.
std::int16_t new_table_ref() {
  for (int tries = 0; tries < 32767; ++tries) {
    std::int16_t ref = next_ref;
    next_ref = next_ref == INT16_MAX ? 1 : static_cast<std::int16_t>(next_ref + 1);
    if (open_tables.count(ref) == 0) return ref;
  }
  return -1;
}

// A new index reference: the lowest free one, so that references stay
// small.
std::int16_t new_index_ref() {
  std::int16_t ref = 0;
  for (const auto& entry : open_indexes) {
    if (entry.first != ref) break;
    if (ref == INT16_MAX) return -1;
    ++ref;
  }
  return ref;
}

// Flushes and closes every index of `table`. False when a flush failed
// (reported as `call`'s).
bool close_indexes(const char* call, OpenTable& table) {
  bool ok = true;
  while (!table.indexes.empty()) {
    if (!close_index(table.indexes.back().get(), true, call)) ok = false;
  }
  table.selected_index = nullptr;
  return ok;
}

}  // namespace

Index::~Index() {
  open_indexes.erase(ref);
  if (ref >= 0 && ref < kDirectRefs && direct_refs[ref] == this) direct_refs[ref] = nullptr;
}

OpenTable* session_detail::table_of_other_ref(std::int16_t ref) {
  if (resolved_table != nullptr && resolved_ref == ref) return resolved_table;
  auto it = open_tables.find(ref);
  if (it == open_tables.end() || !it->second) return nullptr;
  resolved_ref = ref;
  resolved_table = it->second.get();
  return resolved_table;
}

std::int16_t ref_of(const OpenTable& table) {
  for (const auto& entry : open_tables) {
    if (entry.second.get() == &table) return entry.first;
  }
  return -1;
}

bool table_is_open(const std::string& path) {
  for (const auto& entry : open_tables) {
    if (entry.second && entry.second->dbf->path() == path) return true;
  }
  return false;
}

std::int16_t any_table_ref() { return open_tables.empty() ? -1 : open_tables.begin()->first; }

std::int16_t add_table(const char* call, const std::string& path,
                       const std::function<std::unique_ptr<DbfTable>()>& make) {
  std::int16_t ref = new_table_ref();
  if (ref < 0) {
    report_failure(call, path, "too many open tables");
    return -1;
  }
  auto slot = open_tables.emplace(ref, nullptr).first;
  std::unique_ptr<OpenTable> table;
  try {
    table.reset(new OpenTable);
    table->dbf = make();
  } catch (...) {
    open_tables.erase(slot);
    throw;
  }
  if (!table->dbf) {
    open_tables.erase(slot);
    return -1;
  }
  selected = table.get();
  if (ref < kDirectTables) direct_tables[ref] = table.get();
  slot->second = std::move(table);
  return ref;
}

// The table's records are written before its indexes are flushed, so that
// an index never counts a record that the table might lack.
bool close_table(const char* call, std::int16_t ref) {
  auto it = open_tables.find(ref);
  OpenTable* table = it->second.get();
  DbfTable& dbf = *table->dbf;
  CallSite site{call, dbf.path().c_str()};
  bool ok = guard_call(site, false, [&] {
    std::string error;
    bool flushed = dbf.flush(&error);
    if (!flushed) report_failure(call, dbf.path(), error);
    // Indexes of a table whose records did not all reach it are not
    // flushed: they keep their marks and are rebuilt from it.
    if (flushed && !close_indexes(call, *table)) flushed = false;
    if (flushed && !dbf.close(&error)) {
      report_failure(call, dbf.path(), error);
      flushed = false;
    }
    return flushed;
  });
  table->indexes.clear();  // those left by a failure, closed without flushing
  table->selected_index = nullptr;
  if (selected == table) selected = nullptr;
  if (resolved_table == table) resolved_table = nullptr;
  if (ref >= 0 && ref < kDirectTables) direct_tables[ref] = nullptr;
  open_tables.erase(it);
  return ok;
}

bool protect_uncovered(const char* call, const OpenTable& table) {
  auto needs = [](const OpenTable& t) {
    if (t.dbf->needs_protection()) return true;
    for (const auto& index : t.indexes) {
      if (index->file->file()->needs_protection()) return true;
    }
    return false;
  };
  if (!needs(table)) {
    table.covered = true;
    return true;
  }
  std::vector<Protection> batch;
  for (const auto& entry : open_tables) {
    if (!entry.second || !entry.second->dbf) continue;  // being made
    entry.second->dbf->protection(&batch);
    for (const auto& index : entry.second->indexes) {
      File* file = index->file->file();
      if (file->needs_protection()) batch.push_back(Protection{file, true, {}});
    }
  }
  std::string error;
  if (protect(batch, &error)) return true;
  report_failure(call, table.dbf->path(), error);
  return false;
}

const std::vector<ExprField>& key_fields(OpenTable& table) {
  // A table has one field at least: an empty list is one not yet formed.
  if (table.key_fields.empty()) table.key_fields = expr_fields(*table.dbf);
  return table.key_fields;
}

void drop_copies(OpenTable& table) {
  for (const std::unique_ptr<Index>& index : table.indexes) {
    index->copy.reset();
    index->want_copy(false);
  }
  table.copies = false;
}

[[gnu::noinline, gnu::cold]] void report_key_failure(const char* call, const Index& index,
                                                     const std::string& error) {
  report_failure(call, index.path, error);
}

Index* session_detail::index_of_other_ref(std::int16_t ref) {
  auto it = open_indexes.find(ref);
  return it == open_indexes.end() ? nullptr : it->second;
}

Index* find_index(const OpenTable& table, const std::string& path) {
  for (const auto& index : table.indexes) {
    if (index->path == path) return index.get();
  }
  return nullptr;
}

std::int16_t add_index(OpenTable& table, const std::string& path, std::unique_ptr<KeyExpr> expr,
                       std::unique_ptr<NdxFile> file, const char* call) {
  std::int16_t ref = new_index_ref();
  if (ref < 0) {
    report_failure(call, path, "too many open indexes");
    return -1;
  }
  // Everything that takes memory comes first, so that the index is either
  // registered with its table and among the open indexes, or not at all.
  table.indexes.reserve(table.indexes.size() + 1);
  std::unique_ptr<Index> index(new Index);
  index->ref = ref;
  index->path = path;
  index->table = &table;
  index->key.resize(static_cast<std::size_t>(expr->key_length()));
  index->expr = std::move(expr);
  index->file = std::move(file);
  index->want_copy(false);
  open_indexes.emplace(ref, index.get());
  if (ref < kDirectRefs) direct_refs[ref] = index.get();
  table.ref_count = 0;
  table.covered = false;
  if (table.selected_index == nullptr) table.selected_index = index.get();
  table.indexes.push_back(std::move(index));
  return ref;
}

bool close_index(Index* index, bool flush, const char* call) {
  bool ok = true;
  if (flush) {
    CallSite site{call, index->path.c_str()};
    ok = guard_call(site, false, [&] {
      std::string error;
      if (index->file->flush(&error)) return true;
      report_failure(call, index->path, error);
      return false;
    });
  }
  OpenTable& table = *index->table;
  table.ref_count = 0;
  table.covered = false;
  if (table.selected_index == index) table.selected_index = nullptr;
  auto& list = table.indexes;
  list.erase(
      std::remove_if(list.begin(), list.end(), [index](const auto& p) { return p.get() == index; }),
      list.end());
  return ok;
}

}  // namespace dbase
