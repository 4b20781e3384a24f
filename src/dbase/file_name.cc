// The library's name rules (see file_name.h).
#include "dbase/file_name.h"

#include <cstring>

namespace dbase {

bool form_file_name(const char* name, const char* default_ext, std::string* path) {
  // Formed in `*path` itself, so that a caller reusing one string (i4ref
  // per lookup) takes no memory once it has room.
  std::string& s = *path;
  s.clear();
  if (name == nullptr) return false;
  std::size_t len = std::strlen(name);
  while (len > 0 && name[len - 1] == ' ') --len;
  s.assign(name, len);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::size_t base = s.rfind('/');
  base = base == std::string::npos ? 0 : base + 1;
  bool dot = false;
  for (std::size_t i = base; i < s.size(); ++i) {
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
    dot = dot || s[i] == '.';
  }
  if (base == s.size()) return false;
  if (!dot) s += default_ext;
  return true;
}

std::string replace_extension(const std::string& path, const char* ext) {
  std::size_t base = path.rfind('/');
  base = base == std::string::npos ? 0 : base + 1;
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < base) return path + ext;
  return path.substr(0, dot) + ext;
}

}  // namespace dbase
