// The log of a run's file operations: what the dBASE file layer changed,
// in order, as its recorder (dbase::FileOpRecorder) reports it. The
// fault-injecting driver writes it (TRELLIS_OP_LOG=path); the crash
// simulator replays it over a snapshot of the directory the run began in.
//
// Format: a header record, then one record per operation, each
//   u32 length of the rest | u8 kind | fields
// with numbers as u64 and texts as u32 length + bytes, little-endian. A
// record is written with one writev() on a descriptor opened before the
// run, so that a killed run loses none it completed; a torn last record is
// ignored by the reader.
#ifndef TRELLIS_TESTS_FAULTS_OP_LOG_H_
#define TRELLIS_TESTS_FAULTS_OP_LOG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbase/file_io.h"

namespace oplog {

enum class Kind : std::uint8_t {
  kOpen = 1,      // id, path, created, truncated
  kWrite = 2,     // id, offset, data
  kTruncate = 3,  // id, size
  kFileSync = 4,  // id, data_only
  kRename = 5,    // path -> path2, replaced
  kLink = 6,      // path -> path2
  kRemove = 7,    // path
  kMakeDir = 8,   // path
  kDirSync = 9,   // path
  kSyncAll = 10,
  kOpenAnonymous = 11,  // id, path (the directory): a new file without a name
  kReopen = 12,         // id, offset (the id of the File first opened on the file)
  kName = 13,           // id, path: the file without a name gets its first name
};

struct Op {
  Kind kind = Kind::kSyncAll;
  std::uint64_t id = 0;
  std::uint64_t offset = 0;  // a write's offset, a truncate's size
  std::string path;
  std::string path2;
  std::string data;
  bool flag = false;   // created, data_only, replaced
  bool flag2 = false;  // truncated

  bool operator==(const Op& o) const {
    return kind == o.kind && id == o.id && offset == o.offset && path == o.path &&
           path2 == o.path2 && data == o.data && flag == o.flag && flag2 == o.flag2;
  }
};

// One line describing the operation (for failure reports): the kind, the
// file and, for a write, its range.
std::string describe(const Op& op);

struct Log {
  std::string cwd;  // the working directory of the run (paths are relative to it)
  std::vector<Op> ops;
};

// Reads a whole log; throws std::runtime_error when it is not one.
Log read_log(const std::string& path);

// The recorder that appends every operation to a log file. Takes no memory
// per record (records are formed in a fixed buffer), so that the library's
// paths that promise to take none still do.
class Writer : public dbase::FileOpRecorder {
 public:
  // Opens (creates, empties) `path` and writes the header. ok() tells
  // whether it could.
  explicit Writer(const std::string& path);
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  bool ok() const { return fd_ >= 0; }

  void opened(std::uint64_t id, const std::string& path, bool created, bool truncated) override;
  void opened_anonymous(std::uint64_t id, const std::string& dir) override;
  void reopened(std::uint64_t id, std::uint64_t of_id) override;
  void named(std::uint64_t id, const std::string& to) override;
  void wrote(std::uint64_t id, std::uint64_t offset, const void* data, std::size_t size) override;
  void truncated(std::uint64_t id, std::uint64_t size) override;
  void synced_file(std::uint64_t id, bool data_only) override;
  void renamed(const std::string& from, const std::string& to, bool replaced) override;
  void linked(const std::string& from, const std::string& to) override;
  void removed(const std::string& path) override;
  void made_dir(const std::string& path) override;
  void synced_dir(const std::string& path) override;
  void synced_all() override;

 private:
  // Record building in buf_: start, fields, then emit (with `data` after
  // the fields, if any).
  void start(Kind kind);
  void put_u64(std::uint64_t v);
  void put_text(const std::string& text);
  void emit(const void* data = nullptr, std::size_t size = 0);

  int fd_ = -1;
  std::size_t len_ = 0;
  bool overflow_ = false;
  char buf_[3 * 4096 + 64];
};

}  // namespace oplog

#endif  // TRELLIS_TESTS_FAULTS_OP_LOG_H_
