"""The order book's rules (zephgate.orderbook), driven directly by sequences
of records, answers, logins and drops, with no front: which handle an order
record goes to, the session's next OrderRef, the returns taken while the day
is queried and the day's rows merged with them, what the program is handed
(once, never behind the newest, none of what an earlier session on the same
flows was handed from its day's query: the journal, zephgate.journal), the
trades, and the settling of an insert without an answer (found, not found,
told late, lost at a drop, left to the day's query, alive again), and what
the journal makes of whatever stands at its path."""
import json
import logging
import os
import sys
import threading
import types

import pytest

import ordergate
import waiting
from zephgate.errors import RequestError
import zephgate.journal
from zephgate.journal import JOURNAL_LIMIT, HandedJournal
from zephgate.orderbook import OrderBook, OrderConnectionLost, OrderHandle, OrderRejected, OrderTimeout
from zephgate.streams import Stream
from zephgate.trader import KINDS, Direction, ExchangeID, OrderStatus

FRONT, SESSION = 1, 7           # the session's own key at its login
OTHER = (2, 9)                  # another session's
S = OrderStatus
_ORDER, _TRADE = KINDS.copier("CVeloZephOrderField"), KINDS.copier("CVeloZephTradeField")


def order(ref, sys_id="", status=S.Unknown, traded=0, canceled=0, key=(FRONT, SESSION), volume=400):
    """An order record as the front tells it."""
    record = ordergate.CVeloZephOrderField()
    record.FrontID, record.SessionID, record.OrderRef = key[0], key[1], ref
    record.OrderSysID, record.OrderStatus, record.SecurityID = sys_id, status, "600000"
    record.VolumeTotalOriginal, record.VolumeTraded, record.VolumeCanceled = volume, traded, canceled
    record.ExchangeID = ExchangeID.SSE
    return _ORDER(record)


def trade(trade_id, sys_id, volume):
    record = ordergate.CVeloZephTradeField()
    record.TradeID, record.OrderSysID, record.Volume = trade_id, sys_id, volume
    record.Direction, record.ExchangeID = Direction.Buy, ExchangeID.SSE
    return _TRADE(record)


class Book:
    """An order book with what it hands the program, and helpers that feed it."""

    def __init__(self, handing=None):
        self.session = types.SimpleNamespace(closed=False)
        self.found = []
        self.order_returns, self.trade_returns = Stream("order returns"), Stream("trade returns")
        self.replayed = Stream("replayed", "bounded", maxsize=100)
        self.book = OrderBook(self.session, self.order_returns, self.trade_returns, self.replayed,
                              logging.getLogger("zephgate.trader"), self.found.append, handing)
        # The session owner's next order ref, as the book moves it on.
        self.next_ref = 1
        self.book.refs_above = self.refs_above

    def refs_above(self, ref):
        self.next_ref = max(self.next_ref, ref + 1)

    def login(self, max_ref=0, orders=(), trades=(), meanwhile=()):
        """A login and its query of the day: the returns `meanwhile` come
        before its answer."""
        self.book.logged_in(FRONT, SESSION, max_ref)
        for record in meanwhile:
            self.push(record)
        self.book.caught_up(list(orders), list(trades))

    def push(self, record):
        (self.book.order_return if hasattr(record, "OrderStatus") else self.book.trade_return)(record)

    def send(self, request_id):
        """An order of the session's own, sent under the login now (its ref
        and request id taken in the same step, as the session's owner does)."""
        ref, self.next_ref = self.next_ref, self.next_ref + 1
        structure = types.SimpleNamespace(OrderRef=ref, SecurityID="600000", ExchangeID=ExchangeID.SSE,
                                          Direction=Direction.Buy, VolumeTotalOriginal=100, LimitPrice=10.5)
        handle = OrderHandle(self.book, (0, 0, 0))
        handle._sent = structure
        self.book.booked(handle, request_id, ref, self.book.current, 0)
        assert handle.order_ref == ref and handle.request_id == request_id
        return handle

    def handed(self):
        return [(o.OrderSysID, o.OrderStatus, o.VolumeTraded) for o in self.order_returns.drain()]

    def replays(self):
        return [(r.OrderSysID, r.VolumeTraded) if hasattr(r, "OrderStatus") else r.TradeID
                for r in self.replayed.drain()]


@pytest.fixture
def book():
    made = Book()
    made.login()
    return made


def test_an_order_is_its_key_until_numbered_then_its_number(book):
    ours = book.send(1)
    book.push(order(ours.order_ref))                     # before the answer: its key tells it
    book.book.answered(ours, types.SimpleNamespace(OrderSysID="00000001"), None)
    book.push(order(ours.order_ref, "00000001", S.Accepted))
    # A front that hands the session number out again: the same key, another number.
    book.push(order(ours.order_ref, "00000002", S.Accepted, volume=200))
    book.push(order(ours.order_ref, key=OTHER))           # another session's order with the same ref
    theirs, stranger = book.book.order("00000002"), book.book.orders()[-1]
    assert book.book.order("00000001") is ours and theirs is not ours and stranger not in (ours, theirs)
    assert (ours.status, ours.last.VolumeTotalOriginal, theirs.last.VolumeTotalOriginal) == (S.Accepted, 400, 200)
    assert len(book.book.orders()) == 3


@pytest.mark.parametrize("max_ref, seen, key, expected", [
    (5, (), (FRONT, SESSION), 6),              # above the login's MaxOrderRef
    (5, (9,), (FRONT, SESSION), 10),           # above every ref of the session's own key the day holds
    (5, (50,), OTHER, 6),                      # another session's refs are not ours
])
def test_the_next_order_ref_is_above_every_ref_the_front_saw_from_the_session(max_ref, seen, key, expected):
    book = Book()
    book.login(max_ref, orders=[order(ref, "%08d" % ref, S.Accepted, key=key) for ref in seen])
    assert book.send(1).order_ref == expected and book.send(2).order_ref == expected + 1


@pytest.mark.parametrize("first", ["the flow", "the day's query"])
def test_the_program_is_handed_each_state_once_and_never_one_behind_the_newest(book, first):
    ours = book.send(1)
    book.push(order(ours.order_ref, "00000001", S.Accepted))
    assert book.handed() == [("00000001", S.Accepted, 0)]
    book.book.disconnected(-1)
    # Two fills while away: the day's query tells the newest, the flow brings
    # both (before the query's answer or after it), and brings one again.
    fills = [order(ours.order_ref, "00000001", S.PartTraded, traded) for traded in (200, 400)]
    if first == "the flow":
        book.login(orders=[fills[1]], meanwhile=fills)
    else:
        book.login(orders=[fills[1]])
        for fill in fills:
            book.push(fill)
    book.push(fills[0])
    handed = [traded for _, _, traded in book.handed()]
    assert handed == ([200, 400] if first == "the flow" else [400])
    assert book.replays() == [("00000001", traded) for traded in ([200] if first == "the flow" else [200, 400, 200])]
    assert (ours.status, ours.traded) == (S.PartTraded, 400)


def test_every_trade_is_held_and_handed_once_and_none_waits_for_the_days_query(book):
    ours = book.send(1)
    book.push(trade("T1", "00000001", 100))               # before its order has a number
    assert ours.trades == [] and book.book.day_trades()[0].TradeID == "T1"
    book.push(order(ours.order_ref, "00000001", S.PartTraded, 100))
    assert [t.TradeID for t in ours.trades] == ["T1"]
    assert [t.TradeID for t in book.trade_returns.drain()] == ["T1"]
    book.book.disconnected(-1)
    # While the day is queried after the login, a fill's return is handed at
    # once; the day's trades then bring it again, and a fill while away
    # that no return told: only that one is new.
    book.book.logged_in(FRONT, SESSION, 0)
    book.push(trade("T3", "00000001", 50))
    assert [t.TradeID for t in book.trade_returns.drain()] == ["T3"] and len(ours.trades) == 2
    book.book.caught_up([order(ours.order_ref, "00000001", S.PartTraded, 350)],
                        [trade(tid, "00000001", volume) for tid, volume in (("T1", 100), ("T2", 200), ("T3", 50))])
    assert [t.TradeID for t in book.trade_returns.drain()] == ["T2"]
    # The flows replay them all, that one too: none is handed again.
    for tid, volume in (("T1", 100), ("T2", 200), ("T3", 50)):
        book.push(trade(tid, "00000001", volume))
    assert book.replays() == ["T1", "T2", "T3"] and book.trade_returns.drain() == []
    assert sorted(t.TradeID for t in ours.trades) == ["T1", "T2", "T3"] and len(book.book.day_trades()) == 3


def test_settling_takes_the_orders_own_row_only(book):
    ours = book.send(1)
    drops = book.book.drops
    # Another session's order of the same code and ref is not ours.
    assert not book.book.settle_rows(ours, drops, [order(ours.order_ref, "00000009", S.Accepted, key=OTHER)], False)
    assert book.book.settle_rows(ours, drops, [order(ours.order_ref, "00000001", S.Accepted)], True)
    assert (ours.sys_id, ours.status, ours.done) == ("00000001", S.Accepted, False)
    assert book.handed() == [("00000001", S.Accepted, 0)]     # the program is handed the row's state


def test_an_insert_told_late_is_not_settled_as_not_found(book):
    ours = book.send(1)
    drops = book.book.drops
    book.book.answer(1, types.SimpleNamespace(OrderSysID="00000001"), None)   # its answer, after the time-out
    assert book.book.settle_rows(ours, drops, [], True)      # the query does not show it yet
    assert not ours.done and book.book.orders() == [ours] and ours.sys_id == "00000001"


@pytest.mark.parametrize("arrival", ["a return", "its answer", "the day's query after a login"])
def test_an_insert_settled_as_not_found_comes_alive_on_its_own_handle(book, arrival):
    ours = book.send(1)
    assert book.book.settle_rows(ours, book.book.drops, [], True)
    assert ours.done and isinstance(ours.error, OrderTimeout) and "not found" in str(ours.error)
    assert book.book.orders() == [] and book.found == []
    late = order(ours.order_ref, "00000001", S.Accepted)
    if arrival == "a return":
        book.push(late)
    elif arrival == "its answer":
        book.book.answer(1, types.SimpleNamespace(OrderSysID="00000001"), None)
    else:
        book.book.disconnected(-1)
        book.login(orders=[late])
    assert book.found == [ours] and book.book.orders() == [ours] and book.book.order("00000001") is ours
    assert ours.error is None and not ours.done


@pytest.mark.parametrize("refusal", ["its answer", "an error return"])
def test_a_refusal_of_an_insert_settled_as_not_found_makes_it_rejected(book, refusal):
    ours = book.send(1)
    book.book.settle_rows(ours, book.book.drops, [], True)
    assert isinstance(ours.error, OrderTimeout)
    if refusal == "its answer":
        book.book.answer(1, None, RequestError(302, "no such security", "insert_order", 1))
    else:
        book.book.error_return(1, 302, "no such security")
    assert isinstance(ours.error, OrderRejected) and ours.rejected and book.book.orders() == []


# How the front tells of an insert in flight at a drop after the next login:
# (its return, the day's rows, both empty when it does not have it).
IN_FLIGHT = {"by its return": ([order(1, "00000001", S.PartTraded, 30)], []),
             "by the day's rows": ([], [order(1, "00000001", S.PartTraded, 30)]),
             "not at all": ([], [])}


@pytest.mark.parametrize("told", IN_FLIGHT)
def test_an_insert_in_flight_at_a_drop_is_settled_by_the_next_login(book, told, caplog):
    caplog.set_level(logging.INFO, logger="zephgate.trader")
    ours = book.send(1)
    book.book.disconnected(-15)
    drops_before = book.book.drops - 1
    assert book.book.settle_rows(ours, drops_before, [], True)     # a settling of before the drop: left to the login
    assert not ours.done
    returns, rows = IN_FLIGHT[told]
    book.login(orders=rows, meanwhile=returns)
    lines = [r.getMessage() for r in caplog.records]
    if returns or rows:
        assert (ours.sys_id, ours.traded, ours.done, book.book.orders()) == ("00000001", 30, False, [ours])
        assert "order ref 1, in flight at the drop, reached the front: number 00000001, PartTraded, traded 30" \
            in lines
    else:
        assert ours.done and isinstance(ours.error, OrderConnectionLost) and book.book.orders() == []
        with pytest.raises(OrderConnectionLost):
            ours._outcome("done")


@pytest.mark.parametrize("day", ["holds it", "does not hold it", "cannot be queried"])
def test_a_lost_insert_missed_while_the_day_is_queried_is_settled_by_that_query(book, day):
    # A login again, and an insert of the session sent while the day is
    # queried: its last settling query misses it before the day's answer.
    book.book.disconnected(-1)
    book.book.logged_in(FRONT, SESSION, 0)
    ours = book.send(1)
    assert book.book.settle_rows(ours, book.book.drops, [], True) and not ours.done
    if day == "cannot be queried":
        book.book.catch_up_failed()
    else:
        book.book.caught_up([order(ours.order_ref, "00000001", S.Accepted)] if day == "holds it" else [], [])
    if day == "holds it":
        assert (ours.sys_id, ours.status, ours.done, book.book.orders()) == ("00000001", S.Accepted, False, [ours])
    else:
        assert ours.done and isinstance(ours.error, OrderTimeout) and "not found" in str(ours.error)
        assert book.book.orders() == []


def test_an_earlier_sessions_hand_over_is_no_news_to_the_next(tmp_path):
    # A session hands what the day's query after a login again tells (two
    # fills while away) and ends before its flows bring them: the next
    # session on the same flows, told by the journal, hands none of them
    # again, and no state behind the newest it was handed.
    path = str(tmp_path / "journal.json")
    log = logging.getLogger("zephgate.trader")
    first_journal, told_first = HandedJournal(path, "user01", log), []

    def keep(states, trades):
        told_first.append((len(first.order_returns), len(first.trade_returns)))   # before they are handed
        first_journal.add(states, trades)
    first = Book(keep)
    first_journal.begin("20240102")
    first.login()
    ours = first.send(1)
    first.push(order(ours.order_ref, "00000001", S.Accepted))
    first.book.disconnected(-1)
    fills = [order(ours.order_ref, "00000001", S.PartTraded, traded) for traded in (200, 400)]
    away = [trade("T1", "00000001", 200), trade("T2", "00000001", 200)]
    first.login(orders=[fills[1]], trades=away)
    assert [traded for _, _, traded in first.handed()] == [0, 400] and told_first == [(1, 0)]
    assert [t.TradeID for t in first.trade_returns.drain()] == ["T1", "T2"]
    second, journal = Book(), HandedJournal(path, "user01", log)
    second.book.handed_before(*journal.begin("20240102"))
    second.login(orders=[fills[1]], trades=away)
    # The flows bring the fills again, then a fill that is new.
    for record in [fills[0], away[0], fills[1], away[1], order(1, "00000001", S.PartTraded, 500),
                   trade("T3", "00000001", 100)]:
        second.push(record)
    assert [traded for _, _, traded in second.handed()] == [500]
    assert [t.TradeID for t in second.trade_returns.drain()] == ["T3"]
    assert second.replays() == [("00000001", 200), "T1", ("00000001", 400), "T2"]


# A journal in the form an earlier version wrote (one JSON object).
GOOD = {"day": "20240102", "user": "user01", "states": {"00000001": ["3", "1", 400, 0]},
        "trades": [["1", "T1", "0", "00000001"]]}
GOOD_LINES = [["states", "00000001", "3", "1", 400, 0], ["trades", "1", "T1", "0", "00000001"]]


def in_lines(*lines, form=3, day="20240102", states=1, trades=1):
    """A journal in lines of user01: its header, and each line a line of
    JSON, or a text as it stands (one in columns)."""
    header = {"day": day, "user": "user01", "form": form, "states": states, "trades": trades}
    return "".join((line if isinstance(line, str) else json.dumps(line)) + "\n" for line in [header, *lines])


# GOOD_LINES in columns, as the session wrote them before; and in sorted
# lines, as it writes them now.
GOOD_COLUMNS = ["S\x1e1\x1e00000001\x1e3\x1d1\x1d400\x1d0", "T\x1e1\x1e1\x1eT1\x1e0\x1e00000001"]
GOOD_SORTED = ["s\x1e1\x1e00000001\x1f3\x1d1\x1d400\x1d0", "t\x1e1\x1e1\x1fT1\x1f0\x1f00000001"]
SECOND_STATE = "00000002\x1f3\x1d1\x1d400\x1d0"


# A journal the next session must take as empty, whatever its file holds:
# (what is written in its place, the trading day the session logs in on,
# whether a WARNING says so: none for a file of another day or user,
# whatever follows its head).
UNUSABLE = {
    "missing": (None, "20240102", False),
    "another day's": (json.dumps(GOOD), "20240103", False),
    "another user's": (json.dumps(dict(GOOD, user="user02")), "20240102", False),
    "in lines, another day's, damaged past its head": (in_lines(["states", 1]), "20240103", False),
    "not JSON": ("\x00\xff{", "20240102", True),
    "cut short": (json.dumps(GOOD)[:40], "20240102", True),
    "a state of another shape": (json.dumps(dict(GOOD, states={"00000001": ["3", 400]})), "20240102", True),
    "a trade of another shape": (json.dumps(dict(GOOD, trades=[["1", "T1", 0, "00000001"]])), "20240102", True),
    "not an object": (json.dumps([GOOD]), "20240102", True),
    "states not an object": (json.dumps(dict(GOOD, states=[["3", "1", 400, 0]])), "20240102", True),
    "without its day": (json.dumps({"user": "user01"}), "20240102", True),
    "in lines, a line short": (in_lines(GOOD_LINES[0]), "20240102", True),
    "in lines, the last without its end": (in_lines(*GOOD_LINES)[:-1], "20240102", True),
    "in lines, a bool for a volume": (in_lines(["states", "00000001", "3", "1", True, 0], GOOD_LINES[1]),
                                      "20240102", True),
    "in lines, a trade of another shape": (in_lines(GOOD_LINES[0], ["trades", "1", "T1", "0"]), "20240102", True),
    "in lines, a line of another kind": (in_lines(GOOD_LINES[0], ["orders", "1", "T1", "0", "00000001"]),
                                         "20240102", True),
    "in lines, of another form": (in_lines(*GOOD_LINES, form=5), "20240102", True),
    "in columns, a count that is not theirs": (in_lines(GOOD_COLUMNS[0].replace("S\x1e1", "S\x1e2"),
                                                        GOOD_COLUMNS[1]), "20240102", True),
    "in columns, a volume that is no number": (in_lines(GOOD_COLUMNS[0].replace("400", "4x0"), GOOD_COLUMNS[1]),
                                               "20240102", True),
    "in columns, a trade a column short": (in_lines(GOOD_COLUMNS[0], GOOD_COLUMNS[1].rsplit("\x1e", 1)[0]),
                                           "20240102", True),
    "in columns, a state a part short": (in_lines(GOOD_COLUMNS[0].replace("\x1d0", ""), GOOD_COLUMNS[1]),
                                         "20240102", True),
    "in columns, an empty line": (in_lines(GOOD_COLUMNS[0], "", GOOD_COLUMNS[1]), "20240102", True),
    "sorted, out of order": (in_lines("s\x1e2\x1e%s\x1e%s" % (SECOND_STATE, GOOD_SORTED[0][4:]), GOOD_SORTED[1],
                                      form=4, states=2), "20240102", True),
    "sorted, an order twice": (in_lines("s\x1e2\x1e%s\x1e%s" % (GOOD_SORTED[0][4:], GOOD_SORTED[0][4:]),
                                        GOOD_SORTED[1], form=4), "20240102", True),
    "sorted, a line not after the one before": (in_lines("s\x1e1\x1e" + SECOND_STATE, GOOD_SORTED[0],
                                                         GOOD_SORTED[1], form=4, states=2), "20240102", True),
    "sorted, a count that is not theirs": (in_lines(GOOD_SORTED[0].replace("s\x1e1", "s\x1e2"), GOOD_SORTED[1],
                                                    form=4), "20240102", True),
    "sorted, an order without its state": (in_lines("s\x1e1\x1e00000001", GOOD_SORTED[1], form=4),
                                           "20240102", True),
    "sorted, a volume that is no number": (in_lines(GOOD_SORTED[0].replace("400", "4x0"), GOOD_SORTED[1], form=4),
                                           "20240102", True),
    "sorted, a trade a part short": (in_lines(GOOD_SORTED[0], GOOD_SORTED[1].rsplit("\x1f", 1)[0], form=4),
                                     "20240102", True),
    "sorted lines in a file of the form before": (in_lines(*GOOD_SORTED), "20240102", True),
    # Deeper than the parser goes (it raises RecursionError).
    "arrays nested 100,000 deep": ("[" * 100000 + "]" * 100000, "20240102", True),
    "objects nested 50,000 deep": ('{"day":' * 50000 + '"20240102"' + "}" * 50000, "20240102", True),
    "in lines, its first nested 100,000 deep": ("[" * 100000 + "]" * 100000 + "\n", "20240102", True),
}


@pytest.mark.parametrize("started", [False, True], ids=["read at the login", "read from connect"])
@pytest.mark.parametrize("kind", UNUSABLE)
def test_a_journal_missing_stale_or_damaged_holds_nothing(tmp_path, kind, started, caplog):
    path = tmp_path / "journal.json"
    text, day, warned = UNUSABLE[kind]
    if text is not None:
        path.write_text(text)
    journal = HandedJournal(str(path), "user01", logging.getLogger("zephgate.trader"))
    if started:
        journal.start()
    with caplog.at_level(logging.WARNING, logger="zephgate.trader"):
        assert journal.begin(day) == ({}, set())
    assert [(r.levelname, str(path) in r.getMessage()) for r in caplog.records] == [("WARNING", True)] * warned
    done = order(1, "00000002", S.AllTraded, 400)
    journal.add([done], [trade("T9", "00000002", 400)])     # the file replaced at the next write
    assert HandedJournal(str(path), "user01", journal.log).begin(day) == (
        {"00000002": ("4", done.OrderSubmitStatus, 400, 0)}, {("1", "T9", "0", "00000002")})


def test_a_journal_of_many_lines_is_read_whole_with_the_newest_states(tmp_path, monkeypatch):
    monkeypatch.setattr(zephgate.journal, "LINE_ENTRIES", 2)
    path, log = str(tmp_path / "journal.json"), logging.getLogger("zephgate.trader")
    journal = HandedJournal(path, "user01", log)
    journal.begin("20240102")
    journal.add([order(n, "%08d" % n, S.AllTraded, 400) for n in range(1, 6)],
                [trade("T%d" % n, "%08d" % n, 400) for n in range(1, 6)])
    journal.add([order(1, "00000001", S.PartTraded, 200)], [])   # behind the state kept: not kept
    with open(path) as file:
        assert len(file.readlines()) == 1 + 3 + 3
    for started in (False, True):
        again = HandedJournal(path, "user01", log)
        if started:
            again.start()
        states, trades = again.begin("20240102")
        assert states == {"%08d" % n: ("4", states["00000001"][1], 400, 0) for n in range(1, 6)}
        assert trades == {("1", "T%d" % n, "0", "%08d" % n) for n in range(1, 6)}


# What an earlier version wrote, and what this one writes of values its
# columns cannot hold (a separator, a line's end, a text not ASCII, JSON's
# own quotes and commas): each read back as it was.
ODD_IDS = ["a\x1fb", "c\x1ed", "e\x1df", "g\nh", "\u6d66\u53d1", 'i", "j', "k\\"]


@pytest.mark.parametrize("text", [
    pytest.param(json.dumps(GOOD), id="one JSON object"),
    pytest.param(json.dumps(GOOD, indent=1), id="one JSON object, indented"),
    pytest.param(json.dumps(dict(reversed(GOOD.items()))), id="one JSON object, its day and user last"),
    pytest.param(in_lines(*GOOD_LINES, form=2), id="in lines of JSON"),
    pytest.param(in_lines(*GOOD_COLUMNS), id="in columns"),
    pytest.param(in_lines(GOOD_COLUMNS[0], GOOD_LINES[1]), id="in columns and lines of JSON"),
    pytest.param(in_lines(*GOOD_SORTED, form=4), id="in sorted lines"),
    pytest.param(in_lines(GOOD_LINES[0], GOOD_SORTED[1], form=4), id="in sorted lines and lines of JSON")])
@pytest.mark.parametrize("started", [False, True], ids=["read at the login", "read from connect"])
def test_a_journal_of_every_form_is_read(tmp_path, monkeypatch, text, started):
    monkeypatch.setattr(zephgate.journal, "READ_AT_ONCE", 0)   # from connect: on the journal's thread
    path = tmp_path / "journal.json"
    path.write_text(text)
    journal = HandedJournal(str(path), "user01", logging.getLogger("zephgate.trader"))
    if started:
        journal.start()
        waiting.wait_until(lambda: journal._reading.ended, "the read's end")
    assert journal.begin("20240102") == ({"00000001": ("3", "1", 400, 0)}, {("1", "T1", "0", "00000001")})


def test_values_the_columns_cannot_hold_are_written_so_that_they_read_back(tmp_path):
    path, log = str(tmp_path / "journal.json"), logging.getLogger("zephgate.trader")
    journal = HandedJournal(path, "user01", log)
    journal.begin("20240102")
    journal.add([order(n, sys_id, S.PartTraded, 100) for n, sys_id in enumerate(ODD_IDS + ["00000001"], 1)],
                [trade("T%d" % n, sys_id, 100) for n, sys_id in enumerate(ODD_IDS + ["00000001"], 1)])
    assert HandedJournal(path, "user01", log).begin("20240102") == (journal.states, journal.trades)
    assert len(journal.states) == len(journal.trades) == len(ODD_IDS) + 1


def test_a_journal_read_from_sorted_lines_finds_each_of_its_entries_and_no_other(tmp_path, monkeypatch):
    # The file's lines kept as they are and searched: every state and trade
    # written is found (the first and last of a line, of the file; those of
    # a line of JSON, whose values the lines cannot hold), nothing else is
    # (between two, before the first, after the last, a prefix of one), and
    # what is added later stands before what the lines hold.
    monkeypatch.setattr(zephgate.journal, "LINE_ENTRIES", 3)
    path, log = str(tmp_path / "journal.json"), logging.getLogger("zephgate.trader")
    written = HandedJournal(path, "user01", log)
    written.begin("20240102")
    ids = ["%08d" % n for n in range(2, 22, 2)] + ["a\x1fb"]
    written.add([order(n, sys_id, S.PartTraded, 100 * n) for n, sys_id in enumerate(ids, 1)],
                [trade("T%d" % n, sys_id, 100) for n, sys_id in enumerate(ids, 1)])
    states, trades = HandedJournal(path, "user01", log).begin("20240102")
    assert type(states).__name__ == "_SortedStates" and (states, trades) == (written.states, written.trades)
    for n, sys_id in enumerate(ids, 1):
        assert states[sys_id] == written.states[sys_id] and states[sys_id][2] == 100 * n and sys_id in states
        assert ("1", "T%d" % n, "0", sys_id) in trades
    for missing in ["00000000", "00000001", "00000003", "00000021", "0000002", "000000020", "", "z", 5]:
        assert missing not in states and states.get(missing) is None
    for missing in [("1", "T1", "0", "00000003"), ("1", "T1", "1", "00000002"), ("1", "T1", "0"), "T1", None]:
        assert missing not in trades
    states["00000004"] = ("0", "3", 400, 0)
    states["00000005"] = ("0", "3", 500, 0)
    trades.add(("1", "T99", "0", "00000005"))
    trades.add(("1", "T1", "0", "00000002"))   # (there already)
    assert (len(states), len(trades)) == (len(ids) + 1, len(ids) + 1)
    assert states["00000004"] == ("0", "3", 400, 0) and list(states).count("00000004") == 1
    assert sorted(states) == sorted(ids + ["00000005"]) and ("1", "T99", "0", "00000005") in trades
    again = HandedJournal(path, "user01", log)
    again.begin("20240102")
    again.states, again.trades = states, trades
    again.add([], [])
    assert HandedJournal(path, "user01", log).begin("20240102") == (dict(states), set(trades))


def held_up_reads(monkeypatch):
    """Reads from connect on the journal's thread, each held at its first
    line until `gate` is set: (gate, the lines each read came to)."""
    monkeypatch.setattr(zephgate.journal, "READ_AT_ONCE", 0)
    gate, lines, take_line = threading.Event(), [], zephgate.journal._take_line

    def held_up(line, *args):
        lines.append(line)
        gate.wait(waiting.GUARD)
        take_line(line, *args)
    monkeypatch.setattr(zephgate.journal, "_take_line", held_up)
    return gate, lines


def no_read():
    return all(thread.name != "zephgate journal" for thread in threading.enumerate())


def five_orders_written(tmp_path, monkeypatch):
    """A journal of the day 20240102 with five orders, two to a line: its
    path and the logger its readers tell."""
    monkeypatch.setattr(zephgate.journal, "LINE_ENTRIES", 2)
    path, log = str(tmp_path / "journal.json"), logging.getLogger("zephgate.trader")
    written = HandedJournal(path, "user01", log)
    written.begin("20240102")
    written.add([order(n, "%08d" % n, S.AllTraded, 400) for n in range(1, 6)], [])
    return path, log


@pytest.mark.parametrize("day", ["20240102", "20240103"], ids=["of its day", "of another day"])
def test_a_login_never_waits_for_the_read_begun_at_connect(tmp_path, monkeypatch, caplog, day):
    # The read held at its first line: the login takes nothing at once (the
    # file of its day with a WARNING, as what it holds comes again as new),
    # and the read stops at its next line.
    path, log = five_orders_written(tmp_path, monkeypatch)
    gate, lines = held_up_reads(monkeypatch)
    journal = HandedJournal(path, "user01", log)
    journal.start()
    waiting.wait_until(lambda: lines, "the parse of the first line")
    with caplog.at_level(logging.WARNING, logger="zephgate.trader"):
        assert journal.begin(day) == ({}, set())
    header = len(open(path, "rb").readline())
    assert [r.getMessage() for r in caplog.records] == (
        ["the journal %s was not read yet at the login (%d of its %d bytes): what it holds is taken as not handed, "
         "and may be handed again" % (path, header, os.path.getsize(path))] if day == "20240102" else [])
    gate.set()
    waiting.wait_until(no_read, "the read's end")
    assert len(lines) == 1
    journal.add([order(9, "00000009", S.AllTraded, 400)], [])   # the next write: what this session handed
    assert HandedJournal(path, "user01", log).begin(day)[0] == {"00000009": journal.states["00000009"]}


def test_a_read_no_longer_wanted_stops(tmp_path, monkeypatch):
    # A later connect on the same flows replaces the read under way, and a
    # read whose journal is gone (its session closed) stops: neither reads
    # past the line it was at, whatever the file's size.
    path, log = five_orders_written(tmp_path, monkeypatch)
    gate, lines = held_up_reads(monkeypatch)
    first = HandedJournal(path, "user01", log)
    first.start()
    waiting.wait_until(lambda: len(lines) == 1, "the first read's first line")
    second = HandedJournal(path, "user01", log)
    second.start()
    waiting.wait_until(lambda: len(lines) == 2, "the second read's first line")
    assert first._reading.stopped and not second._reading.stopped
    del second
    gate.set()
    waiting.wait_until(no_read, "the reads' end")
    assert len(lines) == 2


# A program that begins reading a journal, on the journal's thread, and
# ends at once while the read is far from its end (each block of it takes
# a minute): a mark is left if the read ends first.
EXIT_PROGRAM = """
import collections, logging, os, sys, threading, time
import zephgate.journal
from zephgate.journal import HandedJournal
path, mark = sys.argv[1], sys.argv[2]
State = collections.namedtuple("State", "OrderSysID OrderStatus OrderSubmitStatus VolumeTraded VolumeCanceled")
Trade = collections.namedtuple("Trade", "ExchangeID TradeID Direction OrderSysID")
written = HandedJournal(path, "user01", logging.getLogger("test"))
written.begin("20240102")
written.add([State("X%011d" % n, "4", "3", 100, 0) for n in range(60000)],
            [Trade("1", "T%011d" % n, "0", "X%011d" % n) for n in range(60000)])
del written
lines = zephgate.journal._Reading._lines
def marked(*args):
    time.sleep(60)
    held = lines(*args)
    open(mark, "w").close()
    return held
zephgate.journal._Reading._lines = marked
HandedJournal(path, "user01", logging.getLogger("test")).start()
assert any(thread.name == "zephgate journal" for thread in threading.enumerate())
sys.exit(3)
"""


def test_the_programs_end_does_not_wait_for_a_read(tmp_path):
    path, mark = tmp_path / "journal.json", tmp_path / "read"
    status, out, err = waiting.run_program([sys.executable, "-c", EXIT_PROGRAM, str(path), str(mark)],
                                           "a program that ends while its journal is read",
                                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert status == 3, err
    assert path.stat().st_size > zephgate.journal.READ_AT_ONCE and not mark.exists()   # (read on its thread)


def test_a_journal_write_that_fails_leaves_the_last_one_whole(tmp_path, monkeypatch):
    path = tmp_path / "journal.json"
    path.write_text(json.dumps(GOOD))
    journal = HandedJournal(str(path), "user01", logging.getLogger("zephgate.trader"))
    assert journal.begin("20240102")[1] == {("1", "T1", "0", "00000001")}

    def cut_off(source, target):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(os, "replace", cut_off)
    journal.add([], [trade("T2", "00000001", 100)])
    assert json.loads(path.read_text()) == GOOD and os.listdir(tmp_path) == ["journal.json"]


# A journal read at a login, then written, in a program of its own: a read
# that waits (a FIFO's open waits for a writer) or that has no end (a device
# that never runs dry) ends there, under the test's guard or at the memory
# limit the program sets itself, far above what any read of the journal
# takes and far below what the machine has. It prints what the read held,
# what the log said at the read and at the write, and how far its resident
# memory grew in the read.
JOURNAL_PROGRAM = """
import json, logging, resource, sys
from zephgate.journal import HandedJournal
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
said = []
class Said(logging.Handler):
    def emit(self, record):
        said.append([record.levelname, record.getMessage()])
log = logging.getLogger("zephgate.trader")
log.addHandler(Said())
journal = HandedJournal(sys.argv[1], "user01", log)
if sys.argv[2] == "started":
    journal.start()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
states, trades = journal.begin("20240102")
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) << 10
at_read = said[:]
journal.add([], [])
print(json.dumps({"held": [states, sorted(trades)], "read": at_read, "write": said[len(at_read):], "grown": grown}))
"""


def over_the_limit(path):
    """A journal of the day whose file goes on past the limit (a hole)."""
    path.write_text(json.dumps(GOOD))
    os.truncate(path, JOURNAL_LIMIT + 1)


# What stands at the journal's path: how it is made, what the WARNING of
# the read says of it (None: nothing is said), and whether the next write
# replaces it.
AT_THE_PATH = [
    pytest.param(os.mkfifo, "not a regular file but a FIFO", True, id="a FIFO"),
    pytest.param(lambda path: os.symlink("/dev/zero", path), "not a regular file but a character device", True,
                 id="a symbolic link to /dev/zero"),
    pytest.param(os.mkdir, "not a regular file but a directory", False, id="a directory"),
    pytest.param(over_the_limit, "larger than %d bytes (%d)" % (JOURNAL_LIMIT, JOURNAL_LIMIT + 1), True,
                 id="a file over the limit"),
    pytest.param(lambda path: None, None, True, id="nothing"),
]


@pytest.mark.parametrize("started", [False, True], ids=["read at the login", "read from connect"])
@pytest.mark.parametrize("make, why, replaced", AT_THE_PATH)
def test_a_journal_that_is_no_regular_file_of_a_bounded_size_is_not_read(tmp_path, make, why, replaced, started):
    # Taken as empty, with a WARNING naming the path and why (none for a
    # missing file, the day's first session); the read neither waits nor
    # reads without end, and the write replaces what stood there whole, or
    # (a directory) fails with a WARNING, leaving no file of its own behind.
    path = tmp_path / "journal.json"
    make(path)
    status, out, err = waiting.run_program([sys.executable, "-c", JOURNAL_PROGRAM, str(path),
                                            "started" if started else "at the login"],
                                           "a journal read and written",
                                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert status == 0, err
    told = json.loads(out.splitlines()[-1])
    assert told["held"] == [{}, []]
    assert told["grown"] < 64 << 20, "the read took %d MB" % (told["grown"] >> 20)
    assert told["read"] == ([] if why is None else [["WARNING", "the journal %s is %s: ignored" % (path, why)]])
    assert os.listdir(tmp_path) == ["journal.json"]
    if replaced:
        assert path.read_text() == in_lines(states=0, trades=0, form=4)
        assert told["write"] == []
    else:
        assert path.is_dir()
        assert [(level, "cannot be written" in message) for level, message in told["write"]] == [("WARNING", True)]
