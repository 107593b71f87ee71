"""The trader's order book held to its promises against the scripted
exchange's own record: first case by case (an order state never handed
behind a newer one, refs above every ref of the day, the settling of a lost
insert by its own order only, an insert the front told of kept live), then
by a model: seeded sequences of steps (orders through the three doors,
fills, cancels, other programs' orders, drops with fills while away, lost
and late answers and inserts, settling queries answered, answered late or
never, a catch-up after a login that the query front leaves silent for a
while with fills meanwhile, the query front refusing the session's own
queries (once, or for a while) after a login again, at a program's start
and as an insert is settled, programs that start again, at times right after
a login again whose flow replay comes late) after each of which the book,
and all that the program was handed over its sessions, must agree with the
day as the exchange holds it, in each resume mode. A failure prints the
steps and a time line of the session's log and the fronts' packages.

ZEPHGATE_MODEL_RUNS=N runs N more seeds of the model (longer sequences);
ZEPHGATE_MODEL_SEED=S starts them at seed S."""
import os
import random
import threading
import time
import traceback

import pytest

import injecting
import ordergate
from front.exchange import FINISHED as EXCHANGE_FINISHED
from front.exchange import (END_FLAG, INPUT_ORDER, NOTICE_PUSH, ORDER_INSERT, PRIVATE_FLOW, QRY_ORDER, QRY_REQ_INFO,
                            QRY_RSP_INFO, QUERY, QUERY_ANSWER, TRADING_NOTICE)
from timeline import Timeline, order_entry
import waiting
from zephgate.client import ClientError, ConnectionLost
from zephgate.trader import (Direction, ExchangeID, LotType, Operway, OrderConnectionLost, OrderPriceType,
                             OrderRejected, OrderStatus, OrderTimeout, TimeCondition, Trader, VolumeCondition)

WAIT = waiting.GUARD
# The exchange's statuses of an order that is over, as the model reads them.
FINISHED_CODES = {status.decode() for status in EXCHANGE_FINISHED}
# How long a test waits to prove that something does not come (a second
# query of an order's settling, a few times the half second between the two).
ABSENCE = 2.0


def connect(exchange, folder, **settings):
    return Trader.connect(exchange.address, **{"user": "user01", "password": "pw", "flow_path": str(folder),
                                               "connect_timeout": WAIT, **settings})


def folder_of(tmp_path, name):
    folder = tmp_path / name
    folder.mkdir(exist_ok=True)
    return folder


def until_event(trader, kind, again=True):
    """Reads the session's events until one of `kind` (after a login again)."""
    seen = []
    deadline = time.monotonic() + WAIT
    while True:
        try:
            event = trader.events.get(max(deadline - time.monotonic(), 0))
        except TimeoutError:
            raise waiting.GaveUp("no %s event within %g s; the session's events: %s" % (kind, WAIT, seen)) from None
        seen.append((event.kind, getattr(event, "again", None), getattr(event, "error", None)))
        if event.kind == kind and event.again == again:
            return event


def order_queries(exchange):
    """How many order queries the query front has received."""
    count = 0
    for conn in exchange.query.connections:
        for package in conn.select(message_id=QUERY):
            if package.field(QRY_ORDER.field_id) is not None:
                count += 1
    return count


def accepted_mark(trader, exchange):
    """An order that trades nothing, once accepted: the private flow keeps
    its order, so every return before it has been handled by then."""
    fill, exchange.fill = exchange.fill, 0
    try:
        return trader.insert_order("600000", 100, 10.5, Direction.Buy, timeout=WAIT).wait("accepted", timeout=WAIT)
    finally:
        exchange.fill = fill


# ---------------------------------------------------------------- the book's promises, case by case


def test_after_a_reconnection_order_returns_hand_each_state_once_never_behind_the_newest(exchange, tmp_path):
    # Two fills while the session is away: the query at the next login tells
    # the order at 400, and the flow brings its state at 200 and at 400,
    # before the query's answer or after it.
    exchange.fill = 0
    with connect(exchange, tmp_path) as trader:
        order = trader.insert_order("600000", 1000, 10.5, Direction.Buy, timeout=WAIT).wait("accepted", timeout=WAIT)
        assert [o.OrderSysID for o in trader.order_returns.drain()] == [order.sys_id] * 2
        exchange.die()
        waiting.wait_until(lambda: not trader.logged_in, "the drop")
        exchange.trade(order.sys_id.encode(), 200)
        exchange.trade(order.sys_id.encode(), 200)
        exchange.revive()
        until_event(trader, "caught_up")
        accepted_mark(trader, exchange)
        handed = [o.VolumeTraded for o in trader.order_returns.drain() if o.OrderSysID == order.sys_id]
        assert handed in ([200, 400], [400])          # never back to 200
        assert order.traded == 400 and [t.Volume for t in trader.trade_returns.drain()] == [200, 200]


def test_a_session_given_a_used_session_number_sends_refs_above_every_ref_of_the_day(exchange, tmp_path):
    # A restarted front hands the same session number to the next session:
    # its orders must not reuse a (FrontID, SessionID, OrderRef) of the day.
    exchange.fill, exchange.login["session_id"] = 0, 7
    with connect(exchange, folder_of(tmp_path, "first")) as first:
        earlier = [first.insert_order("600000", 100, 10.5, Direction.Buy, timeout=WAIT) for _ in range(2)]
    with connect(exchange, folder_of(tmp_path, "second")) as second:
        late = second.insert_order("600036", 100, 20.0, Direction.Buy, timeout=WAIT)
        assert late.key[:2] == earlier[0].key[:2] == (1, 7)
    keys = [(o["FrontID"], o["SessionID"], o["OrderRef"]) for o in exchange.orders.values()]
    assert len(set(keys)) == len(keys) == 3, keys
    assert late.order_ref > max(order.order_ref for order in earlier)


def test_a_lost_insert_is_not_taken_for_another_sessions_order_of_the_same_code_and_ref(exchange, tmp_path):
    # The exchange never gets our order, but books another session's order of
    # the same code with the same ref: the settling query lists that one.
    exchange.fill = 0

    def another_instead(conn, rec):
        ref = INPUT_ORDER.unpack(rec.field(INPUT_ORDER.field_id))["OrderRef"]
        exchange.enter_order("600000", 200, 10.5, 2, 900, ref)
    with connect(exchange, tmp_path) as trader:
        exchange.trading.on_message(ORDER_INSERT, another_instead)
        with pytest.raises(OrderTimeout) as timed_out:
            trader.insert_order("600000", 100, 10.5, Direction.Buy, timeout=0.1)
        order = timed_out.value.order
        with pytest.raises(OrderTimeout, match="never arrived"):
            order.wait("answered", timeout=WAIT)
        theirs = waiting.wait_until(lambda: trader.order("00000001"), "the other session's order")
        assert order.sys_id == "" and order.last is None and theirs is not order
        assert trader.orders == [theirs] and theirs.key == (2, 900, order.order_ref)


def test_an_insert_answered_late_while_the_query_shows_nothing_yet_stays_live(exchange, tmp_path):
    # The insert reaches the exchange only once the session's first query of
    # it is answered (with nothing), and the query front goes on without it:
    # the late answer and the returns tell the session, which stops settling.
    exchange.fill = 0
    with connect(exchange, tmp_path) as trader:
        asked = []

        def first_answered_then_the_insert(conn, request_id, query_id, rows):
            if query_id != QRY_ORDER.field_id:
                return rows
            asked.append(request_id)
            if len(asked) > 1:
                return rows
            exchange.send_query_answer(conn, request_id, query_id, rows)
            exchange.hold_inserts = False
            exchange.release_inserts()
            return False
        exchange.hold_inserts, exchange.unlist_new = True, True
        exchange.on_query = first_answered_then_the_insert
        with pytest.raises(OrderTimeout) as timed_out:
            trader.insert_order("600000", 100, 10.5, Direction.Buy, timeout=0.1)
        order = timed_out.value.order
        assert order.wait("accepted", timeout=WAIT) is order and order.sys_id == "00000001"
        try:   # a second query of it, and what it would decide, come within the window
            waiting.wait_until(lambda: len(asked) > 1, "a second query of the order", ABSENCE)
            waiting.wait_until(lambda: order.done or trader.orders != [order], "the second query's end", ABSENCE)
        except waiting.GaveUp:
            pass
        assert not order.done and order.error is None and trader.orders == [order]
        assert trader.order("00000001") is order and order.status == OrderStatus.Accepted


# ---------------------------------------------------------------- a model of the book against the exchange

# The default run: fixed seeds, a bounded number of steps each, the resume
# modes taken in turn by seed (two seeds of each, whose runs meet the query
# front's silence at a login, after a drop as an insert arrives and as an
# insert is settled, and a program starting again after a late replay;
# listed so that the two shares of the file take about as long).
SEEDS, STEPS = (3, 42, 34, 1, 5, 17), 20
MODES = ("resume", "restart", "quick")
# ZEPHGATE_MODEL_RUNS=N: N more seeds from ZEPHGATE_MODEL_SEED (100 by default), LONG_STEPS each.
LONG_STEPS = 80
MORE = int(os.environ.get("ZEPHGATE_MODEL_RUNS") or 0)
FIRST_MORE = int(os.environ.get("ZEPHGATE_MODEL_SEED") or 100)
SCALE = float(os.environ.get("VELO_TEST_WAIT_SCALE") or 1) or 1
# About the lines of the client an insert and a cancel run (injecting.py): a
# line drawn past a call's end leaves it whole.
INTERRUPTED_LINES = {"insert": 140, "cancel": 220}
# The longest a step may take to settle (a lost insert's two queries, a
# reconnection by the API's own timer, a query asked again after the query
# front was silent) before the model calls it a mismatch.
STEP_GUARD = 10 * SCALE
# The session's own time-out: the wait of a query of its own that gets no
# answer (a settling query; a catch-up query after a login, asked again).
SESSION_TIMEOUT = 1.0
# The longest a fill may take from the exchange to trade_returns while the
# catch-up after a login is silent (about a second: a fill is not held
# behind a query).
FILL_BOUND = 2 * SCALE
# A short time-out for an insert whose answer is not to come in time.
SHORT = 0.1
# How long the query front stays behind the trading front: the time a
# session's settling of an insert takes (two queries half a second apart).
BEHIND = 1.2
# How long the query front stays silent (a random while in this span), and
# how late a flow's replay comes after the login again.
SILENCE = (0.2, 1.2)
REPLAY_LATE = (0.6, 1.5)
CODES = {"600000": 10.5, "600036": 20.0}
STAGES = {"0": 0, "#": 0, "1": 0, "2": 1, "3": 2}


def progress(status, traded, canceled):
    """How far an order has come: a state handed later is never behind."""
    return (3 if status in ("4", "5", "6", "7") else STAGES.get(status, 0)), traded, canceled


def code(value):
    return getattr(value, "value", value)


class Sent:
    """An insert of the program's and the session it went through."""

    def __init__(self, trader, handle, error, step):
        self.trader, self.handle, self.error, self.step = trader, handle, error, step
        self.at = None   # the exchange's OrderSysID of it, when the step knows it otherwise than by its key


class Model:
    """The day as the exchange's own record holds it, and what the program
    was handed over all its sessions; `agree()` lists where the session's
    book differs. The query front may be silent for a while (`silence`,
    `speak`): the queries it gets meanwhile are answered late, or never."""

    def __init__(self, exchange, folder, rng, seed, mode):
        self.ex, self.folder, self.rng, self.seed, self.mode = exchange, folder, rng, seed, mode
        self.trader = None
        self.sessions = []
        self.sent: list[Sent] = []
        self.others: set[bytes] = set()          # OrderSysIDs booked for other programs
        self.handed_trades: list[str] = []       # trade_returns, over every session
        self.handed: dict[str, tuple] = {}       # OrderSysID -> (progress, state) last handed
        self.went_back: list[str] = []
        # What a session that starts with resume="quick" is not handed: the
        # trades made while no program ran, the states orders came to then.
        self.never_handed: set[str] = set()
        self.past: dict[str, tuple] = {}
        self.steps: list[str] = []
        self.marks = 0                           # notices published as marks in the private flow
        # Called once the held insert's settling query is answered.
        self.after_order_query = None
        self.quiet = None                        # while silent: "late", "dropped", "refused" or "refused once"
        self.held_queries: list = []             # (connection, request id, query id, rows)
        self.refusals = 0                        # queries refused while silent
        self.forced: dict[str, str | None] = {}  # a choice a run makes, given (pick)
        self.quiet_lock = threading.Lock()
        self.timeline = Timeline({"trading": exchange.trading, "query": exchange.query}, order_entry)
        exchange.on_query = self._on_query

    # ------------------------------------------------------------ the exchange's side

    def _on_query(self, conn, request_id, query_id, rows):
        with self.quiet_lock:
            if self.quiet is not None and self.quiet.startswith("refused"):
                # An error answer, as a query front not ready after its restart gives.
                conn.send(1, QUERY_ANSWER, [(QRY_RSP_INFO.field_id, QRY_RSP_INFO.pack(
                    RequestID=request_id, FieldID=query_id + 1, ErrorID=9, EndFlag=END_FLAG))])
                self.refusals += 1
                if self.quiet == "refused once":
                    self.quiet = None
                return False
            if self.quiet is not None:
                self.held_queries.append((conn, request_id, query_id, rows))
                return False
        if query_id != QRY_ORDER.field_id or self.after_order_query is None or \
                not self.settles_the_held_insert(conn, request_id):
            return rows
        then, self.after_order_query = self.after_order_query, None
        self.ex.send_query_answer(conn, request_id, query_id, rows)
        then()
        return False

    def settles_the_held_insert(self, conn, request_id):
        """Whether an order query is one that settles the insert the
        exchange holds: of its code, after its time-out (not a query left
        from an earlier step)."""
        with self.ex.lock:
            held = list(self.ex.held_inserts)
        if not held:
            return False
        insert = held[0][1]
        for package in reversed(conn.select(message_id=QUERY)):
            if QRY_REQ_INFO.unpack(package.field(QRY_REQ_INFO.field_id))["RequestID"] == request_id:
                asked = QRY_ORDER.unpack(package.field(QRY_ORDER.field_id))["SecurityID"]
                return asked == INPUT_ORDER.unpack(insert.field(INPUT_ORDER.field_id))["SecurityID"] and \
                    package.time >= insert.time + SHORT / 2
        return False

    def silence(self, how):
        """The query front stops answering: what it gets is answered when it
        speaks again ("late", with the rows of the moment it was asked),
        never ("dropped"), or with an error at once ("refused" until it
        speaks again, "refused once": the next query alone)."""
        with self.quiet_lock:
            self.quiet, self.refusals = how, 0
        self.timeline.mark("the query front falls silent (its answers %s)" % how)

    def speak(self):
        with self.quiet_lock:
            held, self.held_queries = self.held_queries, []
            how, self.quiet = self.quiet, None
        self.timeline.mark("the query front answers again (%d queries held, %s)" % (len(held), how))
        if how == "late":
            for conn, request_id, query_id, rows in held:
                if not conn.closed:
                    self.ex.send_query_answer(conn, request_id, query_id, rows)

    def pick(self, choice, among):
        """One of `among`, at random unless the run gives it (`forced`)."""
        if choice in self.forced:
            return self.forced[choice]
        return self.rng.choice(among)

    def held(self):
        """The queries the silent front got (held, or refused)."""
        with self.quiet_lock:
            return len(self.held_queries) + self.refusals

    def a_while(self, since):
        """A random while of SILENCE, counted from `since`."""
        left = since + self.rng.uniform(*SILENCE) - time.monotonic()
        if left > 0:
            time.sleep(left)

    def day(self):
        with self.ex.lock:
            return ({sys_id: dict(order) for sys_id, order in self.ex.orders.items()},
                    [dict(trade) for trade in self.ex.trades])

    def trade_ids(self):
        with self.ex.lock:
            return [trade["TradeID"].decode() for trade in self.ex.trades]

    def resting(self, orders):
        return [sys_id for sys_id, o in orders.items()
                if o["OrderStatus"] not in EXCHANGE_FINISHED and o["VolumeTraded"] < o["VolumeTotalOriginal"]]

    # ------------------------------------------------------------ the session's side

    def connect(self):
        self.trader = connect(self.ex, self.folder, timeout=SESSION_TIMEOUT, resume=self.mode)
        self.trader.connect_timeout = waiting.LOGIN_RETRY
        self.sessions.append(self.trader)

    def until_event(self, kind):
        """The session's next event of `kind` after a login again; the events
        read on the way go on the time line."""
        deadline = time.monotonic() + WAIT
        while True:
            try:
                event = self.trader.events.get(max(deadline - time.monotonic(), 0))
            except TimeoutError:
                raise waiting.GaveUp("no %s event within %g s" % (kind, WAIT)) from None
            self.timeline.mark("the session's event %s%s%s" % (
                event.kind, " again" if event.again else "", " (%s)" % event.error if event.error else ""))
            if event.kind == kind and event.again:
                return event

    def take_streams(self):
        trader = self.trader
        for record in trader.order_returns.drain():
            state = (code(record.OrderStatus), record.VolumeTraded, record.VolumeCanceled)
            now = progress(*state)
            before = self.handed.get(record.OrderSysID)
            if before is not None and now < before[0]:
                self.went_back.append("order_returns handed order %s at %s after %s" % (
                    record.OrderSysID, state, before[1]))
            self.handed[record.OrderSysID] = (now, state)
        self.handed_trades += [trade.TradeID for trade in trader.trade_returns.drain()]

    def my_order(self, handle, orders):
        """The exchange's orders booked from the program's connections with the handle's key."""
        return [sys_id for sys_id, o in orders.items() if sys_id not in self.others
                and (o["FrontID"], o["SessionID"], o["OrderRef"]) == handle.key]

    def agree(self):
        """Where the session's book and what it handed differ from the exchange's day."""
        trader = self.trader
        orders, trades = self.day()
        book = trader.orders
        problems = []
        handles_of: dict[str, list] = {}
        for handle in book:
            handles_of.setdefault(handle.sys_id, []).append(handle)
        trades_of: dict[bytes, list] = {}
        for trade in trades:
            trades_of.setdefault(trade["OrderSysID"], []).append(trade["TradeID"].decode())
        keys_seen = {}
        for sys_id, o in orders.items():
            key = (o["FrontID"], o["SessionID"], o["OrderRef"])
            if sys_id not in self.others and key in keys_seen:
                problems.append("the exchange holds the key %s twice: %s and the program's %s" % (
                    key, keys_seen[key].decode(), sys_id.decode()))
            keys_seen.setdefault(key, sys_id)
            name = sys_id.decode()
            state = (o["OrderStatus"].decode(), o["VolumeTraded"], o["VolumeCanceled"])
            handles = handles_of.get(name, [])
            if len(handles) != 1:
                problems.append("order %s %s has %d handles in trader.orders" % (name, state, len(handles)))
                continue
            handle = handles[0]
            if trader.order(name) is not handle:
                problems.append("trader.order(%r) is not its handle in trader.orders" % name)
            last = handle.last
            held = None if last is None else (code(last.OrderStatus), last.VolumeTraded, last.VolumeCanceled)
            if held != state:
                problems.append("order %s is %s at the exchange, %s on its handle" % (name, state, held))
            traded = sorted(t.TradeID for t in handle.trades)
            if traded != sorted(trades_of.get(sys_id, [])) or handle.traded != o["VolumeTraded"]:
                problems.append("order %s: trades %s (%d) on its handle, %s (%d) at the exchange" % (
                    name, traded, handle.traded, sorted(trades_of.get(sys_id, [])), o["VolumeTraded"]))
            problems.extend(self.whole(handle, name, key, state))
            handed = self.handed.get(name, (None, None))[1]
            if handed != state and self.past.get(name) != state:
                problems.append("order %s: the last state on order_returns is %s, the exchange's %s" % (
                    name, handed, state))
        for handle in handles_of.get("", []):
            problems.append("%r in trader.orders has no order at the exchange" % handle)
        for name in handles_of:
            if name and name.encode() not in orders:
                problems.append("order %s in trader.orders is not at the exchange" % name)
        day_trades = sorted(t["TradeID"].decode() for t in trades)
        held_trades = sorted(t.TradeID for t in trader.trades)
        if held_trades != day_trades:
            problems.append("trader.trades %s, the exchange's %s" % (held_trades, day_trades))
        if sorted(self.handed_trades) != [t for t in day_trades if t not in self.never_handed]:
            problems.append("trade_returns handed %s, the exchange made %s%s" % (
                sorted(self.handed_trades), day_trades, " (%s while no program ran)" % sorted(self.never_handed)
                if self.never_handed else ""))
        for sent in self.sent:
            if sent.trader is not trader:
                continue
            handle = sent.handle
            at = [sent.at] if sent.at is not None else self.my_order(handle, orders)
            if at:
                name = at[0].decode()
                if trader.order(name) is not handle or handle.sys_id != name:
                    problems.append("order %s of the program's insert (step %d) is on another handle than "
                                    "the program's %r" % (name, sent.step, handle))
                key = tuple(orders[at[0]][member] for member in ("FrontID", "SessionID", "OrderRef"))
                if handle.key != key:
                    problems.append("order %s of the program's insert (step %d) is %s at the exchange, %s on its "
                                    "handle" % (name, sent.step, key, handle.key))
            elif not handle.done or handle.error is None:
                problems.append("the insert of step %d never reached the exchange, its handle %r is not "
                                "ended by an error" % (sent.step, handle))
            elif handle in book:
                problems.append("the insert of step %d never reached the exchange, its handle %r is in "
                                "trader.orders" % (sent.step, handle))
            elif not isinstance(handle.error, OrderRejected):   # a wait on it raises its error
                try:
                    handle.wait(timeout=0)
                    problems.append("wait() on %r (never arrived) returned" % handle)
                except ClientError:
                    pass
        return problems

    def whole(self, handle, name, key, state):
        """Where a handle of an order the exchange holds says otherwise than
        the exchange, in full: done, error, what wait() does, what a cancel
        of it would send."""
        problems = []
        over = state[0] in FINISHED_CODES
        if handle.done != over:
            problems.append("order %s is %s at the exchange, its handle %s done" % (
                name, state, "is" if handle.done else "is not"))
        if handle.error is not None and not (over and isinstance(handle.error, OrderRejected)):
            problems.append("order %s (%s at the exchange) has the error %r on its handle" % (
                name, state, handle.error))
        try:
            waited = handle.wait(timeout=0)
            if not over or waited is not handle:
                problems.append("wait() on order %s (%s at the exchange) returned %r" % (name, state, waited))
        except TimeoutError:
            if over:
                problems.append("wait() on order %s (over at the exchange: %s) timed out" % (name, state))
        except ClientError as error:
            if not (over and isinstance(error, OrderRejected)):
                problems.append("wait() on order %s (%s at the exchange) raised %r" % (name, state, error))
        cancel = self.trader._cancel_structure(handle, {})
        if over and cancel is not None:
            problems.append("a cancel of order %s (over at the exchange) would be sent" % name)
        elif not over and (cancel is None or (cancel.OrderSysID or name) != name or
                           (cancel.FrontID, cancel.SessionID, cancel.OrderRef) != key):
            problems.append("a cancel of order %s (%s, key %s at the exchange) would send %s" % (
                name, state, key, None if cancel is None else (cancel.OrderSysID, cancel.FrontID,
                                                                cancel.SessionID, cancel.OrderRef)))
        return problems

    def fail(self, what, problems):
        """The failure of a step, with what is needed to read it."""
        pytest.fail("seed %d (%s), step %d (%s): %s\nsteps:\n  %s\nthe time line (the session's log, the "
                    "model's marks, the fronts' packages; seconds from the start):\n%s" % (
                        self.seed, self.mode, len(self.steps), what, "\n  ".join(problems),
                        "\n  ".join("%d: %s" % (n + 1, s) for n, s in enumerate(self.steps)),
                        "\n".join(self.timeline.lines())), pytrace=False)

    def settle(self, what):
        """Waits until the book agrees with the exchange's day (bounded)."""
        self.steps[-1] = what
        self.timeline.mark("step %d done: %s" % (len(self.steps), what))
        deadline = time.monotonic() + STEP_GUARD
        while True:
            self.take_streams()
            problems = self.went_back + self.agree()
            if not problems:
                return
            if self.went_back or time.monotonic() > deadline:
                self.fail(what, ["the book does not agree with the exchange:"] + problems)
            time.sleep(0.005)

    # ------------------------------------------------------------ steps

    def order_values(self):
        rng = self.rng
        security = rng.choice(sorted(CODES))
        return security, 100 * rng.randint(1, 10), CODES[security], rng.choice((Direction.Buy, Direction.Sell))

    def send(self, door, timeout=WAIT):
        """An insert through one of the three doors; its Sent record."""
        security, volume, price, direction = self.order_values()
        trader = self.trader
        members = dict(ExchangeID=ExchangeID.SSE, SecurityID=security, Direction=direction, LimitPrice=price,
                       VolumeTotalOriginal=volume, OrderPriceType=OrderPriceType.LimitPrice,
                       TimeCondition=TimeCondition.GFD, VolumeCondition=VolumeCondition.AV,
                       LotType=LotType.RoundLot, Operway=Operway.PCClient)
        handle = error = None
        try:
            if door == "insert_order":
                handle = trader.insert_order(security, volume, price, direction, timeout=timeout)
            elif door == "keywords":
                handle = trader.order(trader.order_insert(timeout=timeout, **members).OrderSysID)
            else:
                structure = ordergate.CVeloZephInputOrderField()
                for name, value in members.items():
                    setattr(structure, name, code(value))
                handle = trader.order(trader.order_insert(structure, timeout=timeout).OrderSysID)
        except (OrderTimeout, OrderConnectionLost, OrderRejected) as raised:
            handle, error = raised.order, raised
        assert handle is not None, "no handle for the insert"
        sent = Sent(trader, handle, error, len(self.steps))
        self.sent.append(sent)
        return sent

    def door(self):
        return self.rng.choice(("insert_order", "keywords", "structure"))

    def fill_share(self):
        return self.rng.choice((0, 0, 0.5, 1.0))

    def step_insert(self):
        self.ex.fill, door = self.fill_share(), self.door()
        sent = self.send(door)
        assert sent.error is None, sent.error
        return "insert by %s, %d%% filled at once" % (door, self.ex.fill * 100)

    def step_refused(self):
        self.ex.refuse_inserts = (302, "no such security")
        try:
            sent = self.send(self.door())
        finally:
            self.ex.refuse_inserts = None
        assert isinstance(sent.error, OrderRejected) and sent.handle.done
        return "insert refused by the front"

    def fill(self, orders):
        resting = self.resting(orders)
        if not resting:
            return None
        sys_id = self.rng.choice(resting)
        left = orders[sys_id]["VolumeTotalOriginal"] - orders[sys_id]["VolumeTraded"]
        volume = left if left <= 100 or self.rng.random() < 0.4 else 100 * self.rng.randint(1, (left - 1) // 100 or 1)
        self.ex.trade(sys_id, min(volume, left))
        return "fill %d of %s" % (min(volume, left), sys_id.decode())

    def step_fill(self):
        return self.fill(self.day()[0]) or self.step_insert()

    def step_cancel(self):
        lost = [s.handle for s in self.sent if s.trader is self.trader and s.handle.done and not s.handle.sys_id
                and s.handle.error is not None and not isinstance(s.handle.error, OrderRejected)]
        if lost and self.rng.random() < 0.3:
            return self.cancel_not_found(self.rng.choice(lost))
        orders = self.day()[0]
        live = [self.trader.order(sys_id.decode()) for sys_id in self.resting(orders)]
        live = [handle for handle in live if handle is not None]
        if not live:
            return self.step_insert()
        handle = self.rng.choice(live)
        self.trader.cancel_order(handle, timeout=WAIT)
        return "cancel of %s" % handle.sys_id

    def cancel_not_found(self, handle):
        """The cancel of an insert settled as not found: sent by its key (the
        front's answer, should the order have come after all) or refused,
        never the None of a cancel that met the order's end."""
        try:
            answer = self.trader.cancel_order(handle, timeout=WAIT)
        except ClientError as error:
            return "cancel of the not-found insert ref %d: %s" % (handle.order_ref, type(error).__name__)
        assert answer is not None, "the cancel of the not-found %r returned None" % handle
        return "cancel of the not-found insert ref %d: answered" % handle.order_ref

    def next_ref(self):
        refs = [s.handle.order_ref for s in self.sent if s.trader is self.trader]
        return max(refs, default=0) + 1

    def other_order(self):
        rng = self.rng
        security, volume, price, _ = self.order_values()
        login = self.trader.login
        if rng.random() < 0.3:     # a front that handed our session number out again
            front, session, ref = login.FrontID, login.SessionID, self.next_ref() + rng.randint(0, 2)
        else:                      # another session, its refs those ours had or will have
            front, session, ref = 2, 900 + rng.randint(0, 1), max(1, self.next_ref() - rng.randint(0, 2))
        self.ex.fill = self.fill_share()
        sys_id = self.ex.enter_order(security, volume, price, front, session, ref)
        self.others.add(sys_id)
        return "another program's order %s (%d, %d, %d) of %s" % (sys_id.decode(), front, session, ref, security)

    def step_other(self):
        return self.other_order()

    def away(self):
        """What the exchange does while the program is away: fills (two of
        one order, at times) and other programs' orders."""
        rng = self.rng
        done = []
        for _ in range(rng.randint(0, 3)):
            orders = self.day()[0]
            resting = self.resting(orders)
            if resting and rng.random() < 0.4:    # two fills of one order while away
                sys_id = rng.choice(resting)
                left = orders[sys_id]["VolumeTotalOriginal"] - orders[sys_id]["VolumeTraded"]
                if left >= 200:
                    self.ex.trade(sys_id, 100 * (left // 200))
                    self.ex.trade(sys_id, 100)
                    done.append("two fills of %s" % sys_id.decode())
                    continue
            done.append(self.fill(orders) if rng.random() < 0.6 else self.other_order())
        return ", ".join(filter(None, done)) or "nothing"

    def dropped(self):
        trader = self.trader
        trader.events.drain()
        self.ex.die()
        waiting.wait_until(lambda: not trader.logged_in, "the drop")

    def login_again(self, silent=None, meanwhile=None):
        """The fronts back; the catch-up after the login answered at once, or
        left unanswered for a while first (`silent`: then answered "late",
        or "dropped" for the session to ask again), `meanwhile()` done then
        (what it returns is told)."""
        done = ""
        if silent:
            self.silence(silent)
        self.ex.revive()
        if silent:
            self.until_event("logged_in")
            waiting.wait_until(self.held, "the catch-up's query at the query front", STEP_GUARD)
            since = time.monotonic()
            done = meanwhile() if meanwhile else ""
            self.a_while(since)
            self.speak()
        self.until_event("caught_up")
        return done

    def step_drop(self):
        self.dropped()
        away = self.away()
        self.login_again()
        return "drop; while away: %s" % away

    def step_drop_during_insert(self):
        ex, book = self.ex, self.rng.random() < 0.5
        self.trader.events.drain()
        dead = threading.Event()

        def arrives(conn, rec):
            if book:
                ex.insert_answers = False
                ex._on_order_insert(conn, rec)
            ex.die()
            dead.set()
        ex.fill = self.fill_share()
        ex.trading.on_message(ORDER_INSERT, arrives)
        try:
            sent = self.send(self.door())
        finally:
            ex.trading.on_message(ORDER_INSERT, ex._on_order_insert)
            ex.insert_answers = True
        assert isinstance(sent.error, (OrderConnectionLost, ConnectionLost)), sent.error
        # The fronts die on the trading front's thread, which may still be at
        # the query front when the session has seen the drop.
        waiting.wait_event(dead, "the fronts gone")
        silent = self.pick("catch-up", (None, "late", "dropped", "refused", "refused once"))
        self.login_again(silent)
        return "drop as an insert arrives (%s), the catch-up %s" % (
            "booked" if book else "not booked", "answered" if silent is None else silent)

    def fills_while_silent(self):
        """Fills and orders at the exchange while the catch-up is silent: a
        fill of a resting order, another program's order, an insert of the
        program's own; each trade must reach trade_returns, and each new
        order order_returns, within FILL_BOUND, the query front still silent
        (the next insert's ref is above the new order's then, should the
        front have handed our session number out again)."""
        rng, ex = self.rng, self.ex
        done = []
        for _ in range(rng.randint(1, 3)):
            trades, start = len(self.trade_ids()), time.monotonic()
            orders = set(self.day()[0])
            choice = rng.random()
            if choice < 0.4:
                ex.fill = rng.choice((0.5, 1.0))
                self.send(self.door())
                done.append("an insert %d%% filled" % (ex.fill * 100))
            elif choice < 0.7:
                done.append(self.other_order())
            else:
                done.append(self.fill(self.day()[0]) or "no resting order to fill")
            made = self.trade_ids()[trades:] + [sys_id.decode() for sys_id in set(self.day()[0]) - orders]
            while True:
                self.take_streams()
                missing = [made_id for made_id in made if made_id not in self.handed_trades and
                           made_id not in self.handed]
                if not missing:
                    break
                if time.monotonic() > start + FILL_BOUND:
                    self.fail(self.steps[-1], ["%s made at the exchange %.1f s ago, while the catch-up after the "
                                               "login is silent, not handed (trade_returns, order_returns)" % (
                                                   missing, time.monotonic() - start)])
                time.sleep(0.005)
        return ", ".join(done)

    def step_silent_catch_up(self):
        """A login again whose catch-up the query front leaves unanswered for
        a while (then answers it late, or never: the session asks again; or
        the query connection drops meanwhile), fills meanwhile."""
        how = self.rng.choice(("late", "dropped", "dropped with its connection", "refused", "refused once"))

        def meanwhile():
            done = self.fills_while_silent()
            if how == "dropped with its connection":
                for conn in self.ex.query.connections:
                    conn.close()
            return done
        self.dropped()
        away = self.away()
        done = self.login_again("dropped" if how.endswith("connection") else how, meanwhile)
        return "drop; while away: %s; the catch-up %s; while it is silent: %s" % (away, how, done)

    def behind(self, asked):
        """While the query front is behind (the insert's order unlisted): the
        time the session's settling of it takes, two queries at most (it asks
        none once the front has told of the order)."""
        try:
            waiting.wait_until(lambda: order_queries(self.ex) >= asked + 2, "a second query", BEHIND)
        except waiting.GaveUp:
            pass

    def send_short(self, take=None):
        """An insert whose answer is not to come within SHORT, taken by the
        exchange's `take(conn, rec)` (its own by default); the exchange's
        settings for it hold until it has reached the exchange (a loaded
        machine may send it after its time-out)."""
        ex = self.ex
        take = take or ex._on_order_insert
        reached = threading.Event()

        def arrives(conn, rec):
            take(conn, rec)
            reached.set()
        ex.trading.on_message(ORDER_INSERT, arrives)
        try:
            sent = self.send(self.door(), SHORT)
            waiting.wait_event(reached, "the insert at the exchange")
        finally:
            ex.trading.on_message(ORDER_INSERT, ex._on_order_insert)
        assert isinstance(sent.error, OrderTimeout), sent.error
        return sent

    def step_lost_answer(self):
        ex = self.ex
        ex.fill, ex.insert_answers = self.fill_share(), False
        ex.unlist_new = lagging = self.rng.random() < 0.5      # the query front behind as well
        asked = order_queries(ex)
        try:
            self.send_short()
        finally:
            ex.insert_answers, ex.unlist_new = True, False
        if lagging:
            self.behind(asked)
        return "insert whose answer never comes%s" % (", the query front behind" if lagging else "")

    def step_late_answer(self):
        ex = self.ex
        ex.fill, ex.hold_answers = self.fill_share(), True
        try:
            self.send_short()
        finally:
            ex.hold_answers = False
        ex.send_held_answers()
        return "insert answered late"

    def step_late_insert(self):
        ex, rng = self.ex, self.rng
        when = rng.choice(("at once", "after the first query", "after the settling"))
        ex.fill, ex.hold_inserts = self.fill_share(), True
        lagging = when == "after the first query" and rng.random() < 0.5
        if when == "after the first query":
            self.after_order_query = ex.release_inserts
        asked = order_queries(ex)
        try:
            sent = self.send_short()
        finally:
            ex.hold_inserts = False
        if when == "at once":
            ex.release_inserts()
        elif when == "after the settling":
            waiting.wait_until(lambda: sent.handle.done, "the insert settled as never arrived", STEP_GUARD)
            ex.release_inserts()
        else:
            ex.unlist_new = lagging    # the query front behind the trading front
            # On a loaded machine the insert may reach the exchange only after
            # the session's queries settled it as never arrived: it is let go
            # then, as one arriving after the settling.
            waiting.wait_until(lambda: not ex.held_inserts or sent.handle.done, "the first query of the insert",
                               STEP_GUARD)
            if ex.held_inserts:
                self.after_order_query = None
                ex.release_inserts()
            ex.unlist_new = False
            if lagging:
                self.behind(asked)
        return "insert arriving late, %s%s" % (when, ", the query front behind" if lagging else "")

    def step_never_arrives(self):
        ex, rng = self.ex, self.rng
        # The query front silent for a while as the session settles the
        # insert: its query answered late, or never (the session asks again).
        silent = self.pick("settling", (None, "late", "dropped", "refused", "refused once"))
        if silent:
            self.silence(silent)
        twin = rng.random() < 0.5
        others = self.others

        def another_instead(conn, rec):
            # Ours is lost; another session's order of the same code and ref is booked.
            order_in = INPUT_ORDER.unpack(rec.field(INPUT_ORDER.field_id))
            others.add(ex.enter_order(order_in["SecurityID"].decode(), 100, 10.5, 2, 902, order_in["OrderRef"]))
        ex.fill = 0
        self.send_short(another_instead if twin else lambda conn, rec: None)
        if silent:
            waiting.wait_until(self.held, "the settling query at the query front", STEP_GUARD)
            self.a_while(time.monotonic())
            self.speak()
        return "insert that never arrives%s, the settling query %s" % (
            ", another session's order of its code and ref booked" if twin else "",
            "answered" if silent is None else silent)

    def step_login_between_checks_and_send(self):
        """A drop, a login again and its catch-up while the program's thread
        stands between an insert's checks and its hand-over (a loaded
        machine, a long signal handler, a stopped process): the insert goes
        out under the new login. Its answer comes before its returns, after
        them, or never (settled by the query of its code); one handle, the
        program's, live and in step with the exchange either way."""
        trader, ex = self.trader, self.ex
        how = self.pick("relogin", ("answer first", "returns first", "answer lost"))
        original = trader._send_insert
        stalled = []

        def send_insert(*args):
            # The drop and the login again, waited for on the program's thread
            # before its hand-over; then on to it.
            del trader._send_insert   # this insert's only
            stalled.append(True)
            self.dropped()
            ex.revive()
            seen = []
            waiting.wait_until(lambda: seen.extend(trader.events.drain()) or any(
                event.kind == "caught_up" and event.again for event in seen), "the login again's day")
            return original(*args)
        before = set(self.day()[0])
        booked = len(before)

        def returns_then_answers():
            # The returns of the order booked for this insert at the session's
            # book, then its answer.
            def told():
                orders = list(self.day()[0])
                if len(orders) <= booked:
                    return False
                handle = trader.order(orders[-1].decode())
                return handle is not None and handle.last is not None
            waiting.wait_until(told, "the insert's returns at the session", STEP_GUARD)
            ex.send_held_answers()
        ex.fill = self.fill_share()
        ex.hold_answers = how == "returns first"
        ex.insert_answers = how != "answer lost"
        releaser = threading.Thread(target=returns_then_answers, daemon=True) if how == "returns first" else None
        trader._send_insert = send_insert
        try:
            if releaser is not None:
                releaser.start()
            if how == "answer lost":
                sent = self.send_short()
            else:
                sent = self.send(self.door())
                assert sent.error is None, sent.error
        finally:
            trader.__dict__.pop("_send_insert", None)
            ex.hold_answers, ex.insert_answers = False, True
            if releaser is not None:
                waiting.join(releaser, "the answer sent after the returns")
        assert stalled == [True]
        new = [sys_id for sys_id in self.day()[0] if sys_id not in before and sys_id not in self.others]
        assert len(new) == 1, new
        sent.at = new[0]   # the one order the exchange booked of it, whatever its handle's key says
        return "a drop and a login again between an insert's checks and its send, %s (%d%% filled)" % (
            how, ex.fill * 100)

    def step_interrupted(self):
        """An insert or a cancel cut short by an exception at a line of the
        client drawn at random (as a signal handler raises one: Ctrl-C);
        the program gets no handle from it, and the book still agrees."""
        trader, rng = self.trader, self.rng
        live = [trader.order(sys_id.decode()) for sys_id in self.resting(self.day()[0])]
        live = [handle for handle in live if handle is not None]
        made = []
        if live and rng.random() < 0.4:
            handle = rng.choice(live)
            what, lines = "cancel of %s" % handle.sys_id, INTERRUPTED_LINES["cancel"]

            def call():
                trader.cancel_order(handle, timeout=WAIT)
        else:
            self.ex.fill = self.fill_share()
            security, volume, price, direction = self.order_values()
            what, lines = "insert of %s" % security, INTERRUPTED_LINES["insert"]

            def call():
                made.append(trader.insert_order(security, volume, price, direction, timeout=WAIT))
        n = rng.randint(1, lines)
        where = injecting.raise_at(n, call)
        if made:   # it ended before the line drawn
            self.sent.append(Sent(trader, made[0], None, len(self.steps)))
        return "%s cut short at its line %d: %s" % (what, n, "%s:%d (%s)" % where if where else "ended before")

    def step_query(self):
        orders = self.day()[0]
        rows = self.trader.query_order(timeout=WAIT)
        listed = {sys_id.decode() for sys_id in orders if sys_id not in self.ex.unlisted}
        assert {row.OrderSysID for row in rows} >= listed
        return "query of the orders (%d rows)" % len(rows)

    def restart(self):
        """The program ends and starts again on the same flow path, the
        exchange going on meanwhile at times."""
        trader = self.trader
        trader.close()
        self.take_streams()         # what the session handed, read or not
        away = self.away() if self.rng.random() < 0.5 else "nothing"
        if self.rng.random() < 0.5:            # the front hands the same session number again
            self.ex.login["session_id"] = trader.login.SessionID
        if self.mode == "restart":             # the whole day is new to the program again
            self.handed_trades, self.handed = [], {}
        elif self.mode == "quick":             # nothing of the past is
            orders, _ = self.day()
            self.never_handed |= set(self.trade_ids()) - set(self.handed_trades)
            for sys_id, o in orders.items():
                state = (o["OrderStatus"].decode(), o["VolumeTraded"], o["VolumeCanceled"])
                if self.handed.get(sys_id.decode(), (None, None))[1] != state:
                    self.past[sys_id.decode()] = state
        # The query front starting again too: the first login's query of the
        # day refused (once, or for a while), then answered.
        start = self.pick("start", (None, None, "refused", "refused once"))
        speaking = None
        if start:
            self.silence(start)
            if start == "refused":
                speaking = threading.Timer(self.rng.uniform(*SILENCE), self.speak)
                speaking.start()
        try:
            self.connect()
        finally:
            self.ex.login["session_id"] = None
            if speaking is not None:
                speaking.join()
            if start == "refused once":
                self.speak()
        return "the program starts again (session %d)%s; while none ran: %s" % (
            self.trader.login.SessionID, ", the query front refusing at the start (%s)" % start if start else "",
            away)

    def step_restart(self):
        return self.restart()

    def step_restart_after_reconnection(self):
        """A program that ends soon after a login again whose flows' replay
        comes late (some time after the catch-up, or not before the program
        ends), and starts again on the same flow path."""
        rng, trading = self.rng, self.ex.trading
        self.dropped()
        away = self.away()
        trading.hold_replays = True
        try:
            self.ex.revive()
            login = self.until_event("logged_in").time
            self.until_event("caught_up")
            if rng.random() < 0.5:
                late = rng.uniform(*REPLAY_LATE)
                time.sleep(max(login + late - time.monotonic(), 0))
                trading.release_replays()
                replay = "%.1f s late" % late
            else:
                replay = "not before the program ends"
            restart = self.restart()
        finally:
            trading.hold_replays = False
            trading.release_replays()
        self.flow_mark()
        return "drop; while away: %s; the replay %s; %s" % (away, replay, restart)

    def flow_mark(self):
        """Waits until the session has had what the private flow holds now
        (a notice published after it has come)."""
        self.marks += 1
        text = "mark %d" % self.marks
        self.ex.trading.publish(PRIVATE_FLOW, NOTICE_PUSH, [(TRADING_NOTICE.field_id, TRADING_NOTICE.pack(
            NoticeSerial=1000 + self.marks, Content=text))])
        notices = self.trader.notices
        deadline = time.monotonic() + STEP_GUARD
        while True:
            try:
                if notices.get(max(deadline - time.monotonic(), 0)).Content == text:
                    return
            except TimeoutError:
                raise waiting.GaveUp("the flow's %s not on trader.notices within %g s" % (text, STEP_GUARD)) from None

    WEIGHTS = {"insert": 30, "refused": 3, "fill": 10, "cancel": 8, "other": 8, "drop": 3,
               "drop_during_insert": 3, "lost_answer": 5, "late_answer": 4, "late_insert": 5,
               "never_arrives": 5, "query": 4, "restart": 3, "silent_catch_up": 3,
               "restart_after_reconnection": 2, "interrupted": 5, "login_between_checks_and_send": 3}

    def run(self, steps):
        """`steps` steps drawn at random, or the steps named (a list)."""
        names = sorted(self.WEIGHTS)
        with self.timeline:
            self.connect()
            try:
                for step in (steps if isinstance(steps, list) else range(steps)):
                    name = step if isinstance(step, str) else \
                        self.rng.choices(names, [self.WEIGHTS[name] for name in names])[0]
                    self.step(name, getattr(self, "step_" + name))
                self.step("query", self.step_query)
            finally:
                for trader in self.sessions:
                    trader.close()

    def step(self, name, do):
        self.steps.append(name)
        self.timeline.mark("step %d: %s" % (len(self.steps), name))
        self.ex.unlisted.clear()       # the query front has caught up
        self.after_order_query = None
        raised = None
        try:
            what = do()
        except Exception:   # an assertion, a wait that gave up, an exception of the session
            raised = traceback.format_exc().splitlines()
        if raised:
            self.fail(name, ["the step raised:"] + raised)
        self.settle(what)


def model_run(exchange, tmp_path, seed, steps):
    exchange.fill = 0
    Model(exchange, tmp_path, random.Random(seed), seed, MODES[seed % len(MODES)]).run(steps)


@pytest.mark.parametrize("seed", SEEDS, ids=lambda seed: "%d-%s" % (seed, MODES[seed % len(MODES)]))
def test_the_book_agrees_with_the_exchange_after_every_step(exchange, tmp_path, seed):
    model_run(exchange, tmp_path, seed, STEPS)


# The query front refusing (an error answer, as one not ready after its
# restart gives) each query of the session's own, in every resume mode: the
# settling query of an insert that never arrives, the query of the day after
# a login again (an insert in flight at the drop), after a program's start.
REFUSING = {"settling": "refused", "catch-up": "refused once", "start": "refused"}
REFUSING_STEPS = ["insert", "never_arrives", "drop_during_insert", "fill", "restart"]


@pytest.mark.parametrize("mode", MODES)
def test_the_book_agrees_with_the_exchange_while_the_query_front_refuses(exchange, tmp_path, mode):
    exchange.fill = 0
    model = Model(exchange, tmp_path, random.Random(7), 7, mode)
    model.forced = REFUSING
    model.run(REFUSING_STEPS)


@pytest.mark.parametrize("how", ["answer first", "returns first", "answer lost"])
def test_a_login_again_before_an_inserts_send_leaves_the_program_one_live_handle(exchange, tmp_path, how):
    exchange.fill = 0
    model = Model(exchange, tmp_path, random.Random(11), 11, "resume")
    model.forced = {"relogin": how}
    model.run(["insert", "login_between_checks_and_send", "fill", "cancel", "fill"])


@pytest.mark.skipif(not MORE, reason="ZEPHGATE_MODEL_RUNS sets the number of longer runs")
@pytest.mark.parametrize("run", range(MORE))
def test_the_book_agrees_with_the_exchange_over_longer_runs(exchange, tmp_path, run):
    model_run(exchange, tmp_path, FIRST_MORE + run, LONG_STEPS)
