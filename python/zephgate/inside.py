"""Code that the interpreter runs inside the client's own work: a signal
handler, or a finalizer (`__del__`, `weakref.finalize`) of garbage collected
there, runs on a thread wherever that thread is, under a frame of the
client's that may hold one of its locks; so may a handler on the API's
thread. A session's method asked by such code looks at the frames under it.

`inside_work()`: some frame of the client's is under the caller's own code.
`holding_work()`: and that frame may hold a lock of the client's; it does
not when the thread is in one of the client's waits for another thread
(`blocked`, `slept`), which are made with no lock held: a SIGTERM handler
that runs while the program waits for an order's answer may send and wait
for requests as any code does.
"""
from __future__ import annotations

import os
import sys
import time
from typing import Any

from .errors import InsideSession

__all__ = ["blocked", "slept", "inside_work", "holding_work", "refuse_inside"]

_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep


def blocked(lock: Any, timeout: float) -> bool:
    """lock.acquire(True, timeout): a wait for another thread, made with no
    lock of the client's held (see the module's text)."""
    return lock.acquire(True, timeout)  # type: ignore[no-any-return]


def slept(seconds: float) -> None:
    """time.sleep(seconds), with no lock of the client's held."""
    time.sleep(seconds)


_WAITS = frozenset((blocked.__code__, slept.__code__))


def _work_under() -> Any:
    # The nearest frame of the client's under the caller's own code (the
    # frames under this one: the client's that called it, then the
    # program's, down to the thread's first), or None.
    frame: Any = sys._getframe(2)
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE):
        frame = frame.f_back
    while frame is not None:
        if frame.f_code.co_filename.startswith(_PACKAGE):
            return frame
        frame = frame.f_back
    return None


def inside_work() -> bool:
    """Whether the code that called a session's method runs inside the
    client's own work on this thread (see the module's text)."""
    return _work_under() is not None


def holding_work() -> bool:
    """Whether it runs inside the client's work where a lock of the
    client's may be held: not in one of its waits for another thread."""
    frame = _work_under()
    return frame is not None and frame.f_code not in _WAITS


def refuse_inside(what: str) -> None:
    """Raises InsideSession for a request that waits for its answer, asked
    by code that runs inside the client's work where its thread may hold a
    lock the answer needs (nothing is sent)."""
    if holding_work():
        raise InsideSession(0, what)
