// Allocation failures over whole runs: "-PARSE -CREATE" of a schema with the
// N-th heap allocation failing, for every N until a run no longer reaches
// N. Each run must end cleanly (no signal, no sanitizer report, exit status
// 0 or 1), a failed run must say that memory ran out, the dictionary it
// leaves must read with the independent readers with every index agreeing
// with its table, and a following normal run must succeed and leave exactly
// what an undisturbed run leaves.
//
// The N are split over shards, each a test of its own, so that ctest runs
// them side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "fault_harness.h"

namespace {

using faults::RunResult;

constexpr int kShards = 8;

struct Schema {
  const char* label;
  const char* name;  // file name without .SCH
  std::string (*dir)();
};

const Schema kSchemas[] = {
    {"Shop", "SHOP", faults::examples_dir},
    {"Multi", "MULTI", [] { return faults::source_dir() + "/schemas"; }},
};

enum class Mode { kOneShot, kPersistent };

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "<count> <hit>" from the fault library's report.
void read_report(const std::string& path, long long* count, int* hit) {
  *count = -1;
  *hit = -1;
  std::string text = faults::read_file(path);
  std::sscanf(text.c_str(), "%lld %d", count, hit);
}

// The dictionary tables and created datafiles of a block, with each
// dictionary index's expected entries: the part that must agree with an
// undisturbed run.
std::map<std::string, std::string> tables_only(const std::string& block) {
  std::map<std::string, std::string> result;
  for (const auto& [name, text] : faults::sections(block))
    if (name.rfind("expect ", 0) != 0) result[name] = text;
  return result;
}

// Every dictionary index read by the index reader holds exactly the entries
// that its table's records call for. "" when they agree. With
// `missing_ok`, an index file that is not there passes: a run that failed
// while the dictionary was being created leaves tables whose indexes the
// next run builds.
std::string index_disagreement(const std::string& tables, const std::string& indexes,
                               bool missing_ok = false) {
  std::string mismatch = faults::index_mismatch(tables, indexes, missing_ok);
  if (!mismatch.empty()) return mismatch;
  auto want = faults::sections(tables);
  auto got = faults::sections(indexes);
  for (const auto& [name, text] : got)
    if (text.rfind("ERROR", 0) == 0) return name + ": " + text;
  for (const auto& [name, text] : want)
    if (text.rfind("ERROR", 0) == 0) return name + ": " + text;
  return "";
}

void copy_schema(const Schema& schema, const std::string& dir) {
  faults::write_file(dir + "/" + schema.name + ".SCH",
                     faults::read_file(schema.dir() + "/" + schema.name + ".SCH"));
}

// Removes the created datafiles (everything in TMP not of the dictionary),
// so that a following "-CREATE" can build them again.
void remove_created(const std::string& tmp) {
  for (const std::string& name : faults::list_files(tmp))
    if (name.rfind("__", 0) != 0) faults::remove_tree(tmp + "/" + name);
}

// Whether a failed run said why it failed. It must speak of memory, save
// where the program's own rules name another outcome for that allocation:
// the parser's state stack fails silently, and a token reader that cannot
// take its push-back stack reports "** OLex Not Initialized!".
bool failure_explained(const RunResult& run, const std::string& where) {
  if (lower(run.out + run.err).find("memory") != std::string::npos) return true;
  if (where.find("init_pcb") != std::string::npos) return true;
  if (where.find("OLex") != std::string::npos &&
      run.err.find("** OLex Not Initialized!\n") != std::string::npos)
    return true;
  return false;
}

class AllocFailure : public ::testing::TestWithParam<std::tuple<int, Mode, int>> {};

TEST_P(AllocFailure, EveryAllocationOfAWholeRun) {
  const Schema& schema = kSchemas[std::get<0>(GetParam())];
  const Mode mode = std::get<1>(GetParam());
  const int shard = std::get<2>(GetParam());
  // A persistent failure takes every allocation after it too; a spread of
  // its start points is enough.
  const int stride = mode == Mode::kPersistent ? kShards * 5 : kShards;
  const std::vector<std::string> args = {"-PARSE", "-CREATE", schema.name};

  faults::ScratchDir scratch("allocfail");
  const std::string ref = scratch.file("ref");
  faults::make_dir(ref);
  copy_schema(schema, ref);
  RunResult clean = faults::run_trellis(
      ref, args, {{"TRELLIS_ALLOC_FAIL_AT", "0"}, {"TRELLIS_ALLOC_FAIL_REPORT", ref + "/.report"}});
  ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  long long total = 0;
  int hit = 0;
  read_report(ref + "/.report", &total, &hit);
  ASSERT_GT(total, 0) << "the fault library counted nothing";

  std::vector<std::string> after_fault, recovered, complete;
  int failures = 0;
  for (long long n = shard + 1; n <= total + 1; n += stride) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    const std::string dir = scratch.file("n" + std::to_string(n));
    faults::make_dir(dir);
    copy_schema(schema, dir);
    faults::Environment env = {{"TRELLIS_ALLOC_FAIL_AT", std::to_string(n)},
                               {"TRELLIS_ALLOC_FAIL_REPORT", dir + "/.report"}};
    if (mode == Mode::kPersistent) env.push_back({"TRELLIS_ALLOC_FAIL_PERSIST", "1"});
    RunResult run = faults::run_trellis(dir, args, env);
    long long counted = 0;
    read_report(dir + "/.report", &counted, &hit);
    const std::string where = faults::read_file(dir + "/.report.where");

    EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal << "\n"
                             << run.out << run.err << "where the allocation failed:\n"
                             << where;
    EXPECT_FALSE(faults::sanitizer_report(run.err)) << run.err;
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1 || run.signal != 0)
        << run.exit_code << "\n"
        << run.err;
    // A run ended by a signal writes no report.
    if (run.signal == 0 && n > total) {
      EXPECT_EQ(hit, 0) << "the run reached allocation " << n << " of " << total;
      EXPECT_EQ(run.exit_code, 0);
    } else if (run.signal == 0) {
      EXPECT_EQ(hit, 1) << "the run never reached allocation " << n;
    }
    if (run.exit_code == 1) {
      ++failures;
      EXPECT_TRUE(failure_explained(run, where))
          << "a failed run must say that memory ran out:\n"
          << run.out << run.err << "where the allocation failed:\n"
          << where;
    }
    if (run.signal != 0 || faults::sanitizer_report(run.err)) {
      scratch.keep();
      continue;
    }
    // What the failed run left, as it left it.
    if (faults::file_exists(dir + "/TMP")) {
      faults::copy_tree(dir + "/TMP", dir + "/left");
      after_fault.push_back(dir + "/left");
      // A run that hid its failure must have done all its work.
      if (run.exit_code == 0) complete.push_back(dir + "/left");
    }
    // A normal run then completes the dictionary and builds the datafiles.
    remove_created(dir + "/TMP");
    RunResult next = faults::run_trellis(dir, args);
    EXPECT_EQ(next.exit_code, 0) << "the run after the failure:\n" << next.out << next.err;
    EXPECT_FALSE(faults::sanitizer_report(next.err)) << next.err;
    recovered.push_back(dir + "/TMP");
  }
  if (mode == Mode::kOneShot) {
    EXPECT_GT(failures, 0) << "no failed allocation made a run fail";
  }

  // The independent readers, once for all the directories.
  std::vector<std::string> all = after_fault;
  all.insert(all.end(), recovered.begin(), recovered.end());
  all.push_back(ref + "/TMP");
  auto tables = faults::read_tables(all);
  auto indexes = faults::read_indexes(all);
  const std::string& ref_tables = tables[ref + "/TMP"];
  const std::string& ref_indexes = indexes[ref + "/TMP"];
  ASSERT_EQ(index_disagreement(ref_tables, ref_indexes), "");
  for (const std::string& dir : after_fault) {
    SCOPED_TRACE("as the failed run left it: " + dir);
    EXPECT_EQ(index_disagreement(tables[dir], indexes[dir], true), "");
  }
  std::vector<std::string> must_match = recovered;
  must_match.insert(must_match.end(), complete.begin(), complete.end());
  for (const std::string& dir : must_match) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(faults::first_difference(tables_only(ref_tables), tables_only(tables[dir])), "");
    EXPECT_EQ(
        faults::first_difference(faults::sections(ref_indexes), faults::sections(indexes[dir])),
        "");
  }
  if (HasFailure()) scratch.keep();
}

std::string case_name(const ::testing::TestParamInfo<AllocFailure::ParamType>& info) {
  return std::string(kSchemas[std::get<0>(info.param)].label) +
         (std::get<1>(info.param) == Mode::kOneShot ? "OneShot" : "Persistent") + "Shard" +
         std::to_string(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Runs, AllocFailure,
                         ::testing::Combine(::testing::Range(0, 2),
                                            ::testing::Values(Mode::kOneShot, Mode::kPersistent),
                                            ::testing::Range(0, kShards)),
                         case_name);

}  // namespace
