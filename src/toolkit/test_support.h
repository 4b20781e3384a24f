// Helpers for the toolkit tests: a private temporary directory per test,
// fixture files written into it, and a switch that makes the next
// nothrow operator new fail.
#ifndef TRELLIS_TOOLKIT_TEST_SUPPORT_H_
#define TRELLIS_TOOLKIT_TEST_SUPPORT_H_

#include <string>

// A fresh directory from mkdtemp, removed with its files on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The full name of `name` inside the directory.
  std::string file(const std::string& name) const;
  // Writes `contents` (any bytes, NULs included) to `name`; returns its
  // full name.
  std::string write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

// While positive, each nothrow operator new counts it down and the call
// that brings it to zero answers null.
extern int g_fail_nothrow_new_after;

#endif  // TRELLIS_TOOLKIT_TEST_SUPPORT_H_
