// Fuzz target: damaged .DBF, .DBT and .NDX files opened with the dBASE
// library, then read, sought, appended to and indexed anew.
//
// The input is up to four sections joined by "@@SPLIT@@": the table
// (T.DBF), its memo file (T.DBT), an index over it (T.NDX), and text lines:
// the first is a key expression for a new index over the damaged table,
// the others are keys to seek and values to store. A missing section
// leaves its file out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbase/d4.h"
#include "fuzz_util.h"

namespace {

// A bound on the records walked, so that a header that claims millions of
// records does not make one input run for minutes.
constexpr std::int32_t kMaxRecords = 600;
constexpr std::size_t kMaxKeys = 8;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from <= text.size() && lines.size() < kMaxKeys + 1) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

struct Field {
  std::string name;
  char type;
};

// The fields as the damaged header gives them: the 11-byte names and type
// letters of the 32-byte descriptors from offset 32, up to the 0x0D that
// ends them.
std::vector<Field> header_fields(const std::string& dbf) {
  std::vector<Field> fields;
  for (std::size_t at = 32; at + 32 <= dbf.size() && fields.size() < 256; at += 32) {
    if (static_cast<unsigned char>(dbf[at]) == 0x0D) break;
    fields.push_back({std::string(dbf.data() + at, strnlen(dbf.data() + at, 11)), dbf[at + 11]});
  }
  return fields;
}

// Stores a value of the field's own type, so that the append that follows
// can succeed and reach the indexes.
void store_valid(std::int32_t ref, char type, const std::string& text) {
  switch (type) {
    case 'N':
    case 'F':
      (void)f4r_long(ref, static_cast<std::int32_t>(text.size()) * 7 - 3);
      break;
    case 'D':
      (void)f4r_str(ref, text.size() % 2 == 0 ? "20000229" : "        ");
      break;
    case 'L':
      (void)f4r_char(ref, text.size() % 2 == 0 ? 'T' : 'n');
      break;
    case 'M':
      break;
    default:
      (void)f4r_str(ref, text.c_str());
      break;
  }
}

void read_all(const std::vector<std::int32_t>& refs) {
  for (std::int32_t ref : refs) {
    char* text = f4str(ref);
    if (text != nullptr) (void)std::strlen(text);
    (void)f4char(ref);
    (void)f4int(ref);
    (void)f4long(ref);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (d4init(), true);
  (void)ready;
  fuzz::enter_scratch_dir();
  fuzz::clear_working_dir();

  std::vector<std::string> parts = fuzz::split(data, size);
  parts.resize(4);
  static const char* const kFiles[] = {"T.DBF", "T.DBT", "T.NDX"};
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && parts[static_cast<std::size_t>(i)].empty()) continue;
    const std::string& bytes = parts[static_cast<std::size_t>(i)];
    fuzz::write_bytes(kFiles[i], reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::vector<std::string> lines = lines_of(parts[3]);

  if (d4use("T") >= 0) {
    std::vector<std::int32_t> refs;
    std::vector<char> types;
    for (const Field& field : header_fields(parts[0])) {
      std::int32_t ref = f4ref(field.name.c_str());
      if (ref < 0) continue;
      refs.push_back(ref);
      types.push_back(field.type);
    }
    (void)d4go(0);
    (void)d4go(-1);
    (void)d4go(INT32_MAX);
    for (std::int32_t recno = 1; recno <= kMaxRecords && d4go(recno) == 0; ++recno) read_all(refs);

    if (!parts[2].empty()) {
      std::int16_t index = i4open("T");
      if (index >= 0 && i4select(index) >= 0) {
        for (std::size_t i = 1; i < lines.size(); ++i) {
          if (d4seek_str(lines[i].c_str()) == 0) read_all(refs);
        }
      }
    }

    // Appends through the open index: values of each field's type, then
    // the raw texts (which the library may refuse), then valid ones again.
    for (std::size_t i = 1; i < lines.size() || i == 1; ++i) {
      const std::string value = i < lines.size() ? lines[i] : std::string("X");
      for (std::size_t f = 0; f < refs.size(); ++f) store_valid(refs[f], types[f], value);
      (void)d4append();
    }
    const std::string raw = lines.size() > 1 ? lines[1] : std::string();
    for (std::int32_t ref : refs) (void)f4r_str(ref, raw.c_str());
    (void)d4append();
    for (std::size_t f = 0; f < refs.size(); ++f) store_valid(refs[f], types[f], raw);
    (void)d4append();
    for (std::int32_t recno = 1; recno <= kMaxRecords && d4go(recno) == 0; ++recno) read_all(refs);

    // A new index over the damaged table's records.
    if (!lines.empty() && !lines[0].empty()) {
      std::int16_t built = i4index("NEW", lines[0].c_str(), 0, 0);
      if (built >= 0) {
        for (std::size_t i = 1; i < lines.size(); ++i) (void)d4seek_str(lines[i].c_str());
        i4close(built);
      }
    }
  }
  d4close_all();
  return 0;
}
