// Killed runs: the recording pass is stopped dead at one file write of the
// dBASE library after another (the write layer ends the process before the
// write's bytes reach the file, as a power cut would), and what it leaves is
// checked:
// - the independent readers read every table and index it left, and every
//   record of the runs before the killed one is still there, unchanged and
//   in its place;
// - the next run opens the dictionary without error and completes it;
// - after that run every index agrees with its table, and the dictionary
//   is exactly what undisturbed runs leave.
//
// Two histories: the killed run is the first one (it creates the
// dictionary), or the third over a dictionary that two runs filled. Every
// write is a kill point when there are few; otherwise a spread of
// kMaxPoints. The points are split over shards that ctest runs side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "dbase/file_io.h"
#include "fault_harness.h"

namespace {

using faults::RunResult;

constexpr int kShards = 4;
constexpr long long kMaxPoints = 400;

struct History {
  const char* label;
  std::vector<const char*> before;  // schemas recorded by the runs before
  const char* killed;               // the schema of the killed run
};

const History kHistories[] = {
    {"FirstRun", {}, "RUN1"},
    {"ThirdRun", {"RUN1", "RUN2"}, "RUN3"},
    // Large enough that the library's buffers fill and index pages split
    // while the pass runs, not only when the dictionary is closed.
    {"LargeThirdRun", {"RUN1", "RUN2"}, "LARGE"},
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

// Every table of `before` is in `after` with the same field descriptors,
// and its records are the first records of `after`'s. "" when they are.
std::string lost_records(const std::string& before, const std::string& after) {
  auto want = faults::sections(before);
  auto got = faults::sections(after);
  for (const auto& [name, text] : want) {
    if (name.rfind("expect ", 0) == 0) continue;
    auto it = got.find(name);
    if (it == got.end()) return name + " is gone";
    std::vector<std::string> old_lines = lines(text), new_lines = lines(it->second);
    if (new_lines.size() < old_lines.size() ||
        !std::equal(old_lines.begin(), old_lines.end(), new_lines.begin()))
      return name + " lost or changed records:\n  before: " + text + "  after:  " + it->second;
  }
  return "";
}

std::string read_errors(const std::string& block) {
  std::string errors;
  for (const auto& [name, text] : faults::sections(block))
    if (text.rfind("ERROR", 0) == 0) errors += name + ": " + text;
  return errors;
}

// As in the allocation test: each dictionary index holds exactly what its
// table's records call for.
std::string index_disagreement(const std::string& tables, const std::string& indexes) {
  return faults::index_mismatch(tables, indexes);
}

std::map<std::string, std::string> without_expectations(const std::string& block) {
  std::map<std::string, std::string> result;
  for (const auto& [name, text] : faults::sections(block))
    if (name.rfind("expect ", 0) != 0) result[name] = text;
  return result;
}

void copy_schemas(const std::string& dir) {
  for (const char* name : {"RUN1", "RUN2", "RUN3"}) {
    std::string file = std::string(name) + ".SCH";
    faults::write_file(dir + "/" + file,
                       faults::read_file(faults::source_dir() + "/schemas/" + file));
  }
  faults::write_file(dir + "/LARGE.SCH", faults::large_schema());
}

// Runs the history's earlier runs in `dir`; false (with a failure) if one
// does not succeed.
bool run_before(const History& history, const std::string& dir) {
  for (const char* schema : history.before) {
    RunResult run = faults::run_trellis(dir, {"-PARSE", schema});
    EXPECT_EQ(run.exit_code, 0) << schema << "\n" << run.out << run.err;
    if (run.exit_code != 0) return false;
  }
  return true;
}

class KilledRun : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(KilledRun, AtEachWriteOfTheRecordingPass) {
  const History& history = kHistories[std::get<0>(GetParam())];
  const int shard = std::get<1>(GetParam());
  const std::vector<std::string> args = {"-PARSE", history.killed};
  faults::ScratchDir scratch("killed");

  // The dictionary of the runs before, and of undisturbed runs.
  const std::string base = scratch.file("base");
  faults::make_dir(base);
  copy_schemas(base);
  ASSERT_TRUE(run_before(history, base));
  const std::string ref = scratch.file("ref");
  faults::make_dir(ref);
  copy_schemas(ref);
  ASSERT_TRUE(run_before(history, ref));
  RunResult clean = faults::run_trellis(ref, args, {{"TRELLIS_WRITE_REPORT", ref + "/.writes"}});
  ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  long long writes = 0;
  std::sscanf(faults::read_file(ref + "/.writes").c_str(), "%lld", &writes);
  ASSERT_GT(writes, 0) << "the write layer counted nothing";

  // Kill points: every write (and one past the last), or a spread.
  std::vector<long long> points;
  if (writes + 1 <= kMaxPoints) {
    for (long long k = 1; k <= writes + 1; ++k) points.push_back(k);
  } else {
    for (long long i = 0; i < kMaxPoints; ++i) points.push_back(1 + i * writes / (kMaxPoints - 1));
  }

  std::printf("%s: %lld writes in the run, %zu kill points\n", history.label, writes,
              points.size());
  std::vector<std::string> left, recovered;
  for (std::size_t i = static_cast<std::size_t>(shard); i < points.size(); i += kShards) {
    const long long k = points[i];
    SCOPED_TRACE("killed at write " + std::to_string(k) + " of " + std::to_string(writes));
    const std::string dir = scratch.file("k" + std::to_string(k));
    if (faults::file_exists(base + "/TMP")) {
      faults::copy_tree(base, dir);
    } else {
      faults::make_dir(dir);
      copy_schemas(dir);
    }
    RunResult run = faults::run_trellis(dir, args, {{"TRELLIS_KILL_AT_WRITE", std::to_string(k)}});
    EXPECT_FALSE(faults::sanitizer_report(run.err)) << run.err;
    if (k <= writes) {
      EXPECT_EQ(run.exit_code, dbase::kKillExitCode) << run.out << run.err;
    } else {
      EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    }
    if (faults::file_exists(dir + "/TMP")) {
      faults::copy_tree(dir + "/TMP", dir + "/left");
      left.push_back(dir + "/left");
    }
    RunResult next = faults::run_trellis(dir, args);
    EXPECT_EQ(next.exit_code, 0) << "the run after the kill:\n" << next.out << next.err;
    EXPECT_NE(next.out.find("PASS 2 through the schema file: " + std::string(history.killed) +
                            ".SCH OK!"),
              std::string::npos)
        << next.out << next.err;
    EXPECT_FALSE(faults::sanitizer_report(next.err)) << next.err;
    recovered.push_back(dir + "/TMP");
  }

  std::vector<std::string> all = left;
  all.insert(all.end(), recovered.begin(), recovered.end());
  all.push_back(ref + "/TMP");
  const bool has_base = faults::file_exists(base + "/TMP");
  if (has_base) all.push_back(base + "/TMP");
  auto tables = faults::read_tables(all);
  auto indexes = faults::read_indexes(all);
  const std::string& ref_tables = tables[ref + "/TMP"];
  const std::string& ref_indexes = indexes[ref + "/TMP"];
  ASSERT_EQ(read_errors(ref_tables) + read_errors(ref_indexes), "");
  ASSERT_EQ(index_disagreement(ref_tables, ref_indexes), "");
  for (const std::string& dir : left) {
    SCOPED_TRACE("as the kill left it: " + dir);
    EXPECT_EQ(read_errors(tables[dir]), "");
    EXPECT_EQ(read_errors(indexes[dir]), "");
    if (has_base) {
      EXPECT_EQ(lost_records(tables[base + "/TMP"], tables[dir]), "");
    }
  }
  for (const std::string& dir : recovered) {
    SCOPED_TRACE("after the next run: " + dir);
    EXPECT_EQ(read_errors(tables[dir]) + read_errors(indexes[dir]), "");
    EXPECT_EQ(index_disagreement(tables[dir], indexes[dir]), "");
    EXPECT_EQ(faults::first_difference(without_expectations(ref_tables),
                                       without_expectations(tables[dir])),
              "");
    EXPECT_EQ(
        faults::first_difference(faults::sections(ref_indexes), faults::sections(indexes[dir])),
        "");
  }
  if (HasFailure()) scratch.keep();
}

std::string case_name(const ::testing::TestParamInfo<KilledRun::ParamType>& info) {
  return std::string(kHistories[std::get<0>(info.param)].label) + "Shard" +
         std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Histories, KilledRun,
                         ::testing::Combine(::testing::Range(0, 3), ::testing::Range(0, kShards)),
                         case_name);

}  // namespace

namespace {

// A run killed while it created the dictionary's first table can leave the
// memo file __FDEF.DBT without __FDEF.DBF. Such a memo file belongs to no
// table; it must not keep every later run from creating the table.
TEST(KilledRunRegression, MemoFileLeftWithoutItsTableDoesNotBlockTheDictionary) {
  faults::ScratchDir scratch("orphan_memo");
  const std::string dir = scratch.path();
  copy_schemas(dir);
  RunResult first = faults::run_trellis(dir, {"-PARSE", "RUN1"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const std::string memo = faults::read_file(dir + "/TMP/__FDEF.DBT");
  faults::remove_tree(dir + "/TMP");
  faults::make_dir(dir + "/TMP");
  faults::write_file(dir + "/TMP/__FDEF.DBT", memo);

  RunResult next = faults::run_trellis(dir, {"-PARSE", "RUN1"});
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_TRUE(faults::file_exists(dir + "/TMP/__FDEF.DBF"));
  if (HasFailure()) scratch.keep();
}

}  // namespace
