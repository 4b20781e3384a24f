// Stand-ins for the MS-DOS break services.
//
// The user's interrupt is SIGINT. Its signal handler only records that a
// break is pending; the pending break is taken at the next console output
// (con_out, con_err, trace_line), and, while "break checking" is on, also at
// each file operation of the dBASE library (brk_poll_disk, installed as the
// library's I/O hook). Taking it means calling the installed break handler
// in ordinary program context, never in signal context.
#ifndef TRELLIS_PLATFORM_BRK_H_
#define TRELLIS_PLATFORM_BRK_H_

#include <cstdint>

using BreakHandler = std::int16_t (*)();

// Installs `handler` and catches SIGINT from now on, for the rest of the
// process.
void brk_install(BreakHandler handler);

// The break-checking setting: 1 on (the state at start), 0 off.
std::int16_t brk_checking();
void brk_set_checking(std::int16_t on);

// Takes a pending break: clears it and calls the handler. Does nothing when
// no break is pending or no handler is installed. The handler may leave by
// an exception.
void brk_poll();

// brk_poll, but only while break checking is on.
void brk_poll_disk();

// Marks a break as pending, as the signal handler does (for tests).
void brk_raise();

#endif  // TRELLIS_PLATFORM_BRK_H_
