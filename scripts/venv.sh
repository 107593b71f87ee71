#!/usr/bin/env bash
# venv.sh DIR PYTHON [REQUIREMENT...]: makes the virtual environment DIR for the
# interpreter PYTHON when it is not there yet, and installs into it from the
# Python package index the requirements named (each pinned, NAME==VERSION)
# that it does not have yet (pip installs nothing for a pin already met).
# A DIR made by another interpreter is made anew.
set -euo pipefail
dir=$1 python=$2
shift 2
want=$("$python" -c 'import sys; print(sys.base_prefix, sys.version)')
if [[ ! -x $dir/bin/python ]] || [[ $("$dir/bin/python" -c 'import sys; print(sys.base_prefix, sys.version)' 2>/dev/null) != "$want" ]]; then
  rm -rf "$dir"
  "$python" -m venv "$dir"
fi
(($#)) || exit 0
PIP_DISABLE_PIP_VERSION_CHECK=1 "$dir/bin/python" -m pip install -q "$@"
