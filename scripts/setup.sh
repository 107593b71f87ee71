#!/usr/bin/env bash
# setup.sh [PACKAGE...]: installs what the build and the tests need from
# Debian's packages, and the packages named, when missing.
# While another program holds the package manager's lock (another apt-get or
# dpkg, such as the setup of a second command started at the same time), it
# waits for the lock, at most lock_wait seconds in all. If the lock is still
# held then, it gives up: it prints the package manager's message and ends
# with status 1, and so does the command that ran it (each runs it under
# set -e). It gives up at once on any other failure of the package manager.
set -euo pipefail
lock_wait=600
need=()
for pkg in g++ cmake ninja-build python3 python3-dev python3-venv python3-pytest python3-pytest-timeout libgtest-dev iproute2 \
           clang libclang-rt-14-dev "$@"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
((${#need[@]})) || exit 0

deadline=$((SECONDS + lock_wait))
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
# apt-get ARGS..., run again while it fails only because the lock is held. apt
# takes its locks before it changes anything, so a refused run did nothing.
apt_get() {
  local told=
  until LC_ALL=C apt-get "$@" 2>"$errors"; do
    if ! grep -q "Could not get lock" "$errors" || ((SECONDS >= deadline)); then
      cat "$errors" >&2
      return 1
    fi
    if [[ -z $told ]]; then
      echo "waiting for the package manager's lock: $(grep -m1 "Could not get lock" "$errors")"
      told=1
    fi
    sleep 2
  done
  cat "$errors" >&2
}

echo "installing: ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${need[@]}"
