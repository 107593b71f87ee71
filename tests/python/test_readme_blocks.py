"""The README's first programs run as written, against the test fronts: the
order entry's to its end, the market data's until their first line (they
read a feed for ever). Each takes its front and password from the
environment, as the README says."""
import os
import pathlib
import subprocess
import sys
import threading

import pytest

import waiting

ROOT = pathlib.Path(__file__).resolve().parents[2]
TESTS = ROOT / "tests"


def readme_blocks():
    text = (ROOT / "README.md").read_text()
    blocks = [part.split("```\n", 1)[0] for part in text.split("```python\n")[1:]]
    return {variable: block for block in blocks for variable in ("ZEPHGATE_FRONT", "ZEPHGATE_MD_FRONT",
                                                                 "ZEPHGATE_L2_FRONT")
            if '"%s"' % variable in block}


BLOCKS = readme_blocks()
# (the block's front variable, the front's command, whether the block ends by itself)
FRONTS = [
    ("ZEPHGATE_FRONT", ["-m", "front.exchange"], True),
    ("ZEPHGATE_MD_FRONT", [str(ROOT / "examples" / "quote_feed.py")], False),
    ("ZEPHGATE_L2_FRONT", [str(TESTS / "python" / "l2feed.py"), "--updates", "5"], False),
]


class Front:
    """A test front as its own process: it prints its address first and ends
    when its input ends."""

    def __init__(self, command):
        self.process = subprocess.Popen([sys.executable, *command, "--lifetime", "120"], cwd=ROOT,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ, PYTHONPATH=str(TESTS)))
        lines = []
        reader = threading.Thread(target=lambda: lines.append(self.process.stdout.readline()), daemon=True)
        reader.start()
        waiting.join(reader, "the front's address")
        self.address = lines[0].strip()

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(waiting.GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


@pytest.mark.parametrize("variable, command, ends", FRONTS, ids=[front[0] for front in FRONTS])
def test_a_readme_block_runs_against_its_front(variable, command, ends, tmp_path):
    assert variable in BLOCKS, "no README block reads %s" % variable
    front = Front(command)
    try:
        assert front.address.startswith("tcp://127.0.0.1:")
        env = dict(os.environ, ZEPHGATE_PASSWORD="pw-not-shown")
        env[variable] = front.address
        if ends:
            status, out, err = waiting.run_program([sys.executable, "-c", BLOCKS[variable]], variable,
                                                   cwd=tmp_path, env=env)
            assert status == 0, out + err
            assert (tmp_path / "flows" / "private.flow").exists()
            return
        program = subprocess.Popen([sys.executable, "-c", BLOCKS[variable]], cwd=tmp_path, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The level-2 module prints its own lines on the way (its timers).
            lines = []
            def read_to_first_record():
                for line in iter(program.stdout.readline, ""):
                    lines.append(line)
                    if line.startswith("600000 "):
                        return
            reader = threading.Thread(target=read_to_first_record, daemon=True)
            reader.start()
            waiting.join(reader, "the block's first record")
            if not lines or not lines[-1].startswith("600000 "):
                program.kill()
                pytest.fail("the block ended without a record: %s%s" % ("".join(lines), program.stderr.read()))
        finally:
            program.kill()
            program.wait()
        assert not any("pw-not-shown" in line for line in lines)
    finally:
        front.close()
