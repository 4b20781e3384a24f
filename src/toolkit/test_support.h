// Helpers for the toolkit tests: a private temporary directory per test
// with fixture files written into it (the shared test support's TempDir),
// and a switch that makes the next nothrow operator new fail.
#ifndef TRELLIS_TOOLKIT_TEST_SUPPORT_H_
#define TRELLIS_TOOLKIT_TEST_SUPPORT_H_

#include "testing/test_support.h"

using TempDir = test_support::TempDir;

// While positive, each nothrow operator new counts it down and the call
// that brings it to zero answers null.
extern int g_fail_nothrow_new_after;

#endif  // TRELLIS_TOOLKIT_TEST_SUPPORT_H_
