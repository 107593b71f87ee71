#!/usr/bin/env bash
# stress-tests.sh [ROUNDS]: runs the CTest entries of the plain tree (built
# first when missing) ROUNDS times (default 5), as on a shared two-core
# machine: as many tests at once as the test command runs (four per
# processor), under nice -n 10, while two busy processes per processor run
# beside them at the normal priority.
# Prints each round's time and failures, then each failing test with the
# number of rounds it failed in; exits 1 when any failed. A tool for
# developers: the test command does not run it. The processors counted are
# those this script may use (taskset -c 4-7 bash scripts/stress-tests.sh 2).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
cpus=$(nproc)
[[ -f build/CTestTestfile.cmake ]] || VELO_JOBS=${VELO_JOBS:-$cpus} bash scripts/build.sh build --plain

busy=()
stop_busy() {
  local pid
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_busy EXIT
trap 'exit 130' INT TERM
for ((i = 0; i < 2 * cpus; ++i)); do
  bash -c 'while :; do :; done' &
  busy+=($!)
done

log=$(mktemp -d /tmp/stress-tests.XXXXXX)
declare -A failed_rounds=()
for ((round = 1; round <= rounds; ++round)); do
  start=$(date +%s)
  nice -n 10 ctest --test-dir build -j "$((4 * cpus))" --output-on-failure > "$log/round-$round.log" 2>&1 || true
  seconds=$(( $(date +%s) - start ))
  # CTest's summary lists each failed entry as "  N - name (Failed|Timeout|...)".
  failures=$(sed -n 's/^[[:space:]]*[0-9]\+ - \([^ ]*\) (.*)$/\1/p' "$log/round-$round.log")
  # The GoogleTest and pytest cases that failed inside them.
  cases=$(grep -hoE '^\[  FAILED  \] [A-Za-z0-9_/]+\.[A-Za-z0-9_/.]+|^FAILED [^ ]+' "$log/round-$round.log" | sed 's/^\[  FAILED  \] //; s/^FAILED //' | sort -u || true)
  echo "round $round: ${seconds} s, $(echo -n "$failures" | grep -c . || true) failing entries"
  for name in $failures $cases; do
    failed_rounds[$name]=$(( ${failed_rounds[$name]:-0} + 1 ))
  done
done
stop_busy

echo "logs: $log"
if ((${#failed_rounds[@]} == 0)); then
  echo "no failures in $rounds rounds"
  exit 0
fi
echo "failing tests (rounds failed of $rounds):"
for name in "${!failed_rounds[@]}"; do echo "  $name: ${failed_rounds[$name]}"; done | sort
exit 1
