// A replacement for the nothrow operator new that can be told to fail, so
// that the tests reach the code paths for an exhausted heap. It allocates
// through the ordinary operator new, so every block still pairs with the
// ordinary operator delete (which the sanitizers check).
#include <cstddef>
#include <new>

#include "toolkit/test_support.h"

int g_fail_nothrow_new_after = 0;

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_fail_nothrow_new_after > 0 && --g_fail_nothrow_new_after == 0) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
