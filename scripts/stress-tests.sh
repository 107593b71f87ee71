#!/usr/bin/env bash
# stress-tests.sh [--tree DIR] [--tests-per-cpu N] [--busy-per-cpu N] [ROUNDS]:
# brings a tree of the test command up to date as the test command builds it
# (DIR: build, the plain tree, by default; build-asan or build-tsan; an
# incremental build of everything, tests included), then runs its CTest
# entries ROUNDS times (default 5), as on a shared machine: N tests at once
# per processor (default 4, as many as the test command runs), under nice -n
# 10, while N busy processes per processor (default 2) run beside them at the
# normal priority.
# Prints each round's time and failures, then each failing test with the
# number of rounds it failed in, and the folder that keeps the whole output
# of every failing entry of every round (round-R/ENTRY.log, beside each
# round's CTest log); exits 1 when any failed. A tool for developers: the
# test command does not run it. The processors counted are those this script
# may use (taskset -c 4-7 bash scripts/stress-tests.sh --tree build-tsan
# --tests-per-cpu 1 6).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/trees.sh
tree=build
tests_per_cpu=4
busy_per_cpu=2
while (($#)); do
  case $1 in
    --tree) tree=${2%/}; shift 2 ;;
    --tests-per-cpu) tests_per_cpu=$2; shift 2 ;;
    --busy-per-cpu) busy_per_cpu=$2; shift 2 ;;
    -*) echo "usage: $0 [--tree DIR] [--tests-per-cpu N] [--busy-per-cpu N] [ROUNDS]" >&2; exit 2 ;;
    *) break ;;
  esac
done
rounds=${1:-5}
cpus=$(nproc)
bash scripts/setup.sh
VELO_JOBS=${VELO_JOBS:-$cpus} build_tree "$tree"

busy=()
stop_busy() {
  local pid
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_busy EXIT
trap 'exit 130' INT TERM
for ((i = 0; i < busy_per_cpu * cpus; ++i)); do
  bash -c 'while :; do :; done' &
  busy+=($!)
done

# CTest's record of a run (Testing/Temporary/LastTest.log) holds each entry's
# output between "Output:" and "<end of output>", followed by its verdict; the
# output of a failing entry is kept whole (--test-output-size-failed 0).
# Writes the output of every entry that failed to DIR/ENTRY.log; an entry
# that did not run gets its lines of the round's log (CTest's reason).
keep_failed_output() {
  local record=$1 round_log=$2 dir=$3 name
  shift 3
  mkdir -p "$dir"
  awk -v dir="$dir" '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; text = ""; inside = 0; next }
    /^Output:$/ && name != "" { inside = 1; getline; next }
    inside && /<end of output>$/ { sub(/<end of output>$/, ""); text = text $0; inside = 0; next }
    inside { text = text $0 "\n"; next }
    /^Test Failed/ && name != "" { printf "%s", text > (dir "/" name ".log"); close(dir "/" name ".log") }
    /^Test (Passed|Failed)/ { name = "" }
  ' "$record"
  for name; do
    [[ -f $dir/$name.log ]] || grep -F -- " $name " "$round_log" > "$dir/$name.log" || true
  done
}

log=$(mktemp -d /tmp/stress-tests.XXXXXX)
declare -A failed_rounds=()
for ((round = 1; round <= rounds; ++round)); do
  start=$(date +%s)
  nice -n 10 ctest --test-dir "$tree" -j "$((tests_per_cpu * cpus))" --output-on-failure \
    --test-output-size-failed 0 > "$log/round-$round.log" 2>&1 || true
  seconds=$(( $(date +%s) - start ))
  # CTest's summary lists each failed entry as "  N - name (Failed|Timeout|...)".
  failures=$(sed -n 's/^[[:space:]]*[0-9]\+ - \([^ ]*\) (.*)$/\1/p' "$log/round-$round.log")
  if [[ -n $failures ]]; then
    keep_failed_output "$tree/Testing/Temporary/LastTest.log" "$log/round-$round.log" "$log/round-$round" $failures
  fi
  # The GoogleTest and pytest cases that failed inside them.
  cases=$(grep -hoE '^\[  FAILED  \] [A-Za-z0-9_/]+\.[A-Za-z0-9_/.]+|^FAILED [^ ]+' "$log/round-$round.log" | sed 's/^\[  FAILED  \] //; s/^FAILED //' | sort -u || true)
  echo "round $round: ${seconds} s, $(echo -n "$failures" | grep -c . || true) failing entries"
  for name in $failures $cases; do
    failed_rounds[$name]=$(( ${failed_rounds[$name]:-0} + 1 ))
  done
done
stop_busy

echo "logs: $log (round-R.log: CTest's log of round R; round-R/ENTRY.log: the whole output of each entry that failed in it)"
if ((${#failed_rounds[@]} == 0)); then
  echo "no failures in $rounds rounds"
  exit 0
fi
echo "failing tests (rounds failed of $rounds):"
for name in "${!failed_rounds[@]}"; do echo "  $name: ${failed_rounds[$name]}"; done | sort
exit 1
