"""The client's loggers: a record made on a program's thread is emitted
there; one made on a session's own thread is handed to a thread that only
emits records.

The client logs on ordinary `logging.Logger`s ("zephgate" and its children,
`logger(name)`), configured as any: `logging.getLogger("zephgate.trader")`
is the same object. A record is made where the client logs, so it keeps the
thread, process and time (`created`) of that place, and a level left off
costs what it always did. Then:

- on a program's thread (one that holds nothing of a session's), logging
  handles it there as usual: the handlers, filters and context variables
  are those the program has at that moment (a handler attached for a block
  gets what the client logged in it);
- on a session's own thread (`owner.inside()`: an API thread in a callback,
  the session's own thread from its first line to its last, the session's
  end and its "closed" among them, a thread in a send's step), it is
  queued, and one daemon thread of the process, the emitting thread, takes
  the records in the order they were queued and handles each as its logger
  would have (its filters, its handlers and its parents'). So a program's
  handler never runs on a thread a session depends on, and nothing of a
  session waits for the emitting thread: a handler (or a finalizer the
  collector runs there) that is slow, waits on an order of any session, or
  never returns holds back only the records queued after it; one that asks
  a session something (a query, an order) is answered like any other
  thread of the program. Nothing there takes a lock another thread may
  hold: not logging's (the level of a logger is worked out without it), not
  the queue's, not a thread's start (the session's threads are known to
  threading before they are a session's: a record finds its thread without
  threading's lock).

Each record is emitted once, and a thread's records in the order it made
them: a program's thread whose records made earlier (in a session's work)
still wait in the queue queues its next ones behind them.

The emitting thread is started on a program's thread: by `start()`, which
a session calls as it connects, or else by the first record a program's
thread queues, a `flush` or the next record made on a program's thread
after a session's thread found none running (a forked child's first). A
session's thread never starts it: what it logs meanwhile waits in the queue.

`flush(timeout)` waits until every record queued before it is emitted: a
test reading its capture, a program that must have its records out before
it goes on. An exception that escapes a logger's handling on the emitting
thread is reported as a handler's `handleError` reports it, and the
emitting goes on.

At the interpreter's exit every record still queued is emitted before
logging shuts down, however many: the exit waits as long as records are
being emitted. Only a handler that stays EXIT_WAIT seconds on one record is
given up, on the emitting thread or on any other (a record emitted in
place on a program's thread, whose handler's lock logging's shutdown would
wait for): the records it holds back (those queued behind it, one per
thread that stands in it) are counted and said once on standard error
("zephgate: N log records not emitted at exit: handler H did not return"),
and that handler is left out of logging's shutdown; an emitting thread
held elsewhere (a filter, a finalizer) is said with the records behind it
("... the log thread did not return from F"). Where no thread may start
any more (the exit of 3.12 and later) and none runs, the exit emits the
queue itself, without that bound (a session starts the emitting thread as
it connects, so that is rare). A forked
child starts with an empty queue (what the parent had queued is the
parent's to emit).
"""
from __future__ import annotations

import atexit
import itertools
import logging
import queue
import sys
import threading
import time
import types
from typing import Any, Callable

from . import owner as _owner
from .forking import in_child
from .waits import new_token, sleep, wake

__all__ = ["logger", "start", "flush", "EXIT_WAIT"]

EXIT_WAIT = 2.0   # seconds the exit gives one record's handling before it gives the handler up

_inside = _owner.Owner.inside   # (owner.inside(), in C)
_for_good = _owner.Owner.session_thread   # (a session's thread by what it is, in C)
_get_ident = threading.get_ident


class _Queued(logging.Logger):
    # A logger whose records made on a session's thread go to the emitting thread.

    def isEnabledFor(self, level: int) -> bool:
        if self.disabled:
            return False
        cache: dict[int, bool] = self._cache  # type: ignore[attr-defined]   # (logging's cache of answers)
        try:
            return cache[level]
        except KeyError:
            if not _inside():
                return super().isEnabledFor(level)   # (cached, under logging's lock)
        # The same answer without logging's lock, which another thread may
        # hold. A level set (or logging.disable) changes the levels, then
        # empties the caches: an answer stored after an emptying that came
        # between its working out and its storing is worked out again, and
        # taken back if it differs.
        enabled = self.manager.disable < level and level >= self.getEffectiveLevel()
        cache[level] = enabled
        if (self.manager.disable < level and level >= self.getEffectiveLevel()) != enabled:
            cache.pop(level, None)
        return enabled

    def handle(self, record: logging.LogRecord) -> None:
        # Queued on a session's thread: one step each (a SimpleQueue's put, a
        # dict's item set), no lock taken; safe from a finalizer or a signal
        # handler.
        if _for_good():   # (an API thread, a session's own: a session's for good)
            _queue.put((self, record, 0, 0))
            if _emitter is None:
                _strand()
            return
        if _inside():
            # A program's thread, in a session's work for now: what it makes
            # after it comes behind this.
            ident, number = _get_ident(), next(_numbers)
            _queued_last[ident] = number
            _queue.put((self, record, ident, number))
            if _emitter is None:
                _strand()
            return
        if _stranded:
            _start()
        ident = _get_ident()
        if _queued_last:
            last = _queued_last.get(ident)
            if last is not None and last != _emitted_last.get(ident):
                _hand(self, record, ident)   # behind this thread's records still queued
                return
        super().handle(record)


# (logger, record, the ident of the program's thread that made it and the
# record's number, or 0, 0 for a session's thread), or (None, token, 0, 0)
# for a flush: its token woken once all before it are emitted.
_Item = tuple[_Queued | None, Any, int, int]

_queue: queue.SimpleQueue[_Item] = queue.SimpleQueue()
# The number of the last record each program's thread queued (written by
# that thread only), and of the last of each thread's that the emitting
# thread emitted (written by the emitting thread only): a thread with records
# still queued is one whose two differ. (Numbers, not the records: a record
# and what it names are not kept once emitted.)
_numbers = itertools.count(1)
_queued_last: dict[int, int] = {}
_emitted_last: dict[int, int] = {}
_emitter: threading.Thread | None = None
_stranded = False   # a session's thread queued with no emitting thread running
_lock = threading.RLock()
_queued_classes: dict[type[logging.Logger], type[logging.Logger]] = {logging.Logger: _Queued}
_report = logging.Handler()   # (its handleError, for an exception no handler caught)


def logger(name: str) -> logging.Logger:
    """logging.getLogger(name), its records made on a session's thread
    queued for the emitting thread from now on (the logger is the program's
    as before: its level, handlers and filters stay)."""
    log = logging.getLogger(name)
    if not isinstance(log, _Queued):
        # The logger may exist already (the program configured it first),
        # of the logger class the program set: it stays that object and
        # that class, with the queuing before it. A class with a level test
        # of its own keeps it.
        cls = type(log)
        queued = _queued_classes.get(cls)
        if queued is None:
            members: dict[str, Any] = {"__module__": cls.__module__}
            if cls.isEnabledFor is not logging.Logger.isEnabledFor:
                members["isEnabledFor"] = cls.isEnabledFor
            queued = _queued_classes[cls] = type(cls.__name__, (_Queued, cls), members)
        log.__class__ = queued
    return log


def start() -> None:
    """Starts the emitting thread where none runs (once: a later call does
    nothing). A session calls it on the program's thread as it connects; on
    a session's own thread it does nothing."""
    if _emitter is None and not _inside():
        _start()


def flush(timeout: float | None) -> bool:
    """Waits until every record queued before the call has been emitted:
    True once so, False at the time-out, and at once on the emitting thread
    itself or a session's own thread (neither may wait for that)."""
    thread = _emitter
    if _inside() or (thread is not None and thread.ident == _get_ident()):
        return False
    if thread is None:
        if _queue.empty():
            return True
        _start()
        if _emitter is None:   # no thread may start now
            return False
    token = new_token()
    _queue.put((None, token, 0, 0))
    return sleep(token, None if timeout is None else max(timeout, 0.0))


def _hand(log: _Queued, record: logging.LogRecord, ident: int) -> None:
    # A program's thread's record queued behind its own still queued.
    number = next(_numbers)
    _queued_last[ident] = number
    _queue.put((log, record, ident, number))
    if _emitter is None:
        _start()


def _strand() -> None:
    # Queued on a session's thread with no emitting thread, which may not
    # be started there: the next program's thread that logs or flushes
    # starts it.
    global _stranded
    _stranded = True


def _start() -> None:
    global _emitter, _stranded
    with _lock:
        _stranded = False
        if _emitter is not None:
            return
        thread = threading.Thread(target=_emit, args=(_queue,), name="zephgate log", daemon=True)
        # Claimed before it starts: a record made meanwhile on this thread
        # (a finalizer run inside the start) starts no second one.
        _emitter = thread
        try:
            thread.start()
        except BaseException as error:
            # Not started (no thread now: the interpreter is ending; or a
            # handler's exception cut threading's start before it made the
            # thread): no claim stays, and the next record, flush or session
            # starts it. A thread that was made marks itself started at once.
            if not thread._started.wait(0.1):  # type: ignore[attr-defined]
                _emitter, _stranded = None, True
            if not isinstance(error, RuntimeError):
                raise


def _emit(items: queue.SimpleQueue[_Item]) -> None:
    _emit_from(items.get)


def _emit_from(get: Callable[[], _Item]) -> None:
    # Emits what get() gives, each record handed to its logger in this loop
    # (no call more per record), until get() raises queue.Empty: the exit's
    # own emitting (the emitting thread's blocking get never does).
    while True:
        try:
            log, record, ident, number = get()
        except queue.Empty:
            return
        if log is None:
            wake(record)
            continue
        try:
            super(_Queued, log).handle(record)
        except BaseException:   # a handler's fault, never the end of the emitting
            try:
                _report.handleError(record)
            except BaseException:
                pass
        del log, record   # (not kept until the next)
        if ident:
            _emitted_last[ident] = number


def _emit_at_exit() -> None:
    # Registered after logging's own exit function, so it runs before
    # logging shuts its handlers down.
    hung: tuple[Any, int] | None = None   # where the emitting thread stays, and the records it holds back
    if _emitter is None and not _queue.empty():
        _start()
        if _emitter is None:   # no thread may start (3.12's exit): emitted here
            _emit_here()
    if _emitter is not None:
        token = new_token()
        _queue.put((None, token, 0, 0))
        waiting = _queue.qsize()
        while not sleep(token, EXIT_WAIT):
            if _queue.qsize() < waiting:   # still emitting: the next record has its bound too
                waiting = _queue.qsize()
                continue
            hung = (_held_in(), 1 + _drop_queued())   # the record in hand, and those behind it
            break
    _spare_hung(hung)


def _emit_here() -> None:
    _emit_from(_queue.get_nowait)


def _drop_queued() -> int:
    # The records still queued taken out (a flush's token woken): their count.
    dropped = 0
    while True:
        try:
            log, record, _, _ = _queue.get_nowait()
        except queue.Empty:
            return dropped
        if log is None:
            wake(record)
        else:
            dropped += 1


def _stack(ident: int | None) -> list[types.FrameType]:
    # A thread's frames, outermost first (another thread's stack, read from
    # this one: whatever is found there that is no frame ends the walk).
    frame = sys._current_frames().get(ident) if ident else None
    stack = []
    while isinstance(frame, types.FrameType):
        stack.append(frame)
        frame = frame.f_back
    stack.reverse()
    return stack


def _held_in() -> Any:
    # Where the emitting thread stays: the handler it stands in (the
    # outermost on its stack, the one its logger called), else the first
    # frame of its record's handling that is not logging's (a filter of the
    # program's, a finalizer the collector runs there), else the logger.
    thread = _emitter
    stack = _stack(thread.ident if thread is not None else None)
    logger_seen: Any = None
    foreign: Any = None
    for frame in stack:
        if frame.f_code is _emit_from.__code__:
            logger_seen = frame.f_locals.get("log")
            continue
        if logger_seen is None:
            continue
        if isinstance(frame.f_locals.get("self"), logging.Handler):
            return frame.f_locals["self"]
        if foreign is None and frame.f_globals.get("__name__") not in ("logging", __name__):
            foreign = frame
    return foreign if foreign is not None else logger_seen


def _spare_hung(hung: tuple[Any, int] | None) -> None:
    # logging's shutdown takes each handler's lock: one that a handler which
    # stays on a record holds (on the emitting thread, or on any other where
    # a record was emitted in place) would hold the exit for ever. Such a
    # handler, its lock still held after EXIT_WAIT, is left out of it (the
    # process ends without closing it), and said once on standard error with
    # the records it holds back: those queued behind it, and one per thread
    # that stands in it. A log thread held elsewhere (a finalizer that waits)
    # is said with the records queued behind it.
    deadline = time.monotonic() + EXIT_WAIT
    handlers: list[Any] = getattr(logging, "_handlerList", [])
    held = hung[0] if hung is not None else None
    told = False
    for ref in list(handlers):
        handler = ref()
        if handler is None:
            continue
        lock = getattr(handler, "lock", None)
        # (The one the emitting thread stays in has had its bound already.)
        if lock is None or lock.acquire(handler is not held, max(0.0, deadline - time.monotonic())
                                        if handler is not held else -1):
            if lock is not None:
                lock.release()
            if handler is not held:
                continue
        left = _standing_in(handler) + (hung[1] - 1 if hung is not None and handler is held else 0)
        _say("%d log records not emitted at exit: handler %s did not return" % (left, _shown(handler)))
        told = told or handler is held
        try:
            handlers.remove(ref)
        except ValueError:   # let go meanwhile
            pass
    if hung is not None and not told:
        _say("%d log records not emitted at exit: the log thread did not return from %s" % (hung[1], _shown(held)))


def _standing_in(handler: Any) -> int:
    # The threads whose stacks stand in the handler (each holds a record).
    count = 0
    for ident in list(sys._current_frames()):
        if ident != _get_ident() and any(frame.f_locals.get("self") is handler for frame in _stack(ident)):
            count += 1
    return count


def _say(text: str) -> None:
    try:
        sys.stderr.write("zephgate: %s\n" % text)
        sys.stderr.flush()
    except Exception:   # no standard error to say it on
        pass


def _shown(thing: Any) -> str:
    # logging's own repr (the handler's class, its stream or file, its
    # level), else the class's name, a frame's function and place: no
    # program code runs here.
    if isinstance(thing, types.FrameType):
        return "%s (%s:%d)" % (thing.f_code.co_name, thing.f_code.co_filename, thing.f_lineno)
    if thing is None:
        return "unknown"
    if getattr(type(thing).__repr__, "__module__", None) in ("logging", "logging.handlers"):
        try:
            return repr(thing)
        except Exception:
            pass
    return type(thing).__qualname__


def _forked_child() -> None:
    global _queue, _emitter, _lock, _queued_last, _emitted_last, _stranded
    _queue, _emitter, _lock = queue.SimpleQueue(), None, threading.RLock()
    _queued_last, _emitted_last, _stranded = {}, {}, False


atexit.register(_emit_at_exit)
in_child(lambda: [_forked_child])
