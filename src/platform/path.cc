/*
 * Joins a directory and a file name in a caller's buffer, and looks a file up without regard to
 * the letter case of its name. The lookup tries the exact path first and scans the directory only
 * when that fails.
 */
#include "platform/path.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

bool join_path(char* out, std::size_t size, const char* dir, const char* name) {
  // As snprintf("%s/%s") would, without the formatted print: database
  // creation joins a name for every table and index it makes.
  if (size == 0) return false;
  const std::size_t dir_len = std::strlen(dir);
  const std::size_t name_len = std::strlen(name);
  std::size_t at = 0;
  auto put = [&](const char* text, std::size_t len) {
    // `at` never passes size - 1, so a byte stays free for the NUL and the subtraction cannot
    // wrap. With size 8, "TMP" and "__FDEF" give "TMP/__F" and false, since 10 < 8 fails.
    const std::size_t n = std::min(len, size - 1 - at);
    std::memcpy(out + at, text, n);
    at += n;
  };
  put(dir, dir_len);
  put("/", 1);
  put(name, name_len);
  out[at] = '\0';
  return dir_len + 1 + name_len < size;
}

bool find_file_nocase(const char* path, char* out, std::size_t size) {
  std::snprintf(out, size, "%s", path);
  struct stat st {};
  if (::stat(path, &st) == 0) return true;
  std::string whole(path);
  std::string::size_type slash = whole.rfind('/');
  std::string dir = slash == std::string::npos ? "." : whole.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? whole : whole.substr(slash + 1);
  if (base.empty()) return false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  std::string found;
  int matches = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, base.c_str()) == 0) {
      found = e->d_name;
      ++matches;
    }
  }
  ::closedir(d);
  // Entries such as A.DBF and a.dbf both match a.Dbf, so neither is chosen.
  if (matches != 1) return false;
  std::string joined = slash == std::string::npos ? found : whole.substr(0, slash + 1) + found;
  if (joined.size() >= size) return false;
  std::snprintf(out, size, "%s", joined.c_str());
  return true;
}
