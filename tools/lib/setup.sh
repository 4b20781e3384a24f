# Makes sure the Debian packages that a script needs are there, before it
# builds anything. Sourced by tools/demo.sh, tools/test.sh and .ci/run.
#
#   trellis_setup GROUP...    GROUP: build, tests, ci or bench (tools/packages.sh)
#
# A package counts as there when dpkg lists it as installed; the two dBASE
# readers also have to load in the interpreters the tests run
# (/usr/bin/python3 and /usr/bin/perl). What is missing is installed with
# apt-get when the script runs as root (the package lists are brought up to
# date only when a first install fails: on a fresh machine they may be empty
# or old); otherwise, or with TRELLIS_INSTALL=no, the script stops and names
# the command that installs it.

# shellcheck source=../packages.sh
source "$(dirname "${BASH_SOURCE[0]}")/../packages.sh"

# Whether package $1 is installed (and, for a reader, loads).
trellis_package_ok() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || return 1
  [[ $status == *" installed" ]] || return 1
  case $1 in
    python3-dbfread) /usr/bin/python3 -c 'import dbfread' 2>/dev/null ;;
    libdbd-xbase-perl) /usr/bin/perl -MXBase -MXBase::Index -e1 2>/dev/null ;;
  esac
}

# The packages of the groups given that are not there, one per line.
trellis_missing_packages() {
  local group pkg seen=" "
  for group in "$@"; do
    local -n list="trellis_packages_$group"
    for pkg in "${list[@]}"; do
      [[ $seen == *" $pkg "* ]] && continue
      seen+="$pkg "
      trellis_package_ok "$pkg" || echo "$pkg"
    done
    unset -n list
  done
}

trellis_setup() {
  if ! command -v dpkg-query >/dev/null; then
    echo "trellis: no dpkg-query here, so the packages cannot be checked;" \
      "this needs the Debian packages of: $*" >&2
    return 0
  fi
  local missing
  mapfile -t missing < <(trellis_missing_packages "$@")
  ((${#missing[@]} == 0)) && return 0

  if [[ $(id -u) != 0 || ${TRELLIS_INSTALL:-yes} == no ]]; then
    local sudo=""
    [[ $(id -u) != 0 ]] && sudo="sudo "
    {
      echo "trellis: missing Debian packages: ${missing[*]}"
      echo "Install them with:"
      echo "  ${sudo}apt-get install -y ${missing[*]}"
      echo "then run this command again."
    } >&2
    return 1
  fi

  echo "trellis: installing ${missing[*]}" >&2
  local install=(apt-get install -y -qq --no-install-recommends "${missing[@]}")
  if ! DEBIAN_FRONTEND=noninteractive "${install[@]}" >/dev/null; then
    echo "trellis: updating the package lists and trying again" >&2
    if ! apt-get update -qq || ! DEBIAN_FRONTEND=noninteractive "${install[@]}" >/dev/null; then
      echo "trellis: could not install ${missing[*]}" >&2
      return 1
    fi
  fi
  mapfile -t missing < <(trellis_missing_packages "$@")
  if ((${#missing[@]} != 0)); then
    echo "trellis: installed, but still not usable: ${missing[*]}" >&2
    return 1
  fi
}
