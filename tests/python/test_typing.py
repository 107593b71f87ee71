"""The type information of the three companion modules (the stubs the build
writes from the class tables, tools/stubgen.py), checked by mypy and
pyright: stubtest holds the stubs against the built modules; the example
programs are clean under --strict, found on the path as in the build tree and
installed as in site-packages; every typical mistake of
tests/python/typecheck/mistakes.py is rejected on its line with its error; what
an editor shows of tests/python/typecheck/editor.py (the types pyright gives
unannotated callback overrides, the constants' values) is what its lines say;
the module functions name their parameters as the tables do; every definition
of the stubs has its one-line description.

mypy and pyright (basedpyright) run from the virtual environment of the pinned
tools (tests/python/typecheck/tools.txt): VELO_TYPING_PYTHON names its
interpreter (CTest sets it; its entry python_typing_tools makes the
environment), by default typing-tools/bin/python of the build tree the modules
come from. mypy's cache is MYPY_CACHE_DIR, by default typing-cache of that tree."""
import ast
import inspect
import json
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
EDITOR = TYPING / "editor.py"
COMPANIONS = ("ordergate", "quotegate", "depthgate")
TIMEOUT = 600  # seconds for one mypy run without a cache on a loaded machine


def tools_python():
    return os.environ.get("VELO_TYPING_PYTHON") or str(BUILD_TREE / "typing-tools" / "bin" / "python")


@pytest.fixture(scope="module")
def mypy():
    """Runs a mypy tool (`-m mypy ...`, `-m mypy.stubtest ...`) with the given
    environment; (exit status, output)."""
    python = tools_python()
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
        # kind of check keeps a cache of its own. stubtest keeps its cache
        # where it runs, whatever MYPY_CACHE_DIR says: it runs in its cache's
        # folder, never in the checkout (whose wheel would take the cache in).
        environment = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
        folder = os.path.join(cache, cache_name)
        environment.update(env, MYPY_CACHE_DIR=folder)
        os.makedirs(folder, exist_ok=True)
        done = subprocess.run([python, "-m", *args], capture_output=True, text=True, env=environment,
                              cwd=folder if args[0] == "mypy.stubtest" else ROOT, timeout=TIMEOUT)
        return done.returncode, done.stdout + done.stderr
    return run


# The build tree's python folder on the path, as for an editor or MYPYPATH.
ON_PATH = {"MYPYPATH": str(MODULES_DIR), "PYTHONPATH": str(MODULES_DIR)}


def test_the_stubs_say_what_the_built_modules_have(mypy):
    # Every class, member, method and constant of the stubs against the
    # imported modules, and every public name of the modules in the stubs.
    status, output = mypy("mypy.stubtest", "--allowlist", str(TYPING / "stubtest-allowlist.txt"), *COMPANIONS,
                          env=ON_PATH, cache_name="stubtest")
    print(output)
    assert status == 0 and "Success: no issues found in 3 modules" in output, output


def test_the_examples_are_clean_under_strict(mypy):
    status, output = mypy("mypy", "--strict", *map(str, EXAMPLES), env=ON_PATH)
    assert status == 0 and "Success: no issues found in 3 source files" in output, output


def installed(tmp_path):
    """A fresh environment whose site-packages holds the build tree's python
    folder, as an installation lays it out: (its interpreter, site-packages)."""
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    python = venv / "bin" / "python"
    purelib = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    shutil.copytree(MODULES_DIR, purelib, dirs_exist_ok=True)
    return python, purelib


def test_installed_stubs_reach_mypy_from_site_packages(mypy, tmp_path):
    # mypy reads a top-level module's stubs in site-packages only from its
    # stub-only package (COMPANION-stubs).
    python, purelib = installed(tmp_path)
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


def marked_mistakes(program):
    """(line number, error code, line) of every line of a mistakes program
    marked `# E: code`."""
    marked = []
    for number, line in enumerate(program.read_text().split("\n"), 1):
        found = re.search(r"# E: ([a-z-]+)", line)
        if found:
            marked.append((number, found.group(1), line.split("# E:")[0].strip()))
    return marked


def mypy_errors(mypy, program, cache_name):
    """{line number: {error code, ...}} of mypy's errors on a mistakes program
    (which must have some)."""
    status, output = mypy("mypy", "--strict", "--show-error-codes", str(program), env=ON_PATH,
                          cache_name=cache_name)
    print(output)
    assert status == 1, output
    reported = {}
    pattern = r"^[^:\n]*%s:(\d+): error: .*\[([a-z-]+)\]$" % re.escape(program.name)
    for number, code in re.findall(pattern, output, re.M):
        reported.setdefault(int(number), set()).add(code)
    return reported


def expected_errors():
    return marked_mistakes(MISTAKES)


@pytest.fixture(scope="module")
def mistakes_reported(mypy):
    """{line number: {error code, ...}} of mypy's errors on the mistakes program."""
    return mypy_errors(mypy, MISTAKES, "mistakes")


@pytest.mark.parametrize("number, code, line", expected_errors(), ids=lambda v: str(v)[:50])
def test_mypy_rejects_the_mistake(mistakes_reported, number, code, line):
    assert code in mistakes_reported.get(number, set()), "line %d: %s" % (number, line)


def test_mypy_rejects_nothing_else_in_the_mistakes_program(mistakes_reported):
    marked = {number for number, _, _ in expected_errors()}
    assert {n: codes for n, codes in mistakes_reported.items() if n not in marked} == {}


def pyright(folder, program, mode):
    """pyright's diagnostics of a program in a checking mode (basic, strict),
    the modules found on the path as an editor finds them in the build tree,
    its configuration written in folder: [(line, severity, message)]."""
    tool = pathlib.Path(tools_python()).parent / "basedpyright"
    if not tool.exists():
        pytest.fail("pyright is not installed at %s (the CTest entry python_typing_tools installs it)"
                    % tool, pytrace=False)
    config = folder / "pyrightconfig.json"
    config.write_text(json.dumps({"typeCheckingMode": mode, "extraPaths": [str(MODULES_DIR)],
                                  "pythonVersion": "%d.%d" % sys.version_info[:2],
                                  "reportMissingModuleSource": False}))
    done = subprocess.run([str(tool), "--outputjson", "-p", str(config), str(program)],
                          capture_output=True, text=True, cwd=ROOT, timeout=TIMEOUT)
    report = json.loads(done.stdout)
    return [(d["range"]["start"]["line"] + 1, d["severity"], d["message"]) for d in report["generalDiagnostics"]]


@pytest.fixture(scope="module")
def pyright_report(tmp_path_factory):
    """pyright's (basic) diagnostics of the editor program."""
    return pyright(tmp_path_factory.mktemp("pyright"), EDITOR, "basic")


def expected_reveals():
    """(line number, expression, type) of every `reveal_type(...)  # T: type` line
    of the editor program."""
    rows = []
    for number, line in enumerate(EDITOR.read_text().split("\n"), 1):
        found = re.match(r"\s*reveal_type\((.*)\)  # T: (.*)$", line)
        if found:
            rows.append((number, found.group(1), found.group(2)))
    return rows


@pytest.mark.parametrize("number, expression, type_text", expected_reveals(), ids=lambda v: str(v)[:40])
def test_pyright_shows_the_type(pyright_report, number, expression, type_text):
    # A callback overridden without annotations, with the tables' parameter
    # names, takes its types from the base class; a constant shows its value.
    shown = [m for n, severity, m in pyright_report if n == number and severity == "information"]
    assert shown == ['Type of "%s" is "%s"' % (expression, type_text)], shown


def test_pyright_reports_no_error_in_the_editor_program(pyright_report):
    assert [d for d in pyright_report if d[1] != "information"] == []


def test_mypy_accepts_the_unannotated_overrides(mypy):
    status, output = mypy("mypy", str(EDITOR), env=ON_PATH, cache_name="editor")
    assert status == 0 and "error" not in output, output


def module_functions():
    """(module, function, parameter names) of every function the class tables name."""
    return [(module, function, names) for module in (_ordergate, _quotegate, _depthgate)
            for function, names in module._classes["parameter_names"].items()]


@pytest.mark.parametrize("module, function, names", module_functions(), ids=lambda v: v if isinstance(v, str) else "")
def test_the_module_function_names_its_parameters_as_the_table(module, function, names):
    # What inspect (and so help() and an editor at run time) shows: the object
    # first, then the table's names, positional-only as the functions take them.
    parameters = list(inspect.signature(getattr(module, function)).parameters.values())
    api, statics = module._classes["api"]
    static = function.startswith(api + "_") and function[len(api) + 1:] in statics
    assert [p.name for p in parameters] == ([] if static else ["self"]) + list(names)
    assert {p.kind for p in parameters} <= {inspect.Parameter.POSITIONAL_ONLY}
    assert len(names) == len(module._classes["signatures"][function][1])


@pytest.mark.parametrize("companion, path, parameters", [
    # Python names from the native ones: the type prefix dropped, snake case, a list plural.
    ("ordergate", "CVeloZephTraderApi.RegisterFront", "(self, front_address, /)"),
    ("ordergate", "CVeloZephTraderApi.CreateZephTraderApi", "(flow_path='', scramble=False, /)"),
    ("ordergate", "CVeloZephTraderApi.ReqOrderInsert", "(self, field, request_id, /)"),
    ("ordergate", "CVeloZephTraderSpi.OnFrontDisconnected", "(self, reason, /)"),
    ("ordergate", "CVeloZephTraderSpi.OnRspQryOrder", "(self, field, rsp_info, request_id, is_last, /)"),
    ("quotegate", "CVeloZephXMdApi.RegisterMulticast", "(self, group_address, interface_ip, source_ip, /)"),
    ("quotegate", "CVeloZephXMdApi.SubscribeMarketData", "(self, security_ids, exchange_id, /)"),
    ("quotegate", "CVeloZephXMdApi.CreateZephXMdApi", "(md_sub_mode='0', derive_sub_mode='0', /)"),
    ("depthgate", "CVeloZephLev2MdSpi.OnRtnPHMarketData",
     "(self, ph_market_data, bid_count, bid_volumes, ask_count, ask_volumes, /)"),
    ("depthgate", "CVeloZephLev2MdApi.ReqUserLogin", "(self, req_user_login_field, request_id, /)"),
], ids=lambda v: v if not v.startswith("(") else "")
def test_a_companion_method_shows_the_tables_names(companion, path, parameters):
    cls, method = path.split(".")
    module = __import__(companion)
    # The factories as the module has them (the tests' own fixture wraps the class's).
    found = (getattr(__import__("_" + companion), "%s_%s" % (cls, method)) if method.startswith("Create")
             else getattr(getattr(module, cls), method))
    assert str(inspect.signature(found)) == parameters


@pytest.fixture(scope="module", params=COMPANIONS)
def stub(request):
    return request.param, ast.parse((MODULES_DIR / (request.param + ".pyi")).read_text())


def test_every_stub_definition_has_its_description(stub):
    # Every class and function of the stubs, and every member of a structure
    # (the string after its annotation), opens or is followed by its docstring.
    companion, tree = stub
    missing = [node.name for node in ast.walk(tree) if isinstance(node, (ast.ClassDef, ast.FunctionDef))
               and not ast.get_docstring(node) and not node.name.startswith("_")
               and node.name not in ("thisown", "__disown__")]
    for node in ast.walk(tree):
        if isinstance(node, ast.ClassDef) and node.name.startswith("CVeloZeph") and "Spi" not in node.name:
            body = node.body
            for index, item in enumerate(body):
                if isinstance(item, ast.AnnAssign) and item.target.id not in ("this",):
                    following = body[index + 1] if index + 1 < len(body) else None
                    if not (isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant)):
                        missing.append("%s.%s" % (node.name, item.target.id))
    assert missing == [], companion


def stub_docstring(companion, path):
    tree = ast.parse((MODULES_DIR / (companion + ".pyi")).read_text())
    cls, _, name = path.partition(".")
    node = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls)
    if not name:
        return ast.get_docstring(node)
    for index, item in enumerate(node.body):
        if isinstance(item, ast.FunctionDef) and item.name == name:
            return ast.get_docstring(item)
        if isinstance(item, ast.AnnAssign) and item.target.id == name:
            return node.body[index + 1].value.value
    raise LookupError(path)


@pytest.mark.parametrize("companion, path, says", [
    # An operation: what it sends, what answers it, what its result means.
    ("ordergate", "CVeloZephTraderApi.ReqOrderInsert",
     ("CVeloZephInputOrderField", "OnRspOrderInsert", "OnErrRtnOrderInsert", "0 when", "-1 when", "-2 when")),
    ("quotegate", "CVeloZephXMdApi.SubscribeRapidMarketData", ("security_ids", "OnRspSubRapidMarketData", "-3")),
    ("depthgate", "CVeloZephLev2MdApi.UnSubscribeIndex",
     ("cancellation", "security_ids on exchange_id", "OnRspUnSubIndex", "-3 when")),
    ("quotegate", "CVeloZephXMdApi.SubscribeMarketStatus", ("subscription for market_id", "OnRspSubMarketStatus")),
    # A callback: when it comes, when its record is None, that structures are lent.
    ("ordergate", "CVeloZephTraderSpi.OnRspQryOrder", ("ReqQryOrder", "is_last", "field is None", "lent")),
    ("ordergate", "CVeloZephTraderSpi.OnRtnTrade", ("CVeloZephTradeField", "lent")),
    ("depthgate", "CVeloZephLev2MdSpi.OnRtnIndex", ("CVeloZephLev2IndexField", "new dictionaries")),
    ("quotegate", "CVeloZephXMdSpi.OnRspInquiryMarketDataMirror", ("ReqInquiryMarketDataMirror", "None")),
    # A structure: who sends and receives it; a coded member: its constants' group.
    ("ordergate", "CVeloZephInputOrderField", ("ReqOrderInsert", "OnErrRtnOrderInsert", "lent")),
    ("depthgate", "CVeloZephLev2IndexField", ("OnRtnIndex", "CVeloZephLev2IndexFieldDict")),
    ("ordergate", "CVeloZephInputOrderField.Direction", ("TVeloZephDirectionType", "VELO_ZEPH_D_*")),
    ("quotegate", "CVeloZephSpecificSecurityField.ExchangeID", ("VELO_ZEPH_EXD_*",)),
    ("depthgate", "CVeloZephLev2TransactionFieldDict.ExchangeID", ("VELO_ZEPH_EXD_*",)),
], ids=lambda v: v if isinstance(v, str) else "")
def test_the_description_says(companion, path, says):
    text = stub_docstring(companion, path)
    assert "\n" not in text, text
    assert [part for part in says if part not in text] == [], text
    # What a structure class and its members carry at run time (help()) is the same.
    module = __import__(companion)
    cls, _, member = path.partition(".")
    if not cls.endswith("Dict") and "Api" not in cls and "Spi" not in cls:
        runtime = getattr(module, cls)
        assert (getattr(runtime, member).__doc__ if member else runtime.__doc__) == text
