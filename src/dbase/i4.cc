// The index code's face: the i4 calls, d4seek_str and the upkeep of a
// table's open indexes on d4append. An open index joins an .NDX file
// (ndx.h) to its table and its compiled key expression (expr.h).
//
// Agreement with the table after a crash: an index file carries a mark from
// its first change until it is flushed (ndx.h); the table code writes a
// table's records before its indexes are flushed. So on i4open a marked
// index is rebuilt from the table's records, and a clean one can only lag by
// the one record whose append was cut before the mark reached the disk (or
// hold records that a table lost): both are checked from the last record
// and the greatest record number indexed, and the index is then rebuilt.
// A rebuild, like i4index, writes a temporary file that the commit renames
// over the old one (journal.h), so no half-built index is ever seen under
// its name.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbase/d4.h"
#include "dbase/dbf_table.h"
#include "dbase/expr.h"
#include "dbase/file_io.h"
#include "dbase/file_name.h"
#include "dbase/journal.h"
#include "dbase/ndx.h"
#include "dbase/table.h"

namespace dbase {

struct Index {
  std::int16_t ref = -1;
  std::string path;  // the name as formed; i4ref compares with it
  Table* table = nullptr;
  std::unique_ptr<KeyExpr> expr;
  std::unique_ptr<NdxFile> file;
  std::vector<char> key;  // key_length bytes, reused for every record
  ~Index();
};

namespace {

// Open indexes by reference, over every table.
std::map<std::int16_t, Index*> open_indexes;

// The lowest free reference, so that references stay small.
std::int16_t new_ref() {
  std::int16_t ref = 0;
  for (const auto& entry : open_indexes) {
    if (entry.first != ref) break;
    if (ref == INT16_MAX) return -1;
    ++ref;
  }
  return ref;
}

std::vector<ExprField> expr_fields(const Table& table) {
  std::vector<ExprField> out;
  for (const FieldDesc& f : table.fields())
    out.push_back(ExprField{f.name, f.type, f.width, f.decimals, f.offset});
  return out;
}

Index* find_open(const Table& table, const std::string& path) {
  for (const auto& index : table.indexes) {
    if (index->path == path) return index.get();
  }
  return nullptr;
}

std::string temporary_name(const std::string& path) { return path + ".TMP"; }

// Whether an index file at `path` keeps i4index (with safety) from making
// one there. One that holds nothing is what a crash leaves of an index
// being made, and is replaced: empty, zero-filled (its size reached the
// disk, its data did not), or shorter than its header page and beginning
// as a new index's header does (root page 1 of 2 pages).
bool index_name_taken(const std::string& path) {
  if (is_pending(path)) return true;
  std::int64_t size = regular_file_size(path);
  if (size == -1) return false;
  std::string bytes;
  if (size < 0 || !read_start(path, 1 << 20, &bytes)) return true;
  if (static_cast<std::int64_t>(bytes.size()) == size &&
      bytes.find_first_not_of('\0') == std::string::npos) {
    return false;
  }
  static const char kNewStart[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  const std::size_t n = std::min<std::size_t>(bytes.size(), sizeof kNewStart);
  return size >= static_cast<std::int64_t>(ndx::kPageSize) ||
         bytes.compare(0, n, kNewStart, n) != 0;
}

// Writes the index of `table`'s records under a temporary name, to be
// given the name `path` at the commit (replacing what is there when
// `replace`), and opens it there. Null on failure, with nothing left under
// the temporary name.
std::unique_ptr<NdxFile> build_file(Table& table, const KeyExpr& expr, bool unique,
                                    const std::string& path, bool replace, OnRollback on_rollback,
                                    std::string* error) {
  NdxLayout layout;
  layout.key_length = expr.key_length();
  layout.numeric = expr.key_type() == KeyType::kNumeric;
  layout.unique = unique;
  layout.expression = expr.text();
  std::unique_ptr<NdxFile> file;
  bool ok = true;
  try {
    std::unique_ptr<File> temp =
        make_temporary(path, temporary_name(path), replace, on_rollback, error);
    if (!temp) return nullptr;
    file = NdxFile::create(std::move(temp), layout, error);
    ok = file != nullptr;
    std::vector<char> record(static_cast<std::size_t>(table.record_length()));
    std::vector<char> key(static_cast<std::size_t>(layout.key_length));
    for (std::int32_t recno = 1; ok && recno <= table.record_count(); ++recno) {
      ok = table.read_record(recno, record.data(), error);
      if (ok) {
        expr.evaluate(record.data(), recno, key.data());
        ok = file->insert(key.data(), static_cast<std::uint32_t>(recno), error);
      }
    }
    if (ok) ok = file->flush(error);
    file.reset();
    if (ok) {
      bool made = false;
      const std::string& name = current_name(path, &made);
      file = NdxFile::open(name, error, made);
      ok = file != nullptr;
    }
  } catch (...) {
    // Out of memory part way: the temporary file goes.
    file.reset();
    abandon_temporary(path);
    throw;
  }
  if (!ok) {
    file.reset();
    abandon_temporary(path);
  }
  return file;
}

// True when a clean index agrees with its table: nothing indexed beyond the
// table's records, and the last record's key present.
bool agrees_with_table(Table& table, const KeyExpr& expr, NdxFile& file, bool* agrees,
                       std::string* error) {
  std::int32_t count = table.record_count();
  *agrees = file.max_recno() <= static_cast<std::uint32_t>(count);
  if (!*agrees || count == 0) return true;
  std::vector<char> record(static_cast<std::size_t>(table.record_length()));
  std::vector<char> key(static_cast<std::size_t>(expr.key_length()));
  if (!table.read_record(count, record.data(), error)) return false;
  expr.evaluate(record.data(), count, key.data());
  int found = file.contains(key.data(), static_cast<std::uint32_t>(count), error);
  if (found < 0) return false;
  *agrees = found == 1;
  return true;
}

std::int16_t add_index(Table& table, const std::string& path, std::unique_ptr<KeyExpr> expr,
                       std::unique_ptr<NdxFile> file, const char* call) {
  std::int16_t ref = new_ref();
  if (ref < 0) {
    report_failure(call, path, "too many open indexes");
    return -1;
  }
  // Everything that takes memory comes first, so that the index is either
  // registered with its table and among the open indexes, or not at all.
  table.indexes.reserve(table.indexes.size() + 1);
  std::unique_ptr<Index, IndexDeleter> index(new Index);
  index->ref = ref;
  index->path = path;
  index->table = &table;
  index->key.resize(static_cast<std::size_t>(expr->key_length()));
  index->expr = std::move(expr);
  index->file = std::move(file);
  open_indexes.emplace(ref, index.get());
  // The first index opened is the one seeks use until i4select says other.
  if (table.selected_index == nullptr) table.selected_index = index.get();
  table.indexes.push_back(std::move(index));
  return ref;
}

// Removes `index` from its table and closes it, flushing first when asked.
// The index is released whatever the flush gives (an index not flushed
// keeps its unfinished-changes mark); no exception leaves.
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
  Table& table = *index->table;
  if (table.selected_index == index) table.selected_index = nullptr;
  auto& list = table.indexes;
  list.erase(
      std::remove_if(list.begin(), list.end(), [index](const auto& p) { return p.get() == index; }),
      list.end());
  return ok;
}

bool form_name(const char* call, const char* name, std::string* path) {
  if (form_file_name(name, ".NDX", path)) return true;
  report_failure(call, name ? *path : "", "no file name");
  return false;
}

// A seek text for a numeric index: the number it spells (blanks around it
// allowed). False when it spells none.
bool parse_number(const char* text, double* value) {
  errno = 0;
  char* end = nullptr;
  *value = std::strtod(text, &end);
  if (end == text || errno == ERANGE || !std::isfinite(*value)) return false;
  while (*end == ' ') ++end;
  return *end == '\0';
}

}  // namespace

Index::~Index() { open_indexes.erase(ref); }

void IndexDeleter::operator()(Index* index) const { delete index; }

bool indexes_prepare(Table& table, const char* record, std::int32_t recno) {
  for (const auto& index : table.indexes) {
    std::string error;
    index->expr->evaluate(record, recno, index->key.data());
    if (!index->file->prepare_insert(index->key.data(), static_cast<std::uint32_t>(recno),
                                     &error)) {
      report_failure("d4append", index->path, error);
      return false;
    }
  }
  return true;
}

bool indexes_add(Table& table, std::int32_t recno) {
  bool ok = true;
  for (const auto& index : table.indexes) {
    std::string error;
    if (!index->file->insert(index->key.data(), static_cast<std::uint32_t>(recno), &error)) {
      report_failure("d4append", index->path, error);
      ok = false;
    }
  }
  return ok;
}

bool indexes_need_protection(const Table& table) {
  for (const auto& index : table.indexes) {
    if (index->file->file()->needs_protection()) return true;
  }
  return false;
}

void indexes_protection(const Table& table, std::vector<Protection>* out) {
  for (const auto& index : table.indexes) {
    File* file = index->file->file();
    if (file->needs_protection()) out->push_back(Protection{file, true, {}});
  }
}

bool indexes_close_all(Table& table) {
  bool ok = true;
  while (!table.indexes.empty()) {
    if (!close_index(table.indexes.back().get(), true, "i4close")) ok = false;
  }
  table.selected_index = nullptr;
  return ok;
}

}  // namespace dbase

using dbase::Index;
using dbase::report_failure;

using dbase::CallSite;
using dbase::guard_call;

std::int16_t i4open(const char* name) {
  std::string path;
  CallSite site{"i4open", name ? name : ""};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    if (!dbase::form_name("i4open", name, &path)) return -1;
    site.file = path.c_str();
    dbase::Table* table = dbase::selected_table();
    if (table == nullptr) {
      report_failure("i4open", path, "no table selected");
      return -1;
    }
    if (Index* open = dbase::find_open(*table, path)) return open->ref;

    std::string error;
    if (!dbase::enter_directory(path, &error)) {
      report_failure("i4open", path, error);
      return -1;
    }
    bool made = false;
    const std::string& name = dbase::current_name(path, &made);
    auto file = dbase::NdxFile::open(name, &error, made);
    if (!file) {
      report_failure("i4open", path, error);
      return -1;
    }
    const dbase::NdxLayout& layout = file->layout();
    auto expr = dbase::KeyExpr::compile(layout.expression, dbase::expr_fields(*table), &error);
    if (!expr) {
      report_failure("i4open", path, "key expression " + layout.expression + ": " + error);
      return -1;
    }
    bool numeric = expr->key_type() == dbase::KeyType::kNumeric;
    if (numeric != layout.numeric || expr->key_length() != layout.key_length) {
      report_failure("i4open", path,
                     "key expression " + layout.expression + " gives " +
                         (numeric ? "numeric" : "character") + " keys of length " +
                         std::to_string(expr->key_length()) + ", the file holds " +
                         (layout.numeric ? "numeric" : "character") + " keys of length " +
                         std::to_string(layout.key_length));
      return -1;
    }

    bool agrees = false;
    if (!file->opened_marked() &&
        !dbase::agrees_with_table(*table, *expr, *file, &agrees, &error)) {
      report_failure("i4open", path, error);
      return -1;
    }
    if (!agrees) {
      // Left by a killed process, or behind its table: rebuilt from the
      // table's records.
      bool unique = layout.unique;
      file.reset();
      file =
          dbase::build_file(*table, *expr, unique, path, true, dbase::OnRollback::kRebuild, &error);
      if (!file) {
        report_failure("i4open", path, "rebuilding the index: " + error);
        return -1;
      }
    }
    return dbase::add_index(*table, path, std::move(expr), std::move(file), "i4open");
  });
}

std::int16_t i4index(const char* name, const char* expr_text, std::int16_t unique,
                     std::int16_t safety) {
  std::string path;
  CallSite site{"i4index", name ? name : ""};
  bool built = false;
  std::int16_t ref = guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    if (!dbase::form_name("i4index", name, &path)) return -1;
    site.file = path.c_str();
    dbase::Table* table = dbase::selected_table();
    if (table == nullptr) {
      report_failure("i4index", path, "no table selected");
      return -1;
    }
    if (dbase::find_open(*table, path) != nullptr) {
      report_failure("i4index", path, "the index is open");
      return -1;
    }
    std::string error;
    if (!dbase::enter_directory(path, &error)) {
      report_failure("i4index", path, error);
      return -1;
    }
    const bool taken = dbase::index_name_taken(path);
    if (safety != 0 && taken) {
      report_failure("i4index", path, "file exists");
      return -1;
    }
    if (dbase::changed_in_run(path)) {
      report_failure("i4index", path, "the index was changed in this run");
      return -1;
    }
    auto expr =
        dbase::KeyExpr::compile(expr_text ? expr_text : "", dbase::expr_fields(*table), &error);
    if (!expr) {
      report_failure("i4index", path, error);
      return -1;
    }
    auto file =
        dbase::build_file(*table, *expr, unique != 0, path, safety == 0 || dbase::file_exists(path),
                          taken ? dbase::OnRollback::kKeep : dbase::OnRollback::kRemove, &error);
    if (!file) {
      report_failure("i4index", path, error);
      return -1;
    }
    built = true;
    return dbase::add_index(*table, path, std::move(expr), std::move(file), "i4index");
  });
  // A build that could not be registered leaves no file.
  if (ref < 0 && built) dbase::abandon_temporary(path);
  return ref;
}

std::int16_t i4ref(const char* name) {
  CallSite site{"i4ref", name ? name : ""};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    dbase::Table* table = dbase::selected_table();
    std::string path;
    if (table == nullptr || !dbase::form_file_name(name, ".NDX", &path)) return -1;
    Index* index = dbase::find_open(*table, path);
    return index ? index->ref : -1;
  });
}

std::int16_t i4select(std::int16_t ref) {
  dbase::Table* table = dbase::selected_table();
  if (table == nullptr) return -1;
  auto it = dbase::open_indexes.find(ref);
  if (it == dbase::open_indexes.end() || it->second->table != table) return -1;
  table->selected_index = it->second;
  return 0;
}

std::int16_t i4close(std::int16_t ref) {
  CallSite site{"i4close"};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    auto it = dbase::open_indexes.find(ref);
    if (it == dbase::open_indexes.end()) {
      report_failure("i4close", "index reference " + std::to_string(ref), "not an open index");
      return -1;
    }
    return dbase::close_index(it->second, true, "i4close") ? 0 : -1;
  });
}

std::int16_t d4seek_str(const char* key) {
  CallSite site{"d4seek_str"};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    dbase::Table* table = dbase::selected_table();
    if (table == nullptr) {
      report_failure("d4seek_str", "", "no table selected");
      return -1;
    }
    site.file = table->path().c_str();
    Index* index = table->selected_index;
    if (index == nullptr) {
      report_failure("d4seek_str", table->path(), "no index selected");
      return -1;
    }
    site.file = index->path.c_str();
    const char* text = key ? key : "";
    const dbase::NdxLayout& layout = index->file->layout();
    // The probe in fixed room: a seek takes no memory of its own.
    char probe[dbase::ndx::kMaxKeyLength];
    std::memset(probe, ' ', sizeof probe);
    int length;
    if (layout.numeric) {
      double value;
      if (!dbase::parse_number(text, &value)) return 1;
      dbase::put_double(reinterpret_cast<unsigned char*>(probe), value);
      length = layout.key_length;
    } else {
      length = static_cast<int>(
          std::min<std::size_t>(std::strlen(text), static_cast<std::size_t>(layout.key_length)));
      std::memcpy(probe, text, static_cast<std::size_t>(length));
    }
    std::string error;
    std::uint32_t recno = 0;
    // Entries beyond the table's records (a table cut short by a crash) are
    // passed over rather than trusted.
    int found = index->file->seek(probe, length, &recno, &error,
                                  static_cast<std::uint32_t>(table->record_count()));
    if (found < 0) {
      report_failure("d4seek_str", index->path, error);
      return -1;
    }
    if (found == 0) return 1;
    return table->go(static_cast<std::int32_t>(recno)) == 0 ? 0 : -1;
  });
}
