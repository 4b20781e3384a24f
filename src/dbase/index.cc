// Index files built from, and checked against, their tables; the keys of
// an append.
#include "dbase/index.h"

#include <algorithm>

#include "dbase/file_io.h"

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

bool prepare_key(Index& index, const char* record, std::int32_t recno, std::string* error) {
  index.expr->evaluate(record, recno, index.key.data());
  return index.file->prepare_insert(index.key.data(), static_cast<std::uint32_t>(recno), error);
}

bool insert_key(Index& index, std::int32_t recno, std::string* error) {
  return index.file->insert(index.key.data(), static_cast<std::uint32_t>(recno), error);
}

}  // namespace dbase
