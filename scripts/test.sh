#!/usr/bin/env bash
# Builds and runs every test: C++ (GoogleTest under CTest) and Python (pytest),
# once in the plain build and once under AddressSanitizer and UndefinedBehaviorSanitizer;
# then a short run of every fuzz target (scripts/fuzz.sh --smoke).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${VELO_JOBS:-$(nproc)}
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVELO_SANITIZE=ON
status=0
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
fuzz_start=$(date +%s)
bash scripts/fuzz.sh --smoke || status=1
echo "fuzz step: $(($(date +%s) - fuzz_start)) s"
exit $status
