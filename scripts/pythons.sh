#!/usr/bin/env bash
# pythons.sh: lists the CPythons of this machine, 3.11 or newer, other than
# Debian's own /usr/bin/python3 (the one the plain tree is built for), that
# the modules can be built for (their C headers are there): one line each,
# "VERSION PATH", in the order of their versions. It looks at pyenv's
# versions when pyenv is there, and at every python3.X on PATH; an
# interpreter reached by several paths (a link, pyenv's shims) is listed once,
# by the path it really runs from.
set -euo pipefail
candidates=()
if command -v pyenv >/dev/null; then
  root=$(pyenv root)
  for p in "$root"/versions/*/bin/python3; do
    [[ -x $p ]] && candidates+=("$p")
  done
fi
IFS=: read -ra path_dirs <<<"$PATH"
for d in "${path_dirs[@]}"; do
  for p in "$d"/python3.*; do
    [[ $p =~ /python3\.[0-9]+$ && -x $p ]] && candidates+=("$p")
  done
done

# What an interpreter says of itself: its real path and version, when it is a
# CPython 3.11 or newer whose headers are there. A pyenv shim for a version
# not selected fails here and is passed over.
probe='
import os, sys, sysconfig
if sys.implementation.name == "cpython" and sys.version_info >= (3, 11) and \
        os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    print(os.path.realpath(sys.executable), "%d.%d.%d" % sys.version_info[:3])
'
own=$(/usr/bin/python3 -c 'import os, sys; print(os.path.realpath(sys.executable))' 2>/dev/null || true)
declare -A seen=()
found=()
for p in "${candidates[@]}"; do
  line=$(timeout 20 "$p" -c "$probe" 2>/dev/null) || continue
  [[ -n $line ]] || continue
  real=${line% *} version=${line##* }
  [[ $real == "$own" || -n ${seen[$real]:-} ]] && continue
  seen[$real]=1
  found+=("$version $real")
done
((${#found[@]})) || exit 0
printf '%s\n' "${found[@]}" | sort -V
