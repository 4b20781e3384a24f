// A dBASE III memo file (.DBT): 512-byte blocks, block 0 the header with
// the next free block. A memo is written at the next free block, ends with
// two 0x1A bytes and is padded to whole blocks; the header is raised only
// after the memo's bytes are written. An existing memo file is changed
// only in its header block and from the next free block on, which is what
// protection() asks the rollback journal to cover.
#ifndef TRELLIS_DBASE_MEMO_H_
#define TRELLIS_DBASE_MEMO_H_

#include <cstdint>
#include <memory>
#include <string>

#include "dbase/file_io.h"
#include "dbase/journal.h"

namespace dbase {

class MemoFile {
 public:
  // The bytes of a new, empty memo file (its header block).
  static std::string empty_image();

  // Opens and checks an existing memo file (or the one this run made under
  // that name, from its temporary name). Null with `*error` set.
  static std::unique_ptr<MemoFile> open(const std::string& path, std::string* error);
  // The memo file `path` made in this run: `file` holds empty_image() just
  // written, so it is taken as it is, without being opened and read again.
  static std::unique_ptr<MemoFile> made(const std::string& path, std::unique_ptr<File> file) {
    return std::unique_ptr<MemoFile>(new MemoFile(path, std::move(file), 1));
  }

  // A memo's bytes as the file holds them: `text` followed by the end
  // marker and padded to whole blocks, made ahead of time so that
  // write_blocks() takes no memory. False (and `*text` unchanged) when the
  // text holds a 0x1A byte.
  static bool to_blocks(std::string* text);
  // Writes bytes made by to_blocks() as a new memo; `*block` is where it
  // starts. Takes no memory unless it fails.
  bool write_blocks(const std::string& bytes, std::uint32_t* block, std::string* error);

  const std::string& path() const { return path_; }

  // What the next memos may overwrite, when the file is guarded and not
  // yet covered by the journal: the header block and whatever lies from
  // the next free block to the end.
  bool needs_protection() const { return file_->needs_protection(); }
  void protection(std::vector<Protection>* out) const;

 private:
  MemoFile(std::string path, std::unique_ptr<File> file, std::uint32_t next_free)
      : path_(std::move(path)), file_(std::move(file)), next_free_(next_free) {}
  std::string path_;  // the name, also while the file has its temporary one
  std::unique_ptr<File> file_;
  std::uint32_t next_free_;
};

}  // namespace dbase

#endif  // TRELLIS_DBASE_MEMO_H_
