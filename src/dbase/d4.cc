// The d4 and f4 calls: argument checks, reports and guards over the
// session (session.h), which holds the open tables; field references and
// the field values of record buffers. The i4 calls and d4seek_str are in
// i4.cc; neither face calls the other.
#include "dbase/d4.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "dbase/dbf_format.h"
#include "dbase/dbf_table.h"
#include "dbase/dir_lock.h"
#include "dbase/field.h"
#include "dbase/file_io.h"
#include "dbase/file_name.h"
#include "dbase/journal.h"
#include "dbase/report.h"
#include "dbase/session.h"
#include "dbase/short_copy.h"

namespace dbase {
namespace {

// A field reference is the table reference times kFieldSlots plus the
// field's index, so that it names its table whichever table is selected.
constexpr std::int32_t kFieldSlots = 4096;
static_assert(kFieldSlots > dbf::kMaxFields, "a field index must fit its slot");

struct FieldRef {
  DbfTable* table = nullptr;
  std::size_t index = 0;
  const FieldDesc* field = nullptr;
  char* bytes = nullptr;  // the field in the table's record buffer
};

// Reports a field reference that names no field of an open table.
[[gnu::noinline, gnu::cold]] bool unresolved(const char* call, std::int32_t ref) {
  report_failure(call, "field reference " + std::to_string(ref), "not a field of an open table");
  return false;
}

// The table of the field reference resolved last, so that the f4 calls
// that fill one table's record field by field look the table up once.
// Forgotten whenever a table is closed (d4close, d4close_all), the only
// way a table goes while the library runs.
struct LastTable {
  std::int32_t table_ref = INT32_MIN;  // none: no table or field reference is so
  // The reference of the table's first field: a field reference less
  // this, taken unsigned, is the field's index exactly when it is below
  // `count` (a reference below it wraps to beyond any count).
  std::uint32_t first_ref = 0;
  OpenTable* open = nullptr;
  const FieldSlot* slots = nullptr;
  std::size_t count = 0;
};
// 32 bytes: a switch back to a known table copies it in two moves.
static_assert(sizeof(LastTable) == 32, "a LastTable is four words");
LastTable last_table;

// The LastTable of each open table of a direct reference (session.h) that
// has been the last: d4select of a table the program switches back to
// takes it whole. An entry is forgotten with its table (`open` null: none).
LastTable known_tables[session_detail::kDirectTables];

void remember_table(std::int32_t table_ref, OpenTable* open) {
  DbfTable* table = open->dbf.get();
  last_table = {table_ref, static_cast<std::uint32_t>(table_ref) * kFieldSlots, open,
                table->slots(), table->fields().size()};
  if (table_ref >= 0 && table_ref < session_detail::kDirectTables) {
    known_tables[table_ref] = last_table;
  }
}

// Forgets the tables: one of them is closed.
void forget_tables(std::int16_t closed) {
  last_table = {};
  if (closed >= 0 && closed < session_detail::kDirectTables) known_tables[closed] = {};
}

// find_field when the table is not the last one's: looked up in the
// session, and kept as the last.
[[gnu::noinline]] bool find_table(std::int32_t table_ref) {
  if (table_ref > INT16_MAX) return false;
  OpenTable* open = table_of_ref(static_cast<std::int16_t>(table_ref));
  if (open == nullptr) return false;
  remember_table(table_ref, open);
  return true;
}

// Fills `out` with field `index` of the last table, which it has.
[[gnu::always_inline]] inline bool last_table_field(std::size_t index, FieldRef* out) {
  DbfTable* const table = last_table.open->dbf.get();
  out->table = table;
  out->index = index;
  out->field = table->fields().data() + index;
  out->bytes = last_table.slots[index].bytes;
  return true;
}

// Resolves a field reference: false when it names no field of an open
// table. Reports nothing, takes no memory and throws nothing, so that the
// stores that cannot fail run outside the guard. In line: every f4 call
// makes one.
[[gnu::always_inline]] inline bool find_field(std::int32_t ref, FieldRef* out) {
  if (ref < kFieldSlots) return false;
  const std::int32_t table_ref = ref / kFieldSlots;
  if (table_ref != last_table.table_ref && !find_table(table_ref)) return false;
  auto index = static_cast<std::size_t>(ref % kFieldSlots);
  if (index >= last_table.count) return false;
  return last_table_field(index, out);
}

// The slot of a field of the last table into `*slot`: false for any other
// reference. What the stores in line need (its bytes, width and kinds),
// with no call, so that f4r_char, f4r_int, f4r_long and f4r_str of a short
// text save no registers; every other case goes out of line.
[[gnu::always_inline]] inline bool slot_in_last(std::int32_t ref, const FieldSlot** slot) {
  const std::size_t index = static_cast<std::uint32_t>(ref) - last_table.first_ref;
  if (index >= last_table.count) return false;
  *slot = last_table.slots + index;
  return true;
}

// Resolves a field reference; reports and returns false when it names no
// field of an open table.
[[gnu::always_inline]] inline bool resolve(const char* call, std::int32_t ref, FieldRef* out) {
  return find_field(ref, out) || unresolved(call, ref);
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

bool blank(const char* text) {
  while (*text == ' ') ++text;
  return *text == '\0';
}

// Blanks `n` bytes, at most 16, without a call: 8 to 16 bytes first.
inline void fill_at_most_16_blanks(char* to, std::size_t n) {
  static constexpr char kBlanks[] = "        ";
  if (n >= 8) {
    std::memcpy(to, kBlanks, 8);
    std::memcpy(to + n - 8, kBlanks, 8);
  } else {
    dbase::copy_at_most_32(to, kBlanks, n);
  }
}

// Blanks `n` bytes: the fields and the padding after a text are mostly
// short, 8 to 16 bytes first (see copy_short).
inline void fill_blanks(char* to, std::size_t n) {
  if (n > 16) {
    std::memset(to, ' ', n);
  } else {
    fill_at_most_16_blanks(to, n);
  }
}

// The text cut to the field's width and padded with blanks.
[[gnu::always_inline]] inline void put_text(const FieldRef& f, const char* text, int width) {
  std::size_t len = strnlen(text, static_cast<std::size_t>(width));
  dbase::copy_short(f.bytes, text, len);
  fill_blanks(f.bytes + len, static_cast<std::size_t>(width) - len);
}

char f4str_buffer[256];

}  // namespace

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
    if (dbase::table_is_open(path)) {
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
    if (dbase::table_is_open(path)) {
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

namespace {

// d4select of a reference that names no open table: reported under the
// guard.
[[gnu::noinline]] std::int16_t select_unknown(std::int16_t ref) {
  CallSite site{"d4select"};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    report_failure("d4select", "table reference " + std::to_string(ref), "not an open table");
    return -1;
  });
}

// d4select of a table not known (known_tables) nor the last: looked up
// in the session. Out of line, so that the selections of the known tables
// save no registers.
[[gnu::noinline]] std::int16_t select_other(std::int16_t ref) {
  if (dbase::OpenTable* table = dbase::table_of_ref(ref)) {
    dbase::remember_table(ref, table);
    dbase::select_table(table);
    return 0;
  }
  return select_unknown(ref);
}

}  // namespace

std::int16_t d4select(std::int16_t ref) {
  // An open table is selected without the guard: the lookup takes no
  // memory and throws nothing. It becomes the last table of the f4 calls,
  // which mostly fill its record next.
  if (ref == dbase::last_table.table_ref) {
    dbase::select_table(dbase::last_table.open);
    return 0;
  }
  // A table switched back to (the program mostly switches between a few)
  // takes its LastTable whole, in line.
  if (ref >= 0 && ref < dbase::session_detail::kDirectTables) {
    const dbase::LastTable& known = dbase::known_tables[ref];
    if (known.open != nullptr) {
      dbase::last_table = known;
      dbase::select_table(known.open);
      return 0;
    }
  }
  return select_other(ref);
}

std::int16_t d4go(std::int32_t recno) {
  CallSite site{"d4go"};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    dbase::OpenTable* table = dbase::selected_table();
    if (table == nullptr) {
      report_failure("d4go", "", "no table selected");
      return -1;
    }
    site.file = table->dbf->path().c_str();
    return table->dbf->go(recno, "d4go");
  });
}

namespace {

// The cause of a failed append: one string for every append, so that an
// append makes none of its own. Empty at every append's start, as a string
// of its own would be: emptied after each report, and by d4append's guard
// whatever leaves the body.
std::string append_error;
struct EmptyAppendError {
  ~EmptyAppendError() { append_error.clear(); }
};

// An append's step that failed with its cause in append_error: reported,
// and the string emptied.
[[gnu::noinline, gnu::cold]] std::int16_t append_failed(const DbfTable& table) {
  EmptyAppendError emptied;
  report_failure("d4append", table.path(), append_error);
  return -1;
}

// d4append of no table selected.
[[gnu::noinline, gnu::cold]] std::int16_t append_unselected() {
  report_failure("d4append", "", "no table selected");
  return -1;
}

// d4append's body. In line in d4append, under its guard.
//
// All or nothing: the record's keys are made and every open index is made
// ready for them (which may fail without changing anything) before the
// record goes into the table; after that only a failed write can stop the
// inserts, and an index left so keeps its unfinished-changes mark and is
// rebuilt from the table when next opened.
[[gnu::always_inline]] inline std::int16_t append_record(dbase::OpenTable* open) {
  if (open == nullptr) return append_unselected();
  DbfTable* table = open->dbf.get();
  // The count read once: neither dropping the copies nor the journal's
  // cover changes it.
  const std::int32_t count = table->record_count();
  if (!table->can_append(count, &append_error)) return append_failed(*table);
  if (open->copies) dbase::drop_copies(*open);
  if (!dbase::protect_changes("d4append", *open)) return -1;
  // Read before the record's first byte is stored, which the compiler
  // must take as a store that may change it.
  const std::int32_t recno = count + 1;
  const char* const record = table->record_buffer();
  table->mark_live();
  // One string takes the cause of whichever step fails (each fails at
  // most once: the call ends there, or after the inserts).
  if (!dbase::prepare_keys("d4append", *open, record, recno, &append_error)) {
    append_error.clear();
    return -1;
  }
  if (!table->append(&append_error)) return append_failed(*table);
  if (!dbase::insert_keys("d4append", *open, recno, &append_error)) return -1;
  return 0;
}

// The table d4append found selected: an exception out of its body is
// reported under the table's name, as every report of the call. Kept
// here rather than in the call's frame, so that the body keeps it in a
// register.
const dbase::OpenTable* append_table = nullptr;
CallSite append_site() {
  return CallSite{"d4append", append_table != nullptr ? append_table->dbf->path().c_str() : ""};
}

}  // namespace

// The guard of guard_call written out, so that the call makes its site
// only when an exception comes.
std::int16_t d4append() {
  dbase::OpenTable* const open = dbase::selected_table();
  append_table = open;
  try {
    return append_record(open);
  } catch (const std::bad_alloc&) {
    append_error.clear();
    dbase::report_out_of_memory(append_site());
  } catch (const std::exception& e) {
    append_error.clear();
    dbase::report_exception(append_site(), e);
  } catch (...) {
    // Not the library's (the caller's I/O hook): it passes through.
    append_error.clear();
    throw;
  }
  return -1;
}

std::int16_t d4close() {
  dbase::OpenTable* table = dbase::selected_table();
  if (table == nullptr) {
    CallSite site{"d4close"};
    return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
      report_failure("d4close", "", "no table selected");
      return -1;
    });
  }
  const std::int16_t ref = dbase::ref_of(*table);
  dbase::forget_tables(ref);
  return dbase::close_table("d4close", ref) ? 0 : -1;
}

std::int16_t d4close_all() {
  bool ok = true;
  dbase::last_table = {};
  for (std::int16_t ref; (ref = dbase::any_table_ref()) >= 0;) {
    dbase::forget_tables(ref);
    if (!dbase::close_table("d4close_all", ref)) ok = false;
  }
  dbase::select_table(nullptr);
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
  // Last: every file of the run is closed and synced before another run
  // may take the directory.
  dbase::unlock_directories();
  return ok ? 0 : -1;
}

std::int16_t d4lock(const char* dir, std::int16_t wait) {
  CallSite site{"d4lock", dir ? dir : ""};
  return guard_call(site, std::int16_t{-1}, [&]() -> std::int16_t {
    if (dir == nullptr || dir[0] == '\0') {
      report_failure("d4lock", "", "no directory name");
      return -1;
    }
    std::string error;
    switch (dbase::lock_directory(dir, wait != 0, &error)) {
      case dbase::LockOutcome::kLocked:
        break;
      case dbase::LockOutcome::kBusy:
        return 1;
      case dbase::LockOutcome::kFailed:
        report_failure("d4lock", dir, error);
        return -1;
    }
    // A journal left by a run that was killed or lost its power is rolled
    // back now, under the lock, before anything reads the directory's files.
    if (!dbase::recover_directory(dir, &error)) {
      report_failure("d4lock", dir, "recovering: " + error);
      return -1;
    }
    return 0;
  });
}

std::int32_t f4ref(const char* name) {
  CallSite site{"f4ref", name ? name : ""};
  return guard_call(site, std::int32_t{-1}, [&]() -> std::int32_t {
    dbase::OpenTable* open = dbase::selected_table();
    if (open == nullptr) {
      report_failure("f4ref", name ? name : "", "no table selected");
      return -1;
    }
    DbfTable* table = open->dbf.get();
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
          return static_cast<std::int32_t>(dbase::ref_of(*open)) * dbase::kFieldSlots +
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

namespace {

// f4r_str with its checks and reports, under the guard.
[[gnu::noinline]] std::int16_t store_text(std::int32_t ref, const char* text) {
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
    dbase::put_text(f, text, width);
    return 0;
  });
}

}  // namespace

namespace {

// f4r_str into a character field: the text cut to the width and padded.
// Out of line, so that f4r_str's other stores in line save no registers
// for its strnlen call. The field is blanked whole first (its width is the
// same at every call, so the blanking takes the same stores each time) and
// the text then copied over it, rather than blanking what the text leaves,
// whose length changes from call to call.
[[gnu::noinline]] std::int16_t store_char_text(char* bytes, const char* text, int width) {
  const auto w = static_cast<std::size_t>(width);
  const std::size_t len = strnlen(text, w);
  if (len < w) dbase::fill_blanks(bytes, w);
  dbase::copy_short(bytes, text, len);
  return 0;
}

// The same of a text whose length the caller counted: nothing to measure.
// Out of line: f4r_str takes the fields of up to 16 bytes in line.
[[gnu::noinline]] std::int16_t store_counted_text(char* bytes, const char* text, std::size_t length,
                                                  int width) {
  const auto w = static_cast<std::size_t>(width);
  const std::size_t len = length < w ? length : w;
  if (len < w) dbase::fill_blanks(bytes, w);
  dbase::copy_short(bytes, text, len);
  return 0;
}

// f4r_str of any field: what cannot be refused nor take memory is stored
// at once, outside the guard: any text in a character field, and a blank
// memo (no text to write). The rest takes the checks.
[[gnu::noinline]] std::int16_t store_text_any(std::int32_t ref, const char* text) {
  FieldRef f;
  if (dbase::find_field(ref, &f)) {
    if (f.field->type == 'C') return store_char_text(f.bytes, text, f.field->width);
    if (f.field->type == 'M' && dbase::blank(text)) {
      f.table->clear_memo_text(f.index);
      return 0;
    }
  }
  return store_text(ref, text);
}

}  // namespace

std::int16_t f4r_str(std::int32_t ref, const char* text) {
  if (text == nullptr) text = "";
  // A character field of the last table takes the text at once
  // (store_text_any says why); the rest is store_text_any's.
  const dbase::FieldSlot* slot;
  if (dbase::slot_in_last(ref, &slot) && (slot->kinds & dbase::FieldSlot::kText) != 0) {
    return store_char_text(slot->bytes, text, slot->width);
  }
  return store_text_any(ref, text);
}

std::int16_t f4r_str(std::int32_t ref, const char* text, std::size_t length) {
  if (text == nullptr) return f4r_str(ref, text);
  // A character field of the last table takes the counted text at once;
  // every other store is f4r_str's own.
  const dbase::FieldSlot* slot;
  if (dbase::slot_in_last(ref, &slot)) {
    if ((slot->kinds & dbase::FieldSlot::kShortText) != 0) {
      // Up to 16 bytes, without a call, so that the call saves no
      // registers (the dictionary's names are such); wider fields out of
      // line.
      char* const bytes = slot->bytes;
      const auto w = static_cast<std::size_t>(slot->width);
      const std::size_t len = length < w ? length : w;
      if (len < w) dbase::fill_at_most_16_blanks(bytes, w);
      dbase::copy_at_most_32(bytes, text, len);
      return 0;
    }
    if ((slot->kinds & dbase::FieldSlot::kText) != 0) {
      return store_counted_text(slot->bytes, text, length, slot->width);
    }
  }
  return store_text_any(ref, text);
}

namespace {

// f4r_char of a bad reference or into a field of another type than C or
// L: reported under the guard.
[[gnu::noinline]] std::int16_t store_char(std::int32_t ref) {
  return dbase::assign("f4r_char", ref, [&](const FieldRef& f) -> std::int16_t {
    return dbase::refuse("f4r_char", f,
                         "a single character is not a value for " + dbase::field_label(f) +
                             " (type " + f.field->type + ")");
  });
}

}  // namespace

namespace {

// f4r_char of any field: character and logical fields take it at once
// (logical fields take any byte: the dictionary keeps raw 0 and 1 there);
// the rest is refused.
[[gnu::noinline]] std::int16_t store_char_any(std::int32_t ref, char c) {
  FieldRef f;
  if (dbase::find_field(ref, &f) && (f.field->type == 'C' || f.field->type == 'L')) {
    const int width = f.field->width;
    if (width > 1) std::memset(f.bytes + 1, ' ', static_cast<std::size_t>(width - 1));
    f.bytes[0] = c;
    return 0;
  }
  return store_char(ref);
}

}  // namespace

std::int16_t f4r_char(std::int32_t ref, char c) {
  // A one-byte character or logical field of the last table (the
  // dictionary's every f4r_char) takes it in line.
  const dbase::FieldSlot* slot;
  if (dbase::slot_in_last(ref, &slot) && (slot->kinds & dbase::FieldSlot::kOneByte) != 0) {
    slot->bytes[0] = c;
    return 0;
  }
  return store_char_any(ref, c);
}

namespace {

// A number store with its checks and reports, under the guard.
[[gnu::noinline]] std::int16_t store_number_checked(const char* call, std::int32_t ref,
                                                    std::int64_t value) {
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

// A number that fits a number or character field takes no memory and
// cannot fail: stored at once, outside the guard. Anything else (a bad
// reference, another type, a number too wide) takes the checked way,
// which reports it.
[[gnu::noinline]] std::int16_t store_number_any(const char* call, std::int32_t ref,
                                                std::int64_t value) {
  FieldRef f;
  if (dbase::find_field(ref, &f)) {
    const char type = f.field->type;
    if ((type == 'N' || type == 'F' || type == 'C') && dbase::put_number(*f.field, value, f.bytes))
      return 0;
  }
  return store_number_checked(call, ref, value);
}

// In line: a number below 10000 into a short_whole field of the last
// table, what the dictionary's f4r_int and f4r_long mostly store; the rest
// is store_number_any.
[[gnu::always_inline]] inline std::int16_t store_number(const char* call, std::int32_t ref,
                                                        std::int64_t value) {
  const dbase::FieldSlot* slot;
  if (dbase::slot_in_last(ref, &slot) && static_cast<std::uint64_t>(value) < 10000 &&
      (slot->kinds & dbase::FieldSlot::kShortWhole) != 0) {
    dbase::put_short_whole(static_cast<unsigned>(value), slot->width, slot->bytes);
    return 0;
  }
  return store_number_any(call, ref, value);
}

}  // namespace

std::int16_t f4r_int(std::int32_t ref, std::int16_t value) {
  return store_number("f4r_int", ref, value);
}

std::int16_t f4r_long(std::int32_t ref, std::int32_t value) {
  return store_number("f4r_long", ref, value);
}

void d4set_io_hook(void (*hook)()) { dbase::set_io_hook(hook); }
