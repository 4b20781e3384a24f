#!/usr/bin/env bash
# cmake --install of this build into a scratch prefix: exactly bin/trellis
# and its manual page land there, the installed program runs the shipped
# example, and the manual names every command of the usage text and every
# file the run made.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -uo pipefail
cmake=$1 build=$2 src=$3
source "$(dirname "$0")/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
man=$prefix/share/man/man1/trellis.1

"$cmake" --install "$build" --prefix "$prefix" >"$work/out" 2>&1 || {
  cat "$work/out" >&2
  fail "cmake --install failed"
  finish
}
got=$(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' ')
[[ $got == "./bin/trellis ./share/man/man1/trellis.1 " ]] || fail "installed: $got"
[[ -x $prefix/bin/trellis ]] || fail "bin/trellis is not executable"
cmp -s "$src/docs/trellis.1" "$man" || fail "the installed manual differs from docs/trellis.1"

mkdir "$work/run"
cp "$src/examples/SHOP.SCH" "$work/run/"
status=0
(cd "$work/run" && "$prefix/bin/trellis" -parse -create SHOP) >"$work/out" 2>&1 || status=$?
expect_status "installed trellis -parse -create SHOP" 0 "$status"
expect_contains "installed trellis -parse -create SHOP" "$work/out" \
  "PASS 2 through the schema file: SHOP.SCH OK!"
made=$(cd "$work/run/TMP" && ls | tr '\n' ' ')
want="CUSTID.NDX CUSTNAME.NDX CUSTOMER.DBF __DF.DBF __DF.N1 __DF.N2 __DFILE.DBF __DFILE.NDX "
want+="__FDEF.DBF __FDEF.DBT __FDEF.NDX __IFILE.DBF __IFILE.N1 __IFILE.N2 "
[[ $made == "$want" ]] || fail "files made in TMP: $made"
for f in $made; do
  expect_contains "manual names $f" "$man" "$f"
done

# The usage text lists the commands as "  -word"; the manual's OPTIONS
# section writes each as \-word.
(cd "$work/run" && "$prefix/bin/trellis") >"$work/usage" 2>&1
options=$(grep -o '^  -[a-z]*' "$work/usage")
[[ -n $options ]] || fail "no command in the usage text: $(cat "$work/usage")"
sed -n '/^\.SH OPTIONS/,/^\.SH [^O]/p' "$man" >"$work/options"
for o in $options; do
  expect_contains "manual's OPTIONS name $o" "$work/options" "\\${o}"
done

finish
