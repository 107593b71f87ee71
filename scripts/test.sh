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
# Then, for every other CPython 3.11 or newer of the machine
# (scripts/pythons.sh), it builds the modules in a tree of that interpreter's
# own (build-pyVERSION: plain, no sanitizer, nothing but the modules, the
# binding runtime's C++ tests and the Python tests), runs its tests, tries its
# wheel as Debian's. It names every interpreter that it passed over, and why
# (scripts/pythons.sh --passed-over), and ends with one line that sums up
# every tree and check: the exit status is the verdict (0 when all passed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/trees.sh  # build_tree: each tree with its options; test_venv
jobs=${VELO_JOBS:-$(nproc)}
# Four times as many tests as processors at once: most of a test's time is
# spent waiting on its peer, its timers and its sockets (on two processors the
# plain tree's tests keep them a quarter busy).
tests_at_once=$((4 * jobs))

# A tree's tests run while the next tree builds, for the same reason; their
# report is printed when they are done.
logs=$(mktemp -d)
testing=()
wheel=()
checking=()
trap 'for pid in "${testing[@]}" "${wheel[@]}" "${checking[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$logs"' EXIT
start_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$tests_at_once" > "$logs/$1" 2>&1 &
  testing=($!)
}
status=0
# The outcome of each tree and check, in the order they ran, for the last line.
outcomes=()
outcome() {  # outcome NAME STATUS
  if (($2 == 0)); then outcomes+=("$1 passed"); else outcomes+=("$1 FAILED"); status=1; fi
}
# A tree that does not build fails, its tests are not run, and the command
# goes on with the others, to its last line.
unbuilt=()
try_build() {  # try_build TREE: builds it; 1 (and noted) when it does not build
  build_tree "$1" && return 0
  echo "test command: $1 did not build"
  unbuilt+=("$1")
  return 1
}
report_tests() {  # report_tests TREE NAME
  local tree_status=0
  if [[ " ${unbuilt[*]} " == *" $1 "* ]]; then
    outcomes+=("$2 FAILED (did not build)")
    status=1
    return
  fi
  wait "${testing[0]}" || tree_status=1
  testing=()
  cat "$logs/$1"
  outcome "$2" $tree_status
}

# The trees of the other interpreters are built one after another, each as
# soon as the one before it is: their tests run meanwhile, in the background
# (most of a test's time is spent waiting, and a build keeps the processors
# busy), one tree's at a time beside the ThreadSanitizer tree's, in the order
# the trees were built (the lock below).
#
# build_interpreter PYTHON TREE: the tree of the interpreter PYTHON: the
# modules, the binding runtime's C++ tests and the Python tests. The tree is
# configured with the interpreter of a virtual environment of PYTHON
# (TREE/venv) that holds the test packages (test_venv, scripts/trees.sh), so
# that the Python tests' entries run pytest in it; 1 when it does not build.
# It takes the libraries that never touch the interpreter from the plain tree
# when that built (scripts/build.sh --base-from).
build_interpreter() {
  local python=$1 tree=$2
  local own=$PWD/$tree/venv/bin/python
  test_venv "$tree/venv" "$python" &&
    bash scripts/build.sh "$tree" --plain $base_from -DVELO_MODULES_ONLY=ON "-DPython3_EXECUTABLE=$own"
}
# check_interpreter TREE: in the background, the tree's tests (under the
# lock of the other interpreters' tests) and its wheel, made in the same tree
# for the tree's interpreter, so that it finds the tree as it was built, and
# tried (scripts/install-check.sh), beside them; their report goes to
# $logs/TREE, and its last line is the status (0 when both passed).
interpreter_lock=$logs/interpreter-tests.lock
check_interpreter() {
  local tree=$1
  {
    local status=0 wheel
    bash scripts/install-check.sh "$PWD/$tree/venv/bin/python" "$tree" > "$logs/$tree.wheel" 2>&1 &
    wheel=$!
    flock "$interpreter_lock" ctest --test-dir "$tree" --output-on-failure -j "$tests_at_once" || status=1
    wait "$wheel" || status=1
    cat "$logs/$tree.wheel"
    echo "$status"
  } > "$logs/$tree" 2>&1 &
  checking+=($!)
}

debian_python=$(/usr/bin/python3 -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
checked=1
if try_build build; then
  start_tests build
  # The wheel of Debian's python3, made in the plain tree, installed into a
  # fresh environment and tried there with the example programs: beside the
  # plain tree's tests and the next tree's build too (it mostly waits, for
  # the package index and for the examples' fronts); its report follows the
  # plain tree's.
  bash scripts/install-check.sh /usr/bin/python3 build > "$logs/wheel" 2>&1 &
  wheel=($!)
fi
try_build build-asan || true
report_tests build "plain tree (build, CPython $debian_python)"
if ((${#wheel[@]})); then
  checked=0
  wait "${wheel[0]}" || checked=1
  wheel=()
  cat "$logs/wheel"
fi
outcome "wheel of Debian's python3" $checked
if [[ " ${unbuilt[*]} " != *" build-asan "* ]]; then start_tests build-asan; fi
try_build build-tsan || true
report_tests build-asan "AddressSanitizer tree (build-asan)"
if [[ " ${unbuilt[*]} " != *" build-tsan "* ]]; then start_tests build-tsan; fi
# The other interpreters, while the ThreadSanitizer tree's tests run.
base_from=
[[ " ${unbuilt[*]} " == *" build "* ]] || base_from="--base-from build"
mapfile -t pythons < <(bash scripts/pythons.sh)
mapfile -t passed_over < <(bash scripts/pythons.sh --passed-over)
others=()
built=()   # each interpreter's version, and its tree's check (its job; - when it did not build)
for line in "${pythons[@]}"; do
  version=${line%% *}
  if build_interpreter "${line#* }" "build-py$version"; then
    check_interpreter "build-py$version"
    built+=("$version ${checking[-1]}")
  else
    echo "test command: build-py$version did not build"
    built+=("$version -")
  fi
done
for entry in "${built[@]}"; do
  version=${entry% *} job=${entry#* }
  name="CPython $version (build-py$version)"
  if [[ $job == - ]]; then
    others+=("$name FAILED (did not build)")
    status=1
    continue
  fi
  wait "$job" || true
  report=$logs/build-py$version
  head -n -1 "$report"
  if [[ $(tail -n 1 "$report") == 0 ]]; then
    others+=("$name passed")
  else
    others+=("$name FAILED")
    status=1
  fi
done
checking=()
report_tests build-tsan "ThreadSanitizer tree (build-tsan)"
for line in "${passed_over[@]}"; do
  echo "passed over: $line"
done
((${#others[@]})) || others=("no other interpreter found")
summary=$(IFS=';'; echo "${outcomes[*]};${others[*]}")
echo "test command: ${summary//;/, }; status $status"
exit $status
