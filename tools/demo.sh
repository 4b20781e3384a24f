#!/usr/bin/env bash
# Builds trellis and runs "-parse -create" on the shipped example schema in a
# scratch directory, so that no TMP is left in the source tree. Shows what
# the program prints and the files it made; exits with the program's status.
#
# Builds in build-demo, without the tests: tools/test.sh has a build
# directory of its own, so neither reuses the other's options.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source tools/lib/setup.sh
trellis_setup build

dir=build-demo
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELLIS_TESTS=OFF >/dev/null
cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target trellis >/dev/null

scratch=$(mktemp -d)
cp examples/SHOP.SCH "$scratch/"
cd "$scratch"
echo "\$ cd $scratch && trellis -parse -create SHOP"
status=0
"$root/$dir/src/driver/trellis" -parse -create SHOP || status=$?
echo "exit status $status; the files in $scratch/TMP:"
shopt -s nullglob
for f in TMP/*; do
  kind=database
  [[ $f == TMP/__* ]] && kind=dictionary
  printf '  %-13s %5d bytes  %s\n' "${f#TMP/}" "$(stat -c %s "$f")" "$kind"
done
exit "$status"
