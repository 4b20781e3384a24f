// One .NDX index file: a B-tree of fixed-length keys, each with the record
// number it indexes, in 512-byte pages (layout in ndx_format.h). Keys are
// ordered by their bytes (character keys) or as doubles (numeric keys),
// equal keys by record number. The file knows nothing of tables or key
// expressions; the i4 calls (i4.cc) give it key bytes.
//
// Pages are kept in a bounded cache (page_cache.h) and written back when
// given up or at flush(). Before the first change after opening, the header is written
// with the "unfinished changes" mark set; flush() writes every dirty page
// and then clears the mark, so a file left by a killed process can be
// recognised (marked()) and rebuilt by its owner.
#ifndef TRELLIS_DBASE_NDX_H_
#define TRELLIS_DBASE_NDX_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbase/file_io.h"
#include "dbase/key_order.h"
#include "dbase/ndx_format.h"
#include "dbase/page_cache.h"

namespace dbase {

struct NdxLayout {
  int key_length = 0;  // 1..100; 8 for numeric keys
  bool numeric = false;
  bool unique = false;
  std::string expression;  // stored in the header, at most kMaxExpression bytes
};

class NdxFile {
 public:
  // Pages the cache holds at most (4 MiB).
  static constexpr std::size_t kDefaultCachePages = PageCache::kDefaultPages;

  // Creates an index file with an empty root leaf. With `replace` false an
  // existing file is refused; with it true one is overwritten (temporary
  // files). Null on failure with `*error` set.
  static std::unique_ptr<NdxFile> create(const std::string& path, const NdxLayout& layout,
                                         bool replace, std::string* error);
  // The same in a new, empty file already made.
  static std::unique_ptr<NdxFile> create(std::unique_ptr<File> file, const NdxLayout& layout,
                                         std::string* error);

  // Opens an existing index file and checks its header and its whole tree
  // (page numbers, key counts, order, no page reached twice), so that a
  // damaged file is refused here rather than met later. Nothing is written.
  // Null on failure with `*error` set to the cause. A file that carries the
  // unfinished-changes mark is opened for its header alone (opened_marked()):
  // its tree may be half-written, so every other operation on it fails.
  // `made`: a file this run made (under its temporary name), not guarded.
  static std::unique_ptr<NdxFile> open(const std::string& path, std::string* error,
                                       bool made = false);
  // The same on a file already opened.
  static std::unique_ptr<NdxFile> open(std::unique_ptr<File> file, std::string* error);

  // Closes without flushing: unflushed changes are lost, and a file changed
  // since it was opened keeps its mark.
  ~NdxFile();

  const NdxLayout& layout() const { return layout_; }
  const std::string& path() const { return file_->path(); }
  // The file carried the unfinished-changes mark when it was opened.
  bool opened_marked() const { return opened_marked_; }
  // The file, for the journal's cover of a guarded one (file_io.h).
  File* file() { return file_.get(); }

  // Limits the cache to `pages` pages (at least 8). Dirty pages beyond the
  // limit are written out.
  bool set_cache_pages(std::size_t pages, std::string* error);

  // Adds `key` (key_length bytes) for record `recno`. A unique index keeps
  // the key it already has and ignores the new one. Records are expected in
  // ascending order, as a table's appends give them. A failed insert (or
  // one left by an exception) leaves the file refusing further use, with
  // its unfinished-changes mark, so that its owner rebuilds it. In line
  // (below): the insert that its preparation made ready to append to a
  // leaf with room (most of them) is settled where it is called.
  inline bool insert(const char* key, std::uint32_t recno, std::string* error);

  // Makes ready everything that inserting `key` for `recno` next may take
  // memory for: the pages of its descent (and of a unique index's search)
  // in the cache, and free cache slots for the pages its splits may add.
  // Changes nothing in the index; may fail (false with `*error`, or
  // std::bad_alloc). The insert that follows at once then takes no memory
  // and can fail only by a failed read or write. It is that insert when it
  // passes the same `key` pointer and `recno` with no other call on the
  // file between, and the bytes at `key` must then be those prepared. In
  // line (below): a key that goes after the last entry of the kept leaf
  // (keys appended in order, most of them) is settled where it is called.
  inline bool prepare_insert(const char* key, std::uint32_t recno, std::string* error);

  // Finds the first entry, in index order, whose key begins with the
  // `length` bytes of `key` (character keys, 0 <= length <= key_length; 0
  // matches every key), or equals the 8-byte double `key` (numeric keys,
  // `length` 8), skipping entries for records above `max_recno`. Returns 1
  // and sets `*recno` when found, 0 when not, -1 on error. In line (below):
  // a whole character key sought just after the entry the kept leaf's last
  // search ended at (keys sought in order, most of them) is settled where
  // it is called.
  inline int seek(const char* key, int length, std::uint32_t* recno, std::string* error,
                  std::uint32_t max_recno = UINT32_MAX);

  // True when the entry (key, recno) is present; for a unique index, when
  // the key is present with any record number not above `recno`.
  int contains(const char* key, std::uint32_t recno, std::string* error);

  // Visits every entry in index order; stops early when `visit` returns
  // false. False on error.
  bool walk(const std::function<bool(const char* key, std::uint32_t recno)>& visit,
            std::string* error);

  // Writes every dirty page, then the header without the mark.
  bool flush(std::string* error);

  // Statistics for tests.
  std::uint32_t page_count() const { return page_count_; }
  std::uint32_t root() const { return root_; }
  // The greatest record number indexed (known unless opened marked).
  std::uint32_t max_recno() const { return max_recno_; }
  std::size_t cached_pages() const { return cache_.used(); }

 private:
  using Page = PageCache::Page;
  struct Split;
  struct Cursor;

  // No valid tree comes near this depth (a page holds at least two keys); a
  // deeper descent means pages that point back up.
  static constexpr int kMaxDepth = 40;
  // No sum of the file's shape count and the cache's epoch (see Descent).
  static constexpr std::uint64_t kNoPath = UINT64_MAX;

  // The path of the last descent that an insert may follow: each page from
  // the root to the leaf with the position taken in it (the entry a new one
  // goes before), the page's cache slot, and at the leaf's parent the slot of
  // the leaf left of the one taken (append_to_left_leaf). A seek by a
  // descent of its own that found no entry of its whole key makes one (the
  // dictionary searches for each key before it appends it), prepare_insert()
  // another (or follows the seek's), and the insert follows that: one full
  // descent per key instead of three. A seek or preparation settled in line
  // along the kept path keeps the path alone (see prepare_insert()). It
  // holds while `changes` is the file's change count; its slot pointers
  // while the cache's epoch is `cache_epoch`.
  struct Descent {
    struct Step {
      std::uint32_t number;
      std::uint32_t pos;
      Page* page;
      Page* left;  // the leaf's parent with pos > 0 (prepare_insert()); may be null or stale
    };
    bool valid = false;
    // Made by a seek that met no equal key: the same positions for every
    // record number.
    bool any_recno = false;
    // The steps are a whole path from the root, made while the file's shape
    // count was `shape`. Until that changes, its interior steps are where a
    // later key goes too when it lies between the path's bounds (the entries
    // before and at the position of steps `low` and `high`, see
    // within_bounds()), or between entries of its leaf, and only the leaf is
    // searched again. A split of the leaf after its last entry carries the
    // path over to the new leaf (split_after_leaf()).
    bool path = false;
    std::uint64_t shape = 0;
    int low = -1;   // the deepest interior step with pos > 0, or -1
    int high = -1;  // the deepest interior step with pos < its count, or -1
    std::uint32_t recno = 0;
    int depth = 0;  // steps in `steps`, the last a leaf
    std::uint64_t changes = 0;
    std::uint64_t cache_epoch = 0;
    // `shape` plus `cache_epoch` while `path` is set and has two steps or
    // more, else kNoPath (note_path()): the two counts only grow, so that
    // their sum is the file's and the cache's only while both are.
    std::uint64_t holds_at = kNoPath;
    // A descent reaches step kMaxDepth at the deepest (it refuses a deeper
    // one before it writes a step).
    Step steps[kMaxDepth + 1];
    // The key, and zeros after it: only its key_length bytes are ever
    // written, so that it is copied into an entry with the padding at once.
    unsigned char key[ndx::kMaxKeyLength] = {};
  };

  NdxFile(std::unique_ptr<File> file, NdxLayout layout);

  // insert(), prepare_insert() and seek() where their in-line parts do not
  // settle them: every case, as those parts would settle theirs too.
  [[gnu::noinline]] bool insert_general(const char* key, std::uint32_t recno, std::string* error);
  [[gnu::noinline]] bool prepare_general(const char* key, std::uint32_t recno, std::string* error);
  [[gnu::noinline]] int seek_general(const char* key, int length, std::uint32_t* recno,
                                     std::string* error, std::uint32_t max_recno);
  // Marks the file refusing further use (broken_), the in-line parts too.
  void set_broken() {
    broken_ = true;
    quick_seek_ = false;
    quick_insert_ = false;
  }

  int entry_size() const { return entry_size_; }
  int compare(const unsigned char* a, const unsigned char* b, int length) const;
  int compare_entry(const unsigned char* a_key, std::uint32_t a_recno, const unsigned char* b_key,
                    std::uint32_t b_recno) const;

  void header_bytes(unsigned char* out, std::uint32_t mark) const;
  bool write_header(std::uint32_t mark, std::string* error);
  bool mark_changed(std::string* error);
  bool mark_first_change(std::string* error);  // mark_changed() when the mark is not yet set

  // The cached page `number` (see PageCache::get), refused when it is
  // beyond the file.
  Page* slot_for(std::uint32_t number, bool load, std::string* error);
  // The last descent when it went where inserting `key` for `recno` goes,
  // in the tree as it is now; else null.
  const Descent* known_path(const unsigned char* key, std::uint32_t recno) const;
  // Page `number`, which the last descent reached through `*remembered`:
  // that pointer when the cache has given no page up since, else looked up.
  Page* path_page(std::uint32_t number, Page* remembered, std::string* error);
  // Looks up the left child of the leaf's parent (the page
  // append_to_left_leaf() may fill) on the kept path of `depth` steps, the
  // last a leaf, and keeps it in the parent's step. Interior pages above
  // take no entry there, so theirs are not looked up.
  bool prepare_left_leaf(int depth, std::string* error);
  // Whether the insert along the kept path of `depth` steps may reach that
  // left leaf: its entry goes at the front of the leaf taken. Where the
  // path's pages all hold, no other page needs looking up.
  bool left_leaf_wanted(int depth) const;
  // Whether the kept path's interior steps are where `key` goes too: a
  // seek's of its first `length` bytes (`seeking`) or an insert's (see
  // Descent).
  bool within_bounds(const unsigned char* key, int length, bool seeking) const;
  // The kept path was made in the tree and the cache as they are (its
  // shape count and epoch) and reaches a leaf below the root.
  bool path_holds() const { return descent_.holds_at == shape_ + cache_.epoch(); }
  // Sets the kept path's holds_at after a change of its path, shape,
  // epoch or depth.
  void note_path() {
    Descent& d = descent_;
    d.holds_at = d.path && d.depth >= 2 ? d.shape + d.cache_epoch : kNoPath;
  }
  // within_bounds()'s two tests: the key is above the path's lower bound
  // (or, for an insert, equal to it), below its upper bound.
  bool above_low(const unsigned char* key, int length, bool seeking) const;
  bool below_high(const unsigned char* key, int length) const;
  // Checks a node page just read (check_node) and zeroes its bytes after
  // the content.
  bool load_check(std::uint32_t number, unsigned char* page, std::string* error) const;
  // The cached page, valid until the next call that reaches the cache.
  const unsigned char* page_at(std::uint32_t number, std::string* error);
  bool read_page(std::uint32_t number, unsigned char* out, std::string* error);
  bool write_page(std::uint32_t number, const unsigned char* in, std::string* error);
  bool check_node(std::uint32_t number, const unsigned char* page, std::string* error) const;
  std::uint32_t allocate_page();
  bool write_node(std::uint32_t number, const unsigned char* entries, std::uint32_t keys, bool leaf,
                  std::string* error);

  std::uint32_t insert_position(const unsigned char* page, const unsigned char* key,
                                std::uint32_t recno, bool leaf) const;
  bool append_to_left_leaf(std::uint32_t number, std::uint32_t pos, const unsigned char* key,
                           std::uint32_t recno, const Descent* known, int depth, bool* done,
                           std::string* error);
  bool insert_tree(const unsigned char* key, std::uint32_t recno, std::string* error);
  // The end of a preparation that reached its leaf (`d.depth` set): the
  // descent is kept for the insert of `key` and `recno`, and the cache has
  // room for the pages its splits may add.
  void keep_prepared(Descent& d, const unsigned char* key, std::uint32_t recno);
  // keep_prepared()'s note in the descent `d`: it is kept for the insert
  // of `key` and `recno`, its key copied.
  void keep_for_insert(Descent& d, const unsigned char* key, std::uint32_t recno) {
    d.valid = true;
    d.any_recno = false;
    d.recno = recno;
    d.changes = changes_;
    copy_key_bytes(d.key, key, static_cast<std::size_t>(layout_.key_length));
  }
  // The room keep_prepared() makes in the cache for the kept descent's
  // splits: free slots for the pages they may add, one per level and a new
  // root (a full cache takes them by giving pages up, which takes no
  // memory), and the direct map grown ahead of the file (doubling), so that
  // those pages are found by page number too. May throw std::bad_alloc.
  void room_for_splits() {
    const std::size_t levels = static_cast<std::size_t>(descent_.depth) - 1;
    cache_.reserve_free(levels + 2);
    cache_.cover(static_cast<std::size_t>(page_count_) + levels + 2);
    room_made_at_ = page_count_ + cache_.used();
  }
  // room_for_splits() out of line, made again for prepare_insert() when the
  // file or the cache has grown since it was last made (room_made_at_).
  [[gnu::noinline]] void make_room();
  // prepare_insert() where the kept descent does not serve as it is
  // (`known`: it went where the key goes, but the cache has changed since).
  [[gnu::noinline]] bool prepare_descent(const unsigned char* key, std::uint32_t recno, bool known,
                                         std::string* error);
  // insert_tree() from the root down (insert_into()), and a new root when
  // the root splits: where no kept descent serves, or a page splits.
  [[gnu::noinline]] bool insert_through(const unsigned char* key, std::uint32_t recno,
                                        const Descent* known, std::string* error);
  // The insert along the kept descent `known` when it splits no page, in
  // one pass over its steps; `*done` unset when it would split one.
  bool insert_along(const Descent& known, const unsigned char* key, std::uint32_t recno, bool* done,
                    std::string* error);
  // insert_along() where the leaf is full: the split of a leaf that the new
  // entry goes after the last of, whose parent has room, done along the
  // kept descent; `*done` unset for any other.
  [[gnu::noinline]] bool split_after_leaf(const Descent& known, std::uint32_t recno, bool* done,
                                          std::string* error);
  bool insert_into(std::uint32_t number, const unsigned char* key, std::uint32_t recno, int depth,
                   const Descent* known, Split* split, std::string* error);
  bool check_tree(std::string* error);
  bool check_subtree(std::uint32_t number, int depth, const unsigned char* low,
                     const unsigned char* high, std::vector<bool>* seen, int* leaf_depth,
                     std::vector<unsigned char>* last_key, bool* have_last, std::string* error);

  // With `remember`, a descent for a whole character key is kept in
  // descent_ for the insert that may follow.
  bool seek_cursor(const unsigned char* key, int length, Cursor* cursor, std::string* error,
                   bool remember = false);
  // With the kept path holding, the interior step below the root that a
  // seek of `key` may start from instead of the root (see ndx.cc), the
  // position taken there and whether the key there equals the key; else
  // step 0.
  struct Restart {
    int step = 0;
    std::uint32_t pos = 0;
    bool equal = false;
  };
  Restart restart_step(const unsigned char* key, int length) const;
  // seek() from where the kept path's leaf left it (`pos` in the leaf, or
  // past its end), out of line: most seeks settle in the leaf.
  [[gnu::noinline]] int seek_kept_on(const unsigned char* key, int length, std::uint32_t pos,
                                     bool past_end, std::uint32_t* recno, std::string* error,
                                     std::uint32_t max_recno);
  // seek() by a descent of its own (remembered for what follows).
  [[gnu::noinline]] int seek_descent(const unsigned char* key, int length, std::uint32_t* recno,
                                     std::string* error, std::uint32_t max_recno);
  // seek()'s scan from the cursor's entry on, for one whose key begins
  // with `key` and whose record is not above `max_recno`.
  int seek_on(Cursor* cursor, const unsigned char* key, int length, std::uint32_t* recno,
              std::string* error, std::uint32_t max_recno);
  std::uint32_t first_not_below(const unsigned char* page, const unsigned char* key, int length,
                                bool* equal) const;
  // The same in a page of `n` entries (n > 0) whose last key compared
  // with `key` as `last` does.
  std::uint32_t first_not_below(const unsigned char* page, std::uint32_t n, int last,
                                const unsigned char* key, int length, bool* equal) const;
  // The same among entries `pos` to `end` of a page, where the entry at
  // `end` is not below `key` (it compared as `at_end` does).
  std::uint32_t first_not_below_in(const unsigned char* page, std::uint32_t pos, std::uint32_t end,
                                   int at_end, const unsigned char* key, int length,
                                   bool* equal) const;
  // The same in a page of `n` entries (n > 0), searched from entry `hint`
  // (or the last, when beyond it) on: the entry after it first when it is
  // below the key.
  std::uint32_t first_not_below_from(const unsigned char* page, std::uint32_t n, std::uint32_t hint,
                                     const unsigned char* key, int length, bool* equal) const;
  bool next_entry(Cursor* cursor, std::string* error);

  std::unique_ptr<File> file_;
  NdxLayout layout_;
  int entry_size_;
  int keys_per_page_;
  std::uint32_t root_ = 1;
  std::uint32_t page_count_ = 2;
  bool opened_marked_ = false;
  std::uint32_t max_recno_ = 0;
  bool marked_ = false;  // the mark is on disk and not yet cleared
  bool broken_ = false;  // a write failed; the file keeps its mark
  // Whether seek() (character keys), and prepare_insert() and insert()
  // (character keys of an index that is not unique), may settle a call in
  // line. Cleared when the file comes to refuse further use: by
  // set_broken(), and by a failed flush() (the one write-back that leaves
  // the cache's epoch as it was; every other one changes it, which the in-line
  // parts test, so that a failed write-back is met by the general paths'
  // test of broken()).
  bool quick_seek_ = false;
  bool quick_insert_ = false;
  // See prepared_epoch_ (here, in the room the flags above leave).
  bool prepared_held_ = false;
  // After a failed write (of the header or of a page the cache gave back)
  // the file refuses further use and keeps its mark.
  bool broken() const { return broken_ || cache_.write_failed(); }
  // Counts the inserts, so that a kept descent is known to be of the tree
  // as it is.
  std::uint64_t changes_ = 0;
  // Counts the inserts that may change an interior page (all but those
  // that only add an entry to a leaf with room), so that a kept path's
  // interior steps are known to hold.
  std::uint64_t shape_ = 0;
  // The last descent, held in the file's object: no allocation of its own
  // for each index opened or made.
  Descent descent_;
  // The key that the last prepare_insert() made the descent ready for, as
  // its caller passed it, or null (set only when it succeeded). The insert
  // that follows at once with the same key and record finds the descent
  // still for that record, made since the last change (no seek nor other
  // preparation came between), and then takes it as made for its key
  // without comparing the key's bytes again: its caller passes the bytes
  // it prepared.
  const unsigned char* prepared_key_ = nullptr;
  // For a unique index: the preparation's seek found the key, with the
  // cache at `prepared_epoch_` just after it. While the cache keeps that
  // epoch, the seek's pages are all cached and the tree is as it was, so
  // the insert takes its answer instead of seeking again.
  std::uint64_t prepared_epoch_ = 0;
  // The insert that the last preparation made ready to append to the end
  // of the kept leaf, which has room: its key pointer, record number and
  // leaf, made while the file's mark was set. It holds while the cache
  // keeps `epoch` (the leaf in its slot, marked used) and no insert, flush
  // or change of the cache's size came since (each clears `key`): the leaf
  // then holds what the preparation saw, and the insert writes the entry
  // after its last without a test of its own.
  struct Ready {
    const unsigned char* key = nullptr;
    std::uint32_t recno = 0;
    std::uint64_t epoch = 0;
    Page* leaf = nullptr;
  };
  Ready ready_;
  // The file's page count plus the cache's pages in use when a preparation
  // last made room in the cache for an insert's splits (reserve_free(),
  // cover(); SIZE_MAX when none did, or the cache's size changed since).
  // Both only grow, and the room wanted grows only with the tree's depth,
  // so that while the sum stays the same the room is still there.
  std::size_t room_made_at_ = SIZE_MAX;
  PageCache cache_;  // after file_, which it reads and writes
};

// The in-line parts of the three calls every append and search of the
// dictionary makes. Each settles the common case with the tests and the
// writes its general path makes for it, and leaves every other case, before
// changing anything, to that path. While the kept path holds, its leaf
// step's page is the one it names (no page has left its slot) and a leaf
// below the root (only a change of the tree's shape makes a leaf anything
// else), so that neither is tested again here, as the general paths do.

[[gnu::always_inline]] inline bool NdxFile::insert(const char* key, std::uint32_t recno,
                                                   std::string* error) {
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  Ready& r = ready_;
  if (k != r.key || recno != r.recno || cache_.epoch() != r.epoch)
    return insert_general(key, recno, error);
  // As insert_along() does for an entry after the last of a leaf with room,
  // the mark set: the entry, its key's padding zero, and the count.
  // What the writes need is read first: they are to bytes, which the
  // compiler takes for any object's.
  Page* const leaf = r.leaf;
  const int entry_size = entry_size_;
  const auto length = static_cast<std::size_t>(layout_.key_length);
  r.key = nullptr;
  ++changes_;
  if (recno > max_recno_) max_recno_ = recno;
  unsigned char* bytes = leaf->bytes;
  const std::uint32_t n = ndx::node_count(bytes);
  unsigned char* at = ndx::entry_at(bytes, entry_size, n);
  put_u32(at + ndx::kEntryChild, 0);
  put_u32(at + ndx::kEntryRecno, recno);
  put_u32(at + entry_size - 4, 0);
  copy_key_bytes(at + ndx::kEntryKey, k, length);
  put_u32(bytes + ndx::kNodeCount, n + 1);
  leaf->dirty = true;
  return true;
}

[[gnu::always_inline]] inline bool NdxFile::prepare_insert(const char* key, std::uint32_t recno,
                                                           std::string* error) {
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  Descent& d = descent_;
  if (quick_insert_ && marked_ && path_holds()) {
    // The entry goes after the last of the kept path's leaf and below the
    // path's upper bound: at the leaf's end, as prepare_general() finds it.
    // When the leaf has room, the insert that follows takes it from ready_,
    // and the descent is kept as a path alone (its leaf's position for the
    // next search), not for an insert, which no insert but that one follows
    // without another preparation. A full leaf splits: the descent is kept
    // for the insert as prepare_general() keeps it (keep_prepared()).
    if (page_count_ + cache_.used() != room_made_at_) make_room();
    Descent::Step& leaf = d.steps[d.depth - 1];
    Page* slot = leaf.page;
    const unsigned char* bytes = slot->bytes;
    const std::uint32_t n = ndx::node_count(bytes);
    const int length = layout_.key_length;
    if (n > 0) {
      const unsigned char* last = ndx::entry_at(bytes, entry_size_, n - 1);
      const int c = compare_key_bytes(ndx::entry_key(last), k, length);
      if ((c < 0 || (c == 0 && ndx::entry_recno(last) <= recno)) &&
          (d.high < 0 ||
           compare_key_bytes(ndx::entry_key(ndx::entry_at(d.steps[d.high].page->bytes, entry_size_,
                                                          d.steps[d.high].pos)),
                             k, length) > 0)) {
        leaf.pos = n;
        leaf.left = nullptr;
        if (n < static_cast<std::uint32_t>(keys_per_page_)) {
          d.valid = false;
          prepared_key_ = nullptr;
          ready_ = {k, recno, d.cache_epoch, slot};
        } else {
          keep_for_insert(d, k, recno);
          prepared_key_ = k;
          ready_.key = nullptr;
        }
        return true;
      }
    }
  }
  return prepare_general(key, recno, error);
}

[[gnu::always_inline]] inline int NdxFile::seek(const char* key, int length, std::uint32_t* recno,
                                                std::string* error, std::uint32_t max_recno) {
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  Descent& d = descent_;
  if (quick_seek_ && length == layout_.key_length && path_holds()) {
    // The kept leaf's entry where its last search ended is below the key,
    // and the next is not (or there is none, in the last leaf): the entry
    // found is that next one, as seek_general() finds it. The path is kept
    // with that position in its leaf; a preparation of the key finds its
    // place from there (prepare_insert()), so that the descent is not kept
    // for an insert of the key as well.
    Descent::Step& leaf = d.steps[d.depth - 1];
    const Page* slot = leaf.page;
    const unsigned char* page = slot->bytes;
    const std::uint32_t n = ndx::node_count(page);
    if (n > 0) {
      const std::uint32_t at = leaf.pos < n - 1 ? leaf.pos : n - 1;
      const unsigned char* e = ndx::entry_at(page, entry_size_, at);
      if (compare_key_bytes(ndx::entry_key(e), k, length) < 0) {
        const std::uint32_t next = at + 1;
        int c = 1;
        if (next < n) {
          e += entry_size_;
          c = compare_key_bytes(ndx::entry_key(e), k, length);
        }
        if (next < n ? c > 0 : d.high < 0) {
          leaf.pos = next;
          leaf.left = nullptr;
          d.valid = false;
          return 0;
        }
        if (c == 0 && ndx::entry_recno(e) <= max_recno) {
          leaf.pos = next;
          leaf.left = nullptr;
          d.valid = false;
          *recno = ndx::entry_recno(e);
          return 1;
        }
      }
    }
  }
  return seek_general(key, length, recno, error, max_recno);
}

}  // namespace dbase

#endif  // TRELLIS_DBASE_NDX_H_
