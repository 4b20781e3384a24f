// The memo file (see memo.h).
#include "dbase/memo.h"

#include <algorithm>

#include "dbase/byte_order.h"
#include "dbase/dbf_format.h"

namespace dbase {

std::string MemoFile::empty_image() {
  std::string image(dbt::kBlockSize, '\0');
  put_u32(reinterpret_cast<unsigned char*>(&image[dbt::kOffNextFree]), 1);
  image[dbt::kOffVersion] = static_cast<char>(dbt::kVersion);
  return image;
}

std::unique_ptr<MemoFile> MemoFile::open(const std::string& path, std::string* error) {
  std::string cause;
  bool made = false;
  std::unique_ptr<File> file = open_current(path, &made, &cause);
  if (!file) {
    *error = "open memo file " + path + ": " + cause;
    return nullptr;
  }
  std::int64_t size = file->size(&cause);
  if (size < 0) {
    *error = "memo file " + path + ": " + cause;
    return nullptr;
  }
  if (size < static_cast<std::int64_t>(dbt::kBlockSize)) {
    *error = "memo file " + path + ": short header";
    return nullptr;
  }
  unsigned char header[4];
  if (!file->read_at(0, header, sizeof header, &cause)) {
    *error = "memo file " + path + ": read: " + cause;
    return nullptr;
  }
  std::uint32_t next_free = get_u32(header);
  // A last memo may end inside its block, so the file may stop before the
  // next free block; it may not stop before that block's predecessor.
  if (next_free < 1 || static_cast<std::uint64_t>(next_free - 1) * dbt::kBlockSize >=
                           static_cast<std::uint64_t>(size)) {
    *error = "memo file " + path + ": next free block " + std::to_string(next_free) +
             " does not agree with the file size";
    return nullptr;
  }
  return std::unique_ptr<MemoFile>(new MemoFile(path, std::move(file), next_free));
}

void MemoFile::protection(std::vector<Protection>* out) const {
  if (!file_->needs_protection()) return;
  const std::uint64_t next = static_cast<std::uint64_t>(next_free_) * dbt::kBlockSize;
  const std::uint64_t original = file_->original_size();
  Protection p{file_.get(), false, {{0, dbt::kBlockSize}}};
  if (next < original) p.ranges.emplace_back(next, original - next);
  out->push_back(std::move(p));
}

bool MemoFile::to_blocks(std::string* text) {
  if (text->find(static_cast<char>(dbt::kMemoEnd)) != std::string::npos) return false;
  std::size_t size = text->size() + 2;
  std::size_t blocks = (size + dbt::kBlockSize - 1) / dbt::kBlockSize;
  std::size_t old_size = text->size();
  text->resize(blocks * dbt::kBlockSize, '\0');  // the one allocation; strong guarantee
  (*text)[old_size] = static_cast<char>(dbt::kMemoEnd);
  (*text)[old_size + 1] = static_cast<char>(dbt::kMemoEnd);
  return true;
}

bool MemoFile::write_blocks(const std::string& bytes, std::uint32_t* block, std::string* error) {
  std::size_t blocks = bytes.size() / dbt::kBlockSize;
  if (blocks > 0xFFFFFFFFu - next_free_) {
    *error = "memo file full";
    return false;
  }
  if (!file_->write_at(static_cast<std::uint64_t>(next_free_) * dbt::kBlockSize, bytes.data(),
                       bytes.size(), error)) {
    *error = "write: " + *error;
    return false;
  }
  unsigned char header[4];
  std::uint32_t next = next_free_ + static_cast<std::uint32_t>(blocks);
  put_u32(header, next);
  if (!file_->write_at(dbt::kOffNextFree, header, sizeof header, error)) {
    *error = "write: " + *error;
    return false;
  }
  *block = next_free_;
  next_free_ = next;
  return true;
}

}  // namespace dbase
