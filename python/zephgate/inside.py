"""Code that the interpreter runs on a thread unasked: a signal handler, or
a finalizer (`__del__`, `weakref.finalize`) of garbage collected there, runs
on that thread wherever it is, maybe where it holds a lock of the client's;
so may a handler on the API's thread. Such code may ask anything of a
session; what the session does depends on one thing, told in one step
whatever the depth of the stack under it: whether the thread holds a lock
of the client's (`holding()`, zephgate.locks). Where it does:

- a request that waits for its answer, and a wait (an order's, a
  stream's), is refused with InsideSession, nothing sent: its answer may
  need the lock the thread holds (`refuse_inside`);
- a read answers as things stand, without waiting for a lock (each change
  of what it reads is one step);
- a change (an unsubscription, a stream's end) that needs a lock the
  order (zephgate.locks) does not let the thread take now (`may_take`) is
  made once the thread has let its last lock of the client's go (`later`);
- a close returns at once: the logout leaves, the rest is done on a thread
  of the session's own.

Where it holds none (between two steps of a call, or in one of the client's
waits for another thread: a request's answer, an order's change, a
stream's record, all made with no lock held, `blocked` and `slept` where
the way is not a reader's), it is as any code: a SIGTERM handler that
cancels an order while the program waits for an answer sends the cancel
and waits for its own.
"""
from __future__ import annotations

import time
from typing import Any

from .errors import InsideSession
from .locks import held, later, may_take
from .owner import refuse_inside as _refuse_inside

__all__ = ["blocked", "slept", "holding", "refuse_inside", "later", "held", "may_take"]


def blocked(lock: Any, timeout: float) -> bool:
    """lock.acquire(True, timeout): a wait for another thread, made with no
    lock of the client's held."""
    return lock.acquire(True, timeout)  # type: ignore[no-any-return]


def slept(seconds: float) -> None:
    """time.sleep(seconds), with no lock of the client's held."""
    time.sleep(seconds)


def holding() -> bool:
    """Whether this thread holds a lock of the client's."""
    return held() != 0


def refuse_inside(what: str) -> None:
    """Raises InsideSession for a request (or a wait) that waits for an
    answer, asked on a session's own thread (nothing is sent): zephgate.owner."""
    _refuse_inside(what)
