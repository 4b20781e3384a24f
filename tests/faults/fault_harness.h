// Shared machinery of the fault tests: scratch directories, running the
// fault-injecting trellis executable (trellis_faults) in a directory with a
// chosen environment, and reading whole directories of dictionaries with
// the independent readers in one process each (python3-dbfread for tables,
// Perl XBase::Index for indexes), so that hundreds of runs cost two reader
// start-ups.
#ifndef TRELLIS_TESTS_FAULTS_FAULT_HARNESS_H_
#define TRELLIS_TESTS_FAULTS_FAULT_HARNESS_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace faults {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents by
// the destructor unless keep() was called (a failing test keeps its files
// for a look).
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

void make_dir(const std::string& path);
void remove_tree(const std::string& path);
// Copies the regular files and directories under `from` into `to`.
void copy_tree(const std::string& from, const std::string& to);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// The names of the regular files of a directory, sorted.
std::vector<std::string> list_files(const std::string& dir);

// Paths fixed at build time.
std::string faults_binary();   // the trellis_faults executable
std::string source_dir();      // tests/faults in the source tree
std::string examples_dir();    // examples/ in the source tree

using Environment = std::vector<std::pair<std::string, std::string>>;

struct RunResult {
  int exit_code = -1;  // the exit status, or -1 when a signal ended the run
  int signal = 0;      // the signal that ended the run, or 0
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs trellis_faults with `args` in `dir`, with `env` added to the
// environment (the fault variables of an outer run are removed first).
RunResult run_trellis(const std::string& dir, const std::vector<std::string>& args,
                      const Environment& env = {});

// True when the text holds a report of AddressSanitizer, LeakSanitizer or
// UndefinedBehaviorSanitizer.
bool sanitizer_report(const std::string& err);

// One text block per directory, as read_tables.py and read_indexes.pl
// print them (see those scripts).
std::map<std::string, std::string> read_tables(const std::vector<std::string>& dirs);
std::map<std::string, std::string> read_indexes(const std::vector<std::string>& dirs);

// Splits a block into its "--- NAME" sections: NAME -> the lines after it.
std::map<std::string, std::string> sections(const std::string& block);

// A one-line summary of where two section maps differ ("" when equal).
std::string first_difference(const std::map<std::string, std::string>& want,
                             const std::map<std::string, std::string>& got);

}  // namespace faults

#endif  // TRELLIS_TESTS_FAULTS_FAULT_HARNESS_H_
