#!/usr/bin/env bash
# build.sh DIR [--plain] [--target NAME]... [cmake options...]: configures one
# build tree and builds it whole, or only the named targets (and what they need).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
# The plain tree ("build", what the main job and the test command use): optimised
# as shipped, without debug information, which the sanitizer trees carry.
plain=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG")
options=() targets=()
while (($#)); do
  case $1 in
    --plain) options+=("${plain[@]}"); shift ;;
    --target) targets+=(--target "$2"); shift 2 ;;
    *) options+=("$1"); shift ;;
  esac
done
cmake -S . -B "$dir" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 "${options[@]}" >/dev/null
cmake --build "$dir" -j "${VELO_JOBS:-$(nproc)}" "${targets[@]}"
