"""The client in a Jupyter notebook: a real IPython kernel (ipykernel, run by
nbclient) runs cells that use the blocking forms, as a trader's first hour
does, an awaited cell, and a blocking form in a task of the program's
(refused), against a level-1 test front that answers each
subscription with a quote of each code. The kernel runs each cell in its
event loop: the blocking forms work there as in a script.

nbclient and ipykernel come from the virtual environment of the pinned tools
of tests/python/notebook/tools.txt: VELO_NOTEBOOK_PYTHON names its
interpreter (CTest sets it; its entry python_notebook_tools makes the
environment), by default notebook-tools/bin/python of the build tree the
modules come from."""
import json
import os
import pathlib
import subprocess

import pytest

import _quotegate
import ordergate
import zephgate
from front.level1 import MARKET_DATA_PUSH, SPECIFIC_SECURITY, Level1Front, market_data_push
from toolenv import tools_python
from waiting import GUARD

SUBSCRIBE = 0x3000

CELLS = [
    '''from zephgate.quotes import Quotes, ExchangeID
md = Quotes.connect("tcp://127.0.0.1:{port}", user="user01", password="pw")
quotes = md.subscribe_market_data(["600000"], ExchangeID.SSE)
print(md)''',
    '''quote = quotes.get(timeout=10)
print(quote.SecurityID, quote.LastPrice)''',
    '''more = await md.subscribe_market_data_async(["600036"], ExchangeID.SSE)
quote = await more.get_async(timeout=10)
print(quote.SecurityID, quote.LastPrice)''',
    # A blocking form in a cell with an await (the cell's own task) blocks
    # the cell; in a task the program made, it is refused: it would freeze
    # the kernel.
    '''import asyncio
from zephgate.streams import Stream
stream = Stream("cell")
stream.put(1)
await asyncio.sleep(0)
print(stream.get(timeout=1))''',
    '''async def background():
    try:
        return stream.get(timeout=1)
    except Exception as error:
        return type(error).__name__
print(await asyncio.create_task(background()))''',
    '''md.close()
print(md)''',
]

# Reads a notebook on standard input, runs it on the kernel of this
# environment, and writes the notebook with its outputs.
RUNNER = """
import sys, nbformat, nbclient
notebook = nbformat.reads(sys.stdin.read(), as_version=4)
nbclient.NotebookClient(notebook, timeout=%d, kernel_name="python3").execute()
sys.stdout.write(nbformat.writes(notebook))
""" % GUARD



def quoting_front(front):
    """Answers each code of a subscription, then pushes a quote of it."""
    prices = {"600000": 10.5, "600036": 20.25}

    def answer(conn, rec):
        for tag, data in rec.fields:
            if tag == SPECIFIC_SECURITY.field_id:
                conn.send(1, rec.message_id + 1, [(tag, data), front._result()])
                code = SPECIFIC_SECURITY.unpack(data)["SecurityID"].decode()
                conn.send(1, MARKET_DATA_PUSH, market_data_push(code, prices.get(code, 1.0)))
    front.on_message(SUBSCRIBE, answer)


def outputs(cell):
    """What a cell printed, but the lines the API prints itself ("[...]")."""
    text = "".join("".join(output["text"]) for output in cell["outputs"] if output["output_type"] == "stream")
    errors = [output for output in cell["outputs"] if output["output_type"] == "error"]
    return [line for line in text.splitlines() if not line.startswith("[")], errors


def test_a_notebook_uses_the_blocking_and_the_awaited_forms(tmp_path):
    python = tools_python("notebook", "VELO_NOTEBOOK_PYTHON", "nbclient")
    with Level1Front() as front:
        quoting_front(front)
        notebook = {"cells": [{"cell_type": "code", "execution_count": None, "metadata": {}, "outputs": [],
                               "source": cell.format(port=front.port)} for cell in CELLS],
                    "metadata": {}, "nbformat": 4, "nbformat_minor": 5}
        # The kernel finds the modules as the tests do, and keeps its files
        # (connection files, IPython's profile) in the test's own folder.
        paths = dict.fromkeys(str(pathlib.Path(module.__file__).resolve().parents[up])
                              for module, up in ((zephgate, 1), (_quotegate, 0)))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths), IPYTHONDIR=str(tmp_path / "ipython"),
                   JUPYTER_RUNTIME_DIR=str(tmp_path / "runtime"), JUPYTER_DATA_DIR=str(tmp_path / "data"),
                   JUPYTER_PLATFORM_DIRS="1")
        ran = subprocess.run([python, "-c", RUNNER], input=json.dumps(notebook), capture_output=True, text=True,
                             env=env, cwd=tmp_path, timeout=4 * GUARD)
    assert ran.returncode == 0, ran.stderr[-3000:]
    cells = json.loads(ran.stdout)["cells"]
    printed = [outputs(cell) for cell in cells]
    for source, (lines, errors) in zip(CELLS, printed):
        print(">>> " + source.replace("\n", "\n... "))
        print("\n".join(lines))
    assert all(not errors for _, errors in printed), printed
    assert [lines[-1:] for lines, _ in printed] == [
        ["<Quotes tcp://127.0.0.1:%d, logged in>" % front.port], ["600000 10.5"], ["600036 20.25"], ["1"],
        ["BlockingInLoopError"], ["<Quotes tcp://127.0.0.1:%d, closed>" % front.port]]
