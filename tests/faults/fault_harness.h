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
#include <vector>

#include "testing/test_support.h"

namespace faults {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents by
// the destructor unless keep() was called (a failing test keeps its files
// for a look).
using ScratchDir = test_support::TempDir;

using test_support::file_exists;
using test_support::make_dir;
using test_support::read_file;
using test_support::remove_tree;
// Copies the regular files and directories under `from` into `to`.
void copy_tree(const std::string& from, const std::string& to);
// Writes the whole file; throws when it cannot be written.
void write_file(const std::string& path, const std::string& bytes);
// The names of the regular files of a directory, sorted.
using test_support::list_files;

// Paths fixed at build time.
std::string faults_binary();  // the trellis_faults executable
std::string source_dir();     // tests/faults in the source tree
std::string examples_dir();   // examples/ in the source tree

// LARGE.SCH: many field definitions (some of them RUN1's and RUN2's), and
// datafiles of twelve fields and two tags each; large enough that the
// library's buffers fill and index pages split while the recording pass
// runs, not only when the dictionary is closed.
std::string large_schema();

using test_support::Environment;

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

// The first dictionary index read by the index reader that does not hold
// exactly the entries its table's records call for (the tables' "expect
// NAME" sections); "" when they agree. With `missing_ok`, an index file
// that is not there passes.
std::string index_mismatch(const std::string& tables, const std::string& indexes,
                           bool missing_ok = false);

// A one-line summary of where two section maps differ ("" when equal).
std::string first_difference(const std::map<std::string, std::string>& want,
                             const std::map<std::string, std::string>& got);

}  // namespace faults

#endif  // TRELLIS_TESTS_FAULTS_FAULT_HARNESS_H_
