// The library's narrow file layer. Every byte that the library reads or
// writes goes through a File, so that tests can make the N-th write fail or
// stop the process there (to prove crash consistency), and so that the
// program's I/O hook (d4set_io_hook) runs before each file operation.
#ifndef TRELLIS_DBASE_FILE_IO_H_
#define TRELLIS_DBASE_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dbase {

enum class OpenMode {
  kRead,         // existing file, read only
  kReadWrite,    // existing file, read and write
  kCreateNew,    // new file, read and write; refused when the file exists
  kCreateTrunc,  // new or emptied file, read and write (temporary files)
};

class File {
 public:
  // Opens `path`. On failure returns null and sets `*error` to the cause
  // (the system's error text).
  static std::unique_ptr<File> open(const std::string& path, OpenMode mode, std::string* error);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Each returns false on failure and sets `*error`. A short read (end of
  // file before `size` bytes) is a failure.
  bool read_at(std::uint64_t offset, void* buf, std::size_t size, std::string* error);
  bool write_at(std::uint64_t offset, const void* buf, std::size_t size, std::string* error);
  bool truncate(std::uint64_t size, std::string* error);
  // The file's size, or -1 with `*error` set.
  std::int64_t size(std::string* error);

  const std::string& path() const { return path_; }
  // A number for this File, unique in the process (from 1); the recorder
  // names the file by it.
  std::uint64_t id() const { return id_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Notes the file's file system as written to, once per sync round.
  void note_written();
  int fd_;
  std::uint64_t dev_ = 0;       // the file system the file lies on
  std::uint64_t noted_in_ = 0;  // the sync round in which it was last noted
  std::uint64_t id_ = 0;
  std::string path_;
};

// Removes and renames files through the same layer (hook and faults apply).
bool remove_file(const std::string& path, std::string* error);
bool rename_file(const std::string& from, const std::string& to, std::string* error);
bool file_exists(const std::string& path);
// Gives the file `from` the further name `to`; refused (EEXIST) when `to`
// exists. With remove_file(from) after it, a rename that never replaces.
bool link_file(const std::string& from, const std::string& to, std::string* error);

// Makes durable what this process wrote since the last call: one syncfs()
// per file system written to (by creating a File, its write or truncate,
// or a rename, link or remove) since then. Nothing else syncs: the order of the
// writes alone keeps the files consistent when the process is killed, and
// this call, made by d4close_all, makes a finished run survive a system
// crash. Every file system is tried; false with `*error` set when one
// failed. Takes no memory unless it fails.
bool sync_written_file_systems(std::string* error);
// For tests: the file systems noted since the last sync (one more when the
// whole system is to be synced).
int written_file_systems();

// An observer of every change the layer makes to files and names, for tests
// that replay a run's operations (the power-cut tests). Each call comes
// after the operation succeeded (a write in parts, after each part), with
// the paths as the layer was given them. Null by default: the product pays
// one test per operation.
struct FileOpRecorder {
  virtual ~FileOpRecorder() = default;
  // A File was opened: `created` when the open made a new file, `truncated`
  // when it emptied an existing one.
  virtual void opened(std::uint64_t id, const std::string& path, bool created, bool truncated) = 0;
  virtual void wrote(std::uint64_t id, std::uint64_t offset, const void* data,
                     std::size_t size) = 0;
  virtual void truncated(std::uint64_t id, std::uint64_t size) = 0;
  // fsync (`data_only` false) or fdatasync of the File.
  virtual void synced_file(std::uint64_t id, bool data_only) = 0;
  // `replaced`: `to` named a file before the rename.
  virtual void renamed(const std::string& from, const std::string& to, bool replaced) = 0;
  virtual void linked(const std::string& from, const std::string& to) = 0;
  virtual void removed(const std::string& path) = 0;
  virtual void made_dir(const std::string& path) = 0;
  // fsync of a directory: its names are durable.
  virtual void synced_dir(const std::string& path) = 0;
  // syncfs or sync: everything written before is durable.
  virtual void synced_all() = 0;
};
void set_file_op_recorder(FileOpRecorder* recorder);
FileOpRecorder* file_op_recorder();

// The hook run before each file operation (d4set_io_hook).
void set_io_hook(void (*hook)());

// Fault injection, for tests. Writes (write_at, truncate, rename, remove)
// are counted from the call that arms the fault; the N-th one (from 1)
// fails with "injected fault" (kFail) or ends the process at once with
// _exit(kKillExitCode) before any of its bytes are written (kKill).
// n = 0 disarms.
enum class FaultKind { kFail, kKill };
constexpr int kKillExitCode = 86;
void set_write_fault(std::int64_t n, FaultKind kind);
// The number of writes counted since the fault was last armed.
std::int64_t write_count();

}  // namespace dbase

#endif  // TRELLIS_DBASE_FILE_IO_H_
