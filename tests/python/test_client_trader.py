"""The order-entry session of the client (zephgate.trader) against the scripted
exchange, each case in the blocking and in the asyncio form (one body, run
through `form`): an order kept in step, a trade that comes before its order's
answer, the login refused, error answers, queries of many pages and
of none, late answers after a time-out or a cancel, a hundred requests at
once, a disconnect in the middle of a query, the automatic login after a
reconnection, the order rate, a slow consumer, a close during a request, the
exit with a session open and every blocking form in a running loop."""
import asyncio
import collections
import contextlib
import gc
import logging
import os
import pathlib
import pydoc
import queue
import shutil
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import ordergate
from front.exchange import (END_FLAG, INPUT_ORDER, INPUT_ORDER_ACTION, ORDER_ACTION, ORDER_ACTION_ANSWER, ORDER_INSERT,
                            OST_PART_CANCELED, POSITION_SET, QRY_ORDER, QRY_POSITION, QRY_REQ_INFO, QRY_RSP_INFO, QUERY,
                            QUERY_ANSWER)
from front.orderentry import LOGIN_REQUEST, QUERY_LOGIN
import waiting
import zephgate.asking
import zephgate.journal
import zephgate.trader
import clientforms
from clientforms import form  # noqa: F401  (the fixture)
from zephgate.client import (BlockingInLoopError, ClientError, ConnectionLost, LoginError, NotLoggedIn,
                             RateLimited, RequestError, SessionClosed)
from zephgate.orderbook import OrderHandle
from zephgate.trader import (ActionFlag, Direction, ExchangeID, LotType, Operway, OrderConnectionLost,
                             OrderPriceType, OrderRejected, OrderStatus, OrderTimeout, Position, TimeCondition,
                             Trader, VolumeCondition)

ROOT = pathlib.Path(__file__).resolve().parents[2]
WAIT = waiting.GUARD
LOGOUT_REQUEST = 0x1004


def connect(form, exchange, folder, **settings):
    """A trader of the scripted exchange's investor, in the test's form."""
    return form.connect(Trader, exchange.address, **{"user": "user01", "password": "pw", "flow_path": str(folder),
                                                     **settings})


@pytest.fixture
def trader(form, exchange, tmp_path):
    session = connect(form, exchange, tmp_path)
    yield session
    session.close()


def received(exchange, message_id, front="trading"):
    """What the exchange received of a message, on every connection, from its own record."""
    return [package for conn in getattr(exchange, front).connections for package in conn.select(message_id=message_id)]


def query_params(exchange, record):
    """The parameters of each query of a kind the query front received."""
    return [record.unpack(data) for package in received(exchange, QUERY, "query")
            for tag, data in package.fields if tag == record.field_id]


def waiting_on(trader):
    """Whether a thread waits on the session's orders (a blocking wait())."""
    return bool(trader._sleepers)


def holdings(count):
    """`count` positions for the exchange to answer, one per security."""
    return {"%06d" % (600100 + n): {"history": 100 + n, "today": 0, "cost": 1000.0 + n} for n in range(count)}


class Deferred:
    """An exchange hook that keeps the answer of the first query back and
    sends it, late, just before it answers the next one."""

    def __init__(self, exchange):
        self.exchange, self.kept, self.seen = exchange, None, threading.Event()
        exchange.on_query = self

    def __call__(self, conn, request_id, query_id, rows):
        if self.kept is None:
            self.kept = (conn, request_id, query_id, rows)
            self.seen.set()
            return False
        self.exchange.send_query_answer(*self.kept)
        return rows


NOT_ASCII, INTERNALS = "\u6d66\u53d1\u94f6\u884c", ("TVeloZeph", "char [", "object has no attribute", "argument 2")
# (what the program calls, its arguments, what it raises, words of the message): each
# refused before anything is sent.
MISTAKES = [
    ("insert_order", ("600000", 1000, 10.5, ExchangeID.SZSE), {}, TypeError, "direction (Direction)"),
    ("insert_order", ("600000", 1000, 10.5, None), {}, TypeError, "direction"),
    ("insert_order", ("600000", 1000, 10.5, "Z"), {}, ValueError, "Buy '0'"),
    ("insert_order", (None, 1000, 10.5, Direction.Buy), {}, TypeError, "security"),
    ("insert_order", ("", 1000, 10.5, Direction.Buy), {}, ValueError, "security"),
    ("insert_order", (NOT_ASCII, 1000, 10.5, Direction.Buy), {}, ValueError, "ASCII"),
    ("insert_order", ("6" * 31, 1000, 10.5, Direction.Buy), {}, ValueError, "at most 30 bytes"),
    ("insert_order", ("600000", 1000, float("nan"), Direction.Buy), {}, ValueError, "price"),
    ("insert_order", ("600000", 1000, float("inf"), Direction.Buy), {}, ValueError, "price"),
    ("insert_order", ("600000", 1000, -1.0, Direction.Buy), {}, ValueError, "at or above 0"),
    ("insert_order", ("600000", True, 10.5, Direction.Buy), {}, TypeError, "volume"),
    ("insert_order", ("600000", 1000.0, 10.5, Direction.Buy), {}, TypeError, "volume"),
    ("insert_order", ("600000", 0, 10.5, Direction.Buy), {}, ValueError, "from 1"),
    ("insert_order", ("600000", 1000, 10.5, Direction.Buy), {"ExchangeID": Direction.Sell}, TypeError, "SSE '1'"),
    ("insert_order", ("600000", 1000, 10.5, Direction.Buy), {"ExchangeId": "1"}, TypeError, "did you mean ExchangeID"),
    ("insert_order", ("600000", 1000, 10.5, Direction.Buy), {"SecurityID": "600036"}, TypeError, "twice"),
    ("order_insert", (), {"SecurityID": "600000", "Direction": ExchangeID.SZSE}, TypeError, "order_insert: Direction"),
    ("order_insert", (), {"SecurityID": "600000", "VolumeTotalOriginal": 2 ** 31}, ValueError, "2147483647"),
    ("order_insert", (), {"Foo": 1}, TypeError, "no member of InputOrder"),
    ("query_order", (), {"SecurityID": None}, TypeError, "query_order: SecurityID"),
    ("query_order", (), {"InvestorID": "u" * 16}, ValueError, "at most 15 bytes"),
    ("query_order", (), {"ExchangeID": Direction.Buy}, TypeError, "ExchangeID"),
    ("query_order", (), {"IsCancel": 1.5}, TypeError, "IsCancel"),
    ("query_order", ("user01",), {}, TypeError, "ordergate.CVeloZephQryOrderField"),
    ("cancel_order", ("00000001",), {}, TypeError, "OrderHandle"),
]


# An order whose direction was forgotten: each way of leaving it out.
NO_DIRECTION = [(("600000", 100, 10.5), {}), (("600000", 100, 10.5), {"timeout": WAIT}),
                (("600000", 100), {"price": 10.5, "ExchangeID": ExchangeID.SSE}),
                ((), {"security": "600000", "volume": 100, "price": 10.5})]


def test_an_order_without_its_direction_is_refused_and_nothing_is_sent(form, trader, exchange):
    for args, kwargs in NO_DIRECTION:
        with pytest.raises(TypeError, match="insert_order.*'direction'"):
            form.do(trader, "insert_order", *args, **kwargs)
    assert received(exchange, ORDER_INSERT) == [] and exchange.orders == {} and trader.orders == []
    # Given by position or by name, it goes out as given.
    form.do(trader, "insert_order", "600000", 100, 10.5, direction=Direction.Sell)
    form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy)
    assert [INPUT_ORDER.unpack(p.field(INPUT_ORDER.field_id))["Direction"]
            for p in received(exchange, ORDER_INSERT)] == [b"1", b"0"]


def test_wrong_values_are_refused_before_anything_is_sent(form, trader, exchange):
    for method, args, kwargs, error, words in MISTAKES:
        with pytest.raises(error) as raised:
            form.do(trader, method, *args, **kwargs)
        message = str(raised.value)
        assert words in message and method in message, message
        assert not any(word in message for word in INTERNALS), message
    # What the exchange received (its own record): only what follows, on the same connections.
    form.wait(form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy), "accepted", timeout=WAIT)
    assert form.do(trader, "query_order", OrderSysID="00000001")[0].VolumeTotalOriginal == 100
    assert [INPUT_ORDER.unpack(p.field(INPUT_ORDER.field_id))["SecurityID"]
            for p in received(exchange, ORDER_INSERT)] == [b"600000"]
    assert len(exchange.orders) == 1 and len(trader.orders) == 1
    assert [q["QueryID"] for q in query_params(exchange, QRY_REQ_INFO)][2:] == [0x1035]  # after the two at login


def test_an_order_is_kept_in_step_until_it_is_done(form, trader, exchange):
    order = form.do(trader, "insert_order", "600000", 1000, 10.5, Direction.Buy)
    assert order.sys_id == "00000001" and order.request_id > 0
    assert form.wait(order, OrderStatus.PartTraded) is order  # the exchange trades half at once
    assert (order.accepted, order.done, order.traded) == (True, False, 500)
    answer = form.do(trader, "cancel_order", order)
    assert answer.OrderSysID == "00000001"
    form.wait(order)
    assert (order.status, order.done, order.traded) == (OrderStatus.PartTradeCanceled, True, 500)
    assert [(t.TradeID, t.Volume, t.Direction) for t in order.trades] == [("T0000001", 500, Direction.Buy)]
    assert trader.orders == [order] and trader.order("00000001") is order and trader.trades == order.trades
    statuses = [form.next(trader.order_returns).OrderStatus for _ in range(4)]
    assert statuses == [OrderStatus.Unknown, OrderStatus.Accepted, OrderStatus.PartTraded,
                        OrderStatus.PartTradeCanceled]
    assert form.next(trader.trade_returns).TradeID == "T0000001"
    assert form.next(trader.notices).Content == "trading day open"


def test_a_trade_before_its_orders_first_return_reaches_the_handle_once_the_order_is_known(form, trader,
                                                                                           exchange):
    # The exchange sends each trade before the order's answer and its first
    # return, and answers once the session has the trade: the session meets
    # a trade of an order it has no number for yet.
    def until_the_session_has(trade):
        waiting.wait_until(lambda: any(t.TradeID == trade["TradeID"].decode() for t in trader.trades),
                           "the trade at the session")
    exchange.trade_first, exchange.fill = until_the_session_has, 1.0
    # The private flow is live (its first push came): the trade is pushed to
    # the session at once, not once the hook has let the front go on.
    assert form.next(trader.notices).Content == "trading day open"
    order = form.do(trader, "insert_order", "600000", 300, 10.5, Direction.Buy)
    form.wait(order)
    assert order.status == OrderStatus.AllTraded and order.traded == 300
    assert [(t.TradeID, t.OrderSysID, t.Volume) for t in order.trades] == [("T0000001", "00000001", 300)]
    assert trader.trades == order.trades and form.next(trader.trade_returns).TradeID == "T0000001"
    second = form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy)  # and the next order's alike
    form.wait(second)
    assert [t.TradeID for t in second.trades] == ["T0000002"] and [t.TradeID for t in order.trades] == ["T0000001"]


# (what the front does, the exception connect raises, what it carries)
LOGIN_FAILURES = [
    ("refuses the login", LoginError, lambda error: (error.code, error.text) == (3, "wrong password")),
    ("closes the connection", ConnectionLost, lambda error: error.reason != 0),
    ("never answers", TimeoutError, lambda error: "log in" in str(error)),
]


@pytest.mark.parametrize("front, failure, carries", LOGIN_FAILURES, ids=[row[0] for row in LOGIN_FAILURES])
def test_a_failed_login_raises_what_the_front_said(form, exchange, tmp_path, front, failure, carries):
    if front == "refuses the login":
        exchange.login.update(error_id=3, error_msg="wrong password")
    elif front == "closes the connection":
        exchange.trading.on_message(LOGIN_REQUEST, lambda conn, received: conn.close())
    else:
        exchange.login["answer"] = False
    settings = {"connect_timeout": 0.5} if front == "never answers" else {}
    with pytest.raises(failure) as raised:
        connect(form, exchange, tmp_path, **settings)
    assert carries(raised.value), raised.value


@pytest.mark.parametrize("case", ["order refused", "cancel of an unknown order", "cancel of a part-traded order"])
def test_an_error_answer_raises_its_code_and_text(form, trader, exchange, case):
    if case == "order refused":
        exchange.refuse_inserts = (302, "no such security")
        with pytest.raises(OrderRejected) as error:
            form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy)
        assert error.value.order.rejected and error.value.order.done
        assert trader.orders == []  # a refused order leaves no handle
        expected = (302, "no such security")
    elif case == "cancel of a part-traded order":
        # Refused while the order is live, half traded: the refusal is the
        # program's to know, and the order stays live at the exchange.
        order = form.wait(form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy), OrderStatus.PartTraded,
                          timeout=WAIT)

        def refuse(conn, rec):
            action = INPUT_ORDER_ACTION.unpack(rec.field(INPUT_ORDER_ACTION.field_id))
            exchange._answer(conn, ORDER_ACTION_ANSWER, INPUT_ORDER_ACTION, action, 304, "cancel refused")
        exchange.trading.on_message(ORDER_ACTION, refuse)
        with pytest.raises(RequestError) as error:
            form.do(trader, "cancel_order", order)
        assert not order.done and exchange.orders[order.sys_id.encode()]["OrderStatus"] == b"3"
        expected = (304, "cancel refused")
    else:
        exchange.fill = 0
        order = form.wait(form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy), "accepted", timeout=WAIT)
        exchange.orders.clear()      # the exchange has forgotten it: the order stays live at the session
        with pytest.raises(RequestError) as error:
            form.do(trader, "cancel_order", order)
        assert not order.done
        expected = (302, "no such order")
    assert (error.value.code, error.value.text) == expected
    assert form.do(trader, "query_trading_account", InvestorID="user01")  # the session goes on


@pytest.mark.parametrize("when", ["done before the cancel", "fill before the cancel's answer",
                                  "fill after the cancel's refusal"])
def test_a_cancel_that_meets_a_fill_returns_with_the_order_done(form, trader, exchange, when, caplog):
    caplog.set_level(logging.INFO, logger="zephgate.trader")
    exchange.fill = 1.0 if when == "done before the cancel" else 0
    order = form.wait(form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy),
                      "done" if when == "done before the cancel" else "accepted", timeout=WAIT)

    def fill_meanwhile(conn, rec):
        # The exchange fills the order as the cancel arrives (and refuses the cancel: error 303).
        with exchange.lock:
            if when == "fill before the cancel's answer":
                exchange.trade(b"00000001", 100)
                exchange._on_order_action(conn, rec)
                return
            booked = exchange.orders[b"00000001"]
            status, booked["OrderStatus"] = booked["OrderStatus"], b"4"
            exchange._on_order_action(conn, rec)
            booked["OrderStatus"] = status
        threading.Timer(0.2, exchange.trade, (b"00000001", 100)).start()
    exchange.trading.on_message(ORDER_ACTION, fill_meanwhile)
    assert form.do(trader, "cancel_order", order) is None
    assert (order.status, order.traded, order.done) == (OrderStatus.AllTraded, 100, True)
    sent = received(exchange, ORDER_ACTION)
    assert len(sent) == (0 if when == "done before the cancel" else 1)
    lines = "\n".join(r.getMessage() for r in caplog.records if r.name == "zephgate.trader")
    if sent:
        assert "cancel of order 00000001 (ref %d) sent" % order.order_ref in lines
        assert "cancel of order 00000001 (ref %d) refused: 303 the order is finished" % order.order_ref in lines
    else:
        assert "cancel of order 00000001 (ref %d) not sent: the order is done" % order.order_ref in lines


@pytest.mark.parametrize("method, count", [("query_position", 300), ("query_position", 0),
                                           ("query_exchange", 0)])
def test_a_query_returns_every_page_or_none(form, trader, exchange, method, count):
    exchange.positions = holdings(count)
    rows = form.do(trader, method)
    assert len(rows) == count
    if count:
        assert all(isinstance(row, Position) for row in rows)
        assert [(row.SecurityID, row.HistoryPos) for row in rows] == [
            (code, pos["history"]) for code, pos in sorted(holdings(count).items())]


@pytest.mark.parametrize("abandon", ["time-out", "cancel"])
def test_a_late_answer_is_dropped_and_never_taken_for_another(form, trader, exchange, abandon, caplog):
    caplog.set_level(logging.DEBUG, logger="zephgate.trader")
    exchange.positions = holdings(3)
    deferred = Deferred(exchange)
    if abandon == "time-out":
        with pytest.raises(ClientError) as raised:   # the client's own, and a TimeoutError
            form.do(trader, "query_position", timeout=0.2)
        assert isinstance(raised.value, TimeoutError)
        # Sent before it timed out, it reaches the exchange (on a slow
        # machine, after the time-out).
        waiting.wait_event(deferred.seen, "the query at the exchange")
    elif form.name == "blocking":
        pytest.skip("a blocking call is not cancelled: its time-out ends it")
    else:
        async def cancelled():
            task = asyncio.ensure_future(trader.query_position_async())
            await asyncio.get_running_loop().run_in_executor(None, waiting.wait_event, deferred.seen, "the query")
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        form.run(cancelled())
    assert deferred.kept is not None
    waiting.wait_until(lambda: trader._pending == {}, "the call let go by the session")   # (handed over)
    # The positions' late pages come just before the answer of the next query.
    assert form.do(trader, "query_trade") == []
    assert trader._pending == {}
    late = deferred.kept[1]
    assert ["an answer to request %d dropped: no request waits for it" % late] == [
        r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG and "dropped" in r.getMessage()]


def test_a_hundred_requests_at_once_get_their_own_answers(form, trader, exchange):
    exchange.positions = holdings(100)
    codes = sorted(exchange.positions)
    answers = form.at_once(trader, [("query_position", {"SecurityID": code}) for code in codes])
    assert [[row.SecurityID for row in rows] for rows in answers] == [[code] for code in codes]


def wait_logged_in_again(form, session):
    while True:
        event = form.next(session.events)
        if event.kind == "logged_in" and event.again:
            return event


def test_a_disconnect_in_the_middle_of_a_query_fails_it_at_once(form, trader, exchange):
    exchange.positions = holdings(10)

    dead = threading.Event()

    def cut(conn, request_id, query_id, rows):
        exchange.send_query_answer(conn, request_id, query_id, rows[:4], end=False)
        exchange.die()
        dead.set()
        return False
    exchange.on_query = cut
    with pytest.raises(ConnectionLost) as lost:
        form.do(trader, "query_position", timeout=WAIT)  # not its time-out: the disconnect ends it
    assert lost.value.reason != 0
    exchange.on_query = None
    with pytest.raises(NotLoggedIn):
        form.do(trader, "query_position")
    # The fronts die on the query front's thread, which may still be at it
    # (the query front's turn comes last) when the session has seen the drop.
    waiting.wait_event(dead, "the fronts gone")
    exchange.revive()
    wait_logged_in_again(form, trader)
    # The query session logs in beside the trading one, on a connection of its
    # own that the API waits for only so long: the queries go once it has.
    waiting.wait_until(lambda: any(c.select(message_id=QUERY_LOGIN) for c in exchange.query.connections[1:]),
                       "the query session's login again")
    assert len(form.do(trader, "query_position")) == 10


def test_a_reconnection_logs_in_again_by_itself(form, trader, exchange):
    first = form.do(trader, "insert_order", "600000", 1000, 10.5, Direction.Buy)
    form.wait(first, OrderStatus.PartTraded)
    exchange.die()
    kinds = []
    while "disconnected" not in kinds:
        kinds.append(form.next(trader.events).kind)
    assert not trader.logged_in
    exchange.revive()
    again = wait_logged_in_again(form, trader)
    assert again.record.SessionID == trader.login.SessionID == 101 and trader.logged_in
    second = form.do(trader, "insert_order", "600000", 200, 10.5, Direction.Buy)
    assert second.key[1] == 101 and second.order_ref > first.order_ref
    form.wait(second, OrderStatus.PartTraded)
    assert [o.sys_id for o in trader.orders] == ["00000001", "00000002"]
    logins = [c.select(message_id=LOGIN_REQUEST) for c in exchange.trading.connections]
    assert [len(found) for found in logins] == [1, 1]


@pytest.mark.parametrize("wait_rate", [False, True])
def test_the_order_rate(form, exchange, tmp_path, wait_rate):
    exchange.login["insert_flux"] = 1  # one order a second
    session = connect(form, exchange, tmp_path, wait_rate=wait_rate)
    try:
        form.do(session, "insert_order", "600000", 100, 10.5, Direction.Buy)
        if wait_rate:
            assert form.do(session, "insert_order", "600000", 100, 10.5, Direction.Buy).sys_id == "00000002"
        else:
            with pytest.raises(RateLimited) as limited:
                form.do(session, "insert_order", "600000", 100, 10.5, Direction.Buy)
            assert limited.value.code == -2 and "order rate" in str(limited.value)
        sent = exchange.trading.connection(0).select(message_id=ORDER_INSERT)
        assert len(sent) == (2 if wait_rate else 1)
    finally:
        session.close()


def test_a_slow_consumer_gets_every_order_return(form, trader, exchange):
    orders = [form.do(trader, "insert_order", "600000", 100 * (n + 1), 10.5, Direction.Buy) for n in range(40)]
    for order in orders:
        form.wait(order, OrderStatus.PartTraded)
    # Read only now: nothing was dropped or merged while nobody read.
    returns = [form.next(trader.order_returns) for _ in range(3 * len(orders))]
    by_order = {}
    for record in returns:
        by_order.setdefault(record.OrderSysID, []).append(record.OrderStatus)
    assert list(by_order) == [order.sys_id for order in orders]
    assert set(map(tuple, by_order.values())) == {
        (OrderStatus.Unknown, OrderStatus.Accepted, OrderStatus.PartTraded)}
    trades = [form.next(trader.trade_returns) for _ in orders]
    assert [t.Volume for t in trades] == [50 * (n + 1) for n in range(40)]
    assert trader.order_returns.dropped == trader.order_returns.replaced == 0


def test_a_close_during_a_request_ends_it(form, trader, exchange):
    deferred = Deferred(exchange)
    closer = threading.Thread(target=lambda: (waiting.wait_event(deferred.seen, "the query"), trader.close()))
    closer.start()
    try:
        with pytest.raises(SessionClosed):
            form.do(trader, "query_position", timeout=WAIT)
    finally:
        waiting.join(closer, "the close")
    assert trader.closed and not trader.logged_in
    assert exchange.trading.connection(0).select(message_id=LOGOUT_REQUEST)  # logged out first
    with pytest.raises(SessionClosed):
        form.do(trader, "query_position")
    assert [event.kind for event in trader.events][-1] == "closed"


EXIT_PROGRAM = textwrap.dedent("""
    import sys
    print("started", flush=True)   # each step says so: the guard measures the silence
    from waiting import GUARD
    from zephgate.trader import Direction, Trader
    trader = Trader.connect(sys.argv[1], user="user01", password="pw", flow_path=sys.argv[2],
                            connect_timeout=GUARD, timeout=GUARD)
    print("connected", flush=True)
    order = trader.insert_order("600000", 100, 10.5, Direction.Buy)
    print("order", order.sys_id, flush=True)
    if sys.argv[3] == "raise":
        raise SystemExit(3)
    """)


@pytest.mark.parametrize("end, status", [("return", 0), ("raise", 3)])
def test_the_exit_with_a_session_open_logs_out_and_ends(exchange, tmp_path, end, status):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code, out, err = waiting.run_program(
        [sys.executable, "-c", EXIT_PROGRAM, exchange.address, str(tmp_path), end],
        "a program that ends with its session open", env=env)
    assert (code, out) == (status, "started\nconnected\norder 00000001\n"), err
    assert "Traceback" not in err and "Exception" not in err
    # The exit waits for the logout's answer for a while only: on a loaded machine the
    # front may read the logout after the program has ended.
    waiting.wait_until(lambda: exchange.trading.connection(0).select(message_id=LOGOUT_REQUEST), "the logout")


# Every blocking form, called where an event loop runs: (what, call(session,
# an order of the session, exchange, flow folder)). The streams' rows read a
# stream that nothing comes on.
BLOCKING_CALLS = [
    ("connect", lambda session, order, exchange, folder: Trader.connect(exchange.address, user="u",
                                                                        flow_path=str(folder))),
    ("a request", lambda session, order, exchange, folder: session.query_position()),
    ("an order", lambda session, order, exchange, folder: session.insert_order("600000", 100, 10.5, Direction.Buy)),
    ("an order's wait", lambda session, order, exchange, folder: order.wait(timeout=1.0)),
    ("a stream's get", lambda session, order, exchange, folder: session.other_pushes.get(1)),
    ("a stream's iteration", lambda session, order, exchange, folder: next(iter(session.other_pushes))),
]


@pytest.mark.parametrize("what, call", BLOCKING_CALLS, ids=[what for what, _ in BLOCKING_CALLS])
def test_the_blocking_form_in_a_running_loop_raises(exchange, tmp_path, what, call):
    async def inside():
        async with Trader.connect_async(exchange.address, user="user01", password="pw",
                                        flow_path=str(tmp_path), connect_timeout=WAIT) as session:
            order = await session.insert_order_async("600000", 100, 10.5, Direction.Buy)
            await order.wait_async(OrderStatus.PartTraded, timeout=WAIT)  # not done: a wait would block
            with pytest.raises(BlockingInLoopError, match="_async"):
                call(session, order, exchange, tmp_path)
            # Nothing was sent or left waiting: the asyncio form goes on.
            assert session._pending == {}
            assert len(await session.query_position_async()) == 2
            await session.cancel_order_async(order)
            assert (await order.wait_async(timeout=WAIT)).status == OrderStatus.PartTradeCanceled
    asyncio.run(asyncio.wait_for(inside(), WAIT))
    sent = exchange.trading.connection(0)
    assert len(sent.select(message_id=ORDER_INSERT)) == len(sent.select(message_id=ORDER_ACTION)) == 1


def test_a_blocking_cancel_in_a_running_loop_is_sent_and_not_waited_for(exchange, tmp_path):
    # Where the loop's thread cannot wait (a signal handler, a finalizer,
    # and so a coroutine too) a cancel goes out and returns at once; its
    # outcome comes on the handle and on order_returns.
    async def inside():
        async with Trader.connect_async(exchange.address, user="user01", password="pw",
                                        flow_path=str(tmp_path), connect_timeout=WAIT, timeout=WAIT) as session:
            order = await session.insert_order_async("600000", 100, 10.5, Direction.Buy)
            await order.wait_async(OrderStatus.PartTraded, timeout=WAIT)
            with pytest.raises(TypeError, match="OrderSysID"):
                session.cancel_order(order, OrderSysID="00000002")    # checked there all the same
            with pytest.raises(ValueError, match="cancel_order: timeout"):
                session.cancel_order(order, timeout=-1)
            with exchange.lock:   # the exchange answers no cancel until the call has returned
                assert session.cancel_order(order) is None and not order.done
            assert (await order.wait_async(timeout=WAIT)).status == OrderStatus.PartTradeCanceled
            states = [(await session.order_returns.get_async(WAIT)).OrderStatus for _ in range(4)]
            assert states[-1] == OrderStatus.PartTradeCanceled
            assert session.cancel_order(order) is None    # done: nothing sent
            # The cancel's call ends with its answer, which may come after
            # the order's last return.
            waiting.wait_until(lambda: session._pending == {}, "the cancel's call ended with its answer")
    asyncio.run(asyncio.wait_for(inside(), WAIT))
    assert len(received(exchange, ORDER_ACTION)) == 1
    assert exchange.orders[b"00000001"]["OrderStatus"] == OST_PART_CANCELED


# An asyncio program whose SIGTERM handler cancels its live orders: the
# handler returns before any cancel is answered, and the program ends once
# its orders have. The test sends the signal while it holds the exchange's
# answers back.
SIGNAL_PROGRAM = textwrap.dedent("""
    import asyncio, signal, sys
    from zephgate.trader import Direction, OrderStatus, Trader
    wait = float(sys.argv[3])

    async def main():
        async with Trader.connect_async(sys.argv[1], user="user01", password="pw", flow_path=sys.argv[2],
                                        timeout=wait, connect_timeout=wait) as trader:
            orders = [await trader.insert_order_async(code, 100, price, Direction.Buy)
                      for code, price in (("600000", 10.5), ("600036", 20.0))]
            for order in orders:
                await order.wait_async(OrderStatus.PartTraded, timeout=wait)

            def cancel_all(signum, frame):
                sent = [trader.cancel_order(order) for order in orders if not order.done]
                print("handled", sent, [order.done for order in orders], flush=True)

            signal.signal(signal.SIGTERM, cancel_all)
            print("ready", flush=True)
            for order in orders:
                await order.wait_async(timeout=wait)
            print("ended", [order.status.name for order in orders], flush=True)

    asyncio.run(main())
    """)


def test_a_signal_handler_of_an_asyncio_program_cancels_its_orders(exchange, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    program = subprocess.Popen([sys.executable, "-c", SIGNAL_PROGRAM, exchange.address, str(tmp_path), str(WAIT)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    lines, errors = queue.Queue(), []
    readers = [threading.Thread(target=lambda: [lines.put(line) for line in program.stdout], daemon=True),
               threading.Thread(target=lambda: errors.extend(program.stderr), daemon=True)]
    for reader in readers:
        reader.start()
    try:
        assert waiting.get(lines, "the program's orders") == "ready\n"
        with exchange.lock:
            program.send_signal(signal.SIGTERM)
            assert waiting.get(lines, "the handler's end") == "handled [None, None] [False, False]\n"
        assert waiting.get(lines, "the orders' end") == "ended ['PartTradeCanceled', 'PartTradeCanceled']\n"
        assert program.wait(WAIT) == 0
    finally:
        program.kill()
        program.wait()
        for reader in readers:
            waiting.join(reader, "the program's output")
    assert not any("Traceback" in line for line in errors), "".join(errors)
    assert len(received(exchange, ORDER_ACTION)) == 2
    assert [order["OrderStatus"] for order in exchange.orders.values()] == [OST_PART_CANCELED] * 2


@pytest.mark.parametrize("resume", ["resume", "restart", "quick"])
def test_connect_returns_in_step_with_the_orders_of_an_earlier_session(form, exchange, tmp_path, resume):
    with connect(form, exchange, tmp_path) as first:
        kept = form.wait(form.do(first, "insert_order", "600000", 100, 10.5, Direction.Buy), OrderStatus.PartTraded,
                         timeout=WAIT)
        cancelled = form.do(first, "insert_order", "600036", 300, 20.0, Direction.Buy)
        form.do(first, "cancel_order", cancelled)
        form.wait(cancelled, timeout=WAIT)
        day = sorted((o.sys_id, o.status, o.traded) for o in first.orders)
    second = connect(form, exchange, tmp_path, resume=resume)
    try:
        # The day as the front tells it, at once: queried after the login.
        assert sorted((o.sys_id, o.status, o.traded) for o in second.orders) == day
        assert sorted(t.TradeID for t in second.trades) == ["T0000001", "T0000002"]
        assert [e.kind for e in second.events.drain() if e.kind in ("logged_in", "caught_up")] == [
            "logged_in", "caught_up"]
        if resume == "restart":
            # The flow replays the day: new to this program, handed over once, in
            # the flow's order (none doubled, none on `replayed`).
            day_trades = [form.next(second.trade_returns) for _ in range(2)]
            assert [t.TradeID for t in day_trades] == ["T0000001", "T0000002"]
            day_states = [form.next(second.order_returns) for _ in range(7)]
            assert [o.OrderStatus.name for o in day_states if o.OrderSysID == cancelled.sys_id] == [
                "Unknown", "Accepted", "PartTraded", "PartTradeCanceled"]
            assert len([o for o in day_states if o.OrderSysID == kept.sys_id]) == 3
        # Otherwise the day is no news: the last session with this flow path
        # handled it ("resume"), or the program asked for what comes from now
        # on ("quick").
        order = form.do(second, "insert_order", "600000", 100, 10.5, Direction.Buy)
        form.wait(order, OrderStatus.PartTraded, timeout=WAIT)
        assert form.next(second.trade_returns).OrderSysID == order.sys_id   # the next trade return is new
        assert second.replayed.drain() == []
        assert len(second.orders) == 3 and len(second.trades) == 3
        assert [o.OrderSysID for o in second.order_returns.drain()] == [order.sys_id] * 3
        earlier = second.order(kept.sys_id)     # an order of the first session is cancelled
        assert earlier.sent is None and earlier.key[1] != order.key[1]
        form.do(second, "cancel_order", earlier)
        assert form.wait(earlier, timeout=WAIT).status == OrderStatus.PartTradeCanceled
    finally:
        second.close()


def test_a_fifo_at_the_journals_path_holds_no_login_up(form, exchange, tmp_path, caplog):
    # The journal is opened at connect and looked up by the login on the
    # API's thread: a FIFO's read would wait for a writer for good, and
    # connect with it. A read stuck so is let go (a writer opens the FIFO
    # and closes it) only after half the guard, and then the test fails.
    fifo = tmp_path / zephgate.trader.JOURNAL_NAME
    os.mkfifo(fifo)
    done, let_go = threading.Event(), []

    def let_a_stuck_read_go():
        if done.wait(WAIT / 2):
            return
        while not done.is_set():
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))   # refused while no reader has it open
            except OSError:
                done.wait(0.01)
                continue
            let_go.append(True)
            return
    watchdog = threading.Thread(target=let_a_stuck_read_go, daemon=True)
    watchdog.start()
    try:
        with caplog.at_level(logging.WARNING, logger="zephgate"), connect(form, exchange, tmp_path) as trader:
            assert not let_go, "the login waited on the FIFO until the test let its read go"
            assert [e.kind for e in trader.events.drain() if e.kind in ("logged_in", "caught_up")] == [
                "logged_in", "caught_up"]
            form.wait(form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy), OrderStatus.PartTraded,
                      timeout=WAIT)
    finally:
        done.set()
        waiting.join(watchdog, "the thread that would let a stuck read of the FIFO go")
    assert [(r.levelname, r.getMessage()) for r in caplog.records if "journal" in r.getMessage()] == [
        ("WARNING", "the journal %s is not a regular file but a FIFO: nothing is kept there" % fifo)]


HandedState = collections.namedtuple("HandedState", "OrderSysID OrderStatus OrderSubmitStatus VolumeTraded "
                                                    "VolumeCanceled")
HandedTrade = collections.namedtuple("HandedTrade", "ExchangeID TradeID Direction OrderSysID")


@pytest.mark.parametrize("orders", [0, 50000], ids=["a quiet day", "a day of 50,000 orders"])
def test_a_program_started_again_after_a_busy_day_is_handed_no_fill_twice(exchange, tmp_path, orders):
    # Two fills made while the session was away, handed by the query after
    # its login again; the program ends before its flows bring them (their
    # replay late), and starts again on a copy of its flows: the flows bring
    # them as no news, whatever the day's size (the day's other hands written
    # into the journal as the session writes them; a journal read whole at
    # connect would still be read at the login).
    first_folder, second_folder = tmp_path / "first", tmp_path / "second"
    first_folder.mkdir()
    blocking = clientforms.Blocking()
    resting, trades, _ = away_fills_handed(blocking, exchange, first_folder)
    away = sorted(t.TradeID for t in trades)
    assert away == sorted(t["TradeID"].decode() for t in exchange.trades) and len(away) == 2
    day = zephgate.journal.HandedJournal(str(first_folder / zephgate.trader.JOURNAL_NAME), "user01",
                                         logging.getLogger("test"))
    day.open()
    day.begin(exchange.login["trading_day"])
    day.add([HandedState("X%011d" % n, "4", "3", 100, 0) for n in range(orders)],
            [HandedTrade("1", "T%011d" % n, "0", "X%011d" % n) for n in range(orders)])
    day.close()
    shutil.copytree(first_folder, second_folder)
    exchange.trading.hold_replays = False
    exchange.trading.release_replays()
    with connect(blocking, exchange, second_folder, resume="resume") as second:
        mark(blocking, second, exchange)
        assert second.trade_returns.drain() == []
        assert sorted(r.TradeID for r in second.replayed.drain() if not hasattr(r, "OrderStatus")) == away
        assert second.order(resting.sys_id).traded == 400


def test_the_readmes_first_lines_run(exchange, tmp_path, capsys, monkeypatch):
    # The order-entry lines that open the README's usage, as written: in a
    # fresh folder, the front and the password from the environment, against
    # the exchange as `python3 -m front.exchange` starts it.
    readme = (ROOT / "README.md").read_text()
    usage = readme[readme.index("## Using the modules: the client"):]
    code = usage[usage.index("```python\n") + len("```python\n"):usage.index("```\n", usage.index("```python"))]
    monkeypatch.setenv("ZEPHGATE_FRONT", exchange.address)
    monkeypatch.setenv("ZEPHGATE_PASSWORD", "pw")
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {})   # the exchange as it starts: half traded
    assert capsys.readouterr().out.split("\n") == ["600000 500", "600036 2000", ""]
    assert (tmp_path / "flows" / "private.flow").exists()
    assert exchange.trading.connection(0).select(message_id=LOGOUT_REQUEST)


@pytest.mark.parametrize("refusal", ["not logged in", "over the order rate", "refused by the front"])
def test_a_refused_insert_leaves_no_phantom_order(form, exchange, tmp_path, refusal):
    if refusal == "over the order rate":
        exchange.login["insert_flux"] = 1  # one order a second
    session = connect(form, exchange, tmp_path)
    try:
        if refusal == "over the order rate":
            # The order the rate lets through and the one it holds back, one
            # right after the other (the collector's first pass, slow on a
            # loaded machine, comes before them both: not between).
            with collected() as garbage:
                first = form.do(session, "insert_order", "600000", 100, 10.5, Direction.Buy)
                assert refused_as(form, session) is RateLimited
        else:
            first = form.do(session, "insert_order", "600000", 100, 10.5, Direction.Buy)
        if refusal == "not logged in":
            exchange.die()
            waiting.wait_until(lambda: not session.logged_in, "the drop")
            with collected() as garbage:
                assert refused_as(form, session) is NotLoggedIn
        elif refusal == "over the order rate":
            pass
        else:
            exchange.refuse_inserts = (302, "no such security")
            with pytest.raises(OrderRejected) as rejected:
                form.do(session, "insert_order", "600000", 100, 10.5, Direction.Buy, timeout=WAIT)
            assert rejected.value.order.done and rejected.value.order.error is rejected.value
        # Only the order the exchange took is kept, and nothing waits on another.
        assert session.orders == [first] and first.sys_id == "00000001"
        # An order the API refused leaves nothing that only the collector
        # frees (a program that tries again while the session is away makes
        # them by the thousand a second).
        assert refusal == "refused by the front" or not [kept for kept in garbage if isinstance(
            kept, (OrderHandle, ClientError))], [type(kept).__name__ for kept in garbage]
    finally:
        session.close()


def refused_as(form, session):
    """The class of what an insert raised, caught where it came (in its
    coroutine, for the asyncio form: a loop's runner that raises it makes
    cycles of its own)."""
    if form.name == "blocking":
        try:
            session.insert_order("600000", 100, 10.5, Direction.Buy)
        except ClientError as error:
            return type(error)
        return None

    async def caught():
        try:
            await session.insert_order_async("600000", 100, 10.5, Direction.Buy)
        except ClientError as error:
            return type(error)
        return None
    return form.run(caught())


@contextlib.contextmanager
def collected():
    """What the block leaves unreachable but for the collector (the
    garbage of every thread's meanwhile: look for what is the block's)."""
    gc.collect()
    found = []
    gc.disable()
    gc.set_debug(gc.DEBUG_SAVEALL)
    try:
        yield found
    finally:
        gc.collect()
        found.extend(gc.garbage)
        gc.garbage.clear()
        gc.set_debug(0)
        gc.enable()


def test_an_insert_without_an_answer_in_time_gives_its_handle_kept_in_step(form, trader, exchange):
    exchange.fill, exchange.insert_answers = 1.0, False   # taken and traded, its answer lost
    with pytest.raises(OrderTimeout) as timed_out:
        form.do(trader, "insert_order", "600000", 1000, 10.5, Direction.Buy, timeout=0)
    order = timed_out.value.order
    assert isinstance(timed_out.value, TimeoutError) and trader.orders == [order]
    assert form.wait(order, timeout=WAIT) is order   # the returns keep it in step
    assert (order.sys_id, order.status, order.traded) == ("00000001", OrderStatus.AllTraded, 1000)
    # The session's query of the order (it had no answer) may tell its state
    # before the trade's return comes on the flow.
    waiting.wait_until(lambda: trader.trades, "the order's trade")
    assert [t.OrderSysID for t in trader.trades] == ["00000001"] and len(exchange.orders) == 1


def test_a_wait_ends_when_the_connection_drops_and_the_order_goes_on_in_step(form, trader, exchange):
    order = form.do(trader, "insert_order", "600000", 1000, 10.5, Direction.Buy)
    form.wait(order, OrderStatus.PartTraded, timeout=WAIT)
    with pytest.raises(ValueError):
        form.wait(order, "bogus")      # at once, not after a time-out

    def drop_once_waiting():
        waiting.wait_until(lambda: waiting_on(trader) or order._state._async_waiters, "the wait")
        exchange.die()
    dropper = threading.Thread(target=drop_once_waiting)
    dropper.start()
    try:
        with pytest.raises(ConnectionLost):
            form.wait(order, timeout=WAIT)   # not its time-out: the drop ends it
    finally:
        waiting.join(dropper, "the drop")
    exchange.revive()
    wait_logged_in_again(form, trader)
    form.do(trader, "cancel_order", order)
    assert form.wait(order).status == OrderStatus.PartTradeCanceled   # no limit: it ends with the cancel


def test_an_insert_in_flight_when_the_connection_drops_is_settled_after_the_next_login(form, trader, exchange,
                                                                                      caplog):
    caplog.set_level(logging.INFO, logger="zephgate.trader")
    # The fronts die as the order arrives: it may have arrived or not, and
    # after the next login the session learns which from the front.
    exchange.insert_answers = False
    taken = threading.Event()
    exchange.trading.on_message(ORDER_INSERT, lambda conn, rec: (taken.set(), exchange.die()))
    with pytest.raises(OrderConnectionLost) as lost:
        form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy, timeout=WAIT)
    order = lost.value.order
    assert trader.orders == [order] and not order.done
    waiting.wait_event(taken, "the order at the front")
    exchange.revive()
    wait_logged_in_again(form, trader)
    while form.next(trader.events).kind != "caught_up":
        pass
    # The exchange never took it: the handle is done and says why, and gone from the book.
    assert exchange.orders == {} and trader.orders == []
    assert order.done and isinstance(order.error, OrderConnectionLost)
    with pytest.raises(OrderConnectionLost) as raised:   # a wait on it raises its error
        form.wait(order, timeout=WAIT)
    assert raised.value is order.error
    lines = "\n".join(r.getMessage() for r in caplog.records if r.name == "zephgate.trader")
    for expected in ("order ref %d in flight when the connection dropped" % order.order_ref,
                     "order ref %d, in flight at the drop, is not among the front's orders: settled as not found"
                     % order.order_ref):
        assert expected in lines, (expected, lines)


@pytest.mark.parametrize("front, said", [("refuses", "the query front refused request %d: error 9"),
                                          ("never answers", "no answer to request %d")])
def test_connect_raises_when_the_days_orders_cannot_be_queried(form, exchange, tmp_path, front, said, caplog,
                                                              monkeypatch):
    # Never a session whose book misses the day: connect raises once its
    # time-out is over, saying what the query front did.
    caplog.set_level(logging.INFO, logger="zephgate.trader")
    asked = []

    def query(conn, request_id, query_id, rows):
        asked.append(request_id)
        if front == "refuses":
            refuse_query(conn, request_id, query_id)
        return False
    exchange.on_query = query
    # The time-out's words are made once the session has had what the query
    # front did with the first query (its own line on it): on a loaded
    # machine the 0.5 s may run out before the refusal has come, or before
    # the query has gone out at all.
    heard = "the query of the day's orders: " + ("the query front refused request %d (error 9"
                                                 if front == "refuses" else "asked (request %d)")
    timed_out = zephgate.trader._Ready._timed_out

    def once_heard(ready, timeout):
        waiting.wait_until(lambda: asked and any(r.getMessage().startswith(heard % asked[0])
                                                 for r in list(caplog.records)), "the session's line: " + heard)
        return timed_out(ready, timeout)
    monkeypatch.setattr(zephgate.trader._Ready, "_timed_out", once_heard)
    with pytest.raises(TimeoutError) as raised:
        connect(form, exchange, tmp_path, connect_timeout=0.5)
    message = str(raised.value)
    assert "logged in, but the day's orders and trades could not be queried within 0.5 s" in message, message
    assert "the query of the day's orders: " + said % asked[0] in message, message
    waiting.wait_until(lambda: exchange.trading.connections[-1].closed, "the session closed by connect")


@pytest.mark.parametrize("resume", ["resume", "restart", "quick"])
def test_a_login_agains_query_of_the_day_refused_once_is_asked_again(form, exchange, tmp_path, resume):
    # A fill while the session is away, an insert lost as the fronts went
    # down; the query front refuses the day's queries once after the login
    # again: the session asks again, and the fill and the insert's end are
    # known from its answer (the flows bring neither in "quick").
    exchange.fill = 0
    session = connect(form, exchange, tmp_path, resume=resume, timeout=0.2)
    try:
        resting = form.wait(form.do(session, "insert_order", "600000", 1000, 10.5, Direction.Buy), "accepted",
                            timeout=WAIT)
        exchange.trading.on_message(ORDER_INSERT, lambda conn, rec: exchange.die())
        with pytest.raises(OrderConnectionLost) as lost:
            form.do(session, "insert_order", "600036", 100, 20.0, Direction.Buy, timeout=WAIT)
        in_flight = lost.value.order
        waiting.wait_until(lambda: not session.logged_in, "the drop")
        exchange.trade(resting.sys_id.encode(), 30)
        StartingFront(exchange, "refuses", first=2)     # the day's orders and trades, once each
        exchange.revive()
        while not ((event := form.next(session.events)).kind == "caught_up" and event.again):
            pass
        assert form.next(session.trade_returns).Volume == 30 and resting.traded == 30
        assert in_flight.done and isinstance(in_flight.error, OrderConnectionLost) and session.orders == [resting]
    finally:
        session.close()


def test_a_settling_query_refused_for_a_while_ends_the_handle_once_answered(form, exchange, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="zephgate.trader")
    session = connect(form, exchange, tmp_path, timeout=0.2)
    try:
        exchange.trading.on_message(ORDER_INSERT, lambda conn, rec: None)   # it never arrives
        StartingFront(exchange, "refuses")
        with pytest.raises(OrderTimeout) as timed_out:
            form.do(session, "insert_order", "600000", 100, 10.5, Direction.Buy, timeout=0.1)
        with pytest.raises(OrderTimeout, match="not found"):
            form.wait(timed_out.value.order, timeout=WAIT)
    finally:
        session.close()
    refused = [r.getMessage() for r in caplog.records if r.getMessage().endswith(": asked again")]
    assert len(refused) == 3 and all("refused request" in line and "error 9" in line for line in refused), refused


@pytest.mark.parametrize("folder", ["missing", "/proc/", "long"])
def test_a_flow_path_that_cannot_hold_the_resume_files_is_refused_at_connect(form, exchange, tmp_path, folder):
    path = {"missing": str(tmp_path / "missing"), "long": str(tmp_path) + "/" + "d" * 300}.get(folder, folder)
    with pytest.raises((OSError, ValueError)) as refused:
        connect(form, exchange, path)
    assert "flow_path" in str(refused.value)
    if folder == "/proc/":   # a folder that is there: never "no such file"
        assert "takes no new file" in str(refused.value) and "No such file" not in str(refused.value)
    assert exchange.trading.connections == []


def test_investor_fills_the_investor_of_queries_and_orders(form, exchange, tmp_path):
    session = connect(form, exchange, tmp_path, investor="inv009")
    try:
        form.do(session, "query_position")
        form.do(session, "query_position", InvestorID="other")   # the program's own wins
        mine = ordergate.CVeloZephQryPositionField()              # a structure of the program's, none given
        form.do(session, "query_position", mine)
        form.do(session, "insert_order", "600000", 100, 10.5, Direction.Buy)
        form.do(session, "order_insert", order_structure())
        assert [q["InvestorID"] for q in query_params(exchange, QRY_POSITION)] == [b"inv009", b"other", b"inv009"]
        assert [INPUT_ORDER.unpack(p.field(INPUT_ORDER.field_id))["InvestorID"]
                for p in received(exchange, ORDER_INSERT)] == [b"inv009"] * 2
        assert mine.InvestorID == ""     # filled in the copy sent, not in the program's own
    finally:
        session.close()


@pytest.mark.parametrize("settings, error", [({"password": 123}, TypeError), ({"user": "u" * 21}, ValueError),
                                             ({"investor": ""}, ValueError),
                                             ({"login": {"AuthMode": ExchangeID.SSE}}, TypeError),
                                             ({"exchange": "9"}, ValueError)])
def test_a_wrong_login_field_raises_at_once(form, exchange, tmp_path, settings, error):
    settings = {"password": "pw", **settings}
    with pytest.raises(error) as raised:
        form.connect(Trader, exchange.address, flow_path=str(tmp_path), **{"user": "user01", **settings})
    assert "123" not in str(raised.value)   # a password is never shown
    assert exchange.trading.connections == []


def test_help_shows_the_sessions_public_attributes():
    text = pydoc.render_doc(Trader, renderer=pydoc.plaintext)
    for name in ("events", "order_returns", "trade_returns", "trades", "orders", "replayed"):
        assert "\n |  %s\n |      " % name in text, name


# ---------------------------------------------------------------- every door safe with money

def inserts(exchange):
    """The orders the exchange received, as it read them."""
    return [INPUT_ORDER.unpack(p.field(INPUT_ORDER.field_id)) for p in received(exchange, ORDER_INSERT)]


def wait_caught_up_again(form, session):
    """Until the session has queried the day again after a login again."""
    while True:
        event = form.next(session.events)
        if event.kind == "caught_up" and event.again:
            return event


def another_folder(tmp_path):
    """A flow path of its own for a second session of the test."""
    folder = tmp_path / "another"
    folder.mkdir(exist_ok=True)
    return folder


def mark(form, trader, exchange):
    """An order that trades nothing, once accepted: the private flow keeps its
    order, so every return before it has been handled by then."""
    exchange.fill = 0
    return form.wait(form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy), "accepted", timeout=WAIT)


def order_structure(**members):
    structure = ordergate.CVeloZephInputOrderField()
    values = dict(ExchangeID="1", SecurityID="600000", Direction="0", LimitPrice=10.5, VolumeTotalOriginal=100,
                  OrderPriceType="2", TimeCondition="3", VolumeCondition="1", LotType="1", Operway="3")
    values.update(members)
    for name, value in values.items():
        setattr(structure, name, value)
    return structure


def test_every_door_gives_each_order_its_own_ref_handle_and_fills(form, trader, exchange):
    members = dict(ExchangeID=ExchangeID.SSE, SecurityID="600036", Direction=Direction.Sell, LimitPrice=20.0,
                   VolumeTotalOriginal=200, OrderPriceType=OrderPriceType.LimitPrice, TimeCondition=TimeCondition.GFD,
                   VolumeCondition=VolumeCondition.AV, LotType=LotType.RoundLot, Operway=Operway.PCClient)
    mine = order_structure()       # no InvestorID: the session's fills a copy
    answers = [form.do(trader, "order_insert", **members), form.do(trader, "order_insert", mine),
               form.do(trader, "order_insert", mine)]              # the same structure sent again
    first = form.do(trader, "insert_order", "600000", 300, 10.5, Direction.Buy)
    assert (mine.OrderRef, mine.InvestorID) == (0, "")              # the program's own left as it was
    sent = inserts(exchange)
    refs = [order["OrderRef"] for order in sent]
    assert len(set(refs)) == 4 and 0 not in refs
    assert {order["InvestorID"] for order in sent} == {b"user01"}
    handles = [trader.order(answer.OrderSysID) for answer in answers] + [first]
    assert len(set(map(id, handles))) == 4 and set(trader.orders) == set(handles)
    for handle in handles:
        form.wait(handle, OrderStatus.PartTraded, timeout=WAIT)
        at_exchange = exchange.orders[handle.sys_id.encode()]
        assert (handle.order_ref, handle.traded) == (at_exchange["OrderRef"], at_exchange["VolumeTraded"])
        assert [t.OrderSysID for t in handle.trades] == [handle.sys_id]


ORDER_MEMBERS = {"SecurityID": "600000", "VolumeTotalOriginal": 100, "LimitPrice": 10.5}


@pytest.mark.parametrize("method, args, kwargs, error, words", [
    ("insert_order", ("600000", 100, 10.5, Direction.Buy), {"OrderRef": 5}, TypeError, "OrderRef is the session's own"),
    ("order_insert", (), {**ORDER_MEMBERS, "OrderRef": 5}, TypeError, "OrderRef is the session's own"),
    ("order_insert", (order_structure(OrderRef=5),), {}, TypeError, "OrderRef is the session's own"),
    ("insert_order", ("600000", 100, 10.5, Direction.Buy), {"OrderSysID": "00000001"}, TypeError,
     "OrderSysID is the front's own"),
    ("order_insert", (), {**ORDER_MEMBERS, "OrderSysID": "00000001"}, TypeError, "OrderSysID is the front's own"),
    ("order_insert", (order_structure(OrderSysID="00000001"),), {}, TypeError, "OrderSysID is the front's own"),
    ("insert_order", ("600000", 100, 10.5, Direction.Buy), {"InvestorID": ""}, ValueError,
     "InvestorID takes an investor"),
    ("order_insert", (), {**ORDER_MEMBERS, "InvestorID": ""}, ValueError, "InvestorID takes an investor"),
])
def test_what_is_not_the_programs_to_give_on_an_insert_is_refused(form, trader, exchange, method, args, kwargs,
                                                                  error, words):
    with pytest.raises(error, match=words):
        form.do(trader, method, *args, **kwargs)
    assert received(exchange, ORDER_INSERT) == [] and trader.orders == []


def test_a_session_number_handed_out_again_never_merges_two_orders(form, exchange, tmp_path, caplog):
    # A restarted front hands out session numbers from the start again: another
    # program's order can have the key of one of ours.
    exchange.fill, exchange.login["session_id"] = 0, 7
    with connect(form, exchange, tmp_path) as trader:
        ours = form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy)
        theirs = exchange.enter_order("600000", 200, 10.5, 1, 7, ours.order_ref).decode()
        # The private flow keeps its order: once a later order of ours is
        # accepted, the session has handled the other program's returns.
        later = form.wait(form.do(trader, "insert_order", "600036", 100, 20.0, Direction.Buy), "accepted", timeout=WAIT)
        other = trader.order(theirs)
        assert other is not None and other is not ours
        assert ours.sys_id == "00000001" and trader.order("00000001") is ours
        assert any(r.levelname == "WARNING" and theirs in r.getMessage() for r in caplog.records)
        form.do(trader, "cancel_order", ours)
        assert form.wait(ours, timeout=WAIT).status == OrderStatus.AllCanceled
        assert [o["OrderStatus"] for o in exchange.orders.values()] == [b"6", b"2", b"2"]   # theirs still live
        # A session of ours given the same number later sends above every ref the day holds for it.
        with connect(form, exchange, another_folder(tmp_path)) as again:
            late = form.do(again, "insert_order", "600000", 100, 10.5, Direction.Buy)
            assert late.key[:2] == ours.key[:2] and late.order_ref > ours.order_ref
        # The other session's order reaches this one on the private flow, before the mark's.
        marked = mark(form, trader, exchange)
        assert sorted(order.sys_id for order in trader.orders) == sorted(
            {ours.sys_id, theirs, later.sys_id, late.sys_id, marked.sys_id})


def test_cancel_order_cancels_its_own_order_only(form, trader, exchange, tmp_path):
    exchange.fill = 0
    first, second = (form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy) for _ in range(2))
    re_aimed = {"OrderSysID": second.sys_id, "ExchangeID": ExchangeID.SZSE, "ActionFlag": ActionFlag.Modify,
                "FrontID": 9, "SessionID": 9, "OrderRef": second.order_ref, "CancelOrderSysID": second.sys_id}
    for name, value in re_aimed.items():
        with pytest.raises(TypeError, match="cancel_order: %s comes from the order's handle" % name):
            form.do(trader, "cancel_order", first, **{name: value})
    with connect(form, exchange, another_folder(tmp_path)) as other:
        with pytest.raises(ValueError, match="another session"):
            form.do(other, "cancel_order", first)
        assert other.order(first.sys_id) is not first
    assert received(exchange, ORDER_ACTION) == []
    form.do(trader, "cancel_order", first)
    form.wait(first, timeout=WAIT)
    assert [o["OrderStatus"] for o in exchange.orders.values()] == [b"6", b"2"]


@pytest.mark.parametrize("resume", ["resume", "quick"])   # quick: the flow brings nothing of the past
def test_after_a_reconnection_every_trade_is_held_and_handed_over_once(form, exchange, tmp_path, resume):
    trader = connect(form, exchange, tmp_path, resume=resume)
    try:
        handed_once_after_a_reconnection(form, trader, exchange)
    finally:
        trader.close()


def handed_once_after_a_reconnection(form, trader, exchange):
    early = form.wait(form.do(trader, "insert_order", "600000", 1000, 10.5, Direction.Buy), OrderStatus.PartTraded,
                      timeout=WAIT)
    exchange.fill = 0
    resting = form.wait(form.do(trader, "insert_order", "600036", 1000, 20.0, Direction.Buy), "accepted", timeout=WAIT)
    assert [t.Volume for t in trader.trade_returns.drain()] == [500]   # handled before its order's PartTraded
    exchange.die()
    waiting.wait_until(lambda: not trader.logged_in, "the drop")
    exchange.trade(resting.sys_id.encode(), 400)         # a fill while the session is away
    exchange.revive()
    wait_caught_up_again(form, trader)
    # The day's trades once each, the orders' volumes unchanged.
    assert sorted((t.OrderSysID, t.Volume) for t in trader.trades) == [(early.sys_id, 500), (resting.sys_id, 400)]
    assert (early.traded, resting.traded, len(early.trades)) == (500, 400, 1)
    # The fill while away is new to the program: on trade_returns once.
    mark(form, trader, exchange)
    assert [(t.OrderSysID, t.Volume) for t in trader.trade_returns.drain()] == [(resting.sys_id, 400)]
    assert [o.VolumeTraded for o in trader.order_returns.drain() if o.OrderSysID == resting.sys_id][-1] == 400


def test_a_fill_whose_return_the_line_took_reaches_trade_returns_once(form, trader, exchange):
    # An order sent just after a login again, the line dropping between its
    # answer and its returns.
    exchange.die()
    exchange.revive()
    wait_caught_up_again(form, trader)
    exchange.after_answer = lambda conn: (setattr(exchange, "after_answer", None), conn.close())
    try:
        order = form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy)
    except OrderConnectionLost as lost:
        order = lost.order
    wait_caught_up_again(form, trader)
    mark(form, trader, exchange)
    assert [(t.OrderSysID, t.Volume) for t in trader.trade_returns.drain()] == [(order.sys_id, 50)]
    assert order.traded == 50 and len(trader.trades) == 1


def test_the_flows_are_asked_for_before_connect_returns(form, trader, exchange):
    for again in (False, True):
        if again:
            exchange.die()
            exchange.revive()
            wait_caught_up_again(form, trader)
        form.wait(form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy), "accepted", timeout=WAIT)
        conn = exchange.trading.connections[-1]
        asked = [p.index for p in conn.select("control", flow=2)]
        sent = [p.index for p in conn.select(message_id=ORDER_INSERT)]
        # The front heard of the private flow before the first order: its returns are not held back.
        assert asked and asked[0] < sent[0], (again, asked, sent)


def test_an_insert_the_front_never_acts_on_is_settled(form, trader, exchange):
    exchange.ignore_inserts = True
    with pytest.raises(OrderTimeout) as timed_out:
        form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy, timeout=0.2)
    order = timed_out.value.order
    # The session asks the front for the order's code twice (after the query at login)...
    waiting.wait_until(lambda: len(query_params(exchange, QRY_ORDER)) == 3, "the order asked for twice")
    with pytest.raises(OrderTimeout, match="never arrived"):
        form.wait(order, "accepted", timeout=5)     # ...and settles it on the answer
    assert order.done and trader.orders == []
    exchange.ignore_inserts = False       # the connection stayed up: the session goes on
    assert form.wait(form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy), "accepted",
                     timeout=WAIT).sys_id


@pytest.mark.parametrize("timeout", [-1, float("nan")])
def test_a_wait_with_a_time_out_that_means_nothing_is_refused(form, trader, exchange, timeout):
    exchange.fill = 1.0
    order = form.wait(form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy),
                      timeout=WAIT)   # done: no wait left
    with pytest.raises(ValueError, match="time-out"):
        form.wait(order, "done", timeout=timeout)


def test_the_log_tells_an_orders_life_and_no_secret(form, exchange, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="zephgate.trader")
    with connect(form, exchange, tmp_path, password="s3cret-pw") as trader:
        order = form.wait(form.do(trader, "insert_order", "600000", 1000, 10.5, Direction.Buy), OrderStatus.PartTraded,
                          timeout=WAIT)
        form.do(trader, "cancel_order", order)
        form.wait(order, timeout=WAIT)
        with pytest.raises(OrderRejected):
            form.do(trader, "order_insert", SecurityID="600036", ExchangeID=ExchangeID.SSE, Direction=Direction.Buy,
                    LimitPrice=0.0, VolumeTotalOriginal=100, OrderPriceType=OrderPriceType.AnyPrice)
        exchange.die()
        exchange.revive()
        wait_caught_up_again(form, trader)
    lines = [r.getMessage() for r in caplog.records if r.name == "zephgate.trader"]
    text = "\n".join(lines)
    for expected in ("order ref %d sent" % order.order_ref, "600000", "answered: number %s" % order.sys_id,
                     "order %s filled 500 at 10.5" % order.sys_id, "order %s cancelled" % order.sys_id,
                     "refused: 301", "caught up: 0 orders", "caught up: 1 orders (0 new states), 1 trades (0 new)"):
        assert expected in text, (expected, text)
    assert "s3cret" not in text and all("s3cret" not in str(r.args) for r in caplog.records)


def test_an_insert_the_front_takes_after_the_first_query_of_it_is_not_settled_as_lost(form, trader, exchange):
    # The query front tells "no such order" while the insert still waits at
    # the trading front: the session asks again before it settles anything.
    released, asked = threading.Event(), []
    exchange.trading.on_message(ORDER_INSERT, lambda conn, rec: (
        waiting.wait_event(released, "the first query of the order"), exchange._on_order_insert(conn, rec)))

    def first_query_answered(conn, request_id, query_id, rows):
        asked.append(request_id)
        if len(asked) == 1:
            exchange.send_query_answer(conn, request_id, query_id, rows)   # none: the order is not booked yet
            waiting.wait_until(lambda: request_id not in trader._pending, "the answer taken")
            released.set()
            return False
        return rows
    exchange.on_query = first_query_answered
    with pytest.raises(OrderTimeout) as timed_out:
        form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy, timeout=0.1)
    order = timed_out.value.order
    assert form.wait(order, OrderStatus.PartTraded, timeout=WAIT) is order and trader.orders == [order]
    assert order.sys_id == "00000001" and order.error is None


def test_a_fill_while_no_program_ran_reaches_the_next_one_once(form, exchange, tmp_path):
    # The next program on the same flow path resumes where the last one left
    # off: what that one was handed is no news, the fill in between is.
    with connect(form, exchange, tmp_path) as first:
        form.wait(form.do(first, "insert_order", "600000", 1000, 10.5, Direction.Buy), OrderStatus.PartTraded,
                  timeout=WAIT)
        exchange.fill = 0
        resting = form.wait(form.do(first, "insert_order", "600036", 1000, 20.0, Direction.Buy), "accepted",
                            timeout=WAIT)
        assert len(first.trade_returns.drain()) == 1
    exchange.trade(resting.sys_id.encode(), 400)
    with connect(form, exchange, tmp_path) as second:
        later = mark(form, second, exchange)
        assert [(t.OrderSysID, t.Volume) for t in second.trade_returns.drain()] == [(resting.sys_id, 400)]
        assert [(o.OrderSysID, o.VolumeTraded) for o in second.order_returns.drain()] == [
            (resting.sys_id, 400), (later.sys_id, 0), (later.sys_id, 0)]
        assert len(second.trades) == 2 and second.order(resting.sys_id).traded == 400


def test_another_orders_returns_with_the_key_of_an_order_in_flight_do_not_take_its_handle(form, trader, exchange):
    # A front that handed the session number out again books another
    # program's order with the key of ours just before ours, and its returns
    # reach the session before our order's answer.
    exchange.fill = 0

    def another_first(conn, rec):
        ref = INPUT_ORDER.unpack(rec.field(INPUT_ORDER.field_id))["OrderRef"]
        exchange.enter_order("600000", 200, 10.5, *exchange.sessions[conn.index], ref)
        waiting.wait_until(lambda: trader.order("00000001"), "the other order's return at the session")
        exchange._on_order_insert(conn, rec)
    exchange.trading.on_message(ORDER_INSERT, another_first)
    ours = form.wait(form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy), "accepted", timeout=WAIT)
    theirs = waiting.wait_until(lambda: trader.order("00000001"), "the other order's handle")
    assert ours.sys_id == "00000002" and trader.order("00000002") is ours and theirs is not ours
    assert (ours.last.VolumeTotalOriginal, theirs.last.VolumeTotalOriginal) == (100, 200)
    assert len(trader.orders) == 2
    form.do(trader, "cancel_order", ours)
    assert form.wait(ours, timeout=WAIT).status == OrderStatus.AllCanceled
    assert [o["OrderStatus"] for o in exchange.orders.values()] == [b"2", b"6"]   # theirs still live


def _body_of(text, opening):
    """The lines inside the `with`/`async with` block that starts with `opening`, dedented."""
    lines = text.split("\n")
    start = next(n for n, line in enumerate(lines) if line.lstrip().startswith(opening))
    indent = len(lines[start]) - len(lines[start].lstrip())
    end = next(n for n in range(start, len(lines)) if lines[n].split("#")[0].rstrip().endswith(":"))
    body = []
    for line in lines[end + 1:]:
        if line.strip() and len(line) - len(line.lstrip()) <= indent:
            break
        body.append(line)
    return textwrap.dedent("\n".join(body))


def _pages_programs():
    """The order-entry programs of the README's first block and of the trader
    module's usage lines: (name, body, whether it awaits)."""
    import zephgate.trader
    readme = (ROOT / "README.md").read_text()
    usage = readme[readme.index("## Using the modules: the client"):]
    first = usage[usage.index("```python\n"):usage.index("```\n", usage.index("```python"))]
    doc = zephgate.trader.__doc__
    return [("README", _body_of(first, "with Trader.connect"), False),
            ("module, blocking", _body_of(doc, "with Trader.connect"), False),
            ("module, asyncio", _body_of(doc, "async with Trader.connect_async"), True)]


@pytest.mark.parametrize("name, body, awaits", _pages_programs(), ids=[p[0] for p in _pages_programs()])
def test_the_pages_order_programs_run_every_time_against_an_exchange_that_fills_at_once(
        exchange, tmp_path, capsys, name, body, awaits):
    # The order fills at once: its cancel meets the fill (the handle may
    # still be accepted when the cancel goes out, or done already).
    exchange.fill = 1.0
    runs, failures = 100, []
    source = ("async def run(trader):\n" if awaits else "def run(trader):\n") + textwrap.indent(body, "    ")
    scope = {"Direction": Direction}
    exec(compile(source, name, "exec"), scope)
    if awaits:
        async def all_runs():
            async with Trader.connect_async(exchange.address, user="user01", password="pw",
                                            flow_path=str(tmp_path), connect_timeout=WAIT) as trader:
                for _ in range(runs):
                    try:
                        await asyncio.wait_for(scope["run"](trader), WAIT)
                    except ClientError as error:
                        failures.append(repr(error))
        asyncio.run(all_runs())
    else:
        with Trader.connect(exchange.address, user="user01", password="pw", flow_path=str(tmp_path),
                            connect_timeout=WAIT) as trader:
            for _ in range(runs):
                try:
                    scope["run"](trader)
                except ClientError as error:
                    failures.append(repr(error))
    assert failures == [], "%d of %d runs failed: %s" % (len(failures), runs, failures[:3])
    assert len(exchange.orders) == runs and all(o["OrderStatus"] == b"4" for o in exchange.orders.values())
    assert capsys.readouterr().out.count("600000 ") == runs


class Silent:
    """The query front drops every query it gets (of the kinds given, a
    query id each, or all), never answering it, until `end()`; `dropped`
    counts them."""

    def __init__(self, exchange, *kinds):
        self.exchange, self.kinds, self.dropped = exchange, kinds, 0
        exchange.on_query = self

    def __call__(self, conn, request_id, query_id, rows):
        if self.kinds and query_id not in self.kinds:
            return rows
        self.dropped += 1
        return False

    def end(self):
        self.exchange.on_query = None


@pytest.mark.parametrize("again", ["once a later query is answered", "after its wait"])
def test_a_lost_insert_whose_settling_query_is_dropped_is_asked_for_again_by_the_session(form, exchange, tmp_path,
                                                                                        caplog, monkeypatch, again):
    caplog.set_level(logging.INFO, logger="zephgate.trader")
    answered_first = again != "after its wait"
    if answered_first:     # the session's own waits outlast the test
        monkeypatch.setattr(zephgate.asking, "ASK_LONGEST", WAIT)
    with connect(form, exchange, tmp_path, timeout=WAIT if answered_first else 0.3) as trader:
        exchange.ignore_inserts = True
        silent = Silent(exchange)
        with pytest.raises(OrderTimeout) as timed_out:
            form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy, timeout=0.2)
        order = timed_out.value.order
        waiting.wait_until(lambda: silent.dropped, "the settling query dropped")
        assert not order.done and trader.orders == [order]
        silent.end()
        if again == "once a later query is answered":
            form.do(trader, "query_trading_account")   # answered first: the session's query was dropped
        with pytest.raises(OrderTimeout, match="not found") as raised:
            form.wait(order, timeout=WAIT)             # "done": a wait on a settled handle raises its error
        assert raised.value is order.error and order.done and trader.orders == []
        with pytest.raises(OrderTimeout):
            form.wait(order, "accepted", timeout=WAIT)
    lines = "\n".join(r.getMessage() for r in caplog.records if r.name == "zephgate.trader")
    why = "first: it dropped that one" if answered_first else "within 0.3 s"
    for expected in ("order ref %d sent" % order.order_ref, "the query of order ref %d: asked (request" %
                     order.order_ref, "the query of order ref %d: asked again (request" % order.order_ref, why,
                     "order ref %d: no answer came, and it is not among the front's orders of its code (asked "
                     "twice): settled as not found" % order.order_ref):
        assert expected in lines, (expected, lines)


@pytest.mark.parametrize("resume", ["resume", "quick"])
def test_fills_reach_the_program_while_the_day_after_a_login_again_goes_unanswered(form, exchange, tmp_path,
                                                                                  resume):
    # The query of the day after the login again is dropped by the query
    # front: a fill made meanwhile reaches the program at once, and the fill
    # made while the session was away (which, with "quick", only the query
    # tells) once the session, asking again, has the day.
    with connect(form, exchange, tmp_path, resume=resume, timeout=0.3, connect_timeout=2 * WAIT) as trader:
        resting = mark(form, trader, exchange)
        exchange.die()
        waiting.wait_until(lambda: not trader.logged_in, "the drop")
        exchange.trade(resting.sys_id.encode(), 30)
        silent = Silent(exchange)
        exchange.revive()
        wait_logged_in_again(form, trader)
        exchange.trade(resting.sys_id.encode(), 20)
        handed = [form.next(trader.trade_returns)]
        while handed[-1].Volume != 20:
            handed.append(form.next(trader.trade_returns))
        assert not [e for e in trader.events.drain() if e.kind in ("caught_up", "catch_up_failed")]
        silent.end()
        wait_caught_up_again(form, trader)
        mark(form, trader, exchange)
        handed += trader.trade_returns.drain()
        assert sorted(t.TradeID for t in handed) == sorted(t["TradeID"].decode() for t in exchange.trades)
        assert sorted(t.Volume for t in handed) == [20, 30] and len(trader.trades) == 2 and resting.traded == 50


@pytest.mark.parametrize("booked", [True, False], ids=["taken by the exchange", "never arrived"])
def test_an_insert_in_flight_at_a_drop_ends_once_the_unanswered_day_is_answered(form, exchange, tmp_path, booked,
                                                                               caplog):
    # With "quick" only the day's query can tell an insert that reached the
    # exchange as the connection dropped; the query front drops it at the
    # next login, then answers again: no other login is needed.
    caplog.set_level(logging.INFO, logger="zephgate.trader")
    exchange.fill, exchange.insert_answers, dead = 0, False, threading.Event()

    def arrives(conn, rec):
        exchange.die()
        if booked:
            exchange._on_order_insert(conn, rec)
        dead.set()
    with connect(form, exchange, tmp_path, resume="quick", timeout=0.3) as trader:
        exchange.trading.on_message(ORDER_INSERT, arrives)
        with pytest.raises(OrderConnectionLost) as lost:
            form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy, timeout=WAIT)
        order = lost.value.order
        waiting.wait_event(dead, "the fronts gone")
        exchange.trading.on_message(ORDER_INSERT, exchange._on_order_insert)
        exchange.insert_answers = True
        silent = Silent(exchange)
        exchange.revive()
        waiting.wait_until(lambda: silent.dropped, "the day's query dropped")
        silent.end()
        if booked:
            assert form.wait(order, "accepted", timeout=WAIT).sys_id == "00000001" and trader.orders == [order]
            # The session's 0.3 s is for its own queries, asked again when the
            # front drops them: the cancel waits for its answer by the guard.
            assert form.do(trader, "cancel_order", order, timeout=WAIT).OrderSysID == "00000001"
            assert form.wait(order, timeout=WAIT).status == OrderStatus.AllCanceled
            assert exchange.orders[b"00000001"]["OrderStatus"] == b"6"
        else:
            with pytest.raises(OrderConnectionLost):
                form.wait(order, timeout=WAIT)
            assert trader.orders == [] and exchange.orders == {}
        assert len(exchange.trading.connections) == 2        # one login again
    lines = [r.getMessage() for r in caplog.records if r.name == "zephgate.trader"]
    assert ("order ref %d, in flight at the drop, reached the front: number 00000001, Accepted, traded 0"
            % order.order_ref in lines) == booked, lines


def away_fills_handed(form, exchange, folder):
    """A session's resting order traded twice while the session was away:
    the day's query after its login again hands both fills, and the session
    ends before its flows bring them (their replay held until
    release_replays). The order, and the trades and order states handed."""
    exchange.fill = 0
    with connect(form, exchange, folder) as first:
        resting = form.wait(form.do(first, "insert_order", "600000", 1000, 10.5, Direction.Buy), "accepted",
                            timeout=WAIT)
        exchange.die()
        waiting.wait_until(lambda: not first.logged_in, "the drop")
        for volume in (200, 200):
            exchange.trade(resting.sys_id.encode(), volume)
        exchange.trading.hold_replays = True
        exchange.revive()
        wait_caught_up_again(form, first)
        return resting, first.trade_returns.drain(), first.order_returns.drain()


def test_a_program_started_again_right_after_a_reconnection_is_handed_nothing_twice(form, exchange, tmp_path):
    # The day's query after a login again hands two fills made while the
    # program was away; the program ends before its flows bring them (their
    # replay late), and starts again on the same flows.
    resting, trades, states = away_fills_handed(form, exchange, tmp_path)
    exchange.trading.hold_replays = False
    exchange.trading.release_replays()
    with connect(form, exchange, tmp_path) as second:
        mark(form, second, exchange)
        trades += second.trade_returns.drain()
        states += [o for o in second.order_returns.drain() if o.OrderSysID == resting.sys_id]
        assert second.order(resting.sys_id).traded == 400
    assert sorted(t.TradeID for t in trades) == sorted(t["TradeID"].decode() for t in exchange.trades)
    progress = [(o.OrderStatus.name, o.VolumeTraded) for o in states]
    assert progress == [("Unknown", 0), ("Accepted", 0), ("PartTraded", 400)], progress


def told_sent(caplog, order):
    """The session's lines telling of a cancel of the order sent."""
    return [r.getMessage() for r in list(caplog.records)
            if r.getMessage().startswith("cancel of order ") and "(ref %d) sent (request" % order.order_ref in
            r.getMessage()]


@pytest.mark.parametrize("arrives, again", [(False, False), (True, False), (True, True)],
                         ids=["never arrives", "arrives as its cancel goes out", "after a login again"])
def test_a_cancel_of_an_insert_settled_as_not_found_goes_by_the_orders_key(form, trader, exchange, arrives,
                                                                           again, caplog):
    caplog.set_level(logging.INFO, logger="zephgate.trader")
    # The exchange keeps the insert; one that never arrives is kept for good.
    exchange.fill, exchange.hold_inserts = 0, True
    with pytest.raises(OrderTimeout) as timed_out:
        form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy, timeout=0.1)
    order = timed_out.value.order
    with pytest.raises(OrderTimeout, match="not found"):
        form.wait(order, timeout=WAIT)
    # The exchange's reader may come to the insert only now, on a loaded
    # machine: it has kept it before it takes inserts again.
    waiting.wait_until(lambda: len(exchange.held_inserts) == 1, "the exchange keeping the insert")
    exchange.hold_inserts = False
    if again:        # the session has another SessionID now; the order keeps the one it was sent with
        exchange.die()
        waiting.wait_until(lambda: not trader.logged_in, "the drop")
        exchange.revive()
        wait_caught_up_again(form, trader)
        assert trader.login.SessionID != order.key[1]
    if arrives:      # the exchange takes the order just before its cancel
        def taken_first(conn, rec):
            # Only once the session has logged the cancel as sent: its line
            # reads the handle, to which the order's return, come first (the
            # session's thread held up after the send, on a loaded machine),
            # would give the order's number (the cancel went by its key all
            # the same).
            waiting.wait_until(lambda: told_sent(caplog, order), "the session telling of the cancel's send")
            exchange.release_inserts()
            exchange._on_order_action(conn, rec)
        exchange.trading.on_message(ORDER_ACTION, taken_first)
        assert form.do(trader, "cancel_order", order).OrderSysID == "00000001"
        # The order's returns may come after the cancel's answer (a loaded
        # machine): the handle comes alive and ends cancelled then.
        waiting.wait_until(lambda: order.status == OrderStatus.AllCanceled, "the order alive again and cancelled")
        assert form.wait(order, timeout=WAIT) is order and trader.orders == [order]
        assert exchange.orders[b"00000001"]["OrderStatus"] == b"6"
    else:
        with pytest.raises(RequestError) as refused:
            form.do(trader, "cancel_order", order)
        assert (refused.value.code, refused.value.text, exchange.orders) == (302, "no such order", {})
    [sent] = received(exchange, ORDER_ACTION)
    action = INPUT_ORDER_ACTION.unpack(sent.field(INPUT_ORDER_ACTION.field_id))
    assert (action["FrontID"], action["SessionID"], action["OrderRef"], action["OrderSysID"]) == (*order.key, b"")
    [line] = told_sent(caplog, order)
    assert line.startswith("cancel of order - (ref %d) sent (request" % order.order_ref) and "by its key" in line, line


def test_a_cancel_the_api_refuses_is_not_sent_and_says_so(form, trader, exchange, caplog):
    caplog.set_level(logging.INFO, logger="zephgate.trader")
    order = mark(form, trader, exchange)
    exchange.die()
    waiting.wait_until(lambda: not trader.logged_in, "the drop")
    with pytest.raises(NotLoggedIn):
        form.do(trader, "cancel_order", order)
    assert "cancel of order %s (ref %d) not sent: " % (order.sys_id, order.order_ref) in caplog.text
    assert received(exchange, ORDER_ACTION) == []


# (Each step on standard error as it goes: the guard sees a slow machine move.)
RECOVERED_PROGRAM = textwrap.dedent("""
    import os, signal, sys
    print("started", file=sys.stderr, flush=True)
    from zephgate.trader import Direction, OrderStatus, Trader
    wait = float(sys.argv[3])
    trader = Trader.connect(sys.argv[1], user="user01", password="pw", flow_path=sys.argv[2],
                            timeout=wait, connect_timeout=wait)
    print("connected", file=sys.stderr, flush=True)
    bought = trader.insert_order("600000", 100, 10.5, Direction.Buy).wait(OrderStatus.PartTraded, timeout=wait)
    print("bought", file=sys.stderr, flush=True)
    sold = trader.insert_order("600036", 60, 20.0, Direction.Sell).wait(OrderStatus.PartTraded, timeout=wait)
    print("sold", file=sys.stderr, flush=True)
    trader.trade_returns.get(timeout=wait)          # one read, one left unread
    print(bought.sys_id, sold.sys_id, flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
    """)


class StartingFront:
    """The query front of an exchange starting again: its first `first`
    queries refused (an error answer), left unanswered, or answered only
    when the next query comes; every later query answered."""

    def __init__(self, exchange, how, first=3):
        self.exchange, self.how, self.left, self.kept = exchange, how, first if how != "answers" else 0, []
        exchange.on_query = self

    def __call__(self, conn, request_id, query_id, rows):
        if not self.left:
            for kept in self.kept if self.how == "answers late" else ():
                self.exchange.send_query_answer(*kept)
            self.kept = []
            return rows
        self.left -= 1
        if self.how == "refuses":
            refuse_query(conn, request_id, query_id)
        else:
            self.kept.append((conn, request_id, query_id, rows))
        return False


def refuse_query(conn, request_id, query_id, code=9):
    """An error answer of the query front (as one not ready yet gives)."""
    conn.send(1, QUERY_ANSWER, [(QRY_RSP_INFO.field_id, QRY_RSP_INFO.pack(
        RequestID=request_id, FieldID=query_id + 1, ErrorID=code, EndFlag=END_FLAG))])


@pytest.mark.parametrize("start", ["answers", "refuses", "is silent", "answers late"])
def test_the_readmes_recovery_of_a_position_after_a_crash_gives_the_exchanges(exchange, tmp_path, monkeypatch,
                                                                             start):
    # A program killed with a trade it had not read; fills while no program
    # runs; the program starts again on the same flows, the query front
    # starting too, and runs the README's block as written (its front and
    # its password the test's) in its folder; or, started the first time,
    # in a fresh folder (its flows made by the block: none left there).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = tmp_path / "run"
    run.mkdir()
    killed = tmp_path / "elsewhere" if start == "answers" else run / "flows"
    killed.mkdir()
    code, out, err = waiting.run_program([sys.executable, "-c", RECOVERED_PROGRAM, exchange.address,
                                          str(killed) + "/", str(WAIT)], "a program killed as it trades", env=env)
    assert code == -signal.SIGKILL, err
    bought, sold = out.split()
    exchange.trade(bought.encode(), 30)
    exchange.trade(sold.encode(), 10)
    readme = (ROOT / "README.md").read_text()
    start_at = readme.index("```python\nimport os\nfrom zephgate.trader import Direction, Trader, trade_key") + \
        len("```python\n")
    recipe = readme[start_at:readme.index("```\n", start_at)]
    for written, ours in (('"tcp://127.0.0.1:6001"', repr(exchange.address)), ('"..."', '"pw"')):
        assert recipe.count(written) == 1, written
        recipe = recipe.replace(written, ours)
    monkeypatch.chdir(run)
    monkeypatch.setattr(zephgate.asking, "ASK_LONGEST", 0.2)   # its tries close together
    StartingFront(exchange, start)
    scope, failed = {}, []

    def follow():
        try:
            exec(compile(recipe, "README.md", "exec"), scope)
        except BaseException as error:
            failed.append(error)
    follower = threading.Thread(target=follow)
    follower.start()
    try:
        trader = waiting.wait_until(lambda: scope.get("trader") or failed, "the recipe's session")
        assert failed == []
        exchange.trade(bought.encode(), 20)            # and a fill once it runs again
        mark(clientforms.Blocking(), trader, exchange)
    finally:
        if isinstance(scope.get("trader"), Trader):
            scope["trader"].close()
        waiting.join(follower, "the recipe's loop, ended by the close")
    assert failed == []
    assert scope["position"] == {code: held["today"] for code, held in exchange.positions.items() if held["today"]}


@pytest.mark.parametrize("arrival", ["its answer and returns", "its returns only"])
def test_an_insert_reaching_the_exchange_after_its_settling_comes_to_its_own_handle(form, trader, exchange,
                                                                                   arrival, caplog):
    # The insert waits at the trading front until the session has settled it
    # as not found (both queries missed it); then the exchange takes it.
    held = []
    exchange.trading.on_message(ORDER_INSERT, lambda conn, rec: held.append((conn, rec)))
    exchange.insert_answers = arrival == "its answer and returns"
    with pytest.raises(OrderTimeout) as timed_out:
        form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy, timeout=0.1)
    order = timed_out.value.order
    with pytest.raises(OrderTimeout, match="not found"):
        form.wait(order, timeout=WAIT)
    assert trader.orders == [] and held
    exchange._on_order_insert(*held[0])
    event = form.next(trader.events)
    while event.kind != "order_found":
        event = form.next(trader.events)
    assert event.record is order
    assert form.wait(order, OrderStatus.PartTraded, timeout=WAIT) is order   # alive again: one handle
    assert trader.orders == [order] and trader.order("00000001") is order and order.error is None
    assert any(r.levelno == logging.WARNING and "settled as not found, reached the front after all" in r.getMessage()
               for r in caplog.records)
    form.do(trader, "cancel_order", order)
    assert form.wait(order, timeout=WAIT).status == OrderStatus.PartTradeCanceled and len(exchange.orders) == 1


HANDLE_FIELDS = ["sys_id", "key", "trades", "last", "error", "request_id", "sent", "status", "traded", "done",
                 "accepted", "rejected", "order_ref"]


def test_a_handle_cannot_be_re_aimed_or_broken(form, trader, exchange):
    exchange.fill = 0
    order, other = (form.wait(form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy), "accepted",
                              timeout=WAIT)
                    for _ in range(2))
    for name in HANDLE_FIELDS:
        with pytest.raises(AttributeError):
            setattr(order, name, getattr(other, name))
    order.trades.append(None)          # a copy: the handle's own list is untouched
    assert order.trades == [] and order.sys_id == "00000001" and order.key[2] == order.order_ref
    form.do(trader, "cancel_order", order)
    assert form.wait(order, timeout=WAIT).status == OrderStatus.AllCanceled and not other.done


def test_order_action_without_its_action_sends_nothing(form, trader, exchange):
    empty = ordergate.CVeloZephInputOrderActionField()
    for args, kwargs in [((), {}), ((), {"OrderSysID": "00000001"}), ((empty,), {})]:
        with pytest.raises(ValueError, match="order_action: ActionFlag"):
            form.do(trader, "order_action", *args, **kwargs)
    assert received(exchange, ORDER_ACTION) == []
