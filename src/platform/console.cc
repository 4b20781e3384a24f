/*
 * Printf-style output that polls for a break before writing, so a throwing handler suppresses the
 * text.
 */
#include "platform/console.h"

#include <cstdarg>
#include <cstdio>

#include "platform/brk.h"

std::int16_t trace = 0;

void con_out(const char* fmt, ...) {
  brk_poll();
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
}

void con_err(const char* fmt, ...) {
  brk_poll();
  // Keeps earlier output ahead of the error on a shared terminal.
  std::fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

void(trace_line)(int level, const char* fmt, ...) {
  // At trace 1, a level 2 line skips even the poll.
  if (trace < level) return;
  brk_poll();
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
}
