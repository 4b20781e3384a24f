// Temporary directories and fixture files for the toolkit tests.
#include "toolkit/test_support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

// Gives a test its own directory, made under TMPDIR or, when that is unset or empty, under /tmp.
// The constructor keeps the name in path_, from which file and write build their paths; the
// destructor unlinks the entries first, because rmdir removes only an empty directory.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/trellis_toolkit_XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The tests make flat directories of plain files only.
  if (DIR* dir = ::opendir(path_.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") ::unlink(file(name).c_str());
    }
    ::closedir(dir);
  }
  ::rmdir(path_.c_str());
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  const std::string full = file(name);
  std::FILE* f = std::fopen(full.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + full);
  const bool ok = std::fwrite(contents.data(), 1, contents.size(), f) == contents.size();
  // fclose comes first in the condition, so the file is closed even after a short write.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + full);
  return full;
}
