// Runs at once over one dictionary: real processes started together into
// one TMP must leave what the same runs leave one after the other (the rows
// of every table, order aside, and the warnings), with every index agreeing
// with its table.
//
// - Four schemas of a few thousand items each, which share a block of
//   field definitions and datafiles (so that three of the four runs warn
//   about each shared item), recorded at once, and then once more at once
//   over the dictionary of the first round.
// - A recording pass of one schema racing the creation of the databases of
//   another: the dictionary is that of the two passes one after the other,
//   and the databases are those the creation makes either before or after
//   the pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fault_harness.h"

namespace {

constexpr int kSharedFields = 300;
constexpr int kOwnFields = 2000;
constexpr int kSharedDatafiles = 8;
constexpr int kOwnDatafiles = 60;
constexpr int kFieldsPerDatafile = 10;
// A datafile recorded before draws a warning for itself, each of its
// fields and each of its two tags.
constexpr int kWarningsPerDatafile = 1 + kFieldsPerDatafile + 2;

const char* const kFieldTypes[] = {"C 12", "N 7 0", "D 8", "C 30", "N 9 2", "L 1"};
const char* const kSchemas[] = {"SA", "SB", "SC", "SD"};
const std::string kWaiting = "Waiting for another trellis run to finish with TMP ...";

// A schema whose shared items come first, at the same lines in every
// schema, so that whichever run records one first records the same row.
// Its own items have names of their own (`own` is A to D); every schema has
// the same shape, so its own items too lie at the same lines.
std::string schema(const std::string& name, char own) {
  std::string text = "#SCHEMA " + name + "\n#DEFINITION\n";
  char line[128];
  for (int i = 0; i < kSharedFields; ++i) {
    std::snprintf(line, sizeof line, "SH%04d %s\n", i, kFieldTypes[i % 6]);
    text += line;
  }
  for (int i = 0; i < kOwnFields; ++i) {
    std::snprintf(line, sizeof line, "%c%04d %s\n", own, i, kFieldTypes[i % 6]);
    text += line;
  }
  text += "#END DEFINITION\n";
  auto datafile = [&](const std::string& dname, auto&& field_name) {
    text += "#DATAFILE " + dname + "\n#FIELDS\n";
    for (int f = 0; f < kFieldsPerDatafile; ++f) text += field_name(f) + "\n";
    // The first field is of type C (index 0 of the types), the fourth too.
    text += "#INDEXES\n" + dname + "K Y " + field_name(0) + "\n" + dname + "U N UPPER(" +
            field_name(3) + ")\n#END DATAFILE\n";
  };
  for (int d = 0; d < kSharedDatafiles; ++d) {
    std::snprintf(line, sizeof line, "SD%03d", d);
    datafile(line, [&](int f) {
      char n[16];
      std::snprintf(n, sizeof n, "SH%04d", (d * 6 + f) % kSharedFields);
      return std::string(n);
    });
  }
  for (int d = 0; d < kOwnDatafiles; ++d) {
    std::snprintf(line, sizeof line, "%cD%04d", own, d);
    datafile(line, [&](int f) {
      char n[16];
      // Own fields, with a shared one in the middle.
      if (f == 5) {
        std::snprintf(n, sizeof n, "SH%04d", (d * 6 + 1) % kSharedFields);
      } else {
        std::snprintf(n, sizeof n, "%c%04d", own, (d * 6 + f * 12) % kOwnFields);
      }
      return std::string(n);
    });
  }
  return text + "#END SCHEMA\n";
}

void write_schemas(const std::string& dir) {
  for (int i = 0; i < 4; ++i) {
    faults::write_file(dir + "/" + kSchemas[i] + ".SCH",
                       schema(kSchemas[i], static_cast<char>('A' + i)));
  }
}

struct ChildRun {
  pid_t pid = -1;
  std::string out_path;
  int exit_code = -1;
  std::string out;  // standard output and error, as written
};

// Starts trellis_faults (no fault armed) with `args` in `dir`, its output
// going to a file; returns at once.
ChildRun start(const std::string& dir, const std::vector<std::string>& args,
               const std::string& tag) {
  ChildRun run;
  run.out_path = dir + "/.out_" + tag;
  std::vector<std::string> argv = {faults::faults_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  std::fflush(nullptr);
  run.pid = ::fork();
  if (run.pid == 0) {
    int out = ::open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    for (const char* name :
         {"TRELLIS_ALLOC_FAIL_AT", "TRELLIS_ALLOC_FAIL_PERSIST", "TRELLIS_ALLOC_FAIL_REPORT",
          "TRELLIS_KILL_AT_WRITE", "TRELLIS_WRITE_REPORT"})
      ::unsetenv(name);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  return run;
}

void finish(ChildRun* run) {
  int status = 0;
  ::waitpid(run->pid, &status, 0);
  run->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run->out = faults::read_file(run->out_path);
  ::unlink(run->out_path.c_str());
}

// Starts every run of `runs` (arguments each) in `dir` together, then
// waits for them all; or, with `one_by_one`, runs them in turn.
std::vector<ChildRun> run_all(const std::string& dir,
                              const std::vector<std::vector<std::string>>& runs, bool one_by_one) {
  std::vector<ChildRun> done;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    done.push_back(start(dir, runs[i], std::to_string(i)));
    if (one_by_one) finish(&done.back());
  }
  if (!one_by_one)
    for (ChildRun& run : done) finish(&run);
  for (const ChildRun& run : done) {
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_FALSE(faults::sanitizer_report(run.out)) << run.out;
  }
  return done;
}

// The lines of every run's output that start with `prefix`, sorted.
std::vector<std::string> lines_with(const std::vector<ChildRun>& runs, const std::string& prefix) {
  std::vector<std::string> found;
  for (const ChildRun& run : runs) {
    std::istringstream in(run.out);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Each table of a read_tables block with its records sorted (the field
// descriptors first, as read), the indexes' expected entries left out.
std::map<std::string, std::string> rows_order_aside(const std::string& block) {
  std::map<std::string, std::string> result;
  for (const auto& [name, text] : faults::sections(block)) {
    if (name.rfind("expect ", 0) == 0) continue;
    std::string::size_type split = text.find("--\n");
    if (split == std::string::npos) {
      result[name] = text;  // an ERROR line
      continue;
    }
    std::vector<std::string> records;
    std::istringstream in(text.substr(split + 3));
    std::string line;
    while (std::getline(in, line)) records.push_back(line);
    std::sort(records.begin(), records.end());
    std::string sorted = text.substr(0, split + 3);
    for (const std::string& r : records) sorted += r + "\n";
    result[name] = sorted + "(" + std::to_string(records.size()) + " records)\n";
  }
  return result;
}

std::string read_errors(const std::string& block) {
  std::string errors;
  for (const auto& [name, text] : faults::sections(block))
    if (text.rfind("ERROR", 0) == 0) errors += name + ": " + text;
  return errors;
}

std::vector<std::vector<std::string>> parse_runs() {
  std::vector<std::vector<std::string>> runs;
  for (const char* s : kSchemas) runs.push_back({"-PARSE", s});
  return runs;
}

TEST(ConcurrentRuns, FourSchemasAtOnceTwiceOverGiveTheRowsOfRunsOneAfterTheOther) {
  faults::ScratchDir scratch("concurrent");
  const std::string seq = scratch.file("seq"), par = scratch.file("par");
  for (const std::string& dir : {seq, par}) {
    faults::make_dir(dir);
    write_schemas(dir);
  }
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<ChildRun> one_by_one = run_all(seq, parse_runs(), true);
    std::vector<ChildRun> at_once = run_all(par, parse_runs(), false);
    // The same warnings for the items recorded before, wherever they fall.
    const std::vector<std::string> warnings = lines_with(one_by_one, "WARNING!");
    const int warned = round == 1 ? 3 * (kSharedFields + kSharedDatafiles * kWarningsPerDatafile)
                                  : 4 * (kSharedFields + kOwnFields +
                                         (kSharedDatafiles + kOwnDatafiles) * kWarningsPerDatafile);
    EXPECT_EQ(warnings.size(), static_cast<std::size_t>(warned));
    EXPECT_EQ(lines_with(at_once, "WARNING!"), warnings);
    // The runs did meet: one at least found the dictionary taken.
    EXPECT_FALSE(lines_with(at_once, kWaiting).empty());

    auto tables = faults::read_tables({seq + "/TMP", par + "/TMP"});
    auto indexes = faults::read_indexes({seq + "/TMP", par + "/TMP"});
    for (const std::string& dir : {seq, par}) {
      SCOPED_TRACE(dir);
      const std::string& t = tables[dir + "/TMP"];
      const std::string& i = indexes[dir + "/TMP"];
      EXPECT_EQ(read_errors(t) + read_errors(i), "");
      EXPECT_EQ(faults::index_mismatch(t, i), "");
    }
    EXPECT_EQ(faults::first_difference(rows_order_aside(tables[seq + "/TMP"]),
                                       rows_order_aside(tables[par + "/TMP"])),
              "");
  }
  if (HasFailure()) scratch.keep();
}

TEST(ConcurrentRuns, ARecordingPassRacingACreationLeavesOneOfTheTwoOrders) {
  faults::ScratchDir scratch("race");
  // The two orders, one after the other: the creation before the pass of
  // SB, and after it.
  const std::string before = scratch.file("before"), after = scratch.file("after");
  const std::vector<std::string> parse_a = {"-PARSE", "SA"}, parse_b = {"-PARSE", "SB"},
                                 create_a = {"-CREATE", "SA"};
  for (const std::string& dir : {before, after}) {
    faults::make_dir(dir);
    write_schemas(dir);
  }
  run_all(before, {parse_a, create_a, parse_b}, true);
  run_all(after, {parse_a, parse_b, create_a}, true);
  // Several races, so that both orders and their overlaps have a chance.
  std::vector<std::string> raced;
  int waited = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string dir = scratch.file("race" + std::to_string(i));
    faults::make_dir(dir);
    write_schemas(dir);
    run_all(dir, {parse_a}, true);
    waited +=
        static_cast<int>(lines_with(run_all(dir, {parse_b, create_a}, false), kWaiting).size());
    raced.push_back(dir);
  }
  EXPECT_GT(waited, 0) << "the runs never met";

  std::vector<std::string> all = {before + "/TMP", after + "/TMP"};
  for (const std::string& dir : raced) all.push_back(dir + "/TMP");
  auto tables = faults::read_tables(all);
  auto indexes = faults::read_indexes(all);
  const auto before_tables = rows_order_aside(tables[before + "/TMP"]);
  const auto after_tables = rows_order_aside(tables[after + "/TMP"]);
  ASSERT_NE(before_tables, after_tables) << "the two orders must differ to tell them apart";
  for (const std::string& dir : raced) {
    SCOPED_TRACE(dir);
    const std::string& t = tables[dir + "/TMP"];
    const std::string& i = indexes[dir + "/TMP"];
    EXPECT_EQ(read_errors(t) + read_errors(i), "");
    EXPECT_EQ(faults::index_mismatch(t, i), "");
    // Every table and index, the created ones among them, as one of the
    // orders leaves them.
    const auto got_tables = rows_order_aside(t);
    const auto got_indexes = faults::sections(i);
    const bool as_before =
        got_tables == before_tables && got_indexes == faults::sections(indexes[before + "/TMP"]);
    const bool as_after =
        got_tables == after_tables && got_indexes == faults::sections(indexes[after + "/TMP"]);
    EXPECT_TRUE(as_before || as_after)
        << "neither order; against the creation after the pass: "
        << faults::first_difference(after_tables, got_tables) << "\n"
        << faults::first_difference(faults::sections(indexes[after + "/TMP"]), got_indexes);
  }
  if (HasFailure()) scratch.keep();
}

}  // namespace
