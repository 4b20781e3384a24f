// Crash consistency: a child process appends to a table left by a completed
// run and creates another, and is killed at its n-th call that changes
// files, for every n until it runs to its end. After each kill the next
// opener rolls back what the killed run left (from its journal): the
// completed run's records are all there, the killed run's are there whole
// (it got past its commit) or not at all, the created table likewise, no
// temporary or journal is left, and both independent readers see the same
// records.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "dbase/d4.h"
#include "dbase/dbase_test_util.h"
#include "dbase/file_io.h"

namespace {

using dbase_test::field;
using dbase_test::TempDir;

const FIELD kFields[] = {field("DNAME", 'C', 8), field("FNAME", 'C', 10), field("PRIOR", 'N', 5),
                         field("NOTE", 'M', 10)};
constexpr int kBaseRecords = 50;      // written by the completed run
constexpr int kKilledRecords = 3000;  // several batches
constexpr int kNewRecords = 4;
constexpr std::size_t kHeader = 32 + 4 * 32 + 1, kRecord = 1 + 8 + 10 + 5 + 10;

struct Record {
  std::string dname, fname, memo;
  int prior;
};

Record expected(int i, bool fresh_table = false) {
  Record r{"D" + std::to_string(i % 10), (fresh_table ? "N" : "F") + std::to_string(i), "", i};
  if (fresh_table || i == 10 || i % 500 == 0) r.memo = "memo of record " + std::to_string(i);
  return r;
}

// Appends records `from`..`to` to the selected table.
void append(int from, int to, bool fresh_table = false) {
  std::int32_t d = f4ref("DNAME"), f = f4ref("FNAME"), p = f4ref("PRIOR"), m = f4ref("NOTE");
  for (int i = from; i <= to; ++i) {
    Record r = expected(i, fresh_table);
    f4r_str(d, r.dname.c_str());
    f4r_str(f, r.fname.c_str());
    f4r_long(p, r.prior);
    f4r_str(m, r.memo.c_str());
    if (d4append() != 0) {
      fflush(stdout);
      _exit(3);
    }
  }
}

std::string dbfread_lines(int from, int to, bool fresh_table = false) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    Record r = expected(i, fresh_table);
    s += r.dname + "|" + r.fname + "|" + std::to_string(r.prior) + "|" + r.memo + "\n";
  }
  return s;
}

std::string xbase_lines(int from, int to, bool fresh_table = false) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    Record r = expected(i, fresh_table);
    s += "0|" + r.dname + "|" + r.fname + "|" + std::to_string(r.prior) + "|" + r.memo + "\n";
  }
  return s;
}

// Opens `table` (the first open in its directory rolls back a journal
// left there), checks every record against expected() and returns the
// count; checks the file's size after the run's end.
int check_table(const std::string& table, bool fresh_table) {
  std::string out = dbase_test::capture_stdout([&] { EXPECT_GE(d4use(table.c_str()), 0); });
  const std::string journal = table.substr(0, table.rfind('/') + 1) + "TRELLIS-JOURNAL";
  if (!out.empty()) {
    EXPECT_EQ(out, journal + ": rolled back the changes of an unfinished run\n");
  }
  std::int32_t d = f4ref("DNAME"), f = f4ref("FNAME"), p = f4ref("PRIOR"), m = f4ref("NOTE");
  int count = 0;
  while (d4go(count + 1) == 0) {
    ++count;
    Record r = expected(count, fresh_table);
    r.dname.resize(8, ' ');
    r.fname.resize(10, ' ');
    EXPECT_EQ(std::string(f4str(d)), r.dname) << count;
    EXPECT_EQ(std::string(f4str(f)), r.fname) << count;
    EXPECT_EQ(f4long(p), r.prior) << count;
    EXPECT_EQ(std::string(f4str(m)).find_first_not_of(' ') == std::string::npos, r.memo.empty())
        << count;
  }
  EXPECT_EQ(d4close_all(), 0);
  EXPECT_EQ(std::filesystem::file_size(table), kHeader + count * kRecord + 1) << table;
  return count;
}

TEST(CrashTest, KilledAtEveryWriteLeavesConsistentTables) {
  TempDir base;
  ASSERT_GE(d4create((base / "T").c_str(), 4, kFields, 1), 0);
  append(1, kBaseRecords);
  ASSERT_EQ(d4close_all(), 0);

  int n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 400) << "the child never ran to its end";
    TempDir dir;
    for (const char* f : {"T.DBF", "T.DBT"}) std::filesystem::copy_file(base / f, dir / f);
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dbase::set_write_fault(n, dbase::FaultKind::kKill);
      if (d4use((dir / "T").c_str()) < 0) _exit(2);
      append(kBaseRecords + 1, kBaseRecords + kKilledRecords);
      if (d4create((dir / "NEW").c_str(), 4, kFields, 1) < 0) _exit(2);
      append(1, kNewRecords, true);
      _exit(d4close_all() == 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == dbase::kKillExitCode) << "n=" << n << " exit " << code;

    int count = check_table(dir / "T.DBF", false);
    const bool whole = count == kBaseRecords + kKilledRecords;
    EXPECT_TRUE(count == kBaseRecords || whole) << "n=" << n << ": " << count << " records";
    int status_py = -1, status_pl = -1;
    EXPECT_EQ(dbase_test::dbfread_dump(dir / "T.DBF", &status_py),
              std::to_string(count) + " " + std::to_string(count) + "\n" + dbfread_lines(1, count))
        << "n=" << n;
    EXPECT_EQ(dbase_test::xbase_dump(dir / "T.DBF", &status_pl),
              std::to_string(count) + "\n" + xbase_lines(1, count))
        << "n=" << n;
    EXPECT_EQ(status_py, 0);
    EXPECT_EQ(status_pl, 0);

    // The created table and its memo file are there, whole, exactly when
    // the run got past its commit.
    if (whole) {
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"NEW.DBF", "NEW.DBT", "T.DBF", "T.DBT"}))
          << "n=" << n;
      EXPECT_EQ(check_table(dir / "NEW.DBF", true), kNewRecords) << "n=" << n;
      EXPECT_EQ(dbase_test::xbase_dump(dir / "NEW.DBF", &status_pl),
                std::to_string(kNewRecords) + "\n" + xbase_lines(1, kNewRecords, true))
          << "n=" << n;
    } else {
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"T.DBF", "T.DBT"})) << "n=" << n;
    }
    if (code == 0) {
      EXPECT_TRUE(whole);
      break;
    }
  }
  RecordProperty("kill_points", n);
  EXPECT_GT(n, 10) << "the workload should cross many writes";
}

}  // namespace
