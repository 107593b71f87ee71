"""The client's type information (the stubs the build writes for the records,
code sets and requests made at run time, tools/clientstubs.py, and
the client's own modules), checked by mypy: programs that use the client are
clean under --strict, found on the path as in the build tree and installed as
in site-packages, and every mistake of tests/python/typecheck/client_mistakes.py
is rejected on its line with its error; the callback example is clean under
strict pyright too, the programs under pyright's and basedpyright's own
checks. mypy and pyright run as in test_typing.py (its fixture and helper).
A book's record completes in jedi (IPython's and Jupyter's completion). And
what help() shows at run time: a generated request's parameters as its stub
names them, a description of every public method of the sessions."""

import ast
import importlib
import inspect
import json
import pathlib
import re
import subprocess
import sys

import pytest

import zephgate.depth
import zephgate.market
import zephgate.quotes
import zephgate.streams
import zephgate.trader
from test_typing import (MODULES_DIR, ON_PATH, ROOT, TIMEOUT, installed, marked_mistakes,  # noqa: F401  (the fixture)
                         mypy, mypy_errors, pyright, tools_python)

TYPING = ROOT / "tests" / "python" / "typecheck"
CALLBACK_EXAMPLE = ROOT / "examples" / "callbacks.py"
PROGRAMS = [ROOT / "examples" / "main.py", CALLBACK_EXAMPLE,
            ROOT / "tests" / "python" / "callback_trader.py", TYPING / "client_program.py",
            ROOT / "examples" / "quotes.py", ROOT / "examples" / "depth.py", TYPING / "client_market.py"]
MISTAKES = TYPING / "client_mistakes.py"


@pytest.mark.parametrize("where", ["on the path", "installed"])
def test_programs_that_use_the_client_are_clean_under_strict(mypy, tmp_path, where):
    if where == "on the path":
        status, output = mypy("mypy", "--strict", *map(str, PROGRAMS), env=ON_PATH, cache_name="client")
    else:
        status, output = mypy("mypy", "--strict", "--python-executable", str(installed(tmp_path)[0]),
                              *map(str, PROGRAMS), cache_name="client-installed")
    assert status == 0 and "Success: no issues found in %d source files" % len(PROGRAMS) in output, output


def test_the_callback_example_is_clean_under_strict_pyright(tmp_path):
    # Beyond mypy: an override whose parameters are not named as the callback
    # class names them is an incompatible override to pyright.
    assert pyright(tmp_path, CALLBACK_EXAMPLE, "strict") == []


def test_the_client_itself_is_clean_under_strict(mypy):
    # The hand-written modules, each read as a program would import it (the
    # generated ones through their stubs).
    modules = [arg for path in sorted((MODULES_DIR / "zephgate").glob("*.py"))
               if path.name not in ("gateclasses.py", "__init__.py") and not path.with_suffix(".pyi").exists()
               for arg in ("-m", "zephgate." + path.stem)]
    status, output = mypy("mypy", "--strict", *modules, env=ON_PATH, cache_name="client")
    assert status == 0, output


def test_the_readme_s_type_checking_line_runs_as_written(mypy, tmp_path):
    # The README's line, with the build tree's Python folder it names and
    # nothing else on the path (no PYTHONPATH, no installed package), on a
    # program that imports the client and the companion modules: the client's
    # own modules are read from the folder, and none of them reports an error.
    line = re.search(r"`MYPYPATH=build/python mypy (--strict) program\.py`", (ROOT / "README.md").read_text())
    assert line, "the README's type-checking line"
    program = tmp_path / "program.py"
    program.write_text("import zephgate.trader\nimport zephgate.quotes\nimport zephgate.depth\n"
                       "import ordergate\nimport quotegate\nimport depthgate\n")
    status, output = mypy("mypy", line.group(1), str(program), env={"MYPYPATH": str(MODULES_DIR)},
                          cache_name="readme")
    assert status == 0 and "Success: no issues found in 1 source file" in output, output


@pytest.fixture(scope="module")
def reported(mypy):
    """{line number: {error code, ...}} of mypy's errors on the mistakes program."""
    return mypy_errors(mypy, MISTAKES, "client")


@pytest.mark.parametrize("number, code, line", marked_mistakes(MISTAKES), ids=lambda v: str(v)[:50])
def test_mypy_rejects_the_mistake(reported, number, code, line):
    assert code in reported.get(number, set()), "line %d: %s" % (number, line)


def test_pyright_rejects_the_wrong_code_sets_and_keywords(tmp_path):
    # The lines of the two sections on coded values and on insert_order's
    # keywords, each an error for pyright too (a member of another code set,
    # an unknown code, a misspelt keyword).
    text = MISTAKES.read_text().split("\n")
    first = next(n for n, line in enumerate(text, 1) if line.startswith("# Coded members"))
    last = next(n for n, line in enumerate(text, 1) if n > first and line.startswith("# Records"))
    marked = {number for number, _, _ in marked_mistakes(MISTAKES) if first < number < last}
    errors = {number for number, severity, _ in pyright(tmp_path, MISTAKES, "standard") if severity == "error"}
    assert marked and marked <= errors, sorted(marked - errors)


def test_mypy_rejects_nothing_else(reported):
    marked = {number for number, _, _ in marked_mistakes(MISTAKES)}
    assert {n: codes for n, codes in reported.items() if n not in marked} == {}


@pytest.mark.parametrize("mode", ["standard", "recommended"], ids=["pyright", "basedpyright"])
def test_pyright_and_basedpyright_take_the_programs(tmp_path, mode):
    # pyright's default checks and basedpyright's: a level-2 subscription
    # given the level-1 session's ExchangeID (a set of the same name, whose
    # code level 2 has too), a structure filled with its members' code sets.
    for program in (TYPING / "client_market.py", TYPING / "client_program.py"):
        errors = [row for row in pyright(tmp_path, program, mode) if row[1] == "error"]
        assert errors == [], (program.name, errors)


GENERATED = ["ordergate_types", "quotegate_types", "depthgate_types"]


def stub_methods(module):
    """{(class, method): [(parameter, kind), ...]} of the request classes of a
    generated module's stub."""
    tree = ast.parse((MODULES_DIR / "zephgate" / (module + ".pyi")).read_text())
    kinds = inspect.Parameter
    found = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name.endswith("Requests"):
            for method in node.body:
                if isinstance(method, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    arguments = method.args
                    found[node.name, method.name] = (
                        [(a.arg, kinds.POSITIONAL_ONLY) for a in arguments.posonlyargs + arguments.args]
                        + [(a.arg, kinds.KEYWORD_ONLY) for a in arguments.kwonlyargs])
    return found


@pytest.mark.parametrize("module", GENERATED)
def test_help_shows_a_request_s_members_as_its_stub_does(module):
    # Every generated request, both forms: its structure positional only, the
    # time-out and each member as keyword-only parameters (not **fields).
    generated = importlib.import_module("zephgate." + module)
    methods = stub_methods(module)
    assert methods
    for (cls, name), parameters in methods.items():
        shown = inspect.signature(getattr(getattr(generated, cls), name))
        assert [(p.name, p.kind) for p in shown.parameters.values()] == parameters, (cls, name)
    order_insert = inspect.signature(zephgate.trader.Trader.order_insert).parameters
    assert order_insert["Direction"].annotation == zephgate.trader.Direction | str


@pytest.mark.parametrize("cls", [zephgate.trader.Trader, zephgate.trader.OrderHandle, zephgate.quotes.Quotes,
                                 zephgate.depth.Depth, zephgate.market.Subscription, zephgate.streams.Stream],
                         ids=lambda cls: cls.__name__)
def test_every_public_method_of_the_sessions_has_its_description(cls):
    # Its own docstring, where help() shows it: a method, class or static
    # method, or property of the class or a base.
    lacking = []
    for name in dir(cls):
        found = inspect.getattr_static(cls, name)
        found = getattr(found, "__func__", found)
        if not name.startswith("_") and (callable(found) or isinstance(found, property)) and not found.__doc__:
            lacking.append(name)
    assert lacking == []


# Completes each `expression.` after a program as a notebook's cells or an
# editor hold it, with jedi (the completion of IPython and Jupyter) of the
# pinned tools; prints {expression: [name, ...]}.
COMPLETION = """
import json, sys, jedi
program, folder = sys.argv[1], sys.argv[2]
project = jedi.Project(folder, added_sys_path=[folder])
found = {}
for expression in sys.argv[3:]:
    text = program + expression + "."
    lines = text.split("\\n")
    script = jedi.Script(text, project=project)
    found[expression] = [c.name for c in script.complete(len(lines), len(lines[-1]))]
print(json.dumps(found))
"""
BOOKS = """from zephgate.depth import Book, Depth, Lev2PHMarketData
l2 = Depth.connect("tcp://127.0.0.1:7101", user="user01")
book = l2.subscribe_market_data("600000").get()
after_hours: Book[Lev2PHMarketData]
"""


def test_no_module_of_the_client_is_named_as_one_of_the_standard_library():
    # jedi looks a package's module up by its last name among the interpreter's
    # built-in modules first: a `zephgate/_typing.py` went unseen wherever
    # `_typing` is built in, CPython 3.12 and later (and a book's record with it).
    # The names of every interpreter's standard library, built in on some.
    named = {path.stem for path in (ROOT / "python" / "zephgate").glob("*.py")}
    assert sorted(named & set(sys.stdlib_module_names)) == []


def test_a_book_s_record_completes_in_jedi(mypy):
    # mypy (the fixture) stands for the tools' environment being there.
    python = pathlib.Path(tools_python())
    ran = subprocess.run([str(python), "-c", COMPLETION, BOOKS, str(MODULES_DIR), "book.data", "after_hours.data"],
                         capture_output=True, text=True, cwd=ROOT, timeout=TIMEOUT)
    assert ran.returncode == 0, ran.stderr[-3000:]
    found = json.loads(ran.stdout)
    for expression, record in (("book.data", zephgate.depth.Lev2MarketData),
                               ("after_hours.data", zephgate.depth.Lev2PHMarketData)):
        assert set(record._fields) <= set(found[expression]), (expression, found[expression][:10])
