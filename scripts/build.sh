#!/usr/bin/env bash
# build.sh DIR [--plain] [--base-from TREE] [--target NAME]... [cmake options...]:
# configures one build tree and builds it whole, or only the named targets
# (and what they need). With --base-from, the tree of one more interpreter
# (-DVELO_MODULES_ONLY=ON) takes the libraries that never touch the
# interpreter from the plain tree TREE, which builds them first (under its
# own lock, below), rather than compiling them again.
# The modules are built for Debian's /usr/bin/python3 unless the options name
# another CPython (3.11 or newer) with -DPython3_EXECUTABLE=PATH; the
# configuration refuses an older one.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
# The plain tree ("build", what the main job and the test command use): optimised
# as shipped, without debug information, which the sanitizer trees carry.
plain=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG")
options=() targets=() base=
while (($#)); do
  case $1 in
    --plain) options+=("${plain[@]}"); shift ;;
    --base-from) base=$(realpath "$2"); shift 2 ;;
    --target) targets+=(--target "$2"); shift 2 ;;
    *) options+=("$1"); shift ;;
  esac
done
# One configure and build of a tree at a time: the main job and the test command
# share the plain tree and may be started together, and neither CMake nor Ninja
# guards a tree against a second run (both would rewrite the cache, the build
# files and Ninja's logs, and compile and link the same files at once). The
# second waits here for the first, then finds its targets built. The lock is
# the file's, taken with flock (util-linux) and let go when this script ends.
if [[ -n $base ]]; then
  flock "$base/.build.lock" cmake --build "$base" -j "${VELO_JOBS:-$(($(nproc) + 2))}" \
    --target interpreter_free_libraries
fi
mkdir -p "$dir"
exec {lock}>"$dir/.build.lock"
if ! flock -n "$lock"; then
  echo "waiting for another build of $dir to end"
  flock "$lock"
fi
# (Of two settings of one variable, CMake keeps the later: an interpreter named
# in the options comes after the default.)
cmake -S . -B "$dir" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 "-DVELO_BASE_TREE=$base" "${options[@]}" >/dev/null
# Two compiles more than processors by default: on a machine whose processors
# other work shares, the scheduler shares them out per process, and a build
# with only as many compiles as processors gets less than its part of them
# (beside one busy program on two processors, two compiles get 1.33 of
# them, four get 1.6); on a quiet machine the two more cost nothing.
cmake --build "$dir" -j "${VELO_JOBS:-$(($(nproc) + 2))}" "${targets[@]}"
