// Tests of ensure_standard_streams: in a child process started with some
// of descriptors 0, 1 and 2 closed, each closed one becomes /dev/null open
// for reading and writing, the open ones are left as they were, and the
// next file opened gets a number above 2.
#include "platform/std_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Runs in the child; the exit status says what went wrong (0: nothing).
int check_in_child(const std::vector<int>& closed) {
  struct stat before[3], dev_null;
  for (int fd = 0; fd <= 2; ++fd)
    if (::fstat(fd, &before[fd]) != 0) return 10 + fd;
  if (::stat("/dev/null", &dev_null) != 0) return 13;
  for (int fd : closed) ::close(fd);
  if (!ensure_standard_streams()) return 14;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat now;
    if (::fstat(fd, &now) != 0) return 20 + fd;
    bool was_closed = false;
    for (int c : closed) was_closed = was_closed || c == fd;
    if (was_closed) {
      if (!same_file(now, dev_null)) return 30 + fd;
      if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) return 40 + fd;
    } else if (!same_file(now, before[fd])) {
      return 50 + fd;
    }
  }
  int next = ::open("/dev/null", O_RDONLY);
  return next > 2 ? 0 : 60;
}

TEST(StandardStreams, EachClosedOneBecomesDevNullTheOthersStay) {
  const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {1, 2}, {0, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    std::string label = "closed:";
    for (int fd : closed) label += " " + std::to_string(fd);
    SCOPED_TRACE(label);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(check_in_child(closed));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
