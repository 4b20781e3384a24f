// OFile: a thin owner of one standard-library stream.
#include "toolkit/ofile.h"

#include <cstdint>
#include <cstdio>

OFile::OFile() : fp(nullptr) {}

OFile::OFile(const char* path, const char* mode) : fp(nullptr) { open(path, mode); }

OFile::~OFile() {
  if (fp != nullptr) std::fclose(fp);
  fp = nullptr;
}

std::int16_t OFile::open(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return -1;
  // A reopen closes the old file first; when the new one does not open, no
  // stream is held. This is done as close-then-open rather than with
  // freopen, whose failure leaves a stream object that may neither be used
  // nor closed, and is never released (the C library leaks it).
  if (fp != nullptr) {
    std::fclose(fp);
    fp = nullptr;
  }
  fp = std::fopen(path, mode);
  return fp == nullptr ? -3 : 0;
}

std::int16_t OFile::read(void* buf, std::int16_t bytes) {
  if (fp == nullptr) return -2;
  if (buf == nullptr || bytes <= 0) return -1;
  return static_cast<std::int16_t>(std::fread(buf, 1, static_cast<std::size_t>(bytes), fp));
}

std::int16_t OFile::write(const void* buf, std::int16_t bytes) {
  if (fp == nullptr) return -2;
  if (buf == nullptr || bytes <= 0) return -1;
  return static_cast<std::int16_t>(std::fwrite(buf, 1, static_cast<std::size_t>(bytes), fp));
}

std::int16_t OFile::move(std::int32_t offset) {
  if (fp == nullptr) return -2;
  if (offset < 0) return -1;
  if (std::fseek(fp, offset, SEEK_SET) != 0) return -3;
  return std::ftell(fp) == offset ? 0 : -3;
}

std::int32_t OFile::pos() {
  if (fp == nullptr) return -2;
  const long where = std::ftell(fp);
  // A position beyond what a 32-bit result can carry cannot be told either.
  if (where < 0 || where > INT32_MAX) return -3;
  return static_cast<std::int32_t>(where);
}
