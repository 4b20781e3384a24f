#!/usr/bin/env bash
# The package check of tools/lib/setup.sh, with dpkg-query, apt-get and id
# replaced by stand-ins on PATH: what it finds missing, when it installs,
# when it brings the package lists up to date, and the command it names
# when it may not install.
# Usage: setup_test.sh SOURCE_DIR
set -uo pipefail
src=$1
source "$(dirname "$0")/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The stand-ins. The installed packages are the lines of $work/installed;
# apt-get writes each call to $work/calls and behaves as $STUB_APT says:
#   ok       install marks the packages installed
#   stale    install fails until an update has run (empty or old lists)
#   broken   install always fails
#   hollow   install succeeds but leaves the packages unusable
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
pkg=${!#}
if grep -qx -- "$pkg" "$STUB_DIR/installed"; then
  printf 'install ok installed'
else
  echo "dpkg-query: no packages found matching $pkg" >&2
  exit 1
fi
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$STUB_DIR/calls"
case $1 in
  update) touch "$STUB_DIR/updated" ;;
  install)
    case $STUB_APT in
      broken) exit 100 ;;
      stale) [[ -e $STUB_DIR/updated ]] || exit 100 ;;
      hollow) exit 0 ;;
    esac
    for a in "${@:2}"; do [[ $a == -* ]] || echo "$a" >>"$STUB_DIR/installed"; done
    ;;
esac
STUB
cat >"$work/bin/id" <<'STUB'
#!/usr/bin/env bash
echo "$STUB_UID"
STUB
chmod +x "$work/bin/"*

apt_install="install -y -qq --no-install-recommends"
# name | uid | TRELLIS_INSTALL | installed | apt-get | groups | status | apt-get calls (;) | text
cases=(
  "all there|1000||pkg-a pkg-b pkg-c|ok|build tests|0||"
  "a group not asked for|1000||pkg-a pkg-b|ok|build|0||"
  "user: names the command, each package once|1000|||ok|build tests|1||  sudo apt-get install -y pkg-a pkg-b pkg-c"
  "user with TRELLIS_INSTALL=yes|1000|yes|pkg-b|ok|build tests|1||  sudo apt-get install -y pkg-a pkg-c"
  "root: installs|0||pkg-b|ok|build tests|0|$apt_install pkg-a pkg-c|trellis: installing pkg-a pkg-c"
  "root, old lists: updates once|0||pkg-b|stale|build tests|0|$apt_install pkg-a pkg-c;update -qq;$apt_install pkg-a pkg-c|updating the package lists"
  "root, install fails|0||pkg-b|broken|build tests|1|$apt_install pkg-a pkg-c;update -qq;$apt_install pkg-a pkg-c|could not install pkg-a pkg-c"
  "root, installed but unusable|0||pkg-b|hollow|build tests|1|$apt_install pkg-a pkg-c|still not usable: pkg-a pkg-c"
  "root with TRELLIS_INSTALL=no|0|no|pkg-b|ok|build tests|1||  apt-get install -y pkg-a pkg-c"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name uid install installed apt groups want calls text <<<"$c"
  rm -f "$work/calls" "$work/updated"
  tr ' ' '\n' <<<"$installed" >"$work/installed"
  status=0
  (
    export PATH="$work/bin:$PATH" STUB_DIR=$work STUB_APT=$apt STUB_UID=$uid
    if [[ -n $install ]]; then export TRELLIS_INSTALL=$install; else unset TRELLIS_INSTALL; fi
    source "$src/tools/lib/setup.sh"
    # pkg-b is in both groups and is looked at once.
    trellis_packages_build=(pkg-a pkg-b)
    trellis_packages_tests=(pkg-b pkg-c)
    trellis_setup $groups
  ) >"$work/out" 2>&1 || status=$?
  expect_status "$name" "$want" "$status"
  got_calls=$(paste -sd';' "$work/calls" 2>/dev/null)
  [[ $got_calls == "$calls" ]] || fail "$name: apt-get calls \"$got_calls\", want \"$calls\""
  if [[ -n $text ]]; then
    expect_contains "$name" "$work/out" "$text"
  elif [[ $want == 0 && -z $calls ]]; then
    [[ ! -s $work/out ]] || fail "$name: printed $(cat "$work/out")"
  fi
  [[ $uid == 0 ]] || expect_lacks "$name" "$work/out" "trellis: installing"
done

finish
