"""The order book's rules (zephgate.orderbook), driven directly by sequences
of records, answers, logins and drops, with no front: which handle an order
record goes to, the session's next OrderRef, the catch-up's merge with the
returns held meanwhile, what the program is handed (once, never behind the
newest), the trades, and the settling of an insert without an answer (found,
not found, told late, lost at a drop, alive again)."""
import logging
import types

import pytest

import ordergate
from zephgate.errors import RequestError
from zephgate.orderbook import OrderBook, OrderConnectionLost, OrderRejected, OrderTimeout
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

    def __init__(self):
        self.session = types.SimpleNamespace(closed=False)
        self.found = []
        self.order_returns, self.trade_returns = Stream("order returns"), Stream("trade returns")
        self.replayed = Stream("replayed", "bounded", maxsize=100)
        self.book = OrderBook(self.session, self.order_returns, self.trade_returns, self.replayed,
                              logging.getLogger("zephgate.trader"), self.found.append)

    def login(self, max_ref=0, orders=(), trades=(), held=()):
        """A login and its catch-up: the returns `held` come while the day is queried."""
        self.book.logged_in(FRONT, SESSION, max_ref)
        for record in held:
            self.push(record)
        self.book.merge(list(orders), list(trades))
        self.book.caught_up()

    def push(self, record):
        (self.book.order_return if hasattr(record, "OrderStatus") else self.book.trade_return)(record)

    def send(self, request_id):
        """An order of the session's own, booked and sent."""
        structure = types.SimpleNamespace(OrderRef=0, SecurityID="600000", ExchangeID=ExchangeID.SSE)
        handle = self.book.new_order(structure, FRONT, SESSION)
        assert structure.OrderRef == handle.order_ref
        self.book.sent(handle, request_id)
        return handle

    def handed(self):
        return [(o.OrderSysID, o.OrderStatus, o.VolumeTraded) for o in self.order_returns.drain()]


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


def test_the_program_is_handed_each_state_once_and_never_one_behind_the_newest(book):
    ours = book.send(1)
    book.push(order(ours.order_ref, "00000001", S.Accepted))
    assert book.handed() == [("00000001", S.Accepted, 0)]
    book.book.disconnected(-1)
    # Two fills while away: the day's query tells the newest; the flow
    # brings both again while the day is queried, and again after.
    fills = [order(ours.order_ref, "00000001", S.PartTraded, traded) for traded in (200, 400)]
    book.login(orders=[fills[1]], held=fills)
    book.push(fills[0])
    assert book.handed() == [("00000001", S.PartTraded, 400)]
    assert [(r.OrderStatus, r.VolumeTraded) for r in book.replayed.drain()] == [(S.PartTraded, 200),
                                                                                (S.PartTraded, 400),
                                                                                (S.PartTraded, 200)]
    assert (ours.status, ours.traded) == (S.PartTraded, 400)


def test_every_trade_is_held_and_handed_once(book):
    ours = book.send(1)
    book.push(trade("T1", "00000001", 100))               # before its order has a number
    assert ours.trades == [] and book.book.day_trades()[0].TradeID == "T1"
    book.push(order(ours.order_ref, "00000001", S.PartTraded, 100))
    assert [t.TradeID for t in ours.trades] == ["T1"]
    book.book.disconnected(-1)
    # A fill while away, and the day's trades again: only the new one is handed.
    book.login(orders=[order(ours.order_ref, "00000001", S.PartTraded, 300)],
               trades=[trade("T1", "00000001", 100), trade("T2", "00000001", 200)], held=[trade("T1", "00000001", 100)])
    assert [t.TradeID for t in book.trade_returns.drain()] == ["T1", "T2"]
    assert [t.TradeID for t in book.replayed.drain()] == ["T1"]
    assert [t.TradeID for t in ours.trades] == ["T1", "T2"] and len(book.book.day_trades()) == 2


def test_settling_takes_the_orders_own_row_only(book):
    ours = book.send(1)
    drops = book.book.drops
    # Another session's order of the same code and ref is not ours.
    assert not book.book.settle_rows(ours, drops, [order(ours.order_ref, "00000009", S.Accepted, key=OTHER)], False)
    assert book.book.settle_rows(ours, drops, [order(ours.order_ref, "00000001", S.Accepted)], True)
    assert (ours.sys_id, ours.status, ours.done) == ("00000001", S.Accepted, False)


def test_an_insert_told_late_is_not_settled_as_not_found(book):
    ours = book.send(1)
    drops = book.book.drops
    book.book.late_answer(1, types.SimpleNamespace(OrderSysID="00000001"), None)   # its answer, after the time-out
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
        book.book.late_answer(1, types.SimpleNamespace(OrderSysID="00000001"), None)
    else:
        book.book.disconnected(-1)
        book.login(orders=[late])
    assert book.found == [ours] and book.book.orders() == [ours] and book.book.order("00000001") is ours
    assert ours.error is None and not ours.done


def test_a_refusal_of_a_settled_insert_makes_it_rejected(book):
    ours = book.send(1)
    book.book.settle_rows(ours, book.book.drops, [], True)
    book.book.late_answer(1, None, RequestError(302, "no such security", "insert_order", 1))
    assert isinstance(ours.error, OrderRejected) and ours.rejected and book.book.orders() == []


@pytest.mark.parametrize("front_has_it", [True, False])
def test_an_insert_in_flight_at_a_drop_is_settled_by_the_next_login(book, front_has_it):
    ours = book.send(1)
    book.book.disconnected(-15)
    drops_before = book.book.drops - 1
    assert book.book.settle_rows(ours, drops_before, [], True)     # a settling of before the drop: left to the login
    assert not ours.done
    book.login(orders=[order(ours.order_ref, "00000001", S.Accepted)] if front_has_it else [])
    if front_has_it:
        assert (ours.sys_id, ours.done, book.book.orders()) == ("00000001", False, [ours])
    else:
        assert ours.done and isinstance(ours.error, OrderConnectionLost) and book.book.orders() == []
        with pytest.raises(OrderConnectionLost):
            ours._outcome("done")


def test_a_settling_query_without_an_answer_waits_for_the_next_answered_one(book):
    ours = book.send(1)
    book.book.unanswered(ours, book.book.drops)
    assert book.book.take_unsettled() == [ours] and book.book.take_unsettled() == []
    book.book.unanswered(ours, book.book.drops)
    book.push(order(ours.order_ref, "00000001", S.Accepted))     # told meanwhile: nothing left to settle
    assert book.book.take_unsettled() == []
    book.book.unanswered(ours, book.book.drops)
    assert book.book.unsettled == set()
