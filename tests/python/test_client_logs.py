"""The client's log records, emitted by a thread that does only that
(zephgate.logs): a program's handler that asks the session something, or
that is slow, holds up neither the program's call that logged nor the API's
thread; a record keeps the thread and the time of where it was made; the
records still queued at the program's end, and those a forked child makes,
are emitted."""
import contextlib
import logging
import os
import sys
import textwrap
import threading
import time

import pytest

import waiting
import zephgate.logs
from clientforms import form  # noqa: F401  (the fixture)
from zephgate.trader import Trader

WAIT = waiting.GUARD


@pytest.fixture
def trader(form, exchange, tmp_path):
    session = form.connect(Trader, exchange.address, user="user01", password="pw", flow_path=str(tmp_path))
    yield session
    session.close()


@contextlib.contextmanager
def handling(handler):
    """The handler on the trader's logger at INFO, for the block; what the
    session logged before is emitted first, so the handler sees only what
    comes after."""
    log = logging.getLogger("zephgate.trader")
    assert zephgate.logs.flush(WAIT)
    level = log.level
    log.setLevel(logging.INFO)
    log.addHandler(handler)
    try:
        yield handler
    finally:
        log.removeHandler(handler)
        log.setLevel(level)


def emitted(what):
    if not zephgate.logs.flush(WAIT):
        raise waiting.gave_up(what)


def sent_line(record):
    message = record.getMessage()
    return message.startswith("order ref ") and " sent (request " in message


class Asking(logging.Handler):
    """On the first order's "sent" line: another order and a query of
    positions through the same trader, each outcome kept."""

    def __init__(self, trader):
        super().__init__()
        self.trader, self.outcomes, self.done = trader, [], threading.Event()

    def emit(self, record):
        if self.done.is_set() or not sent_line(record):
            return
        try:
            for call in (lambda: self.trader.insert_order("600000", 200, 10.5, timeout=WAIT),
                         lambda: self.trader.query_position(timeout=WAIT)):
                try:
                    self.outcomes.append(call())
                except Exception as error:   # the outcome the test looks at
                    self.outcomes.append(error)
        finally:
            self.done.set()


def test_a_handler_that_uses_the_session_is_answered(form, trader):
    with handling(Asking(trader)) as asking:
        # The program's order on a thread of its own: one that never returns fails the test.
        ordered = []
        caller = threading.Thread(target=lambda: ordered.append(form.do(trader, "insert_order", "600000", 100, 10.5,
                                                                        timeout=WAIT)), daemon=True)
        caller.start()
        waiting.join(caller, "the program's order, whose line the handler takes")
        waiting.wait_event(asking.done, "the handler's order and query")
    [order] = ordered
    placed, positions = asking.outcomes
    assert (order.sys_id, getattr(placed, "sys_id", placed)) == ("00000001", "00000002")
    assert isinstance(positions, list), positions
    assert [(o.sys_id, o.sent.VolumeTotalOriginal) for o in trader.orders] == [("00000001", 100), ("00000002", 200)]


class Held(logging.Handler):
    """Keeps each record, where and when it was emitted; over the first
    it waits until the test lets it go (a handler as slow as can be)."""

    def __init__(self):
        super().__init__()
        self.kept, self.entered, self.let_go = [], threading.Event(), threading.Event()

    def emit(self, record):
        if not self.entered.is_set():
            self.entered.set()
            self.let_go.wait(WAIT)
        self.kept.append((record, threading.get_ident(), time.time()))


def test_a_slow_handler_holds_up_no_order(form, trader):
    with handling(Held()) as held:
        order = form.do(trader, "insert_order", "600000", 100, 10.5)
        emitted_meanwhile = len(held.kept)
        held.let_go.set()
        emitted("the records held up")
    assert emitted_meanwhile == 0   # the order was answered while its first line was still being emitted
    lines = [record.getMessage() for record, _, _ in held.kept]
    assert lines[0] == "order ref %d sent (request %d): 600000 direction 0, 100 at 10.5" % (
        order.order_ref, order.request_id), lines
    assert "order ref %d answered: number %s" % (order.order_ref, order.sys_id) in lines, lines


def test_a_record_keeps_the_thread_and_the_time_it_was_made_at(form, trader):
    log = logging.getLogger("zephgate.trader")
    with handling(Held()) as held:
        log.info("first")   # the handler waits over it: what follows is made meanwhile
        waiting.wait_event(held.entered, "the first record's emitting")
        before = time.time()
        log.info("the program's")
        order = form.do(trader, "insert_order", "600000", 100, 10.5)
        after = time.time()
        held.let_go.set()
        emitted("the records made meanwhile")
    made = {record.getMessage().split(":")[0]: (record, emitted_at) for record, _, emitted_at in held.kept}
    [emitter] = {thread for _, thread, _ in held.kept}
    program, program_emitted = made["the program's"]
    answer, answer_emitted = made["order ref %d answered" % order.order_ref]
    assert (program.threadName, program.thread) == (threading.current_thread().name, threading.get_ident())
    # The answer's line was made on the API's thread: neither the program's nor the emitter's.
    assert answer.thread not in (emitter, threading.get_ident())
    assert answer.threadName not in (threading.current_thread().name, "zephgate log")
    for record, emitted_at in ((program, program_emitted), (answer, answer_emitted)):
        assert before <= record.created <= after < emitted_at


class Kept(logging.Handler):
    def __init__(self):
        super().__init__()
        self.kept = []

    def emit(self, record):
        self.kept.append((record.getMessage(), threading.current_thread().name, getattr(record, "seen", None)))


class Failing(logging.Handler):
    def emit(self, record):   # (raises out of handle(), as a faulty handler may)
        if record.getMessage() == "first":
            raise ValueError("a handler's fault")


def test_a_handlers_exception_is_reported_and_the_emitting_goes_on(capsys):
    log = zephgate.logs.logger("zephgate.test_faults")
    kept = Kept()
    log.addHandler(Failing())
    log.addHandler(kept)
    try:
        log.warning("first")
        log.warning("second")
        emitted("the records after the fault")
    finally:
        log.handlers.clear()
    assert kept.kept == [("second", "zephgate log", None)]
    err = capsys.readouterr().err
    assert "--- Logging error ---" in err and "ValueError: a handler's fault" in err and "Message: 'first'" in err


class Seeing(logging.Logger):
    def handle(self, record):
        record.seen = threading.current_thread().name
        super().handle(record)


def test_a_logger_the_program_made_first_stays_its_own():
    logging.setLoggerClass(Seeing)
    try:
        made = logging.getLogger("zephgate.test_made_first")
    finally:
        logging.setLoggerClass(logging.Logger)
    kept = Kept()
    made.addHandler(kept)
    made.setLevel(logging.DEBUG)
    log = zephgate.logs.logger("zephgate.test_made_first")
    try:
        log.debug("made here")
        emitted("the record")
    finally:
        log.handlers.clear()
    assert log is made and isinstance(log, Seeing) and log.level == logging.DEBUG
    # Its own handle() runs where the record is emitted, as logging would have run it.
    assert kept.kept == [("made here", "zephgate log", "zephgate log")]


# A program whose handler is slow, so that records are still queued when it
# ends: the session's line of its close is made by the exit itself. A child
# it forks logs once and ends by sys.exit.
EXIT_PROGRAM = textwrap.dedent("""
    import logging, os, sys, time
    from zephgate.trader import Trader

    class Slow(logging.StreamHandler):
        def emit(self, record):
            time.sleep(0.05)
            super().emit(record)

    handler = Slow(sys.stdout)
    handler.setFormatter(logging.Formatter("log %(process)d %(message)s"))
    logging.getLogger().addHandler(handler)
    logging.getLogger("zephgate").setLevel(logging.INFO)
    trader = Trader.connect(sys.argv[1], user="user01", password="pw", flow_path=sys.argv[2],
                            connect_timeout=float(sys.argv[3]), timeout=float(sys.argv[3]))
    order = trader.insert_order("600000", 100, 10.5)
    print("order", order.sys_id, flush=True)
    if sys.argv[4] == "fork":
        pid = os.fork()
        if pid == 0:
            logging.getLogger("zephgate.trader").info("child %d", os.getpid())
            sys.exit(0)
        print("child", pid, os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
    """)
# ThreadSanitizer's runtime, preloaded into the interpreter of the sanitizer
# tree's tests, halts a child forked from a process with threads at its
# first report there: the fork is left to the other trees.
FORKS = "libtsan" not in os.environ.get("LD_PRELOAD", "")


def test_the_records_queued_at_the_end_are_emitted(exchange, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code, out, err = waiting.run_program([sys.executable, "-c", EXIT_PROGRAM, exchange.address, str(tmp_path),
                                          str(WAIT), "fork" if FORKS else "no fork"],
                                         "a program that ends with records queued", env=env)
    assert code == 0 and "Traceback" not in err, (out, err)
    said = [line.split(" ", 1) for line in out.splitlines() if not line.startswith("log ")]
    assert [word for word, _ in said] == (["order", "child"] if FORKS else ["order"]), out
    child, status = said[1][1].split() if FORKS else ("", "0")
    logged = [line.split(" ", 2)[1:] for line in out.splitlines() if line.startswith("log ")]
    parent = {pid for pid, _ in logged} - {child}
    assert status == "0" and [message for pid, message in logged if pid == child] == (
        ["child " + child] if FORKS else []), out
    lines = [message for pid, message in logged if pid in parent]
    assert any(line.startswith("order ref 1 sent (request ") for line in lines), out
    assert lines[-1] == "closed", out
