// The d4 and f4 calls: the open tables, the selected table, field
// references and the field values of record buffers. The i4 calls live in
// i4.cc and reach the tables through table.h.
#include "dbase/d4.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "dbase/dbf_format.h"
#include "dbase/dbf_table.h"
#include "dbase/field.h"
#include "dbase/file_io.h"
#include "dbase/file_name.h"
#include "dbase/journal.h"
#include "dbase/table.h"

namespace dbase {
namespace {

// A field reference is the table reference times kFieldSlots plus the
// field's index, so that it names its table whichever table is selected.
constexpr std::int32_t kFieldSlots = 4096;
static_assert(kFieldSlots > dbf::kMaxFields, "a field index must fit its slot");

std::map<std::int16_t, std::unique_ptr<DbfTable>> open_tables;
DbfTable* selected = nullptr;
// The table of the last field reference resolved (f4 calls come in runs on
// one table); cleared when a table is closed.
std::int16_t resolved_ref = 0;
DbfTable* resolved_table = nullptr;
std::int16_t next_ref = 1;

// A new table reference: counts up from 1 and, after 32767, starts again
// at the lowest one that is free.
std::int16_t new_ref() {
  for (int tries = 0; tries < 32767; ++tries) {
    std::int16_t ref = next_ref;
    next_ref = next_ref == INT16_MAX ? 1 : static_cast<std::int16_t>(next_ref + 1);
    if (open_tables.count(ref) == 0) return ref;
  }
  return -1;
}

std::int16_t ref_of(const DbfTable* table) {
  for (const auto& entry : open_tables) {
    if (entry.second.get() == table) return entry.first;
  }
  return -1;
}

bool is_open(const std::string& path) {
  for (const auto& entry : open_tables) {
    if (entry.second && entry.second->path() == path) return true;
  }
  return false;
}

// Opens or creates a table through `make` into a reference taken first, so
// that once the table exists nothing is left that could fail: a table is
// either open, registered and selected, or not made at all (a failed
// `make`, which cleans up after itself, or a failed allocation before it).
template <typename Make>
std::int16_t add_table(const char* call, const std::string& path, Make&& make) {
  std::int16_t ref = new_ref();
  if (ref < 0) {
    report_failure(call, path, "too many open tables");
    return -1;
  }
  auto slot = open_tables.emplace(ref, nullptr).first;
  std::unique_ptr<DbfTable> table;
  try {
    table = make();
  } catch (...) {
    open_tables.erase(slot);
    throw;
  }
  if (!table) {
    open_tables.erase(slot);
    return -1;
  }
  selected = table.get();
  slot->second = std::move(table);
  return ref;
}

// Flushes and closes one table with its indexes, and releases it and them
// whatever fails on the way (an index not flushed keeps its
// unfinished-changes mark and is rebuilt when next opened). The table's
// records are written before its indexes are flushed, so that an index
// never counts a record that the table might lack. Lets no exception out.
bool close_table(const char* call, std::int16_t ref) {
  auto it = open_tables.find(ref);
  DbfTable* table = it->second.get();
  CallSite site{call, table->path().c_str()};
  bool ok = guard_call(site, false, [&] {
    std::string error;
    bool flushed = table->flush(&error);
    if (!flushed) report_failure(call, table->path(), error);
    // Indexes of a table whose records did not all reach it are not
    // flushed: they keep their marks and are rebuilt from it.
    if (flushed && !indexes_close_all(*table)) flushed = false;
    if (flushed && !table->close(&error)) {
      report_failure(call, table->path(), error);
      flushed = false;
    }
    return flushed;
  });
  table->indexes.clear();  // those left by a failure, closed without flushing
  table->selected_index = nullptr;
  if (selected == table) selected = nullptr;
  if (resolved_table == table) resolved_table = nullptr;
  open_tables.erase(it);
  return ok;
}

// Before the first change to a guarded file (journal.h): every open table,
// memo file and index that is guarded and not yet covered gets its cover
// in one batch, so that a run over tables opened together syncs the
// journal once. False when that failed (reported).
bool protect_changes(const char* call, const DbfTable& table) {
  if (!table.needs_protection() && !indexes_need_protection(table)) return true;
  std::vector<Protection> batch;
  for (const auto& entry : open_tables) {
    if (!entry.second) continue;  // being made
    entry.second->protection(&batch);
    indexes_protection(*entry.second, &batch);
  }
  std::string error;
  if (protect(batch, &error)) return true;
  report_failure(call, table.path(), error);
  return false;
}

struct FieldRef {
  DbfTable* table;
  std::size_t index;
  const FieldDesc* field;
  char* bytes;  // the field in the table's record buffer
};

// Resolves a field reference; reports and returns false when it names no
// field of an open table.
bool resolve(const char* call, std::int32_t ref, FieldRef* out) {
  if (ref >= kFieldSlots && ref / kFieldSlots <= INT16_MAX) {
    auto table_ref = static_cast<std::int16_t>(ref / kFieldSlots);
    DbfTable* table =
        resolved_table != nullptr && resolved_ref == table_ref ? resolved_table : nullptr;
    if (table == nullptr) {
      auto it = open_tables.find(table_ref);
      if (it != open_tables.end()) table = it->second.get();
    }
    if (table != nullptr) {
      resolved_ref = table_ref;
      resolved_table = table;
      auto index = static_cast<std::size_t>(ref % kFieldSlots);
      if (index < table->fields().size()) {
        out->table = table;
        out->index = index;
        out->field = &table->fields()[index];
        out->bytes = table->record_buffer() + out->field->offset;
        return true;
      }
    }
  }
  report_failure(call, "field reference " + std::to_string(ref), "not a field of an open table");
  return false;
}

// A value refused by an f4r_ call: reported, and the table's next append
// fails.
std::int16_t refuse(const char* call, const FieldRef& f, const std::string& cause) {
  f.table->value_refused = true;
  report_failure(call, f.table->path(), cause);
  f.table->refused_value = cause;
  return -1;
}

// An f4r_ call: the field is resolved, then `body` stores the value. A
// store that fails by an exception (out of memory) refuses the value like
// any other: the field keeps its value and the table's next append fails.
template <typename Body>
std::int16_t assign(const char* call, std::int32_t ref, Body&& body) {
  CallSite site{call};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    FieldRef f;
    if (!resolve(call, ref, &f)) return -1;
    site.file = f.table->path().c_str();
    try {
      return body(f);
    } catch (...) {
      f.table->value_refused = true;
      throw;
    }
  });
}

std::string field_label(const FieldRef& f) { return std::string("field ") + f.field->name; }

bool blank(const char* text) { return text[std::strspn(text, " ")] == '\0'; }

char f4str_buffer[256];

}  // namespace

Table* selected_table() { return selected; }

}  // namespace dbase

using dbase::DbfTable;
using dbase::FieldRef;
using dbase::report_failure;

using dbase::CallSite;
using dbase::guard_call;

std::int16_t d4init() { return 0; }

std::int16_t d4use(const char* name) {
  std::string path;
  CallSite site{"d4use", name ? name : ""};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    if (!dbase::form_file_name(name, ".DBF", &path)) {
      report_failure("d4use", path, "no file name");
      return -1;
    }
    site.file = path.c_str();
    if (dbase::is_open(path)) {
      report_failure("d4use", path, "already open");
      return -1;
    }
    std::string error;
    if (!dbase::enter_directory(path, &error)) {
      report_failure("d4use", path, error);
      return -1;
    }
    return dbase::add_table("d4use", path, [&]() -> std::unique_ptr<DbfTable> {
      std::unique_ptr<DbfTable> table = DbfTable::open(path, &error);
      if (!table) report_failure("d4use", path, error);
      return table;
    });
  });
}

std::int16_t d4create(const char* name, std::int16_t count, const FIELD* fields,
                      std::int16_t safety) {
  std::string path;
  CallSite site{"d4create", name ? name : ""};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    if (!dbase::form_file_name(name, ".DBF", &path)) {
      report_failure("d4create", path, "no file name");
      return -1;
    }
    site.file = path.c_str();
    if (count < 0 || (count > 0 && fields == nullptr)) {
      report_failure("d4create", path, "bad field list");
      return -1;
    }
    std::vector<dbase::FieldDesc> descs;
    descs.reserve(static_cast<std::size_t>(count));
    for (std::int16_t i = 0; i < count; ++i) {
      dbase::FieldDesc d{};
      std::memcpy(d.name, fields[i].name, sizeof d.name);
      d.type = fields[i].type;
      d.width = fields[i].width;
      d.decimals = fields[i].decimals;
      std::string error;
      if (!dbase::check_field(&d, true, &error)) {
        report_failure("d4create", path, "field " + std::to_string(i + 1) + ": " + error);
        return -1;
      }
      descs.push_back(d);
    }
    std::string error;
    if (!dbase::check_fields(&descs, &error)) {
      report_failure("d4create", path, error);
      return -1;
    }
    if (dbase::is_open(path)) {
      report_failure("d4create", path, "the table is open");
      return -1;
    }
    if (!dbase::enter_directory(path, &error)) {
      report_failure("d4create", path, error);
      return -1;
    }
    return dbase::add_table("d4create", path, [&]() -> std::unique_ptr<DbfTable> {
      std::unique_ptr<DbfTable> table = DbfTable::create(path, descs, safety != 0, &error);
      if (!table) report_failure("d4create", path, error);
      return table;
    });
  });
}

std::int16_t d4select(std::int16_t ref) {
  CallSite site{"d4select"};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    auto it = dbase::open_tables.find(ref);
    if (it == dbase::open_tables.end()) {
      report_failure("d4select", "table reference " + std::to_string(ref), "not an open table");
      return -1;
    }
    dbase::selected = it->second.get();
    return 0;
  });
}

std::int16_t d4go(std::int32_t recno) {
  CallSite site{"d4go"};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    if (dbase::selected == nullptr) {
      report_failure("d4go", "", "no table selected");
      return -1;
    }
    site.file = dbase::selected->path().c_str();
    return dbase::selected->go(recno);
  });
}

// All or nothing: the record's keys are made and every open index is made
// ready for them (which may fail without changing anything) before the
// record goes into the table; after that only a failed write can stop the
// inserts, and an index left so keeps its unfinished-changes mark and is
// rebuilt from the table when next opened.
std::int16_t d4append() {
  CallSite site{"d4append"};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    DbfTable* table = dbase::selected;
    if (table == nullptr) {
      report_failure("d4append", "", "no table selected");
      return -1;
    }
    site.file = table->path().c_str();
    std::string error;
    if (!table->can_append(&error)) {
      report_failure("d4append", table->path(), error);
      return -1;
    }
    if (!dbase::protect_changes("d4append", *table)) return -1;
    table->mark_live();
    const std::int32_t recno = table->record_count() + 1;
    if (!dbase::indexes_prepare(*table, table->record_buffer(), recno)) return -1;
    if (!table->append(&error)) {
      report_failure("d4append", table->path(), error);
      return -1;
    }
    if (!dbase::indexes_add(*table, recno)) return -1;
    return 0;
  });
}

std::int16_t d4close() {
  if (dbase::selected == nullptr) {
    CallSite site{"d4close"};
    return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
      report_failure("d4close", "", "no table selected");
      return -1;
    });
  }
  return dbase::close_table("d4close", dbase::ref_of(dbase::selected)) ? 0 : -1;
}

std::int16_t d4close_all() {
  bool ok = true;
  while (!dbase::open_tables.empty()) {
    if (!dbase::close_table("d4close_all", dbase::open_tables.begin()->first)) ok = false;
  }
  dbase::selected = nullptr;
  // The run ends: committed (synced, new files named, journals removed),
  // or rolled back after a failed change (journal.h).
  CallSite site{"d4close_all"};
  if (!guard_call(site, false, [] {
        std::vector<dbase::EndReport> reports;
        bool committed = dbase::end_run(dbase::change_failed(), &reports);
        for (const dbase::EndReport& r : reports) report_failure("d4close_all", r.file, r.cause);
        return committed;
      })) {
    ok = false;
  }
  return ok ? 0 : -1;
}

std::int32_t f4ref(const char* name) {
  CallSite site{"f4ref", name ? name : ""};
  return guard_call(site, std::int32_t{-1}, [&]() -> std::int32_t {
    DbfTable* table = dbase::selected;
    if (table == nullptr) {
      report_failure("f4ref", name ? name : "", "no table selected");
      return -1;
    }
    site.file = table->path().c_str();
    // The name as the header holds it: trailing blanks cut, upper case.
    char wanted[sizeof(dbase::FieldDesc::name)];
    std::size_t len = name ? std::strlen(name) : 0;
    while (len > 0 && name[len - 1] == ' ') --len;
    if (len < sizeof wanted) {
      for (std::size_t i = 0; i < len; ++i) {
        char c = name[i];
        wanted[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      }
      wanted[len] = '\0';
      const auto& fields = table->fields();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (std::strcmp(wanted, fields[i].name) == 0) {
          return static_cast<std::int32_t>(dbase::ref_of(table)) * dbase::kFieldSlots +
                 static_cast<std::int32_t>(i);
        }
      }
    }
    std::string shown(name ? name : "", len);
    for (char& c : shown) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    report_failure("f4ref", table->path(), "no field \"" + shown + "\"");
    return -1;
  });
}

char* f4str(std::int32_t ref) {
  CallSite site{"f4str"};
  dbase::f4str_buffer[0] = '\0';
  return guard_call(site, dbase::f4str_buffer, [&]() -> char* {
    FieldRef f;
    if (!dbase::resolve("f4str", ref, &f)) return dbase::f4str_buffer;
    std::memcpy(dbase::f4str_buffer, f.bytes, f.field->width);
    dbase::f4str_buffer[f.field->width] = '\0';
    return dbase::f4str_buffer;
  });
}

char f4char(std::int32_t ref) {
  CallSite site{"f4char"};
  return guard_call(site, '\0', [&]() -> char {
    FieldRef f;
    if (!dbase::resolve("f4char", ref, &f)) return '\0';
    return f.bytes[0];
  });
}

std::int16_t f4int(std::int32_t ref) {
  CallSite site{"f4int"};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    FieldRef f;
    if (!dbase::resolve("f4int", ref, &f)) return -1;
    std::int64_t v = dbase::parse_integer(f.bytes, f.field->width);
    if (v > INT16_MAX) return INT16_MAX;
    if (v < INT16_MIN) return INT16_MIN;
    return static_cast<std::int16_t>(v);
  });
}

std::int32_t f4long(std::int32_t ref) {
  CallSite site{"f4long"};
  return guard_call(site, std::int32_t{-1}, [&]() -> std::int32_t {
    FieldRef f;
    if (!dbase::resolve("f4long", ref, &f)) return -1;
    std::int64_t v = dbase::parse_integer(f.bytes, f.field->width);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(v);
  });
}

std::int16_t f4r_str(std::int32_t ref, const char* text) {
  if (text == nullptr) text = "";
  return dbase::assign("f4r_str", ref, [&](const FieldRef& f) -> std::int16_t {
    const int width = f.field->width;
    std::string error;
    switch (f.field->type) {
      case 'N':
      case 'F':
        if (!dbase::format_number_text(*f.field, text, f.bytes, &error)) {
          return dbase::refuse("f4r_str", f, error);
        }
        return 0;
      case 'D':
        if (!dbase::valid_date_text(text)) {
          return dbase::refuse(
              "f4r_str", f,
              "\"" + std::string(text) + "\" is not a date for " + dbase::field_label(f));
        }
        break;
      case 'L':
        if (!dbase::blank(text) &&
            (text[1] != '\0' || std::strchr("TFYNtfyn?", text[0]) == nullptr)) {
          return dbase::refuse(
              "f4r_str", f,
              "\"" + std::string(text) + "\" is not a logical for " + dbase::field_label(f));
        }
        break;
      case 'M':
        if (std::strchr(text, static_cast<char>(dbase::dbt::kMemoEnd)) != nullptr) {
          return dbase::refuse("f4r_str", f,
                               "memo text for " + dbase::field_label(f) + " holds a 0x1A byte");
        }
        f.table->set_memo_text(f.index, text);
        return 0;
      default:
        break;
    }
    std::size_t len = strnlen(text, static_cast<std::size_t>(width));
    std::memset(f.bytes, ' ', width);
    std::memcpy(f.bytes, text, len);
    return 0;
  });
}

std::int16_t f4r_char(std::int32_t ref, char c) {
  return dbase::assign("f4r_char", ref, [&](const FieldRef& f) -> std::int16_t {
    // Logical fields take any byte: the dictionary keeps raw 0 and 1 there.
    if (f.field->type != 'C' && f.field->type != 'L') {
      return dbase::refuse("f4r_char", f,
                           "a single character is not a value for " + dbase::field_label(f) +
                               " (type " + f.field->type + ")");
    }
    std::memset(f.bytes, ' ', f.field->width);
    f.bytes[0] = c;
    return 0;
  });
}

namespace {

std::int16_t store_number(const char* call, std::int32_t ref, std::int64_t value) {
  return dbase::assign(call, ref, [&](const FieldRef& f) -> std::int16_t {
    char type = f.field->type;
    if (type != 'N' && type != 'F' && type != 'C') {
      return dbase::refuse(
          call, f, "a number is not a value for " + dbase::field_label(f) + " (type " + type + ")");
    }
    std::string error;
    if (!dbase::format_number(*f.field, value, f.bytes, &error))
      return dbase::refuse(call, f, error);
    return 0;
  });
}

}  // namespace

std::int16_t f4r_int(std::int32_t ref, std::int16_t value) {
  return store_number("f4r_int", ref, value);
}

std::int16_t f4r_long(std::int32_t ref, std::int32_t value) {
  return store_number("f4r_long", ref, value);
}

void d4set_io_hook(void (*hook)()) { dbase::set_io_hook(hook); }
