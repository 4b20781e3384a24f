#!/usr/bin/env bash
# Builds trellis and runs "-parse -create" on the shipped example schema in a
# scratch directory, so that no TMP is left in the source tree. Shows the
# program's output and the files it made.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELLIS_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target trellis >/dev/null
scratch=$(mktemp -d)
cp examples/SHOP.SCH "$scratch/"
cd "$scratch"
echo "\$ trellis -parse -create SHOP    (in $scratch)"
status=0
"$root/build/src/driver/trellis" -parse -create SHOP || status=$?
echo "exit status: $status"
ls -l TMP 2>/dev/null || true
