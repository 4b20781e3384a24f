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

// True when `trace` is at least `level`: for callers that must avoid the
// cost of preparing a trace line's arguments.
inline bool trace_on(int level) { return trace >= level; }

// Every call of trace_line tests the level in place, so that at trace
// level 0 a trace line costs one comparison: no call, and no arguments
// passed (a trace line's arguments are plain values, never anything with
// an effect). The function itself, still called when the level is reached,
// checks the format as before; its own name in parentheses,
// "(trace_line)", reaches it without the test.
#define trace_line(level, ...) (trace_on(level) ? (trace_line)((level), __VA_ARGS__) : (void)0)

#endif  // TRELLIS_PLATFORM_CONSOLE_H_
