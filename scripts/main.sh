#!/usr/bin/env bash
# Builds the three extension modules (and their companion modules in
# build/python), then runs the four example programs with Debian's python3,
# each against a test front started on 127.0.0.1 for it (a port the system
# chooses; scripts/examples.sh): the scripted test exchange, the level-1 and
# the level-2 fronts. The tests are not built here: scripts/test.sh builds
# them in the same tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build --plain --target python_modules
source scripts/examples.sh  # run_examples
PYTHONPATH="$PWD/build/python" run_examples /usr/bin/python3
