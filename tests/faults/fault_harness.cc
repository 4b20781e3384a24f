// Scratch directories, child runs and batched independent readers for the
// fault tests.
#include "fault_harness.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace faults {

namespace {

// Runs `argv` with both its output streams captured; returns its output.
std::string run_reader(const std::vector<std::string>& argv) {
  // The streams are merged so that a reader's own error text lands in the output the callers
  // parse. The exit status is dropped here, so a reader that fails shows only through that text.
  test_support::RunOptions options;
  options.merged = true;
  return test_support::run_program(argv, options).out;
}

// Cuts a reader's output at its "=== NAME" lines: "=== a", "x", "y" gives the block "a" with the
// text "x\ny\n". Lines before the first header are gathered apart, and a header that comes twice
// goes on filling the same block.
std::map<std::string, std::string> split_blocks(const std::string& text) {
  std::map<std::string, std::string> blocks;
  std::istringstream in(text);
  std::string line;
  std::string* current = nullptr;
  std::string stray;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      // The pointer stays good while later headers add blocks, because std::map never moves its
      // elements on insertion.
      current = &blocks[line.substr(4)];
      continue;
    }
    (current != nullptr ? *current : stray) += line + "\n";
  }
  // A reader that died before its first block shows under the empty name.
  if (!stray.empty()) blocks[""] = stray;
  return blocks;
}

}  // namespace

// Makes the target first, then walks the source and calls itself for each subdirectory. `to` must
// lie outside `from`, or the walk could meet the copy it is making and descend into it.
void copy_tree(const std::string& from, const std::string& to) {
  make_dir(to);
  DIR* d = ::opendir(from.c_str());
  if (d == nullptr) throw std::runtime_error("cannot list " + from);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string src = from + "/" + name;
    // stat follows symbolic links, so a link to a file is copied as a plain file with that file's
    // bytes. An entry that cannot be examined is passed over.
    if (::stat(src.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      copy_tree(src, to + "/" + name);
    } else if (S_ISREG(st.st_mode)) {
      write_file(to + "/" + name, read_file(src));
    }
  }
  ::closedir(d);
}

void write_file(const std::string& path, const std::string& bytes) {
  if (!test_support::write_file(path, bytes)) throw std::runtime_error("cannot write " + path);
}

std::string large_schema() {
  static const char* const kTypes[] = {"C 12", "N 7 0", "D 8", "C 30", "N 9 2", "L 1"};
  std::string text = "#SCHEMA LARGE\n#DEFINITION\nCODE C 8\nSUPP_ID N 6 0\n";
  const int kFields = 720;
  for (int i = 0; i < kFields; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "L%04d %s\n", i, kTypes[i % 6]);
    text += line;
  }
  text += "#END DEFINITION\n";
  // Each datafile takes CODE and the next eleven L fields. The last one, d = 59, ends at 59 * 11 +
  // 10 = 659, below 720, so no L field is used by two datafiles.
  for (int d = 0; d < 60; ++d) {
    char line[96];
    std::snprintf(line, sizeof line, "#DATAFILE LD%03d\n#FIELDS\nCODE\n", d);
    text += line;
    for (int f = 0; f < 11; ++f) {
      std::snprintf(line, sizeof line, "L%04d\n", (d * 11 + f) % kFields);
      text += line;
    }
    // A character field of the datafile for the second key.
    int c = (d * 11) % kFields;
    while (c % 6 != 0 && c % 6 != 3) ++c;
    // kTypes holds character types at remainders 0 and 3, so the search moves at most two fields
    // and c stays among the datafile's own eleven. For d = 1 it starts at 11 (remainder 5) and
    // stops at 12, giving the key UPPER(L0012)+CODE.
    std::snprintf(line, sizeof line, "#INDEXES\nLD%03dA Y CODE\nLD%03dB N UPPER(L%04d)+CODE\n", d,
                  d, c);
    text += line;
    text += "#END DATAFILE\n";
  }
  return text + "#END SCHEMA\n";
}

std::string faults_binary() { return TRELLIS_FAULTS_BIN; }
std::string source_dir() { return TRELLIS_FAULTS_SOURCE_DIR; }
std::string examples_dir() { return TRELLIS_EXAMPLES_DIR; }

RunResult run_trellis(const std::string& dir, const std::vector<std::string>& args,
                      const Environment& env) {
  test_support::RunOptions options;
  options.dir = dir;
  options.unset = {"TRELLIS_ALLOC_FAIL_AT",     "TRELLIS_ALLOC_FAIL_PERSIST",
                   "TRELLIS_ALLOC_FAIL_REPORT", "TRELLIS_KILL_AT_WRITE",
                   "TRELLIS_WRITE_REPORT",      "TRELLIS_FAIL_AT",
                   "TRELLIS_FAIL_ERRNO"};
  options.env = env;
  std::vector<std::string> argv = {faults_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::RunResult run = test_support::run_program(argv, options);
  RunResult result;
  // With -1 for a signal, a crashed run cannot pass a test's check for an expected exit status.
  result.exit_code = run.signal == 0 ? run.status : -1;
  result.signal = run.signal;
  result.out = std::move(run.out);
  result.err = std::move(run.err);
  return result;
}

// The text is searched because UndefinedBehaviorSanitizer by default prints "runtime error:" and
// lets the program go on, so the exit status need not show it.
bool sanitizer_report(const std::string& err) {
  return err.find("ERROR: AddressSanitizer") != std::string::npos ||
         err.find("ERROR: LeakSanitizer") != std::string::npos ||
         err.find("runtime error:") != std::string::npos ||
         err.find("UndefinedBehaviorSanitizer") != std::string::npos;
}

// The tests look up blocks by the very paths they pass in, so the script's headers have to repeat
// each path unchanged.
std::map<std::string, std::string> read_tables(const std::vector<std::string>& dirs) {
  std::vector<std::string> argv = {"/usr/bin/python3", source_dir() + "/read_tables.py"};
  argv.insert(argv.end(), dirs.begin(), dirs.end());
  return split_blocks(run_reader(argv));
}

std::map<std::string, std::string> read_indexes(const std::vector<std::string>& dirs) {
  std::vector<std::string> argv = {"/usr/bin/perl", source_dir() + "/read_indexes.pl"};
  argv.insert(argv.end(), dirs.begin(), dirs.end());
  return split_blocks(run_reader(argv));
}

// Unlike split_blocks, this drops lines that come before the first header. A header with nothing
// after it still yields an entry, with empty text.
std::map<std::string, std::string> sections(const std::string& block) {
  std::map<std::string, std::string> result;
  std::istringstream in(block);
  std::string line;
  std::string* current = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("--- ", 0) == 0) {
      current = &result[line.substr(4)];
      continue;
    }
    if (current != nullptr) *current += line + "\n";
  }
  return result;
}

// The check is driven by the tables' "expect NAME" sections and compares text exactly. An index
// that no such section names is not looked at.
std::string index_mismatch(const std::string& tables, const std::string& indexes, bool missing_ok) {
  auto want = sections(tables);
  auto got = sections(indexes);
  for (const auto& [name, text] : want) {
    if (name.rfind("expect ", 0) != 0) continue;
    // Seven is the length of "expect ", which leaves the bare index name used as the key in `got`.
    std::string index = name.substr(7);
    auto it = got.find(index);
    if (it == got.end() && missing_ok) continue;
    if (it == got.end()) return index + " is missing";
    if (it->second != text)
      return index + " disagrees with its table:\n  want: " + text + "  got:  " + it->second;
  }
  return "";
}

std::string first_difference(const std::map<std::string, std::string>& want,
                             const std::map<std::string, std::string>& got) {
  for (const auto& [name, text] : want) {
    auto it = got.find(name);
    if (it == got.end()) return name + " is missing";
    if (it->second != text) return name + " differs:\n  want: " + text + "  got:  " + it->second;
  }
  // The loop above walks only `want`, so names found in `got` alone need this second pass.
  for (const auto& [name, text] : got)
    if (want.count(name) == 0) return name + " is unexpected";
  return "";
}

}  // namespace faults
