// The allocation-fault library: the counter, the replaced global operators
// new and delete, and the --wrap entry points for the C heap calls.
//
// Every counted path ends in one of the __wrap_ functions or in the aligned
// forms of new, so an allocation is counted exactly once: operator new
// calls malloc, which the linker sends to __wrap_malloc.
#include "testing/alloc_fault.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

bool armed = false;
bool persistent = false;
bool failed = false;
std::int64_t fail_at = 0;
std::int64_t counted = 0;
const char* report_path = nullptr;

// Writes the report without touching the heap: it runs after the exit-time
// clean-up, when the armed allocation may still be pending.
__attribute__((destructor)) void write_report() {
  if (report_path == nullptr) return;
  char line[64];
  int len = std::snprintf(line, sizeof line, "%lld %d\n", static_cast<long long>(counted),
                          failed ? 1 : 0);
  int fd = ::open(report_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  ssize_t written = ::write(fd, line, static_cast<std::size_t>(len));
  (void)written;
  ::close(fd);
}

// Writes the call chain of the first failed allocation to the report's
// ".where" file, at once and without the heap, so that a run that goes
// wrong after it still tells where memory ran out. Function names need the
// executable's symbols exported (-rdynamic).
void record_where() {
  if (report_path == nullptr) return;
  char path[4096];
  int len = std::snprintf(path, sizeof path, "%s.where", report_path);
  if (len < 0 || static_cast<std::size_t>(len) >= sizeof path) return;
  void* frames[48];
  int depth = ::backtrace(frames, 48);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  ::backtrace_symbols_fd(frames, depth, fd);
  ::close(fd);
}

std::int64_t read_number(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  return std::strtoll(text, nullptr, 10);
}

}  // namespace

namespace alloc_fault {

void arm(std::int64_t n, bool persist) {
  counted = 0;
  failed = false;
  fail_at = n < 0 ? 0 : n;
  persistent = persist;
  armed = true;
}

void disarm() { armed = false; }

std::int64_t count() { return counted; }

bool hit() { return failed; }

void arm_from_environment() {
  report_path = std::getenv("TRELLIS_ALLOC_FAIL_REPORT");
  // The first backtrace loads the unwinder, which takes memory; it is done
  // here, before counting starts.
  void* frame[1];
  ::backtrace(frame, 1);
  arm(read_number(std::getenv("TRELLIS_ALLOC_FAIL_AT")),
      read_number(std::getenv("TRELLIS_ALLOC_FAIL_PERSIST")) != 0);
}

}  // namespace alloc_fault

extern "C" bool trellis_alloc_should_fail() {
  if (!armed) return false;
  ++counted;
  if (fail_at == 0) return false;
  if (counted == fail_at || (persistent && counted > fail_at)) {
    if (!failed) record_where();
    failed = true;
    return true;
  }
  return false;
}

// The C heap, as the linker's --wrap routes the program's calls.
extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
char* __real_strdup(const char* text);

void* __wrap_malloc(std::size_t size) {
  if (trellis_alloc_should_fail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
  if (trellis_alloc_should_fail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_calloc(count, size);
}

void* __wrap_realloc(void* block, std::size_t size) {
  // realloc(p, 0) releases; it is not an allocation.
  if (!(block != nullptr && size == 0) && trellis_alloc_should_fail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_realloc(block, size);
}

char* __wrap_strdup(const char* text) {
  if (trellis_alloc_should_fail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_strdup(text);
}
}

// The global operators. malloc here is __wrap_malloc, which counts.
namespace {

void* allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void* allocate_aligned(std::size_t size, std::align_val_t align) noexcept {
  if (trellis_alloc_should_fail()) return nullptr;
  std::size_t alignment = static_cast<std::size_t>(align);
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* block = nullptr;
  if (::posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) return nullptr;
  return block;
}

}  // namespace

void* operator new(std::size_t size) {
  void* block = allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](std::size_t size) {
  void* block = allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  void* block = allocate_aligned(size, align);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](std::size_t size, std::align_val_t align) {
  void* block = allocate_aligned(size, align);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
