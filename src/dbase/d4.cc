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
#include "dbase/table.h"

namespace dbase {
namespace {

// A field reference is the table reference times kFieldSlots plus the
// field's index, so that it names its table whichever table is selected.
constexpr std::int32_t kFieldSlots = 4096;
static_assert(kFieldSlots > dbf::kMaxFields, "a field index must fit its slot");

std::map<std::int16_t, std::unique_ptr<DbfTable>> open_tables;
DbfTable* selected = nullptr;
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
    if (entry.second->path() == path) return true;
  }
  return false;
}

std::int16_t add_table(const char* call, std::unique_ptr<DbfTable> table) {
  std::int16_t ref = new_ref();
  if (ref < 0) {
    report_failure(call, table->path(), "too many open tables");
    return -1;
  }
  selected = table.get();
  open_tables[ref] = std::move(table);
  return ref;
}

// Flushes and closes one table with its indexes. The table's records are
// written before its indexes are flushed, so that an index never counts a
// record that the table might lack.
bool close_table(const char* call, std::int16_t ref) {
  DbfTable* table = open_tables[ref].get();
  std::string error;
  bool ok = table->flush(&error);
  if (!ok) report_failure(call, table->path(), error);
  if (!indexes_close_all(*table)) ok = false;
  if (ok && !table->close(&error)) {
    report_failure(call, table->path(), error);
    ok = false;
  }
  if (selected == table) selected = nullptr;
  open_tables.erase(ref);
  return ok;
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
  if (ref >= kFieldSlots) {
    auto it = open_tables.find(static_cast<std::int16_t>(ref / kFieldSlots));
    if (ref / kFieldSlots <= INT16_MAX && it != open_tables.end()) {
      auto index = static_cast<std::size_t>(ref % kFieldSlots);
      DbfTable* table = it->second.get();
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
  report_failure(call, f.table->path(), cause);
  f.table->refused_value = cause;
  return -1;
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

std::int16_t d4init() { return 0; }

std::int16_t d4use(const char* name) {
  std::string path;
  if (!dbase::form_file_name(name, ".DBF", &path)) {
    report_failure("d4use", path, "no file name");
    return -1;
  }
  if (dbase::is_open(path)) {
    report_failure("d4use", path, "already open");
    return -1;
  }
  std::string error;
  std::unique_ptr<DbfTable> table = DbfTable::open(path, &error);
  if (!table) {
    report_failure("d4use", path, error);
    return -1;
  }
  return dbase::add_table("d4use", std::move(table));
}

std::int16_t d4create(const char* name, std::int16_t count, const FIELD* fields,
                      std::int16_t safety) {
  std::string path;
  if (!dbase::form_file_name(name, ".DBF", &path)) {
    report_failure("d4create", path, "no file name");
    return -1;
  }
  if (count < 0 || (count > 0 && fields == nullptr)) {
    report_failure("d4create", path, "bad field list");
    return -1;
  }
  std::vector<dbase::FieldDesc> descs;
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
  std::unique_ptr<DbfTable> table = DbfTable::create(path, descs, safety != 0, &error);
  if (!table) {
    report_failure("d4create", path, error);
    return -1;
  }
  return dbase::add_table("d4create", std::move(table));
}

std::int16_t d4select(std::int16_t ref) {
  auto it = dbase::open_tables.find(ref);
  if (it == dbase::open_tables.end()) {
    report_failure("d4select", "table reference " + std::to_string(ref), "not an open table");
    return -1;
  }
  dbase::selected = it->second.get();
  return 0;
}

std::int16_t d4go(std::int32_t recno) {
  if (dbase::selected == nullptr) {
    report_failure("d4go", "", "no table selected");
    return -1;
  }
  return dbase::selected->go(recno);
}

std::int16_t d4append() {
  DbfTable* table = dbase::selected;
  if (table == nullptr) {
    report_failure("d4append", "", "no table selected");
    return -1;
  }
  std::string error;
  if (!table->append(&error)) {
    report_failure("d4append", table->path(), error);
    return -1;
  }
  if (!dbase::indexes_add(*table, table->record_buffer(), table->record_count())) return -1;
  return 0;
}

std::int16_t d4close() {
  if (dbase::selected == nullptr) {
    report_failure("d4close", "", "no table selected");
    return -1;
  }
  return dbase::close_table("d4close", dbase::ref_of(dbase::selected)) ? 0 : -1;
}

std::int16_t d4close_all() {
  bool ok = true;
  while (!dbase::open_tables.empty()) {
    if (!dbase::close_table("d4close_all", dbase::open_tables.begin()->first)) ok = false;
  }
  dbase::selected = nullptr;
  return ok ? 0 : -1;
}

std::int32_t f4ref(const char* name) {
  DbfTable* table = dbase::selected;
  if (table == nullptr) {
    report_failure("f4ref", name ? name : "", "no table selected");
    return -1;
  }
  std::string wanted = name ? name : "";
  while (!wanted.empty() && wanted.back() == ' ') wanted.pop_back();
  for (char& c : wanted) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const auto& fields = table->fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (wanted == fields[i].name) {
      return static_cast<std::int32_t>(dbase::ref_of(table)) * dbase::kFieldSlots +
             static_cast<std::int32_t>(i);
    }
  }
  report_failure("f4ref", table->path(), "no field \"" + wanted + "\"");
  return -1;
}

char* f4str(std::int32_t ref) {
  FieldRef f;
  if (!dbase::resolve("f4str", ref, &f)) {
    dbase::f4str_buffer[0] = '\0';
    return dbase::f4str_buffer;
  }
  std::memcpy(dbase::f4str_buffer, f.bytes, f.field->width);
  dbase::f4str_buffer[f.field->width] = '\0';
  return dbase::f4str_buffer;
}

char f4char(std::int32_t ref) {
  FieldRef f;
  if (!dbase::resolve("f4char", ref, &f)) return '\0';
  return f.bytes[0];
}

std::int16_t f4int(std::int32_t ref) {
  FieldRef f;
  if (!dbase::resolve("f4int", ref, &f)) return -1;
  std::int64_t v = dbase::parse_integer(f.bytes, f.field->width);
  if (v > INT16_MAX) return INT16_MAX;
  if (v < INT16_MIN) return INT16_MIN;
  return static_cast<std::int16_t>(v);
}

std::int32_t f4long(std::int32_t ref) {
  FieldRef f;
  if (!dbase::resolve("f4long", ref, &f)) return -1;
  std::int64_t v = dbase::parse_integer(f.bytes, f.field->width);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

std::int16_t f4r_str(std::int32_t ref, const char* text) {
  FieldRef f;
  if (!dbase::resolve("f4r_str", ref, &f)) return -1;
  if (text == nullptr) text = "";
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
}

std::int16_t f4r_char(std::int32_t ref, char c) {
  FieldRef f;
  if (!dbase::resolve("f4r_char", ref, &f)) return -1;
  // Logical fields take any byte: the dictionary keeps raw 0 and 1 there.
  if (f.field->type != 'C' && f.field->type != 'L') {
    return dbase::refuse("f4r_char", f,
                         "a single character is not a value for " + dbase::field_label(f) +
                             " (type " + f.field->type + ")");
  }
  std::memset(f.bytes, ' ', f.field->width);
  f.bytes[0] = c;
  return 0;
}

namespace {

std::int16_t store_number(const char* call, std::int32_t ref, std::int64_t value) {
  FieldRef f;
  if (!dbase::resolve(call, ref, &f)) return -1;
  char type = f.field->type;
  if (type != 'N' && type != 'F' && type != 'C') {
    return dbase::refuse(
        call, f, "a number is not a value for " + dbase::field_label(f) + " (type " + type + ")");
  }
  std::string error;
  if (!dbase::format_number(*f.field, value, f.bytes, &error)) return dbase::refuse(call, f, error);
  return 0;
}

}  // namespace

std::int16_t f4r_int(std::int32_t ref, std::int16_t value) {
  return store_number("f4r_int", ref, value);
}

std::int16_t f4r_long(std::int32_t ref, std::int32_t value) {
  return store_number("f4r_long", ref, value);
}

void d4set_io_hook(void (*hook)()) { dbase::set_io_hook(hook); }
