"""The trader's order book held to its promises against the scripted
exchange's own record: first case by case (an order state never handed
behind a newer one, refs above every ref of the day, the settling of a lost
insert by its own order only, an insert the front told of kept live), then
by a model: seeded sequences of steps (orders through the three doors,
fills, cancels, other programs' orders, drops with fills while away, lost
and late answers and inserts, settling queries answered or not, programs
that start again) after each of which the book must agree with the day as
the exchange holds it.

ZEPHGATE_MODEL_RUNS=N runs N more seeds of the model (longer sequences);
ZEPHGATE_MODEL_SEED=S starts them at seed S."""
import os
import random
import threading
import time

import pytest

import ordergate
from front.exchange import FINISHED as EXCHANGE_FINISHED
from front.exchange import INPUT_ORDER, ORDER_ACTION, ORDER_INSERT, ORDER_SET, QRY_ORDER, QUERY
import waiting
from zephgate.client import ClientError, ConnectionLost, RequestError
from zephgate.trader import (Direction, ExchangeID, LotType, Operway, OrderConnectionLost, OrderPriceType,
                             OrderRejected, OrderStatus, OrderTimeout, TimeCondition, Trader, VolumeCondition)

WAIT = waiting.GUARD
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
    while True:
        event = trader.events.get(WAIT)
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
        return trader.insert_order("600000", 100, 10.5, timeout=WAIT).wait("accepted", timeout=WAIT)
    finally:
        exchange.fill = fill


# ---------------------------------------------------------------- the book's promises, case by case


def test_after_a_reconnection_order_returns_hand_the_newest_state_only(exchange, tmp_path):
    # Two fills while the session is away: the query at the next login tells
    # the order at 400, and the flow then brings its state at 200 and at 400.
    exchange.fill = 0
    with connect(exchange, tmp_path) as trader:
        order = trader.insert_order("600000", 1000, 10.5, timeout=WAIT).wait("accepted", timeout=WAIT)
        assert [o.OrderSysID for o in trader.order_returns.drain()] == [order.sys_id] * 2
        exchange.die()
        waiting.wait_until(lambda: not trader.logged_in, "the drop")
        exchange.trade(order.sys_id.encode(), 200)
        exchange.trade(order.sys_id.encode(), 200)
        exchange.revive()
        until_event(trader, "caught_up")
        accepted_mark(trader, exchange)
        handed = [o.VolumeTraded for o in trader.order_returns.drain() if o.OrderSysID == order.sys_id]
        assert handed == [400]          # never back to 200
        assert order.traded == 400 and [t.Volume for t in trader.trade_returns.drain()] == [200, 200]


def test_a_session_given_a_used_session_number_sends_refs_above_every_ref_of_the_day(exchange, tmp_path):
    # A restarted front hands the same session number to the next session:
    # its orders must not reuse a (FrontID, SessionID, OrderRef) of the day.
    exchange.fill, exchange.login["session_id"] = 0, 7
    with connect(exchange, folder_of(tmp_path, "first")) as first:
        earlier = [first.insert_order("600000", 100, 10.5, timeout=WAIT) for _ in range(2)]
    with connect(exchange, folder_of(tmp_path, "second")) as second:
        late = second.insert_order("600036", 100, 20.0, timeout=WAIT)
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
            trader.insert_order("600000", 100, 10.5, timeout=0.1)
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
            trader.insert_order("600000", 100, 10.5, timeout=0.1)
        order = timed_out.value.order
        assert order.wait("accepted", timeout=WAIT) is order and order.sys_id == "00000001"
        try:   # a second query of it, and what it would decide, come within the window
            waiting.wait_until(lambda: len(asked) > 1, "a second query of the order", ABSENCE)
            waiting.wait_until(lambda: order.done or trader.orders != [order], "the second query's end", ABSENCE)
        except waiting.GaveUp:
            pass
        assert not order.done and order.error is None and trader.orders == [order]
        assert trader.order("00000001") is order and order.status == OrderStatus.Accepted
