#include "dbase/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

namespace dbase {

struct Guard {
  std::pair<std::uint64_t, std::uint64_t> file;  // device and inode
  std::uint64_t original_size = 0;
  bool granted = false;  // the original size is in the durable journal
  bool whole = false;    // every write allowed
  // Byte ranges [first, end) below the original size whose pre-images are
  // in the durable journal, in the order granted.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

namespace {

void (*io_hook)() = nullptr;
FileOpRecorder* recorder = nullptr;
std::uint64_t last_file_id = 0;
std::int64_t fault_at = 0;
FaultKind fault_kind = FaultKind::kFail;
int fault_errno = 0;
std::int64_t writes = 0;
std::int64_t syncs = 0;
bool change_failure = false;
bool anonymous_on = true;

// The guards of the run, by file (device and inode). A guard lives while a
// File uses it; once the journal covers it, for the rest of the run, so
// that a file opened again keeps its original size and its cover. (A file
// closed before it was covered gets a new guard when opened again, with
// the size it then has.)
struct GuardEntry {
  std::weak_ptr<Guard> in_use;
  std::shared_ptr<Guard> covered;
};
std::map<std::pair<std::uint64_t, std::uint64_t>, GuardEntry> guards;
// Whether any guard is covered: until one is, no file can have been
// changed in the run, and changed_in_run() needs no lstat (a -create asks
// it of every table and index it makes).
bool any_covered = false;

void run_hook() {
  if (io_hook != nullptr) io_hook();
}

std::string errno_text(int err) { return std::strerror(err); }

// A call that changes files failed with `err`.
bool failed(int err, std::string* error) {
  *error = errno_text(err);
  change_failure = true;
  return false;
}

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
// or remove of it changes its directory. When the caller knows the device
// (`dev`), the lstat that would find it is saved: the commit renames
// thousands of files in one directory.
void note_path(const std::string& path, const std::uint64_t* dev = nullptr) {
  if (dev != nullptr) {
    note_fs(static_cast<dev_t>(*dev),
            [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
    return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // the call itself fails
  note_fs(st.st_dev, [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
}

// Counts one call that changes files; true (with `*error` set) when the
// fault makes this one fail.
bool fault_here(std::string* error) {
  ++writes;
  if (fault_at == 0 || writes != fault_at) return false;
  if (fault_kind == FaultKind::kKill) _exit(kKillExitCode);
  *error = fault_errno == 0 ? "injected fault" : errno_text(fault_errno);
  change_failure = true;
  return true;
}

std::string range_text(std::uint64_t first, std::uint64_t end) {
  return "bytes " + std::to_string(first) + " to " + std::to_string(end);
}

// The names of a directory, as a listing of it found them, and the names
// this process gave there since, as a filter of fixed size: each name (its
// ASCII case folded, as a directory may ignore case) sets four bits chosen
// by its hash. A name whose four bits are not all set is none of them, so
// it is free; one whose bits are set is one of them or shares its bits by
// chance, and gets the full look. One block of 128 KiB, taken at the
// listing and zero until written: no allocation per name, none at the
// commit, whatever the number of names (the more names, the more looks
// share bits by chance).
class NameFilter {
 public:
  bool make() {
    words_ = static_cast<std::uint64_t*>(std::calloc(kWords, sizeof(std::uint64_t)));
    return words_ != nullptr;
  }
  void release() {
    std::free(words_);
    words_ = nullptr;
  }
  void add(const char* name, std::size_t n) {
    std::uint64_t h = hash(name, n);
    for (int k = 0; k < kBitsPerName; ++k, h = step(h)) words_[word(h)] |= bit(h);
  }
  bool may_hold(const char* name, std::size_t n) const {
    std::uint64_t h = hash(name, n);
    for (int k = 0; k < kBitsPerName; ++k, h = step(h)) {
      if ((words_[word(h)] & bit(h)) == 0) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kBits = std::size_t{1} << 20;
  static constexpr std::size_t kWords = kBits / 64;
  static constexpr int kBitsPerName = 4;
  static std::uint64_t hash(const char* p, std::size_t n) {
    std::uint64_t h = 14695981039346656037u;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = p[k] >= 'a' && p[k] <= 'z' ? static_cast<char>(p[k] - 'a' + 'A') : p[k];
      h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
    }
    return h;
  }
  // The next bit's hash (a step of splitmix64).
  static std::uint64_t step(std::uint64_t h) {
    h += 0x9E3779B97F4A7C15u;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9u;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBu;
    return h ^ (h >> 31);
  }
  static std::size_t word(std::uint64_t h) { return static_cast<std::size_t>(h % kBits) / 64; }
  static std::uint64_t bit(std::uint64_t h) { return std::uint64_t{1} << (h % 64); }
  std::uint64_t* words_ = nullptr;
};

// A -create looks at the name of every file it makes, thousands in one
// directory: after the first 64 looks there, the run reads the directory's
// names once, and a name absent from them (and not given by this process
// since) is known to be free without an lstat. Names present get the full
// look. (The listing reads every name of the directory, which pays only
// for a run that makes many files; one that makes a few, as a dictionary's
// set-up does, looks at each name.) A name someone else makes after the
// listing is caught by the commit, which gives such a name only where none
// is (rename_no_replace, which then fails with EEXIST, and the run is
// rolled back); the directory lock keeps other runs out. This layer keeps
// the listings because it sees every name the process gives. Kept per
// spelling of a directory (as the paths give it, up to the last '/'), for
// the run (forget_listed_names()).
struct DirNames {
  std::string prefix;   // the paths' text up to and with the last '/'; empty: "."
  int looks = 0;        // before the listing
  bool listed = false;  // the listing was taken (or tried)
  bool usable = false;  // it answers for the names absent from it
  NameFilter names;
};
constexpr int kLooksBeforeListing = 64;
constexpr int kMaxListedDirs = 16;
DirNames listed_dirs[kMaxListedDirs];
int listed_dir_count = 0;
int usable_listings = 0;

// File systems whose names are compared as bytes (or, in a directory that
// ignores case, folded as the filter folds ASCII) and that have no second
// name for a file (as short names elsewhere): only there does a listing
// tell that a name is free.
bool names_are_plain(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlayfs
      return true;
    default:
      return false;
  }
}

bool plain_ascii(const char* p, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (static_cast<unsigned char>(p[k]) >= 0x80) return false;
  }
  return true;
}

// Reads the names of the directory of `d` into its filter. A directory
// that cannot be read, lies on another file system, or holds a name
// outside ASCII (which a directory ignoring case may take as equal to an
// ASCII one) is left without a usable listing: every look there is a full
// one. So is one when the filter's block cannot be had.
void take_listing(DirNames& d) {
  d.listed = true;
  DIR* dir = ::opendir(d.prefix.empty() ? "." : d.prefix.c_str());
  if (dir == nullptr) return;
  struct statfs fs {};
  bool ok = ::fstatfs(::dirfd(dir), &fs) == 0 && names_are_plain(fs.f_type) && d.names.make();
  errno = 0;
  while (ok) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    const std::size_t n = std::strlen(e->d_name);
    ok = plain_ascii(e->d_name, n);
    if (ok) d.names.add(e->d_name, n);
    errno = 0;
  }
  ::closedir(dir);
  if (ok) {
    d.usable = true;
    ++usable_listings;
  } else {
    d.names.release();
  }
}

// The state kept for the directory of `path` (its text up to `base`), made
// on first use; null when there is no room for it.
DirNames* dir_names_of(const std::string& path, std::size_t base) {
  for (int i = 0; i < listed_dir_count; ++i) {
    DirNames& d = listed_dirs[i];
    if (d.prefix.size() == base && path.compare(0, base, d.prefix) == 0) return &d;
  }
  if (listed_dir_count == kMaxListedDirs) return nullptr;
  DirNames& d = listed_dirs[listed_dir_count];
  try {
    d.prefix.assign(path, 0, base);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  ++listed_dir_count;
  return &d;
}

// True when `path` is known to be free from its directory's listing (see
// DirNames); false when only a look can tell.
bool known_free(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const char* name = path.data() + base;
  const std::size_t n = path.size() - base;
  if (n == 0 || !plain_ascii(name, n)) return false;
  DirNames* d = dir_names_of(path, base);
  if (d == nullptr) return false;
  if (!d->listed) {
    if (++d->looks <= kLooksBeforeListing) return false;
    take_listing(*d);
  }
  return d->usable && !d->names.may_hold(name, n);
}

// This process is about to give the name `path` (create, rename to, link
// to): from now on it is not free. Added to every listing, since its
// directory may have more than one spelling.
void note_name_given(const std::string& path) {
  if (usable_listings == 0) return;
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  for (int i = 0; i < listed_dir_count; ++i) {
    if (listed_dirs[i].usable) listed_dirs[i].names.add(path.data() + base, path.size() - base);
  }
}

}  // namespace

std::unique_ptr<File> File::open(const std::string& path, OpenMode mode, std::string* error,
                                 const std::uint64_t* dir_dev, bool* taken) {
  run_hook();
  int flags = O_CLOEXEC;
  bool creates = false;
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kReadWrite:
    case OpenMode::kReadWriteMade:
      flags |= O_RDWR;
      break;
    case OpenMode::kCreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
      creates = true;
      break;
    case OpenMode::kCreateTrunc:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      creates = true;
      break;
  }
  // The object (and its copy of the path) is made before the file is
  // opened, so that a failed allocation neither leaks a descriptor nor
  // leaves a created file without an owner.
  std::unique_ptr<File> file(new File(-1, path));
  file->id_ = ++last_file_id;
  std::shared_ptr<Guard> fresh;
  if (mode == OpenMode::kReadWrite) fresh = std::make_shared<Guard>();
  if (creates && fault_here(error)) return nullptr;
  if (creates) note_name_given(path);
  // Whether an open that may create made the file is asked only for the
  // recorder.
  bool existed = mode != OpenMode::kCreateNew;
  if (recorder != nullptr && mode == OpenMode::kCreateTrunc) {
    struct stat before {};
    existed = ::lstat(path.c_str(), &before) == 0;
  }
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    const int err = errno;
    if (taken != nullptr) *taken = err == EEXIST && mode == OpenMode::kCreateNew;
    if (creates && (taken == nullptr || !*taken)) {
      failed(err, error);
    } else {
      *error = errno_text(err);
    }
    return nullptr;
  }
  file->fd_ = fd;
  // A file made with O_EXCL is a new regular file in its directory, on its
  // directory's device: nothing to ask when the caller knows that device.
  if (dir_dev != nullptr && mode == OpenMode::kCreateNew) {
    file->dev_ = *dir_dev;
    file->size_ = 0;
    file->note_written();
    if (recorder != nullptr) recorder->opened(file->id_, path, true, false);
    return file;
  }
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
  file->size_ = static_cast<std::int64_t>(st.st_size);
  if (fresh) {
    auto key = std::make_pair(static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino));
    GuardEntry& entry = guards[key];
    file->guard_ = entry.in_use.lock();
    if (!file->guard_) {
      fresh->file = key;
      fresh->original_size = static_cast<std::uint64_t>(st.st_size);
      entry.in_use = fresh;
      file->guard_ = fresh;
    }
  }
  // A created file changed its directory.
  if (creates) file->note_written();
  if (recorder != nullptr)
    recorder->opened(file->id_, path, !existed, existed && mode == OpenMode::kCreateTrunc);
  return file;
}

std::unique_ptr<File> File::open_anonymous(const std::string& dir, const std::string& path,
                                           std::string* error, const std::uint64_t* dir_dev,
                                           bool* unsupported) {
  run_hook();
  *unsupported = false;
  std::unique_ptr<File> file(new File(-1, path));
  file->id_ = ++last_file_id;
  if (fault_here(error)) return nullptr;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    // A file system without such files (EOPNOTSUPP), or a kernel that
    // takes the flag for a plain directory open (EISDIR) or refuses it.
    *unsupported = err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
    if (*unsupported) {
      *error = errno_text(err);
    } else {
      failed(err, error);
    }
    return nullptr;
  }
  file->fd_ = fd;
  if (dir_dev != nullptr) {
    file->dev_ = *dir_dev;
  } else {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      *error = errno_text(errno);
      return nullptr;
    }
    file->dev_ = static_cast<std::uint64_t>(st.st_dev);
  }
  file->size_ = 0;
  file->note_written();
  if (recorder != nullptr) recorder->opened_anonymous(file->id_, dir);
  return file;
}

std::unique_ptr<File> File::open_held(const HeldFile& held, const std::string& path,
                                      std::string* error) {
  run_hook();
  std::unique_ptr<File> file(new File(-1, path));
  file->id_ = ++last_file_id;
  int fd = ::fcntl(held.fd, F_DUPFD_CLOEXEC, 0);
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
  file->dev_ = static_cast<std::uint64_t>(st.st_dev);
  file->size_ = static_cast<std::int64_t>(st.st_size);
  if (recorder != nullptr) recorder->reopened(file->id_, held.id);
  return file;
}

bool File::hold(HeldFile* out, std::string* error) const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno_text(errno);
    return false;
  }
  out->fd = fd;
  out->id = id_;
  return true;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool File::needs_protection() const { return guard_ != nullptr && !guard_->granted; }

std::uint64_t File::original_size() const { return guard_ ? guard_->original_size : 0; }

void File::grant(bool whole, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  if (!guard_) return;
  auto it = guards.find(guard_->file);
  if (it != guards.end()) {
    it->second.covered = guard_;
    any_covered = true;
  }
  guard_->granted = true;
  guard_->whole = guard_->whole || whole;
  for (const auto& r : ranges) guard_->ranges.emplace_back(r.first, r.first + r.second);
}

bool File::allowed(const char* what, std::uint64_t offset, std::uint64_t end, std::string* error) {
  if (!guard_ || guard_->whole) return true;
  std::uint64_t at = offset;
  const std::uint64_t limit = std::min(end, guard_->original_size);
  bool covered = guard_->granted;
  while (covered && at < limit) {
    covered = false;
    for (const auto& r : guard_->ranges) {
      if (r.first <= at && at < r.second) {
        at = r.second;
        covered = true;
        break;
      }
    }
  }
  if (covered) return true;
  *error = std::string("internal error: ") + what + " of " + range_text(offset, end) +
           " not covered by the rollback journal";
  change_failure = true;
  return false;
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
  if (!allowed("write", offset, offset + size, error)) return false;
  if (fault_here(error)) return false;
  note_written();
  size_ = -1;
  const char* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno, error);
    }
    if (recorder != nullptr) recorder->wrote(id_, offset, p, static_cast<std::size_t>(n));
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool File::write_parts_at(std::uint64_t offset, struct iovec* parts, int count,
                          std::string* error) {
  std::uint64_t size = 0;
  for (int i = 0; i < count; ++i) size += parts[i].iov_len;
  run_hook();
  if (!allowed("write", offset, offset + size, error)) return false;
  if (fault_here(error)) return false;
  note_written();
  while (count > 0) {
    if (parts->iov_len == 0) {
      ++parts;
      --count;
      continue;
    }
    ssize_t n = ::pwritev(fd_, parts, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno, error);
    }
    // The buffers written, whole or in part (empty ones passed over).
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      if (parts->iov_len == 0) {
        ++parts;
        --count;
        continue;
      }
      const std::size_t piece = std::min(left, parts->iov_len);
      if (recorder != nullptr) recorder->wrote(id_, offset, parts->iov_base, piece);
      offset += piece;
      left -= piece;
      parts->iov_base = static_cast<char*>(parts->iov_base) + piece;
      parts->iov_len -= piece;
      if (parts->iov_len == 0) {
        ++parts;
        --count;
      }
    }
  }
  return true;
}

bool File::truncate(std::uint64_t size, std::string* error) {
  run_hook();
  if (!allowed("truncate", size, guard_ ? guard_->original_size : size, error)) return false;
  if (fault_here(error)) return false;
  note_written();
  size_ = -1;
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return failed(errno, error);
  if (recorder != nullptr) recorder->truncated(id_, size);
  return true;
}

bool File::sync_data(std::string* error) {
  run_hook();
  if (fault_here(error)) return false;
  ++syncs;
  if (::fdatasync(fd_) != 0) return failed(errno, error);
  if (recorder != nullptr) recorder->synced_file(id_, true);
  return true;
}

void File::note_written() {
  if (noted_in_ == sync_round) return;
  noted_in_ = sync_round;
  note_fs(static_cast<dev_t>(dev_), [&] { return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); });
}

std::int64_t File::size(std::string* error) {
  run_hook();
  if (size_ >= 0) return size_;
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    *error = errno_text(errno);
    return -1;
  }
  return static_cast<std::int64_t>(st.st_size);
}

bool remove_file(const std::string& path, std::string* error) {
  run_hook();
  if (fault_here(error)) return false;
  note_path(path);
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    // Nothing changed: not a failure of the run, only of this call.
    if (err == ENOENT) {
      *error = errno_text(err);
      return false;
    }
    return failed(err, error);
  }
  if (recorder != nullptr) recorder->removed(path);
  return true;
}

bool remove_if_present(const std::string& path, std::string* error, const std::uint64_t* dev) {
  run_hook();
  if (fault_here(error)) return false;
  note_path(path, dev);
  if (::unlink(path.c_str()) == 0) {
    if (recorder != nullptr) recorder->removed(path);
    return true;
  }
  if (errno == ENOENT) return true;
  return failed(errno, error);
}

bool rename_file(const std::string& from, const std::string& to, std::string* error,
                 const std::uint64_t* dev) {
  run_hook();
  if (fault_here(error)) return false;
  note_name_given(to);
  note_path(from, dev);
  struct stat target {};
  bool replacing = recorder != nullptr && ::lstat(to.c_str(), &target) == 0;
  if (std::rename(from.c_str(), to.c_str()) != 0) return failed(errno, error);
  if (recorder != nullptr) recorder->renamed(from, to, replacing);
  return true;
}

bool rename_no_replace(const std::string& from, const std::string& to, std::string* error,
                       const std::uint64_t* dev) {
  run_hook();
  if (fault_here(error)) return false;
  note_name_given(to);
  note_path(from, dev);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    if (recorder != nullptr) recorder->renamed(from, to, false);
    return true;
  }
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return failed(err, error);
  // The file system knows no such rename: a link never replaces either.
  return link_file(from, to, error) && remove_file(from, error);
}

bool link_file(const std::string& from, const std::string& to, std::string* error) {
  run_hook();
  if (fault_here(error)) return false;
  note_name_given(to);
  note_path(from);
  if (::link(from.c_str(), to.c_str()) != 0) return failed(errno, error);
  if (recorder != nullptr) recorder->linked(from, to);
  return true;
}

void release_held(HeldFile* held) {
  if (held->fd >= 0) ::close(held->fd);
  held->fd = -1;
}

namespace {

// "/proc/self/fd/N", the name under which this process reaches its
// descriptor `fd`.
struct ProcName {
  explicit ProcName(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
  char text[32];
};

}  // namespace

AnonymousLinks anonymous_links(const File& file, const std::string& dir) {
  // The directory's own name exists: where the link is allowed, making it
  // fails with EEXIST; where it is not, the descriptor is refused first
  // (ENOENT).
  if (::linkat(file.fd_, "", AT_FDCWD, dir.c_str(), AT_EMPTY_PATH) != 0 && errno == EEXIST)
    return AnonymousLinks::kDirect;
  const ProcName proc(file.fd_);
  if (::linkat(AT_FDCWD, proc.text, AT_FDCWD, dir.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
      errno == EEXIST) {
    return AnonymousLinks::kThroughProc;
  }
  return AnonymousLinks::kNone;
}

bool link_anonymous(const HeldFile& held, AnonymousLinks how, const std::string& to,
                    std::string* error, const std::uint64_t* dev) {
  run_hook();
  if (fault_here(error)) return false;
  note_name_given(to);
  const auto dup_held = [&] { return ::fcntl(held.fd, F_DUPFD_CLOEXEC, 0); };
  if (dev != nullptr) {
    note_fs(static_cast<dev_t>(*dev), dup_held);
  } else {
    struct stat st {};
    if (fstat(held.fd, &st) == 0) note_fs(st.st_dev, dup_held);
  }
  int rc = -1;
  if (how == AnonymousLinks::kDirect)
    rc = ::linkat(held.fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH);
  if (how == AnonymousLinks::kThroughProc ||
      (how == AnonymousLinks::kDirect && rc != 0 && errno == ENOENT)) {
    const ProcName proc(held.fd);
    rc = ::linkat(AT_FDCWD, proc.text, AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
  }
  if (rc != 0) return failed(errno, error);
  if (recorder != nullptr) recorder->named(held.id, to);
  return true;
}

void set_anonymous_files(bool on) { anonymous_on = on; }

bool anonymous_files_on() { return anonymous_on; }

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::int64_t regular_file_size(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? -1 : -2;
  return S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -2;
}

bool read_start(const std::string& path, std::size_t max, std::string* bytes) {
  std::string cause;
  std::unique_ptr<File> file = File::open(path, OpenMode::kRead, &cause);
  std::int64_t size = file ? file->size(&cause) : -1;
  if (size < 0) return false;
  bytes->assign(std::min<std::size_t>(max, static_cast<std::size_t>(size)), '\0');
  return bytes->empty() || file->read_at(0, &(*bytes)[0], bytes->size(), &cause);
}

LeftAt look_at_leftover(const std::string& path, std::size_t max, std::string* bytes,
                        std::int64_t* size) {
  if (known_free(path)) {
    *size = -1;
    return LeftAt::kNothing;
  }
  *size = regular_file_size(path);
  if (*size == -1) return LeftAt::kNothing;
  if (*size < 0 || !read_start(path, max, bytes)) return LeftAt::kUnreadable;
  if (static_cast<std::int64_t>(bytes->size()) == *size &&
      bytes->find_first_not_of('\0') == std::string::npos) {
    return LeftAt::kZeros;
  }
  return LeftAt::kBytes;
}

bool changed_in_run(const std::string& path) {
  if (!any_covered) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto it = guards.find(
      std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)));
  return it != guards.end() && it->second.covered != nullptr;
}

bool sync_directory(const std::string& dir, std::string* error) {
  run_hook();
  if (fault_here(error)) return false;
  ++syncs;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed(errno, error);
  bool ok = ::fsync(fd) == 0 || failed(errno, error);
  ::close(fd);
  if (ok && recorder != nullptr) recorder->synced_dir(dir);
  return ok;
}

bool sync_written_file_systems(std::string* error) {
  bool ok = true;
  ++sync_round;
  // Each entry is given up only once synced (or failed), so that a hook
  // that leaves the call early leaves the rest for the next call.
  while (written_fs_count > 0) {
    run_hook();
    const WrittenFs& fs = written_fs[written_fs_count - 1];
    std::string cause;
    if (!fault_here(&cause)) {
      ++syncs;
      if (::syncfs(fs.fd) != 0) failed(errno, &cause);
    }
    if (cause.empty() && recorder != nullptr) recorder->synced_all();
    if (!cause.empty() && ok) {
      *error = "syncfs: " + cause;
      ok = false;
    }
    ::close(fs.fd);
    --written_fs_count;
  }
  if (sync_everything) {
    run_hook();
    sync_everything = false;
    std::string cause;
    if (fault_here(&cause) && ok) {
      *error = "sync: " + cause;
      ok = false;
    } else {
      ++syncs;
      ::sync();
      if (recorder != nullptr) recorder->synced_all();
    }
  }
  return ok;
}

int written_file_systems() { return written_fs_count + (sync_everything ? 1 : 0); }

void forget_written_file_systems() {
  while (written_fs_count > 0) ::close(written_fs[--written_fs_count].fd);
  sync_everything = false;
}

bool change_failed() { return change_failure; }

void clear_change_failure() { change_failure = false; }

void forget_listed_names() {
  for (int i = 0; i < listed_dir_count; ++i) {
    DirNames& d = listed_dirs[i];
    d.prefix = std::string();
    d.looks = 0;
    d.listed = d.usable = false;
    d.names.release();
  }
  listed_dir_count = 0;
  usable_listings = 0;
}

void forget_guards() {
  guards.clear();
  any_covered = false;
}

void set_io_hook(void (*hook)()) { io_hook = hook; }

void run_io_hook() { run_hook(); }

void set_file_op_recorder(FileOpRecorder* r) { recorder = r; }
FileOpRecorder* file_op_recorder() { return recorder; }

void set_write_fault(std::int64_t n, FaultKind kind, int err) {
  fault_at = n;
  fault_kind = kind;
  fault_errno = err;
  writes = 0;
  syncs = 0;
}

std::int64_t write_count() { return writes; }

std::int64_t sync_count() { return syncs; }

}  // namespace dbase
