"""The client's locks, taken by `with` and let go whatever exception comes
(a signal handler's, raised where the interpreter runs it).

CPython 3.14's `with` calls a lock's `__enter__` as an ordinary call, after
which the interpreter runs pending signal handlers before the block's
protection begins: an exception raised there leaves the lock held for good
(3.11 to 3.13 run none there). A lock of this module takes itself in a
`__enter__` of Python, where the only place a handler runs is the call's
start (nothing taken yet): the acquire is made inside C as a list is
extended (no handler runs there), and a return to Python code runs none
either. Its `__exit__` is the lock's own, in C. There `Lock` is that
reentrant lock too: the client's locks are only ever taken by `with`.

On the interpreters whose `with` has no such place, these are threading's
own locks.
"""
from __future__ import annotations

import sys
import threading
from typing import Any

__all__ = ["Lock", "RLock"]

if sys.version_info >= (3, 14):
    import _thread

    _acquire = _thread.RLock.acquire

    # (final to the type checker, not to the interpreter)
    class _WithLock(_thread.RLock):   # type: ignore[misc]
        __slots__ = ()

        def __enter__(self, blocking: bool = True, timeout: float = -1) -> bool:
            # One line: a trace function's line event comes before the
            # acquire, never after it.
            return [*map(_acquire, (self,), (blocking,), (timeout,))][0]

    RLock: Any = _WithLock
    Lock: Any = _WithLock
else:
    RLock: Any = threading.RLock
    Lock: Any = threading.Lock
