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

import sys
import threading
from typing import Any, Callable

from .errors import InsideSession
from .native import shared_class

__all__ = ["Owner", "start", "inside", "refuse_inside"]

# The modules whose owner type serves: one already loaded, else the first that loads.
_MODULES = ("_ordergate", "_quotegate", "_depthgate")

Owner: Any = shared_class("session_owner", _MODULES, "zephgate's sessions")

_owned: Callable[[], bool] = Owner.inside
_thread_of: Callable[[int], Any] = getattr(threading, "_active").get   # (threading's table of its threads)
_get_ident = threading.get_ident
# A thread Python did not start is an API's own (its callbacks, and whatever
# they call): threading knows it not at all, or as a _DummyThread.
_FOREIGN = (type(None), threading._DummyThread)


def inside() -> bool:
    """Whether this thread is a session's own: an API's thread, a session's
    own thread, or one running a session's work."""
    return _owned() or _thread_of(_get_ident()).__class__ in _FOREIGN


def refuse_inside(what: str) -> None:
    """InsideSession where this thread is a session's own: a wait there
    would wait for the thread it stands on."""
    if _owned() or _thread_of(_get_ident()).__class__ in _FOREIGN:
        raise InsideSession(0, what)


def start(target: Callable[[], None], name: str) -> bool:
    """Starts the session's own thread, which runs target (its owner's
    serve() first): a daemon, that never keeps a program from ending. False
    where no thread can start (the interpreter ending)."""
    if sys.is_finalizing():
        return False
    try:
        threading.Thread(target=target, name=name, daemon=True).start()
    except RuntimeError:
        return False
    return True
