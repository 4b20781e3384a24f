#include "platform/path.h"

#include <cstdio>

bool join_path(char* out, std::size_t size, const char* dir, const char* name) {
  int n = std::snprintf(out, size, "%s/%s", dir, name);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}
