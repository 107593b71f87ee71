# Sourced by the scripts that build the trees of the test command, from the
# top of the checkout: build_tree DIR configures the tree DIR with its options
# and brings it up to date (scripts/build.sh); it fails at once for a folder
# that is no such tree. test_venv DIR PYTHON makes the virtual environment DIR
# of the interpreter PYTHON that the Python tests of a tree of PYTHON run in
# (scripts/venv.sh), with the pinned packages of pytest_packages.
#
# The plain tree `build` is the tree of the main job. The sanitizer trees
# carry line tables only (all a report's stack needs, and a quarter less to
# compile than full debug information). The AddressSanitizer tree is
# unoptimised: it builds fastest so. The ThreadSanitizer tree's libraries and
# modules are built -O1, which compiles a fifth faster than -O0 there (less
# code for the instrumentation to cover); the test code is -O0 in every tree.
sanitized=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1)
build_tree() {
  local options
  case $1 in
    build) options=(--plain) ;;
    build-asan) options=("${sanitized[@]}" -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVELO_SANITIZE=ON) ;;
    build-tsan) options=("${sanitized[@]}" "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DVELO_TSAN=ON) ;;
    *) echo "no tree of the test command: $1 (build, build-asan or build-tsan)" >&2; return 2 ;;
  esac
  bash scripts/build.sh "$1" "${options[@]}"
}

# The pinned test packages of the trees of the other interpreters (Debian's
# own interpreter has Debian's packages), with the numpy of the plain tree's
# tool environment, which their tests that need numpy run in (CMakeLists.txt:
# velo_numpy_python_files).
pytest_packages=(pytest==8.3.4 pytest-timeout==2.3.1 "$(grep -m1 '^numpy==' tests/python/pandas/tools.txt)")
test_venv() {
  bash scripts/venv.sh "$1" "$2" "${pytest_packages[@]}"
}
