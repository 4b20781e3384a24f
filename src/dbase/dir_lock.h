// Directory locks: one run at a time over the files of a directory.
//
// The lock is flock() on a descriptor of the directory itself, opened for
// the purpose and held until released (or until the process ends). Such a
// lock belongs to the open file, so the kernel drops it whenever that
// descriptor is closed, also when its holder is killed: no lock file is
// left behind by a dead run, and nothing has to be cleaned up by hand.
// A flock() lock is not affected by the other descriptors the process opens
// and closes on the same directory, as a classic fcntl() record lock would
// be.
#ifndef TRELLIS_DBASE_DIR_LOCK_H_
#define TRELLIS_DBASE_DIR_LOCK_H_

#include <string>

namespace dbase {

enum class LockOutcome {
  kLocked,  // this process holds the lock now (perhaps it held it before)
  kBusy,    // another open file holds it (only when not waiting)
  kFailed,  // see the error text
};

// Takes an exclusive lock on the directory `dir`. When this process holds
// the lock on that directory already (the same directory under any name)
// nothing more is done. With `wait`, a lock held elsewhere is waited for:
// the lock is tried again at short intervals, with the library's I/O hook
// run before each try, so that the program's interrupt can end the wait
// (an exception of the hook leaves the call with nothing held). On kFailed
// `*error` holds the cause.
LockOutcome lock_directory(const std::string& dir, bool wait, std::string* error);

// Releases every directory lock this process holds.
void unlock_directories();

// The number of directory locks this process holds.
int locked_directories();

// For tests: with `err` non-zero, every flock() call fails with that error
// number (as on a file system without locks); 0 ends it.
void set_lock_fault(int err);

}  // namespace dbase

#endif  // TRELLIS_DBASE_DIR_LOCK_H_
