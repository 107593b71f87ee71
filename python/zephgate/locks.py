"""The client's locks: one kind of lock for all of them, taken in one order,
let go by their `with` whatever a signal handler raises, and counted per
thread.

The order. A thread that holds a lock of the client's takes another only if
it comes later in ORDER (a lock it holds already it may take again: they are
reentrant). A lock's kind is its place there:

    session end     the end of a session's close (its API released, its
                    calls and streams ended)
    market session  a market session's subscriptions (zephgate.market)
    asking          the queries a session asks for its own book (zephgate.asking)
    order book      the day's orders and trades (zephgate.orderbook)
    call            a request waiting for its answer (zephgate.calls)
    stream          a stream's consumers (zephgate.streams)

`check_order(True)` makes every take against that order recorded (the
tests' check: `inversions()`).

Code the interpreter runs on a thread unasked — a signal handler, a
finalizer (`__del__`, `weakref.finalize`) of garbage collected there — may
run where that thread holds a lock of the client's, whatever it asks of the
client. `held()` tells, in one step, whether it does (the takes the thread
holds, of every client lock); `later(function, *args)` calls function at
once when it holds none, else as its last take is let go. So such code reads
without waiting for a lock, and a change it asks for is made once the
thread has left the client's locks (zephgate.inside); a change that takes
its locks in the order (`may_take`) may be made at once.

The locks are the modules' own (`_classes["client_lock"]`, binding/common/
clientlock.h: a take and a let-go are each one step in C), of one module
for every lock of the process, so that `held()` counts them all. Every
section is a `with`: the lock's own `__exit__`, in C, lets it go whatever
comes. CPython 3.14's `with` calls `__enter__` as an ordinary call, after
which the interpreter runs pending signal handlers before the block's
protection begins (3.11 to 3.13 run none there): an exception raised there
would leave the lock held for good. There a lock takes itself in a
`__enter__` of Python, where the only place a handler runs is the call's
start (nothing taken yet): the take is made inside C as a list is extended
(no handler runs there), and a return to Python code runs none either.
"""
from __future__ import annotations

import sys
from typing import Any, Callable

from .native import shared_class

__all__ = ["ORDER", "RANKS", "Lock", "lock", "held", "may_take", "later", "check_order", "inversions"]

ORDER = ("session end", "market session", "asking", "order book", "call", "stream")
RANKS = {kind: rank for rank, kind in enumerate(ORDER)}

# The modules whose lock type serves: one already loaded, else the first that loads.
_MODULES = ("_ordergate", "_quotegate", "_depthgate")


def _lock_type() -> Any:
    return shared_class("client_lock", _MODULES, "zephgate's locks")


_Native: Any = _lock_type()

if sys.version_info >= (3, 14):
    _acquire = _Native.acquire

    # (final to the type checker, not to the interpreter)
    class _WithLock(_Native):   # type: ignore[misc]
        __slots__ = ()

        def __enter__(self, blocking: bool = True, timeout: float = -1) -> Any:   # (the acquire's bool)
            # One line: a trace function's line event comes before the
            # acquire, never after it.
            return [*map(_acquire, (self,), (blocking,), (timeout,))][0]

    Lock: Any = _WithLock
else:
    Lock = _Native

held: Callable[[], int] = _Native.held
_highest: Callable[[], int] = _Native.highest
later: Callable[..., Any] = _Native.later
check_order: Callable[[bool], bool] = _Native.check_order
inversions: Callable[[], list[tuple[int, str, int, str, int]]] = _Native.inversions


def lock(kind: str) -> Any:
    """A new lock of the client, of a kind of ORDER (its place in the order)."""
    return Lock(RANKS[kind], kind)


def may_take(kind: str) -> bool:
    """Whether this thread may take a lock of a kind now: it holds none of
    that kind or of a later one (code that runs unasked where it holds such
    a lock leaves a change that needs it to `later`)."""
    return _highest() < RANKS[kind]
