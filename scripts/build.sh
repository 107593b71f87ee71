#!/usr/bin/env bash
# build.sh DIR [--plain] [cmake options...]: configures and builds one build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
# The plain tree ("build", what the main job and the test command use): optimised
# as shipped, without debug information, which the sanitizer trees carry.
plain=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG")
[[ ${1:-} == --plain ]] && { shift; set -- "${plain[@]}" "$@"; }
cmake -S . -B "$dir" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 "$@" >/dev/null
cmake --build "$dir" -j "${VELO_JOBS:-$(nproc)}"
