// How this platform joins a directory and a file name.
#ifndef TRELLIS_PLATFORM_PATH_H_
#define TRELLIS_PLATFORM_PATH_H_

#include <cstddef>

// Writes "dir/name" into `out` (at most `size` - 1 characters, always
// NUL-terminated). Returns false when the joined name had to be cut.
bool join_path(char* out, std::size_t size, const char* dir, const char* name);

#endif  // TRELLIS_PLATFORM_PATH_H_
