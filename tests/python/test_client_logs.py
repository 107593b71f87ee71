"""The client's log records (zephgate.logs): one made on a program's thread
is emitted there, as logging emits any (the handlers, filters and context
of that moment); one made on a session's own thread is handed to a thread
that only emits them, keeping the thread and the time it was made at, so
that a program's handler that asks the session something, or that is slow,
holds up neither the program's call nor the API's thread; nothing on a
session's thread waits for logging's lock; each thread's records keep
their order; the records still queued at the program's end are all
emitted, and a handler that hangs there is given up and said."""
import contextlib
import contextvars
import gc
import logging
import os
import sys
import textwrap
import threading
import time
import weakref

import pytest

import bytecodes
import waiting
import zephgate.logs
from clientforms import form  # noqa: F401  (the fixture)
from zephgate.owner import Owner, start
from zephgate.trader import Direction, Trader
from zephgate.waits import new_token, sleep, wake

WAIT = waiting.GUARD
MAIN = threading.current_thread().name


@pytest.fixture
def trader(form, exchange, tmp_path):
    session = form.connect(Trader, exchange.address, user="user01", password="pw", flow_path=str(tmp_path))
    yield session
    session.close()


@pytest.fixture
def session():
    """A session's owner serving on its own thread: a session's own thread."""
    owner = Owner()
    assert start(owner.serve, "test session")
    zephgate.logs.start()
    yield owner
    owner.stop()
    waiting.wait_until(lambda: owner.ended, "the session's thread to end")


def on_session_thread(owner, function, *args):
    """function(*args) run on the owner's thread: what it returned (what it
    raised, raised here)."""
    outcome = []
    token = new_token()

    def run():
        try:
            outcome.append((True, function(*args)))
        except BaseException as error:   # (raised again on the test's thread)
            outcome.append((False, error))
        finally:
            wake(token)
    assert owner.hand(run)
    if not sleep(token, WAIT):
        raise waiting.gave_up("the session's thread to run %r" % (function,))
    [(returned, value)] = outcome
    if not returned:
        raise value
    return value


@contextlib.contextmanager
def handling(handler, name="zephgate.trader", level=logging.INFO):
    """The handler on the logger at the level, for the block; what was
    queued before is emitted first, so the handler sees only what comes
    after."""
    log = zephgate.logs.logger(name)
    assert zephgate.logs.flush(WAIT)
    previous = log.level
    log.setLevel(level)
    log.addHandler(handler)
    try:
        yield handler
    finally:
        log.removeHandler(handler)
        log.setLevel(previous)


def emitted(what):
    if not zephgate.logs.flush(WAIT):
        raise waiting.gave_up(what)


class Kept(logging.Handler):
    """Each record's message and the thread that emitted it."""

    def __init__(self):
        super().__init__()
        self.kept = []

    def emit(self, record):
        self.kept.append((record.getMessage(), threading.current_thread().name))


class Held(logging.Handler):
    """Keeps each record, where and when it was emitted; over the first
    the log thread emits it waits until the test lets it go (a handler as
    slow as can be)."""

    def __init__(self):
        super().__init__()
        self.kept, self.entered, self.let_go = [], threading.Event(), threading.Event()

    def emit(self, record):
        if not self.entered.is_set() and threading.current_thread().name == "zephgate log":
            self.entered.set()
            self.let_go.wait(WAIT)
        self.kept.append((record, threading.current_thread().name, time.time()))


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
            for call in (lambda: self.trader.insert_order("600000", 200, 10.5, Direction.Buy, timeout=WAIT),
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
                                                                        Direction.Buy, timeout=WAIT)), daemon=True)
        caller.start()
        waiting.join(caller, "the program's order, whose line the handler takes")
        waiting.wait_event(asking.done, "the handler's order and query")
    [order] = ordered
    placed, positions = asking.outcomes
    assert (order.sys_id, getattr(placed, "sys_id", placed)) == ("00000001", "00000002")
    assert isinstance(positions, list), positions
    assert [(o.sys_id, o.sent.VolumeTotalOriginal) for o in trader.orders] == [("00000001", 100), ("00000002", 200)]


def test_a_slow_handler_holds_up_no_order(form, trader):
    with handling(Held()) as held:
        order = form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy)
        emitted_meanwhile = len(held.kept)
        held.let_go.set()
        emitted("the records held up")
    assert emitted_meanwhile == 0   # the order was answered while its first line was still being emitted
    lines = [record.getMessage() for record, _, _ in held.kept]
    assert lines[0] == "order ref %d sent (request %d): 600000 direction 0, 100 at 10.5" % (
        order.order_ref, order.request_id), lines
    assert "order ref %d answered: number %s" % (order.order_ref, order.sys_id) in lines, lines


@contextlib.contextmanager
def emitting_held(owner, log):
    """The emitting thread held up over a record the session's thread made,
    for the block."""
    with handling(Held(), log.name, logging.DEBUG) as held:
        on_session_thread(owner, log.warning, "the session's first")
        waiting.wait_event(held.entered, "the emitting of the session's first record")
        try:
            yield held
        finally:
            held.let_go.set()
        emitted("what the session's thread made")


def test_a_handler_attached_for_a_block_gets_every_record_made_in_it_on_the_programs_thread(session):
    log = zephgate.logs.logger("zephgate.test_block")
    block = Kept()
    with emitting_held(session, zephgate.logs.logger("zephgate.test_held")):
        # The records of the block are emitted here, not behind the one held up.
        log.addHandler(block)
        try:
            for n in range(4):
                log.warning("in the block %d", n)
        finally:
            log.removeHandler(block)
    assert block.kept == [("in the block %d" % n, MAIN) for n in range(4)]


REQUEST = contextvars.ContextVar("REQUEST", default=None)


class Context(logging.Filter):
    def __init__(self):
        super().__init__()
        self.seen = []

    def filter(self, record):
        self.seen.append((record.getMessage(), REQUEST.get()))
        return True


def test_a_filter_sees_the_context_of_the_program_that_logged(session):
    log = zephgate.logs.logger("zephgate.test_context")
    context = Context()
    log.addFilter(context)

    def logged(request):
        REQUEST.set(request)
        log.warning("for %s", request)
    try:
        contextvars.copy_context().run(logged, "request 7")
        contextvars.copy_context().run(logged, "request 8")
    finally:
        log.removeFilter(context)
    assert context.seen == [("for request 7", "request 7"), ("for request 8", "request 8")]


def test_a_record_made_on_the_sessions_thread_keeps_its_thread_and_time_and_is_emitted_by_the_log_thread(session):
    log = zephgate.logs.logger("zephgate.test_made_there")
    with emitting_held(session, log) as held:
        before = time.time()
        made_on = on_session_thread(session, lambda: (log.info("made there"), threading.get_ident())[1])
        after = time.time()
    [(record, emitter, emitted_at)] = [kept for kept in held.kept if kept[0].getMessage() == "made there"]
    assert (record.thread, record.threadName, emitter) == (made_on, "test session", "zephgate log")
    assert before <= record.created <= after < emitted_at


def test_a_record_made_on_an_api_thread_keeps_its_thread_and_time_and_is_emitted_by_the_log_thread(form, trader):
    log = logging.getLogger("zephgate.trader")
    with handling(Held()) as held:
        before = time.time()
        log.info("the program's")
        order = form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy)
        waiting.wait_event(held.entered, "the first of the session's records")
        after = time.time()
        held.let_go.set()
        emitted("the records made meanwhile")
    made = {record.getMessage().split(":")[0]: (record, emitter, at) for record, emitter, at in held.kept}
    program, program_emitter, _ = made["the program's"]
    answer, answer_emitter, answer_emitted = made["order ref %d answered" % order.order_ref]
    assert (program.thread, program.threadName, program_emitter) == (threading.get_ident(), MAIN, MAIN)
    # The answer's line was made on the API's thread and emitted by the log thread.
    assert answer.thread != threading.get_ident() and answer.threadName not in (MAIN, "zephgate log")
    assert answer_emitter == "zephgate log"
    assert before <= program.created <= answer.created <= after < answer_emitted


def test_a_threads_records_keep_their_order_when_it_leaves_a_sessions_work(session):
    # A program's thread that ran a session's work (a callback's, taken
    # while the token was free) made a record there, queued: its next record,
    # made outside, comes after it.
    log = zephgate.logs.logger("zephgate.test_order")
    with emitting_held(session, log) as held:
        assert session.run(log.info, "made in the session's work")
        log.info("made after it")
    lines = [(record.getMessage(), record.thread) for record, _, _ in held.kept]
    assert lines[1:] == [("made in the session's work", threading.get_ident()),
                         ("made after it", threading.get_ident())]



def test_a_record_made_in_a_sessions_work_is_let_go_once_emitted(session):
    # What keeps that order (the thread's last record queued, and the last
    # emitted) keeps no record: one emitted, with what it names, is let go.
    log = zephgate.logs.logger("zephgate.test_let_go")
    log.propagate, log.level = False, logging.INFO
    log.addHandler(logging.NullHandler())

    class Named:
        pass
    named = Named()
    gone = weakref.ref(named)
    try:
        assert session.run(log.info, "made in the session's work: %s", named)
        assert zephgate.logs.flush(WAIT)
        del named
        gc.collect()
        assert gone() is None
    finally:
        log.handlers.clear()

class Failing(logging.Handler):
    def emit(self, record):   # (raises out of handle(), as a faulty handler may)
        if record.getMessage() == "first":
            raise ValueError("a handler's fault")


def test_a_handlers_exception_on_the_log_thread_is_reported_and_the_emitting_goes_on(session, capsys):
    log = zephgate.logs.logger("zephgate.test_faults")
    kept = Kept()
    log.addHandler(Failing())
    log.addHandler(kept)
    try:
        on_session_thread(session, log.warning, "first")
        on_session_thread(session, log.warning, "second")
        emitted("the records after the fault")
    finally:
        log.handlers.clear()
    assert kept.kept == [("second", "zephgate log")]
    err = capsys.readouterr().err
    assert "--- Logging error ---" in err and "ValueError: a handler's fault" in err and "Message: 'first'" in err


class Seeing(logging.Logger):
    def handle(self, record):
        record.seen = threading.current_thread().name
        super().handle(record)


def test_a_logger_the_program_made_first_stays_its_own(session):
    logging.setLoggerClass(Seeing)
    try:
        made = logging.getLogger("zephgate.test_made_first")
    finally:
        logging.setLoggerClass(logging.Logger)
    seen = []
    made.addHandler(Kept())
    made.handlers[0].emit = lambda record: seen.append((record.getMessage(), record.seen))
    made.setLevel(logging.DEBUG)
    log = zephgate.logs.logger("zephgate.test_made_first")
    try:
        log.debug("made here")
        on_session_thread(session, log.debug, "made there")
        emitted("the session's record")
    finally:
        log.handlers.clear()
    assert log is made and isinstance(log, Seeing) and log.level == logging.DEBUG
    # Its own handle() runs where the record is emitted, as logging would have run it.
    assert seen == [("made here", MAIN), ("made there", "zephgate log")]


@pytest.mark.parametrize("own, parent, disabled, asked, enabled", [
    (logging.NOTSET, logging.INFO, logging.NOTSET, logging.INFO, True),      # the parent's level
    (logging.NOTSET, logging.INFO, logging.NOTSET, logging.DEBUG, False),
    (logging.WARNING, logging.DEBUG, logging.NOTSET, logging.INFO, False),   # its own before the parent's
    (logging.DEBUG, logging.NOTSET, logging.INFO, logging.INFO, False),      # logging.disable(INFO)
    (logging.DEBUG, logging.NOTSET, logging.INFO, logging.WARNING, True),
])
def test_a_level_is_worked_out_on_a_sessions_thread_while_another_thread_holds_loggings_lock(
        session, own, parent, disabled, asked, enabled):
    log = zephgate.logs.logger("zephgate.test_levels.child")
    logging.getLogger("zephgate.test_levels").setLevel(parent)
    log.setLevel(own)   # (a level set empties every logger's cache of answers)
    logging.disable(disabled)
    kept = Kept()
    log.addHandler(kept)
    try:
        with logging._lock:   # (held here: the session's thread must not wait for it)
            answer = on_session_thread(session, lambda: (log.log(asked, "asked"), log.isEnabledFor(asked))[1])
        emitted("the record, if made")
        assert (answer, kept.kept) == (enabled, [("asked", "zephgate log")] if enabled else [])
        assert logging.Logger.isEnabledFor(log, asked) == enabled   # (logging's own answer, here)
    finally:
        logging.disable(logging.NOTSET)
        log.removeHandler(kept)
        log.setLevel(logging.NOTSET)
        logging.getLogger("zephgate.test_levels").setLevel(logging.NOTSET)


class Flushing(logging.Handler):
    """Flushes from inside the emitting, once: its answer kept."""

    def __init__(self):
        super().__init__()
        self.answers = []

    def emit(self, record):
        self.answers.append(zephgate.logs.flush(WAIT))


def test_flush_refuses_where_it_would_wait_for_itself_and_waits_elsewhere(session):
    log = zephgate.logs.logger("zephgate.test_flush")
    with emitting_held(session, log) as held:
        on_session_thread(session, log.info, "queued")
        assert not held.kept   # (the emitting is held up over the first)
        # The session's own thread may not wait: it answers at once.
        assert on_session_thread(session, zephgate.logs.flush, WAIT) is False
    # From the program's thread it waited for the record queued before it.
    assert [record.getMessage() for record, _, _ in held.kept] == ["the session's first", "queued"]
    with handling(Flushing(), log.name) as flushing:
        on_session_thread(session, log.info, "emitted where it flushes")
        emitted("the handler's flush")
    assert flushing.answers == [False]


def test_an_exception_at_any_bytecode_of_a_flush_leaves_the_emitting_going(session):
    log = zephgate.logs.logger("zephgate.test_flush_cut")
    kept = Kept()
    log.addHandler(kept)

    def judge(where, outcome):
        # Whatever the cut left, the emitting goes on: a record the
        # session's thread makes next is emitted, and a flush says so.
        on_session_thread(session, log.warning, "after %s" % (where,))
        assert zephgate.logs.flush(WAIT), where
        assert kept.kept[-1] == ("after %s" % (where,), "zephgate log")
    try:
        assert bytecodes.storm(lambda: lambda: zephgate.logs.flush(WAIT), judge) > 0
    finally:
        log.removeHandler(kept)


# A program whose session's thread logs, then ends: its records still queued
# are emitted by the exit, however many, with a bound for a handler that
# hangs over one (0.2 s here, the program's own).
QUEUED_AT_EXIT = textwrap.dedent("""
    import logging, sys, threading, time
    import zephgate.logs
    from zephgate.owner import Owner, start
    from zephgate.waits import new_token, sleep, wake

    handling, count = sys.argv[1], int(sys.argv[2])
    zephgate.logs.EXIT_WAIT = 0.2

    class Ordinary(logging.StreamHandler):
        def emit(self, record):
            if record.msg % 100 == 0:
                time.sleep(0.01)   # (a pause now and then, as a disk's: all of them far above the bound)
            super().emit(record)

    class Hanging(logging.StreamHandler):
        def emit(self, record):
            if record.msg == 2:
                threading.Event().wait()
            super().emit(record)

    handler = {"ordinary": Ordinary, "hanging": Hanging}[handling](sys.stdout)
    log = zephgate.logs.logger("zephgate.exit")
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    owner = Owner()
    start(owner.serve, "session")
    zephgate.logs.start()
    logged = new_token()

    def logging_there():
        for n in range(count):
            log.info(n)
        wake(logged)
    owner.hand(logging_there)
    sleep(logged, None)
    """)


@pytest.mark.parametrize("handling, count, emitted_lines, said", [
    ("ordinary", 10000, 10000, []),
    ("hanging", 5, 2, ["zephgate: 3 log records not emitted at exit: handler <Hanging <stdout> (NOTSET)> "
                       "did not return"]),
])
def test_the_records_queued_at_the_end_are_all_emitted_unless_a_handler_hangs(handling, count, emitted_lines, said):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code, out, err = waiting.run_program([sys.executable, "-c", QUEUED_AT_EXIT, handling, str(count)],
                                         "a program that ends with records queued", env=env)
    assert code == 0 and "Traceback" not in err, (out, err)
    assert out.splitlines() == [str(n) for n in range(emitted_lines)], out[-200:]
    assert [line for line in err.splitlines() if line.startswith("zephgate: ")] == said, err


# A program whose handler is slow, so that the session's records are still
# queued when it ends; the line of its close is made by the exit itself. A
# child it forks logs once and ends by sys.exit.
EXIT_PROGRAM = textwrap.dedent("""
    import logging, os, sys, time
    from zephgate.trader import Direction, Trader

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
    order = trader.insert_order("600000", 100, 10.5, Direction.Buy)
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


def test_a_sessions_records_queued_at_the_end_are_emitted_and_a_forked_child_logs_its_own(exchange, tmp_path):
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
    # The session's lines, each thread's in its order, and the close's line,
    # made by the exit on the program's thread (emitted there, at once).
    sent = [n for n, line in enumerate(lines) if line.startswith("order ref 1 sent (request ")]
    answered = [n for n, line in enumerate(lines) if line == "order ref 1 answered: number 00000001"]
    assert len(sent) == len(answered) == 1 and sent < answered and "closed" in lines, out
