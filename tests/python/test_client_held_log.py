"""A program's logging handler (or a finalizer) that stays on the client's
log thread: on a record of an order's way (sent, answered, filled), of a
drop, of a login again or of a session's close, it sleeps, waits on an
order (of the session that logged, or of another, with a limit or
without) or never returns. Nothing of a session waits for it: close()
keeps its bound, every wait on the closed session's orders ends
(SessionClosed), the closed session's threads end, another session
answers meanwhile, and a handler's wait on an order of the session being
closed ends with that close. At the program's end a handler that never
returns, on a queued record or on one made on a program's thread, and a
finalizer that waits on the log thread, are given a bound, and the
records they hold back are said on standard error. The rule checks are on
(as in every test): a session's thread that took a lock fails the test."""
import gc
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import waiting
import zephgate.logs
from front.exchange import Exchange
from zephgate.client import CLOSE_TIMEOUT, SessionClosed
from zephgate.owner import own_threads
from zephgate.trader import Direction, Trader

GUARD = waiting.GUARD
# The longest a close may take here: its logout's answer, which comes at
# once from the local front, or its logout's time-out where a loaded
# machine (a sanitizer's tree beside other tests) answers later; a close
# held by the log thread waits out its slack as well (CLOSE_TIMEOUT and
# CLOSE_SLACK, 7 s).
CLOSE_BOUND = CLOSE_TIMEOUT + 1.0
# How soon a wait on a closed session's order ends once the close returned.
ENDED_BOUND = 1.0


def trader(exchange, tmp_path, name):
    folder = tmp_path / name
    folder.mkdir()
    return Trader.connect(exchange.address, user="user01", password="pw", flow_path=str(folder) + "/",
                          connect_timeout=GUARD, timeout=GUARD)


def live_order(session):
    """An order of the session that stays live (half of it trades at once)."""
    order = session.insert_order("600000", 100, 10.5, Direction.Buy)
    order.wait("accepted", timeout=GUARD)
    assert not order.done
    return order


class Staying(logging.Handler):
    """On the first record of the log thread whose message holds `marker`,
    runs stay() there (its outcome kept: what it returned or raised); every
    other record passes."""

    def __init__(self, marker, stay):
        super().__init__()
        self.marker, self.stay = marker, stay
        self.entered, self.outcome = threading.Event(), []

    def emit(self, record):
        if self.entered.is_set() or threading.current_thread().name != "zephgate log" or \
                self.marker not in record.getMessage():
            return
        self.entered.set()
        try:
            self.outcome.append(self.stay())
        except BaseException as error:   # noqa: BLE001 - how the stay ended is the verdict
            self.outcome.append(error)


# What a handler does on its record: (name, stay(own order, other's order, let go), its own
# session's close ends it).
STAYS = [
    ("sleeps until let go", lambda own, other, let_go: let_go.wait(GUARD), False),
    ("waits on an order of its session", lambda own, other, let_go: own.wait(), True),
    ("waits on an order of its session with a limit", lambda own, other, let_go: own.wait(timeout=GUARD), True),
    ("waits on an order of another session", lambda own, other, let_go: other.wait(), False),
    ("waits on an order of another session with a limit",
     lambda own, other, let_go: other.wait(timeout=GUARD), False),
]
# The record it stays on, by a part of its message, and what makes it.
RECORDS = ["sent", "answered", "filled", "a drop", "a login again", "closed"]
MARKERS = {"sent": " sent (request ", "answered": " answered: number ", "filled": " filled ",
           "a drop": "connection lost", "a login again": "logged in again", "closed": "closed"}


def make_record(kind, exchange, session):
    if kind in ("sent", "answered", "filled"):
        session.insert_order("600036", 200, 9.5, Direction.Sell)   # (half trades at once: its fill)
    elif kind == "a drop":
        exchange.die()
    elif kind == "a login again":
        exchange.die()
        exchange.revive()
    elif kind == "closed":
        session.close()


@pytest.mark.parametrize("record", RECORDS)
@pytest.mark.parametrize("stay, ends_with_close", [row[1:] for row in STAYS], ids=[row[0] for row in STAYS])
def test_a_handler_that_stays_on_the_log_thread_holds_no_session_back(tmp_path, stay, ends_with_close, record):
    # The session that logs stands on its own exchange, so that a drop is
    # its own; the other session on another.
    with Exchange() as own_exchange, Exchange() as other_exchange:
        own = trader(own_exchange, tmp_path, "own")
        other = trader(other_exchange, tmp_path, "other")
        own_order, other_order = live_order(own), live_order(other)
        assert zephgate.logs.flush(GUARD)
        let_go = threading.Event()
        handler = Staying(MARKERS[record], lambda: stay(own_order, other_order, let_go))
        log = logging.getLogger("zephgate")
        level = log.level
        log.setLevel(logging.INFO)
        log.addHandler(handler)
        waiter = None
        try:
            make_record(record, own_exchange, own)
            waiting.wait_event(handler.entered, "the handler on the %s record" % record)
            # A program's thread waits on the order without a limit.
            ended = []
            waiter = threading.Thread(target=lambda: ended.append(_outcome(own_order.wait)), daemon=True)
            waiter.start()
            # The log thread is held: the other session answers, the session
            # that logged closes within its bound.
            assert isinstance(other.query_position(timeout=GUARD), list)
            started = time.monotonic()
            own.close()
            took = time.monotonic() - started
            assert took < CLOSE_BOUND, "close() took %.2f s with the log thread held" % took
            waiting.join(waiter, "the program's wait on the closed session's order", ENDED_BOUND)
            assert [type(outcome) for outcome in ended] == [SessionClosed]
            waiting.wait_until(lambda: len(own_threads()) == 1, "the closed session's own thread to end")
            if ends_with_close:
                waiting.wait_until(lambda: handler.outcome, "the handler's wait to end with the close",
                                   ENDED_BOUND)
                assert [type(outcome) for outcome in handler.outcome] == [SessionClosed]
            else:
                assert not handler.outcome
            assert isinstance(other.query_position(timeout=GUARD), list)
        finally:
            let_go.set()
            own_exchange.revive()
            other.close()
            own.close()
            waiting.join(waiter, "the program's wait") if waiter is not None else None
            assert zephgate.logs.flush(GUARD)
            log.removeHandler(handler)
            log.setLevel(level)


def _outcome(call):
    try:
        return call()
    except BaseException as error:   # noqa: BLE001 - the outcome is the verdict
        return error


class _Waits:
    """Collected on the log thread, its finalizer waits until let go."""
    let_go = threading.Event()
    entered = threading.Event()

    def __init__(self):
        self.cycle = self

    def __del__(self):
        _Waits.entered.set()
        _Waits.let_go.wait(GUARD)


class _Collecting(logging.Filter):
    """Once, on the log thread: a collection there, which finds a _Waits."""

    def __init__(self):
        super().__init__()
        self.done = False

    def filter(self, record):
        if not self.done and threading.current_thread().name == "zephgate log":
            self.done = True
            _Waits()
            gc.collect()
        return True


def test_a_finalizer_that_waits_on_the_log_thread_holds_no_session_back(exchange, tmp_path):
    session = trader(exchange, tmp_path, "own")
    other = trader(exchange, tmp_path, "other")
    order = live_order(session)
    log = logging.getLogger("zephgate.trader")   # (a logger's filters see its own records)
    level = log.level
    collecting = _Collecting()
    log.setLevel(logging.INFO)
    log.addFilter(collecting)
    try:
        session.insert_order("600036", 200, 9.5, Direction.Sell)
        waiting.wait_event(_Waits.entered, "the finalizer on the log thread")
        assert isinstance(other.query_position(timeout=GUARD), list)
        started = time.monotonic()
        session.close()
        assert time.monotonic() - started < CLOSE_BOUND
        with pytest.raises(SessionClosed):
            order.wait(timeout=ENDED_BOUND)
    finally:
        _Waits.let_go.set()
        other.close()
        session.close()
        assert zephgate.logs.flush(GUARD)
        log.removeFilter(collecting)
        log.setLevel(level)


# A program whose handler, or a finalizer on the log thread, never returns
# (sys.argv[2]); its main thread prints "main done" and ends. Its end is
# bounded, and says what was held back.
STUCK_AT_EXIT = textwrap.dedent("""
    import gc, logging, sys, threading, time
    from zephgate.trader import Direction, Trader

    where = sys.argv[2]

    class Stuck(logging.Handler):
        def emit(self, record):
            if where == "a queued record" and record.getMessage() == "closed" or \\
                    where == "a record made in place" and record.getMessage() == "in place":
                threading.Event().wait()

    class Waits:
        def __init__(self):
            self.cycle = self
        def __del__(self):
            threading.Event().wait()

    class Collecting(logging.Filter):
        def filter(self, record):
            if where == "a finalizer" and threading.current_thread().name == "zephgate log":
                self.filter = lambda record: True
                Waits()
                gc.collect()
            return True

    log = logging.getLogger("zephgate")
    log.setLevel(logging.INFO)
    log.addHandler(Stuck())
    logging.getLogger("zephgate.trader").addFilter(Collecting())
    trader = Trader.connect(sys.argv[1], user="user01", password="pw", flow_path=sys.argv[3])
    trader.insert_order("600000", 100, 10.5, Direction.Buy).wait("accepted")
    if where == "a record made in place":
        threading.Thread(target=logging.getLogger("zephgate.trader").warning, args=("in place",),
                         daemon=True).start()
        time.sleep(0.2)
    print("main done", flush=True)
    """)
# Where it stays, and the line its end says.
ENDS = [
    ("a queued record", "log records not emitted at exit: handler <Stuck (NOTSET)> did not return"),
    ("a record made in place", "log records not emitted at exit: handler <Stuck (NOTSET)> did not return"),
    ("a finalizer", "log records not emitted at exit: the log thread did not return from filter (<string>:"),
]
# The end's bound: the close of the session, the log thread's bound for one
# record, the handlers' bound, and the interpreter's own end.
END_BOUND = CLOSE_TIMEOUT + 2 * zephgate.logs.EXIT_WAIT + 4.0


@pytest.mark.parametrize("where, said", ENDS, ids=[row[0] for row in ENDS])
def test_a_handler_or_finalizer_that_never_returns_holds_the_end_for_its_bound_only(exchange, tmp_path, where,
                                                                                    said):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    program = subprocess.Popen([sys.executable, "-c", STUCK_AT_EXIT, exchange.address, where, str(tmp_path) + "/"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        done = waiting.wait_until(program.stdout.readline, "the program's main thread to end")
        started = time.monotonic()
        try:
            code = program.wait(2 * END_BOUND)
        except subprocess.TimeoutExpired:
            code = None
        took = time.monotonic() - started
    finally:
        program.kill()
        out, err = program.communicate()
    assert done.startswith("main done"), (done, out, err)
    assert code is not None and took < END_BOUND, "the end took %.1f s%s: %s" % (
        took, "" if code is not None else " and had not come", err)
    assert code == 0 and "Traceback" not in err, (out, err)
    lines = [line for line in err.splitlines() if line.startswith("zephgate: ")]
    assert len(lines) == 1 and said in lines[0], err
