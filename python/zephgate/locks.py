"""The client's lock: the lock a stream's consumers take among themselves
(zephgate.streams). A session's state takes none: its owner changes it, one
change at a time (zephgate.owner).

The lock is the modules' own (`_classes["client_lock"]`, binding/common/
clientlock.h: a take and a let-go each one step in C, reentrant). Every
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
from typing import Any

from .native import shared_class

__all__ = ["Lock", "lock"]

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


def lock_type() -> Any:
    """The modules' lock type (what `lock` makes, or its base)."""
    return _Native


def methods_replaced() -> None:
    """The lock type's methods were replaced (zephgate.owner.check_rules):
    a take of 3.14's `__enter__` goes through the new acquire."""
    global _acquire
    if sys.version_info >= (3, 14):
        _acquire = _Native.acquire


def lock(name: str) -> Any:
    """A new lock of the client, named for what it keeps."""
    return Lock(0, name)
