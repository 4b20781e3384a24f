// Full and failing disks: every call of a run that changes files (a write,
// truncate, sync, create, rename, link or remove of the dBASE library) is
// made to fail in turn with an error of a full or failing disk. The errors
// ENOSPC, EIO, EFBIG and EDQUOT are taken in turn, so that each point fails
// with one and each error at a quarter of the points. Three histories: the
// first -PARSE (it creates the dictionary), a second -PARSE over one run,
// and a -CREATE over a recorded schema. Each failed run
// - exits 1, and a report names the failed library call and the error's
//   text;
// - leaves the dictionary and the tables it made as before the run or as
//   an undisturbed run leaves them (read by python3-dbfread), and no
//   temporary file or journal;
// and the run after it, without faults, succeeds and leaves what the
// undisturbed run leaves, every index agreeing with its table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fault_harness.h"

namespace {

using faults::RunResult;

constexpr int kShards = 4;

struct History {
  const char* label;
  std::vector<std::vector<std::string>> before;  // the runs before
  std::vector<std::string> run;                  // the run that fails
};

const History kHistories[] = {
    {"FirstParse", {}, {"-PARSE", "RUN1"}},
    {"SecondParse", {{"-PARSE", "RUN1"}}, {"-PARSE", "RUN2"}},
    {"Create", {{"-PARSE", "MULTI"}}, {"-CREATE", "MULTI"}},
};

const struct {
  const char* name;
  int value;
} kErrors[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EFBIG", EFBIG}, {"EDQUOT", EDQUOT}};

void copy_schemas(const std::string& dir) {
  faults::make_dir(dir);
  for (const char* name : {"RUN1", "RUN2", "MULTI"}) {
    std::string file = std::string(name) + ".SCH";
    faults::write_file(dir + "/" + file,
                       faults::read_file(faults::source_dir() + "/schemas/" + file));
  }
}

// A line of `out` in which the dBASE library reports a failed call with
// the error's text.
bool reports_call_and_cause(const std::string& out, const std::string& cause) {
  static const char* const kCalls[] = {"d4use(",       "d4create(", "d4append(", "d4close(",
                                       "d4close_all(", "i4open(",   "i4index(",  "i4close("};
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("): ") == std::string::npos || line.find(cause) == std::string::npos) continue;
    for (const char* call : kCalls) {
      if (line.rfind(call, 0) == 0) return true;
    }
  }
  return false;
}

// Names in TMP that a finished or rolled back run never leaves.
std::string leftovers(const std::string& tmp) {
  std::string found;
  if (!faults::file_exists(tmp)) return found;
  for (const std::string& name : faults::list_files(tmp)) {
    const bool temporary = name.size() > 4 && (name.compare(name.size() - 4, 4, ".tmp") == 0 ||
                                               name.compare(name.size() - 4, 4, ".TMP") == 0);
    if (temporary || name == "TRELLIS-JOURNAL") found += name + " ";
  }
  return found;
}

class FailingDisk : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FailingDisk, AtEachChangeOfTheRun) {
  const History& history = kHistories[std::get<0>(GetParam())];
  const int shard = std::get<1>(GetParam());
  faults::ScratchDir scratch("failing");

  // The state before the run (with an empty TMP when there is none yet),
  // and after an undisturbed one.
  const std::string base = scratch.file("base"), ref = scratch.file("ref");
  copy_schemas(base);
  for (const auto& args : history.before) {
    RunResult r = faults::run_trellis(base, args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  if (!faults::file_exists(base + "/TMP")) faults::make_dir(base + "/TMP");
  faults::copy_tree(base, ref);
  RunResult clean = faults::run_trellis(ref, history.run, {{"TRELLIS_WRITE_REPORT", ref + "/.n"}});
  ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  long long changes = 0;
  std::sscanf(faults::read_file(ref + "/.n").c_str(), "%lld", &changes);
  ASSERT_GT(changes, 10) << "the layer counted too few changes";
  std::printf("%s: %lld changes in the run\n", history.label, changes);

  std::vector<std::string> left, next_dirs;
  for (long long n = 1 + shard; n <= changes; n += kShards) {
    const auto& error = kErrors[n % 4];
    SCOPED_TRACE("change " + std::to_string(n) + " of " + std::to_string(changes) +
                 " failed with " + error.name);
    const std::string dir = scratch.file("f" + std::to_string(n));
    faults::copy_tree(base, dir);
    RunResult run = faults::run_trellis(
        dir, history.run,
        {{"TRELLIS_FAIL_AT", std::to_string(n)}, {"TRELLIS_FAIL_ERRNO", error.name}});
    EXPECT_FALSE(faults::sanitizer_report(run.err)) << run.err;
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_TRUE(reports_call_and_cause(run.out, std::strerror(error.value))) << run.out;
    EXPECT_EQ(leftovers(dir + "/TMP"), "") << run.out;
    faults::copy_tree(dir + "/TMP", dir + "/left");
    left.push_back(dir + "/left");
    // A creation that got its tables named needs no second run (it would
    // stop at them); any other run is simply run again.
    RunResult next = faults::run_trellis(dir, history.run);
    next_dirs.push_back(dir + "/TMP");
    EXPECT_FALSE(faults::sanitizer_report(next.err)) << next.err;
    if (next.exit_code != 0) {
      EXPECT_EQ(std::string(history.label), "Create") << next.out << next.err;
      EXPECT_NE(next.err.find("Error creating dbase file"), std::string::npos) << next.err;
    }
    if (HasFailure()) break;
  }

  std::vector<std::string> all = left;
  all.insert(all.end(), next_dirs.begin(), next_dirs.end());
  all.push_back(base + "/TMP");
  all.push_back(ref + "/TMP");
  auto tables = faults::read_tables(all);
  auto indexes = faults::read_indexes(all);
  const std::string& before_tables = tables[base + "/TMP"];
  const std::string& after_tables = tables[ref + "/TMP"];
  ASSERT_NE(before_tables, after_tables);
  ASSERT_EQ(faults::index_mismatch(after_tables, indexes[ref + "/TMP"]), "");
  for (std::size_t i = 0; i < left.size(); ++i) {
    SCOPED_TRACE(left[i]);
    const std::string& t = tables[left[i]];
    EXPECT_TRUE(t == before_tables || t == after_tables)
        << "before: "
        << faults::first_difference(faults::sections(before_tables), faults::sections(t))
        << "\nafter: "
        << faults::first_difference(faults::sections(after_tables), faults::sections(t));
    const std::string& again = next_dirs[i];
    EXPECT_EQ(
        faults::first_difference(faults::sections(after_tables), faults::sections(tables[again])),
        "");
    EXPECT_EQ(faults::index_mismatch(tables[again], indexes[again]), "");
    EXPECT_EQ(faults::first_difference(faults::sections(indexes[ref + "/TMP"]),
                                       faults::sections(indexes[again])),
              "");
  }
  if (HasFailure()) scratch.keep();
}

std::string case_name(const ::testing::TestParamInfo<FailingDisk::ParamType>& info) {
  return std::string(kHistories[std::get<0>(info.param)].label) + "Shard" +
         std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Histories, FailingDisk,
                         ::testing::Combine(::testing::Range(0, 3), ::testing::Range(0, kShards)),
                         case_name);

}  // namespace
