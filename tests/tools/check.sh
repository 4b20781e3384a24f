# Checks shared by the shell tests of this directory. Each failed check is
# reported and counted; finish prints the count and gives the status.

failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_status CASE WANT GOT
expect_status() {
  [[ $3 == "$2" ]] || fail "$1: exit status $3, want $2"
}

# expect_nonzero CASE GOT
expect_nonzero() {
  [[ $2 != 0 ]] || fail "$1: exit status 0, want a failure"
}

# expect_contains CASE FILE TEXT: FILE holds TEXT as a whole line or part of one.
expect_contains() {
  grep -qF -- "$3" "$2" || {
    fail "$1: no \"$3\" in:"
    head -n 30 "$2" | sed 's/^/    /' >&2
  }
}

# expect_lacks CASE FILE TEXT
expect_lacks() {
  ! grep -qF -- "$3" "$2" || {
    fail "$1: unexpected \"$3\" in:"
    head -n 30 "$2" | sed 's/^/    /' >&2
  }
}

finish() {
  if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
