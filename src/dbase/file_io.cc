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
std::int64_t fault_at = 0;
FaultKind fault_kind = FaultKind::kFail;
std::int64_t writes = 0;

void run_hook() {
  if (io_hook != nullptr) io_hook();
}

std::string errno_text(int err) { return std::strerror(err); }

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
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    *error = errno_text(errno);
    return nullptr;
  }
  file->fd_ = fd;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = errno_text(EISDIR);
    return nullptr;
  }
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
  const char* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno_text(errno);
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool File::truncate(std::uint64_t size, std::string* error) {
  run_hook();
  if (write_faults(error)) return false;
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    *error = errno_text(errno);
    return false;
  }
  return true;
}

bool File::sync(std::string* error) {
  run_hook();
  if (::fdatasync(fd_) != 0) {
    *error = errno_text(errno);
    return false;
  }
  return true;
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
  if (::unlink(path.c_str()) != 0) {
    *error = errno_text(errno);
    return false;
  }
  return true;
}

bool rename_file(const std::string& from, const std::string& to, std::string* error) {
  run_hook();
  if (write_faults(error)) return false;
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    *error = errno_text(errno);
    return false;
  }
  return true;
}

bool link_file(const std::string& from, const std::string& to, std::string* error) {
  run_hook();
  if (write_faults(error)) return false;
  if (::link(from.c_str(), to.c_str()) != 0) {
    *error = errno_text(errno);
    return false;
  }
  return true;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void set_io_hook(void (*hook)()) { io_hook = hook; }

void set_write_fault(std::int64_t n, FaultKind kind) {
  fault_at = n;
  fault_kind = kind;
  writes = 0;
}

std::int64_t write_count() { return writes; }

}  // namespace dbase
