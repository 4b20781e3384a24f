// The .NDX B-tree: creating, checking, searching and growing an index file.
//
// Tree shape: a leaf holds (record, key) entries; an interior page holds n
// keys and n + 1 children, key i being the greatest key of child i's subtree
// (the last child's greatest key is its parent's key, or the greatest of the
// whole tree). Interior entries carry record number 0: independent readers
// take an interior entry with a record number for a key of the index.
// Entries are ordered by key, then by record number. Since records come in
// ascending order, a new entry goes after every equal key, so the descent
// takes the first child whose greatest key is above the new key.
#include "dbase/ndx.h"

#include <algorithm>
#include <cstring>

#include "dbase/key_order.h"

namespace dbase {

using ndx::entry_at;
using ndx::entry_child;
using ndx::entry_key;
using ndx::entry_recno;
using ndx::is_leaf;
using ndx::kPageSize;
using ndx::node_count;

namespace {

std::string page_text(std::uint32_t number) { return "page " + std::to_string(number); }

}  // namespace

struct NdxFile::Split {
  bool happened = false;
  unsigned char key[ndx::kMaxKeyLength] = {};
  std::uint32_t right = 0;
};

// A position in the leaf level: the path of (page, entry index) from the
// root, the leaf's cached bytes and whether it has run past the last entry.
// `leaf` points into the page cache: it is valid until the next call that
// reaches the cache, and is set again by each step.
struct NdxFile::Cursor {
  struct Step {
    std::uint32_t page;
    std::uint32_t index;
  };
  Step path[kMaxDepth + 2];
  int depth = 0;  // steps in `path`
  const unsigned char* leaf = nullptr;
  bool at_end = true;
  // Whether the entry's key, over the length sought, equals the key sought:
  // 1 or 0 when seek_cursor() settled on it in the leaf it searched, -1
  // when not known (an entry reached by next_entry()).
  int equal = -1;
  // The first `kept` steps of `path` are those of the kept descent
  // (descent_), not yet copied: next_entry() copies them before it moves.
  int kept = 0;
};

NdxFile::NdxFile(std::unique_ptr<File> file, NdxLayout layout)
    : file_(std::move(file)),
      layout_(std::move(layout)),
      entry_size_(ndx::entry_size_for(layout_.key_length)),
      keys_per_page_(ndx::keys_per_page_for(layout_.key_length)),
      quick_seek_(!layout_.numeric),
      quick_insert_(!layout_.numeric && !layout_.unique),
      cache_(file_.get(), [this](std::uint32_t number, unsigned char* page, std::string* error) {
        return load_check(number, page, error);
      }) {}

NdxFile::~NdxFile() = default;

namespace {

// A layout that the header can hold and readers accept.
bool layout_ok(const NdxLayout& layout, std::string* error) {
  if (layout.key_length < 1 || layout.key_length > ndx::kMaxKeyLength) {
    *error = "key length " + std::to_string(layout.key_length) + " is not within 1 to " +
             std::to_string(ndx::kMaxKeyLength);
    return false;
  }
  if (layout.numeric && layout.key_length != ndx::kNumericKeyLength) {
    *error = "numeric keys are 8 bytes long";
    return false;
  }
  if (layout.expression.empty() || layout.expression.size() > ndx::kMaxExpression ||
      layout.expression.find('\0') != std::string::npos) {
    *error = "key expression does not fit the header";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<NdxFile> NdxFile::create(const std::string& path, const NdxLayout& layout,
                                         bool replace, std::string* error) {
  if (!layout_ok(layout, error)) return nullptr;
  auto file = File::open(path, replace ? OpenMode::kCreateTrunc : OpenMode::kCreateNew, error);
  if (!file) return nullptr;
  return create(std::move(file), layout, error);
}

std::unique_ptr<NdxFile> NdxFile::create(std::unique_ptr<File> file, const NdxLayout& layout,
                                         std::string* error) {
  if (!layout_ok(layout, error)) return nullptr;
  std::unique_ptr<NdxFile> ndx(new NdxFile(std::move(file), layout));
  // Header and the empty root leaf in one write.
  unsigned char bytes[2 * kPageSize] = {};
  ndx->header_bytes(bytes, 0);
  if (!ndx->file_->write_at(0, bytes, sizeof bytes, error)) {
    *error = "write: " + *error;
    return nullptr;
  }
  // The root leaf just written goes into the cache as it is (clean), so
  // that the first insert does not read it back.
  if (Page* root = ndx->slot_for(1, false, error))
    std::memcpy(root->bytes, bytes + kPageSize, kPageSize);
  return ndx;
}

std::unique_ptr<NdxFile> NdxFile::open(const std::string& path, std::string* error, bool made) {
  auto file = File::open(path, made ? OpenMode::kReadWriteMade : OpenMode::kReadWrite, error);
  if (!file) return nullptr;
  return open(std::move(file), error);
}

std::unique_ptr<NdxFile> NdxFile::open(std::unique_ptr<File> file, std::string* error) {
  std::int64_t size = file->size(error);
  if (size < 0) return nullptr;
  if (size < static_cast<std::int64_t>(kPageSize)) {
    *error = "not an index file: shorter than its header page";
    return nullptr;
  }
  unsigned char h[kPageSize];
  if (!file->read_at(0, h, kPageSize, error)) return nullptr;

  NdxLayout layout;
  int key_type = get_u16(h + ndx::kHdrKeyType);
  layout.key_length = get_u16(h + ndx::kHdrKeyLength);
  layout.numeric = key_type == ndx::kKeyTypeNumeric;
  unsigned unique = h[ndx::kHdrUnique];
  int entry_size = get_u16(h + ndx::kHdrEntrySize);
  int keys_per_page = get_u16(h + ndx::kHdrKeysPerPage);
  std::uint32_t root = get_u32(h + ndx::kHdrRoot);
  std::uint32_t page_count = get_u32(h + ndx::kHdrPageCount);
  const char* expr = reinterpret_cast<const char*>(h + ndx::kHdrExpression);
  std::size_t expr_len = strnlen(expr, kPageSize - ndx::kHdrExpression);

  auto bad = [&](const std::string& what) {
    *error = "not a valid index file: " + what;
    return nullptr;
  };
  if (key_type != ndx::kKeyTypeCharacter && key_type != ndx::kKeyTypeNumeric)
    return bad("unknown key type " + std::to_string(key_type));
  if (layout.key_length < 1 || layout.key_length > ndx::kMaxKeyLength ||
      (layout.numeric && layout.key_length != ndx::kNumericKeyLength))
    return bad("key length " + std::to_string(layout.key_length));
  if (entry_size != ndx::entry_size_for(layout.key_length))
    return bad("entry size " + std::to_string(entry_size) + " for key length " +
               std::to_string(layout.key_length));
  // Readers take the page capacity from the header; it must leave room for
  // the count, the entries and an interior page's extra pointer.
  if (keys_per_page < 2 ||
      static_cast<std::size_t>(keys_per_page) * static_cast<std::size_t>(entry_size) >
          ndx::kEntryRoom)
    return bad("keys per page " + std::to_string(keys_per_page));
  if (unique > 1) return bad("unique flag " + std::to_string(unique));
  if (expr_len == 0 || expr_len > ndx::kMaxExpression) return bad("no key expression");
  // A marked file's tree is not used (it is rebuilt), and its header may
  // count pages that never reached the disk.
  bool marked = get_u32(h + ndx::kHdrMark) != 0;
  if (!marked) {
    if (page_count < 2) return bad("page count " + std::to_string(page_count));
    if (root < 1 || root >= page_count)
      return bad("root page " + std::to_string(root) + " beyond the file");
    if (static_cast<std::uint64_t>(page_count) * kPageSize > static_cast<std::uint64_t>(size))
      return bad("page count " + std::to_string(page_count) + " beyond the file's end");
  }
  layout.unique = unique == 1;
  layout.expression.assign(expr, expr_len);

  std::unique_ptr<NdxFile> ndx(new NdxFile(std::move(file), layout));
  ndx->keys_per_page_ = keys_per_page;
  ndx->root_ = root;
  ndx->page_count_ = page_count;
  ndx->opened_marked_ = marked;
  if (marked) {
    // Only the header's description is of use; nothing may read the tree.
    ndx->set_broken();
    return ndx;
  }
  ndx->cache_.cover(page_count);
  // The check below reads every page of the tree, one read a page. When
  // the cache keeps them all, they are read ahead in runs of up to 32
  // pages, one read a run (2,500 reads fewer for the dictionary's largest
  // index at 100,000 items). A page that fails its load check, or a run
  // that cannot be read, is left out: the check then meets it as before.
  if (page_count - 1 <= PageCache::kDefaultPages) {
    const std::uint32_t run_pages = std::min<std::uint32_t>(32, page_count - 1);
    std::unique_ptr<unsigned char[]> run(new unsigned char[run_pages * kPageSize]);  // not zeroed
    std::string ignored;
    for (std::uint32_t first = 1; first < page_count; first += run_pages) {
      const std::uint32_t n = std::min(run_pages, page_count - first);
      if (!ndx->file_->read_at(static_cast<std::uint64_t>(first) * kPageSize, run.get(),
                               n * kPageSize, &ignored)) {
        break;
      }
      for (std::uint32_t i = 0; i < n; ++i) {
        unsigned char* bytes = run.get() + static_cast<std::size_t>(i) * kPageSize;
        if (!ndx->load_check(first + i, bytes, &ignored)) continue;
        Page* page = ndx->cache_.get(first + i, false, &ignored);
        if (page != nullptr) std::memcpy(page->bytes, bytes, kPageSize);
      }
    }
  }
  if (!ndx->check_tree(error)) {
    *error = "not a valid index file: " + *error;
    return nullptr;
  }
  return ndx;
}

bool NdxFile::set_cache_pages(std::size_t pages, std::string* error) {
  // The cache's slots change: the insert made ready and the room made for
  // it no longer hold.
  ready_.key = nullptr;
  room_made_at_ = SIZE_MAX;
  return cache_.set_limit(pages, error);
}
[[gnu::always_inline]] inline int NdxFile::compare(const unsigned char* a, const unsigned char* b,
                                                   int length) const {
  if (layout_.numeric) {
    double x = get_double(a);
    double y = get_double(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return compare_key_bytes(a, b, length);
}

[[gnu::always_inline]] inline int NdxFile::compare_entry(const unsigned char* a_key,
                                                         std::uint32_t a_recno,
                                                         const unsigned char* b_key,
                                                         std::uint32_t b_recno) const {
  int c = compare(a_key, b_key, layout_.key_length);
  if (c != 0) return c;
  return a_recno < b_recno ? -1 : (a_recno > b_recno ? 1 : 0);
}

void NdxFile::header_bytes(unsigned char* out, std::uint32_t mark) const {
  std::memset(out, 0, kPageSize);
  put_u32(out + ndx::kHdrRoot, root_);
  put_u32(out + ndx::kHdrPageCount, page_count_);
  put_u32(out + ndx::kHdrMark, mark);
  put_u16(out + ndx::kHdrKeyLength, static_cast<std::uint16_t>(layout_.key_length));
  put_u16(out + ndx::kHdrKeysPerPage, static_cast<std::uint16_t>(keys_per_page_));
  put_u16(out + ndx::kHdrKeyType, layout_.numeric ? ndx::kKeyTypeNumeric : ndx::kKeyTypeCharacter);
  put_u16(out + ndx::kHdrEntrySize, static_cast<std::uint16_t>(entry_size_));
  out[ndx::kHdrUnique] = layout_.unique ? 1 : 0;
  std::memcpy(out + ndx::kHdrExpression, layout_.expression.data(), layout_.expression.size());
}

bool NdxFile::write_header(std::uint32_t mark, std::string* error) {
  unsigned char h[kPageSize];
  header_bytes(h, mark);
  if (!file_->write_at(0, h, kPageSize, error)) {
    *error = "write: " + *error;
    set_broken();
    return false;
  }
  return true;
}

inline bool NdxFile::mark_changed(std::string* error) {
  if (marked_ && !broken()) return true;
  return mark_first_change(error);
}

bool NdxFile::mark_first_change(std::string* error) {
  if (broken()) {
    *error = "an earlier write to the index failed";
    return false;
  }
  if (marked_) return true;
  if (!write_header(ndx::kMarkDirty, error)) return false;
  marked_ = true;
  return true;
}

bool NdxFile::check_node(std::uint32_t number, const unsigned char* page,
                         std::string* error) const {
  std::uint32_t n = node_count(page);
  if (n > static_cast<std::uint32_t>(keys_per_page_)) {
    *error = page_text(number) + " holds " + std::to_string(n) + " keys";
    return false;
  }
  bool leaf = is_leaf(page);
  std::uint32_t pointers = leaf ? n : n + 1;
  for (std::uint32_t i = 0; i < pointers; ++i) {
    std::uint32_t child = entry_child(entry_at(page, entry_size_, i));
    if (leaf ? child != 0 : (child == 0 || child >= page_count_)) {
      *error = page_text(number) + ": child page " + std::to_string(child) + " beyond the file";
      return false;
    }
  }
  return true;
}

namespace {

// Out of line: a lookup that finds its page then takes no room for a
// string.
[[gnu::cold, gnu::noinline]] void beyond_file(std::uint32_t number, std::string* error) {
  *error = page_text(number) + " beyond the file";
}

}  // namespace

NdxFile::Page* NdxFile::slot_for(std::uint32_t number, bool load, std::string* error) {
  if (number == 0 || number >= page_count_) {
    beyond_file(number, error);
    return nullptr;
  }
  return cache_.get(number, load, error);
}

[[gnu::always_inline]] inline const NdxFile::Descent* NdxFile::known_path(
    const unsigned char* key, std::uint32_t recno) const {
  const Descent& d = descent_;
  if (!d.valid || d.changes != changes_ || (!d.any_recno && d.recno != recno)) return nullptr;
  // The key's bytes, compared in line (the comparison's order is memcmp's).
  if (compare_key_bytes(d.key, key, layout_.key_length) != 0) return nullptr;
  return &d;
}

NdxFile::Page* NdxFile::path_page(std::uint32_t number, Page* remembered, std::string* error) {
  if (remembered != nullptr && cache_.epoch() == descent_.cache_epoch &&
      remembered->number == number) {
    PageCache::touch(remembered);
    return remembered;
  }
  return slot_for(number, true, error);
}

[[gnu::always_inline]] inline bool NdxFile::left_leaf_wanted(int depth) const {
  // The insert looks at the left leaf only for an entry that goes before
  // the first of the leaf taken: insert_along() at position 0 alone, and
  // append_to_left_leaf() gives up before it when the leaf's first entry is
  // not above the new one.
  return depth >= 2 && descent_.steps[depth - 1].pos == 0;
}

[[gnu::always_inline]] inline bool NdxFile::prepare_left_leaf(int depth, std::string* error) {
  if (depth < 2) return true;
  Descent::Step& parent = descent_.steps[depth - 2];
  if (parent.pos == 0) {
    parent.left = nullptr;
    return true;
  }
  // A lookup made since the parent's may have given its slot to another
  // page.
  Page* pp = parent.page;
  if (pp->number != parent.number) {
    pp = slot_for(parent.number, true, error);
    if (pp == nullptr) return false;
    parent.page = pp;
  }
  const std::uint32_t l = entry_child(entry_at(pp->bytes, entry_size_, parent.pos - 1));
  Page* left = path_page(l, parent.left, error);
  parent.left = left;
  return left != nullptr;
}

[[gnu::always_inline]] inline bool NdxFile::above_low(const unsigned char* key, int length,
                                                      bool seeking) const {
  const Descent& d = descent_;
  if (d.low < 0) return true;
  const Descent::Step& s = d.steps[d.low];
  const int c = compare(entry_key(entry_at(s.page->bytes, entry_size_, s.pos - 1)), key, length);
  return seeking ? c < 0 : c <= 0;
}

[[gnu::always_inline]] inline bool NdxFile::below_high(const unsigned char* key, int length) const {
  const Descent& d = descent_;
  if (d.high < 0) return true;
  const Descent::Step& s = d.steps[d.high];
  return compare(entry_key(entry_at(s.page->bytes, entry_size_, s.pos)), key, length) > 0;
}

[[gnu::always_inline]] inline bool NdxFile::within_bounds(const unsigned char* key, int length,
                                                          bool seeking) const {
  // A key of a child's subtree lies between the parent's keys before and at
  // the child's position, so the deepest bounds are the tightest. A seek
  // goes to the first key not below its own, an insert to the first above:
  // a seek's key lies strictly between them (an equal key is not met on
  // the way), an insert's key may equal the lower one. A seek of the first
  // `length` bytes compares those alone: the keys' order over fewer bytes
  // keeps the order over all.
  return path_holds() && above_low(key, length, seeking) && below_high(key, length);
}

bool NdxFile::load_check(std::uint32_t number, unsigned char* page, std::string* error) const {
  if (!check_node(number, page, error)) return false;
  // Bytes after the content are zero in a page we write whole; a page
  // changed in place keeps them so.
  std::size_t used = ndx::kNodeEntries + static_cast<std::size_t>(entry_size_) * node_count(page) +
                     (is_leaf(page) ? 0 : 4);
  std::memset(page + used, 0, kPageSize - used);
  return true;
}
const unsigned char* NdxFile::page_at(std::uint32_t number, std::string* error) {
  Page* page = slot_for(number, true, error);
  return page ? page->bytes : nullptr;
}

bool NdxFile::read_page(std::uint32_t number, unsigned char* out, std::string* error) {
  const unsigned char* page = page_at(number, error);
  if (page == nullptr) return false;
  std::memcpy(out, page, kPageSize);
  return true;
}

bool NdxFile::write_page(std::uint32_t number, const unsigned char* in, std::string* error) {
  if (!mark_changed(error)) return false;
  Page* page = slot_for(number, false, error);
  if (page == nullptr) return false;
  std::memcpy(page->bytes, in, kPageSize);
  page->dirty = true;
  return true;
}

std::uint32_t NdxFile::allocate_page() { return page_count_++; }

bool NdxFile::insert_general(const char* key, std::uint32_t recno, std::string* error) {
  ready_.key = nullptr;
  if (broken()) {
    *error = "an earlier write to the index failed";
    return false;
  }
  // An insert cut short may leave the tree half-changed in the cache: the
  // file then refuses further use and keeps its mark.
  try {
    if (insert_tree(reinterpret_cast<const unsigned char*>(key), recno, error)) return true;
  } catch (...) {
    if (marked_) set_broken();
    throw;
  }
  if (marked_) set_broken();
  return false;
}

bool NdxFile::prepare_general(const char* key, std::uint32_t recno, std::string* error) {
  ready_.key = nullptr;
  if (broken()) {
    *error = "an earlier write to the index failed";
    return false;
  }
  prepared_key_ = nullptr;
  if (layout_.unique) {
    std::uint32_t found = 0;
    const int r = seek(key, layout_.key_length, &found, error);
    if (r < 0) return false;
    prepared_held_ = r == 1;
    prepared_epoch_ = cache_.epoch();
  }
  // The pages insert_into() reaches: the descent, and at the leaf's parent
  // the leaf left of the child taken (append_to_left_leaf()). The
  // path is kept for the insert; it follows the last descent when that went
  // where this key goes (a seek of it that found no equal key).
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  Descent& d = descent_;
  const bool known = known_path(k, recno) != nullptr;
  if (known && d.cache_epoch == cache_.epoch()) {
    // The whole descent holds, its pages still in their slots and marked
    // used since it was made (at this epoch; see insert_along()): only the
    // left leaf is looked up, when the new entry goes before the leaf's
    // first (see left_leaf_wanted()).
    if (left_leaf_wanted(d.depth) && !prepare_left_leaf(d.depth, error)) {
      d.valid = false;
      return false;
    }
    d.any_recno = false;
    d.recno = recno;
    room_for_splits();
    prepared_key_ = k;
    return true;
  }
  if (!known && path_holds()) {
    // The entry goes after the last of the kept path's leaf and below the
    // path's upper bound (keys appended in order where no seek of them came
    // first, the common case): at the leaf's end, as prepare_descent()
    // would find, its left leaf not wanted.
    Descent::Step& leaf = d.steps[d.depth - 1];
    const unsigned char* bytes = leaf.page->bytes;
    const std::uint32_t n = node_count(bytes);
    if (leaf.page->number == leaf.number && is_leaf(bytes) && n > 0) {
      const unsigned char* e = entry_at(bytes, entry_size_, n - 1);
      if (compare_entry(entry_key(e), entry_recno(e), k, recno) <= 0 &&
          below_high(k, layout_.key_length)) {
        leaf.pos = n;
        leaf.left = nullptr;
        keep_prepared(d, k, recno);
        return true;
      }
    }
  }
  return prepare_descent(k, recno, known, error);
}

void NdxFile::make_room() { room_for_splits(); }

[[gnu::always_inline]] inline void NdxFile::keep_prepared(Descent& d, const unsigned char* key,
                                                          std::uint32_t recno) {
  // The descent first, then the room (which may throw): a failed
  // preparation leaves the descent describing the key it was made for.
  keep_for_insert(d, key, recno);
  room_for_splits();
  prepared_key_ = key;
}

bool NdxFile::prepare_descent(const unsigned char* k, std::uint32_t recno, bool known,
                              std::string* error) {
  Descent& d = descent_;
  // The steps followed: every one of a descent that went where this key
  // goes, or the interior ones of a path whose bounds hold it.
  std::size_t follow_steps = 0;
  // The new entry goes after the last of the kept path's leaf.
  bool after_last = false;
  if (known) {
    follow_steps = static_cast<std::size_t>(d.depth);
  } else {
    d.valid = false;
    if (path_holds()) {
      // The leaf's last entry is compared first: when it is below the new
      // one (keys mostly ascend), so is the path's lower bound, which no key
      // of the leaf is below, and the new entry goes after it.
      const Descent::Step& leaf = d.steps[d.depth - 1];
      const unsigned char* bytes = leaf.page->bytes;
      const std::uint32_t n = node_count(bytes);
      if (leaf.page->number == leaf.number && is_leaf(bytes) && n > 0) {
        const unsigned char* e = entry_at(bytes, entry_size_, n - 1);
        after_last = compare_entry(entry_key(e), entry_recno(e), k, recno) <= 0;
      }
      if ((after_last || above_low(k, layout_.key_length, false)) &&
          below_high(k, layout_.key_length))
        follow_steps = static_cast<std::size_t>(d.depth) - 1;
    }
  }
  const std::uint64_t epoch = cache_.epoch();
  if (!known && follow_steps > 0) {
    // The interior steps of a path whose bounds hold the key, made in the
    // tree as it is above the leaves (its shape count) and with the cache
    // as it is (its epoch; within_bounds()): they are where this key goes
    // too, their pages in their slots and marked used, and the leaf they
    // lead to is the one they led to. Only the leaf is searched.
    Descent::Step& leaf = d.steps[d.depth - 1];
    Page* page = leaf.page;
    if (page->number == leaf.number && is_leaf(page->bytes)) {
      leaf.pos =
          after_last ? node_count(page->bytes) : insert_position(page->bytes, k, recno, true);
      leaf.left = nullptr;
      if (left_leaf_wanted(d.depth) && !prepare_left_leaf(d.depth, error)) {
        d.path = false;
        note_path();
        return false;
      }
      keep_prepared(d, k, recno);
      return true;
    }
  }
  bool follow = follow_steps > 0;
  d.path = false;
  note_path();
  std::uint32_t number = root_;
  std::size_t depth = 0;
  int low = -1, high = -1;
  for (;;) {
    if (depth > static_cast<std::size_t>(kMaxDepth)) {
      d.valid = false;
      *error = "index tree deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    Descent::Step& step = d.steps[depth];
    if (follow && (depth >= follow_steps || step.number != number)) follow = false;
    Page* page = follow ? path_page(number, step.page, error) : slot_for(number, true, error);
    if (page == nullptr) {
      d.valid = false;
      return false;
    }
    const bool leaf = is_leaf(page->bytes);
    const std::uint32_t pos = follow ? step.pos : insert_position(page->bytes, k, recno, leaf);
    if (leaf) {
      step = {number, pos, page, nullptr};
      break;
    }
    const std::uint32_t child = entry_child(entry_at(page->bytes, entry_size_, pos));
    if (pos > 0) low = static_cast<int>(depth);
    if (pos < node_count(page->bytes)) high = static_cast<int>(depth);
    // The left child is looked up below, at the leaf's parent alone; a
    // remembered one is kept for that.
    step = {number, pos, page, follow ? step.left : nullptr};
    number = child;
    ++depth;
  }
  if (!prepare_left_leaf(static_cast<int>(depth) + 1, error)) {
    d.valid = false;
    return false;
  }
  d.path = true;
  d.shape = shape_;
  d.low = low;
  d.high = high;
  d.cache_epoch = epoch;
  d.depth = static_cast<int>(depth) + 1;
  note_path();
  keep_prepared(d, k, recno);
  return true;
}

// In line in insert(): the insert along a kept descent that splits no page
// (the common case) takes no call beyond it; the rest is insert_through().
[[gnu::always_inline]] inline bool NdxFile::insert_tree(const unsigned char* k, std::uint32_t recno,
                                                        std::string* error) {
  const Descent* known;
  const Descent& d = descent_;
  if (k == prepared_key_ && d.valid && !d.any_recno && d.recno == recno && d.changes == changes_ &&
      (!layout_.unique || cache_.epoch() == prepared_epoch_)) {
    // Right after its preparation (see prepared_key_): the descent is the
    // one known_path() would find, and a unique index's seek would answer
    // as the preparation's did.
    if (layout_.unique && prepared_held_) return true;
    known = &d;
  } else {
    if (layout_.unique) {
      std::uint32_t found = 0;
      int r = seek(reinterpret_cast<const char*>(k), layout_.key_length, &found, error);
      if (r < 0) return false;
      if (r == 1) return true;
    }
    known = known_path(k, recno);
  }
  // What follows changes the tree, or fails and ends the file's use.
  ++changes_;
  if (known != nullptr) {
    bool done = false;
    if (!insert_along(*known, k, recno, &done, error)) return false;
    if (done) {
      max_recno_ = std::max(max_recno_, recno);
      return true;
    }
  }
  return insert_through(k, recno, known, error);
}

bool NdxFile::insert_through(const unsigned char* k, std::uint32_t recno, const Descent* known,
                             std::string* error) {
  // What follows may change interior pages.
  ++shape_;
  Split split;
  if (!insert_into(root_, k, recno, 0, known, &split, error)) return false;
  max_recno_ = std::max(max_recno_, recno);
  if (!split.happened) return true;
  if (page_count_ == UINT32_MAX) {
    *error = "index file full";
    return false;
  }
  // The root split: a new root over the two halves.
  std::uint32_t new_root = allocate_page();
  unsigned char page[kPageSize] = {};
  put_u32(page + ndx::kNodeCount, 1);
  unsigned char* e0 = entry_at(page, entry_size_, 0);
  put_u32(e0 + ndx::kEntryChild, root_);
  std::memcpy(e0 + ndx::kEntryKey, split.key, static_cast<std::size_t>(layout_.key_length));
  put_u32(entry_at(page, entry_size_, 1) + ndx::kEntryChild, split.right);
  if (!write_page(new_root, page, error)) return false;
  root_ = new_root;
  return true;
}

// What insert_into() does along a kept descent whose page pointers all
// hold (the cache has given no page up since): the entry goes into the leaf
// left of the one taken (append_to_left_leaf()) or into the leaf taken.
// Only the splits, when the leaf is full, are left to insert_into().
//
// The path's pages are not marked used again: each was marked when the
// descent was made, at the cache epoch it still has, and only the clock
// hand's sweep, which changes the epoch, clears a mark.
[[gnu::always_inline]] inline bool NdxFile::insert_along(const Descent& known,
                                                         const unsigned char* key,
                                                         std::uint32_t recno, bool* done,
                                                         std::string* error) {
  *done = false;
  const int depth = known.depth;
  if (cache_.epoch() != known.cache_epoch || depth < 1 || known.steps[0].number != root_)
    return true;
  // Each step's page is the child that the one above took: the descent was
  // made in the tree as it is (known_path()), and its pages are in the slots
  // it found them in.
  const Descent::Step& leaf = known.steps[depth - 1];
  unsigned char* bytes = leaf.page->bytes;
  const std::uint32_t n = node_count(bytes);
  if (!is_leaf(bytes)) return true;
  if (n >= static_cast<std::uint32_t>(keys_per_page_))
    return split_after_leaf(known, recno, done, error);
  const std::size_t es = static_cast<std::size_t>(entry_size_);
  // The key with its padding, from the descent (known_path() found its
  // bytes the same, or the preparation just made it from the same key).
  const std::size_t padded = es - ndx::kEntryKey;
  if (leaf.pos == 0 && depth >= 2 && known.steps[depth - 2].pos > 0 && n > 0) {
    // append_to_left_leaf() at the leaf's parent: the new entry goes before
    // the leaf's first (the position is the first entry above it), and
    // belongs to the leaf left of it when above that one's last.
    const Descent::Step& parent = known.steps[depth - 2];
    const std::uint32_t left_number =
        entry_child(entry_at(parent.page->bytes, entry_size_, parent.pos - 1));
    // A left leaf the descent did not keep is left to insert_into(): a
    // lookup may give up the pages held here.
    Page* left = parent.left;
    if (left == nullptr || left->number != left_number) return true;
    PageCache::touch(left);
    const std::uint32_t ln = node_count(left->bytes);
    if (is_leaf(left->bytes) && ln > 0 && ln < static_cast<std::uint32_t>(keys_per_page_)) {
      const unsigned char* last = entry_at(left->bytes, entry_size_, ln - 1);
      if (compare_entry(entry_key(last), entry_recno(last), key, recno) < 0) {
        ++shape_;  // the parent's key changes
        if (!mark_changed(error)) return false;
        unsigned char* e = entry_at(left->bytes, entry_size_, ln);
        put_u32(e + ndx::kEntryChild, 0);
        put_u32(e + ndx::kEntryRecno, recno);
        std::memcpy(e + ndx::kEntryKey, known.key, padded);
        put_u32(left->bytes + ndx::kNodeCount, ln + 1);
        left->dirty = true;
        std::memcpy(entry_at(parent.page->bytes, entry_size_, parent.pos - 1) + ndx::kEntryKey,
                    known.key, static_cast<std::size_t>(layout_.key_length));
        parent.page->dirty = true;
        *done = true;
        return true;
      }
    }
  }
  // Room in the leaf: the entries after the new one move up.
  if (!mark_changed(error)) return false;
  unsigned char* at = entry_at(bytes, entry_size_, leaf.pos);
  if (leaf.pos < n) std::memmove(at + es, at, es * (n - leaf.pos));
  put_u32(at + ndx::kEntryChild, 0);
  put_u32(at + ndx::kEntryRecno, recno);
  copy_key_bytes(at + ndx::kEntryKey, known.key, padded);
  put_u32(bytes + ndx::kNodeCount, n + 1);
  leaf.page->dirty = true;
  *done = true;
  return true;
}

// What insert_into() does from the root down for an entry that goes after
// the last of a full leaf whose parent has room, done along the kept
// descent: above the parent nothing changes (append_to_left_leaf() there
// meets an interior child), at the parent append_to_left_leaf() finds the
// leaf's first entry below the new one, the leaf splits after its last
// entry (it stays as it is, the new entry alone in a new right page), and
// the parent takes an entry for the new page. Keys that ascend split this
// way (most splits of the dictionary's indexes). `*done` unset when the
// case does not hold.
bool NdxFile::split_after_leaf(const Descent& known, std::uint32_t recno, bool* done,
                               std::string* error) {
  const int depth = known.depth;
  const Descent::Step& leaf = known.steps[depth - 1];
  const std::uint32_t n = node_count(leaf.page->bytes);
  if (depth < 2 || leaf.pos != n || page_count_ == UINT32_MAX) return true;
  const Descent::Step& parent = known.steps[depth - 2];
  const std::uint32_t pn = node_count(parent.page->bytes);
  if (pn >= static_cast<std::uint32_t>(keys_per_page_)) return true;
  // Whether the kept path was made in the tree as it is above the leaves,
  // so that it can be carried over to the new page (below).
  const bool carry = known.path && known.shape == shape_;
  ++shape_;  // the parent changes
  const std::size_t es = static_cast<std::size_t>(entry_size_);
  const auto length = static_cast<std::size_t>(layout_.key_length);
  // The split key, the leaf's greatest, before the new page's lookup may
  // give up the leaf's slot.
  unsigned char split_key[ndx::kMaxKeyLength];
  std::memcpy(split_key, entry_key(entry_at(leaf.page->bytes, entry_size_, n - 1)), length);
  const std::uint32_t right = allocate_page();
  if (!mark_changed(error)) return false;
  leaf.page->dirty = true;
  // The new right page (as write_node() writes it): the entry, with its
  // key's padding from the descent, and zeros after it.
  Page* rp = slot_for(right, false, error);
  if (rp == nullptr) return false;
  unsigned char* out = rp->bytes;
  put_u32(out + ndx::kNodeCount, 1);
  unsigned char* e = out + ndx::kNodeEntries;
  put_u32(e + ndx::kEntryChild, 0);
  put_u32(e + ndx::kEntryRecno, recno);
  std::memcpy(e + ndx::kEntryKey, known.key, es - ndx::kEntryKey);
  std::memset(e + es, 0, kPageSize - ndx::kNodeEntries - es);
  rp->dirty = true;
  // The parent, looked up again when the new page took its slot (the one
  // slot the lookup may have given to another page).
  Page* pp = parent.page;
  if (pp->number != parent.number) {
    pp = slot_for(parent.number, true, error);
    if (pp == nullptr) return false;
  }
  // As in insert_into(): the leaf's entry takes the split key, the new page
  // the leaf's old key in the entry after it.
  unsigned char* at = entry_at(pp->bytes, entry_size_, parent.pos);
  std::memmove(at + es, at, es * (pn - parent.pos) + 4);  // and the extra pointer
  std::memcpy(at + ndx::kEntryKey, split_key, length);
  put_u32(at + es + ndx::kEntryChild, right);
  put_u32(pp->bytes + ndx::kNodeCount, pn + 1);
  pp->dirty = true;
  // The kept path now leads to the new page, the leaf it split from left
  // of it at the parent: nothing else changed above the leaves, so the
  // keys that follow (mostly ascending, past this one) find their leaf
  // along it instead of by a descent from the root. The parent's position
  // is below its count as before or not at all, and above 0 now. Only
  // while no page has left its slot, which the path's pointers need.
  if (carry && cache_.epoch() == known.cache_epoch) {
    Descent& d = descent_;
    Descent::Step& up = d.steps[depth - 2];
    up.left = d.steps[depth - 1].page;
    up.pos += 1;
    d.steps[depth - 1] = {right, 0, rp, nullptr};
    d.low = depth - 2;
    d.shape = shape_;
    note_path();
  }
  *done = true;
  return true;
}

// The first entry of a page whose (key, record) is above the new entry's
// (a leaf), or whose key is above the new key (an interior page: the
// first child whose greatest key is above it).
[[gnu::always_inline]] inline std::uint32_t NdxFile::insert_position(const unsigned char* page,
                                                                     const unsigned char* key,
                                                                     std::uint32_t recno,
                                                                     bool leaf) const {
  auto above = [&](std::uint32_t i) __attribute__((always_inline)) {
    const unsigned char* e = entry_at(page, entry_size_, i);
    int c = leaf ? compare_entry(entry_key(e), entry_recno(e), key, recno)
                 : compare(entry_key(e), key, layout_.key_length);
    return c > 0;
  };
  const std::uint32_t n = node_count(page);
  // The last entry first, as in seek_cursor(): appends mostly go after it.
  if (n == 0 || !above(n - 1)) return n;
  std::uint32_t pos = 0, end = n - 1;
  while (pos < end) {
    std::uint32_t mid = pos + (end - pos) / 2;
    if (above(mid)) {
      end = mid;
    } else {
      pos = mid + 1;
    }
  }
  return pos;
}

// Appends the entry to the leaf left of child `pos` of interior page
// `number`, when it belongs there as much as at the front of child `pos`
// (it is above every entry of the left leaf and below every entry of child
// `pos`) and the left leaf has room. Keys that ascend within many runs at
// once (the dictionary's keys per datafile) then fill pages in turn instead
// of splitting the page that follows each run over and over. Sets
// `*done` when the entry went there.
bool NdxFile::append_to_left_leaf(std::uint32_t number, std::uint32_t pos, const unsigned char* key,
                                  std::uint32_t recno, const Descent* known, int depth, bool* done,
                                  std::string* error) {
  *done = false;
  // With `known`, the kept descent's steps at `depth` (this page) and below.
  const Descent::Step* step = known != nullptr ? &known->steps[depth] : nullptr;
  Page* pp = step ? path_page(number, step->page, error) : slot_for(number, true, error);
  if (pp == nullptr) return false;
  const unsigned char* parent = pp->bytes;
  std::uint32_t right = entry_child(entry_at(parent, entry_size_, pos));
  std::uint32_t left = entry_child(entry_at(parent, entry_size_, pos - 1));
  Page* rp = step && depth + 1 < known->depth ? path_page(right, step[1].page, error)
                                              : slot_for(right, true, error);
  if (rp == nullptr) return false;
  const unsigned char* r = rp->bytes;
  if (!is_leaf(r) || node_count(r) == 0) return true;
  const unsigned char* first = entry_at(r, entry_size_, 0);
  if (compare_entry(entry_key(first), entry_recno(first), key, recno) <= 0) return true;
  Page* l = step ? path_page(left, step->left, error) : slot_for(left, true, error);
  if (l == nullptr) return false;
  std::uint32_t n = node_count(l->bytes);
  if (!is_leaf(l->bytes) || n == 0 || n >= static_cast<std::uint32_t>(keys_per_page_)) return true;
  const unsigned char* last = entry_at(l->bytes, entry_size_, n - 1);
  if (compare_entry(entry_key(last), entry_recno(last), key, recno) >= 0) return true;
  if (!mark_changed(error)) return false;
  unsigned char* e = entry_at(l->bytes, entry_size_, n);
  std::memset(e, 0, static_cast<std::size_t>(entry_size_));
  put_u32(e + ndx::kEntryRecno, recno);
  std::memcpy(e + ndx::kEntryKey, key, static_cast<std::size_t>(layout_.key_length));
  put_u32(l->bytes + ndx::kNodeCount, n + 1);
  l->dirty = true;
  // The left leaf's greatest key, which its parent entry carries, is now
  // the new key. The parent's own greatest key is unchanged: the left leaf
  // is not its last child.
  Page* p = step ? path_page(number, step->page, error) : slot_for(number, true, error);
  if (p == nullptr) return false;
  std::memcpy(entry_at(p->bytes, entry_size_, pos - 1) + ndx::kEntryKey, key,
              static_cast<std::size_t>(layout_.key_length));
  p->dirty = true;
  *done = true;
  return true;
}

bool NdxFile::insert_into(std::uint32_t number, const unsigned char* key, std::uint32_t recno,
                          int depth, const Descent* known, Split* split, std::string* error) {
  if (depth > kMaxDepth) {
    *error = "index tree deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  split->happened = false;
  const std::size_t es = static_cast<std::size_t>(entry_size_);
  const std::uint32_t kpp = static_cast<std::uint32_t>(keys_per_page_);
  // The kept descent's step here, when the insert follows one.
  if (known != nullptr && (depth >= known->depth || known->steps[depth].number != number))
    known = nullptr;
  const Descent::Step* step = known != nullptr ? &known->steps[depth] : nullptr;
  // Pages are used in the cache, not copied out: a pointer into the cache
  // is taken again after anything that may have reached the cache since.
  Page* page = step ? path_page(number, step->page, error) : slot_for(number, true, error);
  if (page == nullptr) return false;
  const bool leaf = is_leaf(page->bytes);
  const std::uint32_t pos = step ? step->pos : insert_position(page->bytes, key, recno, leaf);

  // The grown page's entries, one more than a page holds at most, when it
  // splits: room for (keys per page + 2) entries of at most 108 bytes.
  unsigned char entries[2 * kPageSize];
  std::uint32_t keys;      // keys of the grown page
  std::uint32_t split_at;  // entries that stay in this page when it splits

  if (leaf) {
    const std::uint32_t n = node_count(page->bytes);
    if (n < kpp) {
      // Room in the page: the entries after the new one move up.
      if (!mark_changed(error)) return false;
      unsigned char* at = entry_at(page->bytes, entry_size_, pos);
      std::memmove(at + es, at, es * (n - pos));
      std::memset(at, 0, es);
      put_u32(at + ndx::kEntryRecno, recno);
      std::memcpy(at + ndx::kEntryKey, key, static_cast<std::size_t>(layout_.key_length));
      put_u32(page->bytes + ndx::kNodeCount, n + 1);
      page->dirty = true;
      return true;
    }
    if (pos == n && n == kpp) {
      // An append to a full leaf (keys in order, the common case): the
      // split below at kpp entries leaves this page's bytes as they are,
      // written back as its own (dirty), and puts the new entry alone in
      // the new right page; done here without the copy of the grown page.
      if (page_count_ == UINT32_MAX) {
        *error = "index file full";
        return false;
      }
      const std::uint32_t right = allocate_page();
      split->happened = true;
      split->right = right;
      std::memcpy(split->key, entry_key(entry_at(page->bytes, entry_size_, n - 1)),
                  static_cast<std::size_t>(layout_.key_length));
      if (!mark_changed(error)) return false;
      page->dirty = true;
      unsigned char* fresh = entries;
      std::memset(fresh, 0, es);
      put_u32(fresh + ndx::kEntryRecno, recno);
      std::memcpy(fresh + ndx::kEntryKey, key, static_cast<std::size_t>(layout_.key_length));
      return write_node(right, fresh, 1, true, error);
    }
    std::memcpy(entries, page->bytes + ndx::kNodeEntries, es * pos);
    unsigned char* fresh = entries + es * pos;
    std::memset(fresh, 0, es);
    put_u32(fresh + ndx::kEntryRecno, recno);
    std::memcpy(fresh + ndx::kEntryKey, key, static_cast<std::size_t>(layout_.key_length));
    std::memcpy(entries + es * (pos + 1), page->bytes + ndx::kNodeEntries + es * pos,
                es * (n - pos));
    keys = n + 1;
    if (pos == n) {
      // Appends in key order (the common case) fill pages instead of
      // leaving them half empty.
      split_at = kpp;
    } else {
      // When the entry before the new one is the page's latest record, keys
      // ascend from here: the page splits just after the new entry, so the
      // run goes on in a page of its own (filled from the left, see
      // append_to_left_leaf) and the entries after it are not split again.
      std::uint32_t latest = 0;
      for (std::uint32_t i = 0; i < n; ++i)
        latest = std::max(latest, entry_recno(entry_at(page->bytes, entry_size_, i)));
      bool ascending =
          pos > 0 && entry_recno(entry_at(page->bytes, entry_size_, pos - 1)) == latest;
      split_at = ascending ? pos + 1 : keys / 2;
    }
  } else {
    if (pos > 0) {
      bool done = false;
      if (!append_to_left_leaf(number, pos, key, recno, known, depth, &done, error)) return false;
      if (done) return true;
      page = step ? path_page(number, step->page, error) : slot_for(number, true, error);
      if (page == nullptr) return false;
    }
    Split below;
    if (!insert_into(entry_child(entry_at(page->bytes, entry_size_, pos)), key, recno, depth + 1,
                     known, &below, error))
      return false;
    if (!below.happened) return true;
    page = step ? path_page(number, step->page, error) : slot_for(number, true, error);
    if (page == nullptr) return false;
    const std::uint32_t n = node_count(page->bytes);
    if (!mark_changed(error)) return false;
    // Entry pos keeps its child, now the left half, under the split key; the
    // new right half takes over entry pos's old key. With the extra pointer
    // as a whole entry of its own, entries pos..n move up by one.
    if (n < kpp) {
      unsigned char* at = entry_at(page->bytes, entry_size_, pos);
      std::memmove(at + es, at, es * (n - pos) + 4);  // and the extra pointer
      std::memcpy(at + ndx::kEntryKey, below.key, static_cast<std::size_t>(layout_.key_length));
      put_u32(at + es + ndx::kEntryChild, below.right);
      put_u32(page->bytes + ndx::kNodeCount, n + 1);
      page->dirty = true;
      return true;
    }
    std::memcpy(entries, page->bytes + ndx::kNodeEntries, es * n);
    std::memset(entries + es * n, 0, es);
    put_u32(entries + es * n + ndx::kEntryChild,
            entry_child(entry_at(page->bytes, entry_size_, n)));
    unsigned char* at = entries + es * pos;
    std::memmove(at + es, at, es * (n + 1 - pos));
    std::memcpy(at + ndx::kEntryKey, below.key, static_cast<std::size_t>(layout_.key_length));
    put_u32(at + es + ndx::kEntryChild, below.right);
    keys = n + 1;
    // In entries (keys + 1 of them): the left page keeps split_at entries,
    // the last of which becomes its extra pointer and gives the split key.
    split_at = pos == n ? keys - 1 : (keys + 1) / 2;
  }

  if (page_count_ == UINT32_MAX) {
    *error = "index file full";
    return false;
  }
  std::uint32_t right = allocate_page();
  std::size_t total = leaf ? keys : keys + 1;
  // The split key: the greatest entry of the left half.
  const unsigned char* last_left = entries + es * (split_at - 1);
  split->happened = true;
  split->right = right;
  std::memcpy(split->key, entry_key(last_left), static_cast<std::size_t>(layout_.key_length));

  if (!write_node(number, entries, leaf ? split_at : split_at - 1, leaf, error)) return false;
  std::uint32_t right_entries = static_cast<std::uint32_t>(total) - split_at;
  return write_node(right, entries + es * split_at, leaf ? right_entries : right_entries - 1, leaf,
                    error);
}

// Writes a node of `keys` entries; an interior node's extra pointer is the
// child of the entry after them (its other bytes are not written: a full
// page has room for that pointer only).
bool NdxFile::write_node(std::uint32_t number, const unsigned char* entries, std::uint32_t keys,
                         bool leaf, std::string* error) {
  // Written in the cached page itself, as write_page() would leave it.
  if (!mark_changed(error)) return false;
  Page* page = slot_for(number, false, error);
  if (page == nullptr) return false;
  unsigned char* out = page->bytes;
  const std::size_t used = static_cast<std::size_t>(entry_size_) * keys;
  put_u32(out + ndx::kNodeCount, keys);
  std::memcpy(out + ndx::kNodeEntries, entries, used);
  std::size_t end = ndx::kNodeEntries + used;
  if (!leaf) {
    put_u32(out + end + ndx::kEntryChild, entry_child(entries + used));
    end += 4;
  }
  std::memset(out + end, 0, kPageSize - end);
  page->dirty = true;
  return true;
}

bool NdxFile::check_tree(std::string* error) {
  std::vector<bool> seen(page_count_, false);
  int leaf_depth = -1;
  std::vector<unsigned char> last_key(static_cast<std::size_t>(layout_.key_length));
  bool have_last = false;
  return check_subtree(root_, 0, nullptr, nullptr, &seen, &leaf_depth, &last_key, &have_last,
                       error);
}

bool NdxFile::check_subtree(std::uint32_t number, int depth, const unsigned char* low,
                            const unsigned char* high, std::vector<bool>* seen, int* leaf_depth,
                            std::vector<unsigned char>* last_key, bool* have_last,
                            std::string* error) {
  if (depth > kMaxDepth) {
    *error = "tree deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  if (number == 0 || number >= page_count_) {
    *error = page_text(number) + " beyond the file";
    return false;
  }
  if ((*seen)[number]) {
    *error = page_text(number) + " is reached twice";
    return false;
  }
  (*seen)[number] = true;
  unsigned char page[kPageSize];
  if (!read_page(number, page, error)) return false;
  std::uint32_t n = node_count(page);
  const int len = layout_.key_length;
  auto out_of_order = [&]() {
    *error = page_text(number) + ": keys out of order";
    return false;
  };
  auto within = [&](const unsigned char* k) {
    return (low == nullptr || compare(k, low, len) >= 0) &&
           (high == nullptr || compare(k, high, len) <= 0);
  };
  if (is_leaf(page)) {
    if (*leaf_depth < 0) *leaf_depth = depth;
    if (*leaf_depth != depth) {
      *error = page_text(number) + ": leaves at different depths";
      return false;
    }
    if (layout_.numeric) {
      for (std::uint32_t i = 0; i < n; ++i) {
        const unsigned char* e = entry_at(page, entry_size_, i);
        if (entry_recno(e) == 0) {
          *error = page_text(number) + ": record number 0";
          return false;
        }
        max_recno_ = std::max(max_recno_, entry_recno(e));
        if (!within(entry_key(e))) return out_of_order();
        if (*have_last && compare(last_key->data(), entry_key(e), len) > 0) return out_of_order();
        std::memcpy(last_key->data(), entry_key(e), static_cast<std::size_t>(len));
        *have_last = true;
      }
      return true;
    }
    // Character keys are in a total order: past the first entry, one that
    // is below the lower bound is below the entry before it, and is refused
    // at the same entry by that comparison. The last key is kept once.
    for (std::uint32_t i = 0; i < n; ++i) {
      const unsigned char* e = entry_at(page, entry_size_, i);
      if (entry_recno(e) == 0) {
        *error = page_text(number) + ": record number 0";
        return false;
      }
      max_recno_ = std::max(max_recno_, entry_recno(e));
      const unsigned char* k = entry_key(e);
      if (high != nullptr && compare(k, high, len) > 0) return out_of_order();
      if (i == 0) {
        if (low != nullptr && compare(k, low, len) < 0) return out_of_order();
        if (*have_last && compare(last_key->data(), k, len) > 0) return out_of_order();
      } else if (compare(entry_key(entry_at(page, entry_size_, i - 1)), k, len) > 0) {
        return out_of_order();
      }
    }
    if (n > 0) {
      std::memcpy(last_key->data(), entry_key(entry_at(page, entry_size_, n - 1)),
                  static_cast<std::size_t>(len));
      *have_last = true;
    }
    return true;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    const unsigned char* k = entry_key(entry_at(page, entry_size_, i));
    if (!within(k)) return out_of_order();
    if (i > 0 && compare(entry_key(entry_at(page, entry_size_, i - 1)), k, len) > 0)
      return out_of_order();
  }
  for (std::uint32_t i = 0; i <= n; ++i) {
    const unsigned char* lo = i == 0 ? low : entry_key(entry_at(page, entry_size_, i - 1));
    const unsigned char* hi = i == n ? high : entry_key(entry_at(page, entry_size_, i));
    if (!check_subtree(entry_child(entry_at(page, entry_size_, i)), depth + 1, lo, hi, seen,
                       leaf_depth, last_key, have_last, error))
      return false;
  }
  return true;
}

// The first entry of a page whose key, over `length` bytes, is not below
// `key` (keys ascend: checked at open), and in `*equal` whether that
// entry's key equals it (when there is one). The last key is tried first:
// the dictionary seeks each new key before it appends it, and its keys
// mostly ascend, so that the key is above every key of each page on the
// path and one comparison a page settles it.
[[gnu::always_inline]] inline std::uint32_t NdxFile::first_not_below(const unsigned char* page,
                                                                     const unsigned char* key,
                                                                     int length,
                                                                     bool* equal) const {
  const std::uint32_t n = node_count(page);
  if (n == 0) {
    *equal = false;
    return 0;
  }
  return first_not_below(page, n,
                         compare(entry_key(entry_at(page, entry_size_, n - 1)), key, length), key,
                         length, equal);
}

[[gnu::always_inline]] inline std::uint32_t NdxFile::first_not_below(const unsigned char* page,
                                                                     std::uint32_t n, int last,
                                                                     const unsigned char* key,
                                                                     int length,
                                                                     bool* equal) const {
  if (last < 0) {
    *equal = false;
    return n;
  }
  return first_not_below_in(page, 0, n - 1, last, key, length, equal);
}

[[gnu::always_inline]] inline std::uint32_t NdxFile::first_not_below_in(
    const unsigned char* page, std::uint32_t pos, std::uint32_t end, int at_end,
    const unsigned char* key, int length, bool* equal) const {
  // `at_end`: the comparison of the entry at `end` with the key.
  while (pos < end) {
    std::uint32_t mid = pos + (end - pos) / 2;
    const int c = compare(entry_key(entry_at(page, entry_size_, mid)), key, length);
    if (c < 0) {
      pos = mid + 1;
    } else {
      end = mid;
      at_end = c;
    }
  }
  *equal = at_end == 0;
  return pos;
}

[[gnu::always_inline]] inline std::uint32_t NdxFile::first_not_below_from(
    const unsigned char* page, std::uint32_t n, std::uint32_t hint, const unsigned char* key,
    int length, bool* equal) const {
  const std::uint32_t h = std::min(hint, n - 1);
  const int c = compare(entry_key(entry_at(page, entry_size_, h)), key, length);
  if (c >= 0) return first_not_below_in(page, 0, h, c, key, length, equal);
  // Below the key: the entry sought is after it, mostly the next one (keys
  // sought in ascending order, one after another), or past the last.
  const std::uint32_t next = h + 1;
  if (next == n) {
    *equal = false;
    return n;
  }
  const int c_next = compare(entry_key(entry_at(page, entry_size_, next)), key, length);
  if (c_next >= 0) {
    *equal = c_next == 0;
    return next;
  }
  if (next + 1 == n) {
    *equal = false;
    return n;
  }
  const int last = compare(entry_key(entry_at(page, entry_size_, n - 1)), key, length);
  if (last < 0) {
    *equal = false;
    return n;
  }
  return first_not_below_in(page, next + 1, n - 1, last, key, length, equal);
}

// The rest of a seek that searched the kept path's leaf alone (see seek())
// and was not settled there: the entry at `pos` of the leaf is an equal one
// for a record above `max_recno`, or `pos` is past the leaf's last entry.
// The cursor takes the interior steps from the path only if it moves on
// (next_entry()); past the leaf's end, next_entry() climbs from the lowest
// step with a further child, or there is none (see seek_cursor()).
int NdxFile::seek_kept_on(const unsigned char* key, int length, std::uint32_t pos, bool past_end,
                          std::uint32_t* recno, std::string* error, std::uint32_t max_recno) {
  const Descent& d = descent_;
  const int interior = d.depth - 1;
  Cursor cursor;
  cursor.kept = interior;
  cursor.path[interior] = {d.steps[interior].number, pos};
  cursor.depth = interior + 1;
  if (past_end) cursor.depth = d.high + 1;  // d.high >= 0: seek() settled the rest
  if (!next_entry(&cursor, error)) return -1;
  return seek_on(&cursor, key, length, recno, error, max_recno);
}

// The deepest interior step of the kept path, below the root, whose page
// holds a key below `key` (over `length` bytes) and one not below it, the
// one after the other: the descent from the root goes through that page
// too, and takes the same child there (the first whose greatest key is not
// below the key), since every key of a page lies within its parent's
// bounds (checked at open, kept by the inserts). The pages above it are then
// not searched again: a key sought past the kept leaf's end (or before its
// start) is mostly in the next leaf (or the one before), under the same
// parent. Step 0 when no such step holds, or the path does not.
NdxFile::Restart NdxFile::restart_step(const unsigned char* key, int length) const {
  const Descent& d = descent_;
  if (layout_.numeric || d.depth < 3 || !path_holds()) return {};
  for (int i = d.depth - 2; i > 0; --i) {
    const Descent::Step& s = d.steps[i];
    if (s.page->number != s.number) return {};
    const unsigned char* page = s.page->bytes;
    const std::uint32_t n = node_count(page);
    if (n == 0 || is_leaf(page)) return {};
    Restart r;
    r.pos = first_not_below_from(page, n, s.pos, key, length, &r.equal);
    if (r.pos > 0 && r.pos < n) {
      r.step = i;
      return r;
    }
  }
  return {};
}

// Descends to the first entry whose key, over `length` bytes, is not below
// `key`, then settles on a real entry (or the end).
bool NdxFile::seek_cursor(const unsigned char* key, int length, Cursor* cursor, std::string* error,
                          bool remember) {
  // With `remember`, the path of a character key is kept for the seeks and
  // preparations that follow (within_bounds(), seek()); it is kept for
  // an insert too when the key is whole and no page holds an equal one: the
  // first key not below it is then above it at every step, where the
  // insert's descent (the first key above it) goes too. Numeric keys,
  // compared as doubles, are left to their own descents.
  Descent& d = descent_;
  remember = remember && !layout_.numeric;
  bool for_insert = remember && length == layout_.key_length;
  const std::uint64_t epoch = cache_.epoch();
  // Steps of the path whose page has a child after the one taken.
  int further = 0;
  cursor->depth = 0;
  std::uint32_t number = root_;
  int low = -1, high = -1;
  // The interior step the descent starts from, when not the root (the
  // kept path's, see restart_step()), with the position taken there.
  const Restart from = remember ? restart_step(key, length) : Restart{};
  const int start = from.step;
  bool restart = start > 0;
  if (restart) {
    // The steps above it stay those of the kept path, their pages cached
    // and marked used (at the epoch it was made in, which holds). Its
    // position is above 0 and below its count, so that the path's bounds,
    // and the lowest step with a further child, are at it or below.
    for (int i = 0; i < start; ++i) cursor->path[i] = {d.steps[i].number, d.steps[i].pos};
    cursor->depth = start;
    number = d.steps[start].number;
  }
  if (remember) {
    d.valid = false;
    d.path = false;
    note_path();
  }
  for (;;) {
    if (cursor->depth > kMaxDepth) {
      *error = "index tree deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    Page* slot;
    bool equal;
    std::uint32_t pos;
    if (restart) {
      restart = false;
      slot = d.steps[start].page;
      pos = from.pos;
      equal = from.equal;
    } else {
      slot = slot_for(number, true, error);
      if (slot == nullptr) return false;
      pos = first_not_below(slot->bytes, key, length, &equal);
    }
    const unsigned char* page = slot->bytes;
    const std::uint32_t n = node_count(page);
    const bool leaf = is_leaf(page);
    if (remember) {
      if (equal) for_insert = false;
      d.steps[cursor->depth] = {number, pos, slot, nullptr};
      if (!leaf) {
        if (pos > 0) low = cursor->depth;
        if (pos < n) high = cursor->depth;
      }
    }
    cursor->path[cursor->depth++] = {number, pos};
    if (leaf) {
      if (remember) {
        d.path = true;
        d.shape = shape_;
        d.low = low;
        d.high = high;
        d.cache_epoch = epoch;
        d.depth = cursor->depth;
        note_path();
        if (for_insert) {
          d.valid = true;
          d.any_recno = true;
          d.changes = changes_;
          std::memcpy(d.key, key, static_cast<std::size_t>(length));
        }
      }
      if (pos < n) {
        // Found in this leaf: the common case needs no further step.
        cursor->leaf = page;
        cursor->at_end = false;
        cursor->equal = equal ? 1 : 0;
        return true;
      }
      break;
    }
    if (pos < n) further = cursor->depth;
    number = entry_child(entry_at(page, entry_size_, pos));
  }
  // The index is one past the leaf's entries; next_entry's settling moves
  // on to the following leaf. While the cache has given no page up, the
  // pages it would climb through are those just read, still cached and
  // marked used: it starts from the lowest page with a further child, or
  // there is none (a key above every key, as appends in key order give).
  if (cache_.epoch() == epoch) {
    if (further == 0) {
      cursor->leaf = nullptr;
      cursor->at_end = true;
      return true;
    }
    cursor->depth = further;
    return next_entry(cursor, error);
  }
  cursor->path[cursor->depth - 1].index--;
  return next_entry(cursor, error);
}

// Moves one entry on: past the leaf's end it climbs until a parent has a
// further child and descends to that child's first leaf.
bool NdxFile::next_entry(Cursor* cursor, std::string* error) {
  Cursor::Step* path = cursor->path;
  int& depth = cursor->depth;
  if (cursor->kept > 0) {
    // The steps seek_cursor() took from the kept descent, which nothing has
    // changed since.
    for (int i = 0; i < cursor->kept; ++i)
      path[i] = {descent_.steps[i].number, descent_.steps[i].pos};
    cursor->kept = 0;
  }
  if (depth > 0) path[depth - 1].index++;
  while (depth > 0) {
    Cursor::Step step = path[depth - 1];
    const unsigned char* page = page_at(step.page, error);
    if (page == nullptr) return false;
    std::uint32_t n = node_count(page);
    if (is_leaf(page)) {
      if (step.index < n) {
        cursor->leaf = page;
        cursor->at_end = false;
        cursor->equal = -1;
        return true;
      }
    } else if (step.index <= n) {
      if (depth > kMaxDepth) {
        *error = "index tree deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
      }
      path[depth++] = {entry_child(entry_at(page, entry_size_, step.index)), 0};
      continue;
    }
    --depth;
    if (depth > 0) path[depth - 1].index++;
  }
  cursor->leaf = nullptr;
  cursor->at_end = true;
  return true;
}

int NdxFile::seek_general(const char* key, int length, std::uint32_t* recno, std::string* error,
                          std::uint32_t max_recno) {
  if (broken()) {
    *error = "an earlier write to the index failed";
    return -1;
  }
  if (layout_.numeric) length = ndx::kNumericKeyLength;
  length = std::max(0, std::min(length, layout_.key_length));
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  Descent& d = descent_;
  if (!layout_.numeric && path_holds()) {
    // A character key, and the kept path made in the tree and the cache as
    // they are: its pages are cached (the cache has given none up since)
    // and marked used already (at the epoch the path was made in, see
    // insert_along()), and its leaf is searched first, from the position
    // the last search there took (keys are mostly sought in ascending
    // order, each at or just after the one before). The entry found is the
    // one the whole index gives when the leaf holds entries on both sides
    // of it, one below the key and one not below: the keys before the leaf
    // are not above the first, those after it not below the last. A leaf
    // that holds none below it (the entry found is its first) takes the
    // path's lower bound instead, one that holds none not below it (past its
    // last) the upper. Most seeks settle on its entry at once and take no
    // cursor.
    Descent::Step& leaf = d.steps[d.depth - 1];
    const Page* slot = leaf.page;
    const unsigned char* page = slot->bytes;
    const std::uint32_t n = node_count(page);
    bool equal;
    std::uint32_t pos;
    if (slot->number == leaf.number && is_leaf(page) && n > 0 &&
        ((pos = first_not_below_from(page, n, leaf.pos, k, length, &equal)) == 0
             ? above_low(k, length, true)
             : pos < n || below_high(k, length))) {
      // The path stays as it was but for the leaf's position. It is kept
      // for an insert when the key is whole and no page holds an equal one:
      // the interior steps' bounds are then below and above it (the leaf's
      // entries on both sides of it lie within them; within_bounds()).
      leaf.pos = pos;
      leaf.left = nullptr;
      if (length == layout_.key_length && !equal) {
        d.valid = true;
        d.any_recno = true;
        d.changes = changes_;
        copy_key_bytes(d.key, k, static_cast<std::size_t>(length));
      } else {
        d.valid = false;
      }
      const bool past_end = pos >= n;
      if (!past_end) {
        if (!equal) return 0;
        const std::uint32_t r = entry_recno(entry_at(page, entry_size_, pos));
        if (r <= max_recno) {
          *recno = r;
          return 1;
        }
      } else if (d.high < 0) {
        // Past the last leaf: the key is above every key (appends in key
        // order, the common case).
        return 0;
      }
      return seek_kept_on(k, length, pos, past_end, recno, error, max_recno);
    }
  }
  return seek_descent(k, length, recno, error, max_recno);
}

int NdxFile::seek_descent(const unsigned char* key, int length, std::uint32_t* recno,
                          std::string* error, std::uint32_t max_recno) {
  Cursor cursor;
  if (!seek_cursor(key, length, &cursor, error, true)) return -1;
  return seek_on(&cursor, key, length, recno, error, max_recno);
}

int NdxFile::seek_on(Cursor* cursor, const unsigned char* key, int length, std::uint32_t* recno,
                     std::string* error, std::uint32_t max_recno) {
  while (!cursor->at_end) {
    const unsigned char* e =
        entry_at(cursor->leaf, entry_size_, cursor->path[cursor->depth - 1].index);
    if (cursor->equal == 0 || (cursor->equal < 0 && compare(entry_key(e), key, length) != 0))
      return 0;
    if (entry_recno(e) <= max_recno) {
      *recno = entry_recno(e);
      return 1;
    }
    if (!next_entry(cursor, error)) return -1;
  }
  return 0;
}

int NdxFile::contains(const char* key, std::uint32_t recno, std::string* error) {
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  Cursor cursor;
  if (!seek_cursor(k, layout_.key_length, &cursor, error)) return -1;
  while (!cursor.at_end) {
    const unsigned char* e =
        entry_at(cursor.leaf, entry_size_, cursor.path[cursor.depth - 1].index);
    if (compare(entry_key(e), k, layout_.key_length) != 0) return 0;
    if (layout_.unique) return entry_recno(e) <= recno ? 1 : 0;
    if (entry_recno(e) == recno) return 1;
    if (entry_recno(e) > recno) return 0;
    if (!next_entry(&cursor, error)) return -1;
  }
  return 0;
}

bool NdxFile::walk(const std::function<bool(const char* key, std::uint32_t recno)>& visit,
                   std::string* error) {
  if (broken()) {
    *error = "an earlier write to the index failed";
    return false;
  }
  Cursor cursor;
  cursor.path[0] = {root_, 0};
  cursor.depth = 1;
  cursor.path[0].index--;  // next_entry steps onto index 0
  if (!next_entry(&cursor, error)) return false;
  // The visitor gets a copy of the key: it may reach the cache itself.
  unsigned char key[ndx::kMaxKeyLength];
  while (!cursor.at_end) {
    const unsigned char* e =
        entry_at(cursor.leaf, entry_size_, cursor.path[cursor.depth - 1].index);
    std::memcpy(key, entry_key(e), static_cast<std::size_t>(layout_.key_length));
    if (!visit(reinterpret_cast<const char*>(key), entry_recno(e))) return true;
    if (!next_entry(&cursor, error)) return false;
  }
  return true;
}

bool NdxFile::flush(std::string* error) {
  if (broken()) {
    *error = "an earlier write to the index failed";
    return false;
  }
  if (!marked_) return true;
  // Page order keeps the writes sequential. The order is sorted in room
  // made at open (one entry per slot), so that flushing, and so closing,
  // takes no memory.
  // The insert made ready may not follow without the mark (the first
  // change after a flush writes it), nor after a failed write-back.
  ready_.key = nullptr;
  if (!cache_.write_dirty(error)) {
    quick_seek_ = false;
    quick_insert_ = false;
    return false;
  }
  if (!write_header(0, error)) return false;
  marked_ = false;
  return true;
}

}  // namespace dbase
