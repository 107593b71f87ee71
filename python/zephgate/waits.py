"""The one way the client's waits sleep and are woken, whatever they wait
for (a call's answer, an order's change, a stream's record, a close).

A waiter lays its wake-up down first (one step: a list's append), then looks
whether what it waits for has come, then sleeps on it holding nothing of
the client's; whoever makes the change (a session's owner) makes it, then
takes the wake-ups it finds and wakes them. Either the waker finds the
wake-up or the waiter finds the change: no wake-up is lost, and no code that
runs in a wait (a signal handler's) can hold the waker up. An exception in
a wait ends that wait only; the waiter takes its wake-up back (one step).

A blocking waiter's wake-up is a token: a lock it holds, released by the
waker. An asyncio waiter's is (loop, future): the future (a `Waiter`)
settled on its own loop's thread (one `call_soon_threadsafe`), once,
whoever comes first (its own time-out, or the waker).

An asyncio wait's time-out wakes the waiting task itself (`wait_on`), not
only the future whose wake-up it guards: the settling of a future hands
the task's wake-up to asyncio's `call_soon`, Python code where a signal
handler's exception can cut it after the future is done and before the
wake-up is scheduled. The task would then sleep for good on a done future.
So a Waiter keeps the wake-up its task gave it, and a wait with a limit
arms two timers, the limit and WAKE_GRACE after it, each independent of
the other: each settles the waiter if nothing has, and where the waiter is
done while its task still sleeps on it, calls the task's wake-up itself
(a pass of the loop later, behind any wake-up scheduled already, so that a
task is never woken twice). One exception anywhere in that, or in the
waker's settling, leaves the other road: no wait with a limit lasts past
the limit and WAKE_GRACE.
"""
from __future__ import annotations

import asyncio
import threading
from typing import Any, Iterable, MutableSequence

__all__ = ["new_token", "sleep", "take_back", "wake", "wake_all", "settle", "settle_all", "settle_soon",
           "settle_all_soon", "TOKEN", "Waiter", "wait_on", "pause", "WAKE_GRACE"]

# Seconds after an asyncio wait's limit at which its second timer wakes the
# task, should the first's settling have been cut.
WAKE_GRACE = 0.05

_new_lock = threading.Lock
TOKEN = type(_new_lock())   # a blocking waiter's wake-up


def new_token() -> Any:
    """A blocking waiter's token, not laid down yet: the waiter keeps it
    first, then lays it down itself (`waiters.append(token)`, one step), so
    that an exception at any point leaves no token laid down that the waiter
    does not know of."""
    token = _new_lock()
    token.acquire()
    return token


def sleep(token: Any, timeout: float | None) -> bool:
    """Sleeps until the token is released (True), or `timeout` seconds pass
    (False; None: no limit)."""
    return token.acquire(True, -1 if timeout is None else timeout)  # type: ignore[no-any-return]


def take_back(waiters: MutableSequence[Any], waiter: Any) -> bool:
    """A wake-up taken back (one step): False when a waker has taken it already."""
    try:
        waiters.remove(waiter)
    except ValueError:
        return False
    return True


def wake(waiter: Any) -> None:
    """Wakes one waiter: a token released, a future settled on its loop."""
    if waiter.__class__ is TOKEN:
        try:
            waiter.release()
        except RuntimeError:   # released already
            pass
    else:
        settle_soon(*waiter)


def wake_all(waiters: Iterable[Any]) -> None:
    """wake for each."""
    for waiter in waiters:
        wake(waiter)


def settle(future: asyncio.Future[Any]) -> None:
    """On the future's loop: settled with None, unless it is done already
    (a Waiter keeping the wake-ups its settling schedules)."""
    if not future.done():
        if future.__class__ is Waiter:
            future._wakeups = tuple(future._callbacks or ())  # type: ignore[attr-defined]
        future.set_result(None)


def settle_all(futures: Iterable[asyncio.Future[Any]]) -> None:
    """On the futures' loop: each settled as by settle."""
    for future in futures:
        settle(future)


def settle_soon(loop: asyncio.AbstractEventLoop, future: asyncio.Future[Any]) -> None:
    """From any thread: the future settled on its loop's thread (nothing
    where the loop is closed: nobody waits there)."""
    try:
        loop.call_soon_threadsafe(settle, future)
    except RuntimeError:
        pass


def settle_all_soon(waiters: Iterable[tuple[asyncio.AbstractEventLoop, asyncio.Future[Any]]]) -> None:
    """settle_soon for each (loop, future)."""
    for loop, future in waiters:
        settle_soon(loop, future)


class Waiter(asyncio.Future):  # type: ignore[type-arg]
    """The future an asyncio wait of the client's awaits (asyncio's own, in C:
    its task hands it its wake-up as to any future, with no line of Python
    where an exception could cut that). Its settling keeps the wake-up its
    task gave it, for the wait's time-out to call should the wake-up that
    the settling scheduled be lost (wait_on)."""

    __slots__ = ("_wakeups",)


async def wait_on(waiter: Waiter, limit: float | None) -> None:
    """Awaits the waiter until it is settled, or `limit` seconds have passed
    (None: no limit), whichever comes first; the caller then looks at what
    it waited for. The time-out wakes the task itself (the module's text)."""
    if limit is None:
        await waiter
        return
    loop = waiter.get_loop()
    task = asyncio.current_task(loop)
    first = loop.call_later(limit, _expire, waiter, task)
    second = loop.call_later(limit + WAKE_GRACE, _expire, waiter, task)
    try:
        await waiter
    finally:
        first.cancel()
        second.cancel()


async def pause(seconds: float) -> None:
    """asyncio.sleep(seconds), woken as wait_on wakes (its own timer's
    wake-up may be cut as any)."""
    await wait_on(Waiter(loop=asyncio.get_running_loop()), seconds)


def _expire(waiter: Waiter, task: Any) -> None:
    # A wait's timer, on its loop: the waiter settled where nothing has;
    # where it is done and its task still sleeps on it, the task woken a
    # pass later (a wake-up scheduled already runs first).
    if not waiter.done():
        settle(waiter)
    elif getattr(task, "_fut_waiter", None) is waiter:
        waiter.get_loop().call_soon(_kick, waiter, task)


def _kick(waiter: Waiter, task: Any) -> None:
    # The task still sleeps on its done waiter: its wake-up was lost.
    if getattr(task, "_fut_waiter", None) is not waiter or task.done():
        return
    for callback, context in getattr(waiter, "_wakeups", ()):
        if context is None:
            callback(waiter)
        else:
            context.run(callback, waiter)
