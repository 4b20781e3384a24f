// The recording fake of the dictionary calls. The name checks follow the
// real ones' rules; verify_field looks the name up among the definitions
// recorded so far, comparing the first 10 characters as the dictionary's
// key does.
#include "testing/fake_dictionary.h"

#include <cstdio>
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/names.h"

namespace {

std::vector<std::string> recorded;
std::vector<std::string> defined;  // names of recorded definitions
int fail_at = 0;                   // countdown to the failing write; 0 none

// Counts one write; false when this one is to fail.
bool write_allowed() {
  if (fail_at == 0) return true;
  return --fail_at != 0;
}

bool ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

std::string key10(const char* name) { return std::string(name).substr(0, 10); }

}  // namespace

namespace fake_dictionary {

const std::vector<std::string>& calls() { return recorded; }

void reset() {
  recorded.clear();
  defined.clear();
  fail_at = 0;
}

void fail_write(int n) { fail_at = n; }

}  // namespace fake_dictionary

std::int16_t verify_identifier(const char* name) {
  if (*name == '\0') return 0;
  for (const char* p = name; *p; ++p) {
    if (!ident_char(*p)) return 0;
  }
  return 1;
}

std::int16_t verify_file_name(const char* name) {
  if (*name == '\0') return 0;
  bool dot = false;
  for (const char* p = name; *p; ++p) {
    if (*p == '.' && !dot) {
      dot = true;
    } else if (!ident_char(*p)) {
      return 0;
    }
  }
  return 1;
}

std::int16_t verify_field(const char* name) {
  if (!verify_identifier(name)) return 0;
  for (const std::string& d : defined) {
    if (key10(d.c_str()) == key10(name)) return 1;
  }
  return 0;
}

// The length the parser counted is the name's: a length that is not
// shows in the record, so that the parser's tests see it.
std::size_t defined_field_length(const char* name) {
  return verify_field(name) != 0 ? std::strlen(name) : 0;
}

std::int16_t write_def_dbf(const char* fname, char ftype, std::int16_t fwid, std::int16_t fdec,
                           const char* memo, std::int32_t line) {
  if (!write_allowed()) return 0;
  char buf[256];
  std::snprintf(buf, sizeof buf, "def %s %c %d %d memo=%s line=%ld", fname, ftype, fwid, fdec,
                memo == nullptr ? "null" : memo, static_cast<long>(line));
  recorded.push_back(buf);
  defined.push_back(fname);
  return 1;
}

std::int16_t write_def_field(const char (&fname)[11], char ftype, std::int16_t fwid,
                             std::int16_t fdec, std::int32_t line) {
  return write_def_dbf(fname, ftype, fwid, fdec, nullptr, line);
}

std::int16_t write_dfile_dbf(const char* dbname, std::int32_t line, std::int16_t priority) {
  if (!write_allowed()) return 0;
  char buf[256];
  std::snprintf(buf, sizeof buf, "dfile %s line=%ld prior=%d", dbname, static_cast<long>(line),
                priority);
  recorded.push_back(buf);
  return 1;
}

std::int16_t write_df_dbf(const char* dbname, const char* fname, std::int32_t line,
                          std::int16_t priority) {
  if (!write_allowed()) return 0;
  char buf[256];
  std::snprintf(buf, sizeof buf, "df %s %s line=%ld prior=%d", dbname, fname,
                static_cast<long>(line), priority);
  recorded.push_back(buf);
  return 1;
}

std::int16_t write_df_field(const char (&dbname)[9], const char* fname, std::size_t fname_length,
                            std::int32_t line, std::int16_t priority) {
  if (fname_length == std::strlen(fname)) return write_df_dbf(dbname, fname, line, priority);
  if (!write_allowed()) return 0;
  char buf[256];
  std::snprintf(buf, sizeof buf, "df %s %s length=%zu line=%ld prior=%d", dbname, fname,
                fname_length, static_cast<long>(line), priority);
  recorded.push_back(buf);
  return 1;
}

std::int16_t write_ifile_dbf(const char* dbname, const char* iname, char unique, const char* key,
                             std::int32_t line, std::int16_t priority) {
  if (!write_allowed()) return 0;
  char buf[512];
  std::snprintf(buf, sizeof buf, "ifile %s %s unique=%d key=%s line=%ld prior=%d", dbname, iname,
                static_cast<int>(unique), key, static_cast<long>(line), priority);
  recorded.push_back(buf);
  return 1;
}

std::int16_t write_ifile_field(const char (&dbname)[9], const char (&iname)[13], char unique,
                               const char* key, std::int32_t line, std::int16_t priority) {
  return write_ifile_dbf(dbname, iname, unique, key, line, priority);
}
