"""The asking of a session's own queries (zephgate.asking), driven with a
session that records each try and answers none, on a clock that moves on a
long way at each reading (every try is due at once): the back-off between
tries, and the end of an ask no longer needed."""
import itertools
import logging
import re
import threading
import types

import pytest

import waiting
import zephgate.asking
from zephgate.asking import ASK_KEPT, Asking
from zephgate.calls import Call
from zephgate.errors import NotLoggedIn, RequestError, SessionClosed

TRIES = 9      # the session closes at the try after these


class Session:
    """A session as the asking sees it: each try recorded and left
    unanswered; it closes at the try after TRIES."""

    def __init__(self, timeout):
        self.timeout, self.closed, self.log = timeout, False, logging.getLogger("zephgate.trader")
        self._book = types.SimpleNamespace(drops=0, drop_reason=0)
        self._pending = {}
        self.tries = []
        self.limit = TRIES
        self.ids = itertools.count(1)
        self.on_try = None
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
    asking, ends, ended = Asking(session), [], threading.Event()

    def end(rows, error):
        ends.append((rows, error))
        ended.set()
    asking.ask("the query of order ref 1", "ReqQryOrder", None, end, needed)
    waiting.wait_event(ended, "the ask's end")
    session.closed = True     # its worker ends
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
    # a late answer among the session's pending ones, the oldest let go once
    # ASK_KEPT newer ones went out.
    session = Session(0.1)
    session.answer, session.limit = answer, 6 * ASK_KEPT
    pending = []
    session.on_try = lambda: pending.append(len(session._pending))
    _, ends = ask(session)
    assert len(session.tries) == 6 * ASK_KEPT and isinstance(ends[0][1], SessionClosed)
    assert max(pending) == ASK_KEPT + 1    # the newest is pending before the oldest is let go
