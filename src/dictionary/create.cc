// Creation of the databases that the dictionary describes: for every
// datafile recorded in __DFILE, in record order, its table with the fields
// in position order (from __DF, completed from __FDEF) and one index file
// per tag (from __IFILE), all built through the dBASE library.
//
// One DBASE_BLOCK serves the whole walk. Its arrays always end in one
// all-zero spare entry, and index_len counts every tag that holds an
// allocated expression, also while fetch_indexes is still filling them, so
// free_dbp_items releases each expression exactly once wherever a walk ends.
#include "dictionary/create.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/path.h"

namespace {

// Joined names are formed in buffers of this size (80 characters).
constexpr std::size_t kPathSize = 81;
// A key expression at the full width of KEY (80) and its NUL.
constexpr std::size_t kExpressionSize = 81;
// Positions are 16-bit counts; a list stops there.
constexpr int kMaxEntries = INT16_MAX;
// The entries a FIELD or TAG array first has room for (the spare one
// included); it doubles when a list outgrows it, so that a usual datafile
// takes one allocation per array rather than one per entry.
constexpr std::size_t kFirstRoom = 16;

// Makes room for entry `index` of the array at `*array` (`*room` entries)
// and zeroes that entry. False when the array could not grow; it stays as
// it was.
template <typename Entry>
bool room_for(Entry** array, std::size_t* room, std::size_t index) {
  if (index >= *room) {
    const std::size_t wanted = *room * 2;
    auto* grown = static_cast<Entry*>(std::realloc(*array, sizeof(Entry) * wanted));
    if (grown == nullptr) return false;
    *array = grown;
    *room = wanted;
  }
  std::memset(&(*array)[index], 0, sizeof(Entry));
  return true;
}

// Sets the position of `key`, as position_key formed it for the same
// name, to `cnt` (1 to kMaxEntries: five characters at most), so that a
// walk over the positions forms the name's part once.
void set_position(char* key, int cnt) {
  char* p = key + 13;
  do {
    *--p = static_cast<char>('0' + cnt % 10);
    cnt /= 10;
  } while (cnt != 0);
  while (p > key + 8) *--p = ' ';
}

// Releases the block when a Control-Break escape leaves the walk halfway.
class BlockGuard {
 public:
  explicit BlockGuard(DBASE_BLOCK* dbp) : dbp_(dbp) {}
  BlockGuard(const BlockGuard&) = delete;
  BlockGuard& operator=(const BlockGuard&) = delete;
  ~BlockGuard() { release(); }
  void release() {
    if (dbp_ == nullptr) return;
    free_dbp_items(dbp_);
    std::free(dbp_);
    dbp_ = nullptr;
  }

 private:
  DBASE_BLOCK* dbp_;
};

// Creates one datafile's table and index files from the filled block.
// Returns 0 when the table could not be created (the walk ends) or an index
// failed (the walk goes on); 1 otherwise. The directory is made before the
// walk's first table (it may exist already); *dir_made records that.
std::int16_t build_datafile(const char* path, DBASE_BLOCK* dbp, bool* stop, bool* dir_made) {
  char fpath[kPathSize];
  bool joined = join_path(fpath, sizeof fpath, path, dbp->dfname);
  trace_line(3, "d4create(%s)\n", fpath);
  if (!*dir_made) {
    ::mkdir(path, 0777);
    *dir_made = true;
  }
  if (!joined || d4create(fpath, dbp->field_len, dbp->field_info, 1) < 0) {
    con_err("Error creating dbase file: %s\n", fpath);
    *stop = true;
    return 0;
  }
  std::int16_t result = 1;
  for (std::int16_t i = 0; i < dbp->index_len; ++i) {
    const TAG& tag = dbp->tag_info[i];
    joined = join_path(fpath, sizeof fpath, path, tag.name);
    std::int16_t ref = -1;
    if (joined) ref = i4index(fpath, tag.expression, tag.unique, 1);
    if (ref < 0) {
      // The remaining tags of this datafile are skipped.
      con_err("Error creating index file: %s\n", fpath);
      result = 0;
      break;
    }
    i4close(ref);
  }
  d4close();
  return result;
}

}  // namespace

void position_key(char* out, std::size_t size, const char* dfname, int cnt) {
  // As snprintf("%-8.8s%5d") would, without the formatted print: the key is
  // formed for every field and tag of every datafile.
  char key[8 + 16];
  std::size_t n = strnlen(dfname, 8);
  std::memcpy(key, dfname, n);
  std::memset(key + n, ' ', 8 - n);
  char digits[16];
  std::size_t d = 0;
  unsigned long v =
      cnt < 0 ? 0ul - static_cast<unsigned long>(cnt) : static_cast<unsigned long>(cnt);
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (cnt < 0) digits[d++] = '-';
  n = 8;
  for (std::size_t pad = d; pad < 5; ++pad) key[n++] = ' ';
  while (d > 0) key[n++] = digits[--d];
  if (size == 0) return;
  n = std::min(n, size - 1);
  std::memcpy(out, key, n);
  out[n] = '\0';
}

std::int16_t create_database(const char* path) {
  trace_line(2, "create_database()\n");
  auto* dbp = static_cast<DBASE_BLOCK*>(std::malloc(sizeof(DBASE_BLOCK)));
  if (dbp == nullptr) {
    con_err("Unable to allocate memory\n");
    return 0;
  }
  std::memset(dbp, 0, sizeof *dbp);
  BlockGuard guard(dbp);

  std::int16_t result = 1;
  bool dir_made = false;
  for (std::int32_t read_code = 1;; ++read_code) {
    if (read_dfile_dbf(read_code, dbp->dfname, nullptr, nullptr) != 1) break;
    if (fetch_fields(dbp) == 0 || fetch_indexes(dbp) == 0) {
      result = 0;
      break;
    }
    bool stop = false;
    if (build_datafile(path, dbp, &stop, &dir_made) == 0) result = 0;
    if (stop) break;
    free_dbp_items(dbp);
  }
  guard.release();
  con_err("Create Proecess completed!\n");
  return result;
}

std::int16_t fetch_fields(DBASE_BLOCK* dbp) {
  trace_line(3, "fetch_fields()\n");
  dbp->field_len = 0;
  std::size_t room = kFirstRoom;
  dbp->field_info = static_cast<FIELD*>(std::malloc(sizeof(FIELD) * room));
  if (dbp->field_info == nullptr) {
    con_err("Unable to allocate FIELD memory\n");
    return 0;
  }
  std::memset(dbp->field_info, 0, sizeof(FIELD));
  char sstr[32];
  position_key(sstr, sizeof sstr, dbp->dfname, 1);
  for (int cnt = 1;; ++cnt) {
    FIELD* fptr = &dbp->field_info[cnt - 1];
    if (cnt > 1 && cnt <= kMaxEntries) set_position(sstr, cnt);
    // The first missing position ends the list; positions after a gap are
    // not looked at.
    if (cnt > kMaxEntries || walk_df_by_position(sstr) != 1) {
      std::memset(fptr, 0, sizeof *fptr);
      dbp->field_len = static_cast<std::int16_t>(cnt - 1);
      return 1;
    }
    read_df_dbf(-1, nullptr, fptr->name, nullptr);
    if (search_def_dbf(fptr->name) != 1) {
      con_err("Unknown field name %s in datafile %s\n", fptr->name, dbp->dfname);
      return 0;
    }
    read_def_dbf(-1, nullptr, &fptr->type, &fptr->width, &fptr->decimals, nullptr, nullptr);
    if (!room_for(&dbp->field_info, &room, static_cast<std::size_t>(cnt))) {
      // The array as it was stays with the block.
      con_err("Unable to allocate FIELD memory\n");
      return 0;
    }
  }
}

std::int16_t fetch_indexes(DBASE_BLOCK* dbp) {
  trace_line(3, "fetch_indexes()\n");
  dbp->index_len = 0;
  std::size_t room = kFirstRoom;
  dbp->tag_info = static_cast<TAG*>(std::malloc(sizeof(TAG) * room));
  if (dbp->tag_info == nullptr) {
    con_err("Unable to allocate TAG memory\n");
    return 0;
  }
  std::memset(dbp->tag_info, 0, sizeof(TAG));
  char sstr[32];
  position_key(sstr, sizeof sstr, dbp->dfname, 1);
  for (int cnt = 1;; ++cnt) {
    TAG* tptr = &dbp->tag_info[cnt - 1];
    if (cnt > 1 && cnt <= kMaxEntries) set_position(sstr, cnt);
    if (cnt > kMaxEntries || walk_ifile_by_position(sstr) != 1) {
      std::memset(tptr, 0, sizeof *tptr);
      dbp->index_len = static_cast<std::int16_t>(cnt - 1);
      return 1;
    }
    tptr->expression = static_cast<char*>(std::malloc(kExpressionSize));
    if (tptr->expression == nullptr) {
      con_err("Unable to allocate TAG EXPRESSION memory\n");
      return 0;
    }
    // From here on the tag is counted, so that free_dbp_items releases its
    // expression whatever happens next.
    dbp->index_len = static_cast<std::int16_t>(cnt);
    char unique = 0;
    read_ifile_dbf(-1, nullptr, tptr->name, &unique, tptr->expression, nullptr, nullptr);
    tptr->unique = static_cast<unsigned char>(unique);
    if (!room_for(&dbp->tag_info, &room, static_cast<std::size_t>(cnt))) {
      con_err("Unable to allocate TAG memory\n");
      return 0;
    }
  }
}

void free_dbp_items(DBASE_BLOCK* dbp) {
  if (dbp->field_info != nullptr) {
    std::free(dbp->field_info);
    dbp->field_info = nullptr;
  }
  dbp->field_len = 0;
  if (dbp->tag_info != nullptr) {
    for (std::int16_t i = 0; i < dbp->index_len; ++i) std::free(dbp->tag_info[i].expression);
    std::free(dbp->tag_info);
    dbp->tag_info = nullptr;
  }
  dbp->index_len = 0;
}
