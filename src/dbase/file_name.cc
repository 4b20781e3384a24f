// The library's name rules (see file_name.h).
#include "dbase/file_name.h"

#include <cstring>

namespace dbase {

bool form_file_name(const char* name, const char* default_ext, std::string* path) {
  path->clear();
  if (name == nullptr) return false;
  std::string s(name);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::size_t base = s.rfind('/');
  base = base == std::string::npos ? 0 : base + 1;
  for (std::size_t i = base; i < s.size(); ++i) {
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
  }
  if (base == s.size()) {
    *path = s;
    return false;
  }
  if (s.find('.', base) == std::string::npos) s += default_ext;
  *path = s;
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
