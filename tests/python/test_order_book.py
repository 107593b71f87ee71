"""The order book's rules (zephgate.orderbook), driven directly by sequences
of records, answers, logins and drops, with no front: which handle an order
record goes to, the session's next OrderRef, the returns taken while the day
is queried and the day's rows merged with them, what the program is handed
(once, never behind the newest, none of what an earlier session on the same
flows was handed from its day's query: the journal, zephgate.journal), the
trades, and the settling of an insert without an answer (found, not found,
told late, lost at a drop, left to the day's query, alive again); and the
journal: what it keeps, what it makes of whatever stands at its path or in
its rows, another process holding it, a kill in a hand, a fork, the files
of earlier versions."""
import asyncio
import collections
import contextlib
import json
import logging
import os
import queue
import sqlite3
import subprocess
import sys
import threading
import types

import pytest

import ordergate
import waiting
from zephgate.errors import RequestError
import zephgate.handed_import
from zephgate.handed_import import OLD_NAME
from zephgate.journal import JOURNAL_NAME, HandedJournal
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


class Session(types.SimpleNamespace):
    """A session as its book sees it (the book holds it weakly)."""


class Book:
    """An order book with what it hands the program, and helpers that feed it."""

    def __init__(self, handing=None):
        self.session = Session(closed=False)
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
        handle._state._sent = structure
        self.book.booked(handle._state, request_id, ref, self.book.current, 0)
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


def test_an_asyncio_waiter_whose_list_the_owner_took_as_it_laid_itself_down_hears_the_next_change(book, monkeypatch):
    # Two waiters on one order; the second looks up the waiter list, and a
    # change (the owner's) takes that list before it lays its future there.
    # The order's end, the next change, wakes both.
    from zephgate.orderbook import OrderState
    ours = book.send(1)
    book.push(order(ours.order_ref, "00000001", S.Accepted))
    looked_up = OrderState._waiters
    taken = []

    def changed_between(state):
        waiters = looked_up(state)
        if waiters and not taken:      # the first waiter is in it
            taken.append(waiters)
            book.push(order(ours.order_ref, "00000001", S.PartTraded, 100))
            assert state._async_waiters is not waiters
        return waiters

    async def both():
        first = asyncio.ensure_future(ours.wait_async(timeout=waiting.GUARD))
        await asyncio.sleep(0)
        monkeypatch.setattr(OrderState, "_waiters", changed_between)
        second = asyncio.ensure_future(ours.wait_async(timeout=waiting.GUARD))
        for _ in range(3):
            await asyncio.sleep(0)
        assert taken and not first.done() and not second.done()
        book.push(order(ours.order_ref, "00000001", S.AllTraded, 400))
        for _ in range(3):    # the settlings, the waiters' ends
            await asyncio.sleep(0)
        ended = [first.done(), second.done()]
        for task in (first, second):
            task.cancel()
        assert ended == [True, True], "a waiter did not hear the change that ended the order"
        return [first.result(), second.result()]

    assert asyncio.run(both()) == [ours, ours]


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
    first_journal, told_first = journal_at(tmp_path), []

    def keep(states, trades):
        told_first.append((len(first.order_returns), len(first.trade_returns)))   # before they are handed
        first_journal.add(states, trades)
    first = Book(keep)
    first_journal.begin(DAY)
    first.login()
    ours = first.send(1)
    first.push(order(ours.order_ref, "00000001", S.Accepted))
    first.book.disconnected(-1)
    fills = [order(ours.order_ref, "00000001", S.PartTraded, traded) for traded in (200, 400)]
    away = [trade("T1", "00000001", 200), trade("T2", "00000001", 200)]
    first.login(orders=[fills[1]], trades=away)
    assert [traded for _, _, traded in first.handed()] == [0, 400] and told_first == [(1, 0)]
    assert [t.TradeID for t in first.trade_returns.drain()] == ["T1", "T2"]
    second = Book()
    second.book.handed_before(*journal_at(tmp_path).begin(DAY))
    second.login(orders=[fills[1]], trades=away)
    # The flows bring the fills again, then a fill that is new.
    for record in [fills[0], away[0], fills[1], away[1], order(1, "00000001", S.PartTraded, 500),
                   trade("T3", "00000001", 100)]:
        second.push(record)
    assert [traded for _, _, traded in second.handed()] == [500]
    assert [t.TradeID for t in second.trade_returns.drain()] == ["T3"]
    assert second.replays() == [("00000001", 200), "T1", ("00000001", 400), "T2"]


DAY, LOG = "20240102", logging.getLogger("zephgate.trader")
# Order states and trades of values order() and trade() do not make.
State = collections.namedtuple("State", "OrderSysID OrderStatus OrderSubmitStatus VolumeTraded VolumeCanceled")
Trade = collections.namedtuple("Trade", "ExchangeID TradeID Direction OrderSysID")


def journal_at(folder, user="user01"):
    """The journal of a flow folder, opened as connect opens it."""
    journal = HandedJournal(str(folder / JOURNAL_NAME), user, LOG)
    journal.open()
    return journal


def written(folder, day=DAY, user="user01", states=(), trades=()):
    """The folder's journal, of `day` and `user`, with one hand of `states` and `trades`."""
    journal = journal_at(folder, user)
    journal.begin(day)
    journal.add(list(states), list(trades))
    journal.close()


def held(folder, day=DAY):
    """What a session's journal of the folder holds for `day`: (states, trades) as a dict and a set."""
    journal = journal_at(folder)
    try:
        states, trades = journal.begin(day)
        return dict(states), set(trades)
    finally:
        journal.close()


def bounded(work, what):
    """work() on a thread of its own, joined within the guard: a journal that
    waits on a FIFO or on another process fails the test instead of holding it."""
    done = []
    thread = threading.Thread(target=lambda: done.append(work()), daemon=True)
    thread.start()
    waiting.join(thread, what)
    assert done, "%s raised" % what
    return done[0]


def test_a_journal_keeps_the_newest_state_of_each_order_and_each_trade_once(tmp_path):
    journal = journal_at(tmp_path)
    journal.begin(DAY)
    journal.add([order(1, "00000001", S.PartTraded, 200), order(2, "00000002", S.Accepted), order(3)],
                [trade("T1", "00000001", 200)])
    journal.add([order(1, "00000001", S.Accepted),                    # behind the one kept: not kept
                 order(2, "00000002", S.AllCanceled, 0, 400),          # further on: kept
                 State("00000001", S.PartTraded, "3", 200, 0),         # as far on: the newest kept
                 State("\udcff", S.AllTraded, "3", 400, 0)],           # (a record's byte that is no UTF-8: not kept)
                [trade("T1", "00000001", 200), trade("T2", "00000001", 200), Trade("1", "T\udcff", "0", "\udcff")])
    journal.close()
    states, trades = journal_at(tmp_path).begin(DAY)
    assert (states["00000001"], states.get("00000002")) == (("3", "3", 200, 0), ("6", "\x00", 0, 400))
    assert (len(states), len(trades)) == (2, 2)   # (an order not numbered yet is not kept)
    for missing in ["00000003", "0000000", "000000011", "", "\udcff"]:
        assert missing not in states and states.get(missing) is None
    assert ("1", "T1", "0", "00000001") in trades and ("1", "T2", "0", "00000001") in trades
    for missing in [("1", "T3", "0", "00000001"), ("1", "T1", "1", "00000001"), ("1", "T1", "0"), "T1", None,
                    ("1", "T1", "0", "\udcff")]:
        assert missing not in trades


def another_kind(path):
    """An SQLite database of tables of its own at the path."""
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.execute("CREATE TABLE notes (text TEXT)")


def the_day_before(path):
    written(path.parent, "20240101", states=[order(1, "00000001", S.AllTraded, 400)])


def another_users(path):
    written(path.parent, user="user02", states=[order(1, "00000001", S.AllTraded, 400)])


# What stands at the journal's path: how it is made; the WARNINGs of the
# session's open, login and hands, each after the path; whether the session
# keeps its hands there.
AT_THE_PATH = {
    "nothing": (lambda path: None, [], True),
    "the journal of the day before": (the_day_before, [], True),
    "another user's": (another_users, [" is of another user ('user02'): it holds nothing for this session, and its "
                                       "rows are replaced at the first hand"], True),
    "a damaged file": (lambda path: path.write_bytes(b"no database " * 1000),
                       [" is damaged (file is not a database): set aside as {path}.damaged, a new one is made at the "
                        "next hand"], True),
    "a database of other tables": (another_kind, [" is damaged (its tables are not a journal's): set aside as "
                                                  "{path}.damaged, a new one is made at the next hand"], True),
    "a FIFO": (os.mkfifo, [" is not a regular file but a FIFO: nothing is kept there"], False),
    "a directory": (os.mkdir, [" is not a regular file but a directory: nothing is kept there"], False),
    "a link to /dev/zero": (lambda path: os.symlink("/dev/zero", path),
                            [" is not a regular file but a character device: nothing is kept there"], False),
}


@pytest.mark.parametrize("kind", AT_THE_PATH)
def test_whatever_stands_at_the_journals_path_the_session_goes_on(tmp_path, kind, caplog):
    # It holds nothing for the session's day and user; the session's hands
    # are kept there (the rows of another day or user replaced, a damaged
    # file set aside as it was), or, at what is no regular file (never
    # opened: nothing waits on it), nowhere.
    make, said, kept = AT_THE_PATH[kind]
    path = tmp_path / JOURNAL_NAME
    make(path)
    made = sorted(os.listdir(tmp_path))
    damaged = path.read_bytes() if "damaged" in "".join(said) else None

    def session():
        journal = journal_at(tmp_path)
        states, trades = journal.begin(DAY)
        found = (states.get("00000001"), ("1", "T1", "0", "00000001") in trades)
        journal.add([order(2, "00000002", S.AllTraded, 400)], [trade("T2", "00000002", 400)])
        journal.close()
        return found
    with caplog.at_level(logging.WARNING, logger="zephgate.trader"):
        assert bounded(session, "a session's journal") == (None, False)
    assert [r.getMessage() for r in caplog.records] == [
        "the journal %s%s" % (path, line.format(path=path)) for line in said]
    if kept:
        assert held(tmp_path) == ({"00000002": ("4", "\x00", 400, 0)}, {("1", "T2", "0", "00000002")})
        assert held(tmp_path, "20240101") == ({}, set())
    else:
        assert sorted(os.listdir(tmp_path)) == made and not path.is_file()
    if damaged is not None:
        assert (tmp_path / (JOURNAL_NAME + ".damaged")).read_bytes() == damaged


LOCKER = """
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
sys.stdin.readline()
db.execute("COMMIT")
print("free", flush=True)
"""


def test_a_hand_never_waits_for_another_process_that_holds_the_journal(tmp_path, caplog):
    # Another process writes (it holds the journal until the test lets it
    # go): the hand returns without it, with a WARNING, and what it carried
    # is written with the next hand.
    journal = journal_at(tmp_path)
    journal.begin(DAY)
    locker = subprocess.Popen([sys.executable, "-c", LOCKER, str(tmp_path / JOURNAL_NAME)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line) for line in locker.stdout], daemon=True)
    reader.start()
    try:
        assert waiting.get(lines, "the other process's lock") == "locked\n"
        with caplog.at_level(logging.WARNING, logger="zephgate.trader"):
            bounded(lambda: journal.add([order(1, "00000001", S.AllTraded, 400)], [trade("T1", "00000001", 400)]),
                    "a hand while another process holds the journal")
        assert [r.getMessage() for r in caplog.records] == [
            "the journal %s is locked by another process: what this hand carried is written with the next one"
            % (tmp_path / JOURNAL_NAME)]
        assert held(tmp_path) == ({}, set())
        locker.stdin.write("\n")
        locker.stdin.flush()
        assert waiting.get(lines, "the other process's commit") == "free\n"
    finally:
        locker.kill()
        locker.wait(waiting.GUARD)
        waiting.join(reader, "the other process's output")
    journal.add([order(2, "00000002", S.Accepted)], [])
    assert held(tmp_path) == ({"00000001": ("4", "\x00", 400, 0), "00000002": ("2", "\x00", 0, 0)},
                              {("1", "T1", "0", "00000001")})
    assert len(caplog.records) == 1


# Rows edited by hand, or the file damaged under the session (its pages
# after the first overwritten): (what is done to the journal; of its two
# orders, those whose states, and those whose trades, are still taken as
# handed; the WARNINGs of the look-ups).
BOTH = ["00000001", "00000002"]
EDITS = {
    "a volume that is a text": ("UPDATE states SET traded = 'many' WHERE sys_id = '00000001'", ["00000002"], BOTH,
                                ["a state of '00000001' is not well formed"]),
    "a volume that is a real": ("UPDATE states SET canceled = 2.5 WHERE sys_id = '00000001'", ["00000002"], BOTH,
                                ["a state of '00000001' is not well formed"]),
    "a status that is bytes": ("UPDATE states SET status = x'34' WHERE sys_id = '00000001'", ["00000002"], BOTH,
                               ["a state of '00000001' is not well formed"]),
    "a TradeID that is bytes": ("UPDATE trades SET trade_id = CAST(trade_id AS BLOB) WHERE sys_id = '00000001'",
                                BOTH, ["00000002"], []),
    "a day that is bytes": ("UPDATE head SET day = CAST(day AS BLOB)", [], [], []),
    "pages overwritten": (None, [], [], ["DatabaseError: database disk image is malformed"]),
}


@pytest.mark.parametrize("edit", EDITS)
def test_whatever_a_journal_holds_its_look_ups_give_a_state_or_nothing(tmp_path, edit, caplog):
    # A look-up takes a row that is not well formed, or one it cannot read,
    # as not handed (a WARNING, once): the book's work goes on, the order's
    # states and trades new to the program; nothing a look-up gives raises
    # later (a volume that is no number would, where states are compared).
    path = tmp_path / JOURNAL_NAME
    filled = [order(n, "%08d" % n, S.PartTraded, 200) for n in (1, 2)]
    fills = [trade("T%d" % n, "%08d" % n, 200) for n in (1, 2)]
    written(tmp_path, states=filled, trades=fills)
    change, states_kept, trades_kept, said = EDITS[edit]
    if change is not None:
        with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as db:
            db.execute(change)
    journal = journal_at(tmp_path)
    book = Book()
    book.book.handed_before(*journal.begin(DAY))
    if change is None:
        with open(path, "r+b") as file:
            file.seek(4096)
            file.write(b"\xff" * (os.path.getsize(path) - 4096))
    with caplog.at_level(logging.WARNING, logger="zephgate.trader"):
        book.login()
        for n in (1, 2):
            for record in (order(n, "%08d" % n, S.Accepted), filled[n - 1], fills[n - 1]):
                book.push(record)
    assert [r.getMessage() for r in caplog.records] == [
        "the journal %s cannot be looked up (%s): what it holds is taken as not handed, and may be handed again"
        % (path, why) for why in said]
    assert sorted({sys_id for sys_id, _, _ in book.handed()}) == sorted(set(BOTH) - set(states_kept))
    assert sorted(t.OrderSysID for t in book.trade_returns.drain()) == sorted(set(BOTH) - set(trades_kept))
    assert all(book.book.order(sys_id).traded == 200 for sys_id in ("00000001", "00000002"))
    if change is None:   # a hand into it sets it aside; the next one makes a new one, with both
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="zephgate.trader"):
            journal.add([order(3, "00000003", S.AllTraded, 400)], [])
            journal.add([], [trade("T4", "00000003", 400)])
        assert [r.getMessage().split(" (")[0] for r in caplog.records] == ["the journal %s is damaged" % path]
        assert held(tmp_path) == ({"00000003": ("4", "\x00", 400, 0)}, {("1", "T4", "0", "00000003")})
        assert (tmp_path / (JOURNAL_NAME + ".damaged")).exists()


# A program that writes a journal's first hand, then a larger one, and
# tells when its process may be killed: in the middle of the larger hand's
# transaction, its pages spilled into the WAL already (its cache is small),
# or once that hand has returned. It waits for the kill.
KILLED_PROGRAM = """
import collections, logging, os, sys
from zephgate.journal import HandedJournal
path, when = sys.argv[1], sys.argv[2]
State = collections.namedtuple("State", "OrderSysID OrderStatus OrderSubmitStatus VolumeTraded VolumeCanceled")
Trade = collections.namedtuple("Trade", "ExchangeID TradeID Direction OrderSysID")
journal = HandedJournal(path, "user01", logging.getLogger("test"))
journal.open()
journal.begin("20240102")
journal.add([State("A%07d" % n, "4", "3", 100, 0) for n in range(1000)], [Trade("1", "TA", "0", "A0000000")])
db = journal._db
db.execute("PRAGMA cache_size = 8")
first = os.path.getsize(path + "-wal")

def inside():
    if db.in_transaction and db.total_changes > 30000:
        print("inside", os.path.getsize(path + "-wal") > first, flush=True)
        sys.stdin.read()
    return 0
if when == "inside":
    db.set_progress_handler(inside, 1000)
journal.add([State("B%07d" % n, "4", "3", 100, 0) for n in range(50000)],
            [Trade("1", "T%07d" % n, "0", "B%07d" % n) for n in range(50000)])
print("returned", flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("when, line, orders", [("inside", "inside True\n", 1000), ("after", "returned\n", 51000)],
                         ids=["in the middle of a transaction", "after it"])
def test_a_program_killed_in_a_hand_leaves_the_journal_as_before_it_or_after_it(tmp_path, when, line, orders):
    program = subprocess.Popen([sys.executable, "-c", KILLED_PROGRAM, str(tmp_path / JOURNAL_NAME), when],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line) for line in program.stdout], daemon=True)
    reader.start()
    try:
        assert waiting.get(lines, "the program's hand") == line
    finally:
        program.kill()
        program.wait(waiting.GUARD)
        waiting.join(reader, "the program's output")
    with contextlib.closing(sqlite3.connect(tmp_path / JOURNAL_NAME)) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    states, trades = held(tmp_path)
    assert (len(states), len(trades)) == (orders, orders - 999)


# A program whose journal is open when it forks: the child's uses of the
# parent's journal (a login's look-ups, a hand, the close, the child's end)
# touch nothing of the database; the parent's next hand goes on.
FORKED_PROGRAM = """
import collections, gc, logging, os, sys
from zephgate.journal import HandedJournal
path = sys.argv[1]
State = collections.namedtuple("State", "OrderSysID OrderStatus OrderSubmitStatus VolumeTraded VolumeCanceled")
journal = HandedJournal(path, "user01", logging.getLogger("test"))
journal.open()
journal.begin("20240102")
journal.add([State("00000001", "4", "3", 100, 0)], [])

def files():
    return [(os.stat(path + end).st_size, os.stat(path + end).st_mtime_ns) for end in ("", "-wal", "-shm")]
pid = os.fork()
if pid == 0:
    before = files()
    states, _ = journal.begin("20240102")
    found = states.get("00000001")
    journal.add([State("00000002", "4", "3", 100, 0)], [])
    journal.close()
    del journal, states
    gc.collect()
    print("child", found, files() == before, flush=True)
    sys.exit(0)
os.waitpid(pid, 0)
journal.add([State("00000003", "4", "3", 100, 0)], [])
journal.close()
again = HandedJournal(path, "user01", logging.getLogger("test"))
again.open()
print("parent", sorted(again.begin("20240102")[0]), again._db.execute("PRAGMA integrity_check").fetchall())
"""


def test_a_forked_child_leaves_its_parents_journal_alone(tmp_path):
    status, out, err = waiting.run_program([sys.executable, "-c", FORKED_PROGRAM, str(tmp_path / JOURNAL_NAME)],
                                           "a program that forks with its journal open",
                                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert status == 0, err
    assert out.splitlines() == ["child None True", "parent ['00000001', '00000003'] [('ok',)]"]


# The file an earlier version wrote: the one JSON object, or in lines (its
# header, then a line of JSON, or a text as it stands: in columns, sorted).
OLD = {"day": DAY, "user": "user01", "states": {"00000001": ["3", "1", 400, 0]},
       "trades": [["1", "T1", "0", "00000001"]]}
OLD_LINES = [["states", "00000001", "3", "1", 400, 0], ["trades", "1", "T1", "0", "00000001"]]
OLD_COLUMNS = ["S\x1e1\x1e00000001\x1e3\x1d1\x1d400\x1d0", "T\x1e1\x1e1\x1eT1\x1e0\x1e00000001"]
OLD_SORTED = ["s\x1e1\x1e00000001\x1f3\x1d1\x1d400\x1d0", "t\x1e1\x1e1\x1fT1\x1f0\x1f00000001"]


def in_lines(*lines, form=3, states=1, trades=1):
    header = {"day": DAY, "user": "user01", "form": form, "states": states, "trades": trades}
    return "".join((line if isinstance(line, str) else json.dumps(line)) + "\n" for line in [header, *lines])


@pytest.mark.parametrize("text", [
    pytest.param(json.dumps(OLD), id="one JSON object"),
    pytest.param(json.dumps(OLD, indent=1), id="one JSON object, indented"),
    pytest.param(json.dumps(dict(reversed(OLD.items()))), id="one JSON object, its day and user last"),
    pytest.param(in_lines(*OLD_LINES, form=2), id="in lines of JSON"),
    pytest.param(in_lines(*OLD_COLUMNS), id="in columns"),
    pytest.param(in_lines(OLD_COLUMNS[0], OLD_LINES[1]), id="in columns and lines of JSON"),
    pytest.param(in_lines(*OLD_SORTED, form=4), id="in sorted lines"),
    pytest.param(in_lines(OLD_LINES[0], OLD_SORTED[1], form=4), id="in sorted lines and lines of JSON")])
def test_the_file_of_an_earlier_version_is_imported_once(tmp_path, text):
    old = tmp_path / OLD_NAME
    old.write_text(text)
    assert held(tmp_path) == ({"00000001": ("3", "1", 400, 0)}, {("1", "T1", "0", "00000001")})
    old.write_text(json.dumps(dict(OLD, states={}, trades=[])))   # read no more: the database stands
    assert held(tmp_path) == ({"00000001": ("3", "1", 400, 0)}, {("1", "T1", "0", "00000001")})
    assert old.read_text() == json.dumps(dict(OLD, states={}, trades=[]))


def over_the_limit(path):
    path.write_text(json.dumps(OLD))
    os.truncate(path, zephgate.handed_import.LIMIT + 1)   # (a hole: nothing is read)


# A file of an earlier version that is damaged, or no file to read: (what
# stands at its path, or its text; words of the WARNING).
DAMAGED_OLD = {
    "not JSON": ("\x00\xff{", "JSONDecodeError"),
    "not UTF-8": (b"\xff\xfe", "UnicodeDecodeError"),
    "cut short": (json.dumps(OLD)[:40], "JSONDecodeError"),
    "a state of another shape": (json.dumps(dict(OLD, states={"00000001": ["3", 400]})), "TypeError"),
    "a trade of another shape": (json.dumps(dict(OLD, trades=[["1", "T1", 0, "00000001"]])), "TypeError"),
    "not an object": (json.dumps([OLD]), "TypeError"),
    "states not an object": (json.dumps(dict(OLD, states=[["3", "1", 400, 0]])), "AttributeError"),
    "without its day": (json.dumps({"user": "user01"}), "KeyError"),
    "in lines, a line short": (in_lines(OLD_LINES[0]), "it holds 1 order states and 0 trades"),
    "in lines, the last without its end": (in_lines(*OLD_LINES)[:-1], "its last line has no end"),
    "in lines, a bool for a volume": (in_lines(["states", "00000001", "3", "1", True, 0], OLD_LINES[1]),
                                      "an order state is"),
    "in lines, a trade of another shape": (in_lines(OLD_LINES[0], ["trades", "1", "T1", "0"]), "a line is"),
    "in lines, a line of another kind": (in_lines(OLD_LINES[0], ["orders", "1", "T1", "0", "00000001"]),
                                         "a line is"),
    "in lines, of another form": (in_lines(*OLD_LINES, form=5), "Extra data"),
    "in columns, a count that is not theirs": (in_lines(OLD_COLUMNS[0].replace("S\x1e1", "S\x1e2"), OLD_COLUMNS[1]),
                                               "not what it counts"),
    "in columns, a volume that is no number": (in_lines(OLD_COLUMNS[0].replace("400", "4x0"), OLD_COLUMNS[1]),
                                               "no numbers"),
    "in columns, a trade a column short": (in_lines(OLD_COLUMNS[0], OLD_COLUMNS[1].rsplit("\x1e", 1)[0]),
                                           "a line is no block"),
    "in columns, a state a part short": (in_lines(OLD_COLUMNS[0].replace("\x1d0", ""), OLD_COLUMNS[1]),
                                         "ValueError"),
    "in columns, an empty line": (in_lines(OLD_COLUMNS[0], "", OLD_COLUMNS[1]), "ValueError"),
    "sorted, a count that is not theirs": (in_lines(OLD_SORTED[0].replace("s\x1e1", "s\x1e2"), OLD_SORTED[1],
                                                    form=4), "not what it counts"),
    "sorted, an order without its state": (in_lines("s\x1e1\x1e00000001", OLD_SORTED[1], form=4), "ValueError"),
    "sorted, a trade a part short": (in_lines(OLD_SORTED[0], OLD_SORTED[1].rsplit("\x1f", 1)[0], form=4),
                                     "TypeError"),
    "sorted lines in a file of the form before": (in_lines(*OLD_SORTED), "a line is no block"),
    "arrays nested 100,000 deep": ("[" * 100000 + "]" * 100000, "RecursionError"),
    # (3.14's decoder takes the depth: the day is then no text, and no user is found)
    "objects nested 50,000 deep": ('{"day":' * 50000 + '"20240102"' + "}" * 50000, ("RecursionError", "KeyError")),
    "a FIFO": (os.mkfifo, "not a regular file but a FIFO"),
    "a link to /dev/zero": (lambda path: os.symlink("/dev/zero", path), "not a regular file but a character device"),
    "larger than the limit": (over_the_limit, "larger than %d bytes" % zephgate.handed_import.LIMIT),
}


@pytest.mark.parametrize("kind", DAMAGED_OLD)
def test_a_damaged_file_of_an_earlier_version_is_not_imported(tmp_path, kind, caplog):
    # Nothing of it is taken, with a WARNING naming it and why; it is left
    # where it is, and read no more: the database stands.
    old, (made, why) = tmp_path / OLD_NAME, DAMAGED_OLD[kind]
    if callable(made):
        made(old)
    else:
        (old.write_bytes if isinstance(made, bytes) else old.write_text)(made)
    with caplog.at_level(logging.WARNING, logger="zephgate.trader"):
        assert bounded(lambda: held(tmp_path), "a session's journal") == ({}, set())
        assert held(tmp_path) == ({}, set())
    [said] = [r.getMessage() for r in caplog.records]
    whys = why if isinstance(why, tuple) else (why,)
    assert said.startswith("the file %s of an earlier version cannot be imported (" % old) and \
        any(one in said for one in whys), said
    assert said.endswith("): nothing of it is taken") and os.path.lexists(old)
