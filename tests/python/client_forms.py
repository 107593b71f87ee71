"""What the client's tests share: a request in its blocking or its asyncio
form, picked by the case's `form`, and a program run to its end.

    call("blocking", session, "subscribe", ["600000"], "1")   # session.subscribe(...)
    call("async", session, "subscribe", ["600000"], "1")      # asyncio.run(session.subscribe_async(...))
    session = connect("async", Quotes, address, user="u")     # Quotes.connect / await connect_async
"""
import asyncio
import os
import pathlib
import subprocess
import sys

from waiting import GUARD, run_program

FORMS = ("blocking", "async")
ROOT = pathlib.Path(__file__).resolve().parents[2]


async def _awaited(awaitable):
    return await awaitable


def call(form, obj, name, *args, **kwargs):
    """obj.name(...) in the blocking form, or obj.name_async(...) run in a loop of its own."""
    if form == "blocking":
        return getattr(obj, name)(*args, **kwargs)
    return asyncio.run(_awaited(getattr(obj, name + "_async")(*args, **kwargs)))


def connect(form, cls, *args, **kwargs):
    """A ready session of cls, made by connect or connect_async."""
    if form == "blocking":
        return cls.connect(*args, **kwargs)
    return asyncio.run(_awaited(cls.connect_async(*args, **kwargs)))


def close(form, session):
    if form == "blocking":
        session.close()
    else:
        asyncio.run(session.close_async())


def in_running_loop(function, *args, **kwargs):
    """Calls function inside a running event loop; returns what it raised (or None)."""
    async def inside():
        try:
            function(*args, **kwargs)
        except Exception as error:  # the exception itself is what the test checks
            return error
        return None
    return asyncio.run(inside())


def run_python(source, what):
    """Runs a Python program with the modules and the test front on its path;
    (exit status, output, error output)."""
    import ordergate
    modules = str(pathlib.Path(ordergate.__file__).resolve().parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([modules, str(ROOT / "tests")]))
    return run_program([sys.executable, "-c", source], what, GUARD, env=env, stdin=subprocess.DEVNULL)
