// The run's durability (see journal.h); the journal's bytes are laid out
// in journal_format.h.
#include "dbase/journal.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "dbase/byte_order.h"
#include "dbase/journal_format.h"
#include "dbase/ndx_format.h"

namespace dbase {
namespace {

using journal::kSector;

// CRC-32 as zlib and the ZIP format compute it (reflected 0xEDB88320).
struct CrcTable {
  std::uint32_t entries[256];
  CrcTable() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
  }
};
const CrcTable crc_table;

// Continues a CRC over more bytes; start with 0.
std::uint32_t crc32(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = crc_table.entries[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put_u64(unsigned char* p, std::uint64_t v) {
  put_u32(p, static_cast<std::uint32_t>(v));
  put_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

std::uint64_t get_u64(const unsigned char* p) {
  return get_u32(p) | static_cast<std::uint64_t>(get_u32(p + 4)) << 32;
}

const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct Record {
  journal::Kind kind;
  std::string name;  // in the journal's directory
  std::uint64_t number = 0;
  std::string data;
};

std::string header_bytes(std::uint32_t nonce) {
  std::string h(journal::kHeaderSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(&h[0]);
  std::memcpy(p, journal::kMagic, sizeof journal::kMagic);
  put_u32(p + journal::kOffNonce, nonce);
  put_u32(p + journal::kOffHeaderCrc, crc32(0, p, journal::kOffHeaderCrc));
  return h;
}

// The bytes of a record without data whose name is `name_size` bytes.
std::size_t record_size(std::size_t name_size) {
  return journal::kRecordLengthSize + journal::kBodyFixed + name_size + journal::kRecordCrcSize;
}

// Appends one record to `*out` (which takes no memory when its capacity
// suffices).
void encode(journal::Kind kind, const char* name, std::size_t name_size, std::uint64_t number,
            const std::string& data, std::uint32_t nonce, std::string* out) {
  const std::size_t body = journal::kBodyFixed + name_size + data.size();
  const std::size_t at = out->size();
  out->resize(at + journal::kRecordLengthSize + body + journal::kRecordCrcSize);
  auto* p = reinterpret_cast<unsigned char*>(&(*out)[at]);
  put_u32(p, static_cast<std::uint32_t>(body));
  unsigned char* b = p + journal::kRecordLengthSize;
  b[0] = kind;
  b[1] = static_cast<unsigned char>(name_size);
  std::memcpy(b + 2, name, name_size);
  put_u64(b + 2 + name_size, number);
  std::memcpy(b + journal::kBodyFixed + name_size, data.data(), data.size());
  unsigned char n[4];
  put_u32(n, nonce);
  put_u32(b + body, crc32(crc32(0, n, 4), b, body));
}

void encode(const Record& r, std::uint32_t nonce, std::string* out) {
  encode(r.kind, r.name.data(), r.name.size(), r.number, r.data, nonce, out);
}

bool valid_name(const unsigned char* p, std::size_t n) {
  if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == '/' || p[i] == '\0') return false;
  }
  return true;
}

// The records of a journal's bytes, up to the first one that is torn or
// wrong. False when the header is not valid (no record can be trusted).
bool parse(const std::string& bytes, std::vector<Record>* records) {
  const unsigned char* p = bytes_of(bytes);
  const std::size_t size = bytes.size();
  if (size < journal::kHeaderSize || std::memcmp(p, journal::kMagic, sizeof journal::kMagic) != 0 ||
      crc32(0, p, journal::kOffHeaderCrc) != get_u32(p + journal::kOffHeaderCrc)) {
    return false;
  }
  const unsigned char* nonce = p + journal::kOffNonce;
  std::size_t pos = journal::kHeaderSize;
  // Padding may move `pos` past the end (zeros that end short of a sector):
  // tested first, so that `size - pos` cannot wrap around.
  while (pos < size &&
         size - pos >= journal::kRecordLengthSize + journal::kBodyFixed + journal::kRecordCrcSize) {
    const std::size_t body = get_u32(p + pos);
    if (body == 0) {  // padding: the journal goes on at the next sector
      pos = (pos / kSector + 1) * kSector;
      continue;
    }
    if (body < journal::kBodyFixed || body > journal::kMaxBody ||
        body + journal::kRecordCrcSize > size - pos - journal::kRecordLengthSize) {
      break;
    }
    const unsigned char* b = p + pos + journal::kRecordLengthSize;
    if (crc32(crc32(0, nonce, 4), b, body) != get_u32(b + body)) break;
    const std::size_t name = b[1];
    if (journal::kBodyFixed + name > body || !valid_name(b + 2, name)) break;
    Record r;
    r.kind = static_cast<journal::Kind>(b[0]);
    r.name.assign(reinterpret_cast<const char*>(b + 2), name);
    r.number = get_u64(b + 2 + name);
    r.data.assign(reinterpret_cast<const char*>(b + journal::kBodyFixed + name),
                  body - journal::kBodyFixed - name);
    bool sound = r.kind == journal::kPreImage
                     ? r.number % kSector == 0 && !r.data.empty()
                     : (r.kind == journal::kSize || r.kind == journal::kRebuild ||
                        r.kind == journal::kRemove) &&
                           r.data.empty();
    if (!sound) break;
    records->push_back(std::move(r));
    pos += journal::kRecordLengthSize + body + journal::kRecordCrcSize;
  }
  return true;
}

std::string dir_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Where the last part of `path` (its name in its directory) begins.
std::size_t base_start(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

std::string base_of(const std::string& path) { return path.substr(base_start(path)); }

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::uint32_t make_nonce() {
  static std::uint32_t counter = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::uint64_t x = static_cast<std::uint64_t>(ts.tv_nsec) ^
                    (static_cast<std::uint64_t>(ts.tv_sec) << 20) ^
                    (static_cast<std::uint64_t>(::getpid()) << 40) ^ ++counter;
  return static_cast<std::uint32_t>(x ^ (x >> 32));
}

// A directory, by device and inode, so that two spellings of one
// directory share one journal.
using DirKey = std::pair<std::uint64_t, std::uint64_t>;

struct DirJournal {
  std::string dir;             // as the first path into it gave it
  std::uint64_t dev = 0;       // its device: that of every file made in it
  std::string path;            // the journal's name
  std::unique_ptr<File> file;  // once made, until the run ends
  bool made = false;           // the file exists (this run created it)
  bool broken = false;         // a write to it failed
  bool name_durable = false;   // its directory was synced since it was made
  bool names_given = false;    // the commit named files in its directory
  std::uint32_t nonce = 0;
  std::uint64_t end = 0;  // bytes written
  // Whether files without a name can be named in the directory, once
  // asked (anonymous_links()).
  bool links_known = false;
  AnonymousLinks links = AnonymousLinks::kNone;
  // Room for the records that the commit writes for the files made without
  // a name (taken as each is made, so that the commit takes no memory).
  std::string final_records;
  std::size_t final_records_room = 0;
  // What protect() recorded, for the run's own rollback (the files made
  // under temporary names are in Run::pending).
  std::vector<Record> records;
};

// The files the run made under temporary names, in the order made. The
// names are kept in one text and found through a table of open
// addressing, so that a run that makes thousands of files keeps no small
// allocation per file (such allocations would split the room that each
// index build frees, and the heap would grow with every index made).
class PendingFiles {
 public:
  struct Entry {
    std::size_t at;  // in names_: the final name, then the temporary
    std::uint32_t final_size, temp_size;
    DirJournal* journal;
    OnRollback on_rollback;
    bool replace;
    bool abandoned;
    bool named;  // given its name by the commit
    // A file without a name (no temporary): the journal's own descriptor
    // of it, until the commit names it or the run gives it up.
    HeldFile held;
    bool anonymous() const { return held.fd >= 0; }
  };

  std::vector<Entry>& entries() { return entries_; }
  std::string final_name(const Entry& e) const { return names_.substr(e.at, e.final_size); }
  std::string temp(const Entry& e) const { return names_.substr(e.at + e.final_size, e.temp_size); }
  // The same in room made by add(), so that the commit takes no memory;
  // valid until the next call.
  const std::string& final_in_place(const Entry& e) {
    final_room_.assign(names_, e.at, e.final_size);
    return final_room_;
  }
  const std::string& temp_in_place(const Entry& e) {
    temp_room_.assign(names_, e.at + e.final_size, e.temp_size);
    return temp_room_;
  }

  // The live entry of `final`, or null.
  Entry* find(const std::string& final) {
    if (table_.empty()) return nullptr;
    for (std::size_t i = home(final);; i = (i + 1) & (table_.size() - 1)) {
      const std::uint32_t slot = table_[i];
      if (slot == kFree) return nullptr;
      if (slot != kGone &&
          names_.compare(entries_[slot - 1].at, entries_[slot - 1].final_size, final) == 0) {
        return &entries_[slot - 1];
      }
    }
  }

  // Adds a live entry; a failed allocation leaves the list as it was.
  void add(const std::string& final, const std::string& temp, DirJournal* journal,
           OnRollback on_rollback, bool replace, HeldFile held = HeldFile()) {
    final_room_.reserve(final.size());
    temp_room_.reserve(temp.size());
    if (2 * (used_ + 1) > table_.size()) rehash(4 * (live_ + 1));
    const std::size_t at = names_.size();
    names_ += final;
    try {
      names_ += temp;
      entries_.push_back(Entry{at, static_cast<std::uint32_t>(final.size()),
                               static_cast<std::uint32_t>(temp.size()), journal, on_rollback,
                               replace, false, false, held});
    } catch (...) {
      names_.resize(at);
      throw;
    }
    std::size_t i = home(final);
    while (table_[i] != kFree && table_[i] != kGone) i = (i + 1) & (table_.size() - 1);
    if (table_[i] == kFree) ++used_;
    table_[i] = static_cast<std::uint32_t>(entries_.size());
    ++live_;
  }

  // Takes the live entry `e` out of the table; it stays in the list,
  // abandoned.
  void forget(Entry* e) {
    const auto slot = static_cast<std::uint32_t>(e - entries_.data()) + 1;
    for (std::size_t i = home(final_in_place(*e));; i = (i + 1) & (table_.size() - 1)) {
      if (table_[i] == slot) {
        table_[i] = kGone;
        break;
      }
    }
    e->abandoned = true;
    --live_;
  }

  void clear() {
    names_ = std::string();
    final_room_ = std::string();
    temp_room_ = std::string();
    entries_ = std::vector<Entry>();
    table_ = std::vector<std::uint32_t>();
    used_ = live_ = 0;
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kGone = UINT32_MAX;
  std::size_t home(const std::string& name) const { return home_in(table_.size(), name); }
  static std::size_t home_in(std::size_t cells, const std::string& name) {
    return std::hash<std::string>()(name) & (cells - 1);
  }
  // A table of at least `cells_wanted` cells; a failed allocation leaves
  // the old one.
  void rehash(std::size_t cells_wanted) {
    std::size_t cells = 16;
    while (cells < cells_wanted) cells *= 2;
    std::vector<std::uint32_t> table(cells, kFree);
    std::size_t used = 0;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      if (entries_[e].abandoned) continue;
      std::size_t i = home_in(cells, final_in_place(entries_[e]));
      while (table[i] != kFree) i = (i + 1) & (cells - 1);
      table[i] = static_cast<std::uint32_t>(e + 1);
      ++used;
    }
    table_.swap(table);
    used_ = used;
  }
  std::string names_;
  std::string final_room_, temp_room_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> table_;  // entry + 1, or kFree, or kGone
  std::size_t used_ = 0;              // cells not free
  std::size_t live_ = 0;              // entries in the table
};

// The state of the run under way.
struct Run {
  std::map<DirKey, std::unique_ptr<DirJournal>> journals;
  std::vector<DirJournal*> order;          // as made
  std::map<std::string, DirKey> dir_keys;  // looked up once per run
  std::set<DirKey> entered;                // directories whose hot journal was dealt with
  PendingFiles pending;
  long held = 0;  // files without a name held (descriptors)
};
Run run;

// How many files without a name a run may hold open at once: the limit of
// descriptors (the soft one raised to the hard one, once) less a reserve
// for the tables, indexes and journals open beside them. Past it, new
// files get temporary names.
constexpr long kDescriptorReserve = 256;
long held_budget_set = -1;  // for tests

long held_budget() {
  if (held_budget_set >= 0) return held_budget_set;
  static long budget = -1;
  if (budget < 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      budget = 0;
      return budget;
    }
    if (limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    const rlim_t cap = 1 << 20;
    const rlim_t cur = limit.rlim_cur == RLIM_INFINITY ? cap : std::min(limit.rlim_cur, cap);
    budget = std::max(0L, static_cast<long>(cur) - kDescriptorReserve);
  }
  return budget;
}

bool dir_key(const std::string& dir, DirKey* key, std::string* error) {
  auto it = run.dir_keys.find(dir);
  if (it != run.dir_keys.end()) {
    *key = it->second;
    return true;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  *key = DirKey(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  run.dir_keys.emplace(dir, *key);
  return true;
}

// The run's journal for directory `dir` (not yet made on disk).
DirJournal* journal_for(const std::string& dir, std::string* error) {
  DirKey key;
  if (!dir_key(dir, &key, error)) return nullptr;
  auto it = run.journals.find(key);
  if (it != run.journals.end()) return it->second.get();
  std::unique_ptr<DirJournal> j(new DirJournal);
  j->dir = dir;
  j->dev = key.first;
  j->path = join(dir, journal::kFileName);
  DirJournal* raw = j.get();
  run.order.push_back(raw);
  try {
    run.journals.emplace(key, std::move(j));
  } catch (...) {
    run.order.pop_back();
    throw;
  }
  return raw;
}

// The zeros that take a journal ending at `end` to the end of its sector,
// so that no later write shares a sector with what a sync is about to make
// durable: a power cut may garble a sector whose write did not finish,
// what it held before too. Never fewer zeros than a record length (the
// padding's mark), so a short gap runs on through the next sector.
std::size_t sector_fill(std::uint64_t end) {
  std::size_t fill = static_cast<std::size_t>((kSector - end % kSector) % kSector);
  if (fill > 0 && fill < journal::kRecordLengthSize) fill += kSector;
  return fill;
}

// Appends `records` to the journal in one write (the journal is made, with
// its header, on the first). Not synced. With `keep` the records are kept
// for the run's own rollback, also when the write fails. With `pad` (a
// batch about to be synced) zeros fill the rest of its last sector
// (sector_fill).
bool append(DirJournal* j, std::vector<Record> records, bool keep, bool pad, std::string* error) {
  std::string bytes;
  std::string cause;
  if (j->broken) {
    *error = j->path + ": an earlier write to the journal failed";
    return false;
  }
  if (!j->made) {
    j->nonce = make_nonce();
    j->file = File::open(j->path, OpenMode::kCreateNew, &cause, &j->dev);
    if (!j->file) {
      *error = "create " + j->path + ": " + cause;
      return false;
    }
    j->made = true;
  }
  if (j->end == 0) bytes = header_bytes(j->nonce);
  for (const Record& r : records) encode(r, j->nonce, &bytes);
  if (pad) {
    bytes.append(sector_fill(j->end + bytes.size()), '\0');
  }
  if (keep) {
    for (Record& r : records) j->records.push_back(std::move(r));
  }
  if (!j->file->write_at(j->end, bytes.data(), bytes.size(), &cause)) {
    j->broken = true;
    *error = "write " + j->path + ": " + cause;
    return false;
  }
  j->end += bytes.size();
  return true;
}

// Writes back what `records` undo, in directory `dir`: pre-images and
// original sizes, index marks, removals (those `removes` accepts), each
// file synced, then the directory. Idempotent.
template <typename Removes>
bool apply(const std::string& dir, const std::vector<Record>& records, Removes&& removes,
           std::string* error) {
  std::string cause;
  // Pre-images and sizes, file by file; the earliest record of a range
  // is the state before the run, so records are applied last to first.
  std::vector<std::string> files;
  for (const Record& r : records) {
    if ((r.kind == journal::kSize || r.kind == journal::kPreImage) &&
        std::find(files.begin(), files.end(), r.name) == files.end()) {
      files.push_back(r.name);
    }
  }
  for (const std::string& name : files) {
    const std::string path = join(dir, name);
    if (!file_exists(path)) continue;  // gone: nothing to restore into
    std::unique_ptr<File> file = File::open(path, OpenMode::kReadWriteMade, &cause);
    if (!file) {
      *error = "open " + path + ": " + cause;
      return false;
    }
    bool sized = false;
    std::uint64_t size = 0;
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
      if (r->name != name) continue;
      if (r->kind == journal::kPreImage &&
          !file->write_at(r->number, r->data.data(), r->data.size(), &cause)) {
        *error = "write " + path + ": " + cause;
        return false;
      }
      if (r->kind == journal::kSize) {
        sized = true;
        size = r->number;
      }
    }
    if (sized && !file->truncate(size, &cause)) {
      *error = "truncate " + path + ": " + cause;
      return false;
    }
    if (!file->sync_data(&cause)) {
      *error = "fdatasync " + path + ": " + cause;
      return false;
    }
  }
  // Indexes: marked, so that their next opening rebuilds them.
  std::vector<std::string> marked;
  for (const Record& r : records) {
    if (r.kind != journal::kRebuild ||
        std::find(marked.begin(), marked.end(), r.name) != marked.end()) {
      continue;
    }
    marked.push_back(r.name);
    const std::string path = join(dir, r.name);
    if (!file_exists(path)) continue;
    std::unique_ptr<File> file = File::open(path, OpenMode::kReadWriteMade, &cause);
    std::int64_t size = file ? file->size(&cause) : -1;
    if (size < 0) {
      *error = "open " + path + ": " + cause;
      return false;
    }
    if (size < static_cast<std::int64_t>(ndx::kPageSize)) {
      file.reset();
      if (!remove_if_present(path, &cause)) {
        *error = "remove " + path + ": " + cause;
        return false;
      }
      continue;
    }
    unsigned char mark[4];
    put_u32(mark, ndx::kMarkDirty);
    if (!file->write_at(ndx::kHdrMark, mark, sizeof mark, &cause) || !file->sync_data(&cause)) {
      *error = "mark " + path + ": " + cause;
      return false;
    }
  }
  for (const Record& r : records) {
    if (r.kind != journal::kRemove || !removes(r)) continue;
    const std::string path = join(dir, r.name);
    if (!remove_if_present(path, &cause)) {
      *error = "remove " + path + ": " + cause;
      return false;
    }
  }
  if (!sync_directory(dir, &cause)) {
    *error = "fsync " + dir + ": " + cause;
    return false;
  }
  return true;
}

// Removes a journal whose run was dealt with, and makes that durable.
bool remove_journal(const std::string& dir, const std::string& path, std::string* error) {
  std::string cause;
  if (!remove_if_present(path, &cause)) {
    *error = "remove " + path + ": " + cause;
    return false;
  }
  if (!sync_directory(dir, &cause)) {
    *error = "fsync " + dir + ": " + cause;
    return false;
  }
  return true;
}

bool recover_at(const std::string& dir, const DirKey& key, std::string* error) {
  const std::string path = join(dir, journal::kFileName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    run.entered.insert(key);
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file; remove it";
    return false;
  }
  std::string cause;
  std::unique_ptr<File> file = File::open(path, OpenMode::kRead, &cause);
  std::int64_t size = file ? file->size(&cause) : -1;
  if (size < 0) {
    *error = "open " + path + ": " + cause;
    return false;
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size > 0 && !file->read_at(0, &bytes[0], bytes.size(), &cause)) {
    *error = "read " + path + ": " + cause;
    return false;
  }
  file.reset();
  std::vector<Record> records;
  // A journal without a valid header was cut before its first sync: its
  // run overwrote nothing.
  if (parse(bytes, &records) && !apply(
                                    dir, records, [](const Record&) { return true; }, error)) {
    return false;
  }
  if (!remove_journal(dir, path, error)) return false;
  run.entered.insert(key);
  if (!records.empty())
    std::printf("%s: rolled back the changes of an unfinished run\n", path.c_str());
  return true;
}

void forget_run() {
  for (PendingFiles::Entry& p : run.pending.entries()) release_held(&p.held);
  run.held = 0;
  run.journals.clear();
  run.order.clear();
  run.dir_keys.clear();
  run.entered.clear();
  run.pending.clear();
}

enum class CommitEnd { kDone, kRollBack, kFailedAfter };

CommitEnd commit(std::vector<EndReport>* reports) {
  for (DirJournal* j : run.order) {
    if (j->broken) {
      reports->push_back({j->path, "an earlier write to the journal failed"});
      return CommitEnd::kRollBack;
    }
  }
  std::string cause;
  // The files made without a name have no record yet: what undoes their
  // names (removing them) goes into each journal in one write now, so that
  // the sync below makes it durable before the first name is given.
  for (PendingFiles::Entry& p : run.pending.entries()) {
    if (p.abandoned || !p.anonymous()) continue;
    DirJournal* j = p.journal;
    const std::string& final = run.pending.final_in_place(p);
    const std::size_t base = base_start(final);
    encode(journal::kRemove, final.data() + base, final.size() - base, 0, std::string(), j->nonce,
           &j->final_records);
  }
  for (DirJournal* j : run.order) {
    if (j->final_records.empty()) continue;
    j->final_records.append(sector_fill(j->end + j->final_records.size()), '\0');
    if (!j->file->write_at(j->end, j->final_records.data(), j->final_records.size(), &cause)) {
      j->broken = true;
      reports->push_back({j->path, "write: " + cause});
      return CommitEnd::kRollBack;
    }
    j->end += j->final_records.size();
  }
  // Sync #1: every file's data, the journals' records, before any name.
  if (!sync_written_file_systems(&cause)) {
    reports->push_back({"", cause});
    return CommitEnd::kRollBack;
  }
  for (PendingFiles::Entry& p : run.pending.entries()) {
    if (p.abandoned) continue;
    const std::string& final = run.pending.final_in_place(p);
    const std::uint64_t* dev = &p.journal->dev;
    bool ok;
    if (p.anonymous()) {
      ok = link_anonymous(p.held, p.journal->links, final, &cause, dev);
    } else {
      const std::string& temp = run.pending.temp_in_place(p);
      ok = p.replace ? rename_file(temp, final, &cause, dev)
                     : rename_no_replace(temp, final, &cause, dev);
    }
    // Reported as a rename either way: giving the name failed.
    if (!ok) {
      reports->push_back({final, "rename: " + cause});
      return CommitEnd::kRollBack;
    }
    p.named = true;
    if (p.anonymous()) {
      release_held(&p.held);
      --run.held;
    }
    p.journal->names_given = true;
  }
  // The names are durable before the journal goes: else a cut could keep
  // the journal's removal and lose a name.
  for (DirJournal* j : run.order) {
    if (j->names_given && !sync_directory(j->dir, &cause)) {
      reports->push_back({j->dir, "fsync: " + cause});
      return CommitEnd::kRollBack;
    }
  }
  for (DirJournal* j : run.order) {
    j->file.reset();
    if (j->made && !remove_if_present(j->path, &cause, &j->dev)) {
      reports->push_back({j->path, "remove: " + cause});
      return CommitEnd::kRollBack;
    }
  }
  // Sync #2: the journals' removal. A failure here leaves the run whole
  // or, if a journal comes back, rolled back by the next opener.
  CommitEnd end = CommitEnd::kDone;
  for (DirJournal* j : run.order) {
    if (j->made && !sync_directory(j->dir, &cause)) {
      reports->push_back({j->dir, "fsync: " + cause});
      end = CommitEnd::kFailedAfter;
    }
  }
  // What the commit changed after its syncfs is durable by the fsyncs of
  // the directories.
  if (end == CommitEnd::kDone) forget_written_file_systems();
  return end;
}

void roll_back_run(std::vector<EndReport>* reports) {
  for (auto it = run.order.rbegin(); it != run.order.rend(); ++it) {
    DirJournal* j = *it;
    j->file.reset();
    if (j->records.empty() && !j->made) continue;
    std::string error;
    // The files made in its directory: each temporary goes, and a final
    // name where this run gave it.
    std::vector<Record> records = j->records;
    bool made_files = false;
    for (PendingFiles::Entry& p : run.pending.entries()) {
      if (p.journal != j) continue;
      made_files = true;
      // A file without a name goes with its descriptor; one named by the
      // commit loses its name below.
      release_held(&p.held);
      if (p.temp_size > 0)
        records.push_back(Record{journal::kRemove, base_of(run.pending.temp(p)), 0, ""});
      if (p.on_rollback == OnRollback::kRebuild)
        records.push_back(Record{journal::kRebuild, base_of(run.pending.final_name(p)), 0, ""});
      if (p.on_rollback == OnRollback::kRemove && p.named)
        records.push_back(Record{journal::kRemove, base_of(run.pending.final_name(p)), 0, ""});
    }
    if (!apply(
            j->dir, records, [](const Record&) { return true; }, &error) ||
        (j->made && !remove_journal(j->dir, j->path, &error))) {
      reports->push_back({j->path, "rolling back: " + error +
                                       (j->made ? "; the journal is kept for the next run" : "")});
      continue;
    }
    if (!records.empty() || made_files)
      reports->push_back({j->dir, "the changes of this run were rolled back"});
  }
}

}  // namespace

bool recover_directory(const std::string& dir, std::string* error) {
  DirKey key;
  std::string ignored;
  if (!dir_key(dir, &key, &ignored)) return true;  // no directory: no journal
  if (run.journals.count(key) != 0) return true;   // this run's own
  return recover_at(dir, key, error);
}

bool enter_directory(const std::string& path, std::string* error) {
  const std::string dir = dir_of(path);
  DirKey key;
  std::string ignored;
  if (!dir_key(dir, &key, &ignored)) return true;  // the open fails on its own
  if (run.entered.count(key) != 0 || run.journals.count(key) != 0) return true;
  if (recover_at(dir, key, error)) return true;
  *error = "recovering " + join(dir, journal::kFileName) + ": " + *error;
  return false;
}

bool protect(const std::vector<Protection>& batch, std::string* error) {
  struct Grant {
    File* file;
    bool whole;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  std::vector<Grant> grants;
  std::vector<std::pair<DirJournal*, std::vector<Record>>> writes;
  std::string cause;
  for (const Protection& p : batch) {
    DirJournal* j = journal_for(dir_of(p.file->path()), error);
    if (j == nullptr) return false;
    auto w =
        std::find_if(writes.begin(), writes.end(), [j](const auto& e) { return e.first == j; });
    if (w == writes.end()) w = writes.insert(writes.end(), {j, {}});
    const std::string name = base_of(p.file->path());
    Grant g{p.file, p.rebuild, {}};
    if (p.rebuild) {
      w->second.push_back(Record{journal::kRebuild, name, 0, ""});
      // The header page too: the rebuild reads the key expression from it,
      // and a power cut may leave an overwritten header sector garbled.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kSector, p.file->original_size()));
      if (n > 0) {
        Record pre{journal::kPreImage, name, 0, std::string(n, '\0')};
        if (!p.file->read_at(0, &pre.data[0], n, &cause)) {
          *error = "read " + p.file->path() + ": " + cause;
          return false;
        }
        w->second.push_back(std::move(pre));
      }
      grants.push_back(std::move(g));
      continue;
    }
    const std::uint64_t original = p.file->original_size();
    w->second.push_back(Record{journal::kSize, name, original, ""});
    // Whole sectors below the original size, merged.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sectors;
    for (const auto& r : p.ranges) {
      std::uint64_t first = r.first / kSector * kSector;
      std::uint64_t end =
          std::min(original, (r.first + r.second + kSector - 1) / kSector * kSector);
      if (r.second > 0 && first < end) sectors.emplace_back(first, end);
    }
    std::sort(sectors.begin(), sectors.end());
    for (const auto& s : sectors) {
      if (!g.ranges.empty() && s.first <= g.ranges.back().first + g.ranges.back().second) {
        auto& last = g.ranges.back();
        last.second = std::max(last.first + last.second, s.second) - last.first;
      } else {
        g.ranges.emplace_back(s.first, s.second - s.first);
      }
    }
    for (const auto& r : g.ranges) {
      for (std::uint64_t at = r.first; at < r.first + r.second; at += journal::kMaxPreImage) {
        std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(journal::kMaxPreImage, r.first + r.second - at));
        Record pre{journal::kPreImage, name, at, std::string(n, '\0')};
        if (!p.file->read_at(at, &pre.data[0], n, &cause)) {
          *error = "read " + p.file->path() + ": " + cause;
          return false;
        }
        w->second.push_back(std::move(pre));
      }
    }
    grants.push_back(std::move(g));
  }
  // One write and one sync per journal; its name synced once.
  for (auto& w : writes) {
    DirJournal* j = w.first;
    if (!append(j, std::move(w.second), true, true, error)) return false;
    if (!j->file->sync_data(&cause)) {
      j->broken = true;
      *error = "fdatasync " + j->path + ": " + cause;
      return false;
    }
    if (!j->name_durable) {
      if (!sync_directory(j->dir, &cause)) {
        j->broken = true;
        *error = "fsync " + j->dir + ": " + cause;
        return false;
      }
      j->name_durable = true;
    }
  }
  for (const Grant& g : grants) g.file->grant(g.whole, g.ranges);
  return true;
}

namespace {

// Makes the new file `final` without a name in its directory's journal
// `j`, held by the journal until the commit names it. Null with
// `*fall_back` set when the file is to get a temporary name instead (no
// such files there, or no descriptor to hold one by); null with `*error`
// set when making it failed.
std::unique_ptr<File> make_anonymous(DirJournal* j, const std::string& final,
                                     const std::string& temp, bool* fall_back, std::string* error) {
  *fall_back = true;
  if (!anonymous_files_on() || (j->links_known && j->links == AnonymousLinks::kNone) ||
      run.held >= held_budget()) {
    return nullptr;
  }
  *fall_back = false;
  // The journal is made (its header written) with the first such file, so
  // that the commit only appends to it.
  if (!j->made && !append(j, {}, false, false, error)) return nullptr;
  std::string cause;
  bool unsupported = false;
  std::unique_ptr<File> file = File::open_anonymous(j->dir, temp, &cause, &j->dev, &unsupported);
  if (!file && unsupported) {
    j->links_known = true;
    *fall_back = true;
    return nullptr;
  }
  if (!file) {
    *error = "create " + temp + ": " + cause;
    return nullptr;
  }
  if (!j->links_known) {
    j->links = anonymous_links(*file, j->dir);
    j->links_known = true;
  }
  HeldFile held;
  if (j->links == AnonymousLinks::kNone || !file->hold(&held, &cause)) {
    *fall_back = true;
    return nullptr;
  }
  try {
    j->final_records_room += record_size(final.size() - base_start(final));
    j->final_records.reserve(j->final_records_room + 2 * kSector);
    run.pending.add(final, std::string(), j, OnRollback::kRemove, false, held);
  } catch (...) {
    release_held(&held);
    throw;
  }
  ++run.held;
  return file;
}

}  // namespace

std::unique_ptr<File> make_temporary(const std::string& final, const std::string& temp,
                                     bool replace, OnRollback on_rollback, std::string* error) {
  DirJournal* j = journal_for(dir_of(final), error);
  if (j == nullptr) return nullptr;
  try {
    PendingFiles::Entry* earlier = run.pending.find(final);
    if (earlier != nullptr && earlier->anonymous()) {
      // Made again: the earlier file (without a name) goes, and the new one
      // gets a temporary name, rolled back as the earlier one would have
      // been.
      replace = earlier->replace;
      on_rollback = earlier->on_rollback;
      abandon_temporary(final);
      earlier = nullptr;
    }
    if (earlier == nullptr && !replace && on_rollback == OnRollback::kRemove) {
      bool fall_back = false;
      std::unique_ptr<File> file = make_anonymous(j, final, temp, &fall_back, error);
      if (file || !fall_back) return file;
    }
    if (run.pending.find(final) == nullptr) {
      run.pending.add(final, temp, j, on_rollback, replace);
      // What rollback undoes, recorded before the temporary exists (not
      // synced: the commit's sync, or the first protection, makes it
      // durable; until then nothing is named).
      std::vector<Record> records;
      records.push_back(Record{journal::kRemove, base_of(temp), 0, ""});
      if (on_rollback == OnRollback::kRemove)
        records.push_back(Record{journal::kRemove, base_of(final), 0, ""});
      if (on_rollback == OnRollback::kRebuild)
        records.push_back(Record{journal::kRebuild, base_of(final), 0, ""});
      if (!append(j, std::move(records), false, false, error)) {
        abandon_temporary(final);
        return nullptr;
      }
    }
    std::string cause;
    // The new file is made only where nothing is. The name is almost always
    // free, so the create is tried first; a stale temporary (or anything
    // planted there) makes it fail with EEXIST without opening it, and is
    // then removed before the create is tried again. Either way the file is
    // made by O_EXCL | O_NOFOLLOW: no write follows a link.
    bool taken = false;
    std::unique_ptr<File> file = File::open(temp, OpenMode::kCreateNew, &cause, &j->dev, &taken);
    if (!file && taken) {
      if (!remove_if_present(temp, &cause)) {
        *error = "remove " + temp + ": " + cause;
      } else {
        file = File::open(temp, OpenMode::kCreateNew, &cause, &j->dev);
        if (!file) *error = "create " + temp + ": " + cause;
      }
    } else if (!file) {
      *error = "create " + temp + ": " + cause;
    }
    if (!file) abandon_temporary(final);
    return file;
  } catch (...) {
    abandon_temporary(final);
    throw;
  }
}

void abandon_temporary(const std::string& final) {
  PendingFiles::Entry* p = run.pending.find(final);
  if (p == nullptr) return;
  // Taking no memory: it also cleans up after a failed allocation.
  if (p->anonymous()) {
    release_held(&p->held);
    --run.held;
  } else {
    std::string ignored;
    remove_if_present(run.pending.temp_in_place(*p), &ignored);
  }
  run.pending.forget(p);
}

bool is_pending(const std::string& final) { return run.pending.find(final) != nullptr; }

std::unique_ptr<File> open_current(const std::string& final, bool* made, std::string* error) {
  PendingFiles::Entry* p = run.pending.find(final);
  *made = p != nullptr;
  if (p != nullptr && p->anonymous()) return File::open_held(p->held, final, error);
  return File::open(*made ? run.pending.temp(*p) : final,
                    *made ? OpenMode::kReadWriteMade : OpenMode::kReadWrite, error);
}

void set_held_file_budget(long files) { held_budget_set = files; }

bool end_run(bool roll_back, std::vector<EndReport>* reports) {
  struct Forget {
    ~Forget() {
      forget_run();
      forget_guards();
      forget_listed_names();
      clear_change_failure();
    }
  } forget;
  CommitEnd end = roll_back ? CommitEnd::kRollBack : commit(reports);
  if (end == CommitEnd::kRollBack) roll_back_run(reports);
  return end == CommitEnd::kDone;
}

}  // namespace dbase
