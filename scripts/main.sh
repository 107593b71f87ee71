#!/usr/bin/env bash
# Builds everything and runs the example program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
PYTHONPATH="$PWD/build/python:$PWD/tests" /usr/bin/python3 examples/main.py
