"""Code that runs inside the order-entry session when the program did not
call it, against the scripted exchange's own records: an exception at every
line the client's own code runs on the calling thread in each of the
Trader's calls (tests/python/injecting.py), and signal handlers and
finalizers that read, change and close the session from inside its book's
lock, on the program's thread and on the API's."""
import asyncio
import random
import signal
import threading
import time

import pytest

import bytecodes
import injecting
import zephgate.waits
import zephgate.owner
import waiting
from front.exchange import QRY_ORDER
from clientforms import raised
from zephgate.client import BlockingInLoopError, SessionClosed
from zephgate.market import InsideSession
from zephgate.trader import Direction, Trader

WAIT = waiting.GUARD


def connect(exchange, folder):
    trader = Trader.connect(exchange.address, user="user01", password="pw", flow_path=str(folder),
                            timeout=WAIT, connect_timeout=WAIT)
    trader._api = Recorded(trader)
    return trader


class Recorded:
    """A session's API object, its requests recorded with whether the
    session's close had begun when the API was called (`late`): none may
    be, the logout's own but."""

    def __init__(self, trader):
        self.__dict__.update(api=trader._api, trader=trader, late=[])
        trader._recorded = self

    def __getattr__(self, name):
        found = getattr(self.api, name)
        if not name.startswith("Req") or name == "ReqUserLogout":
            return found

        def request(*args):
            # (called inside the owner's step: reads no code of the client's)
            if self.trader._owner.closing:
                self.late.append(name)
            return found(*args)
        return request


LOGOUT_REQUEST = 0x1004


def sent_after_the_logout(exchange, trader):
    """The requests the trading front got from the session after its
    logout, by its own record of the connection."""
    own = (trader.login.FrontID, trader.login.SessionID)
    for conn in exchange.trading.connections:
        if exchange.sessions.get(conn.index) == own:
            packages = conn.select()
            ids = [package.message_id for package in packages]
            if LOGOUT_REQUEST in ids:
                return [hex(package.message_id) for package in packages[ids.index(LOGOUT_REQUEST) + 1:]]
    return []


def code(value):
    return value.decode() if isinstance(value, bytes) else getattr(value, "value", value)


def exchange_orders(exchange, trader):
    """The session's orders as the exchange has them: OrderSysID -> status."""
    own = (trader.login.FrontID, trader.login.SessionID)
    with exchange.lock:
        return {code(order["OrderSysID"]): code(order["OrderStatus"]) for order in exchange.orders.values()
                if (order["FrontID"], order["SessionID"]) == own}


def book(trader):
    """The session's own orders as its book has them, and its handles that
    no number came to (sent never, or not yet told)."""
    own = (trader.login.FrontID, trader.login.SessionID)
    handles = [handle for handle in trader.orders if handle.key[:2] == own]
    return ({handle.sys_id: code(handle.status) for handle in handles if handle.sys_id},
            [handle for handle in handles if not handle.sys_id])


def answers_from_another_thread(trader):
    """The next call, from another thread, within a bounded wait: no lock of
    the session's stays held."""
    got = []
    thread = threading.Thread(target=lambda: got.append(trader.query_trading_account()), daemon=True)
    thread.start()
    waiting.join(thread, "a query from another thread after the injected exception")
    assert got, "the query from another thread raised"


def kept_apart(trader):
    """The handles the book keeps by key or by request that are neither in
    trader.orders nor settled as not found: an insert cut short before it
    went out leaves none, one that went out joins the orders as its answer
    comes."""
    held = trader._book
    known = set(trader.orders) | set(held.not_found.values())
    return [handle for handle in list(held.by_key.values()) + list(held.by_request.values()) if handle not in known]


def in_step(exchange, trader, where):
    answers_from_another_thread(trader)

    def agrees():
        ours, unnumbered = book(trader)
        return not unnumbered and ours == exchange_orders(exchange, trader) and not kept_apart(trader)
    try:
        waiting.wait_until(agrees, "the book to agree with the exchange")
    except waiting.GaveUp:
        ours, unnumbered = book(trader)
        pytest.fail("after an exception at %s: the book %s, handles without a number %s, kept apart %s; the "
                    "exchange %s" % (where, ours, unnumbered, kept_apart(trader), exchange_orders(exchange, trader)))


def closes(trader):
    waiting.wait_until(lambda: trader._done and trader._api is None, "the session to close")


def a_new_day(exchange):
    """The exchange forgets its orders and trades before a line's new
    session: each session queries the day's orders and trades at its login,
    and would be handed those of every line before (their count squared,
    over a path of hundreds of lines); what a line checks is its own
    session's."""
    with exchange.lock:
        exchange.orders.clear()
        exchange.trades.clear()


@pytest.fixture
def loop():
    made = asyncio.new_event_loop()
    yield made
    made.close()


def insert(trader, loop):
    return lambda: trader.insert_order("600000", 100, 10.5, Direction.Buy)


def insert_async(trader, loop):
    return lambda: loop.run_until_complete(trader.insert_order_async("600000", 100, 10.5, Direction.Buy))


def cancel(trader, loop):
    order = trader.insert_order("600000", 100, 10.5, Direction.Buy)
    return lambda: trader.cancel_order(order)


def cancel_async(trader, loop):
    order = trader.insert_order("600000", 100, 10.5, Direction.Buy)
    return lambda: loop.run_until_complete(trader.cancel_order_async(order))


def query(trader, loop):
    return lambda: trader.query_order()


def query_async(trader, loop):
    return lambda: loop.run_until_complete(trader.query_order_async())


# A cancel's run inserts its order first, at each of its hundreds of lines:
# its lines spread over SPREAD tests.
IN_STEP = [pytest.param(path, None, id=path.__name__) for path in (insert, insert_async, query, query_async)] + \
    [pytest.param(path, first, id="%s-%s" % (path.__name__, injecting.spread_name(first)))
     for path in (cancel, cancel_async) for first in range(1, injecting.SPREAD + 1)]


@pytest.mark.parametrize("twice", [False, True], ids=["once", "twice"])
@pytest.mark.parametrize("path,first", IN_STEP)
def test_an_exception_at_any_line_of_a_call_leaves_the_session_in_step(exchange, tmp_path, loop, path, first, twice):
    exchange.fill = 0.5   # each order rests half filled: a cancel has something to cancel
    trader = connect(exchange, tmp_path)
    try:
        injecting.every_line(lambda: path(trader, loop), lambda where: in_step(exchange, trader, where),
                             random.Random(path.__name__) if twice else None, first)
    finally:
        trader.close()
    closes(trader)


@pytest.mark.parametrize("first", range(1, injecting.SPREAD + 1), ids=injecting.spread_name)
@pytest.mark.parametrize("form", ["blocking", "asyncio"])
def test_an_exception_at_any_line_of_close_leaves_the_session_closed(exchange, tmp_path, loop, form, first):
    def one():
        a_new_day(exchange)
        trader = made[0] = connect(exchange, tmp_path)
        trader.insert_order("600000", 100, 10.5, Direction.Buy)
        return (lambda: trader.close()) if form == "blocking" else \
            (lambda: loop.run_until_complete(trader.close_async()))

    made = [None]   # the newest session
    lines = injecting.lines_reached(one())
    closes(made[0])
    for n in injecting.spread(lines, first):
        where = injecting.raise_at(n, one())
        trader = made[0]
        # Cut before its hand-over, nothing was asked; after it, the session
        # ends by itself. The program closes again either way.
        trader.close()
        try:
            closes(trader)
        except waiting.GaveUp:
            pytest.fail("after an exception at %s and a close again the session did not close" % (where,))
        assert trader.closed and isinstance(raised(trader.query_order), SessionClosed)


# ------------------------------------------------------------------ code run inside the book's lock

class Finalized:
    """An object whose finalizer runs `action` when its last reference goes."""

    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


class Inside(dict):
    """A table of the book that runs code as the book changes it, with the
    book's lock held, on the thread that changes it: the program's (the
    table of orders by key, changed by each insert) or the API's (by number,
    changed by each insert's answer). The code is a finalizer (an object's
    last reference dropped there), or a signal handler (its signal raised
    there: it runs at the next line, inside the lock); it runs `action` once,
    and keeps what came of it."""

    def __init__(self, trader, table, how, action):
        super().__init__(getattr(trader._book, table))
        self.trader, self.how, self.action = trader, how, action
        self.outcome = None
        self.done = []   # (a program's finalizer on the owner's thread takes no lock: the test's neither)
        setattr(trader._book, table, self)

    def run(self, *_):
        assert zephgate.owner.inside()   # on the thread that changes the book: the owner's
        try:
            self.outcome = ("returned", self.action(self.trader))
        except Exception as error:
            self.outcome = ("raised", error)
        self.done.append(True)

    def inside(self):
        if self.outcome is not None:
            return
        self.outcome = ("running", None)
        if self.how == "signal handler":
            signal.raise_signal(signal.SIGUSR1)
            time.sleep(0)   # a call: the handler runs by its end at the latest
        else:
            Finalized(self.run)   # dropped at once: its finalizer runs here

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self.inside()

    def setdefault(self, key, value=None):
        found = super().setdefault(key, value)
        self.inside()
        return found


def read(trader):
    return trader.orders, trader.trades, trader.order("00000001")


def change(trader):
    return trader.insert_order("600000", 100, 10.5, Direction.Buy)


def close(trader):
    return trader.close()


@pytest.mark.parametrize("table,how", [("by_key", "finalizer"), ("by_sys_id", "finalizer")],
                         ids=["booking-finalizer", "answer-finalizer"])
@pytest.mark.parametrize("action", [read, change, close])
def test_code_run_inside_the_books_lock_reads_is_refused_changes_and_closes_without_a_deadlock(
        exchange, tmp_path, table, how, action):
    trader = connect(exchange, tmp_path)
    previous = signal.signal(signal.SIGUSR1, lambda *_: inside.run())
    inside = Inside(trader, table, how, action)
    try:
        try:
            trader.insert_order("600000", 100, 10.5, Direction.Buy)
        except SessionClosed:
            assert action is close
        waiting.wait_until(lambda: inside.done, "the code run inside the book's lock to end")
        kind, result = inside.outcome
        if action is read:
            assert kind == "returned" and set(result[0]) <= set(trader.orders), inside.outcome
        elif action is change:
            assert kind == "raised" and isinstance(result, InsideSession), inside.outcome
        else:
            assert kind == "returned", inside.outcome
            closes(trader)
        if not trader.closed:
            in_step(exchange, trader, "nowhere")
    finally:
        signal.signal(signal.SIGUSR1, previous)
        trader.close()
    closes(trader)


# ------------------------------------------------------------------ a handler at any line of a call

def handled(action):
    """A signal handler's body: runs action(trader) and keeps its outcome."""
    outcomes = []

    def handler(trader):
        try:
            outcomes.append(("returned", action(trader)))
        except Exception as error:
            outcomes.append(("raised", error))
    return handler, outcomes


def judged_handler(exchange, trader, action, outcomes, where):
    # What a handler run at `where` did: a read is answered, a change
    # refused, a close returns and the session ends with no order of its
    # own left open that the exchange does not have.
    assert len(outcomes) == 1, "the handler at %s: %s" % (where, outcomes)
    kind, result = outcomes[0]
    if action is read:
        assert kind == "returned", "a read at %s: %s" % (where, result)
    elif action is change:   # refused inside a lock of the session's (or, blocking, in a loop); else made
        assert (kind == "returned" and result.key[2] > 0) or (
            kind == "raised" and isinstance(result, (InsideSession, BlockingInLoopError))), \
            "an insert at %s: %s" % (where, result)
    else:
        assert kind == "returned", "a close at %s: %s" % (where, result)
    if action is not close:
        in_step(exchange, trader, where)
        return
    try:
        closes(trader)
    except waiting.GaveUp:
        pytest.fail("a close run by a handler at %s: the session did not end" % (where,))
    assert not trader._recorded.late and not sent_after_the_logout(exchange, trader), \
        "a close run by a handler at %s: %s sent after it began, %s at the front after the logout" % (
            where, trader._recorded.late, sent_after_the_logout(exchange, trader))
    # An order sent before the close ended may still be on its way (its
    # handle rightly open: the session cannot know its fate any more); one
    # that never went out has no business being open.
    own = (trader.login.FrontID, trader.login.SessionID)

    def never_sent():
        with exchange.lock:
            keys = {(order["FrontID"], order["SessionID"], order["OrderRef"]) for order in exchange.orders.values()}
        return [handle for handle in trader.orders if handle.key[:2] == own and not handle.done
                and handle.key not in keys]
    try:
        waiting.wait_until(lambda: not never_sent(), "every open order of the session at the exchange")
    except waiting.GaveUp:
        pytest.fail("a close run by a handler at %s left open orders never sent: %s" % (where, never_sent()))


# A close takes a session per line (its lines spread over SPREAD tests):
# the paths it ends are those of an order's send (the blocking and asyncio
# forms: the event loop's frames between) and of a query's wait.
HANDLED = [pytest.param(action, path, None, id="%s-%s" % (action.__name__, path.__name__))
           for action in (read, change) for path in (insert, insert_async, cancel, query)] + \
    [pytest.param(close, path, first, id="close-%s-%s" % (path.__name__, injecting.spread_name(first)))
     for path in (insert, insert_async, query) for first in range(1, injecting.SPREAD + 1)]


@pytest.mark.parametrize("action,path,first", HANDLED)
def test_a_handler_at_any_line_of_a_call_reads_is_refused_changes_and_closes(exchange, tmp_path, loop, path,
                                                                            action, first):
    # A signal handler that runs where the program's thread is anywhere in
    # the client's code (inside its locks or out): each line of the call.
    exchange.fill = 0.5
    handler, outcomes = handled(action)
    trader = connect(exchange, tmp_path)
    try:
        lines = injecting.lines_reached(path(trader, loop))
        for n in range(1, lines + 1) if first is None else injecting.spread(lines, first):
            if action is close and trader.closed:
                a_new_day(exchange)
                trader = connect(exchange, tmp_path)
            call = path(trader, loop)
            outcomes.clear()
            where = injecting.run_at(n, lambda: raised(call), lambda where: handler(trader))
            if where is not None:
                judged_handler(exchange, trader, action, outcomes, where)
    finally:
        trader.close()
    closes(trader)


# ------------------------------------------------------------------ an exception at every bytecode of a wait

class Door(bytecodes.Bringer):
    """A call of the Trader whose waits are cut at each bytecode
    (tests/python/bytecodes.py). `prepare()` makes the call ready and
    returns it; a door whose wait only sleeps when something comes later
    starts a thread that brings it once the program's thread sleeps (never
    before: the run stays the same road), which `after()` joins."""

    failing = ()   # the exceptions a run that is not cut ends with

    def __init__(self, exchange, trader):
        self.exchange, self.trader = exchange, trader


class Query(Door):
    def prepare(self):
        return self.trader.query_trading_account


class Failed(Door):
    # An order query the exchange never answers, with a short time-out: the
    # request ends without its answer and waits for the owner to know it
    # (the call let go).
    failing = (TimeoutError,)

    def __init__(self, exchange, trader):
        super().__init__(exchange, trader)
        exchange.on_query = lambda conn, request_id, query_id, rows: False if query_id == QRY_ORDER.field_id \
            else rows

    def prepare(self):
        return lambda: self.trader.query_order(timeout=0.001)


class Insert(Door):
    def prepare(self):
        return lambda: self.trader.insert_order("600000", 100, 10.5, Direction.Buy)


class Cancel(Door):
    def prepare(self):
        order = self.trader.insert_order("600000", 100, 10.5, Direction.Buy)
        return lambda: self.trader.cancel_order(order)


class OrderWait(Door):
    # The order rests half filled; its cancel comes once the program sleeps on it.
    def prepare(self):
        trader = self.trader
        order = trader.insert_order("600000", 100, 10.5, Direction.Buy)
        self.bring_when(lambda: trader._sleepers, lambda: trader.cancel_order(order))
        return lambda: order.wait("done", WAIT)


class StreamGet(Door):
    # An order's returns come once the program sleeps on the empty stream.
    def prepare(self):
        trader, stream = self.trader, self.trader.order_returns
        stream.drain()
        self.bring_when(lambda: stream.sleeping, lambda: trader.insert_order("600000", 100, 10.5, Direction.Buy))
        return lambda: stream.get(WAIT)


def owner_free(session, where):
    """The session's owner runs what is handed to it: a token's wake, from
    this thread, within a bounded wait."""
    token = zephgate.waits.new_token()
    assert session._owner.hand(zephgate.waits.wake, token), "after a cut at %s the owner refused work" % (where,)
    assert zephgate.waits.sleep(token, WAIT), "after a cut at %s the owner did not run a wake handed to it" % (
        where,)


@pytest.mark.parametrize("error", [bytecodes.ProgramError, bytecodes.Interrupted], ids=["ProgramError", "Ctrl-C"])
@pytest.mark.parametrize("door", [Query, Failed, Insert, Cancel, OrderWait, StreamGet],
                         ids=lambda door: door.__name__)
def test_an_exception_at_any_bytecode_of_a_wait_leaves_the_session_in_step(exchange, tmp_path, door, error):
    # Each bytecode the program's thread runs in the call, the standard
    # library's (threading's) among them, cut in turn by an exception of the
    # program's own class or a Ctrl-C. After each: the exception came out
    # (or the call ended before it), the owner runs what is handed to it,
    # the next request is answered, and the book agrees with the exchange
    # (each order of the run at its final state there, none left unnumbered).
    exchange.fill = 0.5
    trader = connect(exchange, tmp_path)
    opened = door(exchange, trader)

    def judge(where, outcome):
        opened.after()
        if where is None:
            assert not isinstance(outcome, BaseException) or isinstance(outcome, door.failing), outcome
        else:
            assert isinstance(outcome, error) and str(outcome).startswith("raised at"), \
                "cut at %s, the call ended with %r" % (where, outcome)
        owner_free(trader, where)
        in_step(exchange, trader, where or "nowhere")
    try:
        assert bytecodes.storm(opened.prepare, judge, error) > 0
    finally:
        opened.after()
        trader.close()
    closes(trader)


def test_an_exception_inside_the_wait_for_the_owner_leaves_the_session_answering(exchange, tmp_path):
    # A request ended by its time-out waits for the owner to let its call go
    # (Session._owner_caught_up). The program's exception at each bytecode
    # of that wait alone, the standard library's frames it calls among them:
    # the wait holds nothing the owner needs, so the owner goes on and the
    # session answers the next request.
    trader = connect(exchange, tmp_path)
    opened = Failed(exchange, trader)

    def judge(where, outcome):
        if where is None:
            assert isinstance(outcome, TimeoutError), outcome
        else:
            assert isinstance(outcome, bytecodes.ProgramError), "cut at %s: %r" % (where, outcome)
        owner_free(trader, where)
        answers_from_another_thread(trader)
    try:
        assert bytecodes.storm(opened.prepare, judge, within="_owner_caught_up") > 0
    finally:
        trader.close()
    closes(trader)
