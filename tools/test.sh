#!/usr/bin/env bash
# Builds trellis with its tests and runs every test; fails when a test fails
# and when there is no test to run.
# Usage: tools/test.sh [build-dir] [extra cmake options...]
#
# The tests are always configured on (after the extra options, so that no
# option and no cache left in the directory turns them off).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/setup.sh
trellis_setup build tests

dir=${1:-build}
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" -DTRELLIS_TESTS=ON
cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
