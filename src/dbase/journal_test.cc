// The rollback journal: guarded files refuse what it does not cover; a run
// killed at any change over existing tables is rolled back by the next
// opener to exactly the bytes before it (or is whole); a torn journal tail
// is ignored and another journal's records are never taken; recovery cut
// short is done again; syncs per run do not grow with the work; planted
// links at temporary names are never followed; and files that a crash left
// holding nothing are made again.
#include "dbase/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dbase/d4.h"
#include "dbase/file_io.h"
#include "dbase/ndx.h"
#include "testing/dbase_test_util.h"

namespace {

using dbase_test::capture_stdout;
using dbase_test::field;
using dbase_test::read_file;
using dbase_test::TempDir;
using dbase_test::write_file;

const FIELD kFields[] = {field("DNAME", 'C', 8), field("FNAME", 'C', 10), field("PRIOR", 'N', 5),
                         field("NOTE", 'M', 10)};
const char* const kByName = "DNAME+FNAME";
const char* const kByPrior = "PRIOR";
const char* const kJournal = "TRELLIS-JOURNAL";

// Appends records `from`..`to` to the selected table: a memo on every
// 400th, names that spread over the index.
void append(int from, int to) {
  std::int32_t d = f4ref("DNAME"), f = f4ref("FNAME"), p = f4ref("PRIOR"), m = f4ref("NOTE");
  for (int i = from; i <= to; ++i) {
    f4r_str(d, ("D" + std::to_string(i * 7919 % 97)).c_str());
    f4r_str(f, ("F" + std::to_string(i)).c_str());
    f4r_long(p, i % 30000);
    f4r_str(m, i % 400 == 0 ? ("memo " + std::to_string(i)).c_str() : "");
    if (d4append() != 0) {
      std::fflush(stdout);
      _exit(3);
    }
  }
}

// The entries of an index, by our own walk ("key|recno").
std::vector<std::string> entries(const std::string& path) {
  std::string error;
  auto file = dbase::NdxFile::open(path, &error);
  if (!file) return {"cannot open: " + error};
  if (file->opened_marked()) return {"marked"};
  std::vector<std::string> out;
  const int length = file->layout().key_length;
  file->walk(
      [&](const char* key, std::uint32_t recno) {
        out.push_back(std::string(key, static_cast<std::size_t>(length)) + "|" +
                      std::to_string(recno));
        return true;
      },
      &error);
  return out;
}

// Runs `body` in a child process (its output discarded) and returns its
// exit status (-1 for a signal).
int in_child(const std::function<int()>& body) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) _exit(9);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void copy_dir(const std::string& from, const std::string& to) {
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to);
}

// Every file of a directory with its bytes.
std::vector<std::pair<std::string, std::string>> files_of(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.emplace_back(e.path().filename().string(), read_file(e.path().string()));
  std::sort(out.begin(), out.end());
  return out;
}

// Every file of `dir` (those whose names begin with `skip` aside) is one
// of `before`, and each but the indexes holds the same bytes.
void expect_files_among(const std::string& dir,
                        const std::vector<std::pair<std::string, std::string>>& before,
                        const std::string& skip = "") {
  for (const auto& f : files_of(dir)) {
    if (!skip.empty() && f.first.rfind(skip, 0) == 0) continue;
    auto it = std::find_if(before.begin(), before.end(),
                           [&](const auto& b) { return b.first == f.first; });
    ASSERT_NE(it, before.end()) << f.first << " is left";
    if (f.first.find(".NDX") == std::string::npos) {
      EXPECT_EQ(f.second, it->second) << f.first;
    }
  }
}

// New files get temporary names while one lives (else they are made
// without a name where the directory allows it), for the tests of what
// those names do.
// A run in `dir` that makes table T (with its memo file) of 20 records and
// its index T1, with the n-th change failing (EIO): what d4close_all
// returned, and whether the run got as far as that change.
std::pair<std::int16_t, bool> run_with_failing_change(const std::string& dir, std::int64_t n) {
  dbase::set_write_fault(n, dbase::FaultKind::kFail, EIO);
  std::int16_t closed = 0;
  capture_stdout([&] {
    if (d4create((dir + "/T").c_str(), 4, kFields, 1) >= 0) {
      append(1, 20);
      i4index((dir + "/T1").c_str(), kByName, 0, 1);
    }
    closed = d4close_all();
  });
  const bool reached = dbase::write_count() >= n;
  dbase::set_write_fault(0, dbase::FaultKind::kFail);
  return {closed, reached};
}

struct NamedTemporaries {
  NamedTemporaries() { dbase::set_anonymous_files(false); }
  ~NamedTemporaries() { dbase::set_anonymous_files(true); }
  NamedTemporaries(const NamedTemporaries&) = delete;
  NamedTemporaries& operator=(const NamedTemporaries&) = delete;
};

class JournalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    d4close_all();
    dbase::set_write_fault(0, dbase::FaultKind::kFail);
    dbase::set_anonymous_files(true);
    dbase::set_held_file_budget(-1);
  }

  // In `dir`: table T (with its memo file) of `records` records and its
  // two indexes T1 and T2, as a finished run leaves them.
  static void make_base(const std::string& dir, int records) {
    std::filesystem::create_directory(dir);
    ASSERT_GE(d4create((dir + "/T").c_str(), 4, kFields, 1), 0);
    append(1, records);
    ASSERT_GE(i4index((dir + "/T1").c_str(), kByName, 0, 1), 0);
    ASSERT_GE(i4index((dir + "/T2").c_str(), kByPrior, 0, 1), 0);
    ASSERT_EQ(d4close_all(), 0);
  }

  // The session of the runs under test: T and its indexes opened, records
  // `from`..`to` appended, the run ended. Its exit status.
  static int session(const std::string& dir, int from, int to) {
    if (d4use((dir + "/T").c_str()) < 0 || i4open((dir + "/T1").c_str()) < 0 ||
        i4open((dir + "/T2").c_str()) < 0) {
      return 2;
    }
    append(from, to);
    return d4close_all() == 0 ? 0 : 1;
  }

  // The first part of a run over make_base(dir, 200): T and its indexes
  // opened, records appended, T closed (its records and indexes written,
  // the run not ended).
  static int change_table(const std::string& dir) {
    if (d4use((dir + "/T").c_str()) < 0 || i4open((dir + "/T1").c_str()) < 0 ||
        i4open((dir + "/T2").c_str()) < 0) {
      return 2;
    }
    append(201, 400);
    return d4close() == 0 ? 0 : 1;
  }

  // A run in `dir` that changes table B, killed just before the journal's
  // batch for it is synced (written, so a killed process leaves it whole).
  static int change_b_killed_before_sync(const std::string& dir) {
    if (d4use((dir + "/B").c_str()) < 0) return 2;
    dbase::set_write_fault(2, dbase::FaultKind::kKill);  // 1: the batch's write
    f4r_str(f4ref("NAME"), "more");
    d4append();
    return 0;
  }

  TempDir dir_;
};

// What a guarded file allows: nothing until the journal covers it, then
// the covered sectors below its original size and anything beyond it.
TEST_F(JournalTest, GuardedFilesRefuseWhatTheJournalDoesNotCover) {
  const std::string path = dir_ / "G.BIN";
  write_file(path, std::string(3000, 'o'));
  std::string error;
  auto file = dbase::File::open(path, dbase::OpenMode::kReadWrite, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_TRUE(file->guarded());
  EXPECT_TRUE(file->needs_protection());
  EXPECT_EQ(file->original_size(), 3000u);
  EXPECT_FALSE(file->write_at(3000, "x", 1, &error));  // even an append: the size is not recorded
  EXPECT_NE(error.find("not covered by the rollback journal"), std::string::npos) << error;
  EXPECT_FALSE(file->truncate(3500, &error));
  // Bytes 600-699 asked for: sector 512-1023 covered.
  ASSERT_TRUE(dbase::protect({dbase::Protection{file.get(), false, {{600, 100}}}}, &error))
      << error;
  EXPECT_FALSE(file->needs_protection());
  struct {
    std::uint64_t offset;
    std::size_t size;
    bool allowed;
  } const writes[] = {
      {512, 512, true}, {600, 1, true},   {511, 1, false},   {1000, 30, false}, {1024, 1, false},
      {0, 1, false},    {2999, 2, false}, {3000, 100, true}, {5000, 10, true},
  };
  for (const auto& w : writes) {
    std::string bytes(w.size, 'n');
    EXPECT_EQ(file->write_at(w.offset, bytes.data(), bytes.size(), &error), w.allowed)
        << w.offset << "+" << w.size << ": " << error;
  }
  EXPECT_TRUE(file->truncate(4000, &error)) << error;
  EXPECT_FALSE(file->truncate(2000, &error));
  // A file made by the run is not guarded.
  auto made = dbase::File::open(dir_ / "M.BIN", dbase::OpenMode::kCreateNew, &error);
  ASSERT_TRUE(made) << error;
  EXPECT_FALSE(made->guarded());
  EXPECT_TRUE(made->write_at(0, "m", 1, &error));
  file.reset();
  // The refused calls failed the run: it is rolled back, and the covered
  // sector written back.
  EXPECT_TRUE(dbase::change_failed());
  capture_stdout([] { EXPECT_LT(d4close_all(), 0); });
  EXPECT_EQ(read_file(path).substr(0, 3000), std::string(3000, 'o'));
  EXPECT_EQ(read_file(path).size(), 3000u);
}

// A write in parts (the index pages of a run, at flush) is one operation
// for the guard and the faults, and reaches the recorder part by part, so
// that the power-cut simulator sees every byte it wrote.
TEST_F(JournalTest, AWriteInPartsIsOneOperationRecordedPartByPart) {
  struct Recorder : dbase::FileOpRecorder {
    std::vector<std::pair<std::uint64_t, std::string>> writes;
    void opened(std::uint64_t, const std::string&, bool, bool) override {}
    void opened_anonymous(std::uint64_t, const std::string&) override {}
    void reopened(std::uint64_t, std::uint64_t) override {}
    void named(std::uint64_t, const std::string&) override {}
    void wrote(std::uint64_t, std::uint64_t offset, const void* data, std::size_t size) override {
      writes.emplace_back(offset, std::string(static_cast<const char*>(data), size));
    }
    void truncated(std::uint64_t, std::uint64_t) override {}
    void synced_file(std::uint64_t, bool) override {}
    void renamed(const std::string&, const std::string&, bool) override {}
    void linked(const std::string&, const std::string&) override {}
    void removed(const std::string&) override {}
    void made_dir(const std::string&) override {}
    void synced_dir(const std::string&) override {}
    void synced_all() override {}
  } recorder;
  std::string error;
  auto made = dbase::File::open(dir_ / "M.BIN", dbase::OpenMode::kCreateNew, &error);
  ASSERT_TRUE(made) << error;
  std::string a(512, 'a'), b(3, 'b'), c(700, 'c');
  auto parts_of = [&](std::vector<struct iovec>* parts) {
    *parts = {{&a[0], a.size()}, {nullptr, 0}, {&b[0], b.size()}, {&c[0], c.size()}};
  };
  std::vector<struct iovec> parts;
  parts_of(&parts);
  dbase::set_file_op_recorder(&recorder);
  dbase::set_write_fault(2, dbase::FaultKind::kFail);
  EXPECT_TRUE(made->write_parts_at(100, parts.data(), 4, &error)) << error;
  EXPECT_EQ(dbase::write_count(), 1);
  const std::vector<std::pair<std::uint64_t, std::string>> heard = {{100, a}, {612, b}, {615, c}};
  EXPECT_EQ(recorder.writes, heard);
  EXPECT_EQ(read_file(dir_ / "M.BIN"), std::string(100, '\0') + a + b + c);
  // The second call fails whole: nothing written, nothing heard.
  parts_of(&parts);
  EXPECT_FALSE(made->write_parts_at(0, parts.data(), 4, &error));
  EXPECT_EQ(recorder.writes, heard);
  EXPECT_EQ(read_file(dir_ / "M.BIN"), std::string(100, '\0') + a + b + c);
  dbase::set_write_fault(0, dbase::FaultKind::kFail);
  dbase::set_file_op_recorder(nullptr);
  // A guarded file refuses the parts as it refuses the bytes they cover.
  write_file(dir_ / "G.BIN", std::string(3000, 'o'));
  auto guarded = dbase::File::open(dir_ / "G.BIN", dbase::OpenMode::kReadWrite, &error);
  ASSERT_TRUE(guarded) << error;
  ASSERT_TRUE(dbase::protect({dbase::Protection{guarded.get(), false, {{0, 512}}}}, &error))
      << error;
  std::string x(400, 'x'), y(200, 'y');
  std::vector<struct iovec> within = {{&x[0], x.size()}, {&x[0], 112}};
  std::vector<struct iovec> beyond = {{&x[0], x.size()}, {&y[0], y.size()}};
  EXPECT_TRUE(guarded->write_parts_at(0, within.data(), 2, &error)) << error;
  EXPECT_FALSE(guarded->write_parts_at(0, beyond.data(), 2, &error));
  EXPECT_NE(error.find("not covered by the rollback journal"), std::string::npos) << error;
  guarded.reset();
  made.reset();
  capture_stdout([] { EXPECT_LT(d4close_all(), 0); });
  EXPECT_EQ(read_file(dir_ / "G.BIN"), std::string(3000, 'o'));
}

// A run over an existing table with a memo file and two indexes, killed at
// each of its changes in turn: after the next opener, the table and memo
// file are byte for byte as before the run or as an undisturbed run leaves
// them, and the indexes (rebuilt from the table where the run was rolled
// back) hold what the table calls for. On a spread of the points both
// independent readers read the table and the index.
TEST_F(JournalTest, ARunKilledAtAnyChangeIsRolledBackOrWhole) {
  constexpr int kBase = 300, kMore = 2500;
  const std::string base = dir_ / "base", ref = dir_ / "ref";
  make_base(base, kBase);
  const auto before = files_of(base);
  const std::vector<std::string> before1 = entries(base + "/T1.NDX");
  copy_dir(base, ref);
  ASSERT_EQ(in_child([&] { return session(ref, kBase + 1, kBase + kMore); }), 0);
  const auto after = files_of(ref);
  const std::vector<std::string> after1 = entries(ref + "/T1.NDX");
  const std::vector<std::string> after2 = entries(ref + "/T2.NDX");
  ASSERT_EQ(after1.size(), static_cast<std::size_t>(kBase + kMore));

  int rolled_back = 0, whole = 0;
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 2000) << "the run never got to its end";
    SCOPED_TRACE("killed at change " + std::to_string(n));
    const std::string dir = dir_ / ("k" + std::to_string(n));
    copy_dir(base, dir);
    const int code = in_child([&] {
      dbase::set_write_fault(n, dbase::FaultKind::kKill);
      return session(dir, kBase + 1, kBase + kMore);
    });
    ASSERT_TRUE(code == 0 || code == dbase::kKillExitCode) << code;
    const std::int64_t journal = dbase::regular_file_size(dir + "/" + kJournal);
    // The next opener: the table first (which rolls back), then its
    // indexes (rebuilt when marked).
    std::string out = capture_stdout([&] {
      ASSERT_GE(d4use((dir + "/T").c_str()), 0);
      ASSERT_GE(i4open((dir + "/T1").c_str()), 0);
      ASSERT_GE(i4open((dir + "/T2").c_str()), 0);
      ASSERT_EQ(d4close_all(), 0);
    });
    const auto left = files_of(dir);
    std::vector<std::pair<std::string, std::string>> data(left.begin(), left.end());
    data.erase(
        std::remove_if(data.begin(), data.end(),
                       [](const auto& f) { return f.first.find(".NDX") != std::string::npos; }),
        data.end());
    std::vector<std::pair<std::string, std::string>> data_before, data_after;
    for (const auto& f : before)
      if (f.first.find(".NDX") == std::string::npos) data_before.push_back(f);
    for (const auto& f : after)
      if (f.first.find(".NDX") == std::string::npos) data_after.push_back(f);
    ASSERT_EQ(left.size(), 4u) << "only the table, its memo file and indexes: " << out;
    const bool is_whole = data == data_after;
    if (is_whole) {
      ++whole;
      EXPECT_EQ(entries(dir + "/T1.NDX"), after1);
      EXPECT_EQ(entries(dir + "/T2.NDX"), after2);
    } else {
      ++rolled_back;
      EXPECT_TRUE(data == data_before) << "neither the state before nor after the run";
      EXPECT_EQ(entries(dir + "/T1.NDX"), before1);
      // A journal with records is rolled back, and the rollback says so.
      if (journal > 24) {
        EXPECT_EQ(out, dir + "/" + kJournal + ": rolled back the changes of an unfinished run\n");
      }
    }
    if (n % 40 == 1) {
      const int count = is_whole ? kBase + kMore : kBase;
      int status = -1;
      std::string rows = readers::dbfread_records(dir + "/T.DBF", &status);
      EXPECT_EQ(status, 0) << rows;
      EXPECT_EQ(rows.substr(0, rows.find('\n')),
                std::to_string(count) + " " + std::to_string(count));
      rows = readers::xbase_records(dir + "/T.DBF", &status);
      EXPECT_EQ(status, 0) << rows;
      EXPECT_EQ(rows.substr(0, rows.find('\n')), std::to_string(count));
      EXPECT_EQ(readers::xbase_index_entries(dir + "/T1.NDX").size(),
                static_cast<std::size_t>(count));
    }
    std::filesystem::remove_all(dir);
    if (HasFailure()) return;
    if (code == 0) break;
  }
  std::printf("rolled back %d, whole %d\n", rolled_back, whole);
  // The journal's writes and syncs, the table's and memo file's, and each
  // index's marks and runs of pages (one write a run).
  EXPECT_GT(rolled_back, 25);
  EXPECT_GE(whole, 2);  // killed after the journal's removal, and not killed
}

// A journal's tail torn by a cut (the second batch of a run, written but
// not synced) is ignored, however it was torn; the records before it are
// applied. Records that follow another journal's header are never taken.
TEST_F(JournalTest, ATornTailIsIgnoredAndOtherJournalsRecordsAreNotTaken) {
  const std::string base = dir_ / "base", left = dir_ / "left";
  make_base(base, 200);
  const FIELD plain[] = {field("NAME", 'C', 12)};
  ASSERT_GE(d4create((base + "/B").c_str(), 1, plain, 1), 0);
  for (int i = 0; i < 30; ++i) {
    f4r_str(f4ref("NAME"), ("b" + std::to_string(i)).c_str());
    ASSERT_EQ(d4append(), 0);
  }
  ASSERT_EQ(d4close_all(), 0);
  const auto before = files_of(base);

  // The run: T changed (its first batch of the journal synced, its records
  // written), then B opened and changed: killed just before the second
  // batch is synced.
  copy_dir(base, left);
  const std::string first_batch = dir_ / "first";
  ASSERT_EQ(in_child([&] {
              if (change_table(left) != 0) return 2;
              write_file(first_batch,
                         std::to_string(std::filesystem::file_size(left + "/" + kJournal)));
              return change_b_killed_before_sync(left);
            }),
            dbase::kKillExitCode);
  const std::size_t end1 = std::stoul(read_file(first_batch));
  const std::string journal = read_file(left + "/" + kJournal);
  ASSERT_GT(journal.size(), end1);
  ASSERT_NE(files_of(left), before);

  std::vector<std::pair<std::string, std::string>> cases;
  for (std::size_t cut = end1; cut <= journal.size(); ++cut)
    cases.emplace_back("cut at " + std::to_string(cut), journal.substr(0, cut));
  for (std::size_t cut = end1; cut < journal.size(); cut += 7)
    cases.emplace_back("zeros from " + std::to_string(cut),
                       journal.substr(0, cut) + std::string(journal.size() - cut, '\0'));
  for (std::size_t at = end1; at < journal.size(); at += 5) {
    std::string changed = journal;
    changed[at] = static_cast<char>(changed[at] ^ 0x5A);
    cases.emplace_back("byte " + std::to_string(at) + " changed", changed);
  }
  cases.emplace_back("garbage after it", journal + std::string(100, '\x7F') + "\x01\x02\x03");
  // Zeros that end short of a sector (an unsynced record whose size reached
  // the disk and its data did not): a length of zero is padding to the next
  // sector, which lies past the journal's end.
  for (std::size_t n : {18, 100, 511})
    cases.emplace_back(std::to_string(n) + " zeros after the first batch",
                       journal.substr(0, end1) + std::string(n, '\0'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string dir = dir_ / "case";
    copy_dir(left, dir);
    write_file(dir + "/" + kJournal, c.second);
    capture_stdout([&] {
      ASSERT_GE(d4use((dir + "/T").c_str()), 0);
      ASSERT_EQ(d4close_all(), 0);
    });
    // T and its memo file as they were, B never changed, the indexes
    // marked (rebuilt at their next open), no journal.
    const auto now = files_of(dir);
    ASSERT_EQ(now.size(), before.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      ASSERT_EQ(now[i].first, before[i].first);
      if (now[i].first.find(".NDX") == std::string::npos) {
        EXPECT_EQ(now[i].second, before[i].second) << now[i].first;
      } else {
        EXPECT_EQ(entries(dir + "/" + now[i].first), std::vector<std::string>{"marked"});
      }
    }
    if (HasFailure()) return;
  }

  // The header of another journal (another nonce) before these records:
  // none of them is taken, the files stay as the run left them.
  const std::string maker = dir_ / "maker", dir = dir_ / "foreign";
  copy_dir(base, maker);
  ASSERT_EQ(in_child([&] { return change_b_killed_before_sync(maker); }), dbase::kKillExitCode);
  const std::string header = read_file(maker + "/" + kJournal).substr(0, 24);
  ASSERT_NE(header, journal.substr(0, 24));
  copy_dir(left, dir);
  write_file(dir + "/" + kJournal, header + journal.substr(24));
  auto as_left = files_of(left);
  as_left.erase(std::remove_if(as_left.begin(), as_left.end(),
                               [](const auto& f) { return f.first == kJournal; }),
                as_left.end());
  capture_stdout([&] {
    ASSERT_GE(d4use((dir + "/B").c_str()), 0);
    ASSERT_EQ(d4close_all(), 0);
  });
  EXPECT_TRUE(files_of(dir) == as_left);
}

// Recovery killed at each of its own changes leaves a journal that the
// next opener rolls back again, to the same bytes.
TEST_F(JournalTest, RecoveryCutShortIsDoneAgain) {
  const std::string base = dir_ / "base", hot = dir_ / "hot";
  make_base(base, 200);
  const auto before = files_of(base);
  copy_dir(base, hot);
  // A run killed after it wrote T's records and indexes.
  ASSERT_EQ(in_child([&] {
              if (change_table(hot) != 0) return 2;
              dbase::set_write_fault(1, dbase::FaultKind::kKill);
              d4close_all();
              return 0;
            }),
            dbase::kKillExitCode);
  ASSERT_TRUE(std::filesystem::exists(hot + "/" + kJournal));
  ASSERT_NE(files_of(hot), before);
  int cut = 0;
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 200);
    SCOPED_TRACE("recovery killed at change " + std::to_string(n));
    const std::string dir = dir_ / "case";
    copy_dir(hot, dir);
    const int code = in_child([&] {
      dbase::set_write_fault(n, dbase::FaultKind::kKill);
      std::string error;
      return dbase::recover_directory(dir, &error) ? 0 : 2;
    });
    ASSERT_TRUE(code == 0 || code == dbase::kKillExitCode) << code;
    if (code == dbase::kKillExitCode) ++cut;
    // The journal goes last: without it, the files are restored already.
    const bool journal_left = std::filesystem::exists(dir + "/" + kJournal);
    if (!journal_left) {
      expect_files_among(dir, before);
    }
    capture_stdout([&] {
      ASSERT_GE(d4use((dir + "/T").c_str()), 0);
      ASSERT_GE(i4open((dir + "/T1").c_str()), 0);
      ASSERT_EQ(d4close_all(), 0);
    });
    const auto now = files_of(dir);
    ASSERT_EQ(now.size(), before.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      ASSERT_EQ(now[i].first, before[i].first);
      if (now[i].first.find(".NDX") == std::string::npos) {
        EXPECT_EQ(now[i].second, before[i].second) << now[i].first;
      }
    }
    EXPECT_EQ(entries(dir + "/T1.NDX"), entries(base + "/T1.NDX"));
    if (HasFailure() || code == 0) break;
  }
  EXPECT_GT(cut, 5);
}

// The lock on a directory rolls back a journal left there before the run
// opens anything: the first thing the next run of the program does.
TEST_F(JournalTest, TakingTheLockRollsBackAKilledRun) {
  const std::string dir = dir_ / "d";
  make_base(dir, 200);
  const auto before = files_of(dir);
  ASSERT_EQ(in_child([&] {
              if (change_table(dir) != 0) return 2;
              dbase::set_write_fault(1, dbase::FaultKind::kKill);
              d4close_all();
              return 0;
            }),
            dbase::kKillExitCode);
  ASSERT_TRUE(std::filesystem::exists(dir + "/" + kJournal));
  const std::string said = capture_stdout([&] { ASSERT_EQ(d4lock(dir.c_str(), 0), 0); });
  EXPECT_NE(said.find("rolled back"), std::string::npos) << said;
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + kJournal));
  const auto now = files_of(dir);
  ASSERT_EQ(now.size(), before.size());
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i].first.find(".NDX") == std::string::npos) {
      EXPECT_EQ(now[i].second, before[i].second) << now[i].first;
    }
  }
  EXPECT_EQ(d4close_all(), 0);
}

// A power cut may leave a sector that a run overwrote in place and never
// synced holding garbage. The indexes a run changes in place are covered
// by rebuilding them from their table, which needs their header page (the
// key expression, its type and length): with the header garbled, the
// next opener still restores it, rebuilds each index and loses nothing.
TEST_F(JournalTest, AGarbledIndexHeaderIsRestoredAndTheIndexRebuilt) {
  const std::string base = dir_ / "base", dir = dir_ / "hot";
  make_base(base, 200);
  const auto before = files_of(base);
  copy_dir(base, dir);
  // A run that wrote T's records and indexes (the header of each, its mark
  // at least), then lost its power before its end.
  ASSERT_EQ(in_child([&] { return change_table(dir) == 0 ? 0 : 2; }), 0);
  ASSERT_TRUE(std::filesystem::exists(dir + "/" + kJournal));
  for (const char* index : {"/T1.NDX", "/T2.NDX"}) {
    std::string bytes = read_file(dir + index);
    ASSERT_GE(bytes.size(), 512u);
    for (std::size_t i = 0; i < 512; ++i) bytes[i] = static_cast<char>(i * 151 + 89);
    ASSERT_TRUE(write_file(dir + index, bytes));
  }
  capture_stdout([&] {
    ASSERT_GE(d4use((dir + "/T").c_str()), 0);
    ASSERT_GE(i4open((dir + "/T1").c_str()), 0);
    ASSERT_GE(i4open((dir + "/T2").c_str()), 0);
    ASSERT_EQ(d4close_all(), 0);
  });
  EXPECT_EQ(entries(dir + "/T1.NDX"), entries(base + "/T1.NDX"));
  EXPECT_EQ(entries(dir + "/T2.NDX"), entries(base + "/T2.NDX"));
  expect_files_among(dir, before);
}

// A later write to the journal (the record of a file made after the
// batch, not synced) may be garbled by a power cut, together with whatever
// else its sector held. A synced batch so ends on a sector boundary: every
// sector from its end on garbled (and the indexes' headers), the next
// opener still rolls the run back whole.
TEST_F(JournalTest, AGarbledLaterWriteToTheJournalLosesNoSyncedRecord) {
  // The table's record in the journal is that of its temporary name.
  const NamedTemporaries named;
  const std::string base = dir_ / "base", one = dir_ / "one", dir = dir_ / "hot";
  make_base(base, 200);
  const auto before = files_of(base);
  copy_dir(base, one);
  copy_dir(base, dir);
  // The batch alone, synced: its end.
  ASSERT_EQ(in_child([&] { return change_table(one) == 0 ? 0 : 2; }), 0);
  const std::int64_t batch_end = dbase::regular_file_size(one + "/" + kJournal);
  // The same, then a table made (its record written after the batch), and
  // the power lost.
  ASSERT_EQ(in_child([&] {
              if (change_table(dir) != 0) return 2;
              return d4create((dir + "/NEW").c_str(), 4, kFields, 1) < 0 ? 3 : 0;
            }),
            0);
  std::string journal = read_file(dir + "/" + kJournal);
  ASSERT_GT(static_cast<std::int64_t>(journal.size()), batch_end);
  for (std::size_t i = static_cast<std::size_t>(batch_end) / 512 * 512; i < journal.size(); ++i)
    journal[i] = static_cast<char>(i * 131 + 7);
  ASSERT_TRUE(write_file(dir + "/" + kJournal, journal));
  // The indexes' headers, overwritten in place and not synced, garbled too.
  for (const char* index : {"/T1.NDX", "/T2.NDX"}) {
    std::string bytes = read_file(dir + index);
    for (std::size_t i = 0; i < 512; ++i) bytes[i] = static_cast<char>(i * 151 + 89);
    ASSERT_TRUE(write_file(dir + index, bytes));
  }
  capture_stdout([&] {
    ASSERT_GE(d4use((dir + "/T").c_str()), 0);
    ASSERT_GE(i4open((dir + "/T1").c_str()), 0);
    ASSERT_GE(i4open((dir + "/T2").c_str()), 0);
    ASSERT_EQ(d4close_all(), 0);
  });
  EXPECT_EQ(entries(dir + "/T1.NDX"), entries(base + "/T1.NDX"));
  EXPECT_EQ(entries(dir + "/T2.NDX"), entries(base + "/T2.NDX"));
  expect_files_among(dir, before, "NEW.");  // NEW's temporaries, never named
}

// The syncs of a run do not grow with its work: a few records or many,
// one table or many made.
TEST_F(JournalTest, SyncsPerRunDoNotGrowWithTheWork) {
  const std::string base = dir_ / "base";
  make_base(base, 50);
  auto syncs_of = [&](const std::function<void(const std::string&)>& work) {
    const std::string dir = dir_ / "run";
    copy_dir(base, dir);
    dbase::set_write_fault(INT64_MAX, dbase::FaultKind::kFail);
    work(dir);
    EXPECT_EQ(d4close_all(), 0);
    std::int64_t syncs = dbase::sync_count();
    dbase::set_write_fault(0, dbase::FaultKind::kFail);
    return syncs;
  };
  auto appending = [&](int records) {
    return [records](const std::string& dir) {
      ASSERT_GE(d4use((dir + "/T").c_str()), 0);
      ASSERT_GE(i4open((dir + "/T1").c_str()), 0);
      ASSERT_GE(i4open((dir + "/T2").c_str()), 0);
      append(51, 50 + records);
    };
  };
  auto creating = [&](int tables) {
    return [tables](const std::string& dir) {
      for (int t = 0; t < tables; ++t) {
        const std::string name = dir + "/N" + std::to_string(t);
        ASSERT_GE(d4create(name.c_str(), 4, kFields, 1), 0);
        append(1, 3);
        ASSERT_GE(i4index(name.c_str(), kByName, 0, 1), 0);
        ASSERT_EQ(d4close(), 0);
      }
    };
  };
  const std::int64_t few = syncs_of(appending(3));
  EXPECT_EQ(syncs_of(appending(20000)), few);
  // The journal's batch (its data, its new name), the commit's syncfs and
  // the directory after the names and after the journal's removal.
  EXPECT_EQ(few, 4);
  const std::int64_t one = syncs_of(creating(1));
  EXPECT_EQ(syncs_of(creating(40)), one);
  EXPECT_EQ(one, 3);  // nothing overwritten: no batch
}

// A link planted at the temporary name of a create or an index build is
// removed, never followed: its target keeps its bytes, and the names given
// at the run's end are files of their own. Files made without a name leave
// such a link as it is. A link at the final name is a file that exists.
TEST_F(JournalTest, PlantedLinksAreNotFollowed) {
  const std::string target = dir_ / "TARGET";
  write_file(target, "someone else's file");
  struct {
    const char* what;
    std::vector<std::string> links;  // made to TARGET before the create
  } const cases[] = {
      {"table", {"T.DBF.tmp"}},
      {"memo file", {"T.DBT.tmp"}},
      {"index", {"T1.NDX.TMP"}},
      {"all three", {"T.DBF.tmp", "T.DBT.tmp", "T1.NDX.TMP"}},
  };
  const bool without_names = dbase_test::files_without_names_in(dir_.path());
  for (const bool anonymous : {false, true})
    for (const auto& c : cases) {
      if (anonymous && !without_names) continue;
      SCOPED_TRACE(std::string(c.what) + (anonymous ? ", without names" : ", temporary names"));
      dbase::set_anonymous_files(anonymous);
      const std::string dir = dir_ / "d";
      std::filesystem::remove_all(dir);
      std::filesystem::create_directory(dir);
      for (const std::string& l : c.links)
        ASSERT_EQ(::symlink(target.c_str(), (dir + "/" + l).c_str()), 0);
      ASSERT_GE(d4create((dir + "/T").c_str(), 4, kFields, 1), 0);
      append(1, 20);
      ASSERT_GE(i4index((dir + "/T1").c_str(), kByName, 0, 1), 0);
      ASSERT_EQ(d4close_all(), 0);
      EXPECT_EQ(read_file(target), "someone else's file");
      for (const char* name : {"T.DBF", "T.DBT", "T1.NDX"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((dir + "/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      }
      std::vector<std::string> want = {"T.DBF", "T.DBT", "T1.NDX"};
      if (anonymous) {
        want.insert(want.end(), c.links.begin(), c.links.end());
        std::sort(want.begin(), want.end());
        for (const std::string& l : c.links) {
          struct stat st {};
          ASSERT_EQ(::lstat((dir + "/" + l).c_str(), &st), 0) << l;
          EXPECT_TRUE(S_ISLNK(st.st_mode)) << l;
        }
      }
      EXPECT_EQ(want, [&] {
        std::vector<std::string> names;
        for (const auto& f : files_of(dir)) names.push_back(f.first);
        return names;
      }());
      EXPECT_EQ(entries(dir + "/T1.NDX").size(), 20u);
    }
  dbase::set_anonymous_files(true);
  // At the final name, even a link to nothing holds the name.
  const std::string dir = dir_ / "final";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::symlink((dir_ / "NOWHERE").c_str(), (dir + "/T.DBF").c_str()), 0);
  std::string out =
      capture_stdout([&] { EXPECT_LT(d4create((dir + "/T").c_str(), 4, kFields, 1), 0); });
  EXPECT_EQ(out, "d4create(" + dir + "/T.DBF): file exists\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "NOWHERE"));
}

// Stale files at the temporary names (what a crash before the journal
// existed could leave) make the first create there fail with EEXIST; they
// are then removed and the files made again. A failure at any change of
// such a run, that removal and the second create among them, leaves none
// of the run's temporaries and no journal, and its files whole or absent.
TEST_F(JournalTest, StaleTemporariesAreReplacedAndAFailureAnywhereLeavesNone) {
  const NamedTemporaries named;
  const std::vector<std::string> names = {"T.DBF", "T.DBT", "T1.NDX"};
  const std::string dir = dir_ / "d";
  for (std::int64_t n = 1;; ++n) {
    ASSERT_LT(n, 80) << "the run never got to its end";
    SCOPED_TRACE("change " + std::to_string(n) + " fails");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    for (const char* stale : {"T.DBF.tmp", "T.DBT.tmp", "T1.NDX.TMP"})
      write_file(dir + "/" + stale, "left by a crash");
    const auto [closed, reached] = run_with_failing_change(dir, n);
    // A stale file that the run never reached is not its own: it stays as
    // it was. Every other temporary is gone.
    std::vector<std::string> left;
    for (const auto& f : files_of(dir)) {
      const std::string ext = f.first.substr(f.first.rfind('.'));
      if (ext == ".tmp" || ext == ".TMP") {
        EXPECT_EQ(f.second, "left by a crash") << f.first;
      } else {
        left.push_back(f.first);
      }
    }
    if (!reached) {
      EXPECT_EQ(closed, 0);
      EXPECT_EQ(left, names);
      EXPECT_EQ(entries(dir + "/T1.NDX").size(), 20u);
      break;
    }
    EXPECT_EQ(closed, -1);
    // Whole only when the last sync (of the journal's removal) failed.
    if (!left.empty()) {
      EXPECT_EQ(left, names);
    }
  }
}

// A table, memo file or index file left empty, zero-filled or cut inside
// its header (what a crash leaves of a file being made) holds nothing: a
// create or index build with safety makes it again. A file that holds
// anything else is refused and kept.
TEST_F(JournalTest, FilesThatHoldNothingAreMadeAgain) {
  const std::string good = dir_ / "good";
  make_base(good, 0);
  const std::string table = read_file(good + "/T.DBF"), memo = read_file(good + "/T.DBT");
  const std::string index = read_file(good + "/T1.NDX");
  struct {
    const char* what;
    std::string file;
    std::string bytes;
    bool made;
  } const cases[] = {
      {"empty table", "T.DBF", "", true},
      {"zero-filled table", "T.DBF", std::string(table.size(), '\0'), true},
      {"table cut in its header", "T.DBF", table.substr(0, 40), true},
      {"table cut in its first 32 bytes", "T.DBF", table.substr(0, 20), true},
      {"empty memo file", "T.DBT", "", true},
      {"memo file cut in its header", "T.DBT", memo.substr(0, 100), true},
      {"empty index", "T1.NDX", "", true},
      {"zero-filled index", "T1.NDX", std::string(1024, '\0'), true},
      {"index cut in its header", "T1.NDX", index.substr(0, 300), true},
      {"a foreign table file", "T.DBF", "precious", false},
      {"a table with a record", "T.DBF", table.substr(0, table.size() - 1) + std::string(41, ' '),
       false},
      {"a foreign memo file", "T.DBT", std::string(600, 'm'), false},
      {"a foreign short index file", "T1.NDX", "not mine", false},
      {"a zero-filled index with a byte", "T1.NDX", std::string(1023, '\0') + "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = dir_ / "d";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    write_file(dir + "/" + c.file, c.bytes);
    std::int16_t created = -1, indexed = -1;
    std::string out = capture_stdout([&] {
      created = d4create((dir + "/T").c_str(), 4, kFields, 1);
      if (created >= 0) indexed = i4index((dir + "/T1").c_str(), kByName, 0, 1);
      EXPECT_EQ(d4close_all(), 0);
    });
    EXPECT_EQ(created >= 0 && indexed >= 0, c.made) << out;
    if (c.made) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(read_file(dir + "/T.DBF"), table);
      EXPECT_EQ(read_file(dir + "/T.DBT"), memo);
      EXPECT_EQ(read_file(dir + "/T1.NDX"), index);
    } else {
      EXPECT_NE(out.find("exists"), std::string::npos) << out;
      EXPECT_EQ(read_file(dir + "/" + c.file), c.bytes);
    }
  }
}

}  // namespace

namespace {

const FIELD kPlain[] = {field("NAME", 'C', 10)};

// After a few looks in a directory its names are read once, and a name
// absent from them is free without a look of its own. A file planted at
// such a name after the listing is never replaced: the commit gives names
// only where none is, so the run fails there, names the file, and is
// rolled back whole; the planted file keeps its bytes and nothing else is
// left. A name the run made itself since the listing is still looked at.
TEST_F(JournalTest, ANamePlantedAfterTheDirectoryWasListedIsNeverReplaced) {
  struct {
    const char* what;
    const char* planted;
    bool before_make;  // planted before the create or build (else after it)
  } const cases[] = {
      {"table, before its create", "P.DBF", true},     {"table, after its create", "P.DBF", false},
      {"memo file, before its create", "P.DBT", true}, {"index, before its build", "P1.NDX", true},
      {"index, after its build", "P1.NDX", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = dir_ / "d";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    const std::string planted = dir + "/" + c.planted;
    std::int16_t closed = 0;
    std::string out = capture_stdout([&] {
      // Seventy looks (a table and its memo file each), the listing taken.
      for (int i = 0; i < 35; ++i)
        ASSERT_GE(d4create((dir + "/T" + std::to_string(i)).c_str(), 4, kFields, 1), 0);
      if (c.before_make) write_file(planted, "someone else's file");
      ASSERT_GE(d4create((dir + "/P").c_str(), 4, kFields, 1), 0);
      append(1, 20);
      ASSERT_GE(i4index((dir + "/P1").c_str(), kByName, 0, 1), 0);
      if (!c.before_make) write_file(planted, "someone else's file");
      closed = d4close_all();
    });
    EXPECT_EQ(closed, -1);
    EXPECT_EQ(out, "d4close_all(" + planted + "): rename: File exists\nd4close_all(" + dir +
                       "): the changes of this run were rolled back\n");
    EXPECT_EQ(
        files_of(dir),
        (std::vector<std::pair<std::string, std::string>>{{c.planted, "someone else's file"}}));
  }
  // A temporary the run made after the listing holds its name.
  const NamedTemporaries named;
  const std::string dir = dir_ / "own";
  std::filesystem::create_directory(dir);
  std::string out = capture_stdout([&] {
    for (int i = 0; i < 70; ++i)
      ASSERT_GE(d4create((dir + "/T" + std::to_string(i)).c_str(), 1, kPlain, 1), 0);
    ASSERT_GE(i4index((dir + "/X1").c_str(), "NAME", 0, 1), 0);
    EXPECT_LT(d4create((dir + "/X1.NDX.TMP").c_str(), 1, kPlain, 1), 0);
    EXPECT_EQ(d4close_all(), 0);
  });
  EXPECT_EQ(out, "d4create(" + dir + "/X1.NDX.TMP): file exists\n");
  EXPECT_EQ(files_of(dir).size(), 71u);
}

}  // namespace

namespace {

// New files made without a name (where the directory allows it; else the
// run falls back to temporary names and these tests still hold).
class FilesWithoutNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dbase_test::files_without_names_in(dir_.path()))
      GTEST_SKIP() << "this file system makes no files without a name for this process";
  }
  void TearDown() override {
    d4close_all();
    dbase::set_write_fault(0, dbase::FaultKind::kFail);
    dbase::set_anonymous_files(true);
    dbase::set_held_file_budget(-1);
  }

  // A run that makes table T (with its memo file) and its indexes T1 and
  // T2, closes them, opens all three again by name (the files made in the
  // run), reads and appends there, and ends. The output of its run end.
  static std::string make_and_reopen(const std::string& dir) {
    std::filesystem::create_directory(dir);
    return capture_stdout([&] {
      ASSERT_GE(d4create((dir + "/T").c_str(), 4, kFields, 1), 0);
      append(1, 800);
      ASSERT_GE(i4index((dir + "/T1").c_str(), kByName, 0, 1), 0);
      ASSERT_GE(i4index((dir + "/T2").c_str(), kByPrior, 0, 1), 0);
      ASSERT_EQ(d4close(), 0);
      ASSERT_GE(d4use((dir + "/T").c_str()), 0);
      ASSERT_GE(i4open((dir + "/T1").c_str()), 0);
      ASSERT_GE(i4open((dir + "/T2").c_str()), 0);
      ASSERT_EQ(d4go(400), 0);
      EXPECT_EQ(std::string(f4str(f4ref("FNAME"))), "F400      ");
      EXPECT_NE(std::string(f4str(f4ref("NOTE"))), "          ") << "the memo's block";
      append(801, 820);
      EXPECT_EQ(d4close_all(), 0);
    });
  }

  TempDir dir_;
};

// The files are the same byte for byte whether they were made without a
// name or under temporary names, also when opened again by name during
// the run; while it lasts, no name of them exists.
TEST_F(FilesWithoutNames, MakeTheSameFilesAsTemporaryNames) {
  {
    const NamedTemporaries named;
    EXPECT_EQ(make_and_reopen(dir_ / "named"), "");
  }
  EXPECT_EQ(make_and_reopen(dir_ / "anonymous"), "");
  EXPECT_EQ(files_of(dir_ / "anonymous"), files_of(dir_ / "named"));
  EXPECT_EQ(entries(dir_ / "anonymous/T1.NDX").size(), 820u);

  const std::string dir = dir_ / "during";
  std::filesystem::create_directory(dir);
  ASSERT_GE(d4create((dir + "/T").c_str(), 4, kFields, 1), 0);
  append(1, 20);
  ASSERT_GE(i4index((dir + "/T1").c_str(), kByName, 0, 1), 0);
  for (const auto& f : files_of(dir)) EXPECT_EQ(f.first, kJournal);
  EXPECT_EQ(d4close_all(), 0);
  EXPECT_EQ(files_of(dir).size(), 3u);
}

// A run killed at any change leaves no temporary, and either no name of
// its files or a journal that removes the names the commit gave, or (past
// the journal's removal) the run whole. After the next opener's recovery
// the directory is empty or whole, and a run there then works.
TEST_F(FilesWithoutNames, AKilledRunLeavesNoNameAndTheNextRunWorks) {
  auto run = [](const std::string& dir) {
    if (d4create((dir + "/T").c_str(), 4, kFields, 1) < 0) return 2;
    append(1, 20);
    if (i4index((dir + "/T1").c_str(), kByName, 0, 1) < 0) return 2;
    return d4close_all() == 0 ? 0 : 1;
  };
  const std::string whole_dir = dir_ / "whole";
  std::filesystem::create_directory(whole_dir);
  ASSERT_EQ(in_child([&] { return run(whole_dir); }), 0);
  const auto whole = files_of(whole_dir);
  ASSERT_EQ(whole.size(), 3u);
  const std::string dir = dir_ / "d";
  int killed = 0;
  for (std::int64_t n = 1;; ++n) {
    ASSERT_LT(n, 80) << "the run never got to its end";
    SCOPED_TRACE("killed at change " + std::to_string(n));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    const int code = in_child([&] {
      dbase::set_write_fault(n, dbase::FaultKind::kKill);
      return run(dir);
    });
    if (code == 0) break;
    ASSERT_EQ(code, dbase::kKillExitCode);
    ++killed;
    const auto left = files_of(dir);
    bool journal = false;
    for (const auto& f : left) {
      EXPECT_EQ(f.first.find(".tmp"), std::string::npos) << f.first;
      EXPECT_EQ(f.first.find(".TMP"), std::string::npos) << f.first;
      journal = journal || f.first == kJournal;
    }
    if (!journal && !left.empty()) {
      EXPECT_EQ(left, whole) << "no journal: the run is whole";
      continue;
    }
    std::string error;
    capture_stdout([&] { EXPECT_TRUE(dbase::recover_directory(dir, &error)) << error; });
    EXPECT_TRUE(files_of(dir).empty());
    ASSERT_EQ(in_child([&] { return run(dir); }), 0);
    EXPECT_EQ(files_of(dir), whole);
  }
  EXPECT_GT(killed, 5);
}

// A file, a link or a link to nothing planted at a final name before the
// commit makes the commit refuse it: the run is rolled back (a name given
// before is removed again), and the planted name is left as it was.
TEST_F(FilesWithoutNames, ANamePlantedBeforeTheCommitIsNeverReplaced) {
  const std::string target = dir_ / "TARGET";
  write_file(target, "someone else's file");
  enum class Plant { kFile, kLink, kDanglingLink };
  for (const char* final : {"T.DBF", "T1.NDX"})
    for (const Plant plant : {Plant::kFile, Plant::kLink, Plant::kDanglingLink}) {
      SCOPED_TRACE(std::string(final) + ", planted kind " +
                   std::to_string(static_cast<int>(plant)));
      const std::string dir = dir_ / "d";
      std::filesystem::remove_all(dir);
      std::filesystem::create_directory(dir);
      const std::string planted = dir + "/" + final;
      std::int16_t closed = 0;
      const std::string out = capture_stdout([&] {
        ASSERT_GE(d4create((dir + "/T").c_str(), 1, kPlain, 1), 0);
        ASSERT_GE(i4index((dir + "/T1").c_str(), "NAME", 0, 1), 0);
        switch (plant) {
          case Plant::kFile:
            write_file(planted, "planted");
            break;
          case Plant::kLink:
            ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
            break;
          case Plant::kDanglingLink:
            ASSERT_EQ(::symlink((dir_ / "NOWHERE").c_str(), planted.c_str()), 0);
            break;
        }
        closed = d4close_all();
      });
      EXPECT_EQ(closed, -1);
      EXPECT_EQ(out, "d4close_all(" + planted + "): rename: File exists\nd4close_all(" + dir +
                         "): the changes of this run were rolled back\n");
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{final});
      struct stat st {};
      ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
      EXPECT_EQ(S_ISLNK(st.st_mode), plant != Plant::kFile);
      if (plant == Plant::kFile) {
        EXPECT_EQ(read_file(planted), "planted");
      }
      EXPECT_EQ(read_file(target), "someone else's file");
      EXPECT_FALSE(std::filesystem::exists(dir_ / "NOWHERE"));
    }
}

// A failure at any change of a run whose files have no names, each link of
// the commit among them, rolls it back: nothing of it is left, or (when
// only the last sync, of the journal's removal, failed) all of it.
TEST_F(FilesWithoutNames, AFailureAnywhereRollsBackWhole) {
  const std::string dir = dir_ / "d";
  for (std::int64_t n = 1;; ++n) {
    ASSERT_LT(n, 80) << "the run never got to its end";
    SCOPED_TRACE("change " + std::to_string(n) + " fails");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    const auto [closed, reached] = run_with_failing_change(dir, n);
    std::vector<std::string> left;
    for (const auto& f : files_of(dir)) left.push_back(f.first);
    if (!reached) {
      EXPECT_EQ(closed, 0);
      EXPECT_EQ(left, (std::vector<std::string>{"T.DBF", "T.DBT", "T1.NDX"}));
      EXPECT_EQ(entries(dir + "/T1.NDX").size(), 20u);
      break;
    }
    EXPECT_EQ(closed, -1);
    if (!left.empty()) {
      EXPECT_EQ(left, (std::vector<std::string>{"T.DBF", "T.DBT", "T1.NDX"}));
    }
  }
}

// Past the budget of descriptors held, new files get temporary names; the
// files are the same, and the next run has the whole budget again.
TEST_F(FilesWithoutNames, PastTheDescriptorBudgetFilesGetTemporaryNames) {
  {
    const NamedTemporaries named;
    EXPECT_EQ(make_and_reopen(dir_ / "named"), "");
  }
  dbase::set_held_file_budget(2);
  const std::string dir = dir_ / "d";
  std::filesystem::create_directory(dir);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string a = dir + "/A" + std::to_string(run);
    const std::string b = dir + "/B" + std::to_string(run);
    ASSERT_GE(d4create(a.c_str(), 4, kFields, 1), 0);  // table and memo file: two
    ASSERT_GE(d4create(b.c_str(), 1, kPlain, 1), 0);
    EXPECT_FALSE(dbase::file_exists(a + ".DBF.tmp"));
    EXPECT_FALSE(dbase::file_exists(a + ".DBT.tmp"));
    EXPECT_TRUE(dbase::file_exists(b + ".DBF.tmp"));
    EXPECT_EQ(d4close_all(), 0);
    EXPECT_TRUE(dbase::file_exists(a + ".DBF") && dbase::file_exists(b + ".DBF"));
    EXPECT_FALSE(dbase::file_exists(b + ".DBF.tmp"));
  }
  // One held: the memo file and the indexes get temporary names.
  dbase::set_held_file_budget(1);
  EXPECT_EQ(make_and_reopen(dir_ / "one"), "");
  EXPECT_EQ(files_of(dir_ / "one"), files_of(dir_ / "named"));
}

}  // namespace
