#!/usr/bin/env bash
# install-check.sh PYTHON TREE: makes the wheel of the interpreter PYTHON as
# `pip wheel .` makes it (pyproject.toml), installs it into a fresh virtual
# environment of PYTHON and, from that environment, with no PYTHONPATH and
# from a folder outside the checkout, runs the main job's four example
# programs against the test fronts (scripts/examples.sh).
#
# TREE is PYTHON's plain tree (`build` for Debian's python3), or a folder
# that is none yet: the wheel is built in it, with the tree's own options
# (tests on, PYTHON's modules), so that what the tree has built serves the
# wheel and nothing is built twice; only the modules are built when they are
# not. The backend (scikit-build-core, as pyproject.toml pins it) is installed
# from the package index into a build environment kept in TREE/install,
# beside the wheel and the environment it is installed into. The wheel is
# built without build isolation: an isolated build gets its backend at a new
# place each time, and the backend then clears the tree's cache and its
# objects. Where the package index is reached, the isolated build's first
# steps run as well (the backend installed in an isolated environment, the
# metadata made); where it is not, a PYTHON that has the backend itself
# lends it.
set -euo pipefail
cd "$(dirname "$0")/.."
python=$1 tree=${2%/}
[[ $tree == /* ]] || tree=$PWD/$tree
work=$tree/install
jobs=${VELO_JOBS:-$(($(nproc) + 2))}  # as scripts/build.sh compiles
# The backend gives its probe of cmake (`cmake --version`) 5 s, and 20 s
# where CI is set: beside other test commands a loaded machine took longer
# than 5 s, and the backend then found no cmake.
export CI=${CI:-1}
source scripts/examples.sh  # run_examples

if [[ -f $tree/CMakeCache.txt ]] && ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$tree/CMakeCache.txt"; then
  echo "$tree is no plain tree (its build type is not Release): no wheel is built in it" >&2
  exit 2
fi
backend=$("$python" -c 'import tomllib
print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"])')
mkdir -p "$work"
start=$SECONDS

# The build environment, with the backend.
build_python=$work/build-venv/bin/python
bash scripts/venv.sh "$work/build-venv" "$python"
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
if timeout 120 "$build_python" -m pip download -q --no-deps --timeout 15 --retries 1 -d "$probe" $backend >/dev/null 2>&1; then
  bash scripts/venv.sh "$work/build-venv" "$python" $backend
  # The isolated build's first steps: the backend from the index in an
  # environment of its own, the project's metadata.
  timeout 300 "$build_python" -m pip install --dry-run --no-deps --ignore-installed . 2>&1 | grep '^Would install'
elif ! "$build_python" -m pip install -q --no-index $backend 2>/dev/null; then
  echo "the package index is out of reach: the backend comes from $python"
  rm -rf "$work/build-venv"
  "$python" -m venv --system-site-packages "$work/build-venv"
  if ! "$build_python" -m pip install -q --no-index $backend; then
    echo "$python has no $backend: no wheel can be built without the package index" >&2
    exit 1
  fi
fi

# The wheel, built in the tree under the tree's lock (scripts/build.sh), with
# the tree's options: the backend's record of an earlier build is dropped, for
# it clears the tree when it was another installation of the backend.
rm -rf "$work/dist" "$tree/.skbuild-info.json"
flock "$tree/.build.lock" env CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
  timeout 1800 "$build_python" -m pip wheel -q --no-build-isolation --no-deps -w "$work/dist" . \
  --config-settings=build-dir="$tree" --config-settings=cmake.python-hints=false \
  --config-settings=cmake.define.Python3_EXECUTABLE="$python" \
  --config-settings=cmake.define.VELO_TESTS=ON --config-settings=build.targets=python_modules
wheel=$(echo "$work"/dist/zephgate-*.whl)
echo "wheel: ${wheel##*/} ($((SECONDS - start)) s)"
"$python" -m zipfile -l "$wheel"
# At the top level only the modules, their companions (and their stubs), the
# package and its metadata.
"$python" - "$wheel" <<'EOF'
import re, sys, zipfile
allowed = re.compile(r"_?(ordergate|quotegate|depthgate)(\.pyi?|-stubs|\..*\.so)|zephgate|zephgate-[^/]*\.dist-info")
top = {name.split("/")[0] for name in zipfile.ZipFile(sys.argv[1]).namelist()}
stray = sorted(name for name in top if not allowed.fullmatch(name))
if stray:
    sys.exit("the wheel has at its top level: %s" % ", ".join(stray))
EOF

# A fresh environment with the wheel alone.
rm -rf "$work/venv"
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-index --no-deps "$wheel"

# The installed distribution's version is the CMake project's, written once in
# CMakeLists.txt (pyproject.toml reads it from there).
expected=$(sed -n 's/^project(zephgate VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
installed=$("$work/venv/bin/python" -c 'import importlib.metadata; print(importlib.metadata.version("zephgate"))')
if [[ -z $expected || $installed != "$expected" ]]; then
  echo "the installed zephgate is version $installed, the project's (CMakeLists.txt) ${expected:-not found}" >&2
  exit 1
fi
echo "version $installed, the project's"

# The examples, from elsewhere, with what the environment holds.
outside=$(mktemp -d)
trap 'rm -rf "$probe" "$outside"' EXIT
cd "$outside"
unset PYTHONPATH
"$work/venv/bin/python" -c 'import sys, _ordergate, _quotegate, _depthgate, zephgate
for module in (_ordergate, _quotegate, _depthgate, zephgate):
    assert module.__file__.startswith(sys.prefix + "/"), module.__file__
print("modules from", zephgate.__file__.rsplit("/", 2)[0])'
status=0
run_examples "$work/venv/bin/python" || status=1
echo "install check of $python: $((SECONDS - start)) s, status $status"
exit $status
