"""A test's tool environment: a virtual environment the build makes beside
build/python with pinned packages (pandas, nbclient, ...), named by a CTest
entry of its own. A test that needs one fails, saying how to make it, when it
is not there."""
import os
import pathlib

import ordergate
import pytest

MODULES_DIR = pathlib.Path(ordergate.__file__).resolve().parent   # build/python
HERE = pathlib.Path(__file__).resolve().parent


def tools_python(name, variable, what):
    """The interpreter of the tool environment `name` (its pins in
    tests/python/<name>/tools.txt, made by the CTest entry python_<name>_tools
    in build/<name>-tools), or the one the environment variable names."""
    python = os.environ.get(variable) or str(MODULES_DIR.parent / ("%s-tools" % name) / "bin" / "python")
    if not os.path.exists(python):
        tools = HERE / name / "tools.txt"
        pins = " ".join(line for line in tools.read_text().split("\n") if line and not line.startswith("#"))
        pytest.fail("%s is not installed at %s: make it with `bash scripts/venv.sh %s PYTHON %s` "
                    "(the CTest entry python_%s_tools does)" % (what, python, pathlib.Path(python).parents[1],
                                                                pins, name), pytrace=False)
    return python
