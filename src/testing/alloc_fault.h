// A test-only allocation-fault library: makes the N-th heap allocation of a
// process fail, so that tests reach every path that handles an exhausted
// heap.
//
// Linking trellis_alloc_fault into an executable replaces the global
// operator new and new[] (throwing, nothrow and aligned forms) and delete,
// and, through the linker's --wrap, every call of malloc, calloc, realloc
// and strdup made by the program's own objects (the toolkit's OStorage and
// database creation use the C heap). Each of them counts one allocation
// while the library is armed; the armed one fails: the throwing forms of
// new throw std::bad_alloc, the others return null (a failed realloc keeps
// the old block). free, delete and realloc to size 0 are not counted.
//
// Allocations made inside the shared C and C++ runtimes (stdio buffers,
// for instance) are beyond reach and are not counted.
//
// Single-threaded: the program has one thread.
#ifndef TRELLIS_TESTING_ALLOC_FAULT_H_
#define TRELLIS_TESTING_ALLOC_FAULT_H_

#include <cstdint>

namespace alloc_fault {

// Counts allocations from zero and makes the n-th one from now (from 1)
// fail; with `persistent` every allocation from the n-th on fails. n = 0
// counts without ever failing.
void arm(std::int64_t n, bool persistent = false);
// Stops counting and failing.
void disarm();
// Allocations counted since the last arm.
std::int64_t count();
// True once an allocation was made to fail since the last arm.
bool hit();

// Arms from the environment, for executables driven by tests:
//   TRELLIS_ALLOC_FAIL_AT=N        arm(N); 0 or unset counts only
//   TRELLIS_ALLOC_FAIL_PERSIST=1   every allocation from the N-th on fails
//   TRELLIS_ALLOC_FAIL_REPORT=path at process exit, after the exit-time
//                                  clean-up, writes "<count> <hit 0|1>\n"
//                                  to that file, and the call chain of
//                                  the first failed allocation to
//                                  "<path>.where" when it fails
// Counting starts at this call.
void arm_from_environment();

}  // namespace alloc_fault

// The question that every counted allocation asks: counts one allocation and
// answers whether it is to fail. Code outside this library may call it
// through a weak declaration of its own (it then answers false in builds
// without the library).
extern "C" bool trellis_alloc_should_fail();

#endif  // TRELLIS_TESTING_ALLOC_FAULT_H_
