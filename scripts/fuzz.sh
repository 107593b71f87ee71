#!/usr/bin/env bash
# fuzz.sh [--smoke | --replay] [SECONDS] [TARGET...]
#
# Installs clang and its runtime when missing (scripts/setup.sh --fuzz),
# builds the fuzz targets in build-fuzz (clang, libFuzzer, ASan, UBSan),
# writes their seed corpora, replays every kept regression input, then runs
# the targets one after another, each for SECONDS (default 600), over its
# seeds, its regression inputs and its working corpus (build-fuzz/corpus/T,
# kept between runs). A finding fails the command; its input is copied to
# tests/fuzz/regressions/T/ to be kept.
#
#   --smoke     a short run: 8 seconds a target (unless SECONDS is given)
#               from the seeds alone, in a fresh corpus
#   --replay    only replay the regression inputs
#
# TARGET is a target's short name (zeph_channel for fuzz_zeph_channel, built
# from tests/fuzz/zeph_channel_fuzz.cpp); all by default. Each run ends with libFuzzer's statistics and the coverage it
# reached ("cov": edges, "ft": features) in build-fuzz/logs/T.log.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=deep
case "${1:-}" in
  --smoke | --replay) mode=${1#--}; shift ;;
esac
seconds=600
[[ $mode == smoke ]] && seconds=8
if [[ ${1:-} =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
# Every tests/fuzz/T_fuzz.cpp is the target fuzz_T.
all=()
for f in tests/fuzz/*_fuzz.cpp; do
  f=${f##*/}
  all+=("${f%_fuzz.cpp}")
done
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

bash scripts/setup.sh --fuzz
tree=build-fuzz
CC=clang CXX=clang++ bash scripts/build.sh "$tree" --target fuzz_all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELO_FUZZ=ON
rm -rf "$tree/seeds"
"$tree/tests/fuzz/fuzz_make_seeds" "$tree/seeds"
mkdir -p "$tree/logs"

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
# stdout is closed inside the targets (the dBase reader prints its messages there).
common=(-close_fd_mask=1 -timeout=20 -rss_limit_mb=2560 -max_len=12000)

# Replays the inputs of one folder; 1 when one of them fails.
replay() {
  local t=$1 dir=$2 log=$3
  local inputs=()
  [[ -d $dir ]] && mapfile -t inputs < <(find "$dir" -type f | sort)
  ((${#inputs[@]})) || return 0
  if ! "$tree/tests/fuzz/fuzz_$t" "${common[@]}" "${inputs[@]}" >"$log" 2>&1; then
    echo "fuzz_$t: a kept input from $dir fails:"
    grep -E "Running:|runtime error|ERROR: AddressSanitizer|broken promise|check:|SUMMARY" "$log" | tail -8
    return 1
  fi
  echo "fuzz_$t: ${#inputs[@]} input(s) from $dir pass"
}

status=0
for t in "${targets[@]}"; do
  bin="$tree/tests/fuzz/fuzz_$t"
  [[ -x $bin ]] || { echo "no fuzz target $t"; exit 2; }
  log="$tree/logs/$t.log"
  replay "$t" tests/fuzz/regressions/"$t" "$log" || { status=1; continue; }
  [[ $mode == replay ]] && continue

  findings="$tree/findings/$t"
  mkdir -p "$findings"
  if [[ $mode == smoke ]]; then
    corpus=$(mktemp -d)
  else
    corpus="$tree/corpus/$t"
    mkdir -p "$corpus"
  fi
  mkdir -p "$tree/seeds/$t"  # a target may have no generated seeds yet
  dirs=("$corpus" "$tree/seeds/$t")
  [[ -d tests/fuzz/regressions/$t ]] && dirs+=(tests/fuzz/regressions/"$t")
  extra=()
  [[ $mode == deep ]] && extra=(-print_coverage=1)
  start=$(date +%s)
  if "$bin" "${common[@]}" "${extra[@]}" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$findings/" "${dirs[@]}" >"$log" 2>&1; then
    stats=$(grep -E "^#[0-9]+\s+DONE" "$log" | tail -1 | sed -E 's/^#([0-9]+)\s+DONE\s+/\1 runs, /')
    echo "fuzz_$t: ${seconds}s, no finding ($(($(date +%s) - start))s): $stats"
  else
    status=1
    echo "fuzz_$t: FINDING (log: $log)"
    grep -E "runtime error|ERROR: AddressSanitizer|ERROR: libFuzzer|broken promise|check:|SUMMARY|#[0-9]+ 0x" "$log" | head -20
    mkdir -p tests/fuzz/regressions/"$t"
    for f in "$findings"/*; do
      [[ -f $f ]] || continue
      cp "$f" tests/fuzz/regressions/"$t"/
      echo "kept as tests/fuzz/regressions/$t/$(basename "$f")"
      rm -f "$f"
    done
  fi
  [[ $mode == smoke ]] && rm -rf "$corpus"
done
exit $status
