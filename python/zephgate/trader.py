"""The order-entry session: log in, send orders and keep them in step, query.

    from zephgate.trader import Trader, Direction

    with Trader.connect("tcp://127.0.0.1:6001", user="user01", password="...",
                        flow_path="flows/") as trader:
        order = trader.insert_order("600000", 1000, 10.5, Direction.Buy)
        order.wait("accepted")
        if not order.done:                             # what is left of it
            trader.cancel_order(order)
        order.wait()                                   # until done (no limit)
        for position in trader.query_position():       # the investor's
            print(position.SecurityID, position.CurrentPosition)

    async with Trader.connect_async(...) as trader:   # the same, awaited
        order = await trader.insert_order_async("600000", 1000, 10.5, Direction.Buy)
        await order.wait_async("accepted")
        if not order.done:
            await trader.cancel_order_async(order)
        await order.wait_async()
        for position in await trader.query_position_async():
            print(position.SecurityID, position.CurrentPosition)

Every request of the API is a method in both forms (`query_trade`,
`await query_trade_async`, `transfer_fund`, ...: zephgate.client tells the
convention); `insert_order` and `cancel_order` are the order's own forms,
over `order_insert` and `order_action`. Every value is checked before
anything is sent (zephgate.checks); the session's `investor` fills the
InvestorID of every request that has one when the program gives none
(and of a structure the program made whose InvestorID is empty: a copy of
it is sent).

Every order the session sends has an OrderRef of the session's own, above
every ref the front has seen from the session (the login's MaxOrderRef, the
day's orders): `insert_order`, `order_insert(**members)` and
`order_insert(structure)` alike (a program's own OrderRef is refused), and
each gets its handle in `orders` (order_insert returns the front's answer:
`trader.order(answer.OrderSysID)` is the handle). Once the front has
numbered an order, its OrderSysID is its identity: a return with the same
(FrontID, SessionID, OrderRef) and another number is another order (a front
that hands a session number out again), with a handle of its own.
`cancel_order` cancels the handle's own order: which order, and the action,
come from the handle alone (`order_action` is the raw request).

The session keeps the day's orders (`orders`, `order(sys_id)`) and trades
(`trades`), each once: at each login it queries them from the front and
merges them with what the flows bring, and `connect` returns once it has.
The flows resume as the module does it, from `flow_path`, a folder that
must exist and be writable (resume="resume": after what the last session
with the same flow path handled on the same trading day; "restart": the
whole day again; "quick": only what comes from now on). The returns are
also streams that never drop a record: `order_returns` (every state of an
order the program has not been handed yet) and `trade_returns` (every trade
it has not been handed yet), `notices`, `market_statuses` (blocking and
async iterators, zephgate.streams). At the first login the flows say what
is new to the program (resume: what the last session with the flow path
did not handle, a fill while no program ran among it; restart: the whole
day; quick: nothing of the past); after each login again, what the query of
the day brings that the program was not handed (a fill while the session
was away) is handed over at once. So a position kept from `trade_returns`
holds every trade once through any number of reconnections. Returns that
tell the program nothing new (the day replayed) come on `replayed`; the other pushes (conditional and negotiated
orders, transfers) on `other_pushes` as (callback name, record).

Only orders the front took are in `orders`: an insert refused before it is
sent or by the front leaves no handle there (OrderRejected carries it,
done). An insert whose answer does not come in time (OrderTimeout) or whose
connection drops first (OrderConnectionLost) may be live: the exception
carries its handle, kept in `orders` and in step. After a time-out on a
connection that stays up, the session asks the front for the order at once
(a query of the order's code, asked again the insert's time-out later,
0.5 s at least, when the first misses it: the query connection may be
served before the insert): when the front has it, the handle takes its
state and goes on in step; when both miss it and nothing came from the
front meanwhile, the order never arrived: the handle is done, its `error` an OrderTimeout that says so, and it leaves
`orders` (a wait on it raises that error). After a drop, the front's orders
at the next login tell the same.

`connect` (and each login again) returns with the private and public flows
asked for: the first returns of an order sent right after it come at once.

The log (logger "zephgate.trader", INFO) tells each order's life: sent with
its ref and code, answered with its number, refused, cancelled, each fill
with its volume and price, and the counts of each catch-up; a late answer
dropped is a DEBUG line.

Queries go over a connection of their own, to the query front beside the
trading front; the API tells a drop of the trading connection
(OnFrontDisconnected: every request in flight fails with ConnectionLost) but
not one of the query connection alone, which it makes again by itself: a
query in flight then ends with its time-out.
"""
from __future__ import annotations

import asyncio
import inspect
import logging
import os
import tempfile
import threading
import time
from typing import TYPE_CHECKING, Any, Literal

import ordergate

from . import checks as _checks
from .client import (DEFAULT_CONNECT_TIMEOUT, DEFAULT_TIMEOUT, OTHER_PUSHES_KEPT, Call, ClientError,
                     ConnectionLost, NotLoggedIn, RequestError, SessionClosed, SessionEvent, check_settings,
                     refuse_in_running_loop, TimedOut)
from . import ordergate_types as _types
from .ordergate_types import *  # noqa: F401,F403  (the records and code sets)
from .ordergate_types import (KINDS, AuthMode, Direction, LogInAccountType, ExchangeID, InputOrder, InputOrderAction, LotType,
                              ActionFlag, MarketStatus, Operway, Order, OrderPriceType, OrderStatus,
                              TimeCondition, Trade, TradingNotice, TraderRequests, VolumeCondition)
from .operations import copy_structure, request_structure
from .streams import Stream, check_timeout
from .errors import FlowPathNotFound, FlowPathNotWritable

if TYPE_CHECKING:
    from typing import Unpack

    from .ordergate_types import _DirectionIn, _ExchangeIDIn, _InputOrderActionFields, _InputOrderFields

__all__ = ["Trader", "OrderHandle", "OrderRejected", "OrderTimeout", "OrderConnectionLost", "Resume", "Until",
           "ACCEPTED", "FINISHED"]
__all__ += _types.__all__

Resume = Literal["restart", "resume", "quick"]
_RESUME = {"restart": ordergate.VELO_TERT_RESTART, "resume": ordergate.VELO_TERT_RESUME,
           "quick": ordergate.VELO_TERT_QUICK}
# The API takes a flow path of at most this many characters, with its final
# separator (a longer one it would silently replace with its default).
FLOW_PATH_LIMIT = 254

ACCEPTED = frozenset({OrderStatus.Accepted, OrderStatus.PartTraded, OrderStatus.AllTraded,
                      OrderStatus.PartTradeCanceled, OrderStatus.AllCanceled})
FINISHED = frozenset({OrderStatus.AllTraded, OrderStatus.PartTradeCanceled, OrderStatus.AllCanceled,
                      OrderStatus.Rejected})
Until = Literal["answered", "accepted", "rejected", "done"]
_UNTIL = ("answered", "accepted", "rejected", "done")
_STATUS_CODES = frozenset(status.value for status in OrderStatus)
# How far an order has come, by its status: a return that would take its
# handle back (a return of the day replayed by the flow after the query at
# login has told a later state) is a replay.
_STAGE = {OrderStatus.Cached: 0, OrderStatus.SendTradeEngine: 0, OrderStatus.Unknown: 0,
          OrderStatus.Accepted: 1, OrderStatus.PartTraded: 2}
_FINISHED_STAGE = 3
# Seconds between tries of the query at login while the query connection is
# not up yet (the API refuses queries until it is: NotLoggedIn).
CATCH_UP_RETRY = 0.05
# Seconds at least between the two queries that settle an insert without an
# answer (the second confirms a miss of the first).
SETTLE_GRACE = 0.5
# The member names of insert_order's parameters, as its messages name them.
_INSERT_NAMES = {"SecurityID": "security", "VolumeTotalOriginal": "volume", "LimitPrice": "price",
                 "Direction": "direction"}
# What insert_order, the limit order, takes (other orders go through order_insert).
_LIMIT_DIRECTIONS = frozenset({Direction.Buy.value, Direction.Sell.value})
_LIMIT_PRICE = OrderPriceType.LimitPrice.value
# The members of insert_order's order that the program does not give (its
# keywords may).
_LIMIT_ORDER = {"OrderPriceType": _LIMIT_PRICE, "TimeCondition": TimeCondition.GFD.value,
                "VolumeCondition": VolumeCondition.AV.value, "LotType": LotType.RoundLot.value,
                "Operway": Operway.PCClient.value}

# The members of a cancel that say which order and what action: they come
# from the order's handle, never from the program.
_CANCEL_FROM_HANDLE = ("ExchangeID", "FrontID", "SessionID", "OrderRef", "OrderSysID", "ActionFlag",
                       "CancelOrderSysID")
_CANCELLED = frozenset({OrderStatus.PartTradeCanceled, OrderStatus.AllCanceled})


def _refuse_own_ref(fields: Any, request: str) -> None:
    if "OrderRef" in fields:
        raise TypeError("%s: OrderRef is the session's own (each order gets a new one): do not give it" % request)


def _progress(order: Order) -> tuple[int, int, int]:
    status = order.OrderStatus
    stage = _FINISHED_STAGE if status in FINISHED else _STAGE.get(status, 0)  # type: ignore[call-overload]
    return stage, order.VolumeTraded, order.VolumeCanceled


def _signature(order: Order) -> tuple[Any, ...]:
    return order.OrderStatus, order.OrderSubmitStatus, order.VolumeTraded, order.VolumeCanceled


def _trade_key(trade: Trade) -> tuple[str, str, str, str]:
    return str(trade.ExchangeID), trade.TradeID, str(trade.Direction), trade.OrderSysID


class OrderRejected(RequestError):
    """The order was refused: by the front's answer to its insert, by an
    error return, or with the status Rejected. `order` is its handle. (A
    refused cancel raises RequestError.)"""

    def __init__(self, code: int, text: str, order: "OrderHandle", request: str = "order") -> None:
        super().__init__(code, text, request, order.request_id)
        self.order = order


class OrderTimeout(TimedOut):
    """An order was sent but its answer did not come in time: it may be live
    at the exchange. `order` is its handle, kept in `trader.orders` and in
    step with the order and trade returns (and the query after the next
    login); wait on it or cancel it rather than send the order again."""

    def __init__(self, message: str, order: "OrderHandle") -> None:
        super().__init__(message)
        self.order = order


class OrderConnectionLost(ConnectionLost):
    """The connection dropped after an order was sent and before its answer:
    it may be live at the exchange. `order` is its handle; after the next
    login the session learns from the front whether the order arrived (the
    handle is then numbered and kept in step) or not (the handle is done,
    its `error` this exception, and leaves `trader.orders`)."""

    def __init__(self, reason: int, order: "OrderHandle") -> None:
        super().__init__(reason, "insert_order")
        self.order = order


class OrderHandle:
    """An order sent by this session or seen in its returns, kept in step by
    the order and trade returns (on the API's thread).

    status: the last status (OrderStatus, or the raw code; None before any
    return); traded: the volume traded; trades: its trade records; last: its
    last order record; sys_id: the front's OrderSysID once known; accepted,
    rejected, done; error: the exception that ended it without the front
    taking it (OrderRejected, or OrderConnectionLost for an order that never
    arrived)."""

    # Slots, and the sets and lists of returns made on first use: a handle
    # is made for every order, on the order's own path before its send.
    __slots__ = ("_session", "key", "request_id", "sys_id", "_sent", "_sent_record", "last", "trades", "error",
                 "_answered", "_login", "_seen", "_handed", "_handed_progress", "_async_waiters")

    def __init__(self, session: Trader, key: tuple[int, int, int], request_id: int = 0) -> None:
        self._session = session
        self.key = key                   # (FrontID, SessionID, OrderRef)
        self.request_id = request_id
        self.sys_id = ""
        self._sent: Any = None           # the request's structure, owned by the handle
        self._sent_record: InputOrder | None = None
        self.last: Order | None = None
        self.trades: list[Trade] = []
        self.error: BaseException | None = None
        self._answered = False           # the front's answer (or an error return) came
        self._login = -1                 # the session's login it was sent after (-1: not sent by it)
        self._seen: set[tuple[Any, ...]] | None = None      # states taken (made with the first)
        self._handed: set[tuple[Any, ...]] | None = None    # states handed to the program (order_returns)
        self._handed_progress: tuple[int, int, int] = (-1, 0, 0)
        self._async_waiters: list[tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]] | None = None

    def __repr__(self) -> str:
        return "<Order %s ref %d: %s, traded %d%s>" % (
            self.sys_id or "-", self.key[2], getattr(self.status, "name", self.status), self.traded, ", done" if self.done else "")

    @property
    def sent(self) -> InputOrder | None:
        """The order as this session sent it (None for an order seen only in
        the returns)."""
        if self._sent_record is None and self._sent is not None:
            self._sent_record = KINDS.copier("CVeloZephInputOrderField")(self._sent)
        return self._sent_record

    @property
    def order_ref(self) -> int:
        """The order's OrderRef (its key's last part)."""
        return self.key[2]

    @property
    def status(self) -> OrderStatus | str | None:
        """The last status: an OrderStatus, the raw code, or None before any return."""
        return None if self.last is None else self.last.OrderStatus

    @property
    def traded(self) -> int:
        """The volume traded, by the returns or the trades, whichever tells more."""
        by_returns = 0 if self.last is None else self.last.VolumeTraded
        return max(by_returns, sum(trade.Volume for trade in self.trades))

    @property
    def rejected(self) -> bool:
        """Whether the front refused the order (an error answer or the status Rejected)."""
        return isinstance(self.error, RequestError) or self.status == OrderStatus.Rejected

    @property
    def accepted(self) -> bool:
        """Whether the exchange took the order (accepted, traded or cancelled since)."""
        return self.status in ACCEPTED

    @property
    def done(self) -> bool:
        """Whether the order is over: all traded, cancelled, rejected, or ended by an error."""
        return self.error is not None or self.status in FINISHED

    def _take(self, order: Order, signature: tuple[Any, ...], progress: tuple[int, int, int]) -> bool:
        # With the session's order lock held: takes an order record (its
        # signature and progress given) unless it tells nothing new (a state
        # already seen, or one behind the last); False for such a replay.
        seen = self._seen
        if seen is None:
            self._seen = {signature}
        elif signature in seen:
            return False
        else:
            seen.add(signature)
        if self.last is not None and progress < _progress(self.last):
            return False
        self.last = order
        return True

    @property
    def _heard(self) -> bool:
        # Whether the front has told of the order: its answer, or a return.
        return self._answered or self.last is not None

    def _hand(self, signature: tuple[Any, ...], progress: tuple[int, int, int]) -> bool:
        # With the session's order lock held: whether the program is to be
        # handed this state (one it was not handed, not behind the last it
        # was handed).
        handed = self._handed
        if handed is None:
            self._handed = handed = set()
        elif signature in handed or progress < self._handed_progress:
            return False
        handed.add(signature)
        self._handed_progress = progress
        return True

    def reached(self, until: Until | OrderStatus | str) -> bool:
        """Whether the order is accepted, rejected, done, answered (accepted or
        rejected), or has the status named."""
        if until == "done":
            return self.done
        if until == "accepted":
            return self.accepted
        if until == "rejected":
            return self.rejected
        if until == "answered":
            return self.accepted or self.rejected
        return self.status == until

    def _outcome(self, until: Until | OrderStatus | str) -> OrderHandle:
        if self.reached(until) or until in ("done", "rejected"):
            return self
        if self.rejected:
            error = self.error
            raise OrderRejected(getattr(error, "code", 0), getattr(error, "text", "the order was rejected"), self)
        if isinstance(self.error, (ConnectionLost, OrderTimeout)):
            raise self.error
        return self  # done in another state than the one awaited: the caller reads status

    @staticmethod
    def _state(until: Any) -> None:
        if isinstance(until, OrderStatus) or (type(until) is str and (until in _UNTIL or until in _STATUS_CODES)):
            return
        raise ValueError("wait takes one of %s, an OrderStatus or its code, not %r" % (", ".join(_UNTIL), until))

    def _timed_out(self, until: Any, timeout: float | None) -> TimeoutError:
        return TimedOut("order %s did not reach %s within %s s (status %s)" % (
            self.sys_id or self.key[2], until, timeout, self.status))

    def wait(self, until: Until | OrderStatus | str = "done", timeout: float | None = None) -> OrderHandle:
        """Waits until the order has reached `until` or is done (blocking),
        without limit when timeout is None. OrderRejected when it was rejected
        while another state was awaited; ConnectionLost when the connection
        to the front drops meanwhile (the handle goes on in step after the
        next login); TimeoutError after `timeout` seconds; ValueError at once
        for a state that is none of these, or a time-out that is NaN or
        negative; the handle's `error` when the order never arrived."""
        refuse_in_running_loop("OrderHandle.wait")
        self._state(until)
        timeout = check_timeout(timeout, "OrderHandle.wait")
        deadline = None if timeout is None else time.monotonic() + timeout
        session = self._session
        changed = session._order_changed
        with changed:
            drops = session._drops
            while not (self.reached(until) or self.done):
                if session.closed:
                    raise SessionClosed("the session was closed")
                if session._drops != drops:
                    raise ConnectionLost(session._drop_reason, "wait on order %s" % (self.sys_id or self.key[2]))
                if deadline is None:
                    session._sleep(None)
                    continue
                left = deadline - time.monotonic()
                if left <= 0:
                    raise self._timed_out(until, timeout)
                session._sleep(left)
        return self._outcome(until)

    async def wait_async(self, until: Until | OrderStatus | str = "done",
                         timeout: float | None = None) -> OrderHandle:
        """The asyncio form of wait()."""
        self._state(until)
        timeout = check_timeout(timeout, "OrderHandle.wait_async")
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        session = self._session
        changed = session._order_changed
        with changed:
            drops = session._drops
        while True:
            future: asyncio.Future[None] = loop.create_future()
            with changed:
                if self.reached(until) or self.done:
                    break
                if session.closed:
                    raise SessionClosed("the session was closed")
                if session._drops != drops:
                    raise ConnectionLost(session._drop_reason, "wait on order %s" % (self.sys_id or self.key[2]))
                if self._async_waiters is None:
                    self._async_waiters = []
                self._async_waiters.append((loop, future))
            try:
                if deadline is None:
                    await future
                else:
                    left = deadline - loop.time()
                    if left <= 0:
                        raise TimeoutError
                    await asyncio.wait_for(future, left)
            except TimeoutError:
                raise self._timed_out(until, timeout) from None
            finally:
                with changed:
                    if self._async_waiters and (loop, future) in self._async_waiters:
                        self._async_waiters.remove((loop, future))
        return self._outcome(until)

    def cancel(self, timeout: float | None = None) -> InputOrderAction:
        """Same as session.cancel_order(self)."""
        return self._session.cancel_order(self, timeout=timeout)

    async def cancel_async(self, timeout: float | None = None) -> InputOrderAction:
        """Same as await session.cancel_order_async(self)."""
        return await self._session.cancel_order_async(self, timeout=timeout)

    def _on_sent(self, call: Call) -> None:
        # The insert's call, once sent (the program's thread).
        self._session._sent(self, call)

    def _answer_came(self, call: Call) -> None:
        # The insert's call ended: its answer, or why none came.
        self._session._insert_answered(self, call.result, call.error)

    def _changed(self) -> None:
        # With the session's order lock held (API thread): wake every waiter.
        waiters = self._async_waiters
        if not waiters:
            return
        self._async_waiters = None
        for loop, future in waiters:
            try:
                loop.call_soon_threadsafe(_settle, future)
            except RuntimeError:
                pass


def _settle(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_result(None)

class Trader(TraderRequests):
    """An order-entry session (see the module's text). Made by
    `Trader.connect(fronts, user=, password=, ...)` or
    `Trader.connect_async(...)`; the other settings:

    flow_path: folder of the flows' resume files (the working folder when
    None), which must exist and be writable; resume: how the private and
    public flows resume ("resume": after what the last session with this
    flow path handled today; "restart": the whole day again; "quick": from
    now on); investor: the InvestorID of orders and of every request that
    has one when the program gives none (the user by default); exchange: the
    ExchangeID of orders (Shanghai by default); timeout: seconds a request
    waits for its answer; connect_timeout: seconds connect waits for the
    login and the query of the day's orders and trades; wait_rate: wait out
    the front's order rate instead of raising RateLimited; login: more
    members of the login request.

    When connect returns, `orders` and `trades` hold the day as the front
    tells it (queried after the login and merged with what the flows bring,
    never twice); so after every login again."""

    login_defaults = {"LogInAccountType": LogInAccountType.UserID, "AuthMode": AuthMode.Password}

    def __init__(self, fronts: str | list[str] | tuple[str, ...] = (), *,
                 name_servers: str | list[str] | tuple[str, ...] = (), user: str = "", password: str = "",
                 flow_path: str | None = None, resume: Resume = "resume", investor: str | None = None,
                 exchange: _ExchangeIDIn = ExchangeID.SSE, timeout: float = DEFAULT_TIMEOUT,
                 connect_timeout: float = DEFAULT_CONNECT_TIMEOUT, wait_rate: bool = False,
                 login: dict[str, Any] | None = None) -> None:
        # The settings this class uses before the session's own are checked
        # (Session.__init__ checks the rest).
        check_settings("Trader", user=user, flow_path=flow_path, investor=investor)
        if resume not in _RESUME:
            raise ValueError("resume is one of %s, not %r" % (", ".join(_RESUME), resume))
        self.flow_path, self.resume = flow_path, resume
        self.investor = user if investor is None else investor
        self.exchange = exchange
        # Checked now, as the values of every order will be.
        _checks.checks_of(KINDS).structure("CVeloZephInputOrderField").values(
            {"InvestorID": self.investor, "ExchangeID": exchange}, "Trader",
            {"InvestorID": "user" if investor is None else "investor", "ExchangeID": "exchange"})   # the one given
        super().__init__(fronts, name_servers=name_servers, user=user, password=password, timeout=timeout,
                         connect_timeout=connect_timeout, wait_rate=wait_rate, login=login)
        # The members every request fills when the program gives none.
        self.request_defaults: dict[str, Any] = {"InvestorID": self.investor} if self.investor else {}
        self._order_returns: Stream[Order] = Stream("order returns")
        self._trade_returns: Stream[Trade] = Stream("trade returns")
        self._notices: Stream[TradingNotice] = Stream("trading notices")
        self._market_statuses: Stream[MarketStatus] = Stream("market statuses")
        self._replayed: Stream[Order | Trade] = Stream("replayed returns", "bounded", maxsize=OTHER_PUSHES_KEPT)
        self.streams.update({"OnRtnOrder": self._order_returns, "OnRtnTrade": self._trade_returns,
                             "OnRtnTradingNotice": self._notices, "OnRtnMarketStatus": self._market_statuses})
        self._trades: list[Trade] = []
        self._trade_keys: set[tuple[str, str, str, str]] = set()       # held in trades
        self._handed_trades: set[tuple[str, str, str, str]] = set()    # handed on trade_returns
        self._handles: dict[OrderHandle, None] = {}          # the book, in the order learnt
        self._by_key: dict[tuple[int, int, int], OrderHandle] = {}
        self._by_sys_id: dict[str, OrderHandle] = {}
        self._by_request: dict[int, OrderHandle] = {}
        self._early_trades: dict[str, list[Trade]] = {}
        self._in_doubt: set[OrderHandle] = set()   # sent on a connection that dropped before the answer
        self._catching_up = 0                      # catch-ups under way (a drop may start another)
        self._held: list[Order | Trade] = []        # returns that came while the day was queried
        # The book's lock, held as itself (lighter than through the
        # condition) and waited on and notified through the condition.
        self._order_lock = threading.Lock()
        self._order_changed = threading.Condition(self._order_lock)
        self._sleepers = 0                         # threads asleep on _order_changed (_sleep)
        self._order_checks = _checks.checks_of(KINDS).structure("CVeloZephInputOrderField")
        self._drops = 0
        self._drop_reason = 0
        self._logins = 0                           # logins so far (an order sent since the last one is its own)
        self._merged = False                       # a catch-up's query of the day merged
        self._next_ref = 1                         # with the order lock: the next order's OrderRef

    # ------------------------------------------------------------ documented attributes

    @property
    def events(self) -> Stream[SessionEvent]:
        """The session's events (SessionEvent): connected, disconnected,
        logged_in, login_failed, caught_up (the day's orders and trades
        queried after a login and merged), catch_up_failed, closed."""
        return self._events

    @property
    def order_returns(self) -> Stream[Order]:
        """Every order state (Order) the program was not handed yet, from the
        order returns or the query at a login again, in order, none dropped
        (a blocking and an async iterator)."""
        return self._order_returns

    @property
    def trade_returns(self) -> Stream[Trade]:
        """Every trade (Trade) the program was not handed yet, each once: from
        the trade returns, or from the query at a login again (a fill while
        the session was away), in order, none dropped."""
        return self._trade_returns

    @property
    def notices(self) -> Stream[TradingNotice]:
        """The trading notices (TradingNotice) of the private flow."""
        return self._notices

    @property
    def market_statuses(self) -> Stream[MarketStatus]:
        """The market statuses (MarketStatus) of the public flow."""
        return self._market_statuses

    @property
    def replayed(self) -> Stream[Order | Trade]:
        """The order and trade returns that told the program nothing new: a
        state of an order it was already handed, or one behind it, and trades
        it was already handed (the flow replaying what the query at login
        told, with resume="restart", without a resume file of the day, or
        after a reconnection).
        The newest OTHER_PUSHES_KEPT wait for the program; older ones are
        dropped and counted (`dropped`)."""
        return self._replayed

    @property
    def orders(self) -> list[OrderHandle]:
        """The handles of the day's orders (OrderHandle), in the order the
        session learnt of them: those the front took from this session, those
        of earlier sessions (queried at login, or brought by the flows), each
        once. An insert refused before it was sent, or by the front, leaves
        none (its handle is on the exception)."""
        with self._order_lock:
            return list(self._handles)

    @property
    def trades(self) -> list[Trade]:
        """The day's trades (Trade), each once: queried at login and brought
        by the trade returns."""
        with self._order_lock:
            return list(self._trades)

    def order(self, sys_id: str) -> OrderHandle | None:
        """The order of an OrderSysID, when the session has seen it."""
        with self._order_lock:
            return self._by_sys_id.get(sys_id)

    # ------------------------------------------------------------ the API object

    def _flow_folder(self) -> str:
        """The flow path as the API takes it; a folder that does not exist or
        cannot be written is refused (the API would go on without its resume
        files, and resume="resume" would act as a restart)."""
        folder = os.curdir if self.flow_path is None else self.flow_path
        path = "" if self.flow_path is None else self.flow_path.rstrip("/") + "/"
        if len(path) > FLOW_PATH_LIMIT:
            raise ValueError("flow_path takes at most %d characters, not %d" % (FLOW_PATH_LIMIT - 1, len(path) - 1))
        if not os.path.isdir(folder):
            raise FlowPathNotFound("flow_path: no such folder: %r" % folder)
        try:
            with tempfile.TemporaryFile(dir=folder):
                pass
        except OSError as error:
            raise FlowPathNotWritable("flow_path: the folder %r cannot be written (%s)"
                                      % (folder, error.strerror)) from None
        return path

    def _create_api(self) -> Any:
        path = self._flow_folder()
        api = ordergate.CVeloZephTraderApi.CreateZephTraderApi(path)
        api.SubscribePrivateTopic(_RESUME[self.resume])
        api.SubscribePublicTopic(_RESUME[self.resume])
        return api

    def _after_login(self, login: Any, again: bool) -> Call | None:
        # The day's orders and trades, queried beside the flows (on a thread
        # of its own: this is the API's thread, which brings the answers).
        caught_up = Call("query the day's orders and trades")
        with self._order_lock:
            self._next_ref = max(self._next_ref, login.MaxOrderRef + 1)
            self._logins += 1
            # The returns wait until the day's state is known: those that tell
            # nothing newer are then replays, whenever they came.
            self._catching_up += 1
        threading.Thread(target=self._catch_up, args=(caught_up, again), name="zephgate catch-up",
                         daemon=True).start()
        return caught_up

    def _disconnected(self, reason: int) -> None:
        with self._order_lock:
            self._drops += 1
            self._drop_reason = reason
            for handle in self._handles:
                if handle._sent is not None and not handle._heard:
                    self._in_doubt.add(handle)
                handle._changed()
            self._wake()
        super()._disconnected(reason)

    # ------------------------------------------------------------ in step with the front

    def _query(self, operation: str, structure: str, deadline: float,
               fields: dict[str, Any] | None = None) -> list[Any]:
        # A query of the session's own, tried again while the query connection
        # is not up yet.
        request = request_structure(self, structure, None, fields or {}, "catch-up")   # as the program's own query
        while True:
            try:
                call = self._start_call(operation, request, True, operation)
                break
            except NotLoggedIn:
                if time.monotonic() + CATCH_UP_RETRY > deadline or not self.logged_in:
                    raise
                time.sleep(CATCH_UP_RETRY)
        try:
            rows: list[Any] = call.wait(max(deadline - time.monotonic(), 0))
        except BaseException:
            self._pending.pop(call.request_id, None)
            raise
        return rows

    def _catch_up(self, caught_up: Call, again: bool) -> None:
        deadline = time.monotonic() + self.connect_timeout
        try:
            orders = self._query("ReqQryOrder", "CVeloZephQryOrderField", deadline)
            trades = self._query("ReqQryTrade", "CVeloZephQryTradeField", deadline)
        except BaseException as error:
            self._caught_up()
            self.events.put(SessionEvent("catch_up_failed", error=error, again=again, time=time.monotonic()))
            # A front that refuses the queries cannot tell the day: the session
            # goes on with what the flows bring. No answer, or a drop, fails it.
            caught_up.finish(error=None if isinstance(error, RequestError) else error)
            return
        self._merge(orders, trades)
        self._caught_up()
        self.events.put(SessionEvent("caught_up", again=again, time=time.monotonic()))
        caught_up.finish(None)

    def _caught_up(self) -> None:
        # The returns held meanwhile, in the order they came.
        with self._order_lock:
            self._catching_up -= 1
            if self._catching_up:
                return
            held, self._held = self._held, []
            for record in held:
                if isinstance(record, Order):
                    self._take_order(record)
                else:
                    self._take_trade(record)

    def _merge(self, orders: list[Order], trades: list[Trade]) -> None:
        """Takes the day's orders and trades as the front told them: a state
        newer than the handle's moves it on, a trade not yet held is added;
        an order sent on a dropped connection that the front does not know
        never arrived: its handle is done and leaves `orders`. After a merge
        before, what the program was not handed is handed over (on
        order_returns, trade_returns); at the first, the flows say what is
        new to the program (resume: what the last session with the
        flow path did not handle; restart: the whole day; quick: nothing of
        the past)."""
        with self._order_lock:
            known, own = set(), set()
            new_orders = new_trades = 0
            again, self._merged = self._merged, True
            for order in orders:
                handle = self._handle_of(order)
                known.add(handle)
                if handle._login == self._logins:
                    # Sent since this login: its own returns (held meanwhile)
                    # tell it, as new.
                    own.add(order.OrderSysID)
                    continue
                if self._take_new(handle, order, again):
                    new_orders += 1
            for trade in trades:
                key = _trade_key(trade)
                if key not in self._trade_keys and trade.OrderSysID not in own:
                    self._add_trade(key, trade)
                    if again:
                        # A trade made while the session was away, or one
                        # whose return the line took: new to the program.
                        self._handed_trades.add(key)
                        self.trade_returns.put(trade)
                        new_trades += 1
            self.log.info("caught up: %d orders (%d new states), %d trades (%d new)",
                          len(orders), new_orders, len(trades), new_trades)
            in_doubt, self._in_doubt = self._in_doubt, set()
            for handle in in_doubt:
                if handle in known or handle._heard:
                    continue
                handle.error = OrderConnectionLost(self._drop_reason, handle)
                self._forget(handle)
                handle._changed()
            self._wake()

    def _handle_of(self, order: Order) -> OrderHandle:
        # With the order lock held: the handle of an order record, made when
        # new. The front's number tells an order; (FrontID, SessionID,
        # OrderRef) only until it is known: a front that hands a session
        # number out again gives another order the same key.
        key = (order.FrontID, order.SessionID, order.OrderRef)
        login = self.login
        if login is not None and (login.FrontID, login.SessionID) == key[:2]:
            self._next_ref = max(self._next_ref, order.OrderRef + 1)   # the session's own refs stay unique
        sys_id = order.OrderSysID
        if sys_id:
            handle = self._by_sys_id.get(sys_id)
            if handle is not None:
                return handle
        handle = self._by_key.get(key)
        if handle is not None and sys_id and handle.sys_id and handle.sys_id != sys_id:
            self.log.warning("order %s has the key (front %d, session %d, ref %d) of order %s: another order",
                             sys_id, key[0], key[1], key[2], handle.sys_id)
            handle = OrderHandle(self, key)
            self._handles[handle] = None
            return handle
        if handle is None:
            handle = self._by_key[key] = OrderHandle(self, key)
            self._handles[handle] = None
        return handle

    def _take_new(self, handle: OrderHandle, order: Order, hand: bool = True) -> bool:
        # With the order lock held: the handle takes an order record; whether
        # the program is handed it as new (on order_returns).
        signature, progress = _signature(order), _progress(order)
        handle._take(order, signature, progress)
        sys_id = order.OrderSysID
        if sys_id and sys_id != handle.sys_id:
            self._number(handle, sys_id)
        handle._changed()
        new = hand and handle._hand(signature, progress)
        if new:
            self._order_returns.put(order)
            status = order.OrderStatus
            if status in _CANCELLED:
                self.log.info("order %s cancelled: %d cancelled, %d traded", order.OrderSysID,
                              order.VolumeCanceled, order.VolumeTraded)
            elif status == OrderStatus.Rejected:
                self.log.info("order %s (ref %d) rejected: %s", order.OrderSysID, order.OrderRef, order.StatusMsg)
        return new

    def _add_trade(self, key: tuple[str, str, str, str], trade: Trade) -> None:
        # With the order lock held.
        self._trade_keys.add(key)
        self._trades.append(trade)
        self.log.info("order %s filled %d at %s (trade %s)", trade.OrderSysID, trade.Volume, trade.Price,
                      trade.TradeID)
        handle = self._by_sys_id.get(trade.OrderSysID)
        if handle is None:
            self._early_trades.setdefault(trade.OrderSysID, []).append(trade)
        else:
            handle.trades.append(trade)
            handle._changed()

    def _forget(self, handle: OrderHandle) -> None:
        # With the order lock held: an order the front never took leaves the book.
        if self._by_key.get(handle.key) is handle:
            del self._by_key[handle.key]
        self._handles.pop(handle, None)
        self._by_request.pop(handle.request_id, None)
        self._in_doubt.discard(handle)

    # ------------------------------------------------------------ orders

    def _new_order(self, security: str, volume: int, price: float, direction: Any,
                   fields: dict[str, Any]) -> tuple[Any, OrderHandle]:
        if fields:
            given = [name for name in _INSERT_NAMES if name in fields]
            if given:
                raise TypeError("insert_order: %s given twice (as %s and as a keyword)" % (
                    given[0], _INSERT_NAMES[given[0]]))
            _refuse_own_ref(fields, "insert_order")
        if security == "" or (isinstance(security, str) and not security.strip()):
            raise ValueError("insert_order: security takes a security's code, not %r" % security)
        values: dict[str, Any] = {
            "ExchangeID": self.exchange, "InvestorID": self.investor, "SecurityID": security,
            "Direction": direction, "LimitPrice": price, "VolumeTotalOriginal": volume, **_LIMIT_ORDER}
        if fields:
            values.update(fields)
        structure = self._order_checks.make(values, "insert_order", _INSERT_NAMES)
        # Each value is one its member takes: the limit order's own rules.
        if direction not in _LIMIT_DIRECTIONS:
            raise ValueError("insert_order: direction (Direction) takes Direction.Buy or Direction.Sell (a limit "
                             "order; other directions go through order_insert), not %r" % (direction,))
        if values["OrderPriceType"] != _LIMIT_PRICE:
            raise ValueError("insert_order: OrderPriceType takes OrderPriceType.LimitPrice only (a limit order; "
                             "other price types go through order_insert), not %r" % (values["OrderPriceType"],))
        if structure.LimitPrice <= 0:   # the price as checked and stored
            raise ValueError("insert_order: price (LimitPrice) takes a number above 0 (a limit order's price), "
                             "not %r" % (structure.LimitPrice,))
        return structure, self._book_order(structure)

    def _raw_order(self, request: Any, fields: dict[str, Any]) -> tuple[Any, OrderHandle]:
        # order_insert's structure (a copy of the program's own, which it
        # may send again) and its handle.
        _refuse_own_ref(fields, "order_insert")
        if isinstance(request, ordergate.CVeloZephInputOrderField) and request.OrderRef:
            _refuse_own_ref({"OrderRef": request.OrderRef}, "order_insert")
        # The program's own structure is checked as it was given (the values
        # it holds as set), then copied (the session's investor filling an
        # empty InvestorID there), so that the order's ref is the copy's.
        structure = request_structure(self, "CVeloZephInputOrderField", request, fields, "order_insert")
        if structure is request:
            structure = copy_structure(KINDS, "CVeloZephInputOrderField", structure)
        return structure, self._book_order(structure)

    def _book_order(self, structure: Any) -> OrderHandle:
        # The order's own ref, and its handle in the book before it is sent:
        # its returns may come before the operation has returned.
        login = self.login
        if login is None:
            raise SessionClosed("the session is not logged in") if self.closed else \
                ClientError("the session is not logged in yet")
        front_id, session_id = login.FrontID, login.SessionID
        with self._order_lock:
            ref = self._next_ref
            self._next_ref = ref + 1
            key = (front_id, session_id, ref)
            handle = self._by_key[key] = OrderHandle(self, key)
            self._handles[handle] = None
            handle._login = self._logins
        structure.OrderRef = ref
        handle._sent = structure
        return handle

    def _sent(self, handle: OrderHandle, call: Call) -> None:
        request_id = handle.request_id = call.request_id
        with self._order_lock:
            self._by_request[request_id] = handle
        if self.log.isEnabledFor(logging.INFO):
            sent = handle._sent
            self.log.info("order ref %d sent (request %d): %s direction %s, %d at %s", handle.key[2],
                          request_id, sent.SecurityID, sent.Direction, sent.VolumeTotalOriginal, sent.LimitPrice)
        call.add_done(handle._answer_came)

    def _insert_answered(self, handle: OrderHandle, result: Any, error: BaseException | None) -> None:
        # The front's answer to an insert (on time or late), or the call's end
        # without one (a drop, a time-out, the close: nothing to take).
        if error is not None and not isinstance(error, RequestError):
            return
        with self._order_lock:
            handle._answered = True
            self._in_doubt.discard(handle)
            if isinstance(error, RequestError):
                self.log.info("order ref %d refused: %d %s", handle.key[2], error.code, error.text)
                if handle.error is None:
                    handle.error = OrderRejected(error.code, error.text, handle, "insert_order")
                if handle.last is None:
                    self._forget(handle)
            elif result is not None and result.OrderSysID:
                sys_id = result.OrderSysID
                if self.log.isEnabledFor(logging.INFO):
                    self.log.info("order ref %d answered: number %s", handle.key[2], sys_id)
                if handle.sys_id and handle.sys_id != sys_id:
                    self._reclaim(handle, sys_id)
                self._number(handle, sys_id)
            handle._changed()
            self._wake()

    def _sleep(self, timeout: float | None) -> None:
        # With the order lock held: waits for a change of the book, counted
        # among the sleepers while it waits.
        self._sleepers += 1
        try:
            self._order_changed.wait(timeout)
        finally:
            self._sleepers -= 1

    def _wake(self) -> None:
        # With the order lock held: wakes the threads that wait for a change
        # of the book, when any waits (most changes find none: a notify
        # would cost three calls for nothing).
        if self._sleepers:
            self._order_changed.notify_all()

    def _number(self, handle: OrderHandle, sys_id: str) -> None:
        # With the order lock held: the front's number of an order, and the
        # trades that came for it before it was known. A handle keeps its
        # first number.
        if handle.sys_id == sys_id:
            return
        if handle.sys_id:
            self.log.warning("order %s (ref %d) was told the number %s too: kept as %s", handle.sys_id,
                             handle.key[2], sys_id, handle.sys_id)
            return
        handle.sys_id = sys_id
        self._by_sys_id.setdefault(sys_id, handle)
        self._in_doubt.discard(handle)
        for trade in self._early_trades.pop(sys_id, ()):
            handle.trades.append(trade)

    def _reclaim(self, handle: OrderHandle, sys_id: str) -> None:
        # With the order lock held: the insert's answer numbers the handle's
        # order `sys_id`, but the returns of another order with the same key
        # (a front that handed the session number out again) came first and
        # took the handle. That order gets a handle of its own; this one
        # takes what its own order's returns brought (on a handle of their
        # own meanwhile), or starts afresh.
        self.log.warning("order ref %d is %s by its answer, not %s: that is another order with the same key",
                         handle.key[2], sys_id, handle.sys_id)
        moved = ("last", "trades", "_seen", "_handed", "_handed_progress")
        other = OrderHandle(self, handle.key)
        other.sys_id = handle.sys_id
        for name in moved:
            setattr(other, name, getattr(handle, name))
        self._by_sys_id[other.sys_id] = other
        self._handles[other] = None
        own = self._by_sys_id.pop(sys_id, None)
        fresh = OrderHandle(self, handle.key) if own is None else own
        for name in moved:
            setattr(handle, name, getattr(fresh, name))
        if own is not None:
            self._handles.pop(own, None)
        handle.sys_id = ""
        other._changed()

    def _not_sent(self, handle: OrderHandle, error: BaseException) -> None:
        # The insert never left (refused by the API, or the session closed):
        # no handle stays in the book.
        with self._order_lock:
            if handle.error is None:
                handle.error = error
            if handle.last is None:
                self._forget(handle)
            handle._changed()
            self._wake()

    def _insert_failed(self, handle: OrderHandle, error: BaseException, request: str,
                       timeout: float | None) -> BaseException:
        """What an insert that did not end with the front's number raises."""
        if isinstance(error, RequestError):
            return handle.error if isinstance(handle.error, OrderRejected) else \
                OrderRejected(error.code, error.text, handle, request)
        if handle.request_id == 0:  # never sent
            self._not_sent(handle, error)
            return error
        if isinstance(error, TimeoutError):
            self._settle_later(handle, self.timeout if timeout is None else timeout)
            return OrderTimeout("%s: no answer within the time-out; the order may be live: its handle is on "
                                "this exception (.order) and in trader.orders; the session asks the front "
                                "for it" % request, handle)
        if isinstance(error, ConnectionLost):
            return OrderConnectionLost(error.reason, handle)
        return error

    def _send_order(self, structure: Any, handle: OrderHandle, request: str, timeout: float | None) -> Any:
        try:
            return self._request("ReqOrderInsert", structure, False, request, timeout, handle._on_sent)
        except BaseException as error:
            raised = self._insert_failed(handle, error, request, timeout)
            if raised is error:
                raise
            raise raised from None

    async def _send_order_async(self, structure: Any, handle: OrderHandle, request: str,
                                timeout: float | None) -> Any:
        try:
            return await self._request_async("ReqOrderInsert", structure, False, request, timeout,
                                             handle._on_sent)
        except BaseException as error:
            raised = self._insert_failed(handle, error, request, timeout)
            if raised is error:
                raise
            raise raised from None

    def insert_order(self, security: str, volume: int, price: float, direction: _DirectionIn = Direction.Buy,
                     *, timeout: float | None = None, **fields: Unpack[_InputOrderFields]) -> OrderHandle:
        """Sends an order (a limit order for the day, by default) and returns
        its handle once the front has answered; every value is checked first
        (TypeError, ValueError: nothing is sent). OrderRejected when the front
        refused it; NotLoggedIn, RateLimited when the API did (no handle stays
        in `orders` for a refused order); OrderTimeout (a TimeoutError) or
        OrderConnectionLost when the answer did not come: the order may be
        live, and the exception's `order` is its handle, kept in step. More
        members of the order as keywords (ExchangeID=..., OrderPriceType=...);
        not OrderRef, which is the session's own."""
        refuse_in_running_loop("insert_order")
        structure, handle = self._new_order(security, volume, price, direction, fields)  # type: ignore[arg-type]
        self._send_order(structure, handle, "insert_order", timeout)
        return handle

    async def insert_order_async(self, security: str, volume: int, price: float,
                                 direction: _DirectionIn = Direction.Buy, *, timeout: float | None = None,
                                 **fields: Unpack[_InputOrderFields]) -> OrderHandle:
        """The asyncio form of insert_order()."""
        structure, handle = self._new_order(security, volume, price, direction, dict(fields))
        await self._send_order_async(structure, handle, "insert_order", timeout)
        return handle

    def order_insert(self, request: ordergate.CVeloZephInputOrderField | None = None, /, *,
                     timeout: float | None = None, **fields: Unpack[_InputOrderFields]) -> InputOrder:
        """Sends an order given as its structure or its members (any order
        type) and returns the front's answer; the order's handle is in
        `orders` (`trader.order(answer.OrderSysID)`), its OrderRef the
        session's own (one given is refused; a structure of the program's is
        sent as a copy). Raises as insert_order does."""
        refuse_in_running_loop("order_insert")
        structure, handle = self._raw_order(request, dict(fields))
        answer: InputOrder = self._send_order(structure, handle, "order_insert", timeout)
        return answer

    async def order_insert_async(self, request: ordergate.CVeloZephInputOrderField | None = None, /, *,
                                 timeout: float | None = None, **fields: Unpack[_InputOrderFields]) -> InputOrder:
        """The asyncio form of order_insert()."""
        structure, handle = self._raw_order(request, dict(fields))
        answer: InputOrder = await self._send_order_async(structure, handle, "order_insert", timeout)
        return answer

    # help() shows the members as the generated request's signature names them.
    order_insert.__signature__ = inspect.signature(TraderRequests.order_insert)  # type: ignore[attr-defined]
    order_insert_async.__signature__ = inspect.signature(  # type: ignore[attr-defined]
        TraderRequests.order_insert_async)

    def _cancel_structure(self, order: OrderHandle, fields: dict[str, Any]) -> Any:
        if not isinstance(order, OrderHandle):
            raise TypeError("cancel_order takes an order's handle (OrderHandle: trader.order(sys_id), "
                            "trader.orders), not %s %r" % (type(order).__name__, order))
        if order._session is not self:
            raise ValueError("cancel_order: %r is an order of another session: cancel it through that one" % order)
        aimed = [name for name in _CANCEL_FROM_HANDLE if name in fields]
        if aimed:
            raise TypeError("cancel_order: %s comes from the order's handle and cannot be given "
                            "(order_action is the raw request)" % aimed[0])
        front_id, session_id, ref = order.key
        values: dict[str, Any] = {
            "ExchangeID": (order._sent.ExchangeID if order._sent is not None
                           else order.last.ExchangeID if order.last is not None else self.exchange),
            "OrderSysID": order.sys_id, "FrontID": front_id, "SessionID": session_id, "OrderRef": ref,
            "ActionFlag": ActionFlag.Delete, "Operway": Operway.PCClient}
        values.update(fields)
        return _checks.checks_of(KINDS).structure("CVeloZephInputOrderActionField").make(values, "cancel_order")

    def cancel_order(self, order: OrderHandle, *, timeout: float | None = None,
                     **fields: Unpack[_InputOrderActionFields]) -> InputOrderAction:
        """Cancels an order of this session's book; returns the front's answer
        (the order's cancelled return follows: order.wait()); RequestError
        when refused. Which order and the action come from the handle: the
        members that would name them (OrderSysID, ExchangeID, FrontID,
        SessionID, OrderRef, ActionFlag, CancelOrderSysID) are refused
        (TypeError), and so is a handle of another session (ValueError)."""
        result: InputOrderAction = self._request("ReqOrderAction", self._cancel_structure(order, dict(fields)),
                                                 False, "cancel_order", timeout)
        return result

    async def cancel_order_async(self, order: OrderHandle, *, timeout: float | None = None,
                                 **fields: Unpack[_InputOrderActionFields]) -> InputOrderAction:
        """The asyncio form of cancel_order()."""
        result: InputOrderAction = await self._request_async(
            "ReqOrderAction", self._cancel_structure(order, dict(fields)), False, "cancel_order", timeout)
        return result

    # ------------------------------------------------------------ an insert without an answer

    def _settle_later(self, handle: OrderHandle, waited: float) -> None:
        with self._order_lock:
            drops = self._drops
        threading.Thread(target=self._settle, args=(handle, drops, max(waited, SETTLE_GRACE)),
                         name="zephgate settle", daemon=True).start()

    def _settle(self, handle: OrderHandle, drops: int, grace: float) -> None:
        # An insert whose answer did not come in time: the front's orders of
        # its code tell whether it arrived (asked once the day's catch-up is
        # over). The query goes over the query connection, which the front
        # may serve before the insert: a miss is asked again `grace` seconds
        # later, and only a second miss with nothing heard of the order
        # meanwhile settles it as never arrived. Whatever cannot be told now
        # (a drop meanwhile, no answer to the query) is left in doubt: the
        # next login's catch-up settles it.
        for attempt in range(2):
            with self._order_lock:
                if attempt:
                    deadline = time.monotonic() + grace
                    while not self._settled_or_in_doubt(handle, drops) and time.monotonic() < deadline:
                        self._sleep(deadline - time.monotonic())
                if self._settled_or_in_doubt(handle, drops):
                    return
            rows = self._settle_query(handle, drops)
            if rows is None:
                return
            with self._order_lock:
                if self._settled_or_in_doubt(handle, drops):
                    return
                for row in rows:
                    if (row.FrontID, row.SessionID, row.OrderRef) == handle.key:
                        self._take_new(handle, row)
                        self._wake()
                        return
        with self._order_lock:
            if self._settled_or_in_doubt(handle, drops):
                return
            if self._catching_up:
                self._in_doubt.add(handle)
                return
            self.log.info("order ref %d never reached the front: settled as not sent", handle.key[2])
            handle.error = OrderTimeout("order ref %d: no answer came and the front does not have it: the order "
                                        "never arrived" % handle.key[2], handle)
            self._forget(handle)
            handle._changed()
            self._wake()

    def _settle_query(self, handle: OrderHandle, drops: int) -> list[Any] | None:
        # The front's orders of the handle's code, once no catch-up is under
        # way; None when they cannot be had (the handle is then left in doubt).
        sent = handle._sent
        deadline = time.monotonic() + self.timeout
        while True:
            with self._order_lock:
                if self._settled_or_in_doubt(handle, drops):
                    return None
                busy = self._catching_up
            if not busy:
                break
            if time.monotonic() + CATCH_UP_RETRY > deadline:
                self._leave_in_doubt(handle)
                return None
            time.sleep(CATCH_UP_RETRY)
        try:
            return self._query("ReqQryOrder", "CVeloZephQryOrderField", deadline,
                               {"SecurityID": sent.SecurityID, "ExchangeID": sent.ExchangeID})
        except Exception as error:
            self.log.warning("order ref %d: its state could not be asked for (%s): the next login tells it",
                             handle.key[2], error)
            self._leave_in_doubt(handle)
            return None

    def _settled_or_in_doubt(self, handle: OrderHandle, drops: int) -> bool:
        # With the order lock held: whether the order is told already, or a
        # drop since its time-out left it to the next login.
        if handle.done or handle._heard:
            return True
        if self._drops != drops:
            self._in_doubt.add(handle)
            return True
        return False

    def _leave_in_doubt(self, handle: OrderHandle) -> None:
        with self._order_lock:
            if not (handle.done or handle._heard):
                self._in_doubt.add(handle)

    # ------------------------------------------------------------ returns (API thread)

    # While the day is queried after a login, returns wait to be merged.

    def _on_OnRtnOrder(self, order: Order) -> None:
        with self._order_lock:
            if self._catching_up:
                self._held.append(order)
            else:
                self._take_order(order)

    def _on_OnRtnTrade(self, trade: Trade) -> None:
        with self._order_lock:
            if self._catching_up:
                self._held.append(trade)
            else:
                self._take_trade(trade)

    def _take_order(self, order: Order) -> None:
        # With the order lock held (the streams' order is the returns').
        if not self._take_new(self._handle_of(order), order):
            self.replayed.put(order)
        self._wake()

    def _take_trade(self, trade: Trade) -> None:
        # With the order lock held.
        key = _trade_key(trade)
        if key not in self._trade_keys:
            self._add_trade(key, trade)
        new = key not in self._handed_trades
        if new:
            self._handed_trades.add(key)
        self._wake()
        (self.trade_returns if new else self.replayed).put(trade)

    def _on_OnRspOrderInsert(self, order: InputOrder, code: int, text: str, request_id: int) -> None:
        if self._answer(request_id, order, code, text):
            return  # its call's end hands it to the order's handle
        # A late answer (after the insert's time-out): its handle takes it all the same.
        with self._order_lock:
            handle = self._by_request.get(request_id)
        if handle is not None and not handle._answered:
            self._insert_answered(handle, order, RequestError(code, text, "insert_order", request_id)
                                  if code else None)

    def _on_OnErrRtnOrderInsert(self, order: InputOrder, code: int, text: str, request_id: int) -> None:
        # An order refused after the front's answer, or instead of it.
        self._answer(request_id, order, code, text)
        with self._order_lock:
            handle = self._by_request.get(request_id)
            if handle is not None and code and handle.error is None:
                handle.error = OrderRejected(code, text, handle)
                handle._answered = True
                handle._changed()
            self._wake()

    def _end_close(self) -> None:
        super()._end_close()
        self.replayed.close()
        with self._order_lock:
            for handle in self._handles:
                handle._changed()
            self._wake()
