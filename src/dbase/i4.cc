// The i4 calls and d4seek_str: argument checks, reports and guards over
// the session (session.h), which keeps each table's open indexes; an index
// (index.h) joins an .NDX file (ndx.h) to its table and its compiled key
// expression (expr.h). The upkeep on d4append is the session's.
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
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbase/d4.h"
#include "dbase/dbf_table.h"
#include "dbase/expr.h"
#include "dbase/file_io.h"
#include "dbase/file_name.h"
#include "dbase/index.h"
#include "dbase/journal.h"
#include "dbase/ndx.h"
#include "dbase/report.h"
#include "dbase/session.h"

namespace dbase {
namespace {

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
    dbase::OpenTable* table = dbase::selected_table();
    if (table == nullptr) {
      report_failure("i4open", path, "no table selected");
      return -1;
    }
    if (Index* open = dbase::find_index(*table, path)) return open->ref;

    std::string error;
    if (!dbase::enter_directory(path, &error)) {
      report_failure("i4open", path, error);
      return -1;
    }
    bool made = false;
    std::unique_ptr<dbase::File> opened = dbase::open_current(path, &made, &error);
    auto file = opened ? dbase::NdxFile::open(std::move(opened), &error) : nullptr;
    if (!file) {
      report_failure("i4open", path, error);
      return -1;
    }
    const dbase::NdxLayout& layout = file->layout();
    auto expr = dbase::KeyExpr::compile(layout.expression, dbase::key_fields(*table), &error);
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
        !dbase::agrees_with_table(*table->dbf, *expr, *file, &agrees, &error)) {
      report_failure("i4open", path, error);
      return -1;
    }
    if (!agrees) {
      // Left by a killed process, or behind its table: rebuilt from the
      // table's records.
      bool unique = layout.unique;
      file.reset();
      file = dbase::build_index_file(*table->dbf, *expr, unique, path, true,
                                     dbase::OnRollback::kRebuild, &error);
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
    dbase::OpenTable* table = dbase::selected_table();
    if (table == nullptr) {
      report_failure("i4index", path, "no table selected");
      return -1;
    }
    if (dbase::find_index(*table, path) != nullptr) {
      report_failure("i4index", path, "the index is open");
      return -1;
    }
    std::string error;
    if (!dbase::enter_directory(path, &error)) {
      report_failure("i4index", path, error);
      return -1;
    }
    bool exists = false;
    const bool taken = dbase::index_name_taken(path, &exists);
    if (safety != 0 && taken) {
      report_failure("i4index", path, "file exists");
      return -1;
    }
    if (dbase::changed_in_run(path)) {
      report_failure("i4index", path, "the index was changed in this run");
      return -1;
    }
    auto expr =
        dbase::KeyExpr::compile(expr_text ? expr_text : "", dbase::key_fields(*table), &error);
    if (!expr) {
      report_failure("i4index", path, error);
      return -1;
    }
    auto file = dbase::build_index_file(
        *table->dbf, *expr, unique != 0, path, safety == 0 || exists,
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
    dbase::OpenTable* table = dbase::selected_table();
    if (table == nullptr || name == nullptr) return -1;
    // Callers ask for one of a table's few indexes before every search: the
    // names found lately are compared as given (the last found first)
    // before the name rules form one.
    for (int i = 0; i < table->ref_count; ++i) {
      if (std::strcmp(table->ref_name[i].c_str(), name) != 0) continue;
      Index* index = table->ref_index[i];
      if (i != 0) {
        std::swap(table->ref_name[0], table->ref_name[i]);
        std::swap(table->ref_index[0], table->ref_index[i]);
      }
      return index->ref;
    }
    std::string path;
    if (!dbase::form_file_name(name, ".NDX", &path)) return -1;
    Index* index = dbase::find_index(*table, path);
    if (index == nullptr) return -1;
    // The new name goes first; the least lately found makes room.
    const int last = std::min(table->ref_count, dbase::OpenTable::kRefNames - 1);
    table->ref_name[last] = name;
    for (int i = last; i > 0; --i) {
      std::swap(table->ref_name[i], table->ref_name[i - 1]);
      table->ref_index[i] = table->ref_index[i - 1];
    }
    table->ref_index[0] = index;
    if (table->ref_count < dbase::OpenTable::kRefNames) ++table->ref_count;
    return index->ref;
  });
}

namespace {

// i4select of a reference beyond the session's direct ones.
[[gnu::noinline]] std::int16_t select_other_index(std::int16_t ref) {
  dbase::OpenTable* table = dbase::selected_table();
  if (table == nullptr) return -1;
  Index* index = dbase::index_of_ref(ref);
  if (index == nullptr || index->table != table) return -1;
  table->selected_index = index;
  return 0;
}

}  // namespace

std::int16_t i4select(std::int16_t ref) {
  // Callers select an index before nearly every search: a direct
  // reference is looked up in line, the rest out of line. An index always
  // has its table, so with no table selected none is its table's.
  if (ref < 0 || ref >= dbase::session_detail::kDirectRefs) return select_other_index(ref);
  Index* index = dbase::session_detail::direct_refs[ref];
  dbase::OpenTable* table = dbase::selected_table();
  if (index == nullptr || index->table != table) return -1;
  table->selected_index = index;
  return 0;
}

std::int16_t i4seek_copy() {
  dbase::OpenTable* table = dbase::selected_table();
  if (table == nullptr || table->selected_index == nullptr) return -1;
  table->selected_index->want_copy(true);
  table->copies = true;
  return 0;
}

std::int16_t i4close(std::int16_t ref) {
  CallSite site{"i4close"};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    Index* index = dbase::index_of_ref(ref);
    if (index == nullptr) {
      report_failure("i4close", "index reference " + std::to_string(ref), "not an open index");
      return -1;
    }
    return dbase::close_index(index, true, "i4close") ? 0 : -1;
  });
}

namespace {

// The cause of a failed seek in its file: one string for every seek, so
// that a seek makes none of its own. Empty at every seek's start, as a
// string of its own would be: emptied after each report, also one that
// throws.
std::string seek_error;
struct EmptySeekError {
  ~EmptySeekError() { seek_error.clear(); }
};

// The table a seek found selected: an exception out of the seek is
// reported under its selected index's file name (its own when it has
// none selected), as every report of the call; a failed search of the
// file, under the index's. Kept here rather than in the call's frame, so
// that the seek keeps it in a register; and the seek's index is its
// selected one, which no step of the seek changes, so that the seek keeps
// no register for it across the search.
const dbase::OpenTable* seek_table = nullptr;

// A seek's failed search of its file (the selected index of seek_table):
// reported (the cause in seek_error), and the string emptied.
[[gnu::noinline, gnu::cold]] std::int16_t seek_failed(const char* call) {
  EmptySeekError emptied;
  report_failure(call, seek_table->selected_index->path, seek_error);
  return -1;
}

// A seek with no table selected, or no index of it selected: reported.
[[gnu::noinline, gnu::cold]] std::int16_t seek_refused(const char* call,
                                                       const dbase::OpenTable* table) {
  if (table == nullptr) {
    report_failure(call, "", "no table selected");
  } else {
    report_failure(call, table->dbf->path(), "no index selected");
  }
  return -1;
}

// The found record read into the buffer (kLoad) or not: seek_key's end.
template <bool kLoad>
std::int16_t seek_found(const char* call, dbase::OpenTable* table, int found,
                        const std::uint32_t* recno) {
  if (found == 0) return 1;
  if (!kLoad) return 0;
  return table->dbf->go(static_cast<std::int32_t>(*recno), call) == 0 ? 0 : -1;
}

// seek_key of a numeric index, or of one whose seeks its copy of the
// entries answers (i4seek_copy): the key's text is a number to make the
// key of, or the copy is asked first. Out of line, so that the plain
// search of a character index in its file saves no registers for these.
template <bool kLoad>
[[gnu::noinline]] std::int16_t seek_other(const char* call, dbase::OpenTable* table, Index* index,
                                          const char* text, int length) {
  const dbase::NdxLayout& layout = index->file->layout();
  // A seek reads the probe's first `length` bytes alone: a number's key is
  // made in fixed room (a seek takes no memory of its own).
  char number_key[dbase::ndx::kNumericKeyLength];
  const char* probe = text;
  if (layout.numeric) {
    double value;
    if (!dbase::parse_number(text, &value)) return 1;
    dbase::put_double(reinterpret_cast<unsigned char*>(number_key), value);
    probe = number_key;
    length = layout.key_length;
  }
  std::uint32_t recno = 0;
  const auto max_recno = static_cast<std::uint32_t>(table->dbf->record_count());
  int found = index->copy_wanted && !layout.numeric
                  ? dbase::seek_copy(*index, probe, length, max_recno, &recno)
                  : -1;
  if (found < 0) {
    found = index->file->seek(probe, length, &recno, &seek_error, max_recno);
    if (found < 0) return seek_failed(call);
  }
  return seek_found<kLoad>(call, table, found, &recno);
}

// d4seek_str, and with `kLoad` false i4seek_has: the same seek, the found
// record read into the buffer or not. With `kCounted`, the caller has
// counted the key's `counted` characters (none a NUL), so a text key is
// not measured again. One of each, so that each keeps its guarded body in
// line: every search of the program makes one. A text is sought where it
// is, in the index's file; the rest is seek_other's.
template <bool kLoad, bool kCounted>
[[gnu::always_inline]] inline std::int16_t seek_body(const char* call, dbase::OpenTable* table,
                                                     const char* key, std::size_t counted) {
  if (table == nullptr) return seek_refused(call, table);
  Index* index = table->selected_index;
  if (index == nullptr) return seek_refused(call, table);
  const char* text = key ? key : "";
  const dbase::NdxLayout& layout = index->file->layout();
  const auto key_length = static_cast<std::size_t>(layout.key_length);
  const int length = static_cast<int>(kCounted ? (counted < key_length ? counted : key_length)
                                               : strnlen(text, key_length));
  if (index->seeks_other) return seek_other<kLoad>(call, table, index, text, length);
  // Entries beyond the table's records (a table cut short by a crash) are
  // passed over rather than trusted. The record number is set when the key
  // is found, and read only then.
  std::uint32_t recno;
  const int found = index->file->seek(text, length, &recno, &seek_error,
                                      static_cast<std::uint32_t>(table->dbf->record_count()));
  if (found < 0) return seek_failed(call);
  return seek_found<kLoad>(call, table, found, &recno);
}

[[gnu::noinline, gnu::cold]] CallSite seek_site(const char* call) {
  const dbase::OpenTable* table = seek_table;
  if (table == nullptr) return CallSite{call};
  if (table->selected_index == nullptr) return CallSite{call, table->dbf->path().c_str()};
  return CallSite{call, table->selected_index->path.c_str()};
}

// d4seek_str, and with `kLoad` false i4seek_has: the same seek, the found
// record read into the buffer or not. With `kCounted`, the caller has
// counted the key's `counted` characters (none a NUL), so a text key is
// not measured again. One of each, so that each keeps its body in line:
// every search of the program makes one. A text is sought where it is, in
// the index's file; the rest is seek_other's. The guard of guard_call
// written out, so that the call makes its site only when an exception
// comes.
template <bool kLoad, bool kCounted>
std::int16_t seek_key(const char* call, const char* key, std::size_t counted = 0) {
  dbase::OpenTable* const table = dbase::selected_table();
  seek_table = table;
  try {
    return seek_body<kLoad, kCounted>(call, table, key, counted);
  } catch (const std::bad_alloc&) {
    dbase::report_out_of_memory(seek_site(call));
  } catch (const std::exception& e) {
    dbase::report_exception(seek_site(call), e);
  }
  return -1;
}

}  // namespace

std::int16_t d4seek_str(const char* key) { return seek_key<true, false>("d4seek_str", key); }

std::int16_t i4seek_has(const char* key) { return seek_key<false, false>("i4seek_has", key); }

std::int16_t d4seek_str(const char* key, std::size_t length) {
  if (key == nullptr) return seek_key<true, false>("d4seek_str", key);
  return seek_key<true, true>("d4seek_str", key, length);
}

std::int16_t i4seek_has(const char* key, std::size_t length) {
  if (key == nullptr) return seek_key<false, false>("i4seek_has", key);
  return seek_key<false, true>("i4seek_has", key, length);
}
