"""A process forked from one with sessions open (os.fork()).

A session's API object belongs to the process that made it: the API's
threads, the session's own thread and the program's threads that read its
streams are not in the child, and a lock one of them held at the fork would
stay held there for good. So in the child (os.register_at_fork,
zephgate.client) every session the parent had open is the parent's: every
use of it raises the RuntimeError of a parent's session (`parents_error`),
as the API object itself does when called; its streams' locks (the only
locks a session has: its state has an owner instead, zephgate.owner) are
made anew as `Refusing` locks, which raise that error when taken instead of
waiting for a thread that is not there, and the records its streams held
are dropped (they are the parent's to read). The child's exit leaves the parent's sessions alone
(there is nothing of the child's to log out or release), and so does a
close() of one in the child. Sessions the child makes are its own.

That work (the client's, its log thread's, its journals') is done by steps
run whole (`in_child`): a signal handler's exception in the child, as it
starts, cuts one step, which is run again, and never the road between them
(in C: binding/common/wholesteps.h), so that no child is left with a part
of its parent's sessions taken for its own.
"""
from __future__ import annotations

import functools
import os
from typing import Any, Callable, Iterable

from .native import shared_class

__all__ = ["Refusing", "parents_error", "in_child"]

# Steps run whole whatever a signal handler raises in one (wholesteps.h).
_STEPS: Any = shared_class("whole_steps", ("_ordergate", "_quotegate", "_depthgate"), "zephgate's forks")


def in_child(plan: Callable[[], Iterable[Callable[[], Any]]]) -> None:
    """What a forked child does first: the steps `plan()` makes (each one
    that may run twice), run whole."""
    os.register_at_fork(after_in_child=functools.partial(_STEPS.run, plan))


def parents_error(what: str) -> RuntimeError:
    """The error of a parent's session used in a forked child."""
    return RuntimeError("%s: the API object belongs to the parent process (the session was made before the "
                        "fork, and its threads are there): a forked child makes sessions of its own" % what)


class Refusing:
    """A lock of a parent's session in a forked child: taking it raises the
    RuntimeError of `parents_error` (a lock, a reentrant lock, or the lock
    of a threading.Condition)."""

    __slots__ = ("_what",)

    def __init__(self, what: str) -> None:
        self._what = what

    def acquire(self, blocking: bool = True, timeout: float = -1) -> bool:
        raise parents_error(self._what)

    __enter__ = acquire
    _is_owned = acquire   # a reentrant lock's question: a use of the lock too

    def release(self) -> None:
        raise RuntimeError("release unlocked lock")   # never taken

    def __exit__(self, *exc: Any) -> None:
        pass

    def locked(self) -> bool:
        return False
