#!/usr/bin/env bash
# setup.sh [--fuzz] [PACKAGE...]: installs what the build and the tests need
# from Debian's packages, and the packages named, when missing; with --fuzz
# also clang and its runtime, which only the fuzzing (scripts/fuzz.sh) needs.
# While another program holds the package manager's lock (another apt-get or
# dpkg, such as the setup of a second command started at the same time), it
# waits for the lock, at most lock_wait seconds in all. If the lock is still
# held then, it gives up: it prints the package manager's message and ends
# with status 1, and so does the command that ran it (each runs it under
# set -e). It gives up at once on any other failure of the package manager.
# The clang runtime (the sanitizers' and libFuzzer's libraries) goes with the
# release's clang: its package is named after the version of clang that the
# package `clang` depends on (clang-N: libclang-rt-N-dev), as the installed
# package says or, before clang is installed, as the package lists offer it.
# Nothing here names a release: what to install is read from the package
# manager.
set -euo pipefail
lock_wait=600

# Those of the packages named that are not installed, one a line.
missing() {
  local pkg
  for pkg; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || echo "$pkg"
  done
}
# The clang runtime's package for the installed clang, or (with "candidate")
# for the clang the package lists offer; nothing when neither names one.
clang_runtime() {
  local depends=
  if [[ ${1:-} == candidate ]]; then
    depends=$(apt-cache show --no-all-versions clang 2>/dev/null | sed -n 's/^Depends: //p')
  elif [[ -z $(missing clang) ]]; then
    depends=$(dpkg-query -W -f='${Depends}' clang)
  fi
  local versioned='(^|[ ,])clang-([0-9]+)'
  if [[ $depends =~ $versioned ]]; then echo "libclang-rt-${BASH_REMATCH[2]}-dev"; fi
}

fuzz=0
if [[ ${1:-} == --fuzz ]]; then fuzz=1; shift; fi
# (python3-uvloop: a benchmark script's run on uvloop, tests/python/test_bench_scripts.py.)
wanted=(g++ cmake ninja-build python3 python3-dev python3-venv python3-pytest python3-pytest-timeout
        python3-uvloop libgtest-dev iproute2)
if ((fuzz)); then wanted+=(clang); fi
mapfile -t need < <(missing "${wanted[@]}" "$@")
runtime=
if ((fuzz)); then
  runtime=$(clang_runtime)
  [[ -z $runtime ]] || mapfile -t -O "${#need[@]}" need < <(missing "$runtime")
fi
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

export DEBIAN_FRONTEND=noninteractive
apt_get update -qq
# clang itself is still to come: its runtime is the one the lists offer with it.
if ((fuzz)) && [[ -z $runtime ]]; then
  runtime=$(clang_runtime candidate)
  if [[ -z $runtime ]]; then
    echo "the package lists offer no clang-N for the package clang" >&2
    exit 1
  fi
  need+=("$runtime")
fi
echo "installing: ${need[*]}"
apt_get install -y -qq --no-install-recommends "${need[@]}"
