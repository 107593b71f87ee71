"""A request waiting for its answer (zephgate.client re-exports it): ended
once by the session's owner, waited for by the program's thread or awaited
in its event loop."""
from __future__ import annotations

import asyncio
from typing import Any, Callable

from .errors import TimedOut
from .owner import publish, refuse_inside
from .streams import LONGEST_TIMEOUT, check_timeout
from .waits import _new_lock, settle, take_back, wake_all

__all__ = ["Call"]


class Call:
    """A request waiting for its answer: ended once by `finish`, by the
    session's owner (zephgate.owner); waited for by `wait` (blocking) or
    `wait_async`, on any thread but a session's own, as every wait of the
    client (zephgate.waits): a waiter lays its wake-up in `_waiters`, then
    looks whether the call has ended; the owner marks it ended, then wakes
    what it finds there. `many` collects a
    query's pages in `rows` until the last."""

    __slots__ = ("name", "request_id", "many", "rows", "done", "result", "error", "_once", "_waiters",
                 "_on_done", "__weakref__")

    def __init__(self, name: str, request_id: int = 0, many: bool = False) -> None:
        self.name, self.request_id, self.many = name, request_id, many
        # (rows and the ends: a list made with the first, by the owner alone:
        # a call is made for every request, on the request's own path)
        self.rows: list[Any] | tuple[()] = ()
        self.done = False    # ended, and seen so by waiters
        self.result: Any = None
        self.error: BaseException | None = None
        self._once = True    # taken by the first finish (one step in C: owner.publish)
        self._waiters: list[Any] = []
        self._on_done: list[Callable[[Call], None]] | tuple[()] = ()

    def __repr__(self) -> str:
        return "<Call %s #%d%s>" % (self.name, self.request_id, " done" if self.done else "")

    def finish(self, result: Any = None, error: BaseException | None = None) -> bool:
        """Ends the call (the first end wins; False for a later one). What
        the session does with the answer (add_done) is done before any
        waiter sees it (an order's handle is numbered before insert
        returns)."""
        if not publish(self, "_once", True, False):
            return False
        self.result, self.error = result, error
        on_done, self._on_done = self._on_done, ()
        try:
            for function in on_done:
                function(self)
        finally:
            self.done = True
            wake_all(self._waiters[:])
        return True

    def add_done(self, function: Callable[[Call], None]) -> None:
        """Calls function(call) when the call ends (at once when it has).
        The owner's, as finish is."""
        if not self._once:
            function(self)
        elif self._on_done:
            self._on_done.append(function)
        else:
            self._on_done = [function]

    def _timed_out(self, timeout: float | None) -> TimedOut:
        request = " (request %d)" % self.request_id if self.request_id else ""
        return TimedOut("no answer to %s%s within %s s" % (self.name, request, timeout))

    def outcome(self) -> Any:
        if self.error is not None:
            raise self.error
        return self.result

    def wait(self, timeout: float | None) -> Any:
        """The answer (blocking); TimedOut after timeout seconds (None, an
        infinity or a huge time-out: no limit, by the sessions' one rule)."""
        # Never on a session's own thread: the answer would wait for it.
        refuse_inside(self.name)
        return self.wait_outside(timeout)

    def wait_outside(self, timeout: float | None) -> Any:
        """wait, for a caller that has refused a session's own thread
        already (the request's door, before its send)."""
        if self.done:
            return self.outcome()
        # (A session's own time-out, checked already, is a float: read as it is.)
        limit = timeout if timeout.__class__ is float and 0 <= timeout < LONGEST_TIMEOUT else \
            check_timeout(timeout, self.name)
        # A token of zephgate.waits (new_token, sleep), made and slept on in
        # place: a request's wait is on every request's way.
        waiter = _new_lock()
        waiter.acquire()
        self._waiters.append(waiter)
        try:
            woken = self.done or waiter.acquire(True, -1 if limit is None else limit)
        except BaseException:   # (a signal handler's: the wait ends, the call goes on)
            take_back(self._waiters, waiter)
            raise
        if not woken:
            take_back(self._waiters, waiter)
            if not self.done:
                raise self._timed_out(timeout)
        error = self.error
        if error is not None:
            raise error
        return self.result

    async def wait_async(self, timeout: float | None) -> Any:
        """The answer, awaited; TimedOut after timeout seconds (no limit as
        for wait)."""
        limit = check_timeout(timeout, self.name)
        if not self.done:
            loop = asyncio.get_running_loop()
            future: asyncio.Future[None] = loop.create_future()
            waiter = (loop, future)
            self._waiters.append(waiter)
            if self.done:
                future.set_result(None)
            # (As wait_on, inline: the time-out settles the future, and wakes
            # the task itself should asyncio's scheduling of that be cut.)
            timer = None if limit is None else loop.call_later(limit, settle, future)  # (the call not done: TimedOut)
            try:
                await future
            finally:
                take_back(self._waiters, waiter)
                if timer is not None:
                    timer.cancel()
            if not self.done:
                raise self._timed_out(timeout)
        return self.outcome()
