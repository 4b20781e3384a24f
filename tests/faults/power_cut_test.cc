// Power cuts: real runs of trellis_faults record every change of the dBASE
// file layer (TRELLIS_OP_LOG); the crash simulator replays each log over
// the directory as it was before the run and cuts it after one operation
// after another, each cut with several seeded choices of what reached the
// disk (crash_sim.h), and once with nothing unsynced kept. Each state a cut
// leaves is then put to what a run promises:
// - the next run opens the dictionary (a run of a schema without items,
//   which adds nothing, exits 0), and then both independent readers read
//   every table and index, every index agrees with its table, and the
//   dictionary's rows are those before the cut run or those after it (as
//   multisets): every record of the runs before is there, and the cut
//   run's are there whole or not at all;
// - each table and index that a -CREATE makes is absent or byte for byte
//   what the uncut run makes (a table's date of last change aside), as the
//   cut left it and after the next run opened the dictionary;
// - the cut run done again succeeds and leaves the rows of the uncut runs,
//   read by both readers, indexes agreeing, and no file that the uncut runs
//   do not leave (beside temporaries by their suffix).
//
// The final-sync test cuts right after a completed run's last operation
// with nothing unsynced kept: all of the run must be there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "crash_sim.h"
#include "fault_harness.h"
#include "op_log.h"

namespace {

using crash_sim::Choice;
using crash_sim::Tree;
using faults::RunResult;
using Args = std::vector<std::string>;

constexpr int kShards = 4;
// Cut points of one history: every operation up to this many, else a
// spread of about this many.
constexpr std::size_t kMaxPoints = 120;
// The choices at each cut: seeds with an even chance and one that keeps
// most, and nothing kept.
const double kRandomKeeps[] = {0.5, 0.5, 0.85};

struct History {
  const char* label;
  std::vector<Args> before;  // the runs before the cut one
  Args cut;                  // the run that is cut
  Args again;                // the run that repeats it, after the cut
  // A run that makes the cut run's tables again, after the next run opened
  // the dictionary: it must do what it does over a dictionary never cut
  // that holds the same of those tables (each absent one made, a present
  // one refused as "file exists").
  Args recreate = {};
};

const History kHistories[] = {
    // The shipped example makes the dictionary.
    {"FirstParse", {}, {"-PARSE", "SHOP"}, {"-PARSE", "SHOP"}},
    {"SecondParse", {{"-PARSE", "RUN1"}}, {"-PARSE", "RUN2"}, {"-PARSE", "RUN2"}},
    // Items repeated from the earlier runs draw warnings; the rest is new.
    {"DuplicateParse",
     {{"-PARSE", "RUN1"}, {"-PARSE", "RUN2"}},
     {"-PARSE", "RUN3"},
     {"-PARSE", "RUN3"}},
    // Buffers fill and index pages split while the pass runs.
    {"LargeParse",
     {{"-PARSE", "RUN1"}, {"-PARSE", "RUN2"}},
     {"-PARSE", "LARGE"},
     {"-PARSE", "LARGE"}},
    // Tables with and without a memo file, and their indexes.
    {"Create",
     {{"-PARSE", "RUN1"}, {"-PARSE", "RUN2"}, {"-PARSE", "RUN3"}},
     {"-CREATE", "RUN3"},
     {"-PARSE", "RUN3"},
     {"-CREATE", "RUN3"}},
    // Both tasks in one run: every field type, a memo field, three
    // datafiles (one without tags) besides the earlier run's.
    {"ParseAndCreate", {{"-PARSE", "RUN1"}}, {"-PARSE", "-CREATE", "MULTI"}, {"-PARSE", "MULTI"}},
};
constexpr int kHistoryCount = sizeof kHistories / sizeof kHistories[0];

const char kProbeSchema[] =
    "; Opens the dictionary and records nothing.\n#SCHEMA PROBE\n#END SCHEMA\n";
const Args kProbe = {"-PARSE", "PROBE"};

void write_schemas(const std::string& dir) {
  for (const char* name : {"RUN1", "RUN2", "RUN3", "MULTI"}) {
    const std::string file = std::string(name) + ".SCH";
    faults::write_file(dir + "/" + file,
                       faults::read_file(faults::source_dir() + "/schemas/" + file));
  }
  faults::write_file(dir + "/SHOP.SCH", faults::read_file(faults::examples_dir() + "/SHOP.SCH"));
  faults::write_file(dir + "/LARGE.SCH", faults::large_schema());
  faults::write_file(dir + "/PROBE.SCH", kProbeSchema);
}

std::string joined(const Args& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// The lines of a run's output that say what went wrong (not the banner,
// the pass lines or the warnings of repeated items), the first few.
std::string excerpt(const RunResult& run) {
  std::string text;
  int shown = 0;
  for (const std::string& line : test_support::split_lines(run.out + run.err)) {
    if (line.empty() || line.rfind("Trellis v.", 0) == 0 || line.rfind("PASS ", 0) == 0 ||
        line.rfind("WARNING!", 0) == 0)
      continue;
    if (++shown > 3) return text + "      ...\n";
    text += "      " + line + "\n";
  }
  return text;
}

// "" when the run exited 0 (and, for a recording pass, said so), else why not.
std::string run_failure(const RunResult& run, const Args& args) {
  if (faults::sanitizer_report(run.err)) return "a sanitizer report:\n" + run.err;
  if (run.exit_code != 0)
    return joined(args) + " exited " + std::to_string(run.exit_code) + ":\n" + excerpt(run);
  if (args[0] == "-PARSE" && run.out.find("PASS 2 through the schema file: " + args.back() +
                                          ".SCH OK!") == std::string::npos)
    return joined(args) + " did not finish its pass:\n" + excerpt(run);
  return "";
}

bool is_dictionary(const std::string& name) { return name.rfind("__", 0) == 0; }

bool is_temporary(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext == ".TMP";
}

bool is_table(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".DBF") == 0;
}

// A table made on another day differs in its date of last change (bytes
// 1-3); the rest must be the same.
bool same_file(const std::string& name, const std::string& want, const std::string& got) {
  if (want.size() != got.size()) return false;
  if (!is_table(name) || want.size() < 4) return want == got;
  return want.compare(0, 1, got, 0, 1) == 0 && want.compare(4, std::string::npos, got, 4) == 0;
}

// The files of a directory of the dictionary in a tree: name -> bytes.
std::map<std::string, std::string> files_in(const Tree& tree, const std::string& dir) {
  std::map<std::string, std::string> files;
  const std::string prefix = dir + "/";
  for (const auto& [path, bytes] : tree.files)
    if (path.compare(0, prefix.size(), prefix) == 0 &&
        path.find('/', prefix.size()) == std::string::npos)
      files[path.substr(prefix.size())] = bytes;
  return files;
}

// Each made file of `made` (name -> bytes of the uncut run) is absent from
// `files` or the same; "" when all are.
std::string torn_product(const std::map<std::string, std::string>& made,
                         const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : made) {
    auto it = files.find(name);
    if (it == files.end()) continue;
    const std::string& got = it->second;
    if (same_file(name, bytes, got)) continue;
    std::size_t i = 0;
    while (i < bytes.size() && i < got.size() &&
           (bytes[i] == got[i] || (is_table(name) && i >= 1 && i <= 3)))
      ++i;
    return name + " is there but not whole: " + std::to_string(got.size()) + " bytes of " +
           std::to_string(bytes.size()) + ", first difference at byte " + std::to_string(i);
  }
  return "";
}

std::string read_errors(const std::string& block) {
  std::string errors;
  for (const auto& [name, text] : faults::sections(block))
    if (text.rfind("ERROR", 0) == 0) errors += name + ": " + text;
  if (block.empty()) errors = "nothing read";
  return errors;
}

// The dictionary's tables as read: their descriptors, and their records
// sorted (the rows as a multiset).
std::map<std::string, std::string> dictionary_rows(const std::string& block) {
  std::map<std::string, std::string> rows;
  for (const auto& [name, text] : faults::sections(block)) {
    if (name.rfind("expect ", 0) == 0 || !is_dictionary(name)) continue;
    std::vector<std::string> lines = test_support::split_lines(text);
    auto records = std::find(lines.begin(), lines.end(), "--");
    if (records != lines.end()) std::sort(records + 1, lines.end());
    std::string sorted;
    for (const std::string& line : lines) sorted += line + "\n";
    rows[name] = sorted;
  }
  return rows;
}

// Where two sets of dictionary rows differ: per table, the first records
// one has and the other lacks. "" when equal.
std::string rows_difference(const std::map<std::string, std::string>& want,
                            const std::map<std::string, std::string>& got) {
  std::string text;
  for (const auto& [name, rows] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      text += " " + name + " missing;";
      continue;
    }
    if (it->second == rows) continue;
    std::vector<std::string> a = test_support::split_lines(rows);
    std::vector<std::string> b = test_support::split_lines(it->second);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<std::string> lacks, extra;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(lacks));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(extra));
    text += " " + name + ":";
    if (!lacks.empty())
      text += " lacks " + std::to_string(lacks.size()) + " (" + lacks[0] +
              (lacks.size() > 1 ? ", ..." : "") + ")";
    if (!extra.empty())
      text += " has " + std::to_string(extra.size()) + " more (" + extra[0] +
              (extra.size() > 1 ? ", ..." : "") + ")";
    text += ";";
  }
  for (const auto& entry : got)
    if (want.count(entry.first) == 0) text += " " + entry.first + " unexpected;";
  return text;
}

// The cut points of a log of `n` operations: all of them, or a spread with
// the first and the last and those right around each sync.
std::vector<std::size_t> cut_points(const oplog::Log& log) {
  const std::size_t n = log.ops.size();
  std::set<std::size_t> points;
  if (n <= kMaxPoints) {
    for (std::size_t k = 1; k <= n; ++k) points.insert(k);
  } else {
    for (std::size_t i = 0; i < kMaxPoints; ++i) points.insert(1 + i * (n - 1) / (kMaxPoints - 1));
    for (std::size_t i = 0; i < n; ++i) {
      const oplog::Kind kind = log.ops[i].kind;
      if (kind != oplog::Kind::kFileSync && kind != oplog::Kind::kDirSync &&
          kind != oplog::Kind::kSyncAll)
        continue;
      // Cut k leaves operations 1..k done: just before, at and after the
      // sync (operation i + 1).
      for (std::size_t k : {i, i + 1, i + 2})
        if (k >= 1 && k <= n) points.insert(k);
    }
  }
  return {points.begin(), points.end()};
}

int syncs_in(const oplog::Log& log) {
  int count = 0;
  for (const oplog::Op& op : log.ops)
    count += op.kind == oplog::Kind::kFileSync || op.kind == oplog::Kind::kDirSync ||
             op.kind == oplog::Kind::kSyncAll;
  return count;
}

// One history made ready: the directory before the cut run (with its
// tree), the log of the cut run and the references of undisturbed runs.
class Recorded {
 public:
  Recorded(const History& history, const faults::ScratchDir& scratch) : history_(history) {
    base_ = scratch.file("base");
    faults::make_dir(base_);
    write_schemas(base_);
    for (const Args& args : history.before) {
      RunResult run = faults::run_trellis(base_, args);
      if (run.exit_code != 0) throw std::runtime_error(joined(args) + " failed:\n" + run.err);
    }
    start_ = crash_sim::read_tree(base_);

    // The recorded run, its log outside the directory it changes.
    const std::string rec = scratch.file("recorded");
    faults::copy_tree(base_, rec);
    const std::string log_path = scratch.file("recorded.log");
    RunResult run = faults::run_trellis(rec, history.cut, {{"TRELLIS_OP_LOG", log_path}});
    if (run.exit_code != 0)
      throw std::runtime_error(joined(history.cut) + " failed:\n" + run.out + run.err);
    log_ = oplog::read_log(log_path);
    end_ = crash_sim::read_tree(rec);
    // The log is whole: replayed over the start it gives what the run left.
    crash_sim::Disk disk = crash_sim::replay(start_, log_, log_.ops.size());
    replay_difference_ = crash_sim::tree_difference(end_, disk.current());

    // The rows before and after the cut run, each as the probe leaves
    // them; the dictionary after the repeated run.
    before_probe_ = scratch.file("before_probe");
    faults::copy_tree(base_, before_probe_);
    after_probe_ = scratch.file("after_probe");
    faults::copy_tree(rec, after_probe_);
    final_ = scratch.file("final");
    faults::copy_tree(rec, final_);
    for (const auto& [dir, args] :
         {std::make_pair(before_probe_, kProbe), std::make_pair(after_probe_, kProbe),
          std::make_pair(final_, history.again)}) {
      RunResult ref = faults::run_trellis(dir, args);
      if (!run_failure(ref, args).empty())
        throw std::runtime_error(dir + ": " + run_failure(ref, args));
    }
    final_files_ = faults::list_files(final_ + "/TMP");
    recreate_root_ = scratch.file("recreated");

    // What the cut run makes besides the dictionary.
    const auto before_files = files_in(start_, "TMP");
    for (const auto& [name, bytes] : files_in(end_, "TMP"))
      if (!is_dictionary(name) && before_files.count(name) == 0) made_[name] = bytes;
  }

  const History& history() const { return history_; }
  const Tree& start() const { return start_; }
  const oplog::Log& log() const { return log_; }
  const std::string& replay_difference() const { return replay_difference_; }
  const std::map<std::string, std::string>& made() const { return made_; }
  std::string before_dict() const { return before_probe_ + "/TMP"; }
  std::string after_dict() const { return after_probe_ + "/TMP"; }
  std::string final_dict() const { return final_ + "/TMP"; }
  const std::vector<std::string>& final_files() const { return final_files_; }

  // What history.recreate does over the dictionary before the cut run
  // (never cut) holding exactly the made files `present` (as the uncut run
  // made them): its output, exit status and the made files it leaves.
  struct Recreated {
    RunResult run;
    std::map<std::string, std::string> made;
  };
  const Recreated& recreated(const std::set<std::string>& present) const {
    std::string key;
    for (const std::string& name : present) key += name + " ";
    auto it = recreated_.find(key);
    if (it != recreated_.end()) return it->second;
    const std::string dir = recreate_root_ + std::to_string(recreated_.size());
    faults::copy_tree(before_probe_, dir);
    for (const std::string& name : present)
      faults::write_file(dir + "/TMP/" + name, made_.at(name));
    Recreated result;
    result.run = faults::run_trellis(dir, history_.recreate);
    for (const auto& [name, bytes] : files_in(crash_sim::read_tree(dir), "TMP"))
      if (made_.count(name) != 0) result.made[name] = bytes;
    return recreated_.emplace(key, std::move(result)).first->second;
  }

 private:
  const History& history_;
  std::string base_, before_probe_, after_probe_, final_;
  Tree start_, end_;
  oplog::Log log_;
  std::string replay_difference_;
  std::map<std::string, std::string> made_;
  std::vector<std::string> final_files_;
  std::string recreate_root_;
  mutable std::map<std::string, Recreated> recreated_;
};

// One state a cut left, and what became of it.
struct CutState {
  std::size_t k = 0;
  Choice choice;
  std::string dir;
  std::vector<std::string> failures;
  std::string opened;      // the dictionary as the probe left it (copied)
  std::string repeated;    // after the cut run was repeated
  bool whole_run = false;  // the cut run's records must all be there
};

std::string where(const std::string& label, const oplog::Log& log, const CutState& s) {
  return label + ", cut after operation " + std::to_string(s.k) + " of " +
         std::to_string(log.ops.size()) + " (" + oplog::describe(log.ops[s.k - 1]) + "), " +
         crash_sim::describe(s.choice) + ", in " + s.dir;
}

std::string label_of(const History& history) {
  return std::string(history.label) + " (" + joined(history.cut) + ")";
}

// Makes the state, runs the probe and the repeated run in it; failures
// found without the readers are noted.
void cut_and_run(const Recorded& rec, CutState* s) {
  const Tree left = crash_sim::replay(rec.start(), rec.log(), s->k).crash(s->choice);
  faults::make_dir(s->dir);
  crash_sim::write_tree(left, s->dir);
  std::string torn = torn_product(rec.made(), files_in(left, "TMP"));
  if (!torn.empty()) s->failures.push_back("as the cut left it: " + torn);

  RunResult probe = faults::run_trellis(s->dir, kProbe);
  std::string failure = run_failure(probe, kProbe);
  if (!failure.empty())
    s->failures.push_back("the next run does not open the dictionary: " + failure);
  // What a refused dictionary holds is not read: the refusal is the fault.
  if (failure.empty() && faults::file_exists(s->dir + "/TMP")) {
    s->opened = s->dir + "/opened";
    faults::copy_tree(s->dir + "/TMP", s->opened);
    torn = torn_product(rec.made(), files_in(crash_sim::read_tree(s->dir), "TMP"));
    if (!torn.empty()) s->failures.push_back("after the next run opened the dictionary: " + torn);
  }

  const Args& recreate = rec.history().recreate;
  if (failure.empty() && !recreate.empty()) {
    std::set<std::string> present;
    for (const auto& entry : files_in(crash_sim::read_tree(s->dir), "TMP"))
      if (rec.made().count(entry.first) != 0) present.insert(entry.first);
    const Recorded::Recreated& want = rec.recreated(present);
    RunResult run = faults::run_trellis(s->dir, recreate);
    std::map<std::string, std::string> made;
    for (const auto& [name, bytes] : files_in(crash_sim::read_tree(s->dir), "TMP"))
      if (rec.made().count(name) != 0) made[name] = bytes;
    std::string differs;
    if (run.exit_code != want.run.exit_code || run.out + run.err != want.run.out + want.run.err)
      differs = "exited " + std::to_string(run.exit_code) + " saying:\n" + excerpt(run) +
                "    where over a dictionary never cut it exits " +
                std::to_string(want.run.exit_code) + " saying:\n" + excerpt(want.run);
    for (const auto& [name, bytes] : want.made) {
      auto it = made.find(name);
      if (it == made.end() || !same_file(name, bytes, it->second))
        differs += "    " + name + (it == made.end() ? " is not made" : " differs") + "\n";
    }
    for (const auto& entry : made)
      if (want.made.count(entry.first) == 0) differs += "    " + entry.first + " is left\n";
    if (!differs.empty())
      s->failures.push_back(joined(recreate) + " after the next run, with " +
                            std::to_string(present.size()) + " of the tables and indexes there, " +
                            differs);
  }

  const Args& again = rec.history().again;
  RunResult repeat = faults::run_trellis(s->dir, again);
  failure = run_failure(repeat, again);
  if (!failure.empty()) s->failures.push_back("the cut run done again fails: " + failure);
  // A refused dictionary is not read either (a reader may loop over an
  // index that does not hold together, which would blank the whole batch).
  if (failure.empty() && faults::file_exists(s->dir + "/TMP")) s->repeated = s->dir + "/TMP";
}

// The checks that need the readers.
void check_read(const Recorded& rec, CutState* s, std::map<std::string, std::string>& tables,
                std::map<std::string, std::string>& indexes) {
  const auto before = dictionary_rows(tables[rec.before_dict()]);
  const auto after = dictionary_rows(tables[rec.after_dict()]);
  const auto final_rows = dictionary_rows(tables[rec.final_dict()]);
  if (!s->opened.empty()) {
    const std::string& t = tables[s->opened];
    const std::string errors = read_errors(t) + read_errors(indexes[s->opened]);
    if (!errors.empty()) s->failures.push_back("opened dictionary, read: " + errors);
    const std::string mismatch = faults::index_mismatch(t, indexes[s->opened]);
    if (!mismatch.empty()) s->failures.push_back("opened dictionary: " + mismatch);
    const auto rows = dictionary_rows(t);
    if (s->whole_run && rows != after)
      s->failures.push_back("records of the completed run are missing:" +
                            rows_difference(after, rows));
    else if (rows != before && rows != after)
      s->failures.push_back(
          "opened dictionary: rows neither those before the cut run nor those after it;\n"
          "      against before:" +
          rows_difference(before, rows) + "\n      against after:" + rows_difference(after, rows));
  }
  if (!s->repeated.empty()) {
    const std::string& t = tables[s->repeated];
    const std::string errors = read_errors(t) + read_errors(indexes[s->repeated]);
    if (!errors.empty()) s->failures.push_back("after the repeated run, read: " + errors);
    const std::string mismatch = faults::index_mismatch(t, indexes[s->repeated]);
    if (!mismatch.empty()) s->failures.push_back("after the repeated run: " + mismatch);
    const std::string diff = rows_difference(final_rows, dictionary_rows(t));
    if (!diff.empty()) s->failures.push_back("after the repeated run, rows:" + diff);
    const std::vector<std::string>& want = rec.final_files();
    for (const std::string& name : faults::list_files(s->repeated))
      if (!is_temporary(name) && std::find(want.begin(), want.end(), name) == want.end())
        s->failures.push_back("after the repeated run: " + name +
                              " is left, which undisturbed runs do not leave");
  }
}

// Reads every dictionary named in the states and the references with one
// reader process each.
void read_all(const Recorded& rec, std::vector<CutState>& states) {
  std::vector<std::string> dirs = {rec.before_dict(), rec.after_dict(), rec.final_dict()};
  for (const CutState& s : states) {
    if (!s.opened.empty()) dirs.push_back(s.opened);
    if (!s.repeated.empty()) dirs.push_back(s.repeated);
  }
  auto tables = faults::read_tables(dirs);
  auto indexes = faults::read_indexes(dirs);
  for (const std::string& ref : {rec.before_dict(), rec.after_dict(), rec.final_dict()}) {
    ASSERT_EQ(read_errors(tables[ref]) + read_errors(indexes[ref]), "") << ref;
    ASSERT_EQ(faults::index_mismatch(tables[ref], indexes[ref]), "") << ref;
  }
  for (CutState& s : states) check_read(rec, &s, tables, indexes);
}

// Reports the failing states (the first few in full) as one failure. The
// directories of the first kKept failing states stay for a look, each with
// the state as the cut left it made once more under "as_cut" (the runs
// changed the directory itself); the others are removed.
void report(const std::string& label, const Tree& start, const oplog::Log& log,
            std::vector<CutState>& states, faults::ScratchDir& scratch) {
  constexpr int kShown = 6;
  constexpr int kKept = 40;
  int failed = 0;
  std::set<std::size_t> failed_points;
  std::string text;
  for (CutState& s : states) {
    if (s.failures.empty() || failed >= kKept) {
      faults::remove_tree(s.dir);
    } else {
      faults::make_dir(s.dir + "/as_cut");
      crash_sim::write_tree(crash_sim::replay(start, log, s.k).crash(s.choice), s.dir + "/as_cut");
    }
    if (s.failures.empty()) continue;
    if (failed < kShown) {
      text += "\n* " + where(label, log, s);
      for (const std::string& f : s.failures)
        text += "\n    " + (f.size() > 700 ? f.substr(0, 700) + " ..." : f);
    }
    ++failed;
    failed_points.insert(s.k);
  }
  if (failed == 0) return;
  scratch.keep();
  ADD_FAILURE() << failed << " of " << states.size() << " power-cut states break the promise ("
                << failed_points.size() << " cut points); the first " << std::min(failed, kShown)
                << ":" << text;
}

class PowerCut : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(PowerCut, EveryStateACutLeavesKeepsThePromise) {
  const History& history = kHistories[std::get<0>(GetParam())];
  const int shard = std::get<1>(GetParam());
  faults::ScratchDir scratch(std::string("powercut_") + history.label);
  Recorded rec(history, scratch);
  ASSERT_EQ(rec.replay_difference(), "")
      << "the replayed log does not give what the run left: an operation went unrecorded";
  const std::vector<std::size_t> points = cut_points(rec.log());
  std::vector<CutState> states;
  for (std::size_t i = static_cast<std::size_t>(shard); i < points.size(); i += kShards) {
    const std::size_t k = points[i];
    int v = 0;
    for (double keep : kRandomKeeps) {
      CutState s;
      s.k = k;
      s.choice = Choice{Choice::kRandom, 1000 * k + static_cast<std::uint64_t>(v), keep};
      s.dir = scratch.file("cut" + std::to_string(k) + "_" + std::to_string(v++));
      states.push_back(s);
    }
    // Every other cut point also with the lost sectors garbled.
    if (i / kShards % 2 == 0) {
      CutState g;
      g.k = k;
      g.choice = Choice{Choice::kRandom, 1000 * k + 7, 0.5, true};
      g.dir = scratch.file("cut" + std::to_string(k) + "_garbled");
      states.push_back(g);
    }
    CutState s;
    s.k = k;
    s.choice = Choice{Choice::kDropAll, 0, 0};
    s.dir = scratch.file("cut" + std::to_string(k) + "_none");
    states.push_back(s);
  }
  std::printf("%s: %zu operations (%d syncs), %zu cut points, %zu states in this shard\n",
              history.label, rec.log().ops.size(), syncs_in(rec.log()), points.size(),
              states.size());
  for (CutState& s : states) cut_and_run(rec, &s);
  read_all(rec, states);
  report(label_of(rec.history()), rec.start(), rec.log(), states, scratch);
}

std::string case_name(const ::testing::TestParamInfo<PowerCut::ParamType>& info) {
  return std::string(kHistories[std::get<0>(info.param)].label) + "Shard" +
         std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Histories, PowerCut,
                         ::testing::Combine(::testing::Range(0, kHistoryCount),
                                            ::testing::Range(0, kShards)),
                         case_name);

// Cuts of the run after a cut. The promise holds at any instant of any
// run, the one that rolls back a hot journal (and rebuilds the indexes it
// re-marked) among them. A state that a cut of a history left with a hot
// journal is the start of a recorded next run (the history's repeated
// run), which is itself cut at every operation of its recovery and at the
// history's spread of the rest; after each such cut, a third run (the
// probe) must open the dictionary, both readers read it, its indexes agree
// with their tables, and its rows are those before the next run or those
// after it (the first cut run rolled back or whole, the next one whole or
// not at all). Files the first cut run makes are absent or whole. For a
// couple of start states, a state that cut the recovery short (its journal
// still hot) is the start of a third recorded run, cut in turn.

const char kJournalPath[] = "TMP/TRELLIS-JOURNAL";

// A journal with records (more than its 24-byte header): a next run has to
// roll something back.
bool hot(const Tree& tree) {
  auto it = tree.files.find(kJournalPath);
  return it != tree.files.end() && it->second.size() > 24;
}

// The index in `log` of the operation that removes the journal: the end of
// the rollback of a run that starts with one (the size when there is none).
std::size_t recovery_end(const oplog::Log& log) {
  for (std::size_t i = 0; i < log.ops.size(); ++i) {
    const oplog::Op& op = log.ops[i];
    if (op.kind == oplog::Kind::kRemove && op.path.size() >= 15 &&
        op.path.compare(op.path.size() - 15, 15, "TRELLIS-JOURNAL") == 0)
      return i;
  }
  return log.ops.size();
}

// A run recorded over a state that a cut left: the state (all of it on
// the disk), the run's log, and the dictionaries as the probe leaves them
// before and after the run.
struct Stage {
  std::string label;
  Tree start;
  oplog::Log log;
  std::string before_dict, after_dict;
};

// Records `args` over `start`, in directories of `scratch` named after
// `name`. Throws when a run fails or the log does not replay to what the
// run left.
Stage record_stage(const std::string& label, const Tree& start, const Args& args,
                   const faults::ScratchDir& scratch, const std::string& name) {
  Stage stage;
  stage.label = label;
  stage.start = start;
  const std::string base = scratch.file(name + "_start"), before = scratch.file(name + "_before"),
                    rec = scratch.file(name + "_rec"), after = scratch.file(name + "_after");
  faults::make_dir(base);
  crash_sim::write_tree(start, base);
  faults::copy_tree(base, before);
  faults::copy_tree(base, rec);
  const std::string log_path = scratch.file(name + ".log");
  RunResult run = faults::run_trellis(rec, args, {{"TRELLIS_OP_LOG", log_path}});
  if (!run_failure(run, args).empty())
    throw std::runtime_error(label + ": " + run_failure(run, args));
  stage.log = oplog::read_log(log_path);
  const std::string diff = crash_sim::tree_difference(
      crash_sim::read_tree(rec),
      crash_sim::replay(start, stage.log, stage.log.ops.size()).current());
  if (!diff.empty())
    throw std::runtime_error(label + ": the replayed log does not give what the run left: " + diff);
  faults::copy_tree(rec, after);
  for (const std::string& dir : {before, after}) {
    RunResult ref = faults::run_trellis(dir, kProbe);
    if (!run_failure(ref, kProbe).empty())
      throw std::runtime_error(label + ", " + dir + ": " + run_failure(ref, kProbe));
  }
  stage.before_dict = before + "/TMP";
  stage.after_dict = after + "/TMP";
  return stage;
}

// The cut points of a stage: every operation of its recovery (up to the
// journal's removal and just after it), then the spread of cut_points().
std::vector<std::size_t> stage_points(const oplog::Log& log) {
  std::set<std::size_t> points;
  const std::size_t end = std::min(recovery_end(log) + 2, log.ops.size());
  for (std::size_t k = 1; k <= end; ++k) points.insert(k);
  for (std::size_t k : cut_points(log)) points.insert(k);
  return {points.begin(), points.end()};
}

// The states of a stage's cuts: two seeds, every other point also garbled,
// and nothing kept.
std::vector<CutState> stage_states(const Stage& stage, const faults::ScratchDir& scratch,
                                   const std::string& name) {
  std::vector<CutState> states;
  const std::vector<std::size_t> points = stage_points(stage.log);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::size_t k = points[i];
    const std::string prefix = name + "_cut" + std::to_string(k);
    std::vector<std::pair<Choice, std::string>> choices = {
        {Choice{Choice::kRandom, 7000 * k + 1, 0.5}, "_0"},
        {Choice{Choice::kRandom, 7000 * k + 2, 0.85}, "_1"},
        {Choice{Choice::kDropAll, 0, 0}, "_none"}};
    if (i % 2 == 0)
      choices.push_back({Choice{Choice::kRandom, 7000 * k + 3, 0.5, true}, "_garbled"});
    for (const auto& [choice, suffix] : choices) {
      CutState s;
      s.k = k;
      s.choice = choice;
      s.dir = scratch.file(prefix + suffix);
      states.push_back(s);
    }
  }
  return states;
}

// Makes each state, runs the probe in it, reads what it opened and checks
// the promise; reports the failures as one.
void check_stage(const Stage& stage, const std::map<std::string, std::string>& made,
                 std::vector<CutState>& states, faults::ScratchDir& scratch) {
  for (CutState& s : states) {
    const Tree left = crash_sim::replay(stage.start, stage.log, s.k).crash(s.choice);
    faults::make_dir(s.dir);
    crash_sim::write_tree(left, s.dir);
    std::string torn = torn_product(made, files_in(left, "TMP"));
    if (!torn.empty()) s.failures.push_back("as the cut left it: " + torn);
    RunResult probe = faults::run_trellis(s.dir, kProbe);
    const std::string failure = run_failure(probe, kProbe);
    if (!failure.empty()) {
      s.failures.push_back("the next run does not open the dictionary: " + failure);
      continue;
    }
    torn = torn_product(made, files_in(crash_sim::read_tree(s.dir), "TMP"));
    if (!torn.empty()) s.failures.push_back("after the next run opened the dictionary: " + torn);
    s.opened = s.dir + "/TMP";
  }
  std::vector<std::string> dirs = {stage.before_dict, stage.after_dict};
  for (const CutState& s : states)
    if (!s.opened.empty()) dirs.push_back(s.opened);
  auto tables = faults::read_tables(dirs);
  auto indexes = faults::read_indexes(dirs);
  for (const std::string& ref : {stage.before_dict, stage.after_dict}) {
    ASSERT_EQ(read_errors(tables[ref]) + read_errors(indexes[ref]), "") << ref;
    ASSERT_EQ(faults::index_mismatch(tables[ref], indexes[ref]), "") << ref;
  }
  const auto before = dictionary_rows(tables[stage.before_dict]);
  const auto after = dictionary_rows(tables[stage.after_dict]);
  for (CutState& s : states) {
    if (s.opened.empty()) continue;
    const std::string& t = tables[s.opened];
    const std::string errors = read_errors(t) + read_errors(indexes[s.opened]);
    if (!errors.empty()) s.failures.push_back("opened dictionary, read: " + errors);
    const std::string mismatch = faults::index_mismatch(t, indexes[s.opened]);
    if (!mismatch.empty()) s.failures.push_back("opened dictionary: " + mismatch);
    const auto rows = dictionary_rows(t);
    if (rows != before && rows != after)
      s.failures.push_back(
          "opened dictionary: rows neither those before the cut run nor those after it;\n"
          "      against before:" +
          rows_difference(before, rows) + "\n      against after:" + rows_difference(after, rows));
  }
  report(stage.label, stage.start, stage.log, states, scratch);
}

// The start states: of the history's cut points in order, cut with the
// first seed that PowerCut uses, those that leave a hot journal; three of
// them, the first, the middle and the last.
std::vector<std::pair<std::size_t, Tree>> hot_states(const Recorded& rec) {
  std::vector<std::pair<std::size_t, Tree>> found;
  crash_sim::Disk disk(rec.start(), rec.log().cwd);
  std::size_t done = 0;
  for (std::size_t k : cut_points(rec.log())) {
    for (; done < k; ++done) disk.apply(rec.log().ops[done]);
    Tree left = disk.crash(Choice{Choice::kRandom, 1000 * k, 0.5});
    if (hot(left)) found.emplace_back(k, std::move(left));
  }
  if (found.size() <= 3) return found;
  return {found.front(), found[found.size() / 2], found.back()};
}

struct RecoveryCase {
  int history;  // of kHistories
  bool nested;  // also cut the recovery of a recovery cut short
};
const RecoveryCase kRecoveryCases[] = {
    {0, false},  // FirstParse: the journal removes what the run made
    {1, true},   // SecondParse: pre-images, tails cut, indexes re-marked
    {3, false},  // LargeParse: split pages, a long rebuild
    {4, true},   // Create: made tables and indexes removed
    {5, false},  // ParseAndCreate
};

class RecoveryCut : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(RecoveryCut, ACutOfTheRunAfterACutKeepsThePromise) {
  const RecoveryCase& c = kRecoveryCases[std::get<0>(GetParam())];
  const History& history = kHistories[c.history];
  const std::size_t which = static_cast<std::size_t>(std::get<1>(GetParam()));
  faults::ScratchDir scratch(std::string("recoverycut_") + history.label);
  Recorded rec(history, scratch);
  ASSERT_EQ(rec.replay_difference(), "");
  const auto starts = hot_states(rec);
  ASSERT_GE(starts.size(), 3u) << "too few cuts of " << history.label << " leave a hot journal";
  const auto& [k1, start] = starts[which];
  const std::string label = label_of(history) + " cut after operation " + std::to_string(k1) +
                            " (seed " + std::to_string(1000 * k1) + "), then " +
                            joined(history.again);
  Stage stage = record_stage(label, start, history.again, scratch, "next");
  const std::size_t end = recovery_end(stage.log);
  ASSERT_LT(end, stage.log.ops.size()) << "the next run did not roll back the hot journal";
  std::vector<CutState> states = stage_states(stage, scratch, "next");
  std::printf("%s: %zu operations, recovery in the first %zu, %zu states\n", label.c_str(),
              stage.log.ops.size(), end + 1, states.size());
  check_stage(stage, rec.made(), states, scratch);
  if (!c.nested || which != 1) return;

  // A cut of the recovery that leaves its journal hot: its recovery, cut.
  std::vector<std::pair<std::size_t, Tree>> nested;
  crash_sim::Disk disk(stage.start, stage.log.cwd);
  for (std::size_t k = 1; k <= end; ++k) {
    disk.apply(stage.log.ops[k - 1]);
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      Tree left = disk.crash(Choice{Choice::kRandom, 9000 * k + seed, 0.5});
      if (hot(left) && !(left == stage.start)) {
        nested.emplace_back(k, std::move(left));
        break;
      }
    }
  }
  ASSERT_FALSE(nested.empty()) << "no cut of the recovery leaves its journal hot and changed";
  for (std::size_t pick : {nested.size() / 3, 2 * nested.size() / 3}) {
    const auto& [k2, start2] = nested[pick];
    const std::string name = "third" + std::to_string(pick);
    Stage third = record_stage(label + " cut in its recovery after operation " +
                                   std::to_string(k2) + ", then " + joined(history.again),
                               start2, history.again, scratch, name);
    std::vector<CutState> states3 = stage_states(third, scratch, name);
    std::printf("%s: %zu operations, %zu states\n", third.label.c_str(), third.log.ops.size(),
                states3.size());
    check_stage(third, rec.made(), states3, scratch);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Histories, RecoveryCut,
    ::testing::Combine(::testing::Range(0, static_cast<int>(sizeof kRecoveryCases /
                                                            sizeof kRecoveryCases[0])),
                       ::testing::Range(0, 3)),
    [](const ::testing::TestParamInfo<RecoveryCut::ParamType>& info) {
      return std::string(kHistories[kRecoveryCases[std::get<0>(info.param)].history].label) +
             "Start" + std::to_string(std::get<1>(info.param));
    });

class FinalSync : public ::testing::TestWithParam<int> {};

// A completed run is durable: cut right after its last operation with
// nothing unsynced reaching the disk, every record it made is there, and
// so is every table and index it made.
TEST_P(FinalSync, CompletedRunSurvivesACutAfterItsLastOperation) {
  const History& history = kHistories[GetParam()];
  faults::ScratchDir scratch(std::string("finalsync_") + history.label);
  Recorded rec(history, scratch);
  ASSERT_EQ(rec.replay_difference(), "");
  ASSERT_FALSE(rec.log().ops.empty());
  std::vector<CutState> states(1);
  CutState& s = states[0];
  s.k = rec.log().ops.size();
  s.choice = Choice{Choice::kDropAll, 0, 0};
  s.dir = scratch.file("cut");
  const Tree left = crash_sim::replay(rec.start(), rec.log(), s.k).crash(s.choice);
  const auto left_files = files_in(left, "TMP");
  for (const auto& [name, bytes] : rec.made()) {
    auto it = left_files.find(name);
    if (it == left_files.end() || !same_file(name, bytes, it->second))
      s.failures.push_back(name + ", made by the run, is " +
                           (it == left_files.end() ? "gone" : "not whole"));
  }
  s.whole_run = true;
  cut_and_run(rec, &s);
  read_all(rec, states);
  report(label_of(rec.history()), rec.start(), rec.log(), states, scratch);
}

INSTANTIATE_TEST_SUITE_P(Histories, FinalSync, ::testing::Range(0, kHistoryCount),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kHistories[info.param].label);
                         });

// The number of syncs of a recording pass does not grow with the schema:
// a pass of a few items and one of hundreds over the same dictionary sync
// as often.
TEST(PowerCutSyncs, CountDoesNotGrowWithTheSchema) {
  faults::ScratchDir scratch("powercut_syncs");
  Recorded small(kHistories[2], scratch);  // DuplicateParse
  faults::ScratchDir scratch2("powercut_syncs_large");
  Recorded large(kHistories[3], scratch2);  // LargeParse
  EXPECT_GT(large.log().ops.size(), 2 * small.log().ops.size());
  EXPECT_EQ(syncs_in(large.log()), syncs_in(small.log()));
  EXPECT_GE(syncs_in(small.log()), 1);
}

}  // namespace
