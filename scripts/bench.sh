#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs each of them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh libbenchmark-dev
bash scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DVELO_BENCH=ON
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] && "$b" "$@"
done
# (before_after.py is no benchmark of its own: it runs one for two builds.)
for p in bench/*.py; do
  [ "$p" = bench/before_after.py ] && continue
  PYTHONPATH="$PWD/build-bench/python:$PWD/tests" /usr/bin/python3 "$p"
done
