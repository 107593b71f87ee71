#!/usr/bin/env bash
# Builds and runs every test: C++ (GoogleTest under CTest) and Python (pytest),
# in the plain build, under AddressSanitizer and UndefinedBehaviorSanitizer,
# and under ThreadSanitizer (the Python tests with its runtime preloaded into
# the interpreter; suppressions in scripts/tsan.supp). The AddressSanitizer
# build also runs every fuzz target once over its seeds, its kept regression
# inputs and a fixed set of inputs made from them (the test fuzz_replay);
# fuzzing itself is scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${VELO_JOBS:-$(nproc)}
bash scripts/build.sh build --plain
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVELO_SANITIZE=ON
# Unoptimised: it builds fastest and the sanitizer slows the tests more than -O0 does.
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DVELO_TSAN=ON
status=0
# Twice as many tests as processors at once: most of a test's time is spent
# waiting on its peer, its timers and its sockets.
tests_at_once=$((2 * jobs))
ctest --test-dir build --output-on-failure -j "$tests_at_once" || status=1
ctest --test-dir build-asan --output-on-failure -j "$tests_at_once" || status=1
ctest --test-dir build-tsan --output-on-failure -j "$tests_at_once" || status=1
exit $status
