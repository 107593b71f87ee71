"""Waking an asyncio waiter from another thread: its future settled on its
own event loop's thread (one `call_soon_threadsafe`), once, whoever comes
first (the waiter's own time-out, or the owner's wake-up)."""
from __future__ import annotations

import asyncio
from typing import Any, Iterable

__all__ = ["settle", "settle_all", "settle_soon", "settle_all_soon"]


def settle(future: asyncio.Future[Any]) -> None:
    """On the future's loop: settled with None, unless it is done already."""
    if not future.done():
        future.set_result(None)


def settle_all(futures: Iterable[asyncio.Future[Any]]) -> None:
    """On the futures' loop: each settled as by settle."""
    for future in futures:
        if not future.done():
            future.set_result(None)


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
        try:
            loop.call_soon_threadsafe(settle, future)
        except RuntimeError:
            pass
