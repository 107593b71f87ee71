"""Every wake-up the client hands to other machinery, cut short by an
exception of the program's own class at each of its steps, as a signal
handler's lands there:

- an await's: the settling of its future on the event loop's thread, from
  the owner's (or a stream's queue's) hand-off to the task's resumption,
  asyncio's own Python among it (the loop's pass, `Handle._run`,
  `call_soon`, and a wait's timer when its time-out is the outcome), cut
  where the interpreter runs a pending handler (bytecodes.py: a function's
  start, after a call, at a jump back). Whatever step is cut, the await ends
  by its outcome or its time-out within the time-out (and a small slack),
  or, where the cut comes out of the loop itself, the loop stops with it
  (the program's run of it raises it: nothing awaits any more); and the
  session answers the next request;
- the log thread's: a flush that starts the log thread, cut at each of its
  steps, leaves the emitting going and a later flush returns True (a flush
  of a running log thread: test_client_logs.py);
- a forked child's: the client's fork handlers, cut at each of their lines,
  leave every door of a parent's session refusing at once in the child,
  and its exit prompt."""
import asyncio
import gc
import json
import logging
import os
import queue
import selectors
import sys
import textwrap
import threading
import time

import pytest

import bytecodes
import injecting
import waiting
import zephgate.client
import zephgate.logs
from zephgate import waits
from zephgate.errors import TimedOut
from zephgate.ordergate_types import OrderStatus
from zephgate.owner import Owner, start
from front.exchange import ORDER_ACTION, QRY_POSITION, Exchange
from front.level1 import LOGOUT_REQUEST, MARKET_DATA_PUSH, Level1Front, market_data_push
from zephgate.quotes import Quotes
from zephgate.trader import Direction, Trader

SCALE = float(os.environ.get("VELO_TEST_WAIT_SCALE") or 1) or 1
# An await's time-out, short: a run whose wake-up is lost waits it out.
LIMIT = 0.4 * SCALE
# What a loop may come late beside the time-out (a loaded
# machine's), below a second limit: an await that waited out a wait of its
# own after its time-out (OWNER_GRACE, its limit again) is told apart. A run
# that came later than this runs again once: a wait waited out comes as
# late each time, a loaded machine's pause seldom twice.
SLACK = 0.25 * SCALE
# The loop's later timer (a program's own, as a heartbeat's): it stops the
# loop of a run whose await never ends, which is then told.
HUNG = waiting.GUARD / 6

# ------------------------------------------------------------------ an await's settling, cut

ASYNCIO = os.path.dirname(os.path.abspath(asyncio.__file__)) + os.sep
SELECT = selectors.DefaultSelector.select.__code__
SETTLINGS = (waits.settle, waits.settle_all)   # what a hand-off runs on the loop
# The future an asyncio wait of the client sleeps on, and what a wait's
# timer runs (the settling itself).
WAITER = asyncio.Future
TIMERS = set(SETTLINGS)


async def _awaited(awaitable, times):
    # The task of a run: its outermost frame, whose resumption ends a settling.
    times.append(time.monotonic())
    try:
        return await awaitable
    finally:
        times.append(time.monotonic())


class Settling:
    """One run of an await, on a loop of its own on this (the main) thread,
    traced there: the lines of asyncio's Python and of the client's that
    the loop runs from a settling's start (a settle on the loop's queue, or
    a wait's timer due, while the task sleeps on its future) to the task's
    resumption, counted where the interpreter would run a pending handler
    at the line's start (bytecodes.py's places), and the program's exception
    raised at the `cut`-th (0: none)."""

    def __init__(self, loop, cut=0):
        self.loop, self.cut = loop, cut
        self.task = None
        self.count = 0       # lines counted
        self.where = []      # where the cut came
        self.lines = []      # the lines counted, where they were
        self.open = False    # inside a settling
        self.windows = []    # what opened each settling: ("hand-off", None) or ("timer", when due)
        self.started = 0.0
        self.in_select = False
        self.escaped = None  # the cut, where it came out of the loop (its run raised it)
        self.frames = {}     # each traced frame's places (bytecodes._Frame)

    def sleeping(self):
        return getattr(self.task, "_fut_waiter", None).__class__ is WAITER

    def _handed(self):
        # What starts a settling now, if anything: ("hand-off", None), or
        # ("timer", when it was due).
        loop = self.loop
        # (A copy, made in one step: the owner's thread adds to the queue
        # meanwhile, and an iteration it changes would raise in the tracer.)
        if any(handle._callback in SETTLINGS for handle in tuple(loop._ready)):
            return "hand-off", None
        first = loop._scheduled[0] if loop._scheduled else None
        if (first is not None and first._callback in TIMERS and not first._cancelled
                and first._when < loop.time() + loop._clock_resolution):
            return "timer", first._when
        return None

    def tracer(self, frame, event, arg):
        if self.where:
            return None
        code = frame.f_code
        if code is _awaited.__code__:   # the task resumes
            self.open = False
            return None
        if code is SELECT:
            self.in_select = True
            return self._select
        name = code.co_filename
        if not name.startswith((ASYNCIO, bytecodes.PACKAGE)) or bytecodes.drops_exceptions(code):
            return None
        caller = self.frames.get(frame.f_back)
        if caller is not None:
            caller.called = True
        places = self.frames[frame] = bytecodes._Frame(bytecodes._code(code), True)
        frame.f_trace_opcodes = True
        starts = [False]   # a line begins: its first bytecode is the one looked at

        def local(frame, event, arg):
            if self.where:
                return None
            if event == "line":
                starts[0] = True
            elif event == "opcode":
                landing = places.landing(frame.f_lasti)
                if starts[0] and landing:
                    if not self.open and self.sleeping():
                        opened = self._handed()
                        if opened:
                            self.open = True
                            self.windows.append(opened)
                    if self.open:
                        self._line(frame)
                starts[0] = False
            elif event == "return":
                self.frames.pop(frame, None)
            return local
        return local

    def _select(self, frame, event, arg):
        if event == "return":
            self.in_select = False
        return self._select

    def _line(self, frame):
        code = frame.f_code
        place = (os.path.basename(code.co_filename), frame.f_lineno or 0, code.co_name)   # (3.13: a step of no line)
        self.count += 1
        self.lines.append(place)
        if self.count == self.cut:
            self.where.append(place)
            self.frames.clear()
            raise injecting.InjectedError("cut at %s:%d (%s)" % place)

    def run(self, awaitable, door):
        """Runs the await to its end, or until a cut comes out of the loop
        (its run raises it, and the loop stops: nothing awaits any more);
        returns (its duration, or None when it never ended; its outcome)."""
        loop = self.loop
        loop.set_exception_handler(lambda loop, context: None)   # (a cut Handle._run caught)
        times = []
        self.started = loop.time()
        task = self.task = loop.create_task(_awaited(awaitable, times))
        bringer, over = None, threading.Event()
        if door.road == "answer":
            bringer = threading.Thread(target=self._bring, args=(door, over), daemon=True)
            bringer.start()
        hung = loop.call_later(HUNG, loop.stop)
        collecting = gc.isenabled()
        gc.disable()
        bytecodes.no_collection_now()
        sys._getframe().f_trace_opcodes = True   # (3.12 turns the opcode events on once a frame asks)
        sys.settrace(self.tracer)
        try:
            loop.run_until_complete(task)
        except injecting.InjectedError as error:   # the cut left the loop: the program's run raised it
            self.escaped = error
            times.append(time.monotonic())
        except BaseException:   # the await's own outcome, or the loop stopped (hung)
            pass
        finally:
            sys.settrace(None)
            self.frames.clear()
            if collecting:
                gc.enable()
            hung.cancel()
            over.set()
        if bringer is not None:
            waiting.join(bringer, "the front's answer brought")
        if not task.done():   # (the await left by an escaped cut, or one that never ended)
            task.cancel()
            loop.call_later(1.0, loop.stop)
            try:
                loop.run_until_complete(task)
            except BaseException:   # (the cancel)
                pass
            if self.escaped is None:
                return None, None
        if self.escaped is not None:
            return times[1] - times[0], self.escaped
        outcome = task.exception() if task.exception() is not None else task.result()
        return times[1] - times[0], outcome

    def _bring(self, door, over):
        # The front answers once the loop's thread sleeps in its select with
        # the task on its future and the front holds the request (each run
        # the same road); a cut before it stops the trace: then at once. Not
        # once the await has ended.
        asleep = lambda: door.ready() and self.sleeping() and (self.in_select or self.where)  # noqa: E731
        waiting.wait_until(lambda: over.is_set() or asleep(), "the await asleep on its front's answer")
        if not over.is_set():
            door.bring()


def run_cut(door, cut=0):
    """One run of the door's await with the cut: (Settling, duration, outcome)."""
    awaitable = door.prepare()
    loop = asyncio.new_event_loop()
    try:
        settling = Settling(loop, cut)
        took, outcome = settling.run(awaitable, door)
    finally:
        loop.close()
    return settling, took, outcome


def late(door, took):
    return took is not None and took > door.limit + SLACK


def judged(door, settling, took, outcome):
    """What went wrong in a run: None when nothing."""
    where = " and ".join("%s:%d (%s)" % place for place in settling.where) or "nowhere"
    if took is None:
        wrong = "the await did not end within %g s" % HUNG
    elif late(door, took):
        wrong = "the await ended after %.2f s (%s), its time-out %g s" % (took, type(outcome).__name__, door.limit)
    elif settling.escaped is not None:
        wrong = None   # the loop stopped with the cut, at once: the program has it
    else:
        wrong = door.wrong_outcome(outcome, answered_late(door, settling))
    door.after()
    return "cut at %s: %s" % (where, wrong) if wrong else None


def answered_late(door, settling):
    """Whether the await's time-out came before its answer's hand-off (a
    loaded machine's answer, late): its first settling, a stream's linger
    aside, is its time-out's timer. The time-out is then the outcome."""
    for kind, when in settling.windows:
        if kind == "hand-off":
            return False
        if when - settling.started >= door.limit / 2:
            return True
    return False


def run_judged(door, cut):
    """One run with the cut, judged, and run again once if it only came
    late: (Settling, what went wrong or None)."""
    settling, took, outcome = run_cut(door, cut)
    failure = judged(door, settling, took, outcome)
    if failure and late(door, took):
        settling, took, outcome = run_cut(door, cut)
        failure = judged(door, settling, took, outcome)
    return settling, failure


def every_cut(door):
    """The door's await run once uncut, which must end as a cut one must,
    to count its settling's lines; then cut at each in turn (until a run
    ends before its cut, past the count: a run may take a shorter road),
    each run judged. Returns the failures, and the lines counted."""
    settling, uncut = run_judged(door, 0)
    assert uncut is None, uncut
    counted = settling.count
    assert counted > 0, "no line of a settling was traced"
    failures = []
    n = 0
    while True:
        n += 1
        assert n <= 3 * counted + 100, "more cuts than the settling has lines"
        settling, failure = run_judged(door, n)
        if failure:
            failures.append(failure)
        if not settling.where and n > counted:
            return failures, counted


class Door:
    """An asyncio door of a session: `prepare()` makes a run ready and
    returns its awaitable; on the road "answer" the front holds what it
    answers until the await sleeps (`ready()`, `bring()`), on the road
    "time-out" it answers nothing within the await. `after()` checks the
    session once a run is judged."""

    limit = LIMIT

    def __init__(self, road):
        self.road = road

    def wrong_outcome(self, outcome, late=False):
        if self.road == "answer" and not (late and isinstance(outcome, TimedOut)):
            return "the await ended with %r" % (outcome,) if isinstance(outcome, BaseException) else None
        return None if isinstance(outcome, TimedOut) else "the await ended with %r, not its time-out" % (outcome,)


class TraderDoor(Door):
    def open(self, exchange, tmp_path):
        self.exchange = exchange
        self.trader = Trader.connect(exchange.address, user="user01", password="pw", flow_path=str(tmp_path),
                                     timeout=waiting.GUARD, connect_timeout=waiting.GUARD)
        self.held = []

    def after(self):
        # The session answers the next request.
        self.trader.query_trading_account(timeout=waiting.GUARD)

    def ready(self):
        return self.held

    def close(self):
        self.trader.close()

    def resting(self):
        return self.trader.insert_order("600000", 100, 10.5, Direction.Buy, timeout=waiting.GUARD)


class Insert(TraderDoor):
    def open(self, exchange, tmp_path):
        super().open(exchange, tmp_path)
        if self.road == "answer":
            exchange.hold_answers = True
        else:
            exchange.insert_answers = False
        self.ready = lambda: exchange.held_answers

    def prepare(self):
        return self.trader.insert_order_async("600000", 100, 10.5, Direction.Buy, timeout=self.limit)

    def bring(self):
        self.exchange.send_held_answers()


class Cancel(TraderDoor):
    def open(self, exchange, tmp_path):
        super().open(exchange, tmp_path)
        exchange.trading.on_message(ORDER_ACTION, lambda conn, rec: self.held.append((conn, rec)))

    def prepare(self):
        self.held.clear()
        return self.trader.cancel_order_async(self.resting(), timeout=self.limit)

    def bring(self):
        self.exchange._on_order_action(*self.held.pop())


class Query(TraderDoor):
    def open(self, exchange, tmp_path):
        super().open(exchange, tmp_path)

        def on_query(conn, request_id, query_id, rows):
            if query_id != QRY_POSITION.field_id:
                return rows
            self.held.append((conn, request_id, query_id, rows))
            return False
        exchange.on_query = on_query

    def prepare(self):
        self.held.clear()
        return self.trader.query_position_async(timeout=self.limit)

    def bring(self):
        self.exchange.send_query_answer(*self.held.pop())


class OrderWait(TraderDoor):
    def prepare(self):
        order = self.order = self.resting()
        # Half filled, its returns all in (none comes into the wait): 50 left.
        waiting.wait_until(lambda: order.status == OrderStatus.PartTraded and sum(
            trade.Volume for trade in order.trades) == 50, "the order's returns")
        return order.wait_async("done", self.limit)

    def ready(self):
        return True

    def bring(self):
        self.exchange.trade(self.order.sys_id.encode(), 50)


CODES = ["600000"]
PROBE = ["600009"]


class MarketDoor(Door):
    def open(self, front):
        self.front = front
        self.md = Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="user01", password="pw",
                                 timeout=waiting.GUARD, connect_timeout=waiting.GUARD)
        self.made = []

    def held(self):
        return self.front.codes.held(self.front.connections[-1])

    def let_go(self):
        # Nothing subscribed at either end, the front answering again.
        self.front.codes.release()
        for subscription in self.made:
            subscription.unsubscribe(timeout=waiting.GUARD)
        self.made = []
        self.md.unsubscribe(CODES, "1", timeout=waiting.GUARD)
        waiting.wait_until(lambda: not self.held() and not self.md.subscribed,
                           "the front and the session holding nothing")

    def hold(self):
        # The front holds its answers: until brought, or until the run's
        # end (late answers, which the session drops as such).
        self.front.codes.stall()

    def bring(self):
        self.front.codes.release()

    def after(self):
        # The session answers the next request, and agrees with the front.
        self.let_go()
        self.md.subscribe(PROBE, "1", timeout=waiting.GUARD).unsubscribe(timeout=waiting.GUARD)

    def close(self):
        self.md.close()


class Subscribe(MarketDoor):
    def prepare(self):
        self.hold()
        return self._subscribed()

    async def _subscribed(self):
        subscription = await self.md.subscribe_async(CODES, "1", timeout=self.limit)
        self.made.append(subscription)
        return subscription

    def ready(self):
        return self.held()


class Unsubscribe(MarketDoor):
    def prepare(self):
        subscription = self.md.subscribe(CODES, "1", timeout=waiting.GUARD)
        self.hold()
        return subscription.unsubscribe_async(self.limit)

    def ready(self):
        return not self.held()


class SessionUnsubscribe(Unsubscribe):
    def prepare(self):
        self.md.subscribe(CODES, "1", timeout=waiting.GUARD)
        self.hold()
        return self.md.unsubscribe_async(CODES, "1", timeout=self.limit)

    def wrong_outcome(self, outcome, late=False):
        return super().wrong_outcome(outcome, late) if self.road != "answer" or isinstance(outcome, BaseException) \
            else None if len(outcome) == len(CODES) else "answers %r" % (outcome,)


class Get(MarketDoor):
    # A quote comes once the await sleeps on the subscription's stream.
    def prepare(self):
        if not self.made:
            self.made.append(self.md.subscribe(CODES, "1", timeout=waiting.GUARD))
        self.made[0].drain()
        return self.made[0].get_async(self.limit)

    def ready(self):
        return self.made[0].sleeping

    def bring(self):
        self.front.connections[-1].send(1, MARKET_DATA_PUSH, market_data_push(CODES[0], 10.5))

    def after(self):
        self.md.subscribe(PROBE, "1", timeout=waiting.GUARD).unsubscribe(timeout=waiting.GUARD)


class Close(MarketDoor):
    # A session of its own per run; its logout's answer held. Its end is the
    # outcome either way (the logout's time-out is the session's own).
    def open(self, front):
        self.front, self.held_logouts = front, []
        front.on_message(LOGOUT_REQUEST, lambda conn, rec: self.held_logouts.append((conn, rec)))
        # (the release after the logout, bounded as the close waits for it)
        self.limit = LIMIT + zephgate.client.CLOSE_SLACK

    def prepare(self):
        self.held_logouts.clear()
        self.md = Quotes.connect("tcp://127.0.0.1:%d" % self.front.port, user="user01", password="pw",
                                 timeout=waiting.GUARD, connect_timeout=waiting.GUARD)
        return self.md.close_async(LIMIT)

    def ready(self):
        return self.held_logouts

    def bring(self):
        self.front._on_logout(*self.held_logouts.pop())

    def wrong_outcome(self, outcome, late=False):
        if outcome is not None:
            return "the close ended with %r" % (outcome,)
        return None if self.md.closed and self.md._finished.done else "the close returned before the session ended"

    def after(self):
        pass

    def close(self):
        pass


DOORS = [Insert, Cancel, Query, OrderWait, Get, Subscribe, Unsubscribe, SessionUnsubscribe, Close]


@pytest.fixture
def opened(request, tmp_path, monkeypatch):
    """The door of the test, on a session of its own (a front of its kind)."""
    door = request.param[0](request.param[1])
    if isinstance(door, TraderDoor):
        with Exchange() as exchange:
            door.open(exchange, tmp_path)
            try:
                yield door
            finally:
                door.close()
        return
    monkeypatch.setattr(zephgate.client, "CLOSE_SLACK", LIMIT)
    with Level1Front() as front:
        door.open(front)
        try:
            yield door
        finally:
            door.close()


# The doors whose time-out's road is its own: the blocking forms' answers
# and orders share the query's (a call's wait), an unsubscription of the
# session's the subscription's.
TIMING_OUT = [Query, OrderWait, Get, Subscribe, Unsubscribe, Close]


@pytest.mark.parametrize("opened", [(door, "answer") for door in DOORS] + [(door, "time-out") for door in TIMING_OUT],
                         ids=lambda param: "%s-%s" % (param[0].__name__, param[1]), indirect=True)
def test_a_cut_at_any_step_of_an_awaits_settling_leaves_it_ending_within_its_time_out(opened):
    # The front answers once the await sleeps (the cut lands in the
    # answer's settling), or not within the await (in the time-out's,
    # and what follows it: the owner told); the program's exception at each
    # line of the settling on the loop's thread, asyncio's among them,
    # caught by the loop's Handle._run or coming out of the loop (which
    # stops with it: the program has it). The loop holds a later timer of
    # the program's (HUNG): each await ends by its outcome or its time-out
    # within the time-out and a slack, and the session answers the next
    # request.
    failures, counted = every_cut(opened)
    assert not failures, "%d cuts of the %d lines failed:\n%s" % (len(failures), counted, "\n".join(failures[:12]))


# ------------------------------------------------------------------ a flush that starts the log thread, cut

WOKEN = waiting.GUARD / 6   # a flush of a running log thread returns within moments


class _Ending(queue.SimpleQueue):
    """The log queue of one run: ENDING put there ends its log thread (its
    get raises queue.Empty, as the exit's own emitting ends)."""

    def get(self, *args, **kwargs):
        item = super().get(*args, **kwargs)
        if item is _ENDING:
            raise queue.Empty
        return item


_ENDING = (None, None, 0, 0)


class _Kept(logging.Handler):
    def __init__(self):
        super().__init__()
        self.kept = []

    def emit(self, record):
        self.kept.append((record.getMessage(), threading.current_thread().name))


def on_session_thread(owner, function, *args):
    """function(*args) run on the session's own thread, waited for."""
    token = waits.new_token()

    def run():
        try:
            function(*args)
        finally:
            waits.wake(token)
    assert owner.hand(run) and waits.sleep(token, waiting.GUARD), "the session's thread ran nothing"


def test_an_exception_at_any_line_of_a_flush_that_starts_the_log_thread_leaves_the_emitting_going():
    # No log thread runs (a forked child's first flush, a program's before
    # any session started it) and a session's thread has queued a record:
    # the flush starts the thread. The program's exception at each line of
    # that flush: the emitting goes on, a record the session's thread makes
    # next is emitted and a later flush says so within moments.
    logs = zephgate.logs
    log = logs.logger("zephgate.test_flush_start")
    kept = _Kept()
    log.addHandler(kept)
    owner = Owner()
    assert start(owner.serve, "test session")
    logs.start()
    assert logs.flush(waiting.GUARD)
    saved = {name: getattr(logs, name) for name in ("_queue", "_emitter", "_stranded", "_queued_last",
                                                    "_emitted_last")}
    runs = []   # each run's queue

    def prepare():
        logs._queue, logs._emitter, logs._stranded = _Ending(), None, False
        logs._queued_last, logs._emitted_last = {}, {}
        runs.append(logs._queue)
        on_session_thread(owner, log.warning, "queued")   # (no log thread runs: it waits)
        return lambda: logs.flush(waiting.GUARD)

    def judge(where):
        try:
            on_session_thread(owner, log.warning, "after %s" % (where,))
            started = time.monotonic()
            flushed = logs.flush(WOKEN)
            assert flushed and kept.kept[-1] == ("after %s" % (where,), "zephgate log"), \
                "a flush cut at %s: a later flush %s after %.1f s, the last record emitted %s" % (
                    where, "returned True" if flushed else "gave up", time.monotonic() - started,
                    kept.kept[-1:])
        finally:
            thread = logs._emitter
            runs[-1].put(_ENDING)
            if thread is not None and thread.ident is not None:
                waiting.join(thread, "the run's log thread to end")
    try:
        lines = injecting.lines_reached(prepare())
        judge("nowhere")
        assert lines > 0
        for n in range(1, lines + 1):
            judge(injecting.raise_at(n, prepare(), error=injecting.InjectedError))
    finally:
        for name, value in saved.items():
            setattr(logs, name, value)
        log.removeHandler(kept)
        owner.stop()
        waiting.wait_until(lambda: owner.ended, "the session's thread to end")


# ------------------------------------------------------------------ a forked child's fork handlers, cut

# ThreadSanitizer's runtime halts a child forked from a process with threads
# at its first report there: the forks are left to the other trees.
FORKS = "libtsan" not in os.environ.get("LD_PRELOAD", "")

# A program with a Trader and a Quotes session open (an order resting, a
# subscription) forks a child per line of the client's fork handlers
# (the steps of client.py, logs.py and journal.py, and what they call), the
# program's exception raised at that line in the child (a trace function
# set just before the fork, armed in the child only). Each child tries
# every door of the parent's sessions, each with a short time-out, until
# one does not refuse at once, and ends by sys.exit; it tells the parent,
# through a pipe, where it was cut, what each door did and how long it
# took, when it began to exit, and when the client's exit handlers were
# done. The parent writes one line per child: that, and how long the
# client's part of the child's exit took; it stops after a child that
# failed, or once a child's run ended before its cut.
FORKING = textwrap.dedent("""
    import atexit, json, os, time
    TOLD = []   # a child's pipe to the parent
    def exit_handlers_done():
        # Registered before the client's exit handlers, so run after them
        # (and after the interpreter's joins of threads at the end).
        for told in TOLD:
            os.write(told, (json.dumps({"handlers_done": time.monotonic()}) + "\\n").encode())
    atexit.register(exit_handlers_done)
    import asyncio, select, sys
    import injecting, bytecodes
    import zephgate.client, zephgate.logs
    from zephgate.quotes import Quotes
    from zephgate.trader import Direction, Trader
    trading, market, folder = sys.argv[1:4]
    WAIT, DOOR, AT_ONCE, EXIT_AT_ONCE = map(float, sys.argv[4:8])
    trader = Trader.connect(trading, user="user01", password="pw", flow_path=folder, timeout=WAIT,
                            connect_timeout=WAIT)
    md = Quotes.connect(market, user="user01", password="pw", timeout=WAIT, connect_timeout=WAIT)
    order = trader.insert_order("600000", 100, 10.5, Direction.Buy)   # resting: its wait would not end
    quotes = md.subscribe(["600000"], "1")
    DOORS = {
        "insert_order": lambda: trader.insert_order("600000", 100, 10.5, Direction.Buy, timeout=DOOR),
        "insert_order_async": lambda: asyncio.run(trader.insert_order_async("600000", 100, 10.5, Direction.Buy,
                                                                            timeout=DOOR)),
        "cancel_order": lambda: trader.cancel_order(order, timeout=DOOR),
        "query_position": lambda: trader.query_position(timeout=DOOR),
        "query_position_async": lambda: asyncio.run(trader.query_position_async(timeout=DOOR)),
        "order.wait": lambda: order.wait(timeout=DOOR),
        "order.wait_async": lambda: asyncio.run(order.wait_async(timeout=DOOR)),
        "order_returns.get": lambda: trader.order_returns.get(DOOR),
        "events.get": lambda: trader.events.get(DOOR),
        "subscribe": lambda: md.subscribe(["600036"], "1", timeout=DOOR),
        "subscribe_async": lambda: asyncio.run(md.subscribe_async(["600036"], "1", timeout=DOOR)),
        "stream": lambda: md.stream(),
        "quotes.get": lambda: quotes.get(DOOR),
        "quotes.get_async": lambda: asyncio.run(quotes.get_async(DOOR)),
        "md.unsubscribe": lambda: md.unsubscribe(["600000"], "1", timeout=DOOR),
        "quotes.unsubscribe_async": lambda: asyncio.run(quotes.unsubscribe_async(DOOR)),
    }
    import zephgate.journal
    # (the client's fork steps: its plan, a session's, the log thread's, the journals')
    HANDLERS = {zephgate.client._forked_child.__code__, zephgate.client._parents_in_child.__code__,
                zephgate.logs._forked_child.__code__, zephgate.journal._forked_child.__code__}
    parent = os.getpid()

    def in_handler(frame):
        while frame is not None:
            if frame.f_code in HANDLERS:
                return True
            frame = frame.f_back
        return False

    def child(n, told):
        count, where = 0, None
        def tracer(frame, event, arg):
            if os.getpid() == parent or where is not None or not frame.f_code.co_filename.startswith(
                    bytecodes.PACKAGE) or not in_handler(frame):
                return None
            lines = injecting._Lines()
            def local(frame, event, arg):
                nonlocal count, where
                if where is None and lines.landing(frame, event):
                    count += 1
                    if count == n:
                        code = frame.f_code
                        where = "%s:%d (%s)" % (os.path.basename(code.co_filename), frame.f_lineno, code.co_name)
                        raise injecting.InjectedError("cut at " + where)
                return local if where is None else None
            return local
        sys.settrace(tracer)
        pid = os.fork()
        sys.settrace(None)
        if pid:
            return pid
        said = {}
        for name, door in DOORS.items():
            started = time.monotonic()
            try:
                door()
                what = "done"
            except RuntimeError as error:
                what = "refused" if "belongs to the parent process" in str(error) else repr(error)
            except BaseException as error:
                what = repr(error)
            said[name] = (what, time.monotonic() - started)
            if what != "refused" or said[name][1] > AT_ONCE:
                break
        os.write(told, (json.dumps({"where": where, "count": count, "doors": said,
                                    "exiting": time.monotonic()}) + "\\n").encode())
        TOLD.append(told)   # (closed as the child ends)
        sys.exit(0)

    n = 0
    while True:
        reading, told = os.pipe()
        pid = child(n, told)
        os.close(told)
        told_all, deadline = b"", time.monotonic() + WAIT
        while select.select([reading], [], [], max(0.0, deadline - time.monotonic()))[0]:
            chunk = os.read(reading, 65536)
            if not chunk:   # (the child has ended)
                break
            told_all += chunk
        os.close(reading)
        report, *done = [json.loads(line) for line in told_all.decode().splitlines()] or [{}]
        while (ended := os.waitpid(pid, os.WNOHANG)) == (0, 0) and time.monotonic() < deadline:
            time.sleep(0.002)
        # Its exit as the client's: from its sys.exit to the end of the
        # client's exit handlers (what tears the interpreter down after them
        # is the interpreter's, and a loaded machine's to slow).
        exit_took = done[0]["handlers_done"] - report["exiting"] if done and "exiting" in report else None
        if ended == (0, 0):
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        report.update(n=n, exit=exit_took, status=os.waitstatus_to_exitcode(ended[1]) if ended != (0, 0) else None)
        print(json.dumps(report), flush=True)
        failed = report["status"] != 0 or exit_took is None or exit_took > EXIT_AT_ONCE or any(
            what != "refused" or took > AT_ONCE for what, took in report.get("doors", {"": ("none", 0)}).values())
        if n == 0:
            counted = report.get("count", 0)
        if failed or (n > counted and report.get("where") is None):
            break
        n += 1
    print(json.dumps({"parent": [trader.query_trading_account() is not None, md.subscribe(["600002"], "1").codes]}),
          flush=True)
    """)
# A door of a parent's session refuses at once, and a child ends within
# moments: one that held a door or its exit did so for a time-out (a
# door's, a close's two seconds and more).
AT_ONCE = 0.5 * SCALE
EXIT_AT_ONCE = 1.0 * SCALE   # (a child's exit handlers, beside other tests' load)
DOOR_TIMEOUT = 0.2 * SCALE


if FORKS:
    def test_a_cut_at_any_line_of_the_fork_handlers_leaves_the_childs_doors_refusing_and_its_exit_prompt(
            exchange, tmp_path):
        # The cut is written to the child's stderr as the interpreter writes a
        # fork handler's exception; the child goes on. Its every door of a
        # parent's session raises the parent's-session error within moments,
        # and its exit is as prompt (nothing of the parent's is closed or
        # emitted there). The parent's sessions go on.
        with Level1Front() as front:
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
            code, out, err = waiting.run_program(
                [sys.executable, "-c", FORKING, exchange.address, "tcp://127.0.0.1:%d" % front.port, str(tmp_path),
                 str(waiting.GUARD), str(DOOR_TIMEOUT), str(AT_ONCE), str(EXIT_AT_ONCE)],
                "a program that forks a child per line cut",
                env=env)
        assert code == 0, (out[-2000:], err[-2000:])
        *children, parent = [json.loads(line) for line in out.splitlines()]
        assert children[0]["where"] is None and children[0]["count"] > 0, children[0]
        for child in children:
            doors = child.get("doors", {})
            wrong = {name: "%s after %.2f s" % (what, took) for name, (what, took) in doors.items()
                     if what != "refused" or took > AT_ONCE}
            assert not wrong and len(doors) > 1 and child["status"] == 0 and child["exit"] is not None and \
                child["exit"] <= EXIT_AT_ONCE, \
                "a child cut at %s (line %d of %d): doors %s; its exit (status %s) took %s s" % (
                    child.get("where"), child["n"], children[0]["count"], wrong or "all refused", child["status"],
                    child["exit"])
        assert len(children) > children[0]["count"], "the children stopped before the last line"
        assert parent == {"parent": [True, ["600002"]]}, parent
