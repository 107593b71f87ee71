"""No test skips for want of a module (tests/python/conftest.py): a skip for
a reason that the tests do not allow fails, whatever its words, a test marked
needs_module runs only where its module is, or where an entry says another
entry runs it, an entry that runs only the tests of a module runs no other,
and an entry that names the modules its interpreter must have
fails at once without them. Each case runs a small test file in a pytest of
its own with this directory's conftest.py."""
import os
import pathlib
import subprocess
import sys

import pytest

from waiting import GUARD

HERE = pathlib.Path(__file__).resolve().parent

CASES = [
    # (the test file's body, the entry's settings, the outcome pytest sums up, its status)
    pytest.param("import pytest\ndef test_it():\n    pytest.importorskip('no_such_module')\n", {}, "1 failed", 1,
                 id="importorskip in a test"),
    pytest.param("import pytest\npytest.importorskip('no_such_module')\ndef test_it(): pass\n", {}, "1 error", 2,
                 id="importorskip in a file"),
    pytest.param("import pytest\ndef test_it():\n    pytest.skip('the package frob is not installed')\n", {},
                 "1 failed", 1, id="a skip that says so"),
    pytest.param("import pytest\ndef test_it():\n    pytest.skip('numpy is not installed')\n", {}, "1 failed", 1,
                 id="a skip in other words"),
    pytest.param("import pytest\n@pytest.mark.skipif(True, reason='needs numpy')\ndef test_it(): pass\n", {},
                 "1 error", 1, id="a skip marker in other words"),
    pytest.param("import pytest\n@pytest.mark.xfail(raises=ImportError)\ndef test_it():\n    import no_such_module\n",
                 {}, "1 failed", 1, id="an expected failure of an import"),
    pytest.param("import pytest\ndef test_it():\n    pytest.skip('a run of its own')\n", {}, "1 failed", 1,
                 id="a skip for a reason not allowed"),
    pytest.param("import pytest\ndef test_it():\n"
                 "    pytest.skip('the UDP side of the port the system gave is in use already')\n", {},
                 "1 skipped", 0, id="a skip for an allowed reason"),
    pytest.param("import pytest\n"
                 "@pytest.mark.skipif(True, reason='ZEPHGATE_MODEL_RUNS sets the number of longer runs')\n"
                 "def test_it(): pass\n", {}, "1 skipped", 0, id="a skip marker for an allowed reason"),
    pytest.param("import pytest\n@pytest.mark.needs_module('no_such_module')\ndef test_it(): pass\n", {},
                 "1 error", 1, id="needs a missing module"),
    pytest.param("import pytest\n@pytest.mark.needs_module('no_such_module')\ndef test_it(): pass\n",
                 {"VELO_TEST_LEAVES_OUT": "no_such_module"}, "1 deselected", 5, id="left to another entry"),
    pytest.param("import pytest\n@pytest.mark.needs_module('os')\ndef test_it(): pass\n",
                 {"VELO_TEST_LEAVES_OUT": "os"}, "1 passed", 0, id="left out but at hand"),
    pytest.param("import pytest\ndef test_other(): assert False\n@pytest.mark.needs_module('os')\ndef test_it(): pass\n",
                 {"VELO_TEST_ONLY": "os"}, "1 passed, 1 deselected", 0, id="only the tests of a module"),
    pytest.param("def test_it(): pass\n", {"VELO_TEST_MODULES": "os,no_such_module"}, "has not no_such_module", 4,
                 id="an entry's interpreter without its module"),
]


@pytest.mark.parametrize("body, settings, outcome, status", CASES)
def test_a_skip_for_want_of_a_module_fails(tmp_path, body, settings, outcome, status):
    (tmp_path / "test_case.py").write_text(body)
    env = {name: value for name, value in os.environ.items() if not name.startswith("VELO_TEST_")}
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
    ran = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
                          "--rootdir", str(tmp_path), "test_case.py"], cwd=tmp_path, env={**env, **settings},
                         capture_output=True, text=True, timeout=GUARD)
    assert (outcome in ran.stdout + ran.stderr, ran.returncode) == (True, status), ran.stdout[-2000:] + ran.stderr
