#!/usr/bin/env bash
# replay.sh BIN_DIR SOURCE_DIR TARGET...
# The regular test builds' run of the fuzz targets: writes the seed corpora,
# then runs each target once over its seeds and its kept regression inputs.
set -euo pipefail
bin=$1 src=$2
shift 2
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
"$bin/fuzz_make_seeds" "$seeds"
status=0
for target in "$@"; do
  short=${target#fuzz_}
  mkdir -p "$seeds/$short"  # a target may have no generated seeds
  inputs=("$seeds/$short")
  [[ -d $src/regressions/$short ]] && inputs+=("$src/regressions/$short")
  if ! "$bin/$target" "${inputs[@]}" 2>"$seeds/$short.log"; then
    echo "$target: an input fails"
    tail -20 "$seeds/$short.log"
    status=1
    continue
  fi
  echo "$target: $(tail -1 "$seeds/$short.log")"
done
exit $status
