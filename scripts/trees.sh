# Sourced by the scripts that build the trees of the test command:
# build_tree DIR configures the tree DIR with its options and brings it up to
# date (scripts/build.sh); it fails at once for a folder that is no such tree.
#
# The plain tree `build` is the tree of the main job. The sanitizer trees:
# unoptimised (it builds fastest and the sanitizer slows the tests more than
# -O0 does), with line tables only (all a report's stack needs, and a quarter
# less to compile than full debug information).
sanitized=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
build_tree() {
  local options
  case $1 in
    build) options=(--plain) ;;
    build-asan) options=("${sanitized[@]}" -DVELO_SANITIZE=ON) ;;
    build-tsan) options=("${sanitized[@]}" -DVELO_TSAN=ON) ;;
    *) echo "no tree of the test command: $1 (build, build-asan or build-tsan)" >&2; return 2 ;;
  esac
  bash scripts/build.sh "$1" "${options[@]}"
}
