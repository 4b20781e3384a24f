// The page cache's slots, its page-number map and the clock that chooses
// the page to give up.
#include "dbase/page_cache.h"

#include <sys/mman.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace dbase {

namespace {

// Asks the kernel to fault a range in as written to, in one call (Linux
// 5.14 on; older kernels refuse the advice, which changes nothing).
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif

}  // namespace

PageCache::PageCache(File* file, LoadCheck check) : file_(file), check_(std::move(check)) {
  slot_of_.reset(0);
}

void PageCache::SlotMap::reset(std::size_t pages) {
  std::size_t size = 16;
  int bits = 4;
  while (size < 2 * pages) {
    size *= 2;
    ++bits;
  }
  cells_.assign(size, {0, 0});
  mask_ = size - 1;
  shift_ = 32 - bits;
  hashed_ = 0;
  std::fill(direct_.begin(), direct_.end(), 0u);
}

void PageCache::SlotMap::cover(std::size_t pages) {
  pages = std::min(pages, kDirectPages);
  if (pages <= direct_.size()) return;
  // Both tables are made before either changes.
  std::vector<std::uint32_t> direct(pages, 0);
  std::copy(direct_.begin(), direct_.end(), direct.begin());
  SlotMap rest;
  rest.cells_.assign(cells_.size(), {0, 0});
  rest.mask_ = mask_;
  rest.shift_ = shift_;
  for (const auto& cell : cells_) {
    if (cell.first == 0) continue;
    if (cell.first < pages) {
      direct[cell.first] = cell.second + 1;
    } else {
      rest.put_hashed(cell.first, cell.second);
    }
  }
  direct_.swap(direct);
  cells_.swap(rest.cells_);
  hashed_ = rest.hashed_;
}

PageCache::PageStore::~PageStore() {
  for (const Block& block : blocks_) ::operator delete(block.pages);
}

void PageCache::PageStore::add_block() {
  // Each block as large as all before it (the first one chunk), up to
  // kMaxBlockChunks chunks.
  const std::size_t chunks = std::max<std::size_t>(1, std::min(kMaxBlockChunks, chunks_.size()));
  // Room in both tables first: a failed allocation leaves the store as it
  // was.
  chunks_.reserve(chunks_.size() + chunks);
  blocks_.reserve(blocks_.size() + 1);
  const std::size_t bytes = chunks * kChunk * sizeof(Page);
  auto* pages = static_cast<Page*>(::operator new(bytes));
  blocks_.push_back({pages, chunks});
  for (std::size_t c = 0; c < chunks; ++c) chunks_.push_back(pages + c * kChunk);
  // The whole 4 KiB pages that the block covers, faulted in as written to
  // (their contents kept). An advice the kernel does not know leaves them
  // to be faulted in as they are touched. Not the first block: its few
  // pages are mostly heap memory that an index closed just before gave
  // back (a -CREATE makes thousands of one-page indexes one after another),
  // already there, and the call would cost more than their faults.
  if (blocks_.size() == 1) return;
  constexpr std::uintptr_t kMemoryPage = 4096;
  const auto from = reinterpret_cast<std::uintptr_t>(pages) & ~(kMemoryPage - 1);
  const auto to = reinterpret_cast<std::uintptr_t>(pages) + bytes;
  madvise(reinterpret_cast<void*>(from), to - from, kPopulateWrite);
}

void PageCache::PageStore::emplace_back() {
  if (size_ == chunks_.size() * kChunk) add_block();
  // The bookkeeping alone: a page's bytes are written whole (read from the
  // file, or made by the B-tree) before anything reads them.
  ::new (static_cast<void*>(&(*this)[size_])) Page;
  ++size_;
}

void PageCache::PageStore::pop_back() {
  --size_;
  // A block no slot uses is given back, but the last one is kept for the
  // slots that may come again (a cache shrunk then grown would otherwise
  // allocate at every step).
  while (blocks_.size() >= 2) {
    const std::size_t last = blocks_.back().chunks;
    const std::size_t before = blocks_[blocks_.size() - 2].chunks;
    if (size_ > (chunks_.size() - last - before) * kChunk) break;
    ::operator delete(blocks_.back().pages);
    blocks_.pop_back();
    chunks_.resize(chunks_.size() - last);
  }
}

void PageCache::SlotMap::make_room(std::size_t pages) {
  if (2 * pages <= cells_.size()) return;
  SlotMap bigger;
  bigger.reset(pages);
  for (const auto& cell : cells_) {
    if (cell.first != 0) bigger.put_hashed(cell.first, cell.second);
  }
  cells_.swap(bigger.cells_);
  mask_ = bigger.mask_;
  shift_ = bigger.shift_;
  hashed_ = bigger.hashed_;
}

void PageCache::add_slot() {
  // The map and the flush order get their room first: a failed allocation
  // leaves the cache as it was.
  std::size_t slots = slots_.size() + 1;
  slot_of_.make_room(slots >= limit_ ? slots : slot_of_.hashed() + (slots - used_slots_));
  if (flush_order_.capacity() < slots) flush_order_.reserve(std::max<std::size_t>(2 * slots, 16));
  slots_.emplace_back();
}

bool PageCache::SlotMap::find_hashed(std::uint32_t page, std::uint32_t* slot) const {
  for (std::size_t i = home(page);; i = (i + 1) & mask_) {
    if (cells_[i].first == page) {
      *slot = cells_[i].second;
      return true;
    }
    if (cells_[i].first == 0) return false;
  }
}

void PageCache::SlotMap::put(std::uint32_t page, std::uint32_t slot) {
  if (page < direct_.size()) {
    direct_[page] = slot + 1;
    return;
  }
  put_hashed(page, slot);
}

void PageCache::SlotMap::put_hashed(std::uint32_t page, std::uint32_t slot) {
  std::size_t i = home(page);
  while (cells_[i].first != 0 && cells_[i].first != page) i = (i + 1) & mask_;
  if (cells_[i].first == 0) ++hashed_;
  cells_[i] = {page, slot};
}

// Removes `page` and shifts later cells of its probe run back, so that no
// lookup stops early at the freed cell.
void PageCache::SlotMap::erase(std::uint32_t page) {
  if (page == 0) return;
  if (page < direct_.size()) {
    direct_[page] = 0;
    return;
  }
  std::size_t i = home(page);
  while (cells_[i].first != page) {
    if (cells_[i].first == 0) return;
    i = (i + 1) & mask_;
  }
  for (std::size_t j = (i + 1) & mask_; cells_[j].first != 0; j = (j + 1) & mask_) {
    std::size_t k = home(cells_[j].first);
    // Cell j may move to i unless its home lies cyclically in (i, j].
    bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (!stays) {
      cells_[i] = cells_[j];
      i = j;
    }
  }
  cells_[i] = {0, 0};
  --hashed_;
}

bool PageCache::write_out(Page& page, std::string* error) {
  if (!page.dirty) return true;
  if (!file_->write_at(static_cast<std::uint64_t>(page.number) * kPageSize, page.bytes, kPageSize,
                       error)) {
    *error = "write: " + *error;
    write_failed_ = true;
    return false;
  }
  page.dirty = false;
  return true;
}

bool PageCache::shrink(std::size_t pages, std::string* error) {
  ++epoch_;
  while (slots_.size() > pages) {
    if (!write_out(slots_.back(), error)) return false;
    slot_of_.erase(slots_.back().number);
    slots_.pop_back();
  }
  used_slots_ = std::min(used_slots_, slots_.size());
  hand_ = 0;
  return true;
}

PageCache::Page* PageCache::lookup(std::uint32_t number, bool load, std::string* error) {
  std::uint32_t found;
  if (number >= slot_of_.direct_size() && slot_of_.find(number, &found)) {
    Page* page = &slots_[found];
    touch(page);
    return page;
  }
  return miss(number, load, error);
}

// A page not cached: a free slot, or a new one below the limit, else the
// slot of a page given up. A full cache gives up
// the first page the clock hand finds not used since its last sweep: a
// hit costs one flag, where a list kept in use order would touch three
// pages' links.
PageCache::Page* PageCache::miss(std::uint32_t number, bool load, std::string* error) {
  std::size_t slot;
  if (used_slots_ < slots_.size()) {
    slot = used_slots_++;  // made ahead by reserve_free()
  } else if (slots_.size() < limit_) {
    add_slot();
    slot = used_slots_++;
  } else {
    while (slots_[hand_].referenced) {
      slots_[hand_].referenced = false;
      hand_ = (hand_ + 1) % slots_.size();
    }
    slot = hand_;
    hand_ = (hand_ + 1) % slots_.size();
    ++epoch_;
    if (!write_out(slots_[slot], error)) return nullptr;
    slot_of_.erase(slots_[slot].number);
  }
  Page& page = slots_[slot];
  page.number = number;
  page.dirty = false;
  page.referenced = true;
  bool ok = !load || (file_->read_at(static_cast<std::uint64_t>(number) * kPageSize, page.bytes,
                                     kPageSize, error) &&
                      check_(number, page.bytes, error));
  if (!ok) {
    // The slot is left holding no page (0 is never a node's number).
    page.number = 0;
    return nullptr;
  }
  slot_of_.put(number, static_cast<std::uint32_t>(slot));
  return &page;
}

bool PageCache::set_limit(std::size_t pages, std::string* error) {
  limit_ = std::max<std::size_t>(pages, 8);
  if (!shrink(limit_, error)) return false;
  slot_of_.reset(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].number != 0) slot_of_.put(slots_[i].number, static_cast<std::uint32_t>(i));
  return true;
}

void PageCache::add_free(std::size_t pages) {
  std::size_t wanted = std::min(used_slots_ + pages, limit_);
  while (slots_.size() < wanted) add_slot();
}

void PageCache::grow_cover(std::size_t pages) {
  slot_of_.cover(std::max(pages, 2 * slot_of_.direct_size()));
}

bool PageCache::write_dirty(std::string* error) {
  flush_order_.clear();
  // Slots that hold their pages in page order need no sort: an index grown
  // in its cache takes the next slot for each new page.
  bool ordered = true;
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Page& page = slots_[i];
    if (!page.dirty) continue;
    if (page.number <= last) ordered = false;
    last = page.number;
    flush_order_.push_back(static_cast<std::uint32_t>(i));
  }
  if (!ordered) {
    std::sort(flush_order_.begin(), flush_order_.end(), [this](std::uint32_t a, std::uint32_t b) {
      return slots_[a].number < slots_[b].number;
    });
  }
  // Each run of consecutive page numbers in one write, from the slots
  // (up to kRunPages pages a write): a grown index is mostly one run.
  constexpr std::size_t kRunPages = 256;
  struct iovec parts[kRunPages];
  const std::size_t dirty = flush_order_.size();
  for (std::size_t i = 0; i < dirty;) {
    Page& first = slots_[flush_order_[i]];
    std::size_t run = 1;
    while (i + run < dirty && run < kRunPages &&
           slots_[flush_order_[i + run]].number == first.number + run)
      ++run;
    if (run == 1) {
      if (!write_out(first, error)) return false;
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < run; ++k) {
      parts[k].iov_base = slots_[flush_order_[i + k]].bytes;
      parts[k].iov_len = kPageSize;
    }
    if (!file_->write_parts_at(static_cast<std::uint64_t>(first.number) * kPageSize, parts,
                               static_cast<int>(run), error)) {
      *error = "write: " + *error;
      write_failed_ = true;
      return false;
    }
    for (std::size_t k = 0; k < run; ++k) slots_[flush_order_[i + k]].dirty = false;
    i += run;
  }
  return true;
}

}  // namespace dbase
