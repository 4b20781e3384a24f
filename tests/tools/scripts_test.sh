#!/usr/bin/env bash
# tools/test.sh and tools/demo.sh, run on a small stand-in project that has
# this tree's tools/ and a fake trellis: test.sh fails when no test runs and
# when a test fails, keeps the tests on whatever it is given, and shares no
# build directory with demo.sh, in either order; demo.sh gives the program's
# status; both stop before building when a package is missing.
# Usage: scripts_test.sh SOURCE_DIR
set -uo pipefail
src=$1
source "$(dirname "$0")/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work # the scratch directories of demo.sh
unset TRELLIS_INSTALL

# A stand-in project in directory $1, with the packages of the build group
# $2 (none by default). FAKE_TESTS chooses its tests: none, pass or fail.
# Its trellis writes TMP/OUT.DBF and exits with $FAKE_STATUS.
make_tree() {
  local t=$1
  mkdir -p "$t/src/driver" "$t/examples"
  cp -r "$src/tools" "$t/"
  cp "$src/examples/SHOP.SCH" "$t/examples/"
  cat >"$t/tools/packages.sh" <<PKG
trellis_packages_build=($2)
trellis_packages_tests=()
PKG
  cat >"$t/CMakeLists.txt" <<'CML'
cmake_minimum_required(VERSION 3.16)
project(standin LANGUAGES CXX)
option(TRELLIS_TESTS "Build the tests" ON)
set(FAKE_TESTS none CACHE STRING "none, pass or fail")
add_subdirectory(src/driver)
if(TRELLIS_TESTS)
  enable_testing()
  if(FAKE_TESTS STREQUAL "pass")
    add_test(NAME standin_pass COMMAND ${CMAKE_COMMAND} -E true)
  elseif(FAKE_TESTS STREQUAL "fail")
    add_test(NAME standin_fail COMMAND ${CMAKE_COMMAND} -E false)
  endif()
endif()
CML
  echo 'add_executable(trellis main.cc)' >"$t/src/driver/CMakeLists.txt"
  cat >"$t/src/driver/main.cc" <<'CC'
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
int main(int argc, char** argv) {
  mkdir("TMP", 0777);
  if (std::FILE* f = std::fopen("TMP/OUT.DBF", "w")) std::fclose(f);
  for (int i = 1; i < argc; ++i) std::printf("arg %s\n", argv[i]);
  const char* status = std::getenv("FAKE_STATUS");
  return status ? std::atoi(status) : 0;
}
CC
}

# run CASE TREE COMMAND...: runs COMMAND in TREE, output to $work/out, status in $status.
run() {
  local name=$1 tree=$2
  shift 2
  status=0
  (cd "$tree" && "$@") >"$work/out" 2>&1 || status=$?
}

cached() { grep -h "^$2:" "$1/CMakeCache.txt" 2>/dev/null | cut -d= -f2; }

# test.sh on its own: no tests, one passing, tests turned off in vain, one failing.
t=$work/a
make_tree "$t" ""
# name | arguments | status (0, or 1 for any failure) | text
cases=(
  "no test fails|||No tests were found"
  "a passing test|build -DFAKE_TESTS=pass|0|0 tests failed out of 1"
  "tests cannot be turned off|build-off -DFAKE_TESTS=pass -DTRELLIS_TESTS=OFF|0|0 tests failed out of 1"
  "a failing test fails|build -DFAKE_TESTS=fail|1|standin_fail"
  "another build directory|build-other -DFAKE_TESTS=pass|0|0 tests failed out of 1"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name args want text <<<"$c"
  # shellcheck disable=SC2086
  run "$name" "$t" tools/test.sh $args
  if [[ $want == 0 ]]; then expect_status "$name" 0 "$status"; else expect_nonzero "$name" "$status"; fi
  expect_contains "$name" "$work/out" "$text"
done
[[ $(cached "$t/build-other" FAKE_TESTS) == pass ]] || fail "build-other: options not passed on"

# Both orders on fresh trees, each command twice: the demo builds without
# tests in a directory of its own, the tests always find their test.
for order in "demo test" "test demo"; do
  t=$work/order-${order// /-}
  make_tree "$t" ""
  for round in 1 2; do
    for cmd in $order; do
      name="$order, round $round: $cmd"
      if [[ $cmd == demo ]]; then
        run "$name" "$t" tools/demo.sh
        expect_status "$name" 0 "$status"
        expect_contains "$name" "$work/out" "trellis -parse -create SHOP"
        expect_contains "$name" "$work/out" "arg SHOP"
        expect_contains "$name" "$work/out" "OUT.DBF"
      else
        run "$name" "$t" tools/test.sh build -DFAKE_TESTS=pass
        expect_status "$name" 0 "$status"
        expect_contains "$name" "$work/out" "0 tests failed out of 1"
      fi
    done
  done
  [[ $(cached "$t/build-demo" TRELLIS_TESTS) == OFF ]] || fail "$order: build-demo has the tests on"
  [[ $(cached "$t/build" TRELLIS_TESTS) == ON ]] || fail "$order: build has the tests off"
  [[ ! -e $t/TMP ]] || fail "$order: the demo left TMP in the tree"
done

# The demo gives the program's status.
run "demo of a failing run" "$work/order-demo-test" env FAKE_STATUS=1 tools/demo.sh
expect_status "demo of a failing run" 1 "$status"
expect_contains "demo of a failing run" "$work/out" "exit status 1"

# A missing package stops each script before it builds, naming the command.
t=$work/missing
make_tree "$t" "trellis-no-such-package"
for script in demo test; do
  name="$script.sh, package missing"
  run "$name" "$t" env TRELLIS_INSTALL=no "tools/$script.sh"
  expect_status "$name" 1 "$status"
  expect_contains "$name" "$work/out" "apt-get install -y trellis-no-such-package"
done
[[ ! -e $t/build && ! -e $t/build-demo ]] || fail "a build directory was made despite the missing package"

finish
