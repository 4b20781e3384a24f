// A peer of the whole-program benchmark: the same dictionary rows (or the
// same empty datafile tables) written with the DBF writer of shapelib's C
// API (Debian's libshp-dev), without any index and without a sync.
//
// Usage: bench_shp rows ROWS.TSV DIR     the rows of gen_schema.py's rows
//                                        file, each appended to its table
//                                        in the dictionary's four layouts
//        bench_shp tables TABLES.TSV DIR one empty table per line of the
//                                        tables file, with its fields
// Prints the number of rows written (or tables made).
//
// The writer has no memo file, so __FDEF's memo field FCOM is declared with
// its native type M and written blank, as the dictionary keeps it.
#include <shapefil.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Field {
  std::string name;
  char type;
  int width;
  int decimals;
};

// The dictionary's four layouts.
const std::map<std::string, std::vector<Field>>& layouts() {
  static const std::map<std::string, std::vector<Field>> kLayouts = {
      {"__FDEF",
       {{"FNAME", 'C', 10, 0},
        {"FTYPE", 'C', 1, 0},
        {"FWID", 'N', 5, 0},
        {"FDEC", 'N', 5, 0},
        {"FCOM", 'M', 10, 0},
        {"LINE", 'N', 5, 0}}},
      {"__DFILE", {{"DNAME", 'C', 8, 0}, {"PRIOR", 'N', 5, 0}, {"LINE", 'N', 5, 0}}},
      {"__IFILE",
       {{"DNAME", 'C', 8, 0},
        {"INAME", 'C', 12, 0},
        {"UNIQUE", 'L', 1, 0},
        {"KEY", 'C', 80, 0},
        {"PRIOR", 'N', 5, 0},
        {"LINE", 'N', 5, 0}}},
      {"__DF", {{"DNAME", 'C', 8, 0}, {"FNAME", 'C', 10, 0}, {"PRIOR", 'N', 5, 0}}},
  };
  return kLayouts;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, '\t')) parts.push_back(part);
  if (!line.empty() && line.back() == '\t') parts.emplace_back();
  return parts;
}

DBFHandle create_table(const std::string& path, const std::vector<Field>& fields) {
  DBFHandle h = DBFCreate(path.c_str());
  if (h == nullptr) {
    std::fprintf(stderr, "bench_shp: cannot create %s\n", path.c_str());
    std::exit(1);
  }
  for (const Field& f : fields) {
    if (DBFAddNativeFieldType(h, f.name.c_str(), f.type, f.width, f.decimals) < 0) {
      std::fprintf(stderr, "bench_shp: %s: cannot add field %s\n", path.c_str(), f.name.c_str());
      std::exit(1);
    }
  }
  return h;
}

bool write_value(DBFHandle h, int row, int col, const Field& f, const std::string& value) {
  switch (f.type) {
    case 'N':
      if (f.decimals == 0) return DBFWriteIntegerAttribute(h, row, col, std::atoi(value.c_str()));
      return DBFWriteDoubleAttribute(h, row, col, std::atof(value.c_str()));
    case 'L':
      return DBFWriteLogicalAttribute(h, row, col, value.empty() ? ' ' : value[0]);
    default:
      return DBFWriteStringAttribute(h, row, col, value.c_str());
  }
}

int write_rows(const char* rows_path, const std::string& dir) {
  std::map<std::string, DBFHandle> tables;
  for (const auto& [name, fields] : layouts()) {
    tables[name] = create_table(dir + "/" + name + ".DBF", fields);
  }
  std::ifstream in(rows_path);
  if (!in) {
    std::fprintf(stderr, "bench_shp: cannot read %s\n", rows_path);
    return 1;
  }
  long count = 0;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> parts = split_tabs(line);
    const auto layout = layouts().find(parts.empty() ? "" : parts[0]);
    if (layout == layouts().end() || parts.size() != layout->second.size() + 1) {
      std::fprintf(stderr, "bench_shp: bad row: %s\n", line.c_str());
      return 1;
    }
    DBFHandle h = tables[layout->first];
    const int row = DBFGetRecordCount(h);
    for (std::size_t i = 0; i < layout->second.size(); ++i) {
      if (!write_value(h, row, static_cast<int>(i), layout->second[i], parts[i + 1])) {
        std::fprintf(stderr, "bench_shp: cannot write: %s\n", line.c_str());
        return 1;
      }
    }
    ++count;
  }
  for (auto& [name, h] : tables) DBFClose(h);
  std::printf("%ld\n", count);
  return 0;
}

int make_tables(const char* tables_path, const std::string& dir) {
  std::ifstream in(tables_path);
  if (!in) {
    std::fprintf(stderr, "bench_shp: cannot read %s\n", tables_path);
    return 1;
  }
  long count = 0;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> parts = split_tabs(line);
    if (parts.size() < 2) continue;
    std::vector<Field> fields;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      char name[16];
      char type;
      int width, decimals;
      if (std::sscanf(parts[i].c_str(), "%15[^:]:%c:%d:%d", name, &type, &width, &decimals) != 4) {
        std::fprintf(stderr, "bench_shp: bad field %s\n", parts[i].c_str());
        return 1;
      }
      fields.push_back({name, type, width, decimals});
    }
    DBFClose(create_table(dir + "/" + parts[0] + ".DBF", fields));
    ++count;
  }
  std::printf("%ld\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode == "rows") return write_rows(argv[2], argv[3]);
  if (mode == "tables") return make_tables(argv[2], argv[3]);
  std::fprintf(stderr, "usage: bench_shp rows ROWS.TSV DIR | tables TABLES.TSV DIR\n");
  return 2;
}
