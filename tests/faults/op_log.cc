// Writing and reading the log of a run's file operations.
#include "op_log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "testing/test_support.h"

namespace oplog {
namespace {

// Turns file operations into binary log records and turns such a log back into a list of Op
// values. On the writing side, an event method calls start, puts its fields in a fixed order and
// ends with emit, which fills in the length and hands the record to the kernel. read_log walks the
// records by that length and pulls the fields out through Fields in the same order, so a change to
// one side's field order needs the same change on the other. The record under construction lives
// in the Writer's buf_, len_ and overflow_, so one record must be emitted before the next is
// started.
constexpr char kMagic[] = "TRELLIS-OPLOG 1";
// Kind starts at 1, so 0 is free to mark the header.
constexpr std::uint8_t kHeader = 0;
// Written in place of an operation that did not fit the record buffer: the
// log cannot be replayed.
constexpr std::uint8_t kLost = 0xFF;

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kOpen:
      return "open";
    case Kind::kWrite:
      return "write";
    case Kind::kTruncate:
      return "truncate";
    case Kind::kFileSync:
      return "file sync";
    case Kind::kRename:
      return "rename";
    case Kind::kLink:
      return "link";
    case Kind::kRemove:
      return "remove";
    case Kind::kMakeDir:
      return "mkdir";
    case Kind::kDirSync:
      return "directory sync";
    case Kind::kSyncAll:
      return "sync all";
    case Kind::kOpenAnonymous:
      return "open without a name";
    case Kind::kReopen:
      return "open again";
    case Kind::kName:
      return "name";
  }
  // Reached only for a value outside the enumerators, which a cast from a raw byte can produce.
  return "?";
}

// Reads the fields of one record.
class Fields {
 public:
  Fields(const std::string& bytes, std::size_t pos, std::size_t end)
      : bytes_(bytes), pos_(pos), end_(end) {}
  // Builds the number from its last byte down, since the lowest byte comes first: 2C 01 and six
  // zeros give 1, then 1 * 256 + 44 = 300. The cast to unsigned char stops a byte of 0x80 or more
  // from being sign-extended over the higher bits.
  std::uint64_t u64() {
    need(8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes_[pos_ + i]);
    pos_ += 8;
    return v;
  }
  std::string text() {
    need(4);
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(bytes_[pos_ + i]);
    pos_ += 4;
    // Checked before substr, which would otherwise run on into the next record or quietly shorten
    // the text at the end of the file.
    need(n);
    std::string t = bytes_.substr(pos_, n);
    pos_ += n;
    return t;
  }
  bool at_end() const { return pos_ == end_; }

 private:
  void need(std::size_t n) {
    // Compares against what is left instead of adding n to pos_, so a huge n cannot wrap round.
    // This relies on pos_ never passing end_.
    if (end_ - pos_ < n) throw std::runtime_error("op log: record fields run past the record");
  }
  // A reference, not a copy: the string must outlive the Fields object.
  const std::string& bytes_;
  std::size_t pos_;
  std::size_t end_;
};

}  // namespace

std::string describe(const Op& op) {
  std::string text = kind_name(op.kind);
  switch (op.kind) {
    case Kind::kOpen:
      // Created wins over emptied when both flags are set.
      text += " #" + std::to_string(op.id) + " " + op.path +
              (op.flag    ? " (created)"
               : op.flag2 ? " (emptied)"
                          : "");
      break;
    case Kind::kWrite:
      text += " #" + std::to_string(op.id) + " at " + std::to_string(op.offset) + ", " +
              std::to_string(op.data.size()) + " bytes";
      break;
    case Kind::kTruncate:
      text += " #" + std::to_string(op.id) + " to " + std::to_string(op.offset);
      break;
    case Kind::kFileSync:
      text += std::string(op.flag ? " (data)" : "") + " #" + std::to_string(op.id);
      break;
    case Kind::kRename:
    case Kind::kLink:
      text += " " + op.path + " -> " + op.path2 + (op.flag ? " (replacing)" : "");
      break;
    case Kind::kRemove:
    case Kind::kMakeDir:
    case Kind::kDirSync:
      text += " " + op.path;
      break;
    case Kind::kOpenAnonymous:
    case Kind::kName:
      text += " #" + std::to_string(op.id) + " " + op.path;
      break;
    case Kind::kReopen:
      text += " #" + std::to_string(op.id) + " on #" + std::to_string(op.offset);
      break;
    case Kind::kSyncAll:
      break;
  }
  return text;
}

Log read_log(const std::string& path) {
  const std::string bytes = test_support::read_file(path);
  Log log;
  std::size_t pos = 0;
  bool header = false;
  // Five bytes are the least a record can take, four of length and one of kind; a shorter tail is
  // a torn record and ends the loop.
  while (bytes.size() - pos >= 5) {
    std::uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(bytes[pos + i]);
    // A zero length would put end before the position where the fields begin, and the subtraction
    // in Fields::need would wrap.
    if (len == 0) throw std::runtime_error("op log: empty record");
    if (bytes.size() - pos - 4 < len) break;  // a torn last record
    const std::size_t end = pos + 4 + len;
    const auto kind = static_cast<std::uint8_t>(bytes[pos + 4]);
    Fields f(bytes, pos + 5, end);
    // Moves on to the next record now; f keeps its own position inside this one.
    pos = end;
    if (!header) {
      // Reading the magic also steps past it, so the next text is the working directory.
      if (kind != kHeader || f.text() != kMagic)
        throw std::runtime_error("op log: " + path + " has no header");
      log.cwd = f.text();
      header = true;
      continue;
    }
    Op op;
    // Kind has a fixed underlying type, so a cast from any byte is valid and unknown values reach
    // the default case.
    op.kind = static_cast<Kind>(kind);
    switch (op.kind) {
      case Kind::kOpen:
        op.id = f.u64();
        op.path = f.text();
        op.flag = f.u64() != 0;
        op.flag2 = f.u64() != 0;
        break;
      case Kind::kWrite:
        op.id = f.u64();
        op.offset = f.u64();
        op.data = f.text();
        break;
      case Kind::kTruncate:
        op.id = f.u64();
        op.offset = f.u64();
        break;
      case Kind::kFileSync:
        op.id = f.u64();
        op.flag = f.u64() != 0;
        break;
      case Kind::kRename:
        op.path = f.text();
        op.path2 = f.text();
        op.flag = f.u64() != 0;
        break;
      case Kind::kLink:
        op.path = f.text();
        op.path2 = f.text();
        break;
      case Kind::kRemove:
      case Kind::kMakeDir:
      case Kind::kDirSync:
        op.path = f.text();
        break;
      case Kind::kSyncAll:
        break;
      case Kind::kOpenAnonymous:
      case Kind::kName:
        op.id = f.u64();
        op.path = f.text();
        break;
      case Kind::kReopen:
        op.id = f.u64();
        // The id of the File first opened travels in offset, as describe also expects.
        op.offset = f.u64();
        break;
      default:
        if (kind == kLost) throw std::runtime_error("op log: an operation was too long to record");
        throw std::runtime_error("op log: unknown record kind " + std::to_string(kind));
    }
    if (!f.at_end()) throw std::runtime_error("op log: record longer than its fields");
    log.ops.push_back(std::move(op));
  }
  // Also reached when the header itself is torn, since the loop then stops before accepting it.
  if (!header) throw std::runtime_error("op log: " + path + " is empty or unreadable");
  return log;
}

Writer::Writer(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  // Kept clear of the standard streams, which the program may find closed
  // and open on /dev/null.
  if (fd >= 0 && fd <= 2) {
    // Takes the lowest free descriptor from 3 up. On failure it gives -1, which becomes fd_ and
    // makes ok() false.
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = high;
  }
  fd_ = fd;
  if (fd_ < 0) return;
  char cwd[PATH_MAX];
  start(static_cast<Kind>(kHeader));
  put_text(kMagic);
  // If the working directory cannot be found, an empty text keeps the field in place.
  put_text(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
  emit();
}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

void Writer::start(Kind kind) {
  // The first four bytes are left for the length, which emit knows only once the fields are in.
  len_ = 4;
  overflow_ = false;
  buf_[len_++] = static_cast<char>(kind);
}

void Writer::put_u64(std::uint64_t v) {
  // The field is left out whole, and the flag stays set until the next start, so emit replaces the
  // record even if later, shorter fields fit.
  if (sizeof buf_ - len_ < 8) {
    overflow_ = true;
    return;
  }
  for (int i = 0; i < 8; ++i) buf_[len_++] = static_cast<char>(v >> (8 * i));
}

void Writer::put_text(const std::string& text) {
  if (sizeof buf_ - len_ < 4 + text.size()) {
    overflow_ = true;
    return;
  }
  auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) buf_[len_++] = static_cast<char>(n >> (8 * i));
  std::memcpy(buf_ + len_, text.data(), text.size());
  len_ += text.size();
}

void Writer::emit(const void* data, std::size_t size) {
  if (fd_ < 0) return;
  if (overflow_) {
    // Drops the fields already formed and the data, leaving a record of length 1 that holds just
    // the kind; read_log throws on it.
    len_ = 4;
    buf_[len_++] = static_cast<char>(kLost);
    size = 0;
  }
  // The length leaves out its own four bytes. A write of 100 bytes has len_ = 4 + 1 + 8 + 8 + 4 =
  // 25, so total is 25 - 4 + 100 = 121.
  const std::uint64_t total = len_ - 4 + size;
  for (int i = 0; i < 4; ++i) buf_[i] = static_cast<char>(total >> (8 * i));
  // iovec has no const pointer, hence the cast; writev only reads from it.
  iovec parts[2] = {{buf_, len_}, {const_cast<void*>(data), size}};
  // A regular file takes the whole record in one call; a short write (a
  // full disk) leaves a torn last record, which the reader drops.
  ssize_t n;
  do {
    // An interrupted call that returns -1 has written nothing, so repeating it cannot duplicate
    // the record.
    n = ::writev(fd_, parts, size > 0 ? 2 : 1);
  } while (n < 0 && errno == EINTR);
}

void Writer::opened(std::uint64_t id, const std::string& path, bool created, bool truncated) {
  start(Kind::kOpen);
  put_u64(id);
  put_text(path);
  put_u64(created ? 1 : 0);
  put_u64(truncated ? 1 : 0);
  emit();
}

void Writer::opened_anonymous(std::uint64_t id, const std::string& dir) {
  start(Kind::kOpenAnonymous);
  put_u64(id);
  put_text(dir);
  emit();
}

void Writer::reopened(std::uint64_t id, std::uint64_t of_id) {
  start(Kind::kReopen);
  put_u64(id);
  put_u64(of_id);
  emit();
}

void Writer::named(std::uint64_t id, const std::string& to) {
  start(Kind::kName);
  put_u64(id);
  put_text(to);
  emit();
}

// The data goes from the caller's memory straight to writev, so its size is not bound by buf_. The
// length put here makes the result look like a put_text field, which read_log takes with text().
void Writer::wrote(std::uint64_t id, std::uint64_t offset, const void* data, std::size_t size) {
  start(Kind::kWrite);
  put_u64(id);
  put_u64(offset);
  // The text's length, its bytes following from `data`.
  if (size > UINT32_MAX) overflow_ = true;
  auto n = static_cast<std::uint32_t>(size);
  for (int i = 0; i < 4; ++i) buf_[len_++] = static_cast<char>(n >> (8 * i));
  emit(data, size);
}

void Writer::truncated(std::uint64_t id, std::uint64_t size) {
  start(Kind::kTruncate);
  put_u64(id);
  // The new size is read back into Op::offset.
  put_u64(size);
  emit();
}

void Writer::synced_file(std::uint64_t id, bool data_only) {
  start(Kind::kFileSync);
  put_u64(id);
  put_u64(data_only ? 1 : 0);
  emit();
}

void Writer::renamed(const std::string& from, const std::string& to, bool replaced) {
  start(Kind::kRename);
  put_text(from);
  put_text(to);
  put_u64(replaced ? 1 : 0);
  emit();
}

void Writer::linked(const std::string& from, const std::string& to) {
  start(Kind::kLink);
  put_text(from);
  put_text(to);
  emit();
}

void Writer::removed(const std::string& path) {
  start(Kind::kRemove);
  put_text(path);
  emit();
}

void Writer::made_dir(const std::string& path) {
  start(Kind::kMakeDir);
  put_text(path);
  emit();
}

void Writer::synced_dir(const std::string& path) {
  start(Kind::kDirSync);
  put_text(path);
  emit();
}

void Writer::synced_all() {
  start(Kind::kSyncAll);
  emit();
}

}  // namespace oplog
