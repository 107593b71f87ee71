"""A request waiting for its answer (zephgate.client re-exports it): ended
once from the API's thread, waited for by the program's thread or awaited in
its event loop."""
from __future__ import annotations

import asyncio
import functools
import threading
from typing import Any, Callable

from .errors import TimedOut
from .inside import blocked, later, may_take
from .streams import LONGEST_TIMEOUT, check_timeout
from . import locks

__all__ = ["Call"]


class Call:
    """A request waiting for its answer: ended once, from any thread, by
    `finish`; waited for by `wait` (blocking) or `wait_async`. `many` collects
    a query's pages in `rows` until the last."""

    __slots__ = ("name", "request_id", "many", "rows", "done", "result", "error", "_ended",
                 "_lock", "_waiters", "_on_done", "__weakref__")

    def __init__(self, name: str, request_id: int = 0, many: bool = False) -> None:
        self.name, self.request_id, self.many = name, request_id, many
        self.rows: list[Any] = []
        self.done = False    # ended, and seen so by waiters
        self._ended = False  # ended (the first finish)
        self.result: Any = None
        self.error: BaseException | None = None
        self._lock = _call_lock()
        # Made on first use: most calls have one waiter and one function at most.
        self._waiters: list[Any] | None = None
        self._on_done: list[Callable[[Call], None]] | None = None

    def __repr__(self) -> str:
        return "<Call %s #%d%s>" % (self.name, self.request_id, " done" if self.done else "")

    def finish(self, result: Any = None, error: BaseException | None = None) -> bool:
        """Ends the call (the first end wins; False for a later one)."""
        with self._lock:
            if self._ended:
                return False
            self._ended, self.result, self.error, on_done, self._on_done = True, result, error, self._on_done, None
            if on_done is None:   # nothing to do first: the waiters are told now
                self.done, waiters, self._waiters = True, self._waiters, None
        if on_done is None:
            if waiters is not None:
                _wake_waiters(waiters, self)
            return True
        # What the session does with the answer is done before any waiter
        # sees it (an order's handle is numbered before insert returns);
        # the waiters are woken whatever it raises (a signal handler's
        # exception among it too).
        try:
            if on_done is not None:
                for function in on_done:
                    function(self)
        finally:
            self._wake()
        return True

    def _wake(self) -> None:
        with self._lock:
            self.done, waiters, self._waiters = True, self._waiters, None
        if waiters is not None:
            _wake_waiters(waiters, self)

    def add_done(self, function: Callable[[Call], None]) -> None:
        """Calls function(call) when the call ends (at once when it has)."""
        with self._lock:
            if not self._ended:
                if self._on_done is None:
                    self._on_done = [function]
                else:
                    self._on_done.append(function)
                return
        function(self)

    def _forget(self, loop: asyncio.AbstractEventLoop, future: asyncio.Future[None]) -> None:
        # An asyncio waiter gone (cancelled, or closed).
        with self._lock:
            if self._waiters and (loop, future) in self._waiters:
                self._waiters.remove((loop, future))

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
        # (A session's own time-out, checked already, is a float: read as it is.)
        limit = timeout if timeout.__class__ is float and 0 <= timeout < LONGEST_TIMEOUT else \
            check_timeout(timeout, self.name)
        # The waiter is a lock taken once here and released by finish: a
        # second take waits for that (lighter than a threading.Event).
        with self._lock:
            if self.done:
                if self.error is not None:
                    raise self.error
                return self.result
            waiter = _new_lock()
            waiter.acquire()
            if self._waiters is None:
                self._waiters = [waiter]
            else:
                self._waiters.append(waiter)
        if not blocked(waiter, -1 if limit is None else limit):
            with self._lock:
                if self._waiters and waiter in self._waiters:
                    self._waiters.remove(waiter)
            if not self.done:
                raise self._timed_out(timeout)
        return self.outcome()

    async def wait_async(self, timeout: float | None) -> Any:
        """The answer, awaited; TimedOut after timeout seconds (no limit as
        for wait)."""
        limit = check_timeout(timeout, self.name)
        loop = asyncio.get_running_loop()
        future: asyncio.Future[None] = loop.create_future()
        with self._lock:
            pending = not self.done
            if pending:
                if self._waiters is None:
                    self._waiters = []
                self._waiters.append((loop, future))
        if pending:
            timer = None if limit is None else loop.call_later(limit, _time_out, future)
            try:
                await future
            except BaseException:
                # (A coroutine closed by a collection runs this where its
                # thread may hold a lock after this one: then once it has
                # left them.)
                if may_take("call"):
                    self._forget(loop, future)
                else:
                    later(self._forget, loop, future)
                raise
            finally:
                if timer is not None:
                    timer.cancel()
            if not self.done:
                raise self._timed_out(timeout)
        return self.outcome()


_new_lock = threading.Lock
_LOCK = type(_new_lock())
_call_lock = functools.partial(locks.Lock, locks.RANKS["call"], "call")   # made in C, no frame of its own


def _wake_waiters(waiters: list[Any], call: Call) -> None:
    # The waiters of a call that has ended: a blocked thread's lock
    # released (wait), an event loop's future settled (wait_async).
    for waiter in waiters:
        if waiter.__class__ is _LOCK:
            waiter.release()
        else:
            loop, future = waiter
            try:
                loop.call_soon_threadsafe(_settle_call, future, call)
            except RuntimeError:  # its loop is closed
                pass


def _settle_call(future: asyncio.Future[None], call: Call) -> None:
    if not future.done():
        future.set_result(None)


def _time_out(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_result(None)  # the waiter sees the call not done: TimeoutError
