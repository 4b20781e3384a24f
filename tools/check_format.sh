#!/usr/bin/env bash
# Checks that every tracked C++ file (*.h, *.cc) is formatted as the
# repository's .clang-format says. Lists each file that is not and exits 1
# when there is one; changes nothing. `clang-format -i FILE` mends a file.
# Usage: tools/check_format.sh [clang-format program]
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${1:-${CLANG_FORMAT:-clang-format}}
if ! command -v "$clang_format" >/dev/null; then
  echo "check_format: $clang_format not found" >&2
  exit 2
fi
bad=0
checked=0
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  if ! "$clang_format" --dry-run -Werror --style=file "$file" >/dev/null 2>&1; then
    echo "not formatted: $file"
    bad=$((bad + 1))
  fi
done < <(git ls-files -z -- '*.h' '*.cc')
echo "check_format: $checked files checked, $bad not formatted"
[ "$bad" -eq 0 ]
