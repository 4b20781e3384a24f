// OFile: one buffered standard-library stream, owned by the object.
//
// Result codes: 0 (or a count or position) for success; -1 a bad argument;
// -2 no stream is open; -3 the file did not open, or a seek or position
// query failed. Nothing is printed.
#ifndef TRELLIS_TOOLKIT_OFILE_H_
#define TRELLIS_TOOLKIT_OFILE_H_

#include <cstdint>
#include <cstdio>

class OFile {
 public:
  // The open stream; null while no file is open.
  std::FILE* fp;

  OFile();
  // Starts with no stream, then performs open(path, mode); the outcome is
  // not reported.
  OFile(const char* path, const char* mode);
  // Closes the stream if one is open; the outcome of the close is ignored.
  ~OFile();

  OFile(const OFile&) = delete;
  OFile& operator=(const OFile&) = delete;

  // Opens `path` with the standard library's `mode`, reopening the held
  // stream when there is one. 0; -1 when path or mode is null; -3 when the
  // file cannot be opened (no stream is held afterwards, even if one was).
  std::int16_t open(const char* path, const char* mode);
  // One block transfer of `bytes` single bytes. The count transferred;
  // -2 without a stream; -1 when buf is null or bytes <= 0.
  std::int16_t read(void* buf, std::int16_t bytes);
  std::int16_t write(const void* buf, std::int16_t bytes);
  // Seeks to `offset` bytes from the start. 0; -2 without a stream; -1 when
  // offset < 0; -3 when the seek fails or lands elsewhere.
  std::int16_t move(std::int32_t offset);
  // The current byte position; -2 without a stream; -3 when the stream
  // cannot tell it (or it does not fit in 32 bits).
  std::int32_t pos();
};

#endif  // TRELLIS_TOOLKIT_OFILE_H_
