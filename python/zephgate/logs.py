"""The client's loggers, whose records a thread of their own emits.

The client logs on ordinary `logging.Logger`s ("zephgate" and its children,
`logger(name)`), configured as any: `logging.getLogger("zephgate.trader")`
is the same object. A record is made where the client logs, so it keeps the
thread, process and time (`created`) of that place, and a level left off
costs what it always did; then, instead of calling the handlers there, it is
queued. One daemon thread of the process, started with the first record,
takes the records in the order they were queued and handles each as its
logger would have (its filters, its handlers and its parents'). So a
program's handler never runs on a thread a session depends on: one that is
slow delays only the emitting, and one that asks a session something (a
query, an order) is answered like any other thread of the program. A record
made while a handler runs is queued like the others, never emitted inside
it.

An exception that escapes a logger's handling is reported as a handler's
`handleError` reports it, and the emitting goes on. At the interpreter's
exit the records still queued are emitted before logging shuts down, for
EXIT_WAIT seconds at most (a handler that hangs does not hold the exit). A
forked child starts with an empty queue (what the parent had queued is the
parent's to emit) and its own thread.
"""
from __future__ import annotations

import atexit
import logging
import os
import queue
import threading
from typing import Any

__all__ = ["logger", "flush", "EXIT_WAIT"]

EXIT_WAIT = 2.0   # seconds the exit waits for the records still queued


class _Queued(logging.Logger):
    # A logger whose records go to the emitting thread.

    def handle(self, record: logging.LogRecord) -> None:
        _queue.put((self, record))   # (SimpleQueue: safe from a finalizer or a signal handler)
        if _emitter is None:
            _start()


# (logger, record), or (None, event) for a flush: set once all before it are emitted.
_Item = tuple[_Queued | None, Any]

_queue: queue.SimpleQueue[_Item] = queue.SimpleQueue()
_emitter: threading.Thread | None = None
_lock = threading.RLock()
_queued_classes: dict[type[logging.Logger], type[logging.Logger]] = {logging.Logger: _Queued}
_report = logging.Handler()   # (its handleError, for an exception no handler caught)


def logger(name: str) -> logging.Logger:
    """logging.getLogger(name), its records queued for the emitting thread
    from now on (the logger is the program's as before: its level, handlers
    and filters stay)."""
    log = logging.getLogger(name)
    if not isinstance(log, _Queued):
        # The logger may exist already (the program configured it first),
        # of the logger class the program set: it stays that object and
        # that class, with the queuing before it.
        cls = type(log)
        queued = _queued_classes.get(cls)
        if queued is None:
            queued = _queued_classes[cls] = type(cls.__name__, (_Queued, cls), {"__module__": cls.__module__})
        log.__class__ = queued
    return log


def flush(timeout: float) -> bool:
    """Waits until every record queued before the call has been emitted:
    True once so, False at the time-out (or on the emitting thread itself,
    which cannot wait for its own work)."""
    thread = _emitter
    if thread is threading.current_thread():
        return False
    if thread is None and _queue.empty():
        return True
    done = threading.Event()
    _queue.put((None, done))
    if _emitter is None:
        _start()
        if _emitter is None:   # no thread may start now
            return False
    return done.wait(timeout)


def _start() -> None:
    global _emitter
    with _lock:
        if _emitter is not None:
            return
        thread = threading.Thread(target=_emit, args=(_queue,), name="zephgate log", daemon=True)
        # Claimed before it starts: a record made meanwhile on this thread
        # (a finalizer run inside the start) starts no second one.
        _emitter = thread
        try:
            thread.start()
        except RuntimeError:   # no thread now (the interpreter is ending): the next record tries again
            _emitter = None


def _emit(items: queue.SimpleQueue[_Item]) -> None:
    while True:
        _handle(items.get())


def _handle(item: _Item) -> None:
    log, record = item
    if log is None:
        record.set()
        return
    try:
        super(_Queued, log).handle(record)
    except BaseException:   # a handler's fault, never the end of the emitting
        try:
            _report.handleError(record)
        except BaseException:
            pass


def _emit_at_exit() -> None:
    # Registered after logging's own exit function, so it runs before
    # logging shuts its handlers down. Where no thread may start any more
    # (3.12's exit) and none runs, the records are emitted here.
    if flush(EXIT_WAIT):
        return
    if _emitter is not None:
        _spare_busy_handlers()
        return
    while True:
        try:
            item = _queue.get_nowait()
        except queue.Empty:
            return
        _handle(item)


def _spare_busy_handlers() -> None:
    # logging's shutdown takes each handler's lock: one that a handler which
    # hangs holds on the emitting thread would hold the exit for ever. Such
    # a handler is left out of it (the process ends without closing it).
    handlers: list[Any] = getattr(logging, "_handlerList", [])
    for ref in list(handlers):
        lock = getattr(ref(), "lock", None)
        if lock is None:
            continue
        if lock.acquire(False):
            lock.release()
            continue
        try:
            handlers.remove(ref)
        except ValueError:   # let go meanwhile
            pass


def _forked_child() -> None:
    global _queue, _emitter, _lock
    _queue, _emitter, _lock = queue.SimpleQueue(), None, threading.RLock()


atexit.register(_emit_at_exit)
os.register_at_fork(after_in_child=_forked_child)
