// Helpers shared by the fuzz targets: one scratch directory per process
// (on a memory file system where there is one) that the target works in,
// and small file operations that never throw.
#ifndef TRELLIS_FUZZ_FUZZ_UTIL_H_
#define TRELLIS_FUZZ_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Makes the process's scratch directory (once) and makes it the working
// directory.
void enter_scratch_dir();

// Writes `size` bytes to `path` (replacing it); false when it cannot.
bool write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size);

// Removes every entry of the working directory, recursively.
void clear_working_dir();

// Splits an input into the sections between kSplit markers.
constexpr char kSplit[] = "@@SPLIT@@";
std::vector<std::string> split(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz

#endif  // TRELLIS_FUZZ_FUZZ_UTIL_H_
