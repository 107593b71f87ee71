"""Streams: records handed over from the API's thread to the program, read as
a blocking iterator or an async iterator.

The records wait in a queue of the module's (`_classes["record_queue"]`,
binding/common/recordqueue.h), which holds the policies below and their
counts natively. The API's thread only puts; it never waits on the program.
A market session's module puts the records it makes there itself, without a
Python frame per record (zephgate.market); `Stream.put` puts one from
Python. The program takes what has come: a consumer that finds the stream
empty sleeps, and the first record that comes wakes it once
(the sleeper's own token released, or one `loop.call_soon_threadsafe` for
an asyncio consumer), in the one native step of the put that keeps the
record: no exception (a signal handler's, where a program puts on its main
thread) can come between the record kept and the wake-up. Every record put
before the consumer runs again is there for it without another wake-up, so a
busy feed costs one wake-up per batch, not one per record. The iterators
(`for`, `async for`) take a waiting record natively too, and run Python code
of the stream's only when none waits.

`linger` (seconds, 0 by default) makes the batches of a busy feed larger: a
consumer that has emptied the stream lets that time pass before it sleeps
on it, so that what comes meanwhile is taken without a wake-up (and without
the consumer contending with the producer in between); a record that comes
after a quiet time still wakes it at once. Market data lingers
(zephgate.market).

Policies (what happens when the consumer is slower than the feed); each
holds for every record not yet handed to the program:

- `"every"`: every record is kept, in order, without bound (order and trade
  returns, notices: never dropped);
- `"latest"`: one record per key (`key(record)`, e.g. the security code):
  a newer record replaces the waiting one in its place, and `replaced`
  counts the records so replaced (market data); a consumer never receives a
  record after a newer one of its key has come;
- `"bounded"`: every record, in order, at most `maxsize` of them in all;
  when the stream is full the oldest is dropped and `dropped` counts it.

    quotes = Stream("quotes", policy="latest", key=operator.attrgetter("SecurityID"))
    quotes.put(record)                      # the API's thread (through the session)
    for quote in quotes: ...                # a blocking iterator
    async for quote in quotes: ...          # an async iterator
    quote = quotes.get(timeout=1.0)         # one record (TimedOut when none comes)
    quote = await quotes.get_async(timeout=1.0)
    quotes.drain()                          # what has come, without waiting
    quotes.close()                          # the iterators end after what has come

A stream may have several consumers (each record goes to one of them). The
session closes its streams when it closes: iteration ends once what has come
is taken. `Stream.get` in a thread that runs an event loop raises
`BlockingInLoopError` (use `get_async` there), but in a cell that the main
thread of a Jupyter kernel runs in its event loop: there a blocking form
blocks the cell as it would block a script. In a task of the program's own
in that loop (`asyncio.create_task`) it is refused as anywhere else: it
would freeze the kernel. A time-out follows the sessions' one rule
(`check_timeout`): None or a number of seconds, 0 or more; an infinite or
huge one (LONGEST_TIMEOUT or more) is no limit; NaN or a negative one raises
ValueError, a str or a bool (numpy's too) TypeError; a number of a subclass
is read as the value it is, never by its own `__float__`. A wait that runs out raises
`TimedOut` (a ClientError and a TimeoutError) naming the stream, in both
forms. With `logger`, records replaced or dropped are told on it, a
line now and then with the counts, not one per record.
"""
from __future__ import annotations

import asyncio
import functools
import logging
import math
import sys
import threading
import time
import weakref
from typing import Any, AsyncIterator, Callable, Generic, Hashable, Iterator, Literal, NoReturn, TypeVar

from .checks import float_of
from .errors import BlockingInLoopError as BlockingInLoopError, StreamClosed as StreamClosed, TimedOut
from .owner import _owned as _inside, refuse_inside   # (_owned: the look, in C)
from . import locks
from .native import shared_class
from .waits import new_token, pause, settle_all, sleep, wait_on

T = TypeVar("T")
_running_loop = asyncio._get_running_loop  # the running loop of this thread, or None
_sleep = time.sleep
Policy = Literal["every", "latest", "bounded"]
LOSS_REPORT_INTERVAL = 10.0   # seconds between two lines about records replaced or dropped
_LOSS_CHECK_STEP = 256        # losses between two looks at the clock once a line was held back


def in_notebook_kernel() -> bool:
    """Whether the calling thread is the main thread of a Jupyter (IPython)
    kernel, whose cells run in the kernel's event loop."""
    if threading.current_thread() is not threading.main_thread() or "ipykernel" not in sys.modules:
        return False
    get_ipython = getattr(sys.modules.get("IPython"), "get_ipython", None)
    shell = get_ipython() if get_ipython is not None else None
    return shell is not None and getattr(shell, "kernel", None) is not None


_KERNEL_PACKAGES = ("ipykernel", "IPython")


def _runs_a_cell(task: asyncio.Task[Any] | None) -> bool:
    # Whether the kernel's loop runs this task (or no task) for a cell: a
    # cell's code runs in the kernel's own task that handles the request, or,
    # a cell with an `await`, in a task of IPython's run_cell_async. A task the
    # program made (asyncio.create_task) runs a coroutine of its own.
    if task is None:
        return True
    frame = getattr(task.get_coro(), "cr_frame", None)
    module = frame.f_globals.get("__name__", "") if frame is not None else ""
    return isinstance(module, str) and module.partition(".")[0] in _KERNEL_PACKAGES


def blocking_refused() -> bool:
    """Whether a blocking form must refuse to wait in the calling thread: it
    runs an event loop, and is not a notebook kernel's running a cell (see
    the module's text)."""
    # asyncio's own test first, without an exception raised and caught
    return _running_loop() is not None and not (in_notebook_kernel() and _runs_a_cell(asyncio.current_task()))


def refuse_in_running_loop(what: str) -> None:
    """Raises BlockingInLoopError when the calling thread runs an event loop
    (but a notebook kernel's main thread, whose cells may block as a script)."""
    if blocking_refused():
        raise BlockingInLoopError(
            "%s blocks, and this thread runs an event loop: await %s_async instead" % (what, what))


# A time-out this long or longer is no limit: a wait without one (threading's
# waits refuse longer ones, and a deadline so far is none).
LONGEST_TIMEOUT = threading.TIMEOUT_MAX / 2


def _timeout_named(what: str) -> str:
    # The parameter named in a message: "Stream.get: timeout", "Trader: connect_timeout".
    return what if what.endswith("timeout") else what + ": timeout"


def check_timeout(timeout: Any, what: str = "timeout") -> float | None:
    """The one rule of every time-out of the sessions and their streams:
    None, or a number of seconds (an int, a float, a Decimal, a Fraction,
    numpy's, not a bool, Python's or numpy's), 0 or more, not NaN, read as
    the value it is (zephgate.checks.float_of: by its base type's own
    conversion, never a subclass's). Returns the seconds as a float, or None
    for no limit: None, an infinity, or a time-out of LONGEST_TIMEOUT
    seconds or more (a wait without a limit, never an OverflowError).
    TypeError for what is no number (a str, a bool), ValueError for NaN or a
    negative number, each naming `what`."""
    if timeout is None:
        return None
    if timeout.__class__ is float:
        seconds = timeout
    else:
        try:
            seconds = float_of(timeout)
        except (TypeError, ValueError) as error:
            kind = TypeError if isinstance(error, TypeError) else ValueError
            raise kind("%s takes None or a number of seconds >= 0 (a time-out), not %s %r"
                       % (_timeout_named(what), timeout.__class__.__name__, timeout)) from None
    if not seconds >= 0:   # NaN compares false with everything
        raise ValueError("%s takes None or a number of seconds >= 0 (a time-out), not %r"
                         % (_timeout_named(what), timeout))
    return None if seconds >= LONGEST_TIMEOUT else seconds


_EMPTY: Any = object()   # what a take finds in an empty stream


def _module_queue_type() -> Any:
    # The record queue of a module already loaded (each module has its own:
    # binding/common/recordqueue.h), or of the first that loads.
    return shared_class("record_queue", _MODULES, "zephgate's streams")


_MODULES = ("_quotegate", "_depthgate", "_ordergate")


def _report_losses_of(stream: Callable[[], Stream[Any] | None]) -> None:
    # The record queue's report, which holds its stream weakly: the queue
    # (native) is no part of the collector's view, and a stream it held
    # would never be freed, nor a session its subscription holds.
    held = stream()
    if held is not None:
        held._report_losses()


class Stream(Generic[T]):
    """Records from the API's thread to the program, read as a blocking
    iterator (`for record in stream`, `get`) or an async one (`async for`,
    `get_async`); see the module's text.

    Attributes: `name`; `policy` ("every", "latest" or "bounded"); `key`
    (the key of the newest per key); `maxsize` (the bound); `closed`;
    `replaced`, `dropped` and `wakeups` (the counts); `sleeping`, the
    consumers asleep on it now; `len(stream)`, the records waiting."""

    def __init__(self, name: str, policy: Policy = "every", *,
                 key: Callable[[T], Hashable] | None = None, maxsize: int = 0, linger: float = 0.0,
                 logger: logging.Logger | None = None, _queue_type: Any = None) -> None:
        if policy == "latest" and key is None:
            raise ValueError("a stream that keeps the latest record per key needs key")
        if policy == "bounded" and maxsize <= 0:
            raise ValueError("a bounded stream needs maxsize > 0")
        if policy not in ("every", "latest", "bounded"):
            raise ValueError("unknown stream policy %r" % (policy,))
        if not linger >= 0 or math.isinf(linger):
            raise ValueError("linger is a number of seconds >= 0")
        self.name, self.policy, self.key, self.maxsize = name, policy, key, maxsize
        self.linger = linger
        # The consumers' lock: a consumer looks and lays its wake-up down
        # under it. The producer never takes it.
        self._lock = locks.lock("stream")
        # The records waiting, held natively (the module's record queue): the
        # director of a market session's callback object puts its records
        # there itself, and the iterators take them without a frame each. The
        # queue holds the consumers asleep too, the first to wake first: a
        # blocking one's token (a lock it holds and sleeps on), an asyncio
        # one's (loop, future). A put takes the first token off and releases
        # it, and asks each loop once to settle its futures (settle_all), in
        # its own native step. A sleeper whose time-out ends takes its token
        # back, so a wake-up is never spent on a consumer gone: one whose
        # token was taken was handed the wake-up, and looks for the record.
        queue_type = _queue_type if _queue_type is not None else _module_queue_type()
        self._queue = queue_type(policy, maxsize if policy == "bounded" else 0, key, settle_all,
                                 functools.partial(_report_losses_of, weakref.ref(self)), _EMPTY)
        self._logger = logger
        self._reported = -math.inf

    def __repr__(self) -> str:
        return "<Stream %s (%s): %d waiting, %d replaced, %d dropped>" % (
            self.name, self.policy, len(self), self.replaced, self.dropped)

    def __len__(self) -> int:
        return len(self._queue)

    @property
    def closed(self) -> bool:
        """Whether the stream was closed (its iterators end once what came is taken)."""
        return self._queue.closed  # type: ignore[no-any-return]

    @property
    def replaced(self) -> int:
        """Records replaced by a newer one of their key before the program
        took them ("latest": market data's newest per code)."""
        return self._queue.replaced  # type: ignore[no-any-return]

    @property
    def dropped(self) -> int:
        """Records dropped, the oldest first, because the stream held
        maxsize already ("bounded")."""
        return self._queue.dropped  # type: ignore[no-any-return]

    @property
    def wakeups(self) -> int:
        """Wake-ups of a consumer asleep on the empty stream (one per batch)."""
        return self._queue.wakeups  # type: ignore[no-any-return]

    @property
    def sleeping(self) -> int:
        """Consumers asleep on the empty stream now: blocking ones, and one
        per asyncio consumer."""
        return self._queue.sleeping  # type: ignore[no-any-return]

    # ------------------------------------------------------------ the producer

    def put(self, record: T) -> None:
        """Hands a record over (any thread; never waits on a consumer)."""
        # One native step: the record kept, and a consumer asleep woken.
        self._queue.put(record)

    def _report_losses(self) -> None:
        # A line about the records replaced or dropped, at most one per
        # LOSS_REPORT_INTERVAL; between two, the clock is read only every
        # _LOSS_CHECK_STEP losses (the queue calls this when its losses reach
        # report_at).
        now = time.monotonic()
        queue = self._queue
        if now < self._reported + LOSS_REPORT_INTERVAL:
            queue.report_at = queue.losses + _LOSS_CHECK_STEP
            return
        self._reported, queue.report_at = now, queue.losses + 1   # (the producer's alone)
        replaced, dropped = queue.replaced, queue.dropped
        if self._logger is not None:
            if self.policy == "latest":
                self._logger.info("%s: %d records replaced by a newer one of their code before the program "
                                  "took them (a reader slower than the feed)", self.name, replaced)
            else:
                self._logger.warning("%s: %d records dropped from a full queue of %d (a reader slower than "
                                     "the feed)", self.name, dropped, self.maxsize)

    def close(self, error: BaseException | None = None) -> None:
        """Ends the stream: consumers take what has come, then iteration ends
        (or `error` is raised, when given; the first close's stays). Safe to
        call more than once: a later close wakes whoever sleeps on it still."""
        # One native step, which a signal handler's exception cannot cut in
        # two, and which waits for no consumer: the stream ended, every
        # blocking consumer's token released, and each event loop asked once
        # to settle all its consumers' futures (the handler's exception comes
        # out after). A consumer's look for the end and the lay of its token
        # are one step of the queue: it is woken here, or sees the end.
        self._queue.end(error)

    def _after_fork(self, lock: Callable[[], Any]) -> None:
        # In a forked child, for a stream of a parent's session
        # (zephgate.forking): its lock made anew by lock(), and the records
        # that waited dropped, so that a consumer comes to the lock at once.
        self._lock = lock()
        self._queue.drain()

    # ------------------------------------------------------------ the consumer

    def _next_now(self) -> tuple[bool, T | None]:
        # (True, record) when one is there; (False, None) when none; raises at the end.
        record = self._queue.take()
        if record is not _EMPTY:
            return True, record
        with self._lock:
            record = self._queue.take()
            if record is not _EMPTY:
                return True, record
            if self._queue.closed:
                self._raise_end()
        return False, None

    def _raise_end(self) -> NoReturn:
        # What a consumer of the ended stream, emptied, raises.
        error = self._queue.error
        if error is not None:
            raise error
        raise StreamClosed(self.name)

    def drain(self) -> list[T]:
        """Every record that has come, without waiting."""
        return self._queue.drain()  # type: ignore[no-any-return]   # (one step)

    def get(self, timeout: float | None = None) -> T:
        """The next record; waits at most `timeout` seconds (None: no limit),
        then raises TimedOut (a TimeoutError); StreamClosed once closed and empty."""
        # (Each refusal looked at here first: a reader woken per record
        # calls no function of the client's on its way.)
        if _running_loop() is not None:
            refuse_in_running_loop("Stream.get")
        limit = None if timeout is None else check_timeout(timeout, "Stream.get")
        queue = self._queue
        record: T = queue.take()
        if record is not _EMPTY:
            return record
        if _inside():
            refuse_inside("Stream.get")   # on a session's own thread, which brings the records
        deadline = None if limit is None else time.monotonic() + limit
        lingered = not self.linger
        nap = 0.0
        # The lock is held only to look and to lay a token down: the sleeps
        # are outside it, so an exception anywhere (a signal handler's)
        # leaves it let go; a token laid down is taken up again on the way
        # out (a wake-up handed to it passed on).
        token: Any = None
        try:
            while True:
                with self._lock:
                    if token is not None:   # back from its sleep without a wake-up: off the sleepers now
                        queue.take_back(token)
                        token = None
                    record = queue.take()
                    if record is not _EMPTY:
                        return record
                    if queue.closed:
                        self._raise_end()
                    left = None if deadline is None else deadline - time.monotonic()
                    if left is not None and left <= 0:
                        raise TimedOut("no record of %s within %s s" % (self.name, timeout))
                    if not lingered:
                        nap = self.linger if left is None else min(self.linger, left)
                    else:
                        # Asleep until a put or the close hands it the token,
                        # or `left` seconds pass. The token is known here
                        # before it is laid down; the queue lays it only on
                        # the empty stream not ended, in the step that looks.
                        token = new_token()
                        if not queue.lay(token):   # a record came meanwhile, or the end
                            token = None
                            continue
                # The waits, made with no lock held.
                if token is None:
                    lingered = True
                    _sleep(nap)
                    continue
                # A wake-up handed over as the time-out ended is not lost: the
                # loop looks for the record before it gives up. Woken, the
                # token is off the sleepers already (the wake-up took it).
                # (One assignment, not an `if`: CPython 3.14 leaves the jump
                # back from an `if` that ends a loop outside the `try`, where
                # a handler's exception would pass the `except` below.)
                token = None if sleep(token, left) else token
        except BaseException:
            if token is not None:
                # One call in C, the first of this block: a second exception
                # (where the next handler runs) comes after it. The token is
                # taken back, and a wake-up it was handed, with records
                # waiting, passed on to the next sleeper in the same step.
                queue.leave(token)
            raise

    async def get_async(self, timeout: float | None = None) -> T:
        """The next record, awaited; TimedOut (a TimeoutError) after `timeout`
        seconds, and StreamClosed once closed and empty."""
        loop = asyncio.get_running_loop()
        limit = check_timeout(timeout, "Stream.get_async")
        deadline = None if limit is None else loop.time() + limit
        lingered = not self.linger
        while True:
            found, record = self._next_now()
            if found:
                return record  # type: ignore[return-value]
            if not lingered:
                lingered = True
                await pause(self.linger if deadline is None else max(0.0, min(self.linger, deadline - loop.time())))
                continue
            left = None if deadline is None else deadline - loop.time()
            if left is not None and left <= 0:
                raise TimedOut("no record of %s within %s s" % (self.name, timeout))
            future: asyncio.Future[None] = loop.create_future()
            try:
                with self._lock:
                    # laid only on the empty stream not ended, in the step that looks
                    if not self._queue.lay((loop, future)):
                        continue
                # (At the time-out the next round looks for a record once
                # more, then raises TimedOut naming the stream.)
                await wait_on(future, left)
            finally:
                # gone (woken, cancelled, or closed): taken back in one step
                self._queue.take_back((loop, future))

    def __iter__(self) -> Iterator[T]:
        # The queue's iterator takes a record natively while one waits (no
        # frame per record of a busy feed), and comes to __next__ when none
        # does, or in a thread that runs an event loop (where get() refuses).
        return self._queue.iterator(self.__next__, _running_loop)  # type: ignore[no-any-return]

    def __next__(self) -> T:
        try:
            return self.get()
        except StreamClosed:
            raise StopIteration from None

    def __aiter__(self) -> AsyncIterator[T]:
        # Likewise: a record waiting is taken natively, and __anext__ waits
        # for the next batch.
        return self._queue.async_iterator(self.__anext__)  # type: ignore[no-any-return]

    async def __anext__(self) -> T:
        try:
            return await self.get_async()
        except StreamClosed:
            raise StopAsyncIteration from None


