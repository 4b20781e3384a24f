// The standard descriptors 0, 1 and 2, made sure of before any file is
// opened.
//
// A program started with one of them closed (by a scheduler or a service
// manager, or "trellis ... >&- 2>&-" in a shell) would get that number for
// the next file it opens, and every message printed after that would be
// written into the file: a dictionary table opened as descriptor 2 gets the
// next error message over its header.
#ifndef TRELLIS_PLATFORM_STD_STREAMS_H_
#define TRELLIS_PLATFORM_STD_STREAMS_H_

// Opens /dev/null (read and write) on each of 0, 1 and 2 that is closed.
// False when one could not be filled; nothing should be opened then.
bool ensure_standard_streams();

#endif  // TRELLIS_PLATFORM_STD_STREAMS_H_
