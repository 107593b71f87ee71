"""Who changes a session: one thread at a time, the session's own.

A session's state (its calls, its book, its asks, its login) is changed
only by work run under its owner (`_classes["session_owner"]`, binding/
common/sessionowner.h), one piece at a time, in the order the pieces came:

- the API's threads run their callbacks' work through `run`: at once when
  the owner's token is free, else it is queued for the thread that holds it;
  an API thread never waits for anything of the program's;
- a program thread checks a request's values, then hands it over in one
  native step (`send`, `send_order`: the request id, an order's ref, the
  API's send and the booking of what it said, with nothing between them) or
  hands work over (`hand`), and waits for the outcome holding nothing;
- the session's own thread (`start`) runs what is handed over while no API
  thread holds the token, and the timers (`after`).

Code that runs on a session's thread unasked (a finalizer collected there)
may read, and may hand changes over; it may not wait: every wait of the
client refuses (InsideSession) on a session's own thread (`inside`), which
is decided by the thread alone.
"""
from __future__ import annotations

import _thread
import atexit
import gc
import os
import sys
import threading
import traceback
import weakref
from types import MethodType
from typing import Any, Callable

from .errors import InsideSession
from .native import shared_class
from .waits import new_token, sleep, wake

__all__ = ["Owner", "start", "inside", "refuse_inside", "check_rules", "RuleBroken", "broken", "Weakly", "publish"]

# The modules whose owner type serves: one already loaded, else the first that loads.
_MODULES = ("_ordergate", "_quotegate", "_depthgate")

Owner: Any = shared_class("session_owner", _MODULES, "zephgate's sessions")

_owned: Callable[[], bool] = Owner.inside

# publish(obj, name, seen, value): obj.name set to value when it still is
# `seen` (the same object), in one step of C: whether it was. What several
# threads may make at once (an order's handle, a list of waiters, a call's
# end) is published so, one of them alone winning, without a lock.
publish: Callable[[object, str, object, object], bool] = Owner.publish


def inside() -> bool:
    """Whether this thread is a session's own: an API thread that has entered
    a session's callbacks, a session's own thread, or one running a
    session's work or inside a send's step. Every other thread, whoever
    started it (threading, _thread, a native library), is a program thread."""
    return _owned()


def refuse_inside(what: str) -> None:
    """InsideSession where this thread is a session's own: a wait there
    would wait for the thread it stands on."""
    if _owned():
        raise InsideSession(0, what)


class Weakly:
    """A method and its first arguments, its object held weakly: called with
    more arguments, it calls the method with all of them while the object
    lives, and does nothing (None) once it is gone. What a session's own
    tables keep of the session (a call's end, a timer, the book's and the
    asks' calls) is that, so that nothing the session holds holds it: a
    session the program lets go is freed as its last reference goes, not
    by the collector."""

    __slots__ = ("target", "function", "args")

    def __init__(self, method: Callable[..., Any], *args: Any) -> None:
        bound: MethodType = method  # type: ignore[assignment]
        self.target = weakref.ref(bound.__self__)
        self.function = bound.__func__
        self.args = args

    def __call__(self, *more: Any) -> Any:
        target = self.target()
        if target is None:
            return None
        return self.function(target, *self.args, *more)


class RuleBroken(RuntimeError):
    """A session's own thread took a lock another thread may hold (raised
    where the rule checks are on: check_rules)."""


# What the checks found: one text per lock taken where it must not be.
broken: list[str] = []
CHECK_VARIABLE = "ZEPHGATE_CHECK_OWNER"


# The threads on which the garbage collector runs now: what it runs there
# (a program's finalizers, the weak references' callbacks of logging's
# handlers) is the program's, whatever thread it lands on, not a road of
# the client's.
_collecting: set[int] = set()


# threading's drop of a thread it did not start from its table of threads,
# at the thread's end (3.13 on): it takes threading's lock of that table,
# held by threading alone over a step of the table, never over a program's
# code or a wait (the lock is the one of the process that made the entry: a
# forked child's is another). It is let through.
_DUMMY_DROPPED = getattr(getattr(getattr(threading, "_DeleteDummyThreadOnDel", None), "__del__", None),
                         "__code__", None)


def _collector(phase: str, _info: Any) -> None:
    if phase == "start":
        _collecting.add(threading.get_ident())
    else:
        _collecting.discard(threading.get_ident())


def _report(lock: Any, method: str) -> bool:
    # The checks' report, on the session's own thread that took the lock:
    # the road is told on stderr and kept, and the take refused (True: the
    # take is the collector's, let through).
    if threading.get_ident() in _collecting or sys._getframe(1).f_code is _DUMMY_DROPPED:
        return True
    text = "zephgate: %s of %r on %s, a session's own thread: it would wait for another thread\n%s" % (
        method, lock, threading.current_thread().name, "".join(traceback.format_stack()[:-1]))
    broken.append(text)
    try:
        sys.stderr.write(text)
    except Exception:   # (no stderr: the list keeps it)
        pass
    raise RuleBroken(text)


def check_rules() -> None:
    """Turns the rule checks on for the process (a debug switch, for the
    tests; off unless asked for, and free while off): from now on a blocking
    acquire of a threading Lock or RLock, or of a client's lock, on a
    session's own thread raises RuleBroken, tells the road on stderr and
    keeps it in `broken`; a process that broke the rule ends with status 70.
    What the garbage collector runs there (a program's finalizers) is the
    program's, and let through.
    ZEPHGATE_CHECK_OWNER=1 in the environment turns them on at import."""
    global _checking
    from . import locks   # (the client's lock type; imported here, as locks imports nothing of this)
    Owner.check_rules((type(threading.Lock()), type(threading.RLock()), locks.lock_type()), _report)
    locks.methods_replaced()
    if not _checking:
        _checking = True
        gc.callbacks.append(_collector)
        atexit.register(_fail_at_exit)


def _fail_at_exit() -> None:
    if broken:
        try:
            sys.stderr.write("zephgate: %d takes of a lock on a session's own thread (above)\n" % len(broken))
            sys.stderr.flush()
            sys.stdout.flush()
        finally:
            os._exit(70)


_checking = False
# The rule checks' own code (the collector's phases it follows, its report),
# which a collection may run on any thread: a tracer of the client's lines
# leaves it out, as an instrument's, not a road of the client's.
CHECK_CODE = frozenset(function.__code__ for function in (_collector, _report))


def start(target: Callable[[], None], name: str, owner: Any = None) -> bool:
    """Starts the session's own thread, which runs target (its owner's
    serve() first, then the session's end), named `name` among
    `own_threads()` and in threading's table, and returns once it runs:
    once `owner` (the owner target serves) has run its first work, when
    given, else once the thread has started. A daemon: it never keeps a
    program from ending. It is a session's own thread from before its first
    line of Python until after its last (Owner.own_thread, in C, is what
    the thread runs): every record made on it goes to the log thread, and
    the rule checks see its whole life. False where no thread can start
    (the interpreter ending)."""
    if sys.is_finalizing():
        return False
    started = new_token()
    if owner is not None:
        owner.hand(wake, started)   # run by serve() itself: it serves then
    try:
        _thread.start_new_thread(Owner.own_thread, (name, _own_thread, target, name, started, owner is None))
    except RuntimeError:
        return False
    sleep(started, None)
    return True


if os.environ.get(CHECK_VARIABLE, "") not in ("", "0"):
    check_rules()


# The session's own threads running: their ident -> name (each thread adds
# and takes out its own, one step each).
_own_threads: dict[int, str] = {}


# Whether threading drops a thread it did not start from its table by
# itself, at the thread's end (3.13 on).
_DUMMIES_DROPPED = hasattr(threading, "_DeleteDummyThreadOnDel")


def _own_thread(target: Callable[[], None], name: str, started: Any, told: bool) -> None:
    ident = threading.get_ident()
    _own_threads[ident] = name
    if told:
        wake(started)
    try:
        target()
    finally:
        wake(started)   # (a target that failed at once: start() waits no more)
        _own_threads.pop(ident, None)
        if not _DUMMIES_DROPPED:
            # threading's entry of the thread (made as it was marked) goes
            # with it, as 3.13's threading drops it: one step, no lock (no
            # other thread has this ident while it runs).
            entries: dict[int, Any] = threading._active   # type: ignore[attr-defined]
            if type(entries.get(ident)) is threading._DummyThread:
                entries.pop(ident, None)


def own_threads() -> list[str]:
    """The names of the sessions' own threads running now (one per open
    session: "zephgate Trader", ...)."""
    return list(_own_threads.values())


os.register_at_fork(after_in_child=_own_threads.clear)   # the parent's threads are not the child's
