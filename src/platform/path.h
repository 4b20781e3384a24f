// How this platform joins a directory and a file name.
#ifndef TRELLIS_PLATFORM_PATH_H_
#define TRELLIS_PLATFORM_PATH_H_

#include <cstddef>

// Writes "dir/name" into `out` (at most `size` - 1 characters, always
// NUL-terminated). Returns false when the joined name had to be cut.
bool join_path(char* out, std::size_t size, const char* dir, const char* name);

// Finds a file as MS-DOS would, without regard to the letter case of its
// last component: when `path` names an existing file, `out` is `path`;
// otherwise, when exactly one entry of its directory matches the last
// component case-insensitively, `out` is the path of that entry. Returns
// false (and `out` is `path`) when neither holds or the result does not fit.
bool find_file_nocase(const char* path, char* out, std::size_t size);

#endif  // TRELLIS_PLATFORM_PATH_H_
