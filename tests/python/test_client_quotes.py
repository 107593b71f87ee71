"""The client's level-1 session (zephgate.quotes.Quotes) against the level-1
test front, each behaviour in the blocking and the asyncio form: the login
and its refusal, subscriptions answered per code (and refused; without
their exchange, or with a maxsize that is no positive int, refused before
anything is sent), mirror inquiries and their errors, a time-out whose late
answer is dropped, silent rounds after which the code is subscribed again, the
automatic login and subscription after a reconnection (each code on its own
exchange, nothing left of a subscription in flight at the drop; a code refused
then leaves its subscriptions), a slow consumer, a
close during a request, the blocking form in a running loop, the exit
with a session open, and the README's market-data lines as written."""
import asyncio
import gc
import os
import pathlib
import re
import sys
import threading
import time
import warnings
import weakref

import pytest

import l2feed
from clientforms import Blocking, form, raised, raised_in_running_loop, take  # noqa: F401  (form: the fixture)
from front.level1 import (INQUIRY_MARKET_DATA, LOGIN_REQUEST, LOGOUT_REQUEST, MARKET_DATA_PUSH, MIRROR_REQUEST,
                          RSP_INFO, SPECIFIC_SECURITY, Level1Front, market_data_push, mirror_answer)
from front.derive import FUNDS_BASE, FUNDS_PUSH, RAPID_BASE, RAPID_PUSH, DeriveServer
from waiting import GUARD, join, run_program, wait_until
from zephgate.client import (BlockingInLoopError, ConnectionLost, LoginError, NotLoggedIn, RequestError,
                             SessionClosed)
import zephgate.quotes
from zephgate.quotes import ExchangeID, MarketData, NoDeriveSession, Quotes, SubscriptionError

ROOT = pathlib.Path(__file__).resolve().parents[2]
SUBSCRIBE, UNSUBSCRIBE = 0x3000, 0x3002
CODES = ["600000", "600036"]


@pytest.fixture
def front():
    with Level1Front() as front:
        yield front


@pytest.fixture
def opened(front):
    """(session, the front's connection) once logged in; closed at the end."""
    sessions = []

    def open_(form=None, session_class=Quotes, **settings):
        session = (form or Blocking()).connect(session_class, "tcp://127.0.0.1:%d" % front.port, user="user01",
                                               password="pw", timeout=settings.pop("timeout", 5.0), **settings)
        sessions.append(session)
        return session, front.wait_connection(timeout=GUARD)
    yield open_
    for session in sessions:
        session.close()


def push(conn, code, price, volume=0):
    conn.send(1, MARKET_DATA_PUSH, market_data_push(code, price, volume))



def sent_codes(received):
    return [code for _, code in sent_pairs(received)]


def sent_pairs(received):
    """(exchange, code) of each code of a (un)subscription the front received."""
    sent = [SPECIFIC_SECURITY.unpack(data) for tag, data in received.fields if tag == SPECIFIC_SECURITY.field_id]
    return [(values["ExchangeID"].decode("latin-1"), values["SecurityID"].decode()) for values in sent]


def test_login_subscribe_read_merged_quotes_and_close_with_logout(front, opened, form):
    md, conn = opened(form)
    assert md.logged_in and md.login.TradingDay == "20240102"
    sent = conn.wait_packages(1, message_id=LOGIN_REQUEST, timeout=GUARD)[0]
    assert b"user01" in sent.fields[0][1] and b"pw" in sent.fields[0][1]
    quotes = form.do(md, "subscribe", CODES, ExchangeID.SSE)
    assert sent_codes(conn.wait_packages(1, message_id=SUBSCRIBE, timeout=GUARD)[0]) == CODES
    assert md.subscribed == {("market_data", "1"): CODES}
    push(conn, "600000", 10.5, 100)
    push(conn, "600036", 20.25, 200)
    push(conn, "601318", 30.0, 300)            # not subscribed: reaches no subscription
    got = [form.next(quotes), form.next(quotes)]
    assert all(isinstance(quote, MarketData) for quote in got)
    assert [(q.SecurityID, q.ExchangeID, q.SecurityName, q.LastPrice, q.Volume) for q in got] == [
        ("600000", ExchangeID.SSE, "N600000", 10.5, 100), ("600036", ExchangeID.SSE, "N600036", 20.25, 200)]
    with pytest.raises(AttributeError):
        got[0].LastPrice = 1.0                 # an immutable copy
    form.do(quotes, "unsubscribe")
    assert sent_codes(conn.wait_packages(1, message_id=UNSUBSCRIBE, timeout=GUARD)[0]) == CODES
    assert md.subscribed == {} and quotes.closed
    form.close(md)
    conn.wait_packages(1, message_id=LOGOUT_REQUEST, timeout=GUARD)
    assert md.closed and [event.kind for event in md.events.drain()][-1] == "closed"


def test_the_programs_logout_ends_the_login_and_the_close_sends_no_second(front, opened, form):
    md, conn = opened(form)
    form.do(md, "user_logout")
    assert not md.logged_in    # set by the session as the answer came, before the call returned
    form.close(md)
    assert md.closed and len(conn.select(message_id=LOGOUT_REQUEST)) == 1


@pytest.mark.parametrize("refusal", ["error", "no answer"])
def test_a_refused_login_raises_with_the_fronts_code_and_text(front, form, refusal):
    if refusal == "error":
        front.login.update(error_id=3, error_msg="bad password")
        with pytest.raises(LoginError) as raised:
            form.connect(Quotes, "tcp://127.0.0.1:%d" % front.port, user="user01", password="x")
        assert (raised.value.code, raised.value.text) == (3, "bad password")
    else:
        front.login["answer"] = False
        with pytest.raises(TimeoutError):
            form.connect(Quotes, "tcp://127.0.0.1:%d" % front.port, user="user01", connect_timeout=0.3)


@pytest.mark.parametrize("request_kind", ["subscribe", "mirror"])
def test_an_error_answer_raises_with_its_code_and_text(front, opened, form, request_kind):
    md, conn = opened(form)
    front.code_error = (11, "unknown security")
    front.mirror.update(rows=0, error_id=11, error_msg="unknown security")
    with pytest.raises(RequestError) as raised:
        if request_kind == "subscribe":
            form.do(md, "subscribe", ["999999"], ExchangeID.SSE)
        else:
            form.do(md, "inquiry_market_data_mirror", ExchangeID=ExchangeID.SSE, SecurityID="999999")
    assert (raised.value.code, raised.value.text) == (11, "unknown security")
    assert md.subscribed == {}
    front.code_error = (0, "")
    front.mirror.update(rows=2, error_id=0)
    if request_kind == "subscribe":          # the session goes on
        assert form.do(md, "subscribe", ["600000"], ExchangeID.SSE).codes == ["600000"]
    else:
        rows = form.do(md, "inquiry_market_data_mirror", ExchangeID="1", SecurityID="600036")
        assert [row.SecurityID for row in rows] == ["600036", "600036"]


@pytest.mark.parametrize("request_kind", ["subscribe", "mirror"])
def test_a_time_out_then_its_late_answer_is_dropped_and_never_taken_for_the_next(front, opened, form,
                                                                                  request_kind):
    md, conn = opened(form)
    if request_kind == "subscribe":
        front.answer_codes = False
        with pytest.raises(TimeoutError):
            form.do(md, "subscribe", ["600000"], ExchangeID.SSE, timeout=0.2)
        late = conn.wait_packages(1, message_id=SUBSCRIBE, timeout=GUARD)[0]
        conn.send(1, SUBSCRIBE + 1, [late.fields[0], (RSP_INFO.field_id, RSP_INFO.pack(ErrorID=5))])  # late
        assert md.subscribed == {}
        front.answer_codes = True
        quotes = form.do(md, "subscribe", ["600000"], ExchangeID.SSE)
        assert md.subscribed == {("market_data", "1"): ["600000"]}
        push(conn, "600000", 9.5)
        assert form.next(quotes).LastPrice == 9.5
    else:
        front.mirror["answer"] = False
        with pytest.raises(TimeoutError):
            form.do(md, "inquiry_market_data_mirror", ExchangeID="1", SecurityID="600000", timeout=0.2)
        asked = conn.wait_packages(1, message_id=MIRROR_REQUEST, timeout=GUARD)[0]
        request_id = INQUIRY_MARKET_DATA.unpack(asked.field(INQUIRY_MARKET_DATA.field_id))["UserRequestID"]
        for message, fields in mirror_answer(request_id, b"600000", rows=3):
            conn.send(1, message, fields)
        front.mirror.update(answer=True, rows=1)
        rows = form.do(md, "inquiry_market_data_mirror", ExchangeID="1", SecurityID="600036")
        assert [row.SecurityID for row in rows] == ["600036"]


def test_a_subscription_refused_while_not_logged_in_leaves_the_code_free(front, form):
    # The front is away: the API refuses the (un)subscriptions (-1). Once
    # the session has logged in, the same code is subscribed at once (the
    # refused request had taken the next answer of the code: a time-out).
    front.login["answer"] = False
    md = Quotes("tcp://127.0.0.1:%d" % front.port, user="user01", timeout=5.0)
    md._start()
    try:
        conn = front.wait_connection(timeout=GUARD)
        login = conn.wait_packages(1, message_id=LOGIN_REQUEST, timeout=GUARD)[0]
        for method in ("subscribe", "unsubscribe", "subscribe"):
            with pytest.raises(NotLoggedIn):
                form.do(md, method, ["600000"], ExchangeID.SSE)
        front.login["answer"] = True
        front._on_login(conn, login)
        wait_until(lambda: md.logged_in, "the login")
        quotes = form.do(md, "subscribe", ["600000"], ExchangeID.SSE)
        push(conn, "600000", 9.5)
        assert form.next(quotes).LastPrice == 9.5
        assert form.do(md, "unsubscribe", ["600000"], ExchangeID.SSE)[0].SecurityID == "600000"
        assert md.subscribed == {}
    finally:
        md.close()


def refusing(front, refused):
    """Makes the front refuse the codes of `refused` (error 11) in the
    (un)subscriptions of market data, and answer the others."""
    def answer(conn, rec):
        for tag, data in rec.fields:
            if tag == SPECIFIC_SECURITY.field_id:
                code = SPECIFIC_SECURITY.unpack(data)["SecurityID"].decode()
                error = (11, "unknown security") if code in refused else (0, "")
                conn.send(1, rec.message_id + 1, [(tag, data), front._result(*error)])
    front.on_message(SUBSCRIBE, answer)
    front.on_message(UNSUBSCRIBE, answer)


def test_a_subscription_refused_in_part_keeps_the_accepted_codes_and_names_the_refused(front, opened, form):
    md, conn = opened(form)
    refusing(front, {"999999"})
    with pytest.raises(SubscriptionError) as raised:
        form.do(md, "subscribe", ["600000", "999999", "600036"], ExchangeID.SSE)
    error = raised.value
    assert (error.code, error.text, error.refused) == (11, "unknown security", {"999999": (11, "unknown security")})
    assert "1 of 3 codes refused (999999)" in str(error)
    quotes = error.subscription
    assert quotes.codes == CODES and md.subscribed == {("market_data", "1"): CODES}
    push(conn, "999999", 1.0)       # a record of the refused code reaches nothing
    push(conn, "600036", 20.5)
    assert form.next(quotes).SecurityID == "600036"
    with pytest.raises(SubscriptionError) as raised:    # refused whole: nothing subscribed
        form.do(md, "subscribe", ["999999"], ExchangeID.SSE)
    assert raised.value.subscription is None and md.subscribed == {("market_data", "1"): CODES}
    with pytest.raises(SubscriptionError) as raised:    # an unsubscription refused in part
        form.do(md, "unsubscribe", ["600000", "999999"], ExchangeID.SSE)
    assert list(raised.value.refused) == ["999999"] and md.subscribed == {("market_data", "1"): ["600036"]}


def subscriptions_received(conn, message_id=SUBSCRIBE):
    """The codes of each (un)subscription the front has received so far."""
    return [sent_codes(package) for package in conn.select(flow=1) if package.message_id == message_id]


def test_a_code_subscription_without_its_exchange_is_refused_before_anything_is_sent(front, opened, form):
    # Sent without one, the codes went out with no exchange and could then
    # never be unsubscribed.
    md, conn = opened(form)
    for method, args in [("subscribe_market_data", (["600000"],)), ("subscribe", (["600000"],)),
                         ("unsubscribe_market_data", (["600000"],))]:
        with pytest.raises(TypeError, match="exchange"):
            form.do(md, method, *args)
    assert form.do(md, "subscribe_market_status", "1").codes == ["1"]    # a market kind has none
    with form.do(md, "subscribe_market_data", ["600000"], ExchangeID.SSE) as quotes:
        assert quotes.exchange == "1"
    conn.wait_packages(1, message_id=UNSUBSCRIBE, timeout=GUARD)
    assert subscriptions_received(conn) == [["600000"]] and subscriptions_received(conn, UNSUBSCRIBE) == [["600000"]]


@pytest.mark.parametrize("maxsize, error", [
    (0, ValueError), (-1, ValueError), (float("nan"), TypeError), (True, TypeError), (2.5, TypeError),
    ("10", TypeError)])
def test_a_maxsize_that_is_no_positive_int_is_refused_naming_it(front, opened, maxsize, error):
    # Each of these once chose another policy without a word.
    md, conn = opened()
    for make in (lambda: md.subscribe_market_data(CODES, ExchangeID.SSE, maxsize=maxsize),
                 lambda: md.stream(maxsize=maxsize)):
        with pytest.raises(error, match="maxsize"):
            make()
    assert md.subscribed == {} and subscriptions_received(conn) == []


def test_a_code_refused_again_after_a_reconnection_leaves_its_subscriptions(front, opened, form, caplog):
    md, conn = opened(form)
    quotes = form.do(md, "subscribe", CODES, ExchangeID.SSE)
    alone = form.do(md, "subscribe", ["600036"], ExchangeID.SSE)
    refusing(front, {"600036"})      # from now on: the new connection's answers
    md.events.drain()
    conn.close(reset=True)
    wait_until(lambda: len(front.connections) >= 2, "the second connection")
    again = front.connections[1]
    failed = wait_until(lambda: [event for event in md.events.drain() if event.kind.startswith("resubscribe")],
                        "the resubscription's outcome")
    assert [(event.kind, list(event.error.refused)) for event in failed] == [("resubscribe_failed", ["600036"])]
    told = [record.getMessage() for record in caplog.records if "not subscribed again" in record.getMessage()]
    assert [line.split(" not ")[0] for line in told] == ["market_data: 600036"], told   # the refused code alone
    assert md.subscribed == {("market_data", "1"): ["600000"]}
    assert quotes.codes == ["600000"] and not quotes.closed and alone.closed
    with pytest.raises(SubscriptionError):     # left without codes: ended, telling why
        take(alone)
    push(again, "600036", 1.0)                 # reaches no subscription now
    push(again, "600000", 2.0)
    assert form.next(quotes).SecurityID == "600000"
    form.do(quotes, "unsubscribe")             # only what is still subscribed
    again.wait_packages(1, message_id=UNSUBSCRIBE, timeout=GUARD)
    assert subscriptions_received(again) == [CODES] and subscriptions_received(again, UNSUBSCRIBE) == [["600000"]]
    assert md.subscribed == {} and quotes.closed


class _ClaimsAfterTheAnswer(Quotes):
    """A session whose time-outs, once `answered` is set to a list, claim
    only after the next answer of a code has been handled (noted there, with
    no lock taken on the API's thread): the answer a claim takes may come
    after a short time-out on a loaded machine."""

    answered = None

    def _code_answer(self, *args):
        super()._code_answer(*args)
        if self.answered is not None:
            self.answered.append(True)

    def _expire(self, asked, seen, limit):
        if self.answered is not None:
            wait_until(lambda: self.answered, "the answer the time-out claims")
        return super()._expire(asked, seen, limit)


@pytest.mark.parametrize("silent_rounds", [1, 2])
def test_a_code_whose_subscription_and_unsubscription_went_unanswered_is_subscribed_again(front, opened, form,
                                                                                           silent_rounds):
    # Each silent round: a subscription that times out, and the
    # unsubscription the session sends after it, both unanswered. Then the
    # front answers again, in order: the next subscription takes its own
    # answer (at its time-out the latest, its claim on the answer that went
    # to a silent one's place), and every later request of the code at once.
    md, conn = opened(form, session_class=_ClaimsAfterTheAnswer, timeout=0.3)
    front.answer_codes = False
    for _ in range(silent_rounds):
        with pytest.raises(TimeoutError):
            form.do(md, "subscribe", ["600000"], ExchangeID.SSE)
    conn.wait_packages(silent_rounds, message_id=UNSUBSCRIBE, timeout=GUARD)
    front.answer_codes = True
    md.answered = []
    assert form.do(md, "subscribe", ["600000"], ExchangeID.SSE).codes == ["600000"]
    md.answered = None
    assert md.subscribed == {("market_data", "1"): ["600000"]}
    form.do(md, "unsubscribe", ["600000"], ExchangeID.SSE, timeout=GUARD)
    front.code_error = (7, "the next one's")          # each answer to its own request
    with pytest.raises(SubscriptionError, match="the next one's"):
        form.do(md, "subscribe", ["600000"], ExchangeID.SSE, timeout=GUARD)
    front.code_error = (0, "")
    quotes = form.do(md, "subscribe", ["600000"], ExchangeID.SSE, timeout=GUARD)
    push(conn, "600000", 9.5)
    assert form.next(quotes).LastPrice == 9.5
    assert len(subscriptions_received(conn)) == silent_rounds + 3


def test_a_late_front_answers_each_request_in_turn_none_taken_for_a_newer_one(front, opened):
    # The silent subscription's and unsubscription's answers come after the
    # next subscription was sent, and before its own: each goes to its own
    # request (the late refusal is dropped), and the newer one is accepted.
    md, conn = opened(timeout=0.3)
    front.answer_codes = False
    with pytest.raises(TimeoutError):
        md.subscribe(["600000"], ExchangeID.SSE)
    silent = conn.wait_packages(1, message_id=SUBSCRIBE, timeout=GUARD)[0]
    after = conn.wait_packages(1, message_id=UNSUBSCRIBE, timeout=GUARD)[0]
    outcome = []
    newer = threading.Thread(target=lambda: outcome.append(raised(md.subscribe, ["600000"], ExchangeID.SSE,
                                                                  timeout=GUARD)))
    newer.start()
    wait_until(lambda: len(subscriptions_received(conn)) == 2, "the newer subscription")
    conn.send(1, SUBSCRIBE + 1, [silent.fields[0], (RSP_INFO.field_id, RSP_INFO.pack(ErrorID=5, ErrorMsg="late"))])
    conn.send(1, UNSUBSCRIBE + 1, [after.fields[0], (RSP_INFO.field_id, RSP_INFO.pack(ErrorID=0))])
    front.answer_codes = True
    front._on_codes(conn, [package for package in conn.select(flow=1) if package.message_id == SUBSCRIBE][-1])
    join(newer, "the newer subscription")
    assert outcome == [None] and md.subscribed == {("market_data", "1"): ["600000"]}


def test_ten_thousand_codes_in_one_subscription_are_answered_within_the_default_time_out(front, opened, form):
    # The answers are matched in time linear in the codes: the subscription
    # returns once the front has answered them all, within the session's
    # default time-out (10 s).
    md, conn = opened(form, timeout=10.0)
    codes = ["%06d" % k for k in range(10000)]
    quotes = form.do(md, "subscribe", codes, ExchangeID.SSE)
    assert quotes.codes == codes and md.subscribed == {("market_data", "1"): codes}
    form.do(quotes, "unsubscribe")
    assert md.subscribed == {}


def test_a_kind_that_is_none_of_the_sessions_raises_value_error_naming_them_before_anything_is_sent(
        front, opened, form):
    md, conn = opened(form)
    for method, args in [("subscribe", (CODES, ExchangeID.SSE)), ("unsubscribe", (CODES, ExchangeID.SSE))]:
        with pytest.raises(ValueError, match=r"'nonsense': one of market_data, .*security_status"):
            form.do(md, method, *args, kind="nonsense")
    with pytest.raises(ValueError, match="one of market_data"):
        md.stream("nonsense")
    assert md.subscribed == {} and not [package for package in conn.select(flow=1)
                                        if package.message_id in (SUBSCRIBE, UNSUBSCRIBE)]
    assert md.log.name == "zephgate.quotes"       # the logger the module's page names


@pytest.mark.parametrize("timeout", [float("nan"), -1.0])
def test_a_time_out_that_is_nan_or_negative_is_refused_before_anything_is_sent(front, opened, form, timeout):
    md, conn = opened(form)
    quotes = form.do(md, "subscribe", CODES, ExchangeID.SSE)
    for method, args, kwargs in [("subscribe", (["601318"], ExchangeID.SSE), {}),
                                 ("unsubscribe", (CODES, ExchangeID.SSE), {}),
                                 ("inquiry_market_data_mirror", (), {"SecurityID": "600000"})]:
        with pytest.raises(ValueError, match="time-out"):
            form.do(md, method, *args, timeout=timeout, **kwargs)
    with pytest.raises(ValueError, match="time-out"):
        form.close(type("Closing", (), {"close": lambda self: md.close(timeout),
                                        "close_async": lambda self: md.close_async(timeout)})())
    with pytest.raises(ValueError, match="time-out"):
        Quotes("tcp://127.0.0.1:%d" % front.port, timeout=timeout)
    assert md.subscribed == {("market_data", "1"): CODES} and not quotes.closed and not md.closed
    form.do(quotes, "unsubscribe")   # the first request sent since the subscription
    conn.wait_packages(1, message_id=UNSUBSCRIBE, timeout=GUARD)
    assert [package.message_id for package in conn.packages if package.message_id in (
        SUBSCRIBE, UNSUBSCRIBE, MIRROR_REQUEST)] == [SUBSCRIBE, UNSUBSCRIBE]


def test_many_subscriptions_and_inquiries_at_once_each_get_their_own_answers(front, opened, form):
    md, conn = opened(form)
    front.mirror["rows"] = 1
    codes = ["%06d" % (600000 + k) for k in range(50)]
    calls = [("subscribe", {"codes": [code, codes[-1 - k]], "exchange": ExchangeID.SSE})
             for k, code in enumerate(codes)]
    calls += [("inquiry_market_data_mirror", {"ExchangeID": "1", "SecurityID": code}) for code in codes]
    results = form.at_once(md, calls)
    # each code is asked for by two of the subscriptions at once
    assert [result.codes for result in results[:50]] == [[code, codes[-1 - k]] for k, code in enumerate(codes)]
    assert [[row.SecurityID for row in rows] for rows in results[50:]] == [[code] for code in codes]
    assert sorted(md.subscribed[("market_data", "1")]) == codes


def test_a_cancelled_subscription_leaves_the_session_usable_and_its_late_answer_is_dropped(front, opened):
    md, conn = opened()
    front.answer_codes = False

    async def cancelled():
        task = asyncio.ensure_future(md.subscribe_async(["600000"], ExchangeID.SSE))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    asyncio.run(cancelled())
    late = conn.wait_packages(1, message_id=SUBSCRIBE, timeout=GUARD)[0]
    conn.send(1, SUBSCRIBE + 1, [late.fields[0], (RSP_INFO.field_id, RSP_INFO.pack(ErrorID=6))])
    front.answer_codes = True
    quotes = asyncio.run(md.subscribe_async(["600000"], ExchangeID.SSE))
    assert quotes.codes == ["600000"] and md.subscribed == {("market_data", "1"): ["600000"]}


def test_a_reconnection_logs_in_and_subscribes_again_by_itself(front, opened, form):
    md, conn = opened(form)
    quotes = form.do(md, "subscribe", CODES, ExchangeID.SSE)
    shenzhen = form.do(md, "subscribe", ["000001"], ExchangeID.SZSE)
    status = form.do(md, "subscribe", "1", kind="market_status")
    assert md.subscribed == {("market_data", "1"): CODES, ("market_data", "2"): ["000001"],
                             ("market_status", ""): ["1"]}
    # One more subscription of a code is in flight when the connection drops:
    # its answer never comes, and nothing of it may meet the answers on the
    # next connection.
    front.on_message(SUBSCRIBE, lambda on, received: on is conn or front._on_codes(on, received))
    in_flight = []
    subscribing = threading.Thread(target=lambda: in_flight.append(
        raised(md.subscribe, ["600000"], ExchangeID.SSE, timeout=GUARD)))
    subscribing.start()
    conn.wait_packages(3, message_id=SUBSCRIBE, timeout=GUARD)
    md.events.drain()
    conn.close(reset=True)
    join(subscribing, "the subscription in flight")
    assert [type(error) for error in in_flight] == [ConnectionLost]
    wait_until(lambda: len(front.connections) >= 2, "the second connection")
    again = front.connections[1]
    again.wait_packages(1, message_id=LOGIN_REQUEST, timeout=GUARD)
    # Each code subscribed again on its own exchange.
    sent = again.wait_packages(2, message_id=SUBSCRIBE, timeout=GUARD)
    assert sorted(pair for package in sent for pair in sent_pairs(package)) == [
        ("1", "600000"), ("1", "600036"), ("2", "000001")]
    again.wait_packages(1, message_id=0x600A, timeout=GUARD)
    events = []
    wait_until(lambda: events.extend(md.events.drain()) or
               sum(event.kind == "resubscribed" for event in events) == 3, "the subscriptions answered again")
    kinds = [event.kind for event in events]
    assert kinds.index("disconnected") < kinds.index("connected") < kinds.index("logged_in")
    assert [event.again for event in events if event.kind == "logged_in"] == [True]
    push(again, "600036", 42.0)
    again.send(1, MARKET_DATA_PUSH, market_data_push("000001", 12.5, exchange=b"2"))
    assert take(quotes).LastPrice == 42.0 and take(shenzhen).LastPrice == 12.5  # the same subscriptions go on
    assert not status.closed and md.logged_in
    # A subscription of the code that was in flight is answered as any other.
    assert form.do(md, "subscribe", ["600000"], ExchangeID.SSE).codes == ["600000"]


def test_a_request_in_flight_when_the_connection_drops_fails_at_once(front, opened, form):
    md, conn = opened(form)
    front.mirror["answer"] = False
    threading.Timer(0.1, conn.close, kwargs={"reset": True}).start()
    with pytest.raises(ConnectionLost):
        form.do(md, "inquiry_market_data_mirror", ExchangeID="1", SecurityID="600000", timeout=GUARD)


@pytest.mark.parametrize("kind, refusal, push, fields", [
    ("rapid_market_data", NoDeriveSession, RAPID_PUSH,
     [(RAPID_BASE.field_id, RAPID_BASE.pack(SecurityID="600000", ExchangeID=b"1", DataTimeStamp=93000000))]),
    ("funds_flow_market_data", NoDeriveSession, FUNDS_PUSH,
     [(FUNDS_BASE.field_id, FUNDS_BASE.pack(ExchangeID=b"1", SecurityID="600000", UpdateTime="09:30:00"))]),
])
def test_derived_data_from_a_derive_server_and_its_refusal_without_one(front, opened, form, kind, refusal, push,
                                                                       fields):
    bare, conn = opened(form)
    with pytest.raises(refusal):        # no derive server: refused before anything is sent
        form.do(bare, "subscribe", ["600000"], "1", kind=kind)
    assert conn.select(message_id=SUBSCRIBE) == []
    with DeriveServer() as derive:
        md = form.connect(Quotes, "tcp://127.0.0.1:%d" % front.port, user="user01",
                     derive="tcp://127.0.0.1:%d" % derive.port)
        try:
            conn = derive.wait_connection(timeout=GUARD)

            def subscribed():   # refused (-1) until the derive session has logged in
                try:
                    return [form.do(md, "subscribe_" + kind, ["600000", "600036"], ExchangeID.SSE)]
                except NotLoggedIn:
                    return None
            stream, = wait_until(subscribed, "a subscription the derive session takes")
            assert md.subscribed == {(kind, "1"): ["600000", "600036"]}
            conn.send(1, push, fields)
            record = form.next(stream)
            assert (record.SecurityID, record.ExchangeID) == ("600000", ExchangeID.SSE)
        finally:
            md.close()


GROUP = ("udp://239.1.2.3:7000", "127.0.0.1", "")
# Settings without the derive session a derive kind needs: (settings, the
# derive kinds left without one). The rapid data comes from the derive
# server's connection, or with derive_mode="multicast" from a derive group;
# the funds flow from the connection in either derive mode, which the API
# makes in mode "tcp" only.
DERIVE_LACKING = [
    ({}, {"rapid_market_data", "funds_flow_market_data"}),
    ({"derive_multicast": GROUP}, {"rapid_market_data", "funds_flow_market_data"}),
    ({"derive_mode": "multicast"}, {"rapid_market_data", "funds_flow_market_data"}),
    ({"derive_mode": "multicast", "derive": "tcp://127.0.0.1:1"}, {"rapid_market_data"}),
    ({"derive_mode": "multicast", "derive_multicast": GROUP}, {"funds_flow_market_data"}),
    ({"mode": "multicast", "multicast": GROUP, "derive": "tcp://127.0.0.1:1"},
     {"rapid_market_data", "funds_flow_market_data"}),
    ({"derive": "tcp://127.0.0.1:1"}, set()),
]


@pytest.mark.parametrize("settings, lacking", DERIVE_LACKING)
@pytest.mark.parametrize("kind", ["rapid_market_data", "funds_flow_market_data"])
@pytest.mark.parametrize("verb", ["subscribe", "unsubscribe"])
def test_a_derive_kind_without_its_derive_session_is_refused_from_the_settings(form, settings, lacking, kind, verb):
    # Told before anything is sent: the session is not even connected.
    md = Quotes("tcp://127.0.0.1:1", user="user01", **settings)
    assert md.has_derive_session(kind) == (kind not in lacking) and md.has_derive_session("market_data")
    if kind in lacking:
        with pytest.raises(NoDeriveSession, match="%s refused .*the session's settings give it none" % kind):
            form.do(md, "%s_%s" % (verb, kind), ["600000"], ExchangeID.SSE)


def test_the_derive_kinds_are_those_the_api_sends_through_a_derive_session():
    # The API's table of its requests: each one's road (a derive one: Rapid,
    # the derive groups in derive_mode "multicast"; Funds, the derive server).
    table = (ROOT / "source/level1api/data/md_api.def").read_text()
    roads = dict(re.findall(r"CODES\(Subscribe(\w+), 0x[0-9A-Fa-f]+, (\w+)\)", table))
    derive = {kind.name: roads[kind.subscribe[len("Subscribe"):]] == "Rapid"
              for kind in Quotes.subscription_kinds.values()
              if roads.get(kind.subscribe[len("Subscribe"):]) in ("Rapid", "Funds")}
    assert derive == zephgate.quotes.DERIVE_KINDS and set(roads.values()) <= {"Tcp", "TcpOrMulticast", "Rapid", "Funds"}


def test_the_same_code_on_two_exchanges_is_two_subscriptions(opened):
    md, conn = opened()
    shanghai = md.subscribe_market_data("000001", ExchangeID.SSE)
    shenzhen = md.subscribe_market_data("000001", ExchangeID.SZSE)
    every = md.stream()                        # the newest quote per exchange and code
    conn.send(1, MARKET_DATA_PUSH, market_data_push("000001", 3000.0, exchange=b"1"))
    conn.send(1, MARKET_DATA_PUSH, market_data_push("000001", 12.5, exchange=b"2"))
    assert [quote.LastPrice for quote in (take(shanghai), take(shenzhen))] == [3000.0, 12.5]
    md.unsubscribe_market_data("000001", ExchangeID.SZSE)
    assert shenzhen.closed and not shanghai.closed and md.subscribed == {("market_data", "1"): ["000001"]}
    conn.send(1, MARKET_DATA_PUSH, market_data_push("000001", 3001.0, exchange=b"1"))
    assert take(shanghai).LastPrice == 3001.0
    wait_until(lambda: every.replaced == 1, "the third quote")
    assert sorted((q.ExchangeID.value, q.LastPrice) for q in every.drain()) == [("1", 3001.0), ("2", 12.5)]


@pytest.mark.parametrize("maxsize", [None, 3])
def test_a_slow_consumer_keeps_the_newest_per_code_or_a_bounded_queue_and_counts_the_rest(opened, maxsize):
    md, conn = opened()
    quotes = md.subscribe(CODES, ExchangeID.SSE, maxsize=maxsize)
    every = md.stream(maxsize=100)            # every quote of the session, subscribed or not
    for step in range(1, 11):
        for code in CODES:
            push(conn, code, 10.0 + step, step)
    wait_until(lambda: len(every) == 20, "the twenty quotes")
    got = quotes.drain()
    if maxsize is None:
        assert [(q.SecurityID, q.Volume) for q in got] == [("600000", 10), ("600036", 10)]
        assert (quotes.replaced, quotes.dropped) == (18, 0)
    else:
        assert [(q.SecurityID, q.Volume) for q in got] == [("600036", 9), ("600000", 10), ("600036", 10)]
        assert (quotes.replaced, quotes.dropped) == (0, 17)
    assert [q.Volume for q in every.drain()][-4:] == [9, 9, 10, 10] and every.dropped == 0


@pytest.mark.parametrize("request_kind", ["subscribe", "mirror"])
def test_a_close_during_a_request_ends_it_with_session_closed(front, opened, form, request_kind):
    md, conn = opened(form)
    front.answer_codes = front.mirror["answer"] = False
    threading.Timer(0.1, md.close).start()
    with pytest.raises(SessionClosed):
        if request_kind == "subscribe":
            form.do(md, "subscribe", CODES, ExchangeID.SSE, timeout=GUARD)
        else:
            form.do(md, "inquiry_market_data_mirror", ExchangeID="1", SecurityID="600000", timeout=GUARD)
    with pytest.raises(SessionClosed):
        form.do(md, "subscribe", CODES, ExchangeID.SSE)


def test_the_blocking_forms_in_a_running_loop_raise_instead_of_hanging(opened):
    md, conn = opened()
    quotes = md.subscribe(CODES, ExchangeID.SSE)
    for function, args, kwargs in [(md.subscribe, (CODES, "1"), {}), (md.unsubscribe, (CODES, "1"), {}),
                                   (md.inquiry_market_data_mirror, (), {"SecurityID": "600000"}),
                                   (quotes.get, (), {}), (next, (iter(quotes),), {}),
                                   (Quotes.connect, ("tcp://127.0.0.1:1",), {})]:
        assert isinstance(raised_in_running_loop(function, *args, **kwargs), BlockingInLoopError), function
    assert md.subscribed == {("market_data", "1"): CODES}


def test_a_request_before_the_login_or_after_close_is_refused(front, opened):
    md, conn = opened()
    md.close()
    with pytest.raises(SessionClosed):
        md.subscribe(CODES, "1")
    front.login["answer"] = False            # connected, never logged in: the API refuses (-1)
    waiting = Quotes("tcp://127.0.0.1:%d" % front.port)
    waiting._start()
    try:
        wait_until(lambda: waiting.connected, "the connection")
        with pytest.raises(NotLoggedIn):
            waiting.subscribe(CODES, "1")
    finally:
        waiting.close()


def readme_block(heading):
    """The Python lines of the README's usage that follow a heading line."""
    readme = (ROOT / "README.md").read_text()
    usage = readme[readme.index(heading):]
    start = usage.index("```python\n") + len("```python\n")
    return usage[start:usage.index("```\n", start)]


@pytest.mark.parametrize("heading, variable, session", [
    ("Level-1 market data", "ZEPHGATE_MD_FRONT", "md"), ("Level-2 order books", "ZEPHGATE_L2_FRONT", "l2")])
def test_the_readmes_market_data_lines_run(capsys, monkeypatch, heading, variable, session):
    # As written (the front and the password from the environment), against a
    # test front that pushes for what is subscribed; the program reads for
    # ever, so the test closes its session once it has printed, which ends
    # its iteration.
    code = readme_block(heading)
    with (Level1Front() if session == "md" else l2feed.Level2Market(updates=3)) as market:
        port = market.port if session == "md" else market.l2.port
        monkeypatch.setenv(variable, "tcp://127.0.0.1:%d" % port)
        monkeypatch.setenv("ZEPHGATE_PASSWORD", "pw")
        namespace = {}
        reader = threading.Thread(target=exec, args=(compile(code, "README.md", "exec"), namespace), daemon=True)
        reader.start()
        if session == "md":
            conn = market.wait_connection(timeout=GUARD)
            conn.wait_packages(1, message_id=SUBSCRIBE, timeout=GUARD)
            push(conn, "600000", 10.5)
            push(conn, "600036", 20.5)
        printed = []       # what the program prints (not the lines the API prints itself)
        wait_until(lambda: printed.extend(line for line in capsys.readouterr().out.splitlines()
                                          if line[:1].isdigit()) or printed, "a line of the program")
        namespace[session].close()
        join(reader, "the program's end")
    assert printed[0].split()[0] == "600000" and ("10.5" in printed[0] or session == "l2"), printed


EXIT_PROGRAM = """
import sys
print("started", flush=True)   # each step says so: the guard measures the silence
from waiting import GUARD
from front.level1 import Level1Front, LOGOUT_REQUEST
from zephgate.quotes import Quotes
front = Level1Front().__enter__()
front.on_message(LOGOUT_REQUEST, lambda conn, rec: (print("logout at the front", flush=True),
                                                    front._on_logout(conn, rec)))
md = Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="user01", connect_timeout=GUARD, timeout=GUARD)
print("connected", flush=True)
md.subscribe(["600000"], "1")
print("open", flush=True)
sys.exit(4)
"""


def test_the_exit_with_a_session_open_logs_out_and_ends():
    status, out, err = run_program([sys.executable, "-c", EXIT_PROGRAM], "a program that exits with a session open",
                                   env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert status == 4, err
    assert out.splitlines()[-2:] == ["open", "logout at the front"], (out, err)   # after what the API prints


class _OwnPush(Quotes):
    """A session whose class puts its pushes itself: its records take the Python path."""

    def _push(self, callback, record):
        self.seen.append(record.SecurityID)
        super()._push(callback, record)


def test_the_module_hands_quotes_to_the_streams_unless_the_class_changes_their_way(front):
    from zephgate.depth import Book, Depth
    assert Quotes._native_routes()["OnRtnMarketData"] == (MarketData, None)
    assert Depth._native_routes()["OnRtnMarketData"][1] is Book
    assert _OwnPush._native_routes() == {}
    md = Blocking().connect(_OwnPush, "tcp://127.0.0.1:%d" % front.port, user="user01", password="pw")
    try:
        md.seen = []
        conn = front.wait_connection(timeout=GUARD)
        quotes = md.subscribe_market_data(CODES, ExchangeID.SSE)
        push(conn, "600036", 11.0)
        assert take(quotes).SecurityID == "600036" and md.seen == ["600036"]
    finally:
        md.close()


def test_a_closed_session_that_the_program_lets_go_is_freed(front):
    # Its streams and router refer back to it through its tables: a cycle the
    # collector must see whole, with nothing of the module holding a part.
    md = Blocking().connect(Quotes, "tcp://127.0.0.1:%d" % front.port, user="user01", password="pw")
    conn = front.wait_connection(timeout=GUARD)
    quotes = md.subscribe_market_data(CODES, ExchangeID.SSE)
    push(conn, "600000", 10.5)
    assert take(quotes).SecurityID == "600000"
    md.close()
    gone = weakref.ref(md)
    del md, quotes
    # (the API's thread may hold it a moment longer, in its last callback)
    wait_until(lambda: gc.collect() >= 0 and gone() is None, "the closed session freed")


def test_a_subscription_s_close_lets_its_codes_go_as_unsubscribe_does_and_the_session_s_close_sends_none(front):
    md = Blocking().connect(Quotes, "tcp://127.0.0.1:%d" % front.port, user="user01", password="pw")
    conn = front.wait_connection(timeout=GUARD)
    try:
        quotes = md.subscribe(CODES, ExchangeID.SSE)
        other = md.subscribe([CODES[0]], ExchangeID.SSE)
        reader = threading.Thread(target=lambda: list(quotes), daemon=True)
        reader.start()
        quotes.close()   # its codes no other subscription holds go at the front; its reader ends
        join(reader, "the reader of a subscription closed")
        assert quotes.closed and not other.closed
        assert subscriptions_received(conn, UNSUBSCRIBE) == [[CODES[1]]]
        assert md.subscribed == {("market_data", "1"): [CODES[0]]}
        assert front.codes.held(conn) == {("1", CODES[0])}
        quotes.close()   # once closed, nothing more
    finally:
        md.close()
    # The session's own end closes `other` and sends no unsubscription: the logout lets everything go.
    assert other.closed and subscriptions_received(conn, UNSUBSCRIBE) == [[CODES[1]]]


def test_a_forked_child_refuses_the_parent_s_subscriptions_as_the_rest_of_its_session(opened):
    md, _conn = opened()
    quotes = md.subscribe(CODES, ExchangeID.SSE)
    uses = {"subscribed": lambda: md.subscribed, "close": quotes.close, "unsubscribe": quotes.unsubscribe,
            "session unsubscribe": lambda: md.unsubscribe(CODES, ExchangeID.SSE)}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)   # (a fork with threads running)
        pid = os.fork()
    if pid == 0:   # the child: a bit of the exit status per use refused as the parent's
        status = 0
        for bit, use in enumerate(uses.values()):
            try:
                use()
            except RuntimeError as error:
                if "belongs to the parent process" in str(error):
                    status |= 1 << bit
            except BaseException:
                pass
        os._exit(status)
    deadline = time.monotonic() + GUARD
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.005)
    if ended[0] == 0:   # (hung: ended here, and failed below)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    refused = os.waitstatus_to_exitcode(ended[1]) if ended[0] else None
    assert refused == (1 << len(uses)) - 1, "refused in the child: %s" % [
        name for bit, name in enumerate(uses) if refused is not None and refused & (1 << bit)]
    assert md.subscribed == {("market_data", "1"): CODES} and not quotes.closed   # the parent's, untouched
