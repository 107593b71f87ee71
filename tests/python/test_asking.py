"""The asking of a session's own queries (zephgate.asking), driven with a
session that records each try and answers none, or as a late or dropping
query front would, on a clock that moves on a long way at each reading
(every try is due at once): the back-off between tries, the tries kept, and
the end of an ask no longer needed. Then a Trader's day after a login again
from a query front of the scripted exchange that answers late."""
import itertools
import logging
import queue
import re
import threading
import time
import types

import pytest

import waiting
import zephgate.asking
from zephgate import logs
from zephgate.asking import ASK_KEPT, Asking
from zephgate.calls import Call
from zephgate.errors import ConnectionLost, NotLoggedIn, RequestError, SessionClosed
from zephgate.owner import Owner, start
from zephgate.trader import Trader

TRIES = 9      # the session closes at the try after these


class Session:
    """A session as the asking sees it: each try recorded and left
    unanswered; it closes at the try after TRIES."""

    def __init__(self, timeout):
        self.timeout, self.closed, self.log = timeout, False, logs.logger("zephgate.trader")
        self._book = types.SimpleNamespace(drops=0, drop_reason=0)
        self._pending = {}
        # Its owner, whose timers run the asking's tries and ends.
        self._owner = Owner()
        start(self._owner.serve, "the test's session")
        self.tries = []
        self.limit = TRIES
        self.ids = itertools.count(1)
        self.on_try = None
        self.asking = None      # the asking of the test's ask
        self.answer = "none"    # or: "refused" (the query front's error), "not sent" (NotLoggedIn), "failed"

    def _start_call(self, operation, structure, many, name=""):
        if len(self.tries) == self.limit:
            self.closed = True
            raise SessionClosed("closed by the test")
        call = Call(name, next(self.ids), many)
        self.tries.append(call)
        if self.answer == "not sent":
            raise NotLoggedIn(-1, name)
        if self.answer == "failed":
            raise RuntimeError("a fault of the test's")
        self._pending[call.request_id] = call
        if self.on_try is not None:
            self.on_try()
        if self.answer == "refused":
            call.finish(error=RequestError(9, "not ready", name, call.request_id))
        return call

    def next_request_id(self):
        return next(self.ids)


@pytest.fixture
def clock(monkeypatch):
    """The asking's clock: a thousand seconds on at each reading."""
    ticks = itertools.count()
    monkeypatch.setattr(zephgate.asking, "time", types.SimpleNamespace(monotonic=lambda: next(ticks) * 1000.0))


def ask(session, needed=None):
    """Asks one query; returns the asking and what its end was told."""
    asking, ends = Asking(session), []
    session.asking = asking

    def end(rows, error):   # (on the owner's thread: a list, no lock)
        ends.append((rows, error))
    asking.ask("the query of order ref 1", "ReqQryOrder", None, end, needed)
    waiting.wait_until(lambda: ends, "the ask's end")
    session.closed = True
    session._owner.stop()     # as the session's close: its owner stops, then its end
    waiting.wait_until(lambda: session._owner.ended, "the owner's end")
    asking.close()
    return asking, ends


@pytest.mark.parametrize("timeout, waits", [
    (0.1, [0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 4, 4]),      # doubled up to 4 s, then 4 s each
    (0.01, [0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 4, 4]),     # the first never shorter than 0.1 s
    (3, [3, 4, 4, 4, 4, 4, 4, 4]),
    (60, [4, 4, 4, 4, 4, 4, 4, 4]),                   # nor longer than 4 s
])
def test_each_try_waits_twice_the_last_up_to_its_longest(clock, caplog, timeout, waits):
    caplog.set_level(logging.INFO, logger="zephgate.trader")
    session = Session(timeout)
    _, ends = ask(session)
    assert len(session.tries) == TRIES and isinstance(ends[0][1], SessionClosed)
    told = [float(re.search(r"within (\S+) s$", r.getMessage()).group(1)) for r in caplog.records
            if "asked again" in r.getMessage()]
    assert told == waits


@pytest.mark.parametrize("answer", ["refused", "not sent", "failed"])
def test_a_try_refused_or_not_sent_is_asked_again_backing_off_up_to_its_longest(clock, caplog, answer):
    # Nothing but rows ends the ask: the query front's error answer, the
    # API's refusal to send and a fault of the try each mean "not known yet".
    caplog.set_level(logging.INFO, logger="zephgate.trader")
    session = Session(0.1)
    session.answer = answer
    _, ends = ask(session)
    assert len(session.tries) == TRIES and isinstance(ends[0][1], SessionClosed)
    if answer == "refused":
        assert sum(r.getMessage().endswith("): asked again") for r in caplog.records) == TRIES
    else:   # nothing went out: asked again soon, backing off
        told = [float(re.search(r"asked again in (\S+) s$", r.getMessage()).group(1)) for r in caplog.records
                if "asked again in" in r.getMessage()]
        assert told == [0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 4, 4, 4]


@pytest.mark.parametrize("news_after", [0, 1])
def test_an_ask_whose_news_came_sends_no_more_tries_and_ends_as_unneeded(clock, news_after):
    # The order's own news (its return, its answer) comes before the first
    # try or while a try waits: no try goes out after it.
    session, news = Session(1.0), []
    session.on_try = lambda: news.append(True) if len(session.tries) == news_after else None
    if news_after == 0:
        news.append(True)
    asking, ends = ask(session, lambda: not news)
    assert len(session.tries) == news_after and ends == [(None, None)]
    assert session._pending == {}


@pytest.mark.parametrize("answer", ["none", "refused"])
def test_an_ask_refused_for_long_keeps_its_latest_tries_only(clock, answer):
    # A query front silent or refusing for a day: each try's call waits for
    # a late answer among the session's pending ones, one let go once
    # ASK_KEPT others are kept.
    session = Session(0.1)
    session.answer, session.limit = answer, 6 * ASK_KEPT
    pending = []
    session.on_try = lambda: pending.append(len(session._pending))
    _, ends = ask(session)
    assert len(session.tries) == 6 * ASK_KEPT and isinstance(ends[0][1], SessionClosed)
    assert max(pending) == ASK_KEPT + 1    # the newest is pending before one is let go


class Answering:
    """A query front as the tries meet it (the session's on_try, as try n
    goes out): it drops the first `silent` tries, and answers each later one
    in order once `lag` more have gone out, refusing the first `refused` of
    them, then with rows (the try's number). An answer ends its call if the
    session still waits for it, then tells the asking (as zephgate.trader
    does)."""

    def __init__(self, session, silent=0, lag=1, refused=0):
        self.session, self.silent, self.lag, self.refused = session, silent, lag, refused

    def __call__(self):
        session = self.session
        n = len(session.tries) - self.lag
        if n <= self.silent:
            return
        request_id = session.tries[n - 1].request_id
        call = session._pending.pop(request_id, None)
        if call is not None:
            if n <= self.silent + self.refused:
                call.finish(error=RequestError(9, "not ready", call.name, request_id))
            else:
                call.finish([n])
        session.asking.answered_after(request_id)


@pytest.mark.parametrize("silent, lag, refused, rows_of", [
    (ASK_KEPT + 2, 1, 0, ASK_KEPT + 3),      # back after dropping more tries than are kept: the latest's answer
    (0, ASK_KEPT + 5, 0, 1),                 # answering in order, later than the latest tries cover: the first
    (0, ASK_KEPT + 5, 3, None),              # as late, refusing its first answers: a later try's
], ids=["silent, then answering", "late", "late, refusing first"])
def test_an_ask_ends_at_the_answer_of_a_front_that_drops_its_tries_or_answers_them_late(clock, silent, lag, refused,
                                                                                      rows_of):
    session = Session(0.1)
    session.limit = 6 * ASK_KEPT
    session.on_try = Answering(session, silent, lag, refused)
    _, ends = ask(session)
    [(rows, error)] = ends
    assert error is None and rows is not None, (error, len(session.tries))
    if rows_of is None:
        assert rows[0] > silent + refused
    else:
        assert rows == [rows_of]
    assert session._pending == {}


TRY_WAIT = 0.2                          # each try of the session's waits this long (its timeout)
DELAY = 1.5 * ASK_KEPT * TRY_WAIT       # longer than its kept tries take to go out


class Late:
    """The exchange's query front answering every query, in order, DELAY
    after it came, but for the first `silent`, dropped (a front that lost
    them); `received` counts the queries it got."""

    def __init__(self, exchange, silent):
        self.exchange, self.silent, self.received = exchange, silent, 0
        self.held = queue.Queue()
        self.sender = threading.Thread(target=self._send, daemon=True)
        self.sender.start()
        exchange.on_query = self

    def __call__(self, conn, request_id, query_id, rows):
        self.received += 1
        if self.received > self.silent:
            self.held.put((time.monotonic() + DELAY, (conn, request_id, query_id, rows)))
        return False

    def _send(self):
        while True:
            held = self.held.get()
            if held is None:
                return
            due, answer = held
            time.sleep(max(0.0, due - time.monotonic()))
            self.exchange.send_query_answer(*answer)

    def end(self):
        """Queries answered at once again, once every one held is answered."""
        self.exchange.on_query = None
        self.held.put(None)
        waiting.join(self.sender, "the late answers sent")


def next_again(trader, kind):
    """The session's next event of this kind after a login again."""
    deadline = time.monotonic() + waiting.GUARD
    while True:
        try:
            event = trader.events.get(timeout=max(0.0, deadline - time.monotonic()))
        except TimeoutError:
            raise waiting.gave_up("%s after the login again" % kind) from None
        assert event.kind != "catch_up_failed", event
        if event.kind == kind and event.again:
            return event


@pytest.mark.parametrize("silent", [0, 2 * ASK_KEPT + 4], ids=["late", "silent, then late"])
def test_the_day_after_a_login_again_is_had_from_a_query_front_later_than_the_kept_tries(exchange, tmp_path,
                                                                                      monkeypatch, silent):
    # Each of the day's two queries is asked every TRY_WAIT, and each try
    # answered DELAY after it went out: the first answer the session gets
    # to a try of its own ends that query, or, from a front that dropped
    # its first tries, the answer to one of its latest once the front has
    # answered those before them. It then asks nothing more.
    monkeypatch.setattr(zephgate.asking, "ASK_LONGEST", TRY_WAIT)
    with Trader.connect(exchange.address, user="user01", password="pw", flow_path=str(tmp_path),
                        timeout=TRY_WAIT) as trader:
        exchange.die()
        waiting.wait_until(lambda: not trader.logged_in, "the drop")
        late = Late(exchange, silent)
        try:
            exchange.revive()
            started = time.monotonic()
            next_again(trader, "caught_up")
            took, asked = time.monotonic() - started, late.received
        finally:
            late.end()
        assert late.received <= asked + 2    # (a try of each on its way as the day came)
        assert asked <= 2 * (took / TRY_WAIT + 3), (asked, took)


class Synchronous:
    """A session whose owner is the test itself: the asking's timer is
    recorded (the test fires it), the clock is the test's, and each try is
    a call left for the test's events to answer."""

    def __init__(self):
        self.timeout, self.closed, self.log = 0.1, False, logs.logger("zephgate.trader")
        self._book = types.SimpleNamespace(drops=0, drop_reason=-3)
        self._pending, self.tries, self.ids = {}, [], itertools.count(1)
        self._owner = types.SimpleNamespace(after=lambda seconds, function, *args: None)

    def _start_call(self, operation, structure, many, name=""):
        call = Call(name, next(self.ids), many)
        self.tries.append(call)
        self._pending[call.request_id] = call
        return call

    def next_request_id(self):
        return next(self.ids)


def interleavings(tries, fates):
    """Every order of the events of one ask: `tries` ticks (each sends a try
    when one is due) and, for each try, its fate (rows, refused, or none),
    which comes after it went out; and a drop anywhere, or none."""
    events = ["tick"] * tries + [("answer", n, fate) for n, fate in enumerate(fates) if fate != "none"]

    def orders(left, sent):
        if not left:
            yield []
            return
        for index, event in enumerate(left):
            if event != "tick" and event[1] >= sent:
                continue   # an answer before its try went out
            if event == "tick" and index and left[index - 1] == "tick":
                continue   # the ticks are alike: one order of them
            rest = left[:index] + left[index + 1:]
            for tail in orders(rest, sent + (event == "tick")):
                yield [event] + tail
    for order in orders(events, 0):
        for drop in [None] + list(range(len(order) + 1)):
            yield order if drop is None else order[:drop] + ["drop"] + order[drop:]


@pytest.mark.parametrize("kept", [2, ASK_KEPT])
def test_every_interleaving_of_an_asks_tries_answers_and_a_drop_ends_it_once_as_the_front_told(monkeypatch, kept):
    # The asking as a pure function of the owner's events, on a clock that
    # the test moves: every order of up to four tries, each answered with
    # rows, refused or never, and a drop anywhere. The ask ends once: with
    # the rows of the first answer to a try it still waited for, else with
    # the drop's ConnectionLost; no try goes out after its end; its latest
    # try always waits for its answer among the session's pending calls, a
    # try let go is never the oldest still waiting, and none is left there
    # after its end.
    monkeypatch.setattr(zephgate.asking, "ASK_KEPT", kept)
    now = [0.0]
    monkeypatch.setattr(zephgate.asking, "time", types.SimpleNamespace(monotonic=lambda: now[0]))
    checked = 0
    for fates in itertools.product(["rows", "refused", "none"], repeat=4):
        for events in interleavings(4, fates):
            session, ends = Synchronous(), []
            asking = Asking(session)
            asking.ask("the query", "ReqQryOrder", None, lambda rows, error: ends.append((rows, error)))
            expected = None
            for event in events:
                if event == "tick":
                    now[0] += 1000.0   # every try due
                    sent = len(session.tries)
                    oldest = next((call for call in session.tries if call.request_id in session._pending), None)
                    asking._tick()
                    assert expected is None or len(session.tries) == sent, (events, "a try after the end")
                    if expected is None and oldest is not None:   # a try let go: never the oldest waiting
                        assert oldest.request_id in session._pending, (events, "the oldest let go")
                elif event == "drop":
                    session._book.drops += 1
                    asking.dropped(-3)
                    asking._tick()
                    expected = expected or ("lost",)
                else:
                    _, n, fate = event
                    if n >= len(session.tries):
                        continue   # its try never went out (the ask had ended)
                    call = session._pending.pop(session.tries[n].request_id, None)
                    if call is not None:   # (an answer nobody waits for is dropped, as the session does)
                        if fate == "rows":
                            call.finish([n])
                            expected = expected or ("rows", n)
                        else:
                            call.finish(error=RequestError(9, "not ready", call.name, call.request_id))
                    asking._tick()
                if expected is None and session.tries:   # the latest try always waits for its answer
                    assert session.tries[-1].done or session.tries[-1].request_id in session._pending, events
            asking._tick()
            if expected is None:
                assert ends == [], events
            elif expected[0] == "rows":
                assert ends == [([expected[1]], None)], events
            else:
                assert len(ends) == 1 and ends[0][0] is None and isinstance(ends[0][1], ConnectionLost), events
            if ends:
                assert not any(call.request_id in session._pending for call in session.tries), events
            checked += 1
    assert checked > 1000
