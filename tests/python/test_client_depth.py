"""The client's level-2 session (zephgate.depth.Depth) against the level-2
test front, each behaviour in the blocking and the asyncio form: the login
and its refusal, books and records made from the module's dictionaries,
subscriptions answered per code (and refused; without their exchange,
before anything is sent), a time-out whose late answer
is dropped, the automatic login and subscription after a reconnection, a
slow consumer, a close during a request, the blocking form in a running
loop, and the exit with a session open."""
import asyncio
import os
import sys
import threading

import pytest

import l2feed
from clientforms import Blocking, form, raised_in_running_loop  # noqa: F401  (form: the fixture)
from front import level2
from l2feed import book_fields, pack
from test_client_market_interrupts import Refusing
from waiting import GUARD, run_program, wait_until
from zephgate.client import BlockingInLoopError, LoginError, NotLoggedIn, RequestError, SessionClosed
from zephgate.depth import Book, Depth, ExchangeID, Lev2Transaction, TradeBSFlag

SUBSCRIBE_BOOKS, UNSUBSCRIBE_BOOKS, SUBSCRIBE_TRADES = level2.LIST_REQUESTS[0], level2.LIST_REQUESTS[1], \
    level2.LIST_REQUESTS[4]
CODES = ["600000", "600036"]


@pytest.fixture
def l2():
    with level2.Level2Front() as l2:
        yield l2


@pytest.fixture
def opened(l2):
    """(session, the front's connection) once logged in; closed at the end."""
    sessions = []

    def open_(form=None):
        session = (form or Blocking()).connect(Depth, "tcp://127.0.0.1:%d" % l2.port, user="user01", password="pw",
                                               timeout=5.0)
        sessions.append(session)
        return session, l2.front.wait_connection(timeout=GUARD)
    yield open_
    for session in sessions:
        session.close()


def sent_codes(received):
    return [level2.SPECIFIC_SECURITY.unpack(data)["SecurityID"].decode() for tag, data in received.fields
            if tag == level2.SPECIFIC_SECURITY.field_id]


def trade(code, volume, flag=b"B"):
    return [pack("transaction", ExchangeID=b"1", SecurityID=code, TradeVolume=volume, TradePrice=10.5,
                 TradeBSFlag=flag)]



def test_books_and_records_come_as_typed_copies_of_the_dictionaries(l2, opened, form):
    depth, conn = opened(form)
    assert depth.login.SessionID == 5 and depth.login.TradingDay == "20240102"
    books = form.do(depth, "subscribe", CODES, ExchangeID.SSE)
    trades = form.do(depth, "subscribe", ["600000"], ExchangeID.SSE, kind="transaction", maxsize=10)
    assert sent_codes(conn.wait_packages(1, message_id=SUBSCRIBE_BOOKS, timeout=GUARD)[0]) == CODES
    assert depth.subscribed == {("market_data", "1"): CODES, ("transaction", "1"): ["600000"]}
    conn.send(1, l2feed.MARKET_DATA_PUSH, book_fields(
        b"1", "600000", bids=[(10.5, 300)], asks=[(10.52, 2 ** 40)], bid_orders=[100, 200, 300],
        ask_orders=range(1, 51), ask_count=60, MDSecurityStat=b"2"))
    conn.send(1, level2.PUSHES["transaction"], trade("600000", 2 ** 33 + 1))
    conn.send(1, level2.PUSHES["transaction"], trade("600000", 7, flag=b"?"))   # a code of no constant
    book = form.next(books)
    assert isinstance(book, Book) and (book.SecurityID, book.ExchangeID) == ("600000", ExchangeID.SSE)
    assert (book.data.BidPrice1, book.data.AskVolume1, book.data.MDSecurityStat) == (10.5, 2 ** 40, "2")
    assert book.bid_orders == (100, 200, 300)          # as many as counted, not the 50 slots
    assert book.ask_orders == tuple(range(1, 51))      # a count beyond the slots: the slots
    first, second = form.next(trades), form.next(trades)
    assert isinstance(first, Lev2Transaction) and first.TradeVolume == 2 ** 33 + 1
    assert first.TradeBSFlag is TradeBSFlag.Buy and second.TradeBSFlag == "?"
    form.do(books, "unsubscribe")
    assert books.closed and depth.subscribed == {("transaction", "1"): ["600000"]}
    form.close(depth)
    conn.wait_packages(1, message_id=level2.LOGOUT_REQUEST, timeout=GUARD)


def test_a_subscription_without_its_exchange_is_refused_before_anything_is_sent(opened, form):
    # Sent without one, the codes went out with no exchange and could then
    # never be unsubscribed.
    depth, conn = opened(form)
    for method, args in [("subscribe_transaction", (["600000"],)), ("subscribe", (["600000"],)),
                         ("unsubscribe_market_data", (["600000"],))]:
        with pytest.raises(TypeError, match="exchange"):
            form.do(depth, method, *args)
    with form.do(depth, "subscribe_market_data", ["600000"], ExchangeID.SSE) as books:
        assert books.exchange == "1"
    conn.wait_packages(1, message_id=UNSUBSCRIBE_BOOKS, timeout=GUARD)
    assert [(package.message_id, sent_codes(package)) for package in conn.select(flow=1)][1:] == [
        (SUBSCRIBE_BOOKS, ["600000"]), (UNSUBSCRIBE_BOOKS, ["600000"])]


@pytest.mark.parametrize("code", [-1, -3, -5])
def test_a_subscription_the_api_could_not_send_is_not_logged_in_and_leaves_the_codes_free(opened, form, code):
    # -1 no connection, -3 nothing written, -5 a write that failed or found
    # no room in time (the API closes the connection on the last two): the
    # session is not connected, nothing is subscribed, and the same codes
    # are subscribed once the API sends again.
    depth, conn = opened(form)
    api, depth._api = depth._api, Refusing(depth._api, code, share=1.0, code=code)
    with pytest.raises(NotLoggedIn) as raised:
        form.do(depth, "subscribe", CODES, ExchangeID.SSE)
    assert raised.value.code == code and depth.subscribed == {}
    depth._api = api
    assert form.do(depth, "subscribe", CODES, ExchangeID.SSE).codes == CODES


def test_a_refused_login_raises_with_the_fronts_code_and_text(l2, form):
    l2.login.update(error_id=9, error_msg="no such user")
    with pytest.raises(LoginError) as raised:
        form.connect(Depth, "tcp://127.0.0.1:%d" % l2.port, user="nobody")
    assert (raised.value.code, raised.value.text) == (9, "no such user")


@pytest.mark.parametrize("kind", ["market_data", "order_detail"])
def test_a_refused_subscription_raises_with_its_code_and_text_and_the_session_goes_on(l2, opened, form, kind):
    depth, conn = opened(form)
    l2.login.update(sub_error_id=21, sub_error_msg="not entitled")
    with pytest.raises(RequestError) as raised:
        form.do(depth, "subscribe", CODES, ExchangeID.SSE, kind=kind)
    assert (raised.value.code, raised.value.text) == (21, "not entitled") and depth.subscribed == {}
    l2.login.update(sub_error_id=0)
    assert form.do(depth, "subscribe", CODES, ExchangeID.SSE, kind=kind).codes == CODES


def test_a_subscription_refused_while_not_logged_in_leaves_the_code_free(l2, form):
    # The front is away: the API refuses the (un)subscriptions. Once the
    # session has logged in, the same code is subscribed at once.
    l2.login["answer"] = False
    depth = Depth("tcp://127.0.0.1:%d" % l2.port, user="user01", timeout=5.0)
    depth._start()
    try:
        conn = l2.front.wait_connection(timeout=GUARD)
        login = conn.wait_packages(1, message_id=level2.LOGIN_REQUEST, timeout=GUARD)[0]
        for method in ("subscribe", "unsubscribe", "subscribe"):
            with pytest.raises(NotLoggedIn):
                form.do(depth, method, ["600000"], ExchangeID.SSE, kind="transaction")
        l2.login["answer"] = True
        l2._on_login(conn, login)
        wait_until(lambda: depth.logged_in, "the login")
        trades = form.do(depth, "subscribe", ["600000"], ExchangeID.SSE, kind="transaction")
        conn.send(1, level2.PUSHES["transaction"], trade("600000", 77))
        assert form.next(trades).TradeVolume == 77
        form.do(depth, "unsubscribe", ["600000"], ExchangeID.SSE, kind="transaction")
        assert depth.subscribed == {}
    finally:
        depth.close()


def test_a_time_out_then_its_late_answer_is_dropped_and_never_taken_for_the_next(l2, opened, form):
    depth, conn = opened(form)
    l2.login["answer_lists"] = False
    with pytest.raises(TimeoutError):
        form.do(depth, "subscribe", ["600000"], ExchangeID.SSE, timeout=0.2)
    asked = conn.wait_packages(1, message_id=SUBSCRIBE_BOOKS, timeout=GUARD)[0]
    refusal = level2.RSP_INFO.pack(ErrorID=5, ErrorMsg="late")
    conn.send(1, SUBSCRIBE_BOOKS + 1, [asked.fields[0], (level2.RSP_INFO.field_id, refusal)])
    assert depth.subscribed == {}
    l2.login["answer_lists"] = True
    books = form.do(depth, "subscribe", ["600000"], ExchangeID.SSE)
    assert depth.subscribed == {("market_data", "1"): ["600000"]} and not books.closed


def test_a_reconnection_logs_in_and_subscribes_again_by_itself(l2, opened, form):
    depth, conn = opened(form)
    books = form.do(depth, "subscribe", CODES, ExchangeID.SSE)
    trades = form.do(depth, "subscribe", ["600036"], ExchangeID.SSE, kind="transaction", maxsize=10)
    depth.events.drain()
    conn.close(reset=True)
    wait_until(lambda: len(l2.front.connections) >= 2, "the second connection")
    again = l2.front.connections[1]
    again.wait_packages(1, message_id=level2.LOGIN_REQUEST, timeout=GUARD)
    assert sent_codes(again.wait_packages(1, message_id=SUBSCRIBE_BOOKS, timeout=GUARD)[0]) == CODES
    assert sent_codes(again.wait_packages(1, message_id=SUBSCRIBE_TRADES, timeout=GUARD)[0]) == ["600036"]
    events = []
    wait_until(lambda: events.extend(depth.events.drain()) or
               sum(event.kind == "resubscribed" for event in events) == 2, "the subscriptions answered again")
    assert [event.again for event in events if event.kind == "logged_in"] == [True]
    assert "disconnected" in [event.kind for event in events]
    again.send(1, l2feed.MARKET_DATA_PUSH, l2feed.book_update(b"1", "600036", 3))
    again.send(1, level2.PUSHES["transaction"], trade("600036", 77))
    assert form.next(books).SecurityID == "600036"
    assert form.next(trades).TradeVolume == 77


@pytest.mark.parametrize("maxsize", [None, 4])
def test_a_slow_consumer_keeps_the_newest_per_code_or_a_bounded_queue_and_counts_the_rest(opened, maxsize):
    depth, conn = opened()
    books = depth.subscribe(CODES, ExchangeID.SSE, maxsize=maxsize)
    every = depth.stream(maxsize=100)
    for step in range(1, 8):
        for code in CODES:
            conn.send(1, l2feed.MARKET_DATA_PUSH, l2feed.book_update(b"1", code, step))
    # (each book is put to the session's stream, then to the subscription:
    # both are waited for)
    wait_until(lambda: len(every) == 14 and len(books) + books.replaced + books.dropped == 14,
               "the fourteen books in both streams")
    got = [(book.SecurityID, book.data.NumTrades) for book in books.drain()]
    if maxsize is None:
        assert got == [("600000", 7), ("600036", 7)] and (books.replaced, books.dropped) == (12, 0)
    else:
        assert got == [("600000", 6), ("600036", 6), ("600000", 7), ("600036", 7)]
        assert (books.replaced, books.dropped) == (0, 10)


def test_a_close_during_a_subscription_ends_it_with_session_closed(l2, opened, form):
    depth, conn = opened(form)
    l2.login["answer_lists"] = False
    threading.Timer(0.1, depth.close).start()
    with pytest.raises(SessionClosed):
        form.do(depth, "subscribe", CODES, ExchangeID.SSE, timeout=GUARD)
    assert depth.closed and depth.subscribed == {}


def test_the_blocking_forms_in_a_running_loop_raise_instead_of_hanging(opened):
    depth, conn = opened()
    books = depth.subscribe(CODES, ExchangeID.SSE)
    for function, args in [(depth.subscribe, (CODES, "1")), (depth.unsubscribe, (CODES, "1")),
                           (books.get, ()), (depth.user_logout, ())]:
        assert isinstance(raised_in_running_loop(function, *args), BlockingInLoopError), function
    assert depth.subscribed == {("market_data", "1"): CODES}


@pytest.mark.parametrize("mode, registers", [("tcp", False), ("udp", True)])
def test_the_mode_reaches_the_api_the_login_goes_over_tcp_and_the_udp_feed_is_asked_for(l2, mode, registers):
    l2.udp.auto_ack = True
    # The login is waited for by the guard, as in every test (the session's
    # own 10 s, with the level-2 API's first connect a second after its
    # start, ran out on a loaded machine).
    with Depth.connect("tcp://127.0.0.1:%d" % l2.port, user="user01", mode=mode, connect_timeout=GUARD) as depth:
        assert depth.logged_in and depth.mode == mode
        if registers:
            wait_until(lambda: l2.udp.state()["registrations"], "the UDP feed's registration")
        else:
            assert depth.subscribe(CODES, ExchangeID.SSE).codes == CODES
            assert l2.udp.state()["registrations"] == []


@pytest.mark.parametrize("settings, error", [
    ({"mode": "multicast"}, "multicast=\\(group, interface, source\\)"),
    ({"mode": "udp multicast"}, "mode is one of"),
    ({}, "give a front address"),
])
def test_settings_that_cannot_work_are_refused_before_anything_starts(settings, error):
    with pytest.raises(ValueError, match=error):
        Depth(**settings)


EXIT_PROGRAM = """
import sys
print("started", flush=True)   # each step says so: the guard measures the silence
from waiting import GUARD
from front import level2
from zephgate.depth import Depth
l2 = level2.Level2Front().__enter__()
l2.front.on_message(level2.LOGOUT_REQUEST, lambda conn, rec: (print("logout at the front", flush=True),
                                                              l2._on_logout(conn, rec)))
depth = Depth.connect("tcp://127.0.0.1:%d" % l2.port, user="user01", connect_timeout=GUARD, timeout=GUARD)
print("connected", flush=True)
depth.subscribe(["600000"], "1")
print("open", flush=True)
"""


def test_the_exit_with_a_session_open_logs_out_and_ends():
    status, out, err = run_program([sys.executable, "-c", EXIT_PROGRAM], "a program that exits with a session open",
                                   env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert status == 0, err
    assert out.splitlines()[-2:] == ["open", "logout at the front"], (out, err)   # after what the API prints
