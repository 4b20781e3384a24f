/*
 * A flag carries the interrupt from signal context to whichever poll runs next, so three SIGINTs
 * before one poll cause one handler call.
 */
#include "platform/brk.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t pending = 0;
BreakHandler installed = nullptr;
std::int16_t checking = 1;

extern "C" void on_sigint(int) { pending = 1; }

}  // namespace

void brk_install(BreakHandler handler) {
  installed = handler;
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // an interrupted write resumes; no EINTR
  sigaction(SIGINT, &sa, nullptr);
}

std::int16_t brk_checking() { return checking; }

void brk_set_checking(std::int16_t on) { checking = on ? 1 : 0; }

void brk_poll() {
  if (!pending || installed == nullptr) return;
  // Cleared first, since a handler that throws would otherwise leave the break pending.
  pending = 0;
  installed();
}

void brk_poll_disk() {
  if (checking) brk_poll();
}

void brk_raise() { pending = 1; }
