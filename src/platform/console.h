// The one console-output path of the program, and its trace facility.
//
// Every message and trace line of the layers above the dBASE library goes
// through con_out (standard output) or con_err (standard error). Before each
// write a pending interrupt is noticed (see brk.h), as the original system
// noticed Control-Break at console output. con_err flushes standard output
// first, so that a reader of both streams sees lines in the order written.
#ifndef TRELLIS_PLATFORM_CONSOLE_H_
#define TRELLIS_PLATFORM_CONSOLE_H_

#include <cstdint>

// The program-wide trace level, 0 at start; set only by "-TRACE".
extern std::int16_t trace;

void con_out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void con_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Prints a trace line on standard output when `trace` is at least `level`.
void trace_line(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#endif  // TRELLIS_PLATFORM_CONSOLE_H_
