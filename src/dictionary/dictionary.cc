// The data dictionary: the opening of its four tables (creating what is
// missing), the binding of the field references, and the record operations
// (write unless the key is there, search by key, read back) on top of the
// dBASE library. The tables' descriptions are in tables.cc.
//
// Every operation works on the tables through `dfptr` and the field
// references, and on the indexes through the names they were opened under:
// the library finds an open index again by that name (i4ref), so no index
// reference is kept here.
#include "dictionary/dictionary.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dbase/short_copy.h"
#include "dictionary/names.h"
#include "platform/brk.h"
#include "platform/console.h"
#include "platform/path.h"

using dictionary_tables::FieldRef;
using dictionary_tables::kDf;
using dictionary_tables::kDfile;
using dictionary_tables::kFdef;
using dictionary_tables::kFieldRefs;
using dictionary_tables::kIfile;
using dictionary_tables::kTables;

namespace {

// The joined table and index names hold at most this many characters.
constexpr std::size_t kMaxPath = 80;

// The directory given to the last open_dbase; the index names are formed
// under it. "TMP" before any open_dbase, as the driver always passes it.
std::string dict_dir = "TMP";

// True for a table that this module opened (dfptr is 0, a possible
// reference of some other table, before that).
bool table_open[kTables] = {false, false, false, false};

// True for a table that is open and whose field references all bound.
// Writes and reads refuse a table without them rather than handing the
// library references that belong to nothing (0 before binding) or to
// another table.
bool table_bound[kTables] = {false, false, false, false};

// The table this module selected last (-1: none since the open or the
// close). Mostly still the selected one when the next search comes, so
// that the search tries its index's selection first (select_known); it is
// never taken for more than that guess.
int last_selected = -1;

// True when the table's entry in dfptr is open and now selected.
bool select_table(int table) {
  if (!table_open[table]) return false;
  if (d4select(dfptr[table]) < 0) return false;
  last_selected = table;
  return true;
}

// Copies a text field at its full width into `out` (`size` bytes: the
// field's width plus the closing NUL). A table of another layout cannot
// make the copy overrun the caller's buffer.
void copy_field(char* out, std::size_t size, std::int32_t ref) {
  const char* text = f4str(ref);
  if (text == nullptr) text = "";
  const std::size_t n = strnlen(text, size - 1);
  dbase::copy_short(out, text, n);
  out[n] = '\0';
}

void copy_text(char* out, const char* text) {
  if (out != nullptr) std::strcpy(out, text);
}

// Writes `text` cut or blank-padded to exactly `kWidth` characters at
// `out` (as "%-W.Ws" formats it, without the NUL) and returns the end. The
// key texts of every search are built this way: they are formed for every
// record written, and a formatted print costs several times more. The
// widths are the key fields' (8 to 12): the blanks go as stores of that
// fixed size, and the text by copy_short (the text and `out` are apart),
// which costs less than the calls.
// With `whole`, *whole tells whether the text fits the width uncut, and
// `length` gets the characters counted (the text's length when whole).
template <std::size_t kWidth>
char* pad_to(char* out, const char* text, bool* whole = nullptr, std::size_t* length = nullptr) {
  static_assert(kWidth >= 1 && kWidth <= 16, "a key field's width");
  const std::size_t n = strnlen(text, kWidth);
  if (n > kWidth) __builtin_unreachable();  // what strnlen promises, told the compiler
  std::memset(out, ' ', kWidth);
  dbase::copy_short(out, text, n);
  if (whole != nullptr) *whole = n < kWidth || text[kWidth] == '\0';
  if (length != nullptr) *length = n;
  return out + kWidth;
}

// Key pieces from a name kept in a buffer that may be read whole (`kSize`
// bytes, a NUL among them): the name's bytes are taken as little-endian
// words of 8, its NUL is found in them and the bytes from it on are
// replaced by blanks, so that the piece costs a few operations on two
// words instead of a measure and a padded copy.
namespace words {

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;
constexpr std::uint64_t kBlanks = 0x2020202020202020u;

inline std::uint64_t load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline void store(char* p, std::uint64_t w) { std::memcpy(p, &w, sizeof w); }

// The high bit of every byte of `w` that is 0 (and maybe of a few bytes
// above the first of them): the lowest bit set marks the first 0 exactly.
inline std::uint64_t zero_bytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// The first `n` bytes of `w` (n from 0 to 8) and blanks after them.
inline std::uint64_t blank_from(std::uint64_t w, std::size_t n) {
  const std::uint64_t keep = n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
  return (w & keep) | (kBlanks & ~keep);
}

}  // namespace words

// pad_to<kWidth> of a name in a buffer of `kSize` bytes that may all be
// read (more than kWidth): the same piece at `out`, *whole and *length.
// A buffer of kWidth + 1 bytes holds the name's NUL (the callers' buffers
// all do), so its name always fits the width uncut.
// In line: a few operations each time, fewer than a call's.
template <std::size_t kWidth, std::size_t kSize>
[[gnu::always_inline]] inline char* pad_in(char* out, const char (&text)[kSize], bool* whole,
                                           std::size_t* length) {
  static_assert(kWidth >= 8 && kWidth <= 16 && kSize > kWidth, "a key field's width in the buffer");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The first 8 bytes, and when they hold no NUL the last 8 of the width
  // (the same 8 at width 8). A NUL among the first 8 leaves blanks from it
  // on: the last 8 of the piece are then blanks, stored first, and the
  // first 8 over them.
  const std::uint64_t first = words::load(text);
  std::size_t n = kWidth;
  if (const std::uint64_t zeros = words::zero_bytes(first)) {
    n = static_cast<std::size_t>(__builtin_ctzll(zeros)) / 8;
    if (n >= 8) __builtin_unreachable();  // a byte of the first word
    if (kWidth > 8) words::store(out + kWidth - 8, words::kBlanks);
    words::store(out, words::blank_from(first, n));
  } else {
    words::store(out, first);
    if (kWidth > 8) {
      const std::uint64_t last = words::load(text + kWidth - 8);
      std::size_t kept = 8;
      if (const std::uint64_t last_zeros = words::zero_bytes(last)) {
        kept = static_cast<std::size_t>(__builtin_ctzll(last_zeros)) / 8;
        n = kWidth - 8 + kept;
      }
      words::store(out + kWidth - 8, words::blank_from(last, kept));
    }
  }
  *whole = kSize == kWidth + 1 || n < kWidth || text[kWidth] == '\0';
  *length = n;
  return out + kWidth;
#else
  return pad_to<kWidth>(out, text, whole, length);
#endif
}

// Break checking on for a scope, and back as it was after it.
class BreakCheckingOn {
 public:
  BreakCheckingOn() : saved_(brk_checking()) { brk_set_checking(1); }
  ~BreakCheckingOn() { brk_set_checking(saved_); }
  BreakCheckingOn(const BreakCheckingOn&) = delete;
  BreakCheckingOn& operator=(const BreakCheckingOn&) = delete;

 private:
  std::int16_t saved_;
};

// Takes the lock on the dictionary's directory for the rest of the run
// (close_dbase's d4close_all releases it), so that two runs never work on
// one dictionary at once. A run that finds it held says so once and waits.
// Nothing has been written yet, so an interrupt may end the wait: break
// checking is on meanwhile, and the library's I/O hook takes the break.
bool lock_dictionary(const char* path) {
  std::int16_t locked = d4lock(path, 0);
  if (locked == 1) {
    con_err("Waiting for another trellis run to finish with %s ...\n", path);
    BreakCheckingOn checking;
    locked = d4lock(path, 1);
  }
  return locked == 0;  // a failure is reported by the library
}

// The names dict_index_name formed under the current dict_dir, most asked
// first: every search asks for one of a few, so they are found again by
// their short file name alone. Emptied when dict_dir changes.
struct RecentName {
  std::string file_name;
  const char* asked;  // where the caller kept it when it was formed
  const char* joined;
};
std::vector<RecentName> recent_names;

// The dictionary's own indexes that the record operations search by, and
// their names under the current dict_dir, taken from dict_index_name on
// first use and kept, so that a search does not look its index's name up
// again. Emptied when dict_dir changes.
enum KnownIndex { kFdefNdx, kDfileNdx, kDfN1, kDfN2, kIfileN1, kIfileN2, kKnownIndexes };
const char* const kKnownIndexFiles[kKnownIndexes] = {"__FDEF.NDX", "__DFILE.NDX", "__DF.N1",
                                                     "__DF.N2",    "__IFILE.N1",  "__IFILE.N2"};
const char* known_names[kKnownIndexes] = {};

// Their references, taken from i4ref at the first search (-1 before):
// the dictionary's indexes stay open from open_dbase to the close, so a
// search selects its index without looking its name up. Forgotten by
// open_dbase and the close.
std::int16_t known_refs[kKnownIndexes] = {-1, -1, -1, -1, -1, -1};

void forget_known_refs() {
  for (std::int16_t& ref : known_refs) ref = -1;
}

// What the record buffers of __FDEF, __DF and __IFILE are known to hold
// (`known`): values that the table's last write stored there, for as long
// as nothing else can have changed them. A write then stores only the
// fields whose value differs, and the record it appends is the same byte
// for byte: the comment field is always blank, most definitions share
// their type, width or decimals with the one before, and the fields and
// tags of one datafile are written one after the other. Forgotten by
// whatever else may change a buffer: a search that did not come back
// empty (it may have read the record found), a read by record number, a
// store the library refused, a failed append, the open and the close. The
// dictionary's tables are written through these operations alone. A
// schema's definitions come several to a line, so most of them share
// their line number with the one before too.
struct HeldFdef {
  bool known = false;  // FCOM blank (no memo text pending), and these:
  char ftype = 0;
  std::int16_t fwid = 0;
  std::int16_t fdec = 0;
  std::int32_t line = 0;
};
HeldFdef held_fdef;

// The datafile's name blank-padded to 8 characters (pad_to<8>), kept and
// compared only for names of at most 8: two of them padded alike are
// stored alike into a DNAME field of any width (the tables of a dictionary
// made elsewhere may have other widths).
struct HeldDf {
  bool known = false;
  char dname[8] = {};
};
HeldDf held_df;

// The same for __IFILE, with the tag's uniqueness and its line number (the
// tags of a datafile are mostly on one line).
struct HeldIfile {
  bool known = false;
  char dname[8] = {};
  char unique = 0;
  std::int32_t line = 0;
};
HeldIfile held_ifile;

// The `known` flag of a table's held values (null: the table's values are
// not kept).
bool* held_flag(int table) {
  switch (table) {
    case kFdef:
      return &held_fdef.known;
    case kDf:
      return &held_df.known;
    case kIfile:
      return &held_ifile.known;
    default:
      return nullptr;
  }
}

void forget_held() { held_fdef.known = held_df.known = held_ifile.known = false; }

const char* known_index_name(KnownIndex index);

}  // namespace

const char* dict_index_name(const char* file_name) {
  // Each distinct name is kept for the life of the process, so the pointer
  // stays valid however many names are formed after it.
  static std::set<std::string> names;
  // Callers mostly pass the same literal each time: look for the pointer
  // first (its text still compared), then for the text.
  for (const RecentName& r : recent_names) {
    if (r.asked == file_name && std::strcmp(r.file_name.c_str(), file_name) == 0) return r.joined;
  }
  for (const RecentName& r : recent_names) {
    if (std::strcmp(r.file_name.c_str(), file_name) == 0) return r.joined;
  }
  std::string joined(dict_dir.size() + std::strlen(file_name) + 2, '\0');
  join_path(&joined[0], joined.size(), dict_dir.c_str(), file_name);
  joined.resize(std::strlen(joined.c_str()));
  const char* kept = names.insert(joined).first->c_str();
  if (recent_names.size() < 16) recent_names.push_back(RecentName{file_name, file_name, kept});
  return kept;
}

namespace {

const char* known_index_name(KnownIndex index) {
  const char* name = known_names[index];
  if (name == nullptr) name = known_names[index] = dict_index_name(kKnownIndexFiles[index]);
  return name;
}

}  // namespace

void init_dbase() { d4init(); }

std::int16_t open_dbase(const char* path) {
  trace_line(2, "open_dbase(path=%s)\n", path);
  if (dict_dir != path) {
    dict_dir = path;
    recent_names.clear();
    for (const char*& name : known_names) name = nullptr;
  }
  for (int table = 0; table < kTables; ++table) table_open[table] = table_bound[table] = false;
  last_selected = -1;
  forget_known_refs();
  forget_held();
  ::mkdir(path, 0777);  // it may exist already; a failure shows in the lock
  if (!lock_dictionary(path)) return 0;
  for (int count = 0; count < 6 && dbase_block[count].dfname[0] != '\0'; ++count) {
    DBASE_BLOCK* dbp = &dbase_block[count];
    char fpath[kMaxPath + 1];
    if (!join_path(fpath, sizeof fpath, path, dbp->dfname)) {
      // A cut name would open some other file.
      con_err("%s: path too long\n", path);
      return 0;
    }
    trace_line(3, "d4use(%s)\n", fpath);
    dfptr[count] = d4use(fpath);
    if (dfptr[count] < 0) {
      trace_line(3, "d4create(%s)\n", fpath);
      dfptr[count] = d4create(fpath, dbp->field_len, dbp->field_info, 1);
      if (dfptr[count] < 0) return 0;
    }
    if (count < kTables) table_open[count] = true;
    if (open_index_files(path, dbp) == 0) return 0;
  }
  return 1;
}

std::int16_t open_index_files(const char* path, DBASE_BLOCK* dbp) {
  trace_line(3, "open_index_files(path=%s)\n", path);
  for (int count = 1; count <= dbp->index_len; ++count) {
    const TAG* tptr = &dbp->tag_info[count - 1];
    char fpath[kMaxPath + 1];
    if (!join_path(fpath, sizeof fpath, path, tptr->name)) {
      con_err("%s: path too long\n", path);
      return 0;
    }
    trace_line(3, "i4open(%s)\n", fpath);
    if (i4open(fpath) < 0) {
      trace_line(4, "i4index(%s)\n", fpath);
      if (i4index(fpath, tptr->expression, tptr->unique, 1) < 0) return 0;
    }
  }
  return 1;
}

void init_dbf_fields() {
  trace_line(2, "init_dbf_fields()\n");
  forget_held();
  for (int table = 0; table < kTables; ++table) {
    table_bound[table] = select_table(table);
    for (const FieldRef& b : kFieldRefs[table]) {
      if (b.ref == nullptr) break;
      *b.ref = table_bound[table] ? f4ref(b.name) : -1;
      if (*b.ref < 0) table_bound[table] = false;
    }
  }
}

// Searching. Each selects its table and index, then seeks the key text.

namespace {

// Selects the table and its index `index_name`; false when either is not
// open.
bool select_index(int table, const char* index_name) {
  if (!select_table(table)) return false;
  return i4select(i4ref(index_name)) >= 0;
}

// select_index for one of the dictionary's own indexes, by its kept
// reference once it has one; *table_selected (when given) tells whether
// the table was selected. In line: every search and write makes one.
// With `guess` (a caller that mostly comes after a write into the same
// table), when the table is the one selected last, the index is selected
// first: i4select takes only an index of the selected table, and an open
// index's table is open, so its success proves the table selected, and
// the table's own selection (which would change nothing) is not made.
// When it fails, nothing has changed and both selections are made as
// always, with the library's reports.
[[gnu::always_inline]] inline bool select_known(int table, KnownIndex index, bool guess,
                                                bool* table_selected = nullptr) {
  std::int16_t& ref = known_refs[index];
  if (guess && last_selected == table && ref >= 0 && i4select(ref) >= 0) {
    if (table_selected != nullptr) *table_selected = true;
    return true;
  }
  const bool selected = select_table(table);
  if (table_selected != nullptr) *table_selected = selected;
  if (!selected) return false;
  if (ref < 0) ref = i4ref(known_index_name(index));
  return i4select(ref) >= 0;
}

// select_index for a name a caller gave: by the kept reference when it is
// the name dict_index_name gave for one of the dictionary's own indexes
// (each distinct name is kept once, so the pointer tells).
// The names are all formed first, so that the test is a comparison of
// pointers with each.
bool select_tag(int table, const char* tag) {
  for (int index = 0; index < kKnownIndexes; ++index) {
    known_index_name(static_cast<KnownIndex>(index));
  }
  for (int index = 0; index < kKnownIndexes; ++index) {
    if (tag == known_names[index]) {
      return select_known(table, static_cast<KnownIndex>(index), false);
    }
  }
  return select_index(table, tag);
}

}  // namespace

namespace {

// The search of search_def_dbf for `fname` by its key `key` (10
// characters, none a NUL, then a NUL); without `kLoad`, the record found
// is not read. The search of a write learns whether the table was selected
// (`table_selected`, when not null): nothing after the selection changes
// it, so the write that follows needs no selection of its own; it mostly
// comes after the write before, so it guesses the table still selected
// (select_known). In line: each caller forms the key its own way before
// it.
template <bool kLoad>
[[gnu::always_inline]] inline std::int16_t seek_def(const char* fname, const char* key,
                                                    bool* table_selected) {
  trace_line(5, "search_def_dbf(%s)\n", fname);
  if (!select_known(kFdef, kFdefNdx, table_selected != nullptr, table_selected)) {
    con_err("__FDEF.NDX has not been opened!\n");
    return 0;
  }
  if (!kLoad) return i4seek_has(key, 10) == 0 ? 1 : 0;  // the buffer is left as it was
  const std::int16_t rc = d4seek_str(key, 10);
  if (rc != 1) held_fdef.known = false;  // not "not found": a record may have been read
  return rc == 0 ? 1 : 0;
}

}  // namespace

std::int16_t search_def_dbf(const char* fname) {
  char key[11];
  *pad_to<10>(key, fname) = '\0';
  return seek_def<true>(fname, key, nullptr);
}

std::int16_t has_def_dbf(const char* fname) {
  char key[11];
  *pad_to<10>(key, fname) = '\0';
  return seek_def<false>(fname, key, nullptr);
}

namespace {

// has_def_name, in line for defined_field_length too.
[[gnu::always_inline]] inline std::int16_t has_counted_def(const char* fname, std::size_t length) {
  char key[11];
  std::memset(key, ' ', 10);
  dbase::copy_short(key, fname, length < 10 ? length : 10);
  key[10] = '\0';
  return seek_def<false>(fname, key, nullptr);
}

}  // namespace

std::int16_t has_def_name(const char* fname, std::size_t length) {
  return has_counted_def(fname, length);
}

// The name check of names.h that ends in the definitions' search: here, so
// that the search is in line in it. verify_identifier's check, then
// has_def_name, with their trace lines; the scan that proves the
// identifier counts it for the search.
std::size_t defined_field_length(const char* name) {
  trace_line(4, "verify_field(%s)\n", name);
  trace_line(4, "verify_identifier(%s)\n", name);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  if (*p == '\0') return 0;
  const unsigned char* end = names_detail::skip_identifier_pairs(p);
  if (*end != '\0') return 0;
  const std::size_t length = static_cast<std::size_t>(end - p);
  return has_counted_def(name, length) != 0 ? length : 0;
}

namespace {

// The search of search_dfile_dbf for `dbname` by its key `key` (the name
// padded to 9, a NUL), formed by the caller before it; *table_selected as
// for seek_def. In line in both callers.
[[gnu::always_inline]] inline std::int16_t seek_dfile(const char* dbname, const char* key,
                                                      bool* table_selected) {
  trace_line(5, "search_dfile_dbf(%s)\n", dbname);
  if (!select_known(kDfile, kDfileNdx, false, table_selected)) {
    con_err("__DFILE.NDX has not been opened!\n");
    return 0;
  }
  return d4seek_str(key, 9) == 0 ? 1 : 0;
}

}  // namespace

std::int16_t search_dfile_dbf(const char* dbname) {
  char key[10];
  *pad_to<9>(key, dbname) = '\0';
  return seek_dfile(dbname, key, nullptr);
}

namespace {

// The search of search_df_dbf and search_ifile_dbf once the trace line is
// out and the index selection tried (`selected`): the message for an index
// not open (`not_open`, naming `tag`), or the seek; with `walk`, the index
// is sought in a copy of its entries (i4seek_copy). A key the writes
// padded comes with its `length` (kMeasured: the seek measures it).
constexpr std::size_t kMeasured = static_cast<std::size_t>(-1);

std::int16_t seek_selected(bool selected, const char* not_open, const char* tag,
                           const char* search_str, bool walk, bool* held,
                           std::size_t length = kMeasured) {
  if (!selected) {
    con_err(not_open, tag);
    return 0;
  }
  if (walk) i4seek_copy();
  const std::int16_t rc =
      length == kMeasured ? d4seek_str(search_str) : d4seek_str(search_str, length);
  if (rc != 1) *held = false;  // a record may have been read
  return rc == 0 ? 1 : 0;
}

constexpr char kDfNotOpen[] = "%s has not been opened!\n";
constexpr char kIfileNotOpen[] = "%s jhas not been opened!\n";

std::int16_t seek_df(const char* tag, const char* search_str, bool walk) {
  trace_line(5, "search_df_dbf(%s)\n", search_str);
  return seek_selected(select_tag(kDf, tag), kDfNotOpen, tag, search_str, walk, &held_df.known);
}

std::int16_t seek_ifile(const char* tag, const char* search_str, bool walk) {
  trace_line(5, "search_ifile_dbf(%s)\n", search_str);
  return seek_selected(select_tag(kIfile, tag), kIfileNotOpen, tag, search_str, walk,
                       &held_ifile.known);
}

// search_df_dbf and search_ifile_dbf in one of the table's own indexes
// (the writes' duplicate tests by name in N1, the creation walk by
// position in N2): selected by its kept reference at once, not first found
// among the known names as a caller's tag is. In line, each for its index.
[[gnu::always_inline]] inline std::int16_t seek_df_known(KnownIndex index, const char* search_str,
                                                         bool walk, bool* table_selected = nullptr,
                                                         std::size_t length = kMeasured) {
  trace_line(5, "search_df_dbf(%s)\n", search_str);
  // The index's name is wanted for the message alone.
  if (!select_known(kDf, index, false, table_selected)) {
    con_err(kDfNotOpen, known_index_name(index));
    return 0;
  }
  return seek_selected(true, kDfNotOpen, nullptr, search_str, walk, &held_df.known, length);
}

[[gnu::always_inline]] inline std::int16_t seek_ifile_known(KnownIndex index,
                                                            const char* search_str, bool walk,
                                                            bool* table_selected = nullptr,
                                                            std::size_t length = kMeasured) {
  trace_line(5, "search_ifile_dbf(%s)\n", search_str);
  if (!select_known(kIfile, index, table_selected != nullptr, table_selected)) {
    con_err(kIfileNotOpen, known_index_name(index));
    return 0;
  }
  return seek_selected(true, kIfileNotOpen, nullptr, search_str, walk, &held_ifile.known, length);
}

}  // namespace

std::int16_t search_df_dbf(const char* tag, const char* search_str) {
  return seek_df(tag, search_str, false);
}

std::int16_t search_ifile_dbf(const char* tag, const char* search_str) {
  return seek_ifile(tag, search_str, false);
}

std::int16_t walk_df_dbf(const char* tag, const char* search_str) {
  return seek_df(tag, search_str, true);
}

std::int16_t walk_ifile_dbf(const char* tag, const char* search_str) {
  return seek_ifile(tag, search_str, true);
}

std::int16_t walk_df_by_position(const char* search_str) {
  return seek_df_known(kDfN2, search_str, true);
}

std::int16_t walk_ifile_by_position(const char* search_str) {
  return seek_ifile_known(kIfileN2, search_str, true);
}

namespace {

// f4r_str of a key text that pad_to counted: its length when it fitted
// the key uncut (`whole`), measured by the store otherwise. The store's
// answer: 0 when stored.
inline std::int16_t store_text(std::int32_t ref, const char* text, bool whole, std::size_t length) {
  return whole ? f4r_str(ref, text, length) : f4r_str(ref, text);
}

// The datafile name of a __DF or __IFILE write, `key` its search key
// (the name padded to 8 first): stored unless the record buffer is known
// (`known`) to hold the same name already (`held`, kept only for a name
// that fitted the 8 uncut). 0 when stored or already there, else the
// store's answer.
inline std::int16_t store_dname(std::int32_t ref, bool known, const char* held, const char* key,
                                const char* dbname, bool whole, std::size_t length) {
  if (known && whole && std::memcmp(held, key, 8) == 0) return 0;
  return store_text(ref, dbname, whole, length);
}

}  // namespace

// Writing. The duplicate search selects the table; when the key is not
// found the record buffer of that table is filled and appended, the table
// still selected (the search tells whether it could be; when it could not,
// the write tries again, and fails as the search did). Every field gets
// the new value, stored or already held (see HeldFdef), so nothing of
// another record is carried over. A number the field cannot hold is
// refused by the library, which then fails the d4append: that is the 0
// returned. The stores' answers (0, or nonzero for a refusal) are or-ed
// together: the values are held when the result is 0.

namespace {

// The append that ends a write whose stores `*known` describes: 1, or 0
// with the held values forgotten, since the buffer may no longer hold them.
[[gnu::always_inline]] inline std::int16_t append_held(bool* known) {
  if (d4append() < 0) {
    *known = false;
    return 0;
  }
  return 1;
}

// Every value of a definition after its name, into a buffer that is not
// known to hold any of them (the comment blank): the stores' answers or-ed.
// Out of line: the writes mostly find the buffer known.
[[gnu::noinline]] int store_fdef_values(char ftype, std::int16_t fwid, std::int16_t fdec,
                                        std::int32_t line) {
  int refused = f4r_char(fdef_FTYPE, ftype);
  refused |= f4r_int(fdef_FWID, fwid);
  refused |= f4r_int(fdef_FDEC, fdec);
  refused |= f4r_str(fdef_FCOM, "");
  refused |= f4r_long(fdef_LINE, line);
  return refused;
}

// write_def_dbf once the trace line is out and the key of `fname` formed
// (`key`, with what was counted of the name: `whole`, `length`). In line
// for each of the two writes.
[[gnu::always_inline]] inline std::int16_t write_def_keyed(const char* fname, const char* key,
                                                           bool whole, std::size_t length,
                                                           char ftype, std::int16_t fwid,
                                                           std::int16_t fdec, std::int32_t line) {
  bool selected = false;
  if (seek_def<true>(fname, key, &selected)) {
    con_out("WARNING!  Not unique field %s at line %ld\n", fname, static_cast<long>(line));
    return 1;
  }
  if (!table_bound[kFdef] || (!selected && !select_table(kFdef))) return 0;
  // The comment is never stored: FCOM holds a block number of the memo
  // file, and text put into it would be read as a bogus block number.
  HeldFdef& held = held_fdef;
  int refused = store_text(fdef_FNAME, fname, whole, length);
  if (held.known) {
    if (held.ftype != ftype) refused |= f4r_char(fdef_FTYPE, ftype);
    if (held.fwid != fwid) refused |= f4r_int(fdef_FWID, fwid);
    if (held.fdec != fdec) refused |= f4r_int(fdef_FDEC, fdec);
    if (held.line != line) refused |= f4r_long(fdef_LINE, line);
  } else {
    refused |= store_fdef_values(ftype, fwid, fdec, line);
  }
  held = {refused == 0, ftype, fwid, fdec, line};
  return append_held(&held.known);
}

}  // namespace

std::int16_t write_def_dbf(const char* fname, char ftype, std::int16_t fwid, std::int16_t fdec,
                           const char* memo, std::int32_t line) {
  trace_line(4, "write_def_dbf()\n");
  (void)memo;  // never stored (see write_def_keyed)
  char key[11];
  bool whole = false;
  std::size_t length = 0;
  *pad_to<10>(key, fname, &whole, &length) = '\0';
  return write_def_keyed(fname, key, whole, length, ftype, fwid, fdec, line);
}

std::int16_t write_def_field(const char (&fname)[11], char ftype, std::int16_t fwid,
                             std::int16_t fdec, std::int32_t line) {
  trace_line(4, "write_def_dbf()\n");
  char key[11];
  bool whole = false;
  std::size_t length = 0;
  *pad_in<10>(key, fname, &whole, &length) = '\0';
  return write_def_keyed(fname, key, whole, length, ftype, fwid, fdec, line);
}

std::int16_t write_dfile_dbf(const char* dbname, std::int32_t line, std::int16_t priority) {
  trace_line(4, "write_dfile_dbf()\n");
  char key[10];
  bool whole = false;
  std::size_t length = 0;
  *pad_to<9>(key, dbname, &whole, &length) = '\0';
  bool selected = false;
  if (seek_dfile(dbname, key, &selected)) {
    con_out("WARNING!  Not unique datafile %s at line %ld\n", dbname, static_cast<long>(line));
    return 1;
  }
  if (!table_bound[kDfile] || (!selected && !select_table(kDfile))) return 0;
  store_text(dfile_DNAME, dbname, whole, length);
  f4r_int(dfile_PRIOR, priority);
  f4r_long(dfile_LINE, line);
  return d4append() < 0 ? 0 : 1;
}

namespace {

// write_df_dbf once the trace line is out and the search key formed
// (`sstr`: the datafile name padded to 8, the field name padded to 10, a
// NUL), with what was counted of the names. In line for each of the two
// writes.
[[gnu::always_inline]] inline std::int16_t write_df_keyed(
    const char* sstr, const char* dbname, bool whole_dbname, std::size_t dbname_length,
    const char* fname, bool whole_fname, std::size_t fname_length, std::int32_t line,
    std::int16_t priority) {
  bool selected = false;
  if (seek_df_known(kDfN1, sstr, false, &selected, 18)) {
    con_out("WARNING!  Not unique data field %s at line %ld\n", fname, static_cast<long>(line));
    return 1;
  }
  if (!table_bound[kDf] || (!selected && !select_table(kDf))) return 0;
  HeldDf& held = held_df;
  int refused =
      store_dname(df_DNAME, held.known, held.dname, sstr, dbname, whole_dbname, dbname_length);
  refused |= store_text(df_FNAME, fname, whole_fname, fname_length);
  refused |= f4r_int(df_PRIOR, priority);
  held.known = refused == 0 && whole_dbname;
  std::memcpy(held.dname, sstr, sizeof held.dname);
  return append_held(&held.known);
}

}  // namespace

std::int16_t write_df_dbf(const char* dbname, const char* fname, std::int32_t line,
                          std::int16_t priority) {
  trace_line(4, "write_df_dbf()\n");
  char sstr[19];
  bool whole_dbname, whole_fname;
  std::size_t dbname_length, fname_length;
  *pad_to<10>(pad_to<8>(sstr, dbname, &whole_dbname, &dbname_length), fname, &whole_fname,
              &fname_length) = '\0';
  return write_df_keyed(sstr, dbname, whole_dbname, dbname_length, fname, whole_fname, fname_length,
                        line, priority);
}

std::int16_t write_df_field(const char (&dbname)[9], const char* fname, std::size_t fname_length,
                            std::int32_t line, std::int16_t priority) {
  trace_line(4, "write_df_dbf()\n");
  char sstr[19];
  bool whole_dbname;
  std::size_t dbname_length;
  char* at = pad_in<8>(sstr, dbname, &whole_dbname, &dbname_length);
  std::memset(at, ' ', 10);
  dbase::copy_short(at, fname, fname_length < 10 ? fname_length : 10);
  sstr[18] = '\0';
  // Counted, the name is stored by its length even when it is cut.
  return write_df_keyed(sstr, dbname, whole_dbname, dbname_length, fname, true, fname_length, line,
                        priority);
}

namespace {

// write_ifile_dbf once the trace line is out and the search key formed
// (`sstr`: the datafile name padded to 8, the tag name padded to 12, a
// NUL), with what was counted of the names. In line for each of the two
// writes.
[[gnu::always_inline]] inline std::int16_t write_ifile_keyed(
    const char* sstr, const char* dbname, bool whole_dbname, std::size_t dbname_length,
    const char* iname, bool whole_iname, std::size_t iname_length, char unique, const char* key,
    std::int32_t line, std::int16_t priority) {
  bool selected = false;
  if (seek_ifile_known(kIfileN1, sstr, false, &selected, 20)) {
    con_out("WARNING!  Not unique indexfile %s at line %ld\n", iname, static_cast<long>(line));
    return 1;
  }
  if (!table_bound[kIfile] || (!selected && !select_table(kIfile))) return 0;
  HeldIfile& held = held_ifile;
  int refused =
      store_dname(ifile_DNAME, held.known, held.dname, sstr, dbname, whole_dbname, dbname_length);
  refused |= store_text(ifile_INAME, iname, whole_iname, iname_length);
  if (!held.known || held.unique != unique) refused |= f4r_char(ifile_UNIQUE, unique);
  refused |= f4r_str(ifile_KEY, key);
  refused |= f4r_int(ifile_PRIOR, priority);
  if (!held.known || held.line != line) refused |= f4r_long(ifile_LINE, line);
  held.known = refused == 0 && whole_dbname;
  std::memcpy(held.dname, sstr, sizeof held.dname);
  held.unique = unique;
  held.line = line;
  return append_held(&held.known);
}

}  // namespace

std::int16_t write_ifile_dbf(const char* dbname, const char* iname, char unique, const char* key,
                             std::int32_t line, std::int16_t priority) {
  trace_line(4, "write_ifile_dbf()\n");
  char sstr[21];
  bool whole_dbname, whole_iname;
  std::size_t dbname_length, iname_length;
  *pad_to<12>(pad_to<8>(sstr, dbname, &whole_dbname, &dbname_length), iname, &whole_iname,
              &iname_length) = '\0';
  return write_ifile_keyed(sstr, dbname, whole_dbname, dbname_length, iname, whole_iname,
                           iname_length, unique, key, line, priority);
}

std::int16_t write_ifile_field(const char (&dbname)[9], const char (&iname)[13], char unique,
                               const char* key, std::int32_t line, std::int16_t priority) {
  trace_line(4, "write_ifile_dbf()\n");
  char sstr[21];
  bool whole_dbname, whole_iname;
  std::size_t dbname_length, iname_length;
  *pad_in<12>(pad_in<8>(sstr, dbname, &whole_dbname, &dbname_length), iname, &whole_iname,
              &iname_length) = '\0';
  return write_ifile_keyed(sstr, dbname, whole_dbname, dbname_length, iname, whole_iname,
                           iname_length, unique, key, line, priority);
}

// Reading. read_code -1 takes the record that the table's last search left
// in its buffer; any other value is a record number. The values are read
// into locals first, so that the level-5 trace line shows what the record
// held (or the empty values) even for outputs the caller passed as null;
// below that level a value no output takes is not read (the creation walk
// reads one or two fields of every record it finds), and a text goes
// straight into its output. Reading a bound field has no effect of its own.

namespace {

// Positions the table for a read; false when there is no such record or
// the table is not usable.
inline bool position(int table, std::int32_t read_code) {
  if (!table_bound[table]) return false;
  if (read_code == -1) return true;
  if (bool* held = held_flag(table)) *held = false;
  return select_table(table) && d4go(read_code) == 0;
}

// Where a text value is read: into the caller's output `out` when the
// trace does not show it (`all` false), else into the trace's `local`,
// which is copied out at the end (copy_out).
inline char* text_target(char* out, char* local, bool all) {
  return out != nullptr && !all ? out : local;
}

// The end of a read: an output whose value went elsewhere gets it (or the
// empty text) from the local.
inline void copy_out(char* out, const char* at, const char* local) {
  if (at != out) copy_text(out, local);
}

}  // namespace

std::int16_t read_def_dbf(std::int32_t read_code, char* fname, char* ftype, std::int16_t* fwid,
                          std::int16_t* fdec, char* memo, std::int32_t* line) {
  trace_line(4, "read_def_dbf(%ld)\n", static_cast<long>(read_code));
  char v_fname[11] = "";
  char* fname_at = v_fname;
  char v_ftype = ' ';
  std::int16_t v_fwid = 0, v_fdec = 0;
  std::int32_t v_line = -1;
  std::int16_t r_code = 0;
  if (position(kFdef, read_code)) {
    const bool all = trace_on(5);
    fname_at = text_target(fname, v_fname, all);
    if (all || fname != nullptr) copy_field(fname_at, sizeof v_fname, fdef_FNAME);
    if (all || ftype != nullptr) v_ftype = f4char(fdef_FTYPE);
    if (all || fwid != nullptr) v_fwid = f4int(fdef_FWID);
    if (all || fdec != nullptr) v_fdec = f4int(fdef_FDEC);
    if (all || line != nullptr) v_line = f4long(fdef_LINE);
    r_code = 1;
  }
  copy_out(fname, fname_at, v_fname);
  if (ftype != nullptr) *ftype = v_ftype;
  if (fwid != nullptr) *fwid = v_fwid;
  if (fdec != nullptr) *fdec = v_fdec;
  copy_text(memo, "");  // FCOM is not read
  if (line != nullptr) *line = v_line;
  trace_line(5, "r_code=%d, fname=%s, ftype=%c, fwid=%d, \nfdec=%d, memo=%s, line=%ld\n", r_code,
             v_fname, v_ftype, v_fwid, v_fdec, "", static_cast<long>(v_line));
  return r_code;
}

std::int16_t read_dfile_dbf(std::int32_t read_code, char* dbname, std::int32_t* line,
                            std::int16_t* priority) {
  trace_line(4, "read_dfile_dbf(%ld)\n", static_cast<long>(read_code));
  char v_dbname[9] = "";
  char* dbname_at = v_dbname;
  std::int32_t v_line = -1;
  std::int16_t v_priority = -1;
  std::int16_t r_code = 0;
  if (position(kDfile, read_code)) {
    const bool all = trace_on(5);
    dbname_at = text_target(dbname, v_dbname, all);
    if (all || dbname != nullptr) copy_field(dbname_at, sizeof v_dbname, dfile_DNAME);
    if (all || line != nullptr) v_line = f4long(dfile_LINE);
    if (all || priority != nullptr) v_priority = f4int(dfile_PRIOR);
    r_code = 1;
  }
  copy_out(dbname, dbname_at, v_dbname);
  if (line != nullptr) *line = v_line;
  if (priority != nullptr) *priority = v_priority;
  trace_line(5, "r_code=%d, dbname=%s, line=%ld, priority=%d\n", r_code, v_dbname,
             static_cast<long>(v_line), v_priority);
  return r_code;
}

std::int16_t read_df_dbf(std::int32_t read_code, char* dbname, char* fname,
                         std::int16_t* priority) {
  trace_line(4, "read_df_dbf(%ld)\n", static_cast<long>(read_code));
  char v_dbname[9] = "";
  char v_fname[11] = "";
  char* dbname_at = v_dbname;
  char* fname_at = v_fname;
  std::int16_t v_priority = -1;
  std::int16_t r_code = 0;
  if (position(kDf, read_code)) {
    const bool all = trace_on(5);
    dbname_at = text_target(dbname, v_dbname, all);
    fname_at = text_target(fname, v_fname, all);
    if (all || dbname != nullptr) copy_field(dbname_at, sizeof v_dbname, df_DNAME);
    if (all || fname != nullptr) copy_field(fname_at, sizeof v_fname, df_FNAME);
    if (all || priority != nullptr) v_priority = f4int(df_PRIOR);
    r_code = 1;
  }
  copy_out(dbname, dbname_at, v_dbname);
  copy_out(fname, fname_at, v_fname);
  if (priority != nullptr) *priority = v_priority;
  trace_line(5, "r_code=%d, dbname=%s, fname=%s, priority=%d\n", r_code, v_dbname, v_fname,
             v_priority);
  return r_code;
}

std::int16_t read_ifile_dbf(std::int32_t read_code, char* dbname, char* iname, char* unique,
                            char* key, std::int32_t* line, std::int16_t* priority) {
  trace_line(4, "read_ifile_dbf(%ld)\n", static_cast<long>(read_code));
  char v_dbname[9] = "";
  char v_iname[13] = "";
  char v_unique = ' ';
  char v_key[81] = "";
  char* dbname_at = v_dbname;
  char* iname_at = v_iname;
  char* key_at = v_key;
  std::int32_t v_line = -1;
  std::int16_t v_priority = -1;
  std::int16_t r_code = 0;
  if (position(kIfile, read_code)) {
    const bool all = trace_on(5);
    dbname_at = text_target(dbname, v_dbname, all);
    iname_at = text_target(iname, v_iname, all);
    key_at = text_target(key, v_key, all);
    if (all || dbname != nullptr) copy_field(dbname_at, sizeof v_dbname, ifile_DNAME);
    if (all || iname != nullptr) copy_field(iname_at, sizeof v_iname, ifile_INAME);
    if (all || unique != nullptr) v_unique = f4char(ifile_UNIQUE);
    if (all || key != nullptr) copy_field(key_at, sizeof v_key, ifile_KEY);
    if (all || line != nullptr) v_line = f4long(ifile_LINE);
    if (all || priority != nullptr) v_priority = f4int(ifile_PRIOR);
    r_code = 1;
  }
  copy_out(dbname, dbname_at, v_dbname);
  copy_out(iname, iname_at, v_iname);
  if (unique != nullptr) *unique = v_unique;
  copy_out(key, key_at, v_key);
  if (line != nullptr) *line = v_line;
  if (priority != nullptr) *priority = v_priority;
  trace_line(5, "r_code=%d, dbname=%s, iname=%s, unique=%d,\nkey=%s, line=%ld, priority=%d\n",
             r_code, v_dbname, v_iname, v_unique, v_key, static_cast<long>(v_line), v_priority);
  return r_code;
}

namespace {

// Closes everything; back to the state before open_dbase, so that nothing
// is taken for open after the close (and a later open_dbase starts
// afresh). The result of d4close_all.
std::int16_t close_all() {
  std::int16_t rc = d4close_all();
  for (std::int16_t& ref : dfptr) ref = 0;
  for (bool& open : table_open) open = false;
  for (bool& bound : table_bound) bound = false;
  last_selected = -1;
  forget_known_refs();
  forget_held();
  return rc;
}

}  // namespace

void close_dbase() {
  trace_line(2, "close_dbase()\n");
  close_all();
}

std::int16_t finish_dbase() { return close_all() == 0 ? 1 : 0; }
