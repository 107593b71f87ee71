"""The order book (zephgate.orderbook) as the pure state machine its owner
makes of it: small scenarios of one or two orders of the session's own
across a login again, each fed in every order of its events that the
exchange, the connection and the session allow, with no thread and no
network. After every event, every handle is checked in full against a
reference model of what the exchange did and of what the session has been
told of it: status, traded, its trades, number, `done`, `error`, what
`wait(timeout=0)` does, the facts a cancel is made of (key, number, settled
as not found), the day's orders and trades, and what the program was
handed (each state and trade once, never a state behind the newest).

The events: the insert booked (its send), the front's answer (a number or a
refusal), the order's private flow (returns, trades, an error return) in the
exchange's order, the settling query of an insert whose answer did not come
in time, a drop, the login again, and the day's query after it answered,
refused, or never. Causality: an answer or a flow record after its booking,
an order's records in the flow's order, no send between the drop and the
login again, an answer to an insert sent before the drop before that drop
(or lost), a flow record of that time after the login again (the flow
resumed) or lost (the quick flows: what the exchange did while the session
was away only the day's query tells), the day after its login. A query
(settling, or the day's) tells the exchange as it stood when it was asked,
or (the day's) as it will stand: a query front ahead of the flow."""
from __future__ import annotations

import itertools
import logging
import types
from dataclasses import dataclass
from typing import Any, Iterator

import pytest

import ordergate
from zephgate.errors import RequestError, TimedOut
from zephgate.orderbook import OrderBook, OrderConnectionLost, OrderHandle, OrderRejected, OrderState, OrderTimeout
from zephgate.trader import KINDS, Direction, ExchangeID, OrderStatus

S = OrderStatus
FRONT = 1
SESSIONS = (7, 8)          # the session's id at its first login, and at the login again
VOLUME = 200
_ORDER, _TRADE = KINDS.copier("CVeloZephOrderField"), KINDS.copier("CVeloZephTradeField")
FINISHED = frozenset({S.AllTraded, S.PartTradeCanceled, S.AllCanceled, S.Rejected})
ACCEPTED = frozenset({S.Accepted, S.PartTraded, S.AllTraded, S.PartTradeCanceled, S.AllCanceled})
# (The book's log says nothing here: tens of thousands of sequences.)
LOG = logging.getLogger("zephgate.test.interleavings")
LOG.disabled = True


# ---------------------------------------------------------------- the exchange's side

@dataclass(frozen=True)
class State:
    """An order state the flow tells (unnumbered: before the exchange numbers it)."""
    status: OrderStatus
    traded: int = 0
    canceled: int = 0
    numbered: bool = True


@dataclass(frozen=True)
class Fill:
    """A trade on the flow; the order's state that follows it is the same step."""
    volume: int


class ErrorReturn:
    """The flow's error return of a refused insert."""


@dataclass(frozen=True)
class Life:
    """What the exchange does with an order: its answer to the insert
    ("number", "refused", None: it never got it) and its flow, in order."""
    name: str
    answer: str | None
    flow: tuple[Any, ...] = ()

    @property
    def states(self) -> list[State]:
        return [item for item in self.flow if isinstance(item, State)]

    def step_of(self, index: int) -> int:
        # The exchange's step a flow record tells: a fill and the state after
        # it are one.
        return sum(isinstance(item, State) for item in self.flow[:index]) + 1

    def steps_at(self, placed: int) -> int:
        """How many of its states the exchange has reached once `placed` flow records are out."""
        return max((self.step_of(i) for i in range(placed) if not isinstance(self.flow[i], ErrorReturn)), default=0)

    def trades_in(self, steps: int) -> list[int]:
        """The flow indexes of the fills of its first `steps` steps."""
        return [i for i, item in enumerate(self.flow) if isinstance(item, Fill) and self.step_of(i) <= steps]


NEVER = Life("never got it", None)
REFUSED = Life("refused", "refused")
REFUSED_ERR = Life("refused, with its error return", "refused", (ErrorReturn(),))
ACCEPTED_LATE_NUMBER = Life("accepted, first told without a number", "number",
                            (State(S.Unknown, numbered=False), State(S.Accepted)))
FILLED = Life("filled", "number", (State(S.Accepted), Fill(VOLUME), State(S.AllTraded, VOLUME)))
PART_CANCELLED = Life("part filled, the rest cancelled", "number",
                      (State(S.Accepted), Fill(80), State(S.PartTraded, 80), State(S.PartTradeCanceled, 80, 120)))
CANCELLED = Life("cancelled", "number", (State(S.Accepted), State(S.AllCanceled, 0, VOLUME)))
SHORT = Life("accepted", "number", (State(S.Accepted),))


@dataclass(frozen=True)
class Own:
    """An order of the session's own in a scenario: its life, whether the
    answer reaches the session (else it is lost), and whether the insert
    timed out first (its settling query is an event)."""
    life: Life
    answered: bool
    settled: bool

    @property
    def events(self) -> int:
        return 1 + self.answered + self.settled + len(self.life.flow)

    def __str__(self) -> str:
        return "%s%s%s" % (self.life.name, "" if self.answered or self.life.answer is None else ", answer lost",
                           ", settled" if self.settled else "")


# The session around the orders: the events after the first login (whose
# day, empty, is in before any order).
SHAPES = {
    "one login": (),
    "a drop, a login again, its day answered": ("drop", "login", "day"),
    "a drop, a login again, its day refused": ("drop", "login", "day failed"),
    "a drop, a login again, its day never answered": ("drop", "login"),
}


@dataclass(frozen=True)
class Scenario:
    orders: tuple[Own, ...]
    shape: str
    flows: str = "resume"      # after the login again: "resume" (the flow goes on) or "quick" (what was missed is lost)
    day: str = "as it stands"  # the day's query: "as it stands", or "ahead" of the flow (all the exchange will do)

    def __str__(self) -> str:
        session = self.shape + ("" if "drop" not in self.shape else ", %s flows" % self.flows) + \
            (", the day %s" % self.day if "answered" in self.shape and "drop" in self.shape else "")
        return " + ".join(map(str, self.orders)) + " | " + session


# ---------------------------------------------------------------- every order of a scenario's events

Event = tuple[Any, ...]


def interleavings(scenario: Scenario) -> list[tuple[Event, ...]]:
    """Every sequence of what the book is fed in the scenario, each once (the
    orders of events that feed it alike, lost records placed apart, count
    once): ("send", x), ("answer", x), ("flow", x, i), ("settle", x, rows,
    drops at the send), ("drop",), ("login",), ("day", rows), ("day failed",),
    where rows gives each order's steps at the exchange as the query tells."""
    orders = scenario.orders
    session = SHAPES[scenario.shape]
    events: list[Event] = []
    after: dict[Event, Event | None] = {}
    for x, own in enumerate(orders):
        events.append(("send", x))
        after[("send", x)] = None
        previous: Event = ("send", x)
        for i in range(len(own.life.flow)):
            events.append(("flow", x, i))
            after[("flow", x, i)] = previous
            previous = ("flow", x, i)
        if own.answered and own.life.answer is not None:
            events.append(("answer", x))
            after[("answer", x)] = ("send", x)
        if own.settled:
            events.append(("settle", x))
            after[("settle", x)] = ("send", x)
    previous_session: Event | None = None
    for name in session:
        events.append((name,))
        after[(name,)] = previous_session
        previous_session = (name,)
    found: set[tuple[Event, ...]] = set()
    n = len(orders)

    def rows(placed: list[int], sent: list[int | None], ahead: bool) -> tuple[int, ...]:
        # (A query front that told the day ahead of the flow tells no less later.)
        return tuple(0 if sent[x] is None else
                     (len(orders[x].life.states) if ahead else max(orders[x].life.steps_at(placed[x]), told[x]))
                     for x in range(n))

    told = [0] * n

    def walk(left: frozenset[Event], done: set[Event], fed: list[Event], phase: int, placed: list[int],
             sent: list[int | None]) -> None:
        # phase: 0 before the drop, 1 between the drop and the login again, 2 after it
        if not left:
            found.add(tuple(fed))
            return
        for event in sorted(left):
            before = after[event]
            if before is not None and before not in done:
                continue
            kind, item = event[0], None
            x = event[1] if len(event) > 1 else -1
            if kind == "send":
                if phase == 1:
                    continue
                sent2 = sent[:]
                sent2[x] = phase
                item = event
                step = (phase, placed, sent2)
            elif kind == "answer":
                if phase == 1 or (sent[x] == 0 and phase != 0):
                    continue
                item, step = event, (phase, placed, sent)
            elif kind == "flow":
                if phase == 1 and scenario.flows == "resume":
                    continue
                placed2 = placed[:]
                placed2[x] += 1
                item = None if phase == 1 else event   # quick flows: lost while away
                step = (phase, placed2, sent)
            elif kind == "settle":
                if phase == 1:
                    continue
                item = ("settle", x, rows(placed, sent, False), 1 if sent[x] == 2 else 0)
                step = (phase, placed, sent)
            elif kind == "drop":
                item, step = event, (1, placed, sent)
            elif kind == "login":
                item, step = event, (2, placed, sent)
            elif kind == "day":
                item = ("day", rows(placed, sent, scenario.day == "ahead"))
                step = (phase, placed, sent)
                was, told[:] = told[:], item[1]
            else:
                item, step = event, (phase, placed, sent)
            done.add(event)
            if item is not None:
                fed.append(item)
            walk(left - {event}, done, fed, *step)
            if item is not None:
                fed.pop()
            if kind == "day":
                told[:] = was
            done.discard(event)

    walk(frozenset(events), set(), [], 0, [0] * n, [None] * n)
    return sorted(found)


# ---------------------------------------------------------------- the reference model

SYS_IDS = ("00000001", "00000002")


@dataclass
class Told:
    """What the program must see of one order of its own: what the session
    was told of it, and how the book settled it."""
    sent: bool = False
    key: tuple[int, int, int] = (0, 0, 0)
    login: int = 0                 # the login it went out under (1, 2)
    answered: bool = False         # an answer or an error return came
    numbered: bool = False         # its number came (an answer, a numbered record)
    newest: int = -1               # the newest of its states told (index in the life's states)
    trades: tuple[int, ...] = ()   # its fills told (flow indexes)
    error: type | None = None      # OrderRejected, OrderTimeout, OrderConnectionLost
    in_doubt: bool = False         # in flight at the drop: the next login's day settles it
    deferred: bool = False         # missed by its settling query while the day was queried

    @property
    def heard(self) -> bool:
        return self.answered or self.newest >= 0


class Model:
    """The exchange and what the session must make of it."""

    def __init__(self, scenario: Scenario) -> None:
        self.scenario = scenario
        self.orders = [Told() for _ in scenario.orders]
        self.drops, self.logins, self.catching_up = 0, 1, 0
        self.session = SESSIONS[0]
        self.next_ref = 1
        self.revived: list[int] = []   # the orders settled as not found that came alive again, in turn

    def life(self, x: int) -> Life:
        return self.scenario.orders[x].life

    def tell(self, x: int, step: int) -> None:
        # A state of the order, by a record of the flow or a query's row.
        told = self.orders[x]
        if told.error in (OrderTimeout, OrderConnectionLost):
            told.error = None
            self.revived.append(x)
        told.newest = max(told.newest, step)
        if self.life(x).states[step].numbered:
            # (a state without the number leaves a settling to the day: it takes the row)
            told.numbered, told.in_doubt, told.deferred = True, False, False

    def fills(self, x: int, indexes: Any) -> None:
        told = self.orders[x]
        told.trades = told.trades + tuple(i for i in indexes if i not in told.trades)

    def not_found(self, x: int, error: type) -> None:
        told = self.orders[x]
        told.error, told.in_doubt, told.deferred = error, False, False

    def apply(self, event: Event) -> None:
        kind = event[0]
        if kind == "send":
            told = self.orders[event[1]]
            told.sent, told.login = True, self.logins
            told.key = (FRONT, self.session, self.next_ref)
            self.next_ref += 1
        elif kind == "answer":
            x = event[1]
            told = self.orders[x]
            if told.answered:
                return
            told.answered, told.in_doubt, told.deferred = True, False, False
            if self.life(x).answer == "refused":
                told.error = OrderRejected
            else:
                if told.error is not None:
                    self.revived.append(x)
                told.error, told.numbered = None, True
        elif kind == "flow":
            x, item = event[1], self.life(event[1]).flow[event[2]]
            if isinstance(item, State):
                self.tell(x, self.life(x).states.index(item))
            elif isinstance(item, Fill):
                self.fills(x, [event[2]])
            else:
                told = self.orders[x]
                told.error, told.answered, told.deferred = OrderRejected, True, False
        elif kind == "settle":
            x, rows, drops_then = event[1], event[2], event[3]
            told = self.orders[x]
            if self.done(x) or told.heard:
                return
            if drops_then != self.drops:
                told.in_doubt = True
            elif rows[x]:
                self.tell(x, rows[x] - 1)
            elif self.catching_up:
                told.deferred = True
            else:
                self.not_found(x, OrderTimeout)
        elif kind == "drop":
            self.drops += 1
            for told in self.orders:
                told.deferred = False
                if told.sent and told.error is None and not told.heard:
                    told.in_doubt = True
        elif kind == "login":
            self.logins += 1
            self.catching_up += 1
            self.session, self.next_ref = SESSIONS[1], 1
        elif kind == "day":
            self.catching_up -= 1
            rows = event[1]
            for x, steps in enumerate(rows):
                told = self.orders[x]
                if not steps or (told.login == self.logins and not told.deferred):
                    continue   # not at the exchange yet, or sent since this login: its own flow tells it
                self.tell(x, steps - 1)
                self.fills(x, self.life(x).trades_in(steps))
            for x, told in enumerate(self.orders):
                if told.in_doubt and not told.heard:
                    self.not_found(x, OrderConnectionLost)
                elif told.deferred and not told.heard:
                    self.not_found(x, OrderTimeout)
                told.in_doubt = told.deferred = False
        elif kind == "day failed":
            self.catching_up -= 1
            if not self.catching_up:
                for x, told in enumerate(self.orders):
                    if told.deferred and not told.heard:
                        self.not_found(x, OrderTimeout)
                    told.deferred = False

    def status(self, x: int) -> OrderStatus | None:
        told = self.orders[x]
        return None if told.newest < 0 else self.life(x).states[told.newest].status

    def done(self, x: int) -> bool:
        return self.orders[x].error is not None or self.status(x) in FINISHED

    def traded(self, x: int) -> int:
        told = self.orders[x]
        by_state = 0 if told.newest < 0 else self.life(x).states[told.newest].traded
        return max(by_state, sum(self.life(x).flow[i].volume for i in self.held_trades(x)))

    def held_trades(self, x: int) -> tuple[int, ...]:
        # A fill is the handle's once its order's number is known.
        told = self.orders[x]
        return told.trades if told.numbered else ()


# ---------------------------------------------------------------- the book, fed

class Sink(list[Any]):
    """What the book hands the program, as put."""
    put = list.append


def order_record(key: tuple[int, int, int], sys_id: str, state: State) -> Any:
    record = ordergate.CVeloZephOrderField()
    record.FrontID, record.SessionID, record.OrderRef = key
    record.OrderSysID = sys_id if state.numbered else ""
    record.OrderStatus, record.SecurityID, record.ExchangeID = state.status, "600000", ExchangeID.SSE
    record.VolumeTotalOriginal, record.VolumeTraded, record.VolumeCanceled = VOLUME, state.traded, state.canceled
    return _ORDER(record)


def trade_record(x: int, index: int, volume: int) -> Any:
    record = ordergate.CVeloZephTradeField()
    record.TradeID, record.OrderSysID, record.Volume = "T%d%d" % (x, index), SYS_IDS[x], volume
    record.Direction, record.ExchangeID = Direction.Buy, ExchangeID.SSE
    return _TRADE(record)


class Session(types.SimpleNamespace):
    """A session as its book sees it (the book holds it weakly)."""


class Fed:
    """A book fed by the test as its session's owner would feed it."""

    def __init__(self, scenario: Scenario) -> None:
        self.scenario = scenario
        self.order_returns, self.trade_returns, self.replayed = Sink(), Sink(), Sink()
        self.found: list[OrderState] = []
        self.session = Session(closed=False)
        self.book = OrderBook(self.session, self.order_returns, self.trade_returns, self.replayed, LOG,
                              self.found.append)
        self.next_ref = 1
        self.book.refs_above = self.refs_above
        self.handles = [OrderHandle(self.book, (0, 0, 0)) for _ in scenario.orders]
        self.flowed: list[Any] = []     # the order records of the flow fed, as fed
        self.heard_of = [False] * len(scenario.orders)   # the session was fed something of the order
        self.flowed_of = [0] * len(scenario.orders)      # how many of the order's flow records were fed
        self.book.logged_in(FRONT, SESSIONS[0], 0)
        self.book.caught_up([], [])

    def refs_above(self, ref: int) -> None:
        self.next_ref = max(self.next_ref, ref + 1)

    def key(self, x: int) -> tuple[int, int, int]:
        return self.handles[x].key

    def rows(self, steps: tuple[int, ...]) -> tuple[list[Any], list[Any]]:
        orders, trades = [], []
        for x, count in enumerate(steps):
            if count:
                life = self.scenario.orders[x].life
                orders.append(order_record(self.key(x), SYS_IDS[x], life.states[count - 1]))
                trades += [trade_record(x, i, life.flow[i].volume) for i in life.trades_in(count)]
        return orders, trades

    def feed(self, event: Event) -> None:
        book, kind = self.book, event[0]
        if kind == "send":
            x = event[1]
            handle = self.handles[x]
            handle._state._sent = types.SimpleNamespace(SecurityID="600000", ExchangeID=ExchangeID.SSE,
                                                        Direction=Direction.Buy, VolumeTotalOriginal=VOLUME,
                                                        LimitPrice=10.5)
            ref, self.next_ref = self.next_ref, self.next_ref + 1
            book.booked(handle._state, x + 1, ref, book.current, 0)
        elif kind == "answer":
            x = event[1]
            self.heard_of[x] = True
            if self.scenario.orders[x].life.answer == "refused":
                book.answer(x + 1, None, RequestError(302, "no such security", "insert_order", x + 1))
            else:
                book.answer(x + 1, types.SimpleNamespace(OrderSysID=SYS_IDS[x]), None)
        elif kind == "flow":
            x, index = event[1], event[2]
            item = self.scenario.orders[x].life.flow[index]
            self.heard_of[x] = self.heard_of[x] or not isinstance(item, Fill)
            self.flowed_of[x] += 1
            if isinstance(item, State):
                record = order_record(self.key(x), SYS_IDS[x], item)
                self.flowed.append(record)
                book.order_return(record)
            elif isinstance(item, Fill):
                book.trade_return(trade_record(x, index, item.volume))
            else:
                book.error_return(x + 1, 302, "no such security")
        elif kind == "settle":
            x, steps, drops_then = event[1], event[2], event[3]
            self.heard_of[x] = self.heard_of[x] or (steps[x] > 0 and drops_then == book.drops)
            book.settle_rows(self.handles[x], drops_then, self.rows(steps)[0], True)
        elif kind == "drop":
            book.disconnected(-4097)
        elif kind == "login":
            book.logged_in(FRONT, SESSIONS[1], 0)
            self.next_ref = 1
        elif kind == "day":
            self.heard_of = [heard or bool(steps) for heard, steps in zip(self.heard_of, event[1])]
            book.caught_up(*self.rows(event[1]))
        else:
            book.catch_up_failed()


# ---------------------------------------------------------------- the check of every handle

def wait_now(handle: OrderHandle) -> str:
    """What a wait without time does: returns the handle, or raises."""
    try:
        returned = handle.wait(timeout=0)
    except (OrderTimeout, OrderConnectionLost, TimedOut) as error:
        return type(error).__name__
    assert returned is handle
    return "the handle"


def expected_wait(model: Model, x: int) -> str:
    error = model.orders[x].error
    if error in (OrderTimeout, OrderConnectionLost):
        return error.__name__
    return "the handle" if model.done(x) else "TimedOut"


def whole(fed: Fed, model: Model) -> None:
    """Every handle, the day's orders and trades, and what was handed, against the model."""
    book = fed.book
    listed = book.orders()
    assert len(set(map(id, listed))) == len(listed), "a handle twice in the day's orders: %s" % listed
    expected_listed = [fed.handles[x] for x, told in enumerate(model.orders) if told.sent and told.error is None]
    assert set(map(id, listed)) == set(map(id, expected_listed)), \
        "the day's orders %s, not %s" % (listed, expected_listed)
    for x, told in enumerate(model.orders):
        handle = fed.handles[x]
        if not told.sent:
            continue
        life = model.life(x)
        seen = {"key": handle.key, "status": handle.status, "traded": handle.traded, "number": handle.sys_id,
                "done": handle.done, "error": type(handle.error) if handle.error is not None else None,
                "rejected": handle.rejected, "accepted": handle.accepted,
                "trades": sorted(trade.TradeID for trade in handle.trades),
                "not found": book.not_found_now(handle), "by number": book.order(SYS_IDS[x]) is handle,
                "wait": wait_now(handle)}
        status = model.status(x)
        wanted = {"key": told.key, "status": status, "traded": model.traded(x),
                  "number": SYS_IDS[x] if told.numbered else "", "done": model.done(x), "error": told.error,
                  "rejected": told.error is OrderRejected, "accepted": status in ACCEPTED,
                  "trades": sorted("T%d%d" % (x, i) for i in model.held_trades(x)),
                  "not found": told.error in (OrderTimeout, OrderConnectionLost), "by number": told.numbered,
                  "wait": expected_wait(model, x)}
        assert seen == wanted, "order %d (%s): %s" % (x, life.name, {
            name: "%r, not %r" % (seen[name], wanted[name]) for name in seen if seen[name] != wanted[name]})
        # The exchange's side, whatever the rules of settling: an order the
        # exchange took, once the session has been told of it, is never
        # settled as not found (its handle is done only in a final state);
        # one it refused, once told, is rejected and out of the day's orders.
        if fed.heard_of[x] and life.answer == "number":
            assert handle.error is None and handle.done == (handle.status in FINISHED), \
                "order %d: the exchange took it, the session was told, and its handle is %r (%r)" % (
                    x, handle, handle.error)
        if fed.heard_of[x] and life.answer == "refused":
            assert isinstance(handle.error, OrderRejected) and handle.done and handle not in listed, \
                "order %d: the exchange refused it, the session was told, and its handle is %r (%r)" % (
                    x, handle, handle.error)
    assert model.revived == [fed.handles.index(handle) for handle in fed.found], \
        "the orders alive again, not each told once"
    trades = sorted(trade.TradeID for trade in book.day_trades())
    assert trades == sorted("T%d%d" % (x, i) for x, told in enumerate(model.orders) for i in told.trades)
    handed_trades = [trade.TradeID for trade in fed.trade_returns]
    assert sorted(handed_trades) == trades, "trades handed %s, the day's %s" % (handed_trades, trades)
    handed(fed, model)


def handed(fed: Fed, model: Model) -> None:
    """Each state of an order handed once, in the order the exchange went,
    the newest the handle shows among them; each order record of the flow
    handed or replayed, once."""
    newest: dict[int, int] = {}
    for record in fed.order_returns:
        x = next(x for x in range(len(model.orders))
                 if record.OrderSysID == SYS_IDS[x] or (not record.OrderSysID and
                                                         (record.FrontID, record.SessionID, record.OrderRef)
                                                         == model.orders[x].key))
        states = model.life(x).states
        step = next(i for i, state in enumerate(states) if state.status == record.OrderStatus
                    and state.traded == record.VolumeTraded and state.canceled == record.VolumeCanceled)
        assert step > newest.get(x, -1), "order %d: %s handed after %s" % (
            x, states[step], states[newest[x]])
        newest[x] = step
    for x, told in enumerate(model.orders):
        assert newest.get(x, -1) == told.newest, "order %d: the program was handed up to state %d, it stands at %d" % (
            x, newest.get(x, -1), told.newest)
    out = [id(record) for record in fed.order_returns] + [id(record) for record in fed.replayed]
    assert all(out.count(id(record)) == 1 for record in fed.flowed), \
        "an order record of the flow neither handed nor replayed, or both"


# ---------------------------------------------------------------- the scenarios

def scenarios() -> Iterator[Scenario]:
    """One order of each life and fate, and two orders (the second of a
    short life), in every session shape, within eight events."""
    fates = [(False, False), (False, True), (True, False), (True, True)]   # (answered, settled)
    ones = [Own(NEVER, False, settled) for settled in (False, True)] + \
        [Own(REFUSED, True, settled) for settled in (False, True)] + \
        [Own(REFUSED_ERR, answered, settled) for answered, settled in fates[:3]] + \
        [Own(life, answered, settled) for life, (answered, settled)
         in itertools.product((ACCEPTED_LATE_NUMBER, FILLED, PART_CANCELLED, CANCELLED), fates)]
    seconds = [Own(NEVER, False, True), Own(SHORT, True, False), Own(SHORT, False, True), Own(REFUSED, True, False)]
    pairs = [(one,) for one in ones] + list(itertools.product(ones, seconds))
    for orders, (shape, session) in itertools.product(pairs, SHAPES.items()):
        if sum(own.events for own in orders) + len(session) > 8:
            continue
        for flows, day in itertools.product(("resume", "quick") if session else ("resume",),
                                            ("as it stands", "ahead") if "day" in session else ("as it stands",)):
            yield Scenario(orders, shape, flows, day)


SCENARIOS = list(scenarios())


def run(scenario: Scenario) -> None:
    """Every sequence of the scenario, checked in full after each event (a
    prefix shared by several sequences once) and at its end."""
    sequences = interleavings(scenario)
    assert sequences, "no sequence: %s" % scenario
    checked: set[tuple[Event, ...]] = set()
    for sequence in sequences:
        fed, model = Fed(scenario), Model(scenario)
        try:
            for length, event in enumerate(sequence, 1):
                fed.feed(event)
                model.apply(event)
                if sequence[:length] not in checked:
                    checked.add(sequence[:length])
                    whole(fed, model)
            settled_as_the_exchange(fed)
        except AssertionError as error:
            raise AssertionError("%s\nafter %s" % (error, " ".join(map(describe, sequence[:length])))) from None


def settled_as_the_exchange(fed: Fed) -> None:
    """At a sequence's end, whatever the rules of settling: an order the
    exchange took whose whole flow came stands as the exchange has it, its
    number, its fills, once among the day's orders."""
    listed = fed.book.orders()
    for x, own in enumerate(fed.scenario.orders):
        life, handle = own.life, fed.handles[x]
        if life.answer != "number" or fed.flowed_of[x] < len(life.flow):
            continue
        final = life.states[-1]
        fills = sorted("T%d%d" % (x, i) for i in life.trades_in(len(life.states)))
        assert (handle.status, handle.traded, handle.sys_id, handle.error, handle.done) == \
            (final.status, final.traded, SYS_IDS[x], None, final.status in FINISHED), \
            "order %d: the exchange has it %s, its handle is %r (%r)" % (x, final, handle, handle.error)
        assert sorted(trade.TradeID for trade in handle.trades) == fills
        assert [order for order in listed if order is handle] == [handle]
        assert set(fills) <= {trade.TradeID for trade in fed.book.day_trades()}


def describe(event: Event) -> str:
    kind = event[0]
    if kind in ("send", "answer"):
        return "%s(%d)" % (kind, event[1])
    if kind == "flow":
        return "flow(%d:%d)" % (event[1], event[2])
    if kind == "settle":
        return "settle(%d, rows %s, drops %d)" % event[1:]
    if kind == "day":
        return "day%s" % (event[1],)
    return kind


@pytest.mark.parametrize("scenario", SCENARIOS, ids=str)
def test_every_interleaving_keeps_every_handle_as_the_exchange_and_the_session_tell(scenario):
    run(scenario)
