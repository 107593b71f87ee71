#!/usr/bin/env bash
# Builds and runs every test: C++ (GoogleTest under CTest) and Python (pytest),
# in the plain build, under AddressSanitizer and UndefinedBehaviorSanitizer,
# and under ThreadSanitizer (the Python tests with its runtime preloaded into
# the interpreter; suppressions in scripts/tsan.supp). The AddressSanitizer
# build also runs every fuzz target once over its seeds, its kept regression
# inputs and a fixed set of inputs made from them (the test fuzz_replay);
# fuzzing itself is scripts/fuzz.sh. The wheel that `pip wheel .` makes for
# Debian's python3 is installed into a fresh environment and the example
# programs run from there (scripts/install-check.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/trees.sh  # build_tree: each tree with its options
jobs=${VELO_JOBS:-$(nproc)}
# Four times as many tests as processors at once: most of a test's time is
# spent waiting on its peer, its timers and its sockets (on two processors the
# plain tree's tests keep them a quarter busy).
tests_at_once=$((4 * jobs))

# A tree's tests run while the next tree builds, for the same reason; their
# report is printed when they are done.
logs=$(mktemp -d)
testing=()
trap 'for pid in "${testing[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$logs"' EXIT
start_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$tests_at_once" > "$logs/$1" 2>&1 &
  testing=($!)
}
status=0
report_tests() {
  wait "${testing[0]}" || status=1
  testing=()
  cat "$logs/$1"
}

build_tree build
start_tests build
# The wheel of Debian's python3, made in the plain tree, installed into a
# fresh environment and tried there with the example programs.
bash scripts/install-check.sh /usr/bin/python3 build || status=1
build_tree build-asan
report_tests build
start_tests build-asan
build_tree build-tsan
report_tests build-asan
ctest --test-dir build-tsan --output-on-failure -j "$tests_at_once" || status=1
exit $status
