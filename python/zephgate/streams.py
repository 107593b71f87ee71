"""Streams: records handed over from the API's thread to the program, read as
a blocking iterator or an async iterator.

The API's thread only puts (`Stream.put`: a lock, an append, and at most one
wake-up); it never waits on the program. The program takes what has come in
batches: a consumer that finds the stream empty sleeps, and the first record
that comes wakes it once (`threading.Condition.notify`, or one
`loop.call_soon_threadsafe` for an asyncio consumer); every record put before
the consumer runs again joins the same batch, so a busy feed costs one
wake-up per batch, not one per record.

`linger` (seconds, 0 by default) makes the batches of a busy feed larger: a
consumer that has emptied the stream lets that time pass before it sleeps
on it, so that what comes meanwhile is taken without a wake-up (and without
the consumer contending with the producer in between); a record that comes
after a quiet time still wakes it at once. Market data lingers
(zephgate.market), whose producer, copying a record member by member, lets
a waiting consumer in at every member.

Policies (what happens when the consumer is slower than the feed):

- `"every"`: every record is kept, in order, without bound (order and trade
  returns, notices: never dropped);
- `"latest"`: one record per key (`key(record)`, e.g. the security code):
  a newer record replaces the waiting one in its place, and `replaced`
  counts the records so replaced (market data);
- `"bounded"`: every record in a queue of at most `maxsize`; when it is full
  the oldest waiting record is dropped and `dropped` counts it.

    quotes = Stream("quotes", policy="latest", key=operator.attrgetter("SecurityID"))
    quotes.put(record)                      # the API's thread (through the session)
    for quote in quotes: ...                # a blocking iterator
    async for quote in quotes: ...          # an async iterator
    quote = quotes.get(timeout=1.0)         # one record (TimeoutError when none comes)
    quote = await quotes.get_async(timeout=1.0)
    quotes.drain()                          # what has come, without waiting
    quotes.close()                          # the iterators end after what has come

A stream may have several consumers (each record goes to one of them). The
session closes its streams when it closes: iteration ends once what has come
is taken. `Stream.get` in a thread that runs an event loop raises
`BlockingInLoopError` (use `get_async` there).
"""
from __future__ import annotations

import asyncio
import collections
import threading
import time
from typing import Any, Callable, Deque, Generic, Hashable, Literal, TypeVar

T = TypeVar("T")
_running_loop = asyncio._get_running_loop  # the running loop of this thread, or None
Policy = Literal["every", "latest", "bounded"]


class BlockingInLoopError(RuntimeError):
    """A blocking form was called in a thread that runs an event loop: it
    would stop the loop that must deliver its answer. Use the `_async` form."""


def refuse_in_running_loop(what: str) -> None:
    """Raises BlockingInLoopError when the calling thread runs an event loop."""
    if _running_loop() is None:  # asyncio's own test, without an exception raised and caught
        return
    raise BlockingInLoopError(
        "%s blocks, and this thread runs an event loop: await %s_async instead" % (what, what))


class StreamClosed(Exception):
    """Raised by get() once a stream is closed and empty."""


class Stream(Generic[T]):
    """Records from the API's thread to the program (see the module's text)."""

    def __init__(self, name: str, policy: Policy = "every", *,
                 key: Callable[[T], Hashable] | None = None, maxsize: int = 0, linger: float = 0.0) -> None:
        if policy == "latest" and key is None:
            raise ValueError("a stream that keeps the latest record per key needs key")
        if policy == "bounded" and maxsize <= 0:
            raise ValueError("a bounded stream needs maxsize > 0")
        if policy not in ("every", "latest", "bounded"):
            raise ValueError("unknown stream policy %r" % (policy,))
        self.name, self.policy, self.key, self.maxsize = name, policy, key, maxsize
        self.linger = linger
        self.replaced = 0   # records replaced by a newer one of the same key ("latest")
        self.dropped = 0    # records dropped from a full queue ("bounded")
        self.wakeups = 0    # wake-ups of a sleeping consumer (one per batch)
        self._lock = threading.Lock()
        self._ready = threading.Condition(self._lock)
        self._sleepers = 0
        self._notified = 0   # sleepers woken that have not run yet: a put wakes no one twice
        self._waiting: Deque[T] | dict[Hashable, T] = {} if policy == "latest" else collections.deque()
        self._taken: Deque[T] = collections.deque()   # the batch being read
        self._loop_waiters: list[tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]] = []
        self._closed = False
        self._error: BaseException | None = None

    def __repr__(self) -> str:
        return "<Stream %s (%s): %d waiting, %d replaced, %d dropped>" % (
            self.name, self.policy, len(self), self.replaced, self.dropped)

    def __len__(self) -> int:
        return len(self._waiting) + len(self._taken)

    @property
    def closed(self) -> bool:
        return self._closed

    # ------------------------------------------------------------ the producer

    def put(self, record: T) -> None:
        """Hands a record over (any thread; never waits on a consumer)."""
        # The lock taken and let go by its methods, not by `with`: the API's
        # thread puts every record of a feed, and `with` looks the lock's
        # __enter__ and __exit__ up each time.
        lock = self._lock
        lock.acquire()
        try:
            if self._closed:
                return
            waiting = self._waiting
            if self.policy == "latest":
                key = self.key(record)  # type: ignore[misc]
                if key in waiting:
                    self.replaced += 1
                waiting[key] = record  # type: ignore[index]
            else:
                if self.policy == "bounded" and len(waiting) >= self.maxsize:
                    waiting.popleft()  # type: ignore[union-attr]
                    self.dropped += 1
                waiting.append(record)  # type: ignore[union-attr]
            if self._sleepers > self._notified:
                self._ready.notify()
                self._notified += 1
                self.wakeups += 1
            if not self._loop_waiters:
                return
            loop_waiters, self._loop_waiters = self._loop_waiters, []
            self.wakeups += len(loop_waiters)
        finally:
            lock.release()
        # An event loop is woken once the lock is let go: waking it writes to
        # its socket, and it would find the lock still held.
        self._wake_loops(loop_waiters)

    def close(self, error: BaseException | None = None) -> None:
        """Ends the stream: consumers take what has come, then iteration ends
        (or `error` is raised, when given). Safe to call more than once."""
        with self._lock:
            if self._closed:
                return
            self._closed, self._error = True, error
            # Every consumer asleep on it ends, not one.
            self.wakeups += self._sleepers - self._notified
            self._notified = self._sleepers
            self._ready.notify_all()
            self._wake()

    def _wake(self) -> None:
        # Called with the lock held: at most one wake-up per sleeping consumer.
        if self._sleepers > self._notified:
            self._ready.notify()
            self._notified += 1
            self.wakeups += 1
        if self._loop_waiters:
            waiters, self._loop_waiters = self._loop_waiters, []
            self.wakeups += len(waiters)
            self._wake_loops(waiters)

    @staticmethod
    def _wake_loops(waiters: list[tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]]) -> None:
        for loop, future in waiters:
            try:
                loop.call_soon_threadsafe(_settle, future)
            except RuntimeError:  # the loop is closed: nobody waits there
                pass

    # ------------------------------------------------------------ the consumer

    def _take_batch(self) -> bool:
        # With the lock held: moves what waits into the batch being read.
        waiting = self._waiting
        if not waiting:
            return False
        if self.policy == "latest":
            self._taken.extend(waiting.values())  # type: ignore[union-attr]
            self._waiting = {}
        elif self._taken:  # a batch not read to its end yet: the new records follow it
            self._taken.extend(waiting)  # type: ignore[arg-type]
            waiting.clear()
        else:
            self._taken, self._waiting = waiting, self._taken  # type: ignore[assignment]
        return True

    def _next_now(self) -> tuple[bool, T | None]:
        # (True, record) when one is there; (False, None) when none; raises at the end.
        try:
            return True, self._taken.popleft()
        except IndexError:
            pass
        with self._lock:
            if self._take_batch():
                return True, self._taken.popleft()
            if self._closed:
                if self._error is not None:
                    raise self._error
                raise StreamClosed(self.name)
        return False, None

    def drain(self) -> list[T]:
        """Every record that has come, without waiting."""
        with self._lock:
            self._take_batch()
            records, self._taken = list(self._taken), collections.deque()
        return records

    def get(self, timeout: float | None = None) -> T:
        """The next record; waits at most `timeout` seconds (None: no limit),
        then raises TimeoutError; StreamClosed once closed and empty."""
        refuse_in_running_loop("Stream.get")
        try:
            return self._taken.popleft()
        except IndexError:
            pass
        deadline = None if timeout is None else time.monotonic() + timeout
        lingered = not self.linger
        with self._lock:
            while not self._take_batch():
                if self._closed:
                    if self._error is not None:
                        raise self._error
                    raise StreamClosed(self.name)
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise TimeoutError("no record of %s within %s s" % (self.name, timeout))
                if not lingered:
                    lingered = True
                    self._lock.release()
                    try:
                        time.sleep(self.linger if left is None else min(self.linger, left))
                    finally:
                        self._lock.acquire()
                    continue
                self._sleepers += 1
                try:
                    if self._ready.wait(left):
                        self._notified -= 1
                finally:
                    self._sleepers -= 1
            return self._taken.popleft()

    async def get_async(self, timeout: float | None = None) -> T:
        """The next record, awaited; TimeoutError after `timeout` seconds, and
        StreamClosed once closed and empty."""
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        lingered = not self.linger
        while True:
            found, record = self._next_now()
            if found:
                return record  # type: ignore[return-value]
            if not lingered:
                lingered = True
                await asyncio.sleep(self.linger if deadline is None else
                                    max(0.0, min(self.linger, deadline - loop.time())))
                continue
            future: asyncio.Future[None] = loop.create_future()
            with self._lock:
                if self._waiting or self._closed:
                    continue
                self._loop_waiters.append((loop, future))
            try:
                if deadline is None:
                    await future
                else:
                    left = deadline - loop.time()
                    if left <= 0:
                        raise TimeoutError("no record of %s within %s s" % (self.name, timeout))
                    await asyncio.wait_for(future, left)
            except BaseException:
                with self._lock:
                    if (loop, future) in self._loop_waiters:
                        self._loop_waiters.remove((loop, future))
                raise

    def __iter__(self) -> Stream[T]:
        return self

    def __next__(self) -> T:
        # A record of the batch being read is taken here, without get()'s
        # frames: one per record of a busy feed (get() refuses first in a
        # thread that runs an event loop, and so does this).
        if _running_loop() is None:
            try:
                return self._taken.popleft()
            except IndexError:
                pass
        try:
            return self.get()
        except StreamClosed:
            raise StopIteration from None

    def __aiter__(self) -> Stream[T]:
        return self

    async def __anext__(self) -> T:
        # A record of the batch being read is taken here, without get_async()'s
        # coroutine: one per record of a busy feed.
        try:
            return self._taken.popleft()
        except IndexError:
            pass
        try:
            return await self.get_async()
        except StreamClosed:
            raise StopAsyncIteration from None


def _settle(future: asyncio.Future[Any]) -> None:
    if not future.done():
        future.set_result(None)
