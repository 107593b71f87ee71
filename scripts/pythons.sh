#!/usr/bin/env bash
# pythons.sh [--passed-over]: lists the CPythons of this machine, 3.11 or
# newer, other than Debian's own /usr/bin/python3 (the one the plain tree is
# built for), that the modules can be built for (their C headers are there,
# and they take the interpreter lock: no free-threaded build): one line each,
# "VERSION PATH", in the order of their versions. With --passed-over, it lists
# instead every other interpreter it found, and why it passed it over: one
# line each, "PATH (VERSION): WHY".
# It looks at pyenv's versions when pyenv is there, and at every python3.X on
# PATH, in /usr/local/bin and in /usr/bin; an interpreter reached by several
# paths (a link, pyenv's shims) is listed once, by the path it really runs
# from. A pyenv shim that does not run (its version not selected) is no
# interpreter: the one behind it is found among pyenv's versions.
set -euo pipefail
passed_over=
[[ ${1:-} == --passed-over ]] && passed_over=1
candidates=()
shims=
if command -v pyenv >/dev/null; then
  root=$(pyenv root)
  shims=$root/shims
  for p in "$root"/versions/*/bin/python3; do
    [[ -x $p ]] && candidates+=("$p")
  done
fi
IFS=: read -ra path_dirs <<<"$PATH"
for d in "${path_dirs[@]}" /usr/local/bin /usr/bin; do
  for p in "$d"/python3.*; do
    [[ $p =~ /python3\.[0-9]+$ && -x $p ]] && candidates+=("$p")
  done
done

# What an interpreter says of itself: its real path, its version, and why the
# modules cannot be built for it ("" when they can).
probe='
import os, sys, sysconfig
headers = os.path.join(sysconfig.get_paths()["include"], "Python.h")
why = ""
if sys.implementation.name != "cpython":
    why = "not CPython (%s)" % sys.implementation.name
elif sys.version_info < (3, 11):
    why = "older than 3.11"
elif sysconfig.get_config_var("Py_GIL_DISABLED"):
    why = "free-threaded (built without the interpreter lock)"
elif not os.path.exists(headers):
    why = "no C headers (%s is missing: install its -dev package)" % headers
print(os.path.realpath(sys.executable), "%d.%d.%d" % sys.version_info[:3], why, sep="\t")
'
own=$(/usr/bin/python3 -c 'import os, sys; print(os.path.realpath(sys.executable))' 2>/dev/null || true)
declare -A seen=()
found=() over=()
for p in "${candidates[@]}"; do
  if ! line=$(timeout 20 "$p" -c "$probe" 2>/dev/null) || [[ -z $line ]]; then
    [[ -n $shims && $p == "$shims"/* ]] || over+=("$p (?): does not run")
    continue
  fi
  IFS=$'\t' read -r real version why <<<"$line"
  [[ $real == "$own" || -n ${seen[$real]:-} ]] && continue
  seen[$real]=1
  if [[ -n $why ]]; then
    over+=("$real ($version): $why")
  else
    found+=("$version $real")
  fi
done
if [[ -n $passed_over ]]; then
  ((${#over[@]} == 0)) || printf '%s\n' "${over[@]}" | sort -V
else
  ((${#found[@]} == 0)) || printf '%s\n' "${found[@]}" | sort -V
fi
