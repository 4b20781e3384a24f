// End-to-end tests of what a run takes care of before it touches the
// dictionary: the lock on TMP (a run that finds it held waits, says so in
// one line, goes on when it is released, and can be stopped by Control-C
// meanwhile), and the standard descriptors (a run started with 0, 1 or 2
// closed writes no message into a dictionary file).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

const std::string kWaiting = "Waiting for another trellis run to finish with TMP ...";
const char* const kTables[] = {"TMP/__FDEF.DBF", "TMP/__DFILE.DBF", "TMP/__IFILE.DBF",
                               "TMP/__DF.DBF"};
const char* const kIndexes[] = {"TMP/__FDEF.NDX", "TMP/__DFILE.NDX", "TMP/__IFILE.N1",
                                "TMP/__IFILE.N2", "TMP/__DF.N1",     "TMP/__DF.N2"};

// The lock on a directory as another run holds it: flock() on a descriptor
// of the directory, closed on exec so that no child of this test shares it.
class HeldLock {
 public:
  explicit HeldLock(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

int count_lines(const std::string& text, const std::string& wanted) {
  int n = 0;
  for (const std::string& line : split_lines(text)) n += line == wanted ? 1 : 0;
  return n;
}

std::string without_line(const std::string& text, const std::string& dropped) {
  std::string kept;
  for (const std::string& line : split_lines(text))
    if (line != dropped) kept += line + "\n";
  return kept;
}

// The entries of an index, "key|recno" in index order, as Perl's .NDX
// reader reads them.
std::string index_entries(const std::string& dir, const std::string& index) {
  std::string text;
  for (const auto& entry : readers::xbase_index_entries(dir + "/" + index))
    text += entry.first + "|" + entry.second + "\n";
  return text;
}

// A table as python3-dbfread reads it raw.
std::string dbf_dump(const std::string& dir, const std::string& table) {
  return readers::dbfread_raw(dir + "/" + table);
}

// The dictionary's tables as python3-dbfread reads them and its indexes as
// Perl XBase::Index reads them.
std::string dictionary_dump(const std::string& dir) {
  std::string all;
  for (const char* t : kTables) all += std::string(t) + "\n" + dbf_dump(dir, t);
  for (const char* i : kIndexes) all += std::string(i) + "\n" + index_entries(dir, i);
  return all;
}

RunOptions merged() {
  RunOptions options;
  options.merged = true;
  return options;
}

TEST(OneRunAtATime, ARunWaitsForTheHolderSayingSoOnceAndThenGoesOn) {
  const std::vector<std::string> args = {"-parse", "-create", "SHOP"};
  TempDir ref;
  copy_example("SHOP.SCH", ref.path());
  RunResult plain = run_trellis(ref.path(), args, merged());
  ASSERT_EQ(plain.status, 0) << plain.out;

  TempDir dir;
  copy_example("SHOP.SCH", dir.path());
  ASSERT_EQ(::mkdir(dir.file("TMP").c_str(), 0777), 0);
  HeldLock lock(dir.file("TMP"));
  ASSERT_TRUE(lock.held());
  bool made_while_waiting = false;
  RunOptions options = merged();
  options.on_line = [&](pid_t, int, const std::string& line) {
    if (line != kWaiting) return;
    // The run waits: a while later it has still made no file.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    made_while_waiting = !list_dir(dir.file("TMP")).empty();
    lock.release();
  };
  RunResult run = run_trellis(dir.path(), args, options);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(count_lines(run.out, kWaiting), 1) << run.out;
  EXPECT_FALSE(made_while_waiting);
  // The waiting line comes before the first table is opened (the library's
  // first report of the new dictionary's missing files); apart from it, the
  // run is the undisturbed one.
  EXPECT_LT(run.out.find(kWaiting), run.out.find("d4use(TMP/__FDEF.DBF)")) << run.out;
  EXPECT_EQ(without_line(run.out, kWaiting), without_line(plain.out, kWaiting));
  EXPECT_EQ(dictionary_dump(dir.path()), dictionary_dump(ref.path()));
  EXPECT_EQ(dbf_dump(dir.path(), "TMP/CUSTOMER.DBF"), dbf_dump(ref.path(), "TMP/CUSTOMER.DBF"));
}

TEST(OneRunAtATime, ControlCEndsTheWaitWithNothingWritten) {
  TempDir dir;
  copy_example("SHOP.SCH", dir.path());
  ASSERT_EQ(::mkdir(dir.file("TMP").c_str(), 0777), 0);
  HeldLock lock(dir.file("TMP"));
  ASSERT_TRUE(lock.held());
  RunOptions options = merged();
  options.on_line = [&](pid_t child, int, const std::string& line) {
    if (line == kWaiting) ::kill(child, SIGINT);
  };
  RunResult run = run_trellis(dir.path(), {"-parse", "SHOP"}, options);
  EXPECT_EQ(run.status, 130) << run.out;
  EXPECT_NE(run.out.find(kBreakMessage), std::string::npos) << run.out;
  EXPECT_EQ(list_dir(dir.file("TMP")), std::vector<std::string>{});
  // The holder is not disturbed; once it is done, the next run works.
  lock.release();
  RunResult next = run_trellis(dir.path(), {"-parse", "SHOP"});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(next.err, kBanner);
}

// A schema with a bad width on line 6: the recording pass reports it after
// it has recorded the items before it.
const char kBadSchema[] =
    "#SCHEMA BAD\n"
    "#DEFINITION\n"
    "CODE C 8\n"
    "TITLE C 40\n"
    "ADDED D 8\n"
    "PRICE N X 2\n"
    "#END DEFINITION\n"
    "#END SCHEMA\n";

TEST(StandardStreams, AFailingRunStartedWithThemClosedDamagesNothing) {
  // The reference: the same two runs with every stream open.
  TempDir ref;
  write_file(ref.file("BAD.SCH"), kBadSchema);
  copy_example("SHOP.SCH", ref.path());
  RunResult bad_ref = run_trellis(ref.path(), {"-parse", "BAD"});
  ASSERT_EQ(bad_ref.status, 1) << bad_ref.out << bad_ref.err;
  ASSERT_NE(bad_ref.err.find("Line 6, Invalid field width"), std::string::npos) << bad_ref.err;
  RunResult good_ref = run_trellis(ref.path(), {"-parse", "SHOP"});
  ASSERT_EQ(good_ref.status, 0) << good_ref.out << good_ref.err;
  const std::string want = dictionary_dump(ref.path());

  // With all three closed, the schema file, the lock's descriptor and a
  // dictionary table would take 0, 1 and 2, and the messages of the failed
  // pass would go into that table.
  for (const char* closed :
       {">&- 2>&-", "2>&-", ">&- 2>/dev/null", "<&- 2>/dev/null", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(std::string("started with ") + closed);
    TempDir dir;
    write_file(dir.file("BAD.SCH"), kBadSchema);
    copy_example("SHOP.SCH", dir.path());
    int status = -1;
    test_support::run_shell(
        "cd '" + dir.path() + "' && exec '" + TRELLIS_BIN + "' -parse BAD " + closed, &status);
    EXPECT_EQ(status, 1);
    RunResult good = run_trellis(dir.path(), {"-parse", "SHOP"});
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    EXPECT_EQ(good.out, good_ref.out);
    EXPECT_EQ(good.err, good_ref.err);
    EXPECT_EQ(dictionary_dump(dir.path()), want);
  }
}

}  // namespace
}  // namespace e2e
