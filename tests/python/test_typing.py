"""The type information of the three companion modules (the stubs the build
writes from the class tables, binding/common/stubgen.py), checked by mypy:
stubtest holds the stubs against the built modules; the example programs are
clean under --strict, found on the path as in the build tree and installed as
in site-packages; and every typical mistake of tests/python/typecheck/mistakes.py
is rejected on its line with its error.

mypy runs from the virtual environment of the pinned tools
(tests/python/typecheck/tools.txt): VELO_TYPING_PYTHON names its interpreter
(CTest sets it; its entry python_typing_tools makes the environment), by
default typing-tools/bin/python of the build tree the modules come from. Its
cache is MYPY_CACHE_DIR, by default typing-cache of that tree."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import _depthgate
import _ordergate
import _quotegate
import ordergate

ROOT = pathlib.Path(__file__).resolve().parents[2]
TYPING = ROOT / "tests" / "python" / "typecheck"
MODULES_DIR = pathlib.Path(ordergate.__file__).resolve().parent  # build/python
BUILD_TREE = MODULES_DIR.parent
EXAMPLES = [ROOT / "examples" / name for name in ("main.py", "quotes.py", "depth.py")]
MISTAKES = TYPING / "mistakes.py"
COMPANIONS = ("ordergate", "quotegate", "depthgate")
TIMEOUT = 600  # seconds for one mypy run without a cache on a loaded machine


@pytest.fixture(scope="module")
def mypy():
    """Runs a mypy tool (`-m mypy ...`, `-m mypy.stubtest ...`) with the given
    environment; (exit status, output)."""
    python = os.environ.get("VELO_TYPING_PYTHON") or str(BUILD_TREE / "typing-tools" / "bin" / "python")
    found = subprocess.run([python, "-m", "mypy", "--version"], capture_output=True, text=True) \
        if os.path.exists(python) else None
    if found is None or found.returncode != 0:
        pins = " ".join(line for line in TYPING.joinpath("tools.txt").read_text().split("\n")
                        if line and not line.startswith("#"))
        pytest.fail("mypy is not installed at %s: make it with `bash scripts/venv.sh %s %s %s` "
                    "(the CTest entry python_typing_tools does)"
                    % (python, pathlib.Path(python).parent.parent, sys.executable, pins), pytrace=False)
    cache = os.environ.get("MYPY_CACHE_DIR") or str(BUILD_TREE / "typing-cache")

    def run(*args, env=(), cache_name="path"):
        # Nothing of this process's path reaches mypy but what env says (mypy
        # asks the interpreter it checks for, which reads PYTHONPATH); each
        # kind of check keeps a cache of its own.
        environment = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
        environment.update(env, MYPY_CACHE_DIR=os.path.join(cache, cache_name))
        done = subprocess.run([python, "-m", *args], capture_output=True, text=True, env=environment,
                              cwd=ROOT, timeout=TIMEOUT)
        return done.returncode, done.stdout + done.stderr
    return run


# The build tree's python folder on the path, as for an editor or MYPYPATH.
ON_PATH = {"MYPYPATH": str(MODULES_DIR), "PYTHONPATH": str(MODULES_DIR)}


def test_the_stubs_say_what_the_built_modules_have(mypy):
    # Every class, member, method and constant of the stubs against the
    # imported modules, and every public name of the modules in the stubs.
    status, output = mypy("mypy.stubtest", *COMPANIONS, env=ON_PATH, cache_name="stubtest")
    print(output)
    assert status == 0 and "Success: no issues found in 3 modules" in output, output


def test_the_examples_are_clean_under_strict(mypy):
    status, output = mypy("mypy", "--strict", *map(str, EXAMPLES), env=ON_PATH)
    assert status == 0 and "Success: no issues found in 3 source files" in output, output


def test_installed_stubs_reach_mypy_from_site_packages(mypy, tmp_path):
    # The build tree's python folder copied into a fresh environment's
    # site-packages, as an installation puts it there: mypy reads a top-level
    # module's stubs there only from its stub-only package (COMPANION-stubs).
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    python = venv / "bin" / "python"
    purelib = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    shutil.copytree(MODULES_DIR, purelib, dirs_exist_ok=True)
    status, output = mypy("mypy", "--strict", "--python-executable", str(python), *map(str, EXAMPLES),
                          cache_name="installed")
    assert status == 0 and "Success: no issues found in 3 source files" in output, output
    # Without the stub-only packages mypy passes the modules over (so the
    # check above read them, not the stub files beside the modules).
    for companion in COMPANIONS:
        shutil.rmtree(pathlib.Path(purelib) / (companion + "-stubs"))
    status, output = mypy("mypy", "--strict", "--python-executable", str(python), *map(str, EXAMPLES),
                          cache_name="installed")
    assert status != 0 and 'Skipping analyzing "ordergate": module is installed, but missing library stubs' in output, output


# A call with a number of arguments the function does not take.
COUNT_ERROR = re.compile(r"expected (at most |at least )?\d+ arguments?, got|takes (exactly one argument|no arguments)")


def signature_rows():
    """(module, function, number of arguments, required ones) of every function
    the class tables type, the object a method works on counted; the level-2
    callback class's functions are left out: they take any arguments."""
    rows = []
    for module in (_ordergate, _quotegate, _depthgate):
        table = module._classes
        api, statics = table["api"]
        for function, (_, parameters, required) in table["signatures"].items():
            if table["records"] == "dict" and function.startswith(table["callback"] + "_"):
                continue
            own = 0 if function[len(api) + 1:] in statics and function.startswith(api + "_") else 1
            rows.append((module, function, own + len(parameters), own + required))
    return rows


@pytest.mark.parametrize("module, function, count, required", signature_rows(),
                         ids=lambda v: v if isinstance(v, str) else "")
def test_each_signature_has_the_functions_argument_count(module, function, count, required):
    # What the stubs say a function takes, held against what it accepts: one
    # argument more, or one fewer than required, is refused for its number;
    # as many as typed (all None) get past the count (the factories are not
    # called: they would make API objects).
    call = getattr(module, function)
    for wrong in ([None] * (count + 1),) + (([None] * (required - 1),) if required else ()):
        with pytest.raises(TypeError, match=COUNT_ERROR):
            call(*wrong)
    if count > 0:
        try:
            call(*[None] * count)
        except (TypeError, ReferenceError) as error:
            assert not COUNT_ERROR.search(str(error)), error


def expected_errors():
    """(line number, error code, line) of every line of the mistakes program
    marked `# E: code`."""
    marked = []
    for number, line in enumerate(MISTAKES.read_text().split("\n"), 1):
        found = re.search(r"# E: ([a-z-]+)", line)
        if found:
            marked.append((number, found.group(1), line.split("# E:")[0].strip()))
    return marked


@pytest.fixture(scope="module")
def mistakes_reported(mypy):
    """{line number: {error code, ...}} of mypy's errors on the mistakes program."""
    status, output = mypy("mypy", "--strict", "--show-error-codes", str(MISTAKES), env=ON_PATH,
                          cache_name="mistakes")
    print(output)
    assert status == 1, output
    reported = {}
    for number, code in re.findall(r"^[^:\n]*mistakes\.py:(\d+): error: .*\[([a-z-]+)\]$", output, re.M):
        reported.setdefault(int(number), set()).add(code)
    return reported


@pytest.mark.parametrize("number, code, line", expected_errors(), ids=lambda v: str(v)[:50])
def test_mypy_rejects_the_mistake(mistakes_reported, number, code, line):
    assert code in mistakes_reported.get(number, set()), "line %d: %s" % (number, line)


def test_mypy_rejects_nothing_else_in_the_mistakes_program(mistakes_reported):
    marked = {number for number, _, _ in expected_errors()}
    assert {n: codes for n, codes in mistakes_reported.items() if n not in marked} == {}
