// End-to-end tests of Control-Break (SIGINT): sent to the child at chosen
// points of its trace, read line by line from its standard output. Where
// the break lands after the chosen line depends on the scheduler, so the
// output is checked against an uninterrupted run of the same command: it
// must be that run's output up to some line at or after the chosen one,
// followed by the whole clean-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

const std::vector<std::string> kCleanUp = {"do_clean_up()", "close_dbase()"};
const char* kTables[] = {"TMP/__FDEF.DBF", "TMP/__DFILE.DBF", "TMP/__IFILE.DBF", "TMP/__DF.DBF"};

constexpr int kDatafiles = 12;
constexpr int kFieldsPerDatafile = 30;
constexpr int kTagsPerDatafile = 4;

// A schema big enough that its recording pass at trace level 9 prints many
// thousands of lines.
std::string big_schema() {
  std::string s = "#SCHEMA BIG\n#DEFINITION\n";
  for (int f = 0; f < kFieldsPerDatafile; ++f) s += "F" + std::to_string(f) + " C 10\n";
  s += "#END DEFINITION\n";
  for (int d = 0; d < kDatafiles; ++d) {
    s += "#DATAFILE D" + std::to_string(d) + "\n#FIELDS\n";
    for (int f = 0; f < kFieldsPerDatafile; ++f) s += "F" + std::to_string(f) + "\n";
    s += "#INDEXES\n";
    for (int t = 0; t < kTagsPerDatafile; ++t) {
      s += "D" + std::to_string(d) + "T" + std::to_string(t) + " N F" + std::to_string(t) + "\n";
    }
    s += "#END DATAFILE\n";
  }
  return s + "#END SCHEMA\n";
}

// A directory with the big schema and an opened dictionary.
void prepare(const TempDir& dir) {
  write_file(dir.file("BIG.SCH"), big_schema());
  RunResult first = run_trellis(dir.path(), {"BIG"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
}

const std::vector<std::string> kArgs = {"-trace", "9", "-parse", "-create", "BIG"};

// The dictionary's records and the created tables' structures.
std::string database_dump(const TempDir& dir) {
  std::string all;
  for (const char* t : kTables) all += std::string(t) + "\n" + readers::dbfread_raw(dir.file(t));
  for (int d = 0; d < kDatafiles; ++d) {
    std::string t = "TMP/D" + std::to_string(d) + ".DBF";
    all += t + "\n" + (file_exists(dir.file(t)) ? readers::dbfread_raw(dir.file(t)) : "missing\n");
  }
  return all;
}

class ControlBreak : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare(reference_dir_);
    RunResult ref = run_trellis(reference_dir_.path(), kArgs);
    ASSERT_EQ(ref.status, 0) << ref.err;
    reference_ = split_lines(ref.out);
    for (std::size_t i = 0; i < reference_.size(); ++i) {
      if (reference_[i] == "create_database()") creation_line_ = static_cast<int>(i);
    }
    ASSERT_GT(creation_line_, 1000);
    // The uninterrupted run ends with the clean-up.
    ASSERT_EQ(std::vector<std::string>(reference_.end() - 2, reference_.end()), kCleanUp);
  }

  // Checks an interrupted run: the message once, status 130, and standard
  // output = the reference up to a line at or after `first_break`, then the
  // clean-up.
  void expect_interrupted(const RunResult& r, int first_break) {
    EXPECT_EQ(r.err, kBanner + kBreakMessage);
    EXPECT_EQ(r.status, 130);
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_GE(lines.size(), kCleanUp.size());
    std::vector<std::string> tail(lines.end() - 2, lines.end());
    EXPECT_EQ(tail, kCleanUp);
    std::size_t k = lines.size() - kCleanUp.size();
    ASSERT_GT(k, static_cast<std::size_t>(first_break));
    ASSERT_LT(k, reference_.size() - kCleanUp.size()) << "the break was not taken";
    EXPECT_TRUE(std::equal(lines.begin(), lines.begin() + static_cast<long>(k), reference_.begin()))
        << "output before the break differs from the uninterrupted run";
  }

  // The interrupted dictionary still works: the same command runs to its
  // end and leaves the same dictionary and tables as the uninterrupted run.
  void expect_dictionary_usable() {
    RunResult again = run_trellis(dir_.path(), {"-parse", "-create", "BIG"});
    EXPECT_EQ(again.err, kBanner + "Create Proecess completed!\n");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(database_dump(dir_), database_dump(reference_dir_));
  }

  TempDir reference_dir_;
  TempDir dir_;
  std::vector<std::string> reference_;
  int creation_line_ = 0;
};

// One break in the middle of the recording pass.
TEST_F(ControlBreak, BreakDuringTheRecordingPass) {
  prepare(dir_);
  const int at = creation_line_ / 2;
  RunOptions options;
  options.on_line = [at](pid_t child, int index, const std::string&) {
    if (index == at) ::kill(child, SIGINT);
  };
  RunResult r = run_trellis(dir_.path(), kArgs, options);
  expect_interrupted(r, at);
  expect_dictionary_usable();
}

// A break at every line from the chosen one on: the breaks that reach the
// handler while it prints its message, and those during the clean-up, are
// ignored; the message appears once and the clean-up completes.
TEST_F(ControlBreak, RepeatedBreaksAreTakenOnce) {
  prepare(dir_);
  const int at = creation_line_ / 3;
  RunOptions options;
  options.on_line = [at](pid_t child, int index, const std::string&) {
    if (index >= at) ::kill(child, SIGINT);
  };
  RunResult r = run_trellis(dir_.path(), kArgs, options);
  expect_interrupted(r, at);
  expect_dictionary_usable();
}

// A break during the creation: the tables made so far stay, the dictionary
// is untouched, and the next "-CREATE" stops at the first existing table.
TEST_F(ControlBreak, BreakDuringTheCreation) {
  prepare(dir_);
  ASSERT_EQ(run_trellis(dir_.path(), {"-parse", "BIG"}).status, 0);
  std::string dictionary_before;
  for (const char* t : kTables) dictionary_before += readers::dbfread_raw(dir_.file(t));

  int seen_creates = 0;
  RunOptions options;
  options.on_line = [&seen_creates](pid_t child, int, const std::string& line) {
    if (line.rfind("d4create(TMP/D", 0) == 0 && ++seen_creates == 3) ::kill(child, SIGINT);
  };
  RunResult r = run_trellis(dir_.path(), {"-trace", "9", "-create", "BIG"}, options);
  EXPECT_EQ(r.err, kBanner + kBreakMessage);
  EXPECT_EQ(r.status, 130);
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), kCleanUp);

  std::string dictionary_after;
  for (const char* t : kTables) dictionary_after += readers::dbfread_raw(dir_.file(t));
  EXPECT_EQ(dictionary_after, dictionary_before);
  ASSERT_TRUE(file_exists(dir_.file("TMP/D0.DBF")));
  ASSERT_TRUE(file_exists(dir_.file("TMP/D2.DBF")));
  EXPECT_EQ(readers::dbfread_raw(dir_.file("TMP/D2.DBF")),
            readers::dbfread_raw(reference_dir_.file("TMP/D2.DBF")));

  RunResult again = run_trellis(dir_.path(), {"-create", "BIG"});
  EXPECT_EQ(again.err,
            kBanner + "Error creating dbase file: TMP/D0      \n" + "Create Proecess completed!\n");
  EXPECT_EQ(again.status, 1);
}

}  // namespace
}  // namespace e2e
