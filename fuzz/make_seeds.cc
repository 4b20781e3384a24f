// Writes the seed corpus of the dBASE-file fuzz target: small tables made by
// the library itself (every field type, a memo file, records enough for an
// index of several pages), each with an index and the text section of keys
// and a key expression, joined as fuzz_dbase.cc reads its input.
//
// Run by hand when the file formats change:
//   fuzz_make_seeds <source>/fuzz/corpus/dbase
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbase/d4.h"
#include "fuzz_util.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

FIELD field(const char* name, char type, int width, int decimals) {
  FIELD f{};
  std::snprintf(f.name, sizeof f.name, "%s", name);
  f.type = type;
  f.width = static_cast<std::int16_t>(width);
  f.decimals = static_cast<std::int16_t>(decimals);
  return f;
}

struct Seed {
  const char* name;
  std::vector<FIELD> fields;
  int records;
  const char* index_expr;  // null: no index
  const char* text;        // the fourth section
};

// Fills record i of the selected table: texts and numbers that differ from
// record to record, some of them equal, so that keys repeat.
void fill(const std::vector<FIELD>& fields, int i) {
  static const char* const kNames[] = {"Alder", "birch", "Cedar", "alder", "Elm", "Fir"};
  for (const FIELD& f : fields) {
    std::int32_t ref = f4ref(f.name);
    char text[64];
    switch (f.type) {
      case 'C':
        std::snprintf(text, sizeof text, "%s %d", kNames[i % 6], i / 3);
        f4r_str(ref, text);
        break;
      case 'N':
      case 'F':
        f4r_long(ref, (i * 37) % 1000 - 20);
        break;
      case 'D':
        std::snprintf(text, sizeof text, "%04d%02d%02d", 1960 + i % 50, 1 + i % 12, 1 + i % 28);
        f4r_str(ref, i % 7 == 0 ? "        " : text);
        break;
      case 'L':
        f4r_char(ref, "TFYN?"[i % 5]);
        break;
      default:
        break;
    }
  }
}

bool make_seed(const Seed& seed, const std::string& out_dir) {
  fuzz::clear_working_dir();
  if (d4create("T", static_cast<std::int16_t>(seed.fields.size()), seed.fields.data(), 1) < 0)
    return false;
  for (int i = 0; i < seed.records; ++i) {
    fill(seed.fields, i);
    if (d4append() < 0) return false;
  }
  if (seed.index_expr != nullptr) {
    std::int16_t index = i4index("T", seed.index_expr, 0, 1);
    if (index < 0) return false;
  }
  d4close_all();
  std::string bytes = read_file("T.DBF");
  bytes += fuzz::kSplit;
  if (::access("T.DBT", F_OK) == 0) bytes += read_file("T.DBT");
  bytes += fuzz::kSplit;
  if (seed.index_expr != nullptr) bytes += read_file("T.NDX");
  bytes += fuzz::kSplit;
  bytes += seed.text;
  std::ofstream(out_dir + "/" + seed.name, std::ios::binary) << bytes;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus directory>\n");
    return 2;
  }
  std::string out_dir = argv[1];
  if (out_dir[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return 1;
    out_dir = std::string(cwd) + "/" + out_dir;
  }
  ::mkdir(out_dir.c_str(), 0777);
  d4init();
  fuzz::enter_scratch_dir();

  const std::vector<FIELD> mixed = {field("NAME", 'C', 12, 0), field("CUST_ID", 'N', 6, 0),
                                    field("BALANCE", 'N', 10, 2), field("BORN", 'D', 8, 0),
                                    field("ACTIVE", 'L', 1, 0)};
  const std::vector<FIELD> with_memo = {field("NAME", 'C', 10, 0), field("NOTES", 'M', 10, 0),
                                        field("RATE", 'F', 8, 3)};
  const std::vector<FIELD> dictionary_like = {
      field("DNAME", 'C', 8, 0), field("INAME", 'C', 12, 0), field("UNIQUE", 'L', 1, 0),
      field("KEY", 'C', 80, 0),  field("PRIOR", 'N', 5, 0),  field("LINE", 'N', 5, 0)};
  const Seed seeds[] = {
      {"char_index", mixed, 6, "NAME", "NAME\nAlder\nbirch 0\nZ\n"},
      {"numeric_index", mixed, 6, "CUST_ID", "CUST_ID\n37\n-20\n"},
      {"date_index", mixed, 9, "BORN", "DTOS(BORN)\n19610202\n"},
      {"empty_table", mixed, 0, "NAME", "UPPER(NAME)\nA\n"},
      {"no_index", mixed, 4, nullptr, "STR(CUST_ID,6)+NAME\n"},
      {"memo", with_memo, 3, "NAME", "NAME+STR(RATE,8,3)\nCedar\n"},
      {"many_pages", mixed, 220, "UPPER(NAME)+STR(CUST_ID,6)",
       "IIF(ACTIVE,NAME,SUBSTR(NAME,2,3))\nALDER\nELM 7\n"},
      {"dictionary_layout", dictionary_like, 5, "DNAME+STR(PRIOR,5,0)", "DNAME+INAME\nAlder\n"},
  };
  int made = 0;
  for (const Seed& seed : seeds) {
    if (make_seed(seed, out_dir)) {
      ++made;
    } else {
      std::fprintf(stderr, "seed %s could not be made\n", seed.name);
    }
  }
  std::printf("%d seeds written to %s\n", made, out_dir.c_str());
  return made == static_cast<int>(sizeof seeds / sizeof seeds[0]) ? 0 : 1;
}
