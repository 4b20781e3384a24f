#include "dbase/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dbase {
namespace {

void (*io_hook)() = nullptr;
FileOpRecorder* recorder = nullptr;
std::uint64_t last_file_id = 0;
std::int64_t fault_at = 0;
FaultKind fault_kind = FaultKind::kFail;
std::int64_t writes = 0;

void run_hook() {
  if (io_hook != nullptr) io_hook();
}

std::string errno_text(int err) { return std::strerror(err); }

// The file systems written to since the last sync_written_file_systems():
// each with a descriptor of a file on it, taken when it was first written
// (a dup of a File's descriptor, so that it stays valid whatever is renamed
// or removed). Fixed room, so that noting a write takes no memory; beyond
// it (or when no descriptor can be had) the whole system is synced.
struct WrittenFs {
  dev_t dev;
  int fd;
};
constexpr int kMaxWrittenFs = 16;
WrittenFs written_fs[kMaxWrittenFs];
int written_fs_count = 0;
bool sync_everything = false;
// Counts the calls of sync_written_file_systems(), from 1; a File notes
// its file system on its first write in each round.
std::uint64_t sync_round = 1;

bool fs_noted(dev_t dev) {
  for (int i = 0; i < written_fs_count; ++i) {
    if (written_fs[i].dev == dev) return true;
  }
  return false;
}

// Notes the file system `dev`, reached through a new descriptor
// `make_fd()` (which may fail: -1).
template <typename MakeFd>
void note_fs(dev_t dev, MakeFd&& make_fd) {
  if (fs_noted(dev)) return;
  int fd = written_fs_count < kMaxWrittenFs ? make_fd() : -1;
  if (fd < 0) {
    sync_everything = true;
    return;
  }
  written_fs[written_fs_count++] = WrittenFs{dev, fd};
}

// Notes the file system of the existing file `path`, before a rename, link
// or remove of it changes its directory.
void note_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // the call itself fails
  note_fs(st.st_dev, [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
}

// Counts one write; true when this write is the one to fail.
bool write_faults(std::string* error) {
  ++writes;
  if (fault_at == 0 || writes != fault_at) return false;
  if (fault_kind == FaultKind::kKill) _exit(kKillExitCode);
  *error = "injected fault";
  return true;
}

}  // namespace

std::unique_ptr<File> File::open(const std::string& path, OpenMode mode, std::string* error) {
  run_hook();
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kReadWrite:
      flags |= O_RDWR;
      break;
    case OpenMode::kCreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case OpenMode::kCreateTrunc:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  // The object (and its copy of the path) is made before the file is
  // opened, so that a failed allocation neither leaks a descriptor nor
  // leaves a created file without an owner.
  std::unique_ptr<File> file(new File(-1, path));
  file->id_ = ++last_file_id;
  // Whether an open that may create made the file is asked only for the
  // recorder.
  bool existed = mode != OpenMode::kCreateNew;
  if (recorder != nullptr && mode == OpenMode::kCreateTrunc) {
    struct stat before {};
    existed = ::lstat(path.c_str(), &before) == 0;
  }
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    *error = errno_text(errno);
    return nullptr;
  }
  file->fd_ = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = errno_text(errno);
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = errno_text(EISDIR);
    return nullptr;
  }
  file->dev_ = static_cast<std::uint64_t>(st.st_dev);
  // A created file changed its directory.
  if (mode == OpenMode::kCreateNew || mode == OpenMode::kCreateTrunc) file->note_written();
  if (recorder != nullptr)
    recorder->opened(file->id_, path, !existed, existed && mode == OpenMode::kCreateTrunc);
  return file;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool File::read_at(std::uint64_t offset, void* buf, std::size_t size, std::string* error) {
  run_hook();
  char* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno_text(errno);
      return false;
    }
    if (n == 0) {
      *error = "unexpected end of file";
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool File::write_at(std::uint64_t offset, const void* buf, std::size_t size, std::string* error) {
  run_hook();
  if (write_faults(error)) return false;
  note_written();
  const char* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno_text(errno);
      return false;
    }
    if (recorder != nullptr) recorder->wrote(id_, offset, p, static_cast<std::size_t>(n));
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool File::truncate(std::uint64_t size, std::string* error) {
  run_hook();
  if (write_faults(error)) return false;
  note_written();
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    *error = errno_text(errno);
    return false;
  }
  if (recorder != nullptr) recorder->truncated(id_, size);
  return true;
}

void File::note_written() {
  if (noted_in_ == sync_round) return;
  noted_in_ = sync_round;
  note_fs(static_cast<dev_t>(dev_), [&] { return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); });
}

std::int64_t File::size(std::string* error) {
  run_hook();
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    *error = errno_text(errno);
    return -1;
  }
  return static_cast<std::int64_t>(st.st_size);
}

bool remove_file(const std::string& path, std::string* error) {
  run_hook();
  if (write_faults(error)) return false;
  note_path(path);
  if (::unlink(path.c_str()) != 0) {
    *error = errno_text(errno);
    return false;
  }
  if (recorder != nullptr) recorder->removed(path);
  return true;
}

bool rename_file(const std::string& from, const std::string& to, std::string* error) {
  run_hook();
  if (write_faults(error)) return false;
  note_path(from);
  struct stat target {};
  bool replacing = recorder != nullptr && ::lstat(to.c_str(), &target) == 0;
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    *error = errno_text(errno);
    return false;
  }
  if (recorder != nullptr) recorder->renamed(from, to, replacing);
  return true;
}

bool link_file(const std::string& from, const std::string& to, std::string* error) {
  run_hook();
  if (write_faults(error)) return false;
  note_path(from);
  if (::link(from.c_str(), to.c_str()) != 0) {
    *error = errno_text(errno);
    return false;
  }
  if (recorder != nullptr) recorder->linked(from, to);
  return true;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool sync_written_file_systems(std::string* error) {
  bool ok = true;
  ++sync_round;
  // Each entry is given up only once synced (or failed), so that a hook
  // that leaves the call early leaves the rest for the next call.
  while (written_fs_count > 0) {
    run_hook();
    const WrittenFs& fs = written_fs[written_fs_count - 1];
    if (::syncfs(fs.fd) != 0) {
      if (ok) *error = "syncfs: " + errno_text(errno);
      ok = false;
    } else if (recorder != nullptr) {
      recorder->synced_all();
    }
    ::close(fs.fd);
    --written_fs_count;
  }
  if (sync_everything) {
    run_hook();
    sync_everything = false;
    ::sync();
    if (recorder != nullptr) recorder->synced_all();
  }
  return ok;
}

int written_file_systems() { return written_fs_count + (sync_everything ? 1 : 0); }

void set_io_hook(void (*hook)()) { io_hook = hook; }

void set_file_op_recorder(FileOpRecorder* r) { recorder = r; }
FileOpRecorder* file_op_recorder() { return recorder; }

void set_write_fault(std::int64_t n, FaultKind kind) {
  fault_at = n;
  fault_kind = kind;
  writes = 0;
}

std::int64_t write_count() { return writes; }

}  // namespace dbase
