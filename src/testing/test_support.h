// Support shared by the tests of every layer: temporary directories that
// remove themselves, a working directory held for a scope, whole files,
// standard output and error captured at the descriptor level, and child
// programs run with their output captured. The independent readers of
// dBASE files run through readers.h.
//
// Nothing here knows gtest: a failure to set a test up throws
// std::runtime_error, which fails the calling test.
#ifndef TRELLIS_TESTING_TEST_SUPPORT_H_
#define TRELLIS_TESTING_TEST_SUPPORT_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// $TMPDIR when it is set and not empty, else /tmp.
std::string temp_root();

// A fresh directory made with mkdtemp under temp_root(), named
// trellis_<tag>_XXXXXX, removed with everything in it by the destructor
// unless keep() was called.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The full name of `name` inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }
  // Writes `contents` (any bytes, NULs included) as the file `name`;
  // returns its full name. Throws when it cannot be written.
  std::string write(const std::string& name, const std::string& contents) const;
  // The names of the directory's entries, sorted.
  std::vector<std::string> list() const;
  // Leaves the directory in place and names it on standard error at the
  // end, for a look at a failing test's files.
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// Makes `dir` the working directory; the destructor goes back to the one
// before.
class WorkingDir {
 public:
  explicit WorkingDir(const std::string& dir);
  ~WorkingDir();
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  std::string old_cwd_;
};

// A TempDir that is the working directory while it lives; it is left
// before it is removed.
class ScratchDir : public TempDir {
 public:
  explicit ScratchDir(const std::string& tag = "test") : TempDir(tag), cwd_(path()) {}

 private:
  WorkingDir cwd_;
};

// The whole content of a file (any bytes); empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes `bytes` as the whole file; false when it cannot be written.
bool write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// Makes a directory (one that exists already is fine); throws on failure.
void make_dir(const std::string& path);
// Removes a file or a directory with everything in it; no error when it is
// not there.
void remove_tree(const std::string& path);
// The names of the entries of a directory, sorted; none when it cannot be
// read.
std::vector<std::string> list_dir(const std::string& dir);
// The names of the regular files of a directory, sorted.
std::vector<std::string> list_files(const std::string& dir);
// Every regular file of a directory, by name, with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir);

// Sends file descriptors 1 and 2 (or only the chosen one) into temporary
// files until stop(); C stdio is flushed at both ends, so the capture holds
// exactly what was written in between, by any layer.
class Capture {
 public:
  enum Streams { kStdout = 1, kStderr = 2, kBoth = 3 };
  explicit Capture(Streams streams = kBoth);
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
  struct Stream {
    int fd = -1;
    int saved = -1;
    std::string path;
  };
  void start(Stream* s, int fd);
  static std::string finish(Stream* s);
  Stream out_stream_;
  Stream err_stream_;
  bool stopped_ = false;
  std::string out_;
  std::string err_;
};

// What `body` writes to standard output (standard error is left alone).
template <typename F>
std::string capture_stdout(F body) {
  Capture capture(Capture::kStdout);
  body();
  return capture.out();
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// Called for every complete line a child writes to standard output, with
// its index from 0 (without the line break); may signal the child.
using LineHook = std::function<void(pid_t child, int index, const std::string& line)>;

struct RunOptions {
  std::string dir;                 // the child's working directory ("" = ours)
  bool merged = false;             // standard error into standard output
  std::vector<std::string> unset;  // variables removed from the environment
  Environment env;                 // then set in it
  LineHook on_line;
};

struct RunResult {
  std::string out;  // standard output (both streams when merged)
  std::string err;  // standard error (empty when merged)
  int status = -1;  // exit status, or 128 + the signal that ended the child
  int signal = 0;   // the signal that ended the child, or 0
  bool exited() const { return signal == 0 && status >= 0; }
};

// Runs `argv` (argv[0] the program's path) with standard input from
// /dev/null and its output read whole through pipes; throws when the child
// cannot be started.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs `command` through /bin/sh; its standard output (standard error is
// left alone), and its exit status (or -1 when a signal ended it) in
// `*status` when given.
std::string run_shell(const std::string& command, int* status = nullptr);

// Splits a text into lines (without the line breaks); a last line without
// a break counts.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace test_support

#endif  // TRELLIS_TESTING_TEST_SUPPORT_H_
