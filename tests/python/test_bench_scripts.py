"""Every benchmark script of bench/ runs to its end at its smallest size, as
scripts/bench.sh runs it (build/python and tests/ on PYTHONPATH, the script's
folder on the path as a script's is), so that a change of the client or the
modules that breaks one fails here rather than in the next bench run. Nothing
is measured: the figures of so few pushes mean nothing. The C++ benchmarks
(bench/*.cpp) are built only with -DVELO_BENCH=ON, not in the trees of the
test command."""
import os
import pathlib
import stat
import subprocess
import sys

import pytest

import ordergate

ROOT = pathlib.Path(__file__).resolve().parents[2]
BENCH = ROOT / "bench"
MODULES_DIR = pathlib.Path(ordergate.__file__).resolve().parent   # build/python
RUN_TIMEOUT = 300   # seconds for one script at its smallest size on a loaded machine

# (script, arguments): its smallest run (client_quotes.py, client_instructions.py
# and before_after.py: below).
SMALLEST = [
    ("callback_bursts.py", ["--pushes", "200", "--rounds", "1"]),
    ("client_depth.py", ["--pushes", "200", "--rounds", "1"]),
    ("client_roundtrip.py", ["--requests", "5", "--rounds", "1", "--turns"]),
    ("depth_road.py", ["--pushes", "200", "--rounds", "1"]),
    ("journal_hand.py", ["--sizes", "100", "--hands", "2", "--looks", "10"]),
    ("main_road.py", ["--orders", "20", "--pushes", "200", "--rounds", "1", "--singles", "20"]),
    ("member_access.py", ["--number", "1000", "--rounds", "1"]),
    ("order_checks.py", ["--number", "100", "--rounds", "1"]),
    ("quote_pushes.py", ["--pushes", "200", "--rounds", "1"]),
    ("subscription_answers.py", ["--codes", "10", "--rounds", "1"]),
    ("subscription_drops.py", ["--codes", "10", "--rounds", "1"]),
]


def run(script, arguments, path_extra=()):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(MODULES_DIR), str(ROOT / "tests")]))
    if path_extra:
        env["PATH"] = os.pathsep.join([*path_extra, env.get("PATH", "")])
    done = subprocess.run([sys.executable, str(BENCH / script), *arguments], capture_output=True, text=True,
                          cwd=ROOT, env=env, timeout=RUN_TIMEOUT)
    assert done.returncode == 0, (script, done.stdout[-2000:], done.stderr[-3000:])
    return done.stdout


def test_every_script_is_listed():
    # A new script of bench/ gets its smallest run here.
    listed = {script for script, _ in SMALLEST} | {"client_quotes.py", "client_instructions.py", "before_after.py",
                                                   "value_checks.py"}
    assert sorted(path.name for path in BENCH.glob("*.py")) == sorted(listed)


@pytest.mark.parametrize("script, arguments", SMALLEST, ids=[script for script, _ in SMALLEST])
def test_the_script_runs_to_its_end(script, arguments):
    output = run(script, arguments)
    assert output.strip(), script


def test_client_quotes_prints_every_way():
    # The newest-per-code way as well (a stream of the newest record per code).
    output = run("client_quotes.py", ["--pushes", "200", "--rounds", "1"])
    assert "(f) client, blocking iterator, newest per code" in output


@pytest.mark.needs_module("uvloop")
def test_client_roundtrip_on_uvloop():
    run("client_roundtrip.py", ["--requests", "5", "--rounds", "1", "--turns", "--uvloop", "--json"])


@pytest.mark.parametrize("way", ["encode", "bare", "blocking"])
def test_client_instructions_workload(way):
    # What callgrind counts: one way's workload (its own child process),
    # every push read.
    run("client_instructions.py", ["--child", way, "40"])


@pytest.mark.parametrize("way", ["empty", "timeout_int", "timeout_float", "order_make", "order_given"])
def test_value_checks_workload(way):
    run("value_checks.py", ["--child", way, "10"])


@pytest.mark.parametrize("script, arguments, line, lines", [
    ("client_instructions.py", ["--small", "10", "--large", "20"], "client instructions:", 3),
    ("value_checks.py", ["--calls", "10"], "value checks:", 5)])
def test_client_instructions_counts(tmp_path, script, arguments, line, lines):
    # The counting around it, with a stand-in for valgrind that runs the
    # program and writes a count of callgrind's form (callgrind itself takes
    # a quarter of a minute per run).
    valgrind = tmp_path / "valgrind"
    valgrind.write_text('#!/bin/sh\n# valgrind --tool=callgrind --callgrind-out-file=OUT PROGRAM...\n'
                        'out=${2#--callgrind-out-file=}; shift 2\n"$@" && echo "summary: 1000" > "$out"\n')
    valgrind.chmod(valgrind.stat().st_mode | stat.S_IXUSR)
    output = run(script, arguments, path_extra=[str(tmp_path)])
    assert output.count(line) == lines, output


def test_before_after_as_the_readme_runs_it():
    # The README's example, the same tree before and after: client_quotes.py
    # round by round in its --json form, the medians side by side.
    output = run("before_after.py", ["--before", str(MODULES_DIR), "--after", str(MODULES_DIR), "--rounds", "1",
                                     "client_quotes.py", "--pushes", "200"])
    lines = [line for line in output.splitlines() if line.startswith("before / after: level-1 ")]
    assert len(lines) == 6 and all(" x " in line for line in lines), output
