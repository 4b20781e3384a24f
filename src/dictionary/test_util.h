// Helpers for the dictionary's tests: a scratch directory per test (the
// dictionary lives in the relative directory "TMP"), captured standard
// output and error, whole-file snapshots, and the independent readers.
#ifndef TRELLIS_DICTIONARY_TEST_UTIL_H_
#define TRELLIS_DICTIONARY_TEST_UTIL_H_

#include <map>
#include <string>

namespace testutil {

// Makes a fresh directory under the system's temporary directory and makes
// it the working directory; the destructor goes back and removes it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_cwd_;
};

// Redirects file descriptors 1 and 2 into files until stop().
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Ends the capture (once) and keeps what was written.
  void stop();
  const std::string& out() {
    stop();
    return out_;
  }
  const std::string& err() {
    stop();
    return err_;
  }

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::string out_path_;
  std::string err_path_;
  std::string out_;
  std::string err_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Every regular file of a directory, by name, with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir);

// Runs a program through the shell and returns its standard output; the
// exit status goes to *status when given.
std::string run(const std::string& command, int* status = nullptr);

// A table read by python3-dbfread with raw=True: one line per field
// descriptor "name type length decimals", a line "--", then one line per
// record, the raw bytes of each field as a Python bytes repr, joined by
// "|". On a reader failure the text starts with "ERROR".
std::string dbfread_dump(const std::string& table);

// An index read by Perl XBase::Index: one line "key|recno" per entry in
// index order. On a reader failure the text starts with "ERROR".
std::string ndx_dump(const std::string& index);

}  // namespace testutil

#endif  // TRELLIS_DICTIONARY_TEST_UTIL_H_
