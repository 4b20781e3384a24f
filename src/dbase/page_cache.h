// The page cache of an .NDX file: a bounded set of 512-byte pages held in
// memory for the B-tree (ndx.h), read from its file on a miss and written
// back when given up (clock replacement) or at write_dirty(). The cache
// knows page numbers and bytes only; what a page holds, and whether a page
// read from the file is sound, is the B-tree's (the check given to the
// constructor). It never takes memory for a lookup that hits, and after
// reserve_free() a miss takes none either.
#ifndef TRELLIS_DBASE_PAGE_CACHE_H_
#define TRELLIS_DBASE_PAGE_CACHE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbase/file_io.h"
#include "dbase/ndx_format.h"

namespace dbase {

class PageCache {
 public:
  // Pages the cache holds at most unless told other (4 MiB).
  static constexpr std::size_t kDefaultPages = 8192;

  // 520 bytes, aligned to eight: a page then spans nine cache lines
  // wherever it starts (as one aligned to a line and padded to 576 bytes
  // does), its bookkeeping mostly in the line of the key count, which every
  // search reads anyway, and a cache of them takes a tenth less memory.
  struct alignas(8) Page {
    std::uint32_t number = 0;
    bool dirty = false;
    bool referenced = false;  // used since the clock hand last passed
    unsigned char bytes[ndx::kPageSize];
  };

  // Checks (and may tidy) a page just read from the file; false with
  // `*error` set refuses it.
  using LoadCheck =
      std::function<bool(std::uint32_t number, unsigned char* bytes, std::string* error)>;

  // REQUIRES: `file` outlives the cache.
  PageCache(File* file, LoadCheck check);

  // The cached page `number`, read from the file when `load` and not cached
  // (a page about to be overwritten whole is not read). Null on a failed
  // read, check or write-back, with `*error` set. The pointer is valid
  // until the next call that reaches the cache.
  Page* get(std::uint32_t number, bool load, std::string* error) {
    // A page the direct table finds is taken here; the rest, out of line.
    const std::uint32_t entry = slot_of_.direct_entry(number);
    if (entry != 0) {
      Page& page = slots_[entry - 1];
      touch(&page);
      return &page;
    }
    return lookup(number, load, error);
  }
  // A page that get() gave since epoch() last changed, used again without
  // the lookup: marked used, as a hit marks it.
  static void touch(Page* page) {
    // Written only when it changes: a hit then leaves the line clean.
    if (!page->referenced) page->referenced = true;
  }
  // Changes whenever a cached page may leave its slot (a page given up for
  // another, the cache shrunk): while it stays the same, every pointer that
  // get() returned still holds the page it held.
  std::uint64_t epoch() const { return epoch_; }

  // Limits the cache to `pages` pages (at least 8); dirty pages beyond the
  // limit are written out.
  bool set_limit(std::size_t pages, std::string* error);
  // Free slots, made now, for `pages` more pages than the cache holds (up
  // to its limit), so that the misses that follow take no memory.
  void reserve_free(std::size_t pages) {
    // Mostly there already: the slots are made out of line.
    if (slots_.size() < std::min(used_slots_ + pages, limit_)) add_free(pages);
  }
  // Has page numbers below `pages` looked up by a direct table (see
  // SlotMap); grows it at least twofold when it grows.
  void cover(std::size_t pages) {
    if (pages > slot_of_.direct_size()) grow_cover(pages);
  }
  // Writes every dirty page, in page order. Takes no memory.
  bool write_dirty(std::string* error);

  // A write-back failed: the file's pages on disk are not what the cache
  // held.
  bool write_failed() const { return write_failed_; }
  // Pages held now.
  std::size_t used() const { return used_slots_; }

 private:
  static constexpr std::size_t kPageSize = ndx::kPageSize;

  // The cache's slots, in chunks of a few pages that keep their address as
  // it grows: a slot is found by one small table of chunks (that stays in
  // the CPU's cache), where a deque of pages this size keeps a pointer per
  // page. The chunks are cut from blocks that double in size up to
  // kMaxBlockChunks chunks (a small index takes little memory, a large one
  // few allocations, each below the size the C heap maps on its own), and a
  // new block's memory is made ready at once: one call then stands for the
  // page faults that its first touches would take one 4 KiB page at a time.
  class PageStore {
   public:
    PageStore() = default;
    PageStore(const PageStore&) = delete;
    PageStore& operator=(const PageStore&) = delete;
    ~PageStore();
    std::size_t size() const { return size_; }
    Page& operator[](std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }
    const Page& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
    Page& back() { return (*this)[size_ - 1]; }
    // Adds a fresh slot; a failed allocation leaves the store as it was.
    void emplace_back();
    void pop_back();

   private:
    static constexpr std::size_t kChunk = 16;
    static constexpr std::size_t kMaxBlockChunks = 8;  // 128 pages, 72 KiB
    struct Block {
      Page* pages;
      std::size_t chunks;
    };
    // A new block after the last, its chunks added to chunks_.
    void add_block();
    std::vector<Page*> chunks_;  // every chunk of every block, in order
    std::vector<Block> blocks_;
    std::size_t size_ = 0;
  };

  // Page number -> cache slot. Pages below direct_size() are looked up in
  // a table indexed by page number (4 bytes a page, the slot plus one, 0
  // for a page not cached), made for files of at most kDirectPages pages;
  // the others by open addressing with linear probing in a table of at
  // least twice the pages it may have to hold, so that a lookup is one
  // probe into one array (page 0, never cached, marks a free cell). Both
  // grow with the file and the slots (cover(), add_slot()), so that a small
  // index costs no table made for the largest cache; while the direct table
  // covers the file, the hashed one stays at its first size.
  class SlotMap {
   public:
    // The direct table covers at most this many pages (128 KiB).
    static constexpr std::size_t kDirectPages = 4 * kDefaultPages;
    // Empties the map, with room for `pages` pages.
    void reset(std::size_t pages);
    // Room for `pages` pages, keeping the entries; a failed allocation
    // leaves the map as it was.
    void make_room(std::size_t pages);
    // Has the direct table cover pages below `pages` (at most
    // kDirectPages), keeping the entries; a failed allocation leaves the
    // map as it was.
    void cover(std::size_t pages);
    std::size_t direct_size() const { return direct_.size(); }
    // A page below direct_size(): its slot plus one, 0 when it is not
    // cached. 0 for the others.
    std::uint32_t direct_entry(std::uint32_t page) const {
      return page < direct_.size() ? direct_[page] : 0;
    }
    bool find(std::uint32_t page, std::uint32_t* slot) const {
      if (page < direct_.size()) {
        *slot = direct_[page] - 1;
        return direct_[page] != 0;
      }
      return find_hashed(page, slot);
    }
    void put(std::uint32_t page, std::uint32_t slot);
    void erase(std::uint32_t page);
    // Pages held in the hashed table.
    std::size_t hashed() const { return hashed_; }

   private:
    bool find_hashed(std::uint32_t page, std::uint32_t* slot) const;
    void put_hashed(std::uint32_t page, std::uint32_t slot);
    std::vector<std::uint32_t> direct_;
    std::size_t home(std::uint32_t page) const {
      return static_cast<std::size_t>((page * 0x9E3779B1u) >> shift_) & mask_;
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cells_;
    std::size_t mask_ = 0;
    int shift_ = 32;
    std::size_t hashed_ = 0;
  };

  // get() for a page the direct table does not find.
  Page* lookup(std::uint32_t number, bool load, std::string* error);
  Page* miss(std::uint32_t number, bool load, std::string* error);
  bool write_out(Page& page, std::string* error);
  bool shrink(std::size_t pages, std::string* error);
  // A new free slot at the end of slots_, with room in slot_of_ and
  // flush_order_ for it (taken first). The hashed table has room for the
  // pages it holds and one for each free slot, and for every slot once the
  // cache is full (a page given up may be a directly mapped one, its
  // successor a hashed one): a miss then never needs more.
  void add_slot();
  // reserve_free() and cover() when they have work to do.
  void add_free(std::size_t pages);
  void grow_cover(std::size_t pages);

  File* file_;
  LoadCheck check_;
  std::size_t limit_ = kDefaultPages;
  bool write_failed_ = false;
  PageStore slots_;  // pages keep their address as it grows
  // Slots [0, used_slots_) are in use (or hold a page that failed to
  // load); the rest were made ahead by reserve_free() and are free.
  std::size_t used_slots_ = 0;
  // Room for the dirty pages' numbers, one per slot, so that write_dirty()
  // can write them in page order without taking memory.
  std::vector<std::uint32_t> flush_order_;
  SlotMap slot_of_;
  std::size_t hand_ = 0;  // the clock hand over slots_
  std::uint64_t epoch_ = 0;
};

}  // namespace dbase

#endif  // TRELLIS_DBASE_PAGE_CACHE_H_
