// The allocation-fault library itself: the armed allocation fails in every
// form, only that one (unless persistent), and the counter counts each form
// exactly once.
#include "testing/alloc_fault.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Each way the program takes memory; true when the allocation succeeded.
// The blocks are released at once (volatile keeps the compiler from
// eliding the pairs).
struct Form {
  const char* name;
  bool (*allocate)();
};

bool by_new() {
  try {
    int* volatile p = new int(7);
    delete p;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
bool by_new_array() {
  try {
    char* volatile p = new char[64];
    delete[] p;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
bool by_nothrow_new() {
  int* volatile p = new (std::nothrow) int(7);
  delete p;
  return p != nullptr;
}
bool by_nothrow_new_array() {
  char* volatile p = new (std::nothrow) char[64];
  delete[] p;
  return p != nullptr;
}
bool by_aligned_new() {
  struct alignas(64) Wide {
    char bytes[64];
  };
  try {
    Wide* volatile p = new Wide();
    delete p;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
bool by_malloc() {
  void* volatile p = std::malloc(16);
  std::free(p);
  return p != nullptr;
}
bool by_calloc() {
  void* volatile p = std::calloc(4, 4);
  std::free(p);
  return p != nullptr;
}
bool by_realloc_fresh() {
  void* volatile p = std::realloc(nullptr, 16);
  std::free(p);
  return p != nullptr;
}
bool by_strdup() {
  char* volatile p = ::strdup("text");
  std::free(p);
  return p != nullptr;
}
bool by_string() {
  try {
    std::string s(100, 'x');  // beyond the small-string buffer
    return s.size() == 100;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

const Form kForms[] = {
    {"new", by_new},
    {"new[]", by_new_array},
    {"nothrow new", by_nothrow_new},
    {"nothrow new[]", by_nothrow_new_array},
    {"aligned new", by_aligned_new},
    {"malloc", by_malloc},
    {"calloc", by_calloc},
    {"realloc of null", by_realloc_fresh},
    {"strdup", by_strdup},
    {"std::string", by_string},
};

TEST(AllocFault, EachFormCountsOnceAndFailsWhenArmed) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    alloc_fault::arm(0);
    bool counted_ok = form.allocate();
    std::int64_t counted = alloc_fault::count();
    alloc_fault::arm(1);
    bool first_ok = form.allocate();
    bool hit = alloc_fault::hit();
    alloc_fault::arm(2);
    bool second_ok = form.allocate();
    alloc_fault::disarm();
    EXPECT_TRUE(counted_ok);
    EXPECT_EQ(counted, 1);
    EXPECT_FALSE(first_ok);
    EXPECT_TRUE(hit);
    EXPECT_TRUE(second_ok);  // only the armed allocation fails
  }
}

TEST(AllocFault, OnlyTheArmedAllocationFailsUnlessPersistent) {
  // Plain arrays: a growing vector would take memory between the calls.
  bool one_shot[5], persistent[5];
  alloc_fault::arm(3);
  for (bool& ok : one_shot) ok = by_malloc();
  alloc_fault::arm(3, true);
  for (bool& ok : persistent) ok = by_malloc();
  alloc_fault::disarm();
  EXPECT_EQ(std::vector<bool>(one_shot, one_shot + 5),
            (std::vector<bool>{true, true, false, true, true}));
  EXPECT_EQ(std::vector<bool>(persistent, persistent + 5),
            (std::vector<bool>{true, true, false, false, false}));
}

TEST(AllocFault, FailedReallocKeepsTheBlockAndReleaseIsNotCounted) {
  char* block = static_cast<char*>(std::malloc(8));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "ABCDEFG", 8);
  // Through a pointer, so that the compiler does not judge the block as
  // released by the call (it is not, when the call fails).
  void* (*volatile resize)(void*, std::size_t) = std::realloc;
  alloc_fault::arm(1);
  void* grown = resize(block, 4096);
  EXPECT_EQ(grown, nullptr);
  EXPECT_STREQ(block, "ABCDEFG");  // still ours, unchanged
  alloc_fault::arm(1);
  std::free(block);
  delete static_cast<int*>(nullptr);
  EXPECT_EQ(alloc_fault::count(), 0);
  EXPECT_FALSE(alloc_fault::hit());
  alloc_fault::disarm();
}

TEST(AllocFault, DisarmedCountsNothing) {
  alloc_fault::arm(1);
  alloc_fault::disarm();
  EXPECT_TRUE(by_malloc());
  EXPECT_TRUE(by_new());
  EXPECT_EQ(alloc_fault::count(), 0);
}

}  // namespace
