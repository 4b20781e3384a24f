// Test harness for the end-to-end tests: runs the built trellis (or one of
// the independent dBASE readers) as a child process in a fresh temporary
// directory and captures its standard output, standard error and exit
// status whole.
#ifndef TRELLIS_TESTS_E2E_HARNESS_H_
#define TRELLIS_TESTS_E2E_HARNESS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace e2e {

// The banner that opens every run's standard error.
inline const std::string kBanner = "Trellis v. 1.0\r\n";
// The usage text, as display_usage writes it.
extern const std::string kUsage;

struct RunResult {
  std::string out;  // standard output (both streams when merged)
  std::string err;  // standard error (empty when merged)
  int status = -1;  // exit status, or 128 + the signal that ended the child
};

// Called for every complete line the child writes to standard output, with
// its index from 0 (without the line break); may signal the child.
using LineHook = std::function<void(pid_t child, int index, const std::string& line)>;

struct RunOptions {
  bool merged = false;  // standard error into the same pipe as standard output
  LineHook on_line;
};

// A temporary directory made with mkdtemp, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `argv` (argv[0] the program's path) in `dir`.
RunResult run_program(const std::string& dir, const std::vector<std::string>& argv,
                      const RunOptions& options = {});

// Runs trellis with `args` in `dir`.
RunResult run_trellis(const std::string& dir, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// Runs a Python program with /usr/bin/python3 (which has dbfread) and
// returns its standard output; a failing run fails the calling test.
std::string run_python(const std::string& dir, const std::string& code,
                       const std::vector<std::string>& args = {});
// The same with perl (which has XBase and XBase::Index).
std::string run_perl(const std::string& dir, const std::string& code,
                     const std::vector<std::string>& args = {});

// File helpers.
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// The names of the entries of a directory, sorted.
std::vector<std::string> list_dir(const std::string& dir);
// Copies examples/<name> into `dir`.
void copy_example(const std::string& name, const std::string& dir);

// The structure and records of a table, as python3-dbfread reads it: one
// line per field ("NAME T width decimals"), then one line per record (the
// raw values), so that two tables can be compared as text.
std::string dbf_dump(const std::string& dir, const std::string& table);
// The header of an index as Perl XBase::Index reads it: "key_string unique
// key_type key_length", then the number of keys it fetches.
std::string ndx_dump(const std::string& dir, const std::string& index);

// Splits a text into lines (without the line breaks).
std::vector<std::string> split_lines(const std::string& text);

}  // namespace e2e

#endif  // TRELLIS_TESTS_E2E_HARNESS_H_
