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
waker. An asyncio waiter's is (loop, future): the future settled on its own
loop's thread (one `call_soon_threadsafe`), once,
whoever comes first (its own time-out, or the waker).

An asyncio wait's time-out wakes the waiting task itself, not only the
future whose wake-up it guards (`wait_on`): the settling of a future hands
the task's wake-up to asyncio's `call_soon`, Python code where a signal
handler's exception can cut it after the future is done and before the
wake-up is scheduled; the task would then sleep for good on a done
future. So the settling, the waker's and the time-out's alike (`settle`,
in C: binding/common/asyncwake.h, where nothing cuts in before its first
step), keeps the wake-ups it is to schedule, and a cut in their scheduling
hands the loop a look at the task a pass later, behind any wake-up that
was scheduled: a task still asleep on its done future then is woken
there. A wait whose answer came ends a pass after its settling was cut,
and no wait with a limit outlasts it.
"""
from __future__ import annotations

import asyncio
import threading
from typing import Any, Callable, Iterable, MutableSequence

from .native import shared_class

__all__ = ["new_token", "sleep", "take_back", "wake", "wake_all", "settle", "settle_all", "settle_soon",
           "settle_all_soon", "TOKEN", "wait_on", "pause"]

# The settling of the client's asyncio waiters, in C (binding/common/asyncwake.h).
_WAKE: Any = shared_class("async_wake", ("_ordergate", "_quotegate", "_depthgate"), "zephgate's waits")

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


settle: Callable[[asyncio.Future[Any]], None] = _WAKE.settle
"""On the future's loop: settled with None, unless it is done already (its
task woken a pass later should the settling be cut: the module's text)."""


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


async def wait_on(future: asyncio.Future[Any], limit: float | None) -> None:
    """Awaits the future until it is settled, or `limit` seconds have passed
    (None: no limit), whichever comes first; the caller then looks at what
    it waited for. The time-out wakes the task itself (the module's text)."""
    if limit is None:
        await future
        return
    timer = future.get_loop().call_later(limit, settle, future)
    try:
        await future
    finally:
        timer.cancel()


async def pause(seconds: float) -> None:
    """asyncio.sleep(seconds), woken as wait_on wakes (its own timer's
    wake-up may be cut as any)."""
    await wait_on(asyncio.get_running_loop().create_future(), seconds)
