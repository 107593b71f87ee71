"""The interpreters the test command tries (scripts/pythons.sh): every CPython
of this machine that the modules can be built for is among them, and every
other interpreter found is named with the reason it was passed over.

The interpreters are found here on their own: pyenv's versions, each
python3.X on PATH and in /usr/bin and /usr/local/bin, each asked what it is."""
import glob
import os
import shutil
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "pythons.sh"
OLDEST = (3, 11)  # the oldest CPython the modules build for

# Its real path, implementation, version, whether it is free-threaded, whether
# its C headers are there; in a form that the oldest interpreters still read.
PROBE = """\
import os, sys, sysconfig
print(os.path.realpath(sys.executable), sys.implementation.name, "%d.%d.%d" % sys.version_info[:3],
      bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
      os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")), sep="\\t")
"""


def candidates():
    paths = []
    if shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True, timeout=60).stdout.strip()
        paths += sorted(glob.glob(os.path.join(root, "versions", "*", "bin", "python3")))
    for folder in os.environ.get("PATH", "").split(os.pathsep) + ["/usr/local/bin", "/usr/bin"]:
        paths += sorted(p for p in glob.glob(os.path.join(folder, "python3.*"))
                        if os.path.basename(p)[len("python3."):].isdigit())
    return paths


@pytest.fixture(scope="module")
def machine():
    """{real path: (implementation, version, free-threaded, headers)} of every
    interpreter found that runs, Debian's own /usr/bin/python3 left out."""
    found = {}
    for path in candidates():
        try:
            done = subprocess.run([path, "-c", PROBE], capture_output=True, text=True, timeout=60)
        except OSError:
            continue
        if done.returncode != 0 or not done.stdout.strip():
            continue  # a pyenv shim of a version not selected
        real, name, version, free_threaded, headers = done.stdout.strip().split("\t")
        found[real] = (name, tuple(int(n) for n in version.split(".")), free_threaded == "True", headers == "True")
    found.pop(os.path.realpath("/usr/bin/python3"), None)
    return found


def listed(*args):
    done = subprocess.run(["bash", str(SCRIPT), *args], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_every_cpython_the_modules_build_for_is_tried(machine):
    expected = {real: version for real, (name, version, free_threaded, headers) in machine.items()
                if name == "cpython" and version >= OLDEST and not free_threaded and headers}
    tried = {}
    for line in listed():
        version, real = line.split(" ", 1)
        tried[real] = tuple(int(n) for n in version.split("."))
    assert tried == expected


def test_every_other_interpreter_is_named_with_a_reason(machine):
    tried = {line.split(" ", 1)[1] for line in listed()}
    named = {}
    for line in listed("--passed-over"):
        path, why = line.split(": ", 1)
        named[path.rsplit(" (", 1)[0]] = why
    assert all(named.values()), named
    assert set(named) >= set(machine) - tried
