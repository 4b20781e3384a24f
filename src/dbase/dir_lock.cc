#include "dbase/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "dbase/file_io.h"

namespace dbase {
namespace {

struct HeldLock {
  dev_t dev;
  ino_t ino;
  int fd;
};

std::vector<HeldLock> held;
int lock_fault = 0;

// How long a waiting lock sleeps between tries. flock(LOCK_EX) could wait
// in the kernel instead, but an interrupt (SIGINT, caught with SA_RESTART)
// does not end that wait, and a user told that the run is waiting must be
// able to stop it.
constexpr long kRetryNanoseconds = 20L * 1000 * 1000;

// A descriptor closed at the end of its scope unless kept.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int try_flock(int fd, int operation) {
  if (lock_fault != 0) {
    errno = lock_fault;
    return -1;
  }
  return ::flock(fd, operation);
}

// The errors by which a file system says that it has no locks.
bool locks_unsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL
#if ENOTSUP != EOPNOTSUPP
         || err == ENOTSUP
#endif
      ;
}

}  // namespace

LockOutcome lock_directory(const std::string& dir, bool wait, std::string* error) {
  run_io_hook();
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    *error = std::string("open: ") + std::strerror(errno);
    return LockOutcome::kFailed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    *error = std::string("fstat: ") + std::strerror(errno);
    return LockOutcome::kFailed;
  }
  // A second flock() by this process, on a new descriptor, would find its
  // own lock in the way.
  for (const HeldLock& lock : held) {
    if (lock.dev == st.st_dev && lock.ino == st.st_ino) return LockOutcome::kLocked;
  }
  held.reserve(held.size() + 1);  // before the lock, so that keeping it cannot fail
  for (;;) {
    if (try_flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      *error = locks_unsupported(err)
                   ? "the file system of " + dir + " does not support locks: " + std::strerror(err)
                   : std::string("flock: ") + std::strerror(err);
      return LockOutcome::kFailed;
    }
    if (!wait) return LockOutcome::kBusy;
    struct timespec pause {
      0, kRetryNanoseconds
    };
    ::nanosleep(&pause, nullptr);  // woken early by a signal: the hook looks at it
    run_io_hook();
  }
  held.push_back(HeldLock{st.st_dev, st.st_ino, fd.release()});
  return LockOutcome::kLocked;
}

void unlock_directories() {
  // Closing the descriptor releases its lock.
  for (const HeldLock& lock : held) ::close(lock.fd);
  held.clear();
}

int locked_directories() { return static_cast<int>(held.size()); }

void set_lock_fault(int err) { lock_fault = err; }

}  // namespace dbase
