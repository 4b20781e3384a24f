// Tests of d4lock, the lock on a directory: held against other processes
// until its holder closes it, exits or is killed; waited for with the I/O
// hook running; taken again by its holder as a no-op; released by
// d4close_all; and its failures reported in one line.
//
// The other processes are forked children. A child inherits the parent's
// descriptors, among them those that hold its locks (a lock shared with the
// child, not one against it), so every child first forgets the locks it
// inherited (closing its copies leaves the parent's lock in place), and the
// parent's I/O hook.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "dbase/d4.h"
#include "dbase/dir_lock.h"
#include "testing/dbase_test_util.h"

namespace {

using dbase_test::capture_stdout;
using dbase_test::TempDir;

// In a forked child: the parent's locks and I/O hook are not the child's.
void forget_inherited() {
  dbase::unlock_directories();
  d4set_io_hook(nullptr);
}

// What a process other than this one gets from d4lock(dir, 0): 0 (the lock
// was free; the child's exit releases it again), 1 (held) or -1.
int probe(const std::string& dir) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    forget_inherited();
    ::_exit(d4lock(dir.c_str(), 0) + 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) - 1 : -100;
}

// Another process holding the lock on a directory: the constructor returns
// once the child holds it. The child keeps it until release() or kill(),
// or, with `hold` given, for that long.
class Holder {
 public:
  explicit Holder(const std::string& dir,
                  std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      forget_inherited();
      char c = d4lock(dir.c_str(), 0) == 0 ? 'L' : 'F';
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      if (hold.count() > 0) {
        std::this_thread::sleep_for(hold);
      } else {
        ::close(go[1]);
        while (::read(go[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c = 0;
    held_ = ::read(ready[0], &c, 1) == 1 && c == 'L';
    ::close(ready[0]);
  }
  ~Holder() { end(SIGKILL); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool held() const { return held_; }
  // The child exits by itself.
  void release() { end(0); }
  // The child is killed while it holds the lock.
  void kill() { end(SIGKILL); }
  // Waits for a child given a time to hold.
  void wait() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    close_go();
  }

 private:
  void end(int signal) {
    if (pid_ <= 0) return;
    if (signal != 0) ::kill(pid_, signal);
    close_go();
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void close_go() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
  }
  pid_t pid_ = -1;
  int go_ = -1;
  bool held_ = false;
};

int hook_calls = 0;
void count_hook() { ++hook_calls; }

// Probes the lock on `probe_dir` at each file operation.
std::string probe_dir;
int probes_free = 0;
void probe_hook() {
  ++hook_calls;
  if (probe(probe_dir) != 1) ++probes_free;
}

struct StopWaiting {};
void stop_after_three() {
  if (++hook_calls == 3) throw StopWaiting{};
}

class D4LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_calls = 0;
    probes_free = 0;
  }
  void TearDown() override {
    d4close_all();
    d4set_io_hook(nullptr);
    dbase::set_lock_fault(0);
  }
  TempDir dir_;
};

TEST_F(D4LockTest, HeldByAnotherProcessUntilItExitsOrIsKilled) {
  struct Case {
    const char* how;
    void (Holder::*end)();
  };
  for (const Case& c : {Case{"exits", &Holder::release}, Case{"is killed", &Holder::kill}}) {
    SCOPED_TRACE(std::string("the holder ") + c.how);
    Holder holder(dir_.path());
    ASSERT_TRUE(holder.held());
    // Busy is an answer, not a failure: nothing is reported.
    std::int16_t busy = -9;
    EXPECT_EQ(capture_stdout([&] { busy = d4lock(dir_.path().c_str(), 0); }), "");
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(dbase::locked_directories(), 0);
    (holder.*c.end)();
    EXPECT_EQ(d4lock(dir_.path().c_str(), 0), 0);
    EXPECT_EQ(probe(dir_.path()), 1);
    EXPECT_EQ(d4close_all(), 0);
  }
}

TEST_F(D4LockTest, WaitsUntilTheHolderEndsRunningTheHook) {
  const auto hold = std::chrono::milliseconds(400);
  const auto start = std::chrono::steady_clock::now();
  Holder holder(dir_.path(), hold);
  ASSERT_TRUE(holder.held());
  d4set_io_hook(count_hook);
  EXPECT_EQ(d4lock(dir_.path().c_str(), 1), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  holder.wait();
  EXPECT_GE(waited, hold);
  // Once before the lock is first tried and once after each pause.
  EXPECT_GE(hook_calls, 3);
  EXPECT_EQ(probe(dir_.path()), 1);
}

TEST_F(D4LockTest, AnExceptionOfTheHookEndsTheWaitWithNothingHeld) {
  Holder holder(dir_.path());
  ASSERT_TRUE(holder.held());
  d4set_io_hook(stop_after_three);
  EXPECT_THROW(d4lock(dir_.path().c_str(), 1), StopWaiting);
  EXPECT_EQ(dbase::locked_directories(), 0);
  d4set_io_hook(nullptr);
  holder.release();
  EXPECT_EQ(d4lock(dir_.path().c_str(), 0), 0);
}

TEST_F(D4LockTest, TakingAHeldLockAgainChangesNothing) {
  const std::string link = dir_.path() + ".link";
  ASSERT_EQ(::symlink(dir_.path().c_str(), link.c_str()), 0);
  // The same directory by its name, again, under another name and through
  // a link; waiting on one's own lock would never end.
  // (A wait that does not end is ended by the alarm, which fails the test.)
  ::alarm(20);
  for (const std::string& name : {dir_.path(), dir_.path(), dir_.path() + "/.", link}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(d4lock(name.c_str(), 0), 0);
    EXPECT_EQ(d4lock(name.c_str(), 1), 0);
    EXPECT_EQ(dbase::locked_directories(), 1);
  }
  ::alarm(0);
  EXPECT_EQ(probe(dir_.path()), 1);
  ::unlink(link.c_str());
}

TEST_F(D4LockTest, CloseAllReleasesEveryLockAfterClosingTheTables) {
  const std::string other = dir_ / "SUB";
  ASSERT_EQ(::mkdir(other.c_str(), 0777), 0);
  ASSERT_EQ(d4lock(dir_.path().c_str(), 0), 0);
  ASSERT_EQ(d4lock(other.c_str(), 0), 0);
  const FIELD fields[] = {dbase_test::field("NAME", 'C', 10)};
  ASSERT_GE(d4create((dir_ / "T").c_str(), 1, fields, 1), 0);
  ASSERT_EQ(f4r_str(f4ref("NAME"), "ONE"), 0);
  ASSERT_EQ(d4append(), 0);
  // Closing one table is not the end of the run.
  ASSERT_EQ(d4close(), 0);
  EXPECT_EQ(probe(dir_.path()), 1);
  EXPECT_EQ(probe(other), 1);

  // While d4close_all writes and syncs, the lock is still held.
  ASSERT_GE(d4use((dir_ / "T").c_str()), 0);
  ASSERT_EQ(f4r_str(f4ref("NAME"), "TWO"), 0);
  ASSERT_EQ(d4append(), 0);
  probe_dir = dir_.path();
  d4set_io_hook(probe_hook);
  EXPECT_EQ(d4close_all(), 0);
  d4set_io_hook(nullptr);
  EXPECT_GT(hook_calls, 0);
  EXPECT_EQ(probes_free, 0) << "released before the files were closed and synced";
  EXPECT_EQ(dbase::locked_directories(), 0);
  EXPECT_EQ(probe(dir_.path()), 0);
  EXPECT_EQ(probe(other), 0);
  // Again with nothing open or locked: harmless.
  EXPECT_EQ(d4close_all(), 0);
}

TEST_F(D4LockTest, FailuresAreReportedInOneLine) {
  const std::string dir = dir_.path();
  const std::string file = dir_.write("PLAIN", "x");
  auto text = [](int err) { return std::string(std::strerror(err)); };
  struct Case {
    const char* label;
    const char* name;
    int fault;  // the error of every flock(), 0 for none
    std::string report;
  };
  const std::string none = dir + "/NONE";
  const Case cases[] = {
      {"no such directory", none.c_str(), 0, "d4lock(" + none + "): open: " + text(ENOENT) + "\n"},
      {"a file, not a directory", file.c_str(), 0,
       "d4lock(" + file + "): open: " + text(ENOTDIR) + "\n"},
      {"an empty name", "", 0, "d4lock(): no directory name\n"},
      {"no name", nullptr, 0, "d4lock(): no directory name\n"},
      {"no locks (ENOLCK)", dir.c_str(), ENOLCK,
       "d4lock(" + dir + "): the file system of " + dir +
           " does not support locks: " + text(ENOLCK) + "\n"},
      {"no locks (EOPNOTSUPP)", dir.c_str(), EOPNOTSUPP,
       "d4lock(" + dir + "): the file system of " + dir +
           " does not support locks: " + text(EOPNOTSUPP) + "\n"},
      {"no locks (EINVAL)", dir.c_str(), EINVAL,
       "d4lock(" + dir + "): the file system of " + dir +
           " does not support locks: " + text(EINVAL) + "\n"},
      {"another error", dir.c_str(), EIO, "d4lock(" + dir + "): flock: " + text(EIO) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    dbase::set_lock_fault(c.fault);
    // Waiting or not, a failure is the answer at once.
    for (std::int16_t wait : {0, 1}) {
      std::int16_t result = 0;
      EXPECT_EQ(capture_stdout([&] { result = d4lock(c.name, wait); }), c.report);
      EXPECT_EQ(result, -1);
      EXPECT_EQ(dbase::locked_directories(), 0);
    }
  }
  dbase::set_lock_fault(0);
  EXPECT_EQ(d4lock(dir.c_str(), 0), 0);
}

}  // namespace
