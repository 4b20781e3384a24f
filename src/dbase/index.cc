// Index files built from, and checked against, their tables; the keys of
// an append.
#include "dbase/index.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dbase/file_io.h"
#include "dbase/key_order.h"

namespace dbase {
namespace {

std::string temporary_name(const std::string& path) { return path + ".TMP"; }

}  // namespace

std::vector<ExprField> expr_fields(const DbfTable& table) {
  std::vector<ExprField> out;
  out.reserve(table.fields().size());
  for (const FieldDesc& f : table.fields())
    out.push_back(ExprField{f.name, f.type, f.width, f.decimals, f.offset});
  return out;
}

bool index_name_taken(const std::string& path, bool* exists) {
  *exists = false;
  if (is_pending(path)) return true;
  std::string bytes;
  std::int64_t size = 0;
  switch (look_at_leftover(path, 1 << 20, &bytes, &size)) {
    case LeftAt::kNothing:
      return false;
    case LeftAt::kUnreadable:
      *exists = true;
      return true;
    case LeftAt::kZeros:
      *exists = true;
      return false;
    case LeftAt::kBytes:
      *exists = true;
      break;
  }
  static const char kNewStart[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  const std::size_t n = std::min<std::size_t>(bytes.size(), sizeof kNewStart);
  return size >= static_cast<std::int64_t>(ndx::kPageSize) ||
         bytes.compare(0, n, kNewStart, n) != 0;
}

std::unique_ptr<NdxFile> build_index_file(DbfTable& table, const KeyExpr& expr, bool unique,
                                          const std::string& path, bool replace,
                                          OnRollback on_rollback, std::string* error) {
  NdxLayout layout;
  layout.key_length = expr.key_length();
  layout.numeric = expr.key_type() == KeyType::kNumeric;
  layout.unique = unique;
  layout.expression = expr.text();
  std::unique_ptr<NdxFile> file;
  bool ok = true;
  try {
    std::unique_ptr<File> temp =
        make_temporary(path, temporary_name(path), replace, on_rollback, error);
    if (!temp) return nullptr;
    file = NdxFile::create(std::move(temp), layout, error);
    ok = file != nullptr;
    std::vector<char> record(static_cast<std::size_t>(table.record_length()));
    std::vector<char> key(static_cast<std::size_t>(layout.key_length));
    for (std::int32_t recno = 1; ok && recno <= table.record_count(); ++recno) {
      ok = table.read_record(recno, record.data(), error);
      if (ok) {
        expr.evaluate(record.data(), recno, key.data());
        ok = file->insert(key.data(), static_cast<std::uint32_t>(recno), error);
      }
    }
    // The file stays open as built: flushed, it is what opening it again
    // would give (the same header, root and pages; its cache holds them
    // already), without the open, the fstats and the reads of the pages
    // just written.
    if (ok) ok = file->flush(error);
  } catch (...) {
    // Out of memory part way: the temporary file goes.
    file.reset();
    abandon_temporary(path);
    throw;
  }
  if (!ok) {
    file.reset();
    abandon_temporary(path);
  }
  return file;
}

bool agrees_with_table(DbfTable& table, const KeyExpr& expr, NdxFile& file, bool* agrees,
                       std::string* error) {
  std::int32_t count = table.record_count();
  *agrees = file.max_recno() <= static_cast<std::uint32_t>(count);
  if (!*agrees || count == 0) return true;
  std::vector<char> record(static_cast<std::size_t>(table.record_length()));
  std::vector<char> key(static_cast<std::size_t>(expr.key_length()));
  if (!table.read_record(count, record.data(), error)) return false;
  expr.evaluate(record.data(), count, key.data());
  int found = file.contains(key.data(), static_cast<std::uint32_t>(count), error);
  if (found < 0) return false;
  *agrees = found == 1;
  return true;
}

namespace {

// The byte order of the first `n` bytes at `a` and `b`, as the index file
// orders its keys.
inline int compare_prefix(const char* a, const char* b, std::size_t n) {
  return compare_key_bytes(reinterpret_cast<const unsigned char*>(a),
                           reinterpret_cast<const unsigned char*>(b), static_cast<int>(n));
}

// Copies the entries of `file` in index order; null when that failed (a
// read, or memory) or when they are not in ascending key order, which a
// search of the copy relies on.
std::unique_ptr<EntryCopy> copy_entries(NdxFile& file) {
  const auto length = static_cast<std::size_t>(file.layout().key_length);
  try {
    auto copy = std::make_unique<EntryCopy>();
    // Room for about as many entries as the table has records indexed (no
    // more than the file's pages can hold).
    const std::size_t most = std::size_t{file.page_count()} * (ndx::kPageSize / (length + 8));
    std::size_t room = std::max<std::size_t>(std::min<std::size_t>(file.max_recno(), most), 16);
    copy->keys.resize(room * length);
    copy->recnos.resize(room);
    bool ordered = true;
    std::string error;
    const bool walked = file.walk(
        [&](const char* key, std::uint32_t recno) {
          EntryCopy& c = *copy;
          if (c.count == room) {
            room *= 2;
            c.keys.resize(room * length);
            c.recnos.resize(room);
          }
          char* at = c.keys.data() + c.count * length;
          if (c.count > 0 && compare_prefix(at - length, key, length) > 0) {
            ordered = false;
            return false;
          }
          std::memcpy(at, key, length);
          c.recnos[c.count++] = recno;
          return true;
        },
        &error);
    if (!walked || !ordered) return nullptr;
    return copy;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

int seek_copy(Index& index, const char* key, int length, std::uint32_t max_recno,
              std::uint32_t* recno) {
  if (!index.copy) {
    if (index.copy_refused || index.file->layout().numeric) return -1;
    index.copy = copy_entries(*index.file);
    if (!index.copy) {
      index.copy_refused = true;
      return -1;
    }
  }
  EntryCopy& c = *index.copy;
  const auto key_length = static_cast<std::size_t>(index.file->layout().key_length);
  const auto n = static_cast<std::size_t>(std::max(0, std::min<int>(length, key_length)));
  // The first `n` bytes of entry `i` against the key's.
  auto below = [&](std::size_t i) {
    return compare_prefix(c.keys.data() + i * key_length, key, n) < 0;
  };
  // The first entry not below the key: looked for from where the last seek
  // ended, forwards in growing steps when the key lies after it (a walk's
  // next key mostly is the next entry), else over the whole copy.
  std::size_t lo = 0, hi = c.count;
  if (c.last < c.count) {
    if (below(c.last)) {
      lo = c.last + 1;
      for (std::size_t step = 1;; step *= 2) {
        const std::size_t at = c.last + step;
        if (at >= c.count) break;
        if (!below(at)) {
          hi = at;
          break;
        }
        lo = at + 1;
      }
    } else if (c.last == 0 || below(c.last - 1)) {
      lo = hi = c.last;  // where the last seek ended (a walk that found no next key)
    } else {
      hi = c.last;
    }
  }
  // Entries before lo are below the key; hi is the end or not below it.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (below(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::size_t i = lo;
  c.last = i;
  for (; i < c.count && compare_prefix(c.keys.data() + i * key_length, key, n) == 0; ++i) {
    if (c.recnos[i] <= max_recno) {
      c.last = i;
      *recno = c.recnos[i];
      return 1;
    }
  }
  return 0;
}

}  // namespace dbase
