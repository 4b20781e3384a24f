// The index code: the i4 calls, d4seek_str and the upkeep of open indexes.
// (Placeholder until the .NDX code lands: no index can be opened yet.)
#include <cstdio>

#include "dbase/d4.h"
#include "dbase/table.h"

namespace dbase {

struct Index {};

void IndexDeleter::operator()(Index* index) const { delete index; }

bool indexes_add(Table&, const char*, std::int32_t) { return true; }

bool indexes_close_all(Table& table) {
  table.selected_index = nullptr;
  table.indexes.clear();
  return true;
}

}  // namespace dbase

namespace {
std::int16_t not_yet(const char* call, const char* name) {
  std::printf("%s(%s): indexes are not available\n", call, name ? name : "");
  return -1;
}
}  // namespace

std::int16_t i4open(const char* name) { return not_yet("i4open", name); }
std::int16_t i4index(const char* name, const char*, std::int16_t, std::int16_t) {
  return not_yet("i4index", name);
}
std::int16_t i4ref(const char*) { return -1; }
std::int16_t i4select(std::int16_t) { return -1; }
std::int16_t i4close(std::int16_t) { return -1; }
std::int16_t d4seek_str(const char* key) { return not_yet("d4seek_str", key); }
