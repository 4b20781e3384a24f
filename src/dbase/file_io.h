// The library's narrow file layer. Every byte that the library reads or
// writes, and every name it makes, changes or removes, goes through here, so
// that tests can make the N-th such call fail or stop the process there
// (to prove crash consistency and error handling), and so that the
// program's I/O hook (d4set_io_hook) runs before each file operation.
//
// Guarded files: a File opened read and write on an existing file (one
// this run did not make) refuses every write and truncate that the run's
// rollback journal does not yet cover: its original size must be recorded
// and every byte below that size that the call changes must have its
// pre-image in the journal (or the file as a whole be covered, as an index
// that is rebuilt on rollback). The journal (journal.h) grants the cover
// once its records are durable. So a change that forgot its protection
// fails at once, in every test, rather than after a power cut.
#ifndef TRELLIS_DBASE_FILE_IO_H_
#define TRELLIS_DBASE_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct iovec;  // <sys/uio.h>

namespace dbase {

enum class OpenMode {
  kRead,           // existing file, read only
  kReadWrite,      // existing file, read and write; guarded (see above)
  kReadWriteMade,  // not guarded: a file this run made (under its temporary
                   // name), or one that a rollback restores
  kCreateNew,      // new file, read and write: O_CREAT | O_EXCL | O_NOFOLLOW, so that
                   // nothing at the name (a file, a planted link) is ever opened
  kCreateTrunc,    // new or emptied file, read and write (tests only)
};

// What a guarded file's run may change; shared by every File open on the
// same file during the run.
struct Guard;

// A file without a name (File::open_anonymous) kept open apart from any
// File: the descriptor that keeps it alive, and the id of the File that
// made it (the recorder names the file by it).
struct HeldFile {
  int fd = -1;
  std::uint64_t id = 0;
};

// How this process can give a file without a name its first name in a
// directory (anonymous_links()).
enum class AnonymousLinks {
  kNone,         // it cannot: new files there get temporary names
  kDirect,       // linkat of the descriptor itself (AT_EMPTY_PATH)
  kThroughProc,  // linkat of /proc/self/fd/N (AT_SYMLINK_FOLLOW)
};

class File {
 public:
  // Opens `path`. On failure returns null and sets `*error` to the cause
  // (the system's error text). For kCreateNew, two answers the caller may
  // already have save system calls: `dir_dev`, the device of the directory
  // the file is made in (a file made there lies on it, so no fstat is
  // needed); `taken`, set when the name exists (EEXIST), which is then the
  // caller's to deal with and not a failed change of the run.
  static std::unique_ptr<File> open(const std::string& path, OpenMode mode, std::string* error,
                                    const std::uint64_t* dir_dev = nullptr, bool* taken = nullptr);
  // Makes a new file without a name in directory `dir` (O_TMPFILE), read
  // and write, with the mode a named create gives; `path` is what messages
  // call it. Counted as a creating open. Null with `*error` set on failure;
  // `*unsupported` tells when the file system or the kernel does not make
  // such files (which is then no failed change of the run).
  static std::unique_ptr<File> open_anonymous(const std::string& dir, const std::string& path,
                                              std::string* error, const std::uint64_t* dir_dev,
                                              bool* unsupported);
  // A new File, read and write and not guarded, on the file that `held`
  // keeps (a dup of its descriptor).
  static std::unique_ptr<File> open_held(const HeldFile& held, const std::string& path,
                                         std::string* error);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Each returns false on failure and sets `*error`. A short read (end of
  // file before `size` bytes) is a failure.
  bool read_at(std::uint64_t offset, void* buf, std::size_t size, std::string* error);
  bool write_at(std::uint64_t offset, const void* buf, std::size_t size, std::string* error);
  // The `count` buffers of `parts` (at most IOV_MAX), one after another
  // from `offset`, as one write (pwritev): one operation for the hook, the
  // guard and the faults; the recorder hears of each buffer's bytes as they
  // are written. `parts` is used up (a short write moves on through it).
  bool write_parts_at(std::uint64_t offset, struct iovec* parts, int count, std::string* error);
  bool truncate(std::uint64_t size, std::string* error);
  // fdatasync: the file's data and size are durable.
  bool sync_data(std::string* error);
  // The file's size, or -1 with `*error` set. Until the first write or
  // truncate through this File, the size the open found (every table and
  // index asks it right after opening: no second fstat).
  std::int64_t size(std::string* error);

  const std::string& path() const { return path_; }
  // A number for this File, unique in the process (from 1); the recorder
  // names the file by it.
  std::uint64_t id() const { return id_; }
  // A descriptor of this file of its own (a dup), so that the file lives
  // on when this File is closed. False with `*error` set.
  bool hold(HeldFile* out, std::string* error) const;

  // Guarded files (see above). The original size is the file's size when
  // the run first opened it.
  bool guarded() const { return guard_ != nullptr; }
  // Guarded and not yet covered by the journal.
  bool needs_protection() const;
  std::uint64_t original_size() const;
  // Called by the journal once its records for this file are durable:
  // every write is allowed (`whole`), or writes below the original size
  // within the byte ranges (offset, length) given.
  void grant(bool whole, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);

 private:
  friend AnonymousLinks anonymous_links(const File& file, const std::string& dir);
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Notes the file's file system as written to, once per sync round.
  void note_written();
  // Whether the guard allows changing bytes [offset, end); error set if not.
  bool allowed(const char* what, std::uint64_t offset, std::uint64_t end, std::string* error);
  int fd_;
  std::uint64_t dev_ = 0;       // the file system the file lies on
  std::uint64_t noted_in_ = 0;  // the sync round in which it was last noted
  std::uint64_t id_ = 0;
  std::int64_t size_ = -1;  // known since the open; -1 once written or truncated
  std::shared_ptr<Guard> guard_;
  std::string path_;
};

// Removes and renames files through the same layer (hook and faults apply).
bool remove_file(const std::string& path, std::string* error);
// The same, where a missing file counts as removed. `dev` as for
// rename_file.
bool remove_if_present(const std::string& path, std::string* error,
                       const std::uint64_t* dev = nullptr);
// Replaces `to` if it exists. `dev`, when given, is the device `from` lies
// on (its directory's), so that no lstat is needed to note its file system
// as written to.
bool rename_file(const std::string& from, const std::string& to, std::string* error,
                 const std::uint64_t* dev = nullptr);
// Gives `from` the name `to` only when `to` does not exist (EEXIST then):
// renameat2 with RENAME_NOREPLACE, or, on a file system that refuses it, a
// link followed by the removal of `from`. `dev` as for rename_file.
bool rename_no_replace(const std::string& from, const std::string& to, std::string* error,
                       const std::uint64_t* dev = nullptr);
// True when something (a file, a directory, a link even to nothing) has
// that name.
bool file_exists(const std::string& path);
// The size of the regular file `path` (a link is not followed): -1 when
// nothing has that name, -2 when something other than a regular file has.
std::int64_t regular_file_size(const std::string& path);
// Up to `max` bytes from the start of the file `path` (all of it when it
// is shorter). False when it cannot be read.
bool read_start(const std::string& path, std::size_t max, std::string* bytes);

// What is at a name a new file is to get, as a crash may have left it.
enum class LeftAt {
  kNothing,     // no file of that name
  kUnreadable,  // something that cannot be read as a regular file
  kZeros,       // a regular file of zeros only (or empty), all of it read
  kBytes,       // anything else: its first `max` bytes in `*bytes`
};
// Looks at the file `path` (a link is not followed); `*size` is its size
// for kZeros and kBytes. After the first few looks in one directory in a
// run, the directory's names are read once: a name absent from them, and
// not made by this process since, is then known to be free without a look
// (kNothing). Names someone else makes after that are refused by the
// commit, which gives names only where none is (rename_no_replace).
LeftAt look_at_leftover(const std::string& path, std::size_t max, std::string* bytes,
                        std::int64_t* size);
// Forgets the directories' names read for look_at_leftover(), at the end
// of a run (the directory lock no longer keeps other runs out).
void forget_listed_names();
// True when the file `path` is guarded in this run and the journal covers
// it, so that the run may have changed it.
bool changed_in_run(const std::string& path);
// Gives the file `from` the further name `to`; refused (EEXIST) when `to`
// exists. With remove_file(from) after it, a rename that never replaces.
bool link_file(const std::string& from, const std::string& to, std::string* error);
// Closes a held file (a file without a name is then gone).
void release_held(HeldFile* held);
// Whether this process may give the file without a name `file` (made by
// open_anonymous in `dir`) a name in `dir`, and how; asked without making
// a name (a link to the directory's own name answers EEXIST where it is
// allowed).
AnonymousLinks anonymous_links(const File& file, const std::string& dir);
// Gives the held file without a name its first name `to`, never replacing
// anything: EEXIST (a failure of the run) when `to` exists, be it a file
// or a link even to nothing. `dev` as for rename_file.
bool link_anonymous(const HeldFile& held, AnonymousLinks how, const std::string& to,
                    std::string* error, const std::uint64_t* dev = nullptr);
// Whether new files may be made without a name (on by default); tests turn
// it off to see the named temporaries.
void set_anonymous_files(bool on);
bool anonymous_files_on();
// fsync of a directory: the names made, changed or removed in it are
// durable.
bool sync_directory(const std::string& dir, std::string* error);

// Makes durable what this process wrote since the last call: one syncfs()
// per file system written to (by creating a File, its write or truncate,
// or a rename, link or remove) since then. Every file system is tried;
// false with `*error` set when one failed. Takes no memory unless it fails.
bool sync_written_file_systems(std::string* error);
// For tests: the file systems noted since the last sync (one more when the
// whole system is to be synced).
int written_file_systems();
// Forgets the file systems noted since the last sync, once what was done
// there since (renames, removals) was made durable otherwise (fsync of
// the directories).
void forget_written_file_systems();

// Whether a call that changes files (write, truncate, sync, create, rename,
// link, or a remove other than of a missing file) failed since the last
// clear_change_failure(). After such a failure d4close_all rolls the run
// back.
bool change_failed();
void clear_change_failure();
// Forgets the guards of the run that ended (d4close_all): what the next run
// opens is guarded afresh, with the sizes it then has.
void forget_guards();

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
  // A new file without a name was made in directory `dir`.
  virtual void opened_anonymous(std::uint64_t id, const std::string& dir) = 0;
  // File `id` was opened on the file that File `of_id` opened.
  virtual void reopened(std::uint64_t id, std::uint64_t of_id) = 0;
  // The file without a name of File `id` got its first name `to`.
  virtual void named(std::uint64_t id, const std::string& to) = 0;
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
// Runs that hook, for the library's system calls outside this layer (the
// directory locks).
void run_io_hook();

// Fault injection, for tests. Every call that changes files is counted
// from the call that arms the fault: write_at, truncate, sync_data, the
// creating opens (open_anonymous too), remove_file, rename_file,
// rename_no_replace (its renameat2, and the link and removal of its
// fall-back), link_file, link_anonymous,
// sync_directory and each syncfs. The N-th one (from 1) fails (kFail) with
// the error `err` and its system text ("injected fault" for 0), or ends
// the process at once with _exit(kKillExitCode) before it changes anything
// (kKill). n = 0 disarms.
enum class FaultKind { kFail, kKill };
constexpr int kKillExitCode = 86;
void set_write_fault(std::int64_t n, FaultKind kind, int err = 0);
// The number of such calls counted since the fault was last armed.
std::int64_t write_count();
// Of those, the syncs made (fdatasync, fsync of a directory, each syncfs
// or sync), for tests of how many a run takes.
std::int64_t sync_count();

}  // namespace dbase

#endif  // TRELLIS_DBASE_FILE_IO_H_
