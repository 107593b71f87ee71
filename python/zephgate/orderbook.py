"""The order book of an order-entry session: the rules that keep the day's
orders and trades, fed with what the front tells (order and trade returns,
the answers to inserts, the day's orders and trades queried at a login, the
rows of a query that settles an insert) and with the session's own doings
(an order booked before its send, a login, a drop). It sends nothing and
asks nothing: zephgate.trader's `Trader` sends, queries (and asks again
until answered) and hands the book what comes; a test drives it with
records alone.

The rules:
- identity: an order is its (FrontID, SessionID, OrderRef) until the front
  numbers it, then its OrderSysID: a return with the same key and another
  number is another order, with a handle of its own;
- the next OrderRef of the session is above every ref the front has seen
  from it (the login's MaxOrderRef, the day's orders of its own key);
- the returns are taken as they come, also while the day is queried after a
  login; the day's rows, when they come, move on what they tell newer;
- hand-over: each order state and trade is handed to the program once
  (`order_returns`, `trade_returns`), never a state behind the newest one
  handed; what tells nothing new goes on `replayed`. At a first login the
  flows say what is new to the program, less what an earlier session with
  the same flows was handed from its day's query (`handed_before`); after
  a login again, the day's rows hand what the program was not handed, told
  first to `handing` (which keeps it for the next session);
- settling: an insert without an answer that the front does not have is
  settled as not found (its handle done, its `error` saying so, out of
  `orders`); one lost at a drop is settled by the next login's day, and so
  is one whose last settling query misses it while the day is queried; when
  its order reaches the front all the same, that handle comes alive again
  (one handle per order, however late);
- one login per order: an order's ref, its request id, the API's send and
  the login it went out under are one step of the session's owner
  (zephgate.owner); the book is told what that step did (`booked`) before
  anything the front says of the order, and keys the order by that login:
  an insert the API refused leaves nothing in the book.

The book is changed by the session's owner alone, one change at a time,
and takes no lock. The reads (`orders`, `day_trades`, `order`, a handle's
properties) are made on any thread: each change of what they read is one
step (an entry added, or a table replaced whole), so a reader never finds
it half-made; a waiter lays its token down, then looks (`token`, `sleep`).

The book keeps each order's state (OrderState) and its session weakly; the
program holds the order's handle (OrderHandle), a view over the state that
holds the session: nothing of the session's holds a handle, so a session the
program lets go is freed at once, and one whose handle the program keeps
stays open.
"""
from __future__ import annotations

import asyncio
import logging
import time
import weakref
from collections.abc import Mapping, Set as AbstractSet
from typing import Any, Callable, Literal, Protocol

from .errors import ConnectionLost, NotLoggedIn, RequestError, SessionClosed, TimedOut
from .forking import parents_error
from .owner import publish as _publish, refuse_inside
from .ordergate_types import KINDS, InputOrder, InputOrderAction, Order, OrderStatus, Trade
from .streams import Stream, check_timeout, refuse_in_running_loop
from .waits import new_token, settle_all_soon, sleep, take_back, wait_on, wake_all


def _no_refs(ref: int) -> None:
    pass


class Owner(Protocol):
    """What the book needs of its session (zephgate.trader's Trader): whether
    it is closed, and the cancel of a handle."""

    @property
    def closed(self) -> bool: ...

    def cancel_order(self, order: OrderHandle, *, timeout: float | None = None) -> InputOrderAction | None: ...

    async def cancel_order_async(self, order: OrderHandle, *,
                                 timeout: float | None = None) -> InputOrderAction | None: ...

__all__ = ["OrderBook", "OrderHandle", "OrderState", "OrderRejected", "OrderTimeout", "OrderConnectionLost", "Until",
           "ACCEPTED", "FINISHED", "NOT_FOUND", "Signature", "TradeKey", "trade_key", "signature_of",
           "progress_of", "progress_of_state"]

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
_CANCELLED = frozenset({OrderStatus.PartTradeCanceled, OrderStatus.AllCanceled})

# What "not found" means, and what a program does before it sends an order again.
NOT_FOUND = ("not found: no answer came, and the front's orders of its code, asked after that, did not hold it, "
             "so it most likely never arrived; should it reach the front later all the same, this handle "
             "comes alive again (a WARNING in the log and an 'order_found' event on trader.events). Before "
             "sending it again, ask the front (trader.query_order) or give it a while")


# An order's state as the book tells states apart: (OrderStatus,
# OrderSubmitStatus, VolumeTraded, VolumeCanceled), the codes as the records
# hold them or as their plain one-character str (equal, and hashed alike).
Signature = tuple[Any, Any, int, int]
# A trade's identity: (ExchangeID, TradeID, Direction, OrderSysID), the codes as str.
TradeKey = tuple[str, str, str, str]


def _progress(status: Any, traded: int, canceled: int) -> tuple[int, int, int]:
    stage = _FINISHED_STAGE if status in FINISHED else _STAGE.get(status, 0)
    return stage, traded, canceled


def progress_of(order: Order) -> tuple[int, int, int]:
    """How far an order record has come: its stage, then the volumes traded and cancelled."""
    return _progress(order.OrderStatus, order.VolumeTraded, order.VolumeCanceled)


def progress_of_state(state: Signature) -> tuple[int, int, int]:
    """How far an order state (Signature) has come."""
    return _progress(state[0], state[2], state[3])


def signature_of(order: Order) -> Signature:
    """An order record's state (Signature)."""
    return order.OrderStatus, order.OrderSubmitStatus, order.VolumeTraded, order.VolumeCanceled


def trade_key(trade: Trade) -> TradeKey:
    """A trade's identity: its exchange, TradeID, direction and OrderSysID (a
    trade told twice, by its return and by a query, has the same)."""
    return str(trade.ExchangeID), trade.TradeID, str(trade.Direction), trade.OrderSysID


class _OfOrder:
    """What an order's exception says of its order: `order`, its handle. One
    the book keeps (an order's `error`) holds the order's state and makes
    the handle when read, so that nothing the session keeps holds a handle
    (a handle keeps its session alive)."""

    __slots__ = ()
    _order: OrderHandle | OrderState

    @property
    def order(self) -> OrderHandle:
        """The order's handle."""
        order = self._order
        return order.handle() if isinstance(order, OrderState) else order


class OrderRejected(_OfOrder, RequestError):
    """The order was refused: by the front's answer to its insert, by an
    error return, or with the status Rejected. `order` is its handle. (A
    refused cancel raises RequestError.)"""

    def __init__(self, code: int, text: str, order: OrderHandle | OrderState, request: str = "order") -> None:
        super().__init__(code, text, request, order.request_id)
        self._order = order


class OrderTimeout(_OfOrder, TimedOut):
    """An order was sent but its answer did not come in time: it may be live
    at the exchange. `order` is its handle, kept in `trader.orders` and in
    step with the order and trade returns (and the query after the next
    login); wait on it or cancel it rather than send the order again. The
    handle of an order then settled as not found has this error too
    (`order.error`; a wait on it raises it)."""

    def __init__(self, message: str, order: OrderHandle | OrderState) -> None:
        super().__init__(message)
        self._order = order


class OrderConnectionLost(_OfOrder, ConnectionLost):
    """The connection dropped after an order was sent and before its answer:
    it may be live at the exchange. `order` is its handle; after the next
    login the session learns from the front whether the order arrived (the
    handle is then numbered and kept in step) or not (the handle is done,
    its `error` this exception, and leaves `trader.orders`; a wait on it
    raises it, and it comes alive again should the order reach the front
    later)."""

    def __init__(self, reason: int, order: OrderHandle | OrderState) -> None:
        super().__init__(reason, "insert_order")
        self._order = order


def _with_trade(state: OrderState, trade: Trade) -> None:
    # The owner's: a trade of the order (its list made with its first: one step).
    trades = state._trades
    if trades:
        trades.append(trade)
    else:
        state._trades = [trade]


def _state_of(order: OrderHandle | OrderState) -> OrderState:
    # The book's entry of an order given by its handle or its state.
    return order._state if order.__class__ is OrderHandle else order  # type: ignore[return-value]


def _detached(error: BaseException) -> BaseException:
    """A copy of an exception, without its traceback, cause and context."""
    kept = error.__class__.__new__(error.__class__)
    kept.args = error.args
    kept.__dict__.update(getattr(error, "__dict__", {}))
    return kept


class OrderState:
    """An order as the book keeps it: what the session sent and the front
    told of it, moved by the session's owner alone. The book's tables and
    the session's own work hold these; the program holds an OrderHandle
    over one (`handle()`), which keeps the session alive. Nothing of the
    session holds a handle: a session the program lets go is freed when its
    last reference goes, whatever orders it has, and a handle the program
    keeps keeps its session open."""

    # Slots, and the sets and lists of returns made on first use: a state
    # is made for every order, on the order's own path before its send.
    __slots__ = ("_book", "_handle", "_key", "_request_id", "_sys_id", "_sent", "_sent_record", "_last", "_trades",
                 "_error", "_answered", "_login", "_booked", "_seen", "_handed", "_handed_progress", "_async_waiters")

    def __init__(self, book: OrderBook, key: tuple[int, int, int], handle: OrderHandle | None = None) -> None:
        self._book = book.itself         # the book, weakly (it holds the state)
        # Its handle, weakly (handle()): the one it is made with, if any.
        self._handle: weakref.ref[OrderHandle] | None = None if handle is None else weakref.ref(handle)
        self._key = key                  # (FrontID, SessionID, OrderRef)
        self._request_id = 0
        self._sys_id = ""
        self._sent: Any = None           # the request's structure, owned by the state
        self._sent_record: InputOrder | None = None
        self._last: Order | None = None
        self._trades: list[Trade] | tuple[()] = ()   # (a list made with the first)
        self._error: BaseException | None = None
        self._answered = False           # the front's answer (or an error return) came
        self._login = -1                 # the session's login it was sent after (-1: not sent by it)
        self._booked: Any = None         # the login it went out under
        self._seen: set[tuple[Any, ...]] | None = None      # states taken (made with the first)
        self._handed: set[tuple[Any, ...]] | None = None    # states handed to the program (order_returns)
        self._handed_progress: tuple[int, int, int] = (-1, 0, 0)
        # Its asyncio waiters (a list made with the first: _waiters()).
        self._async_waiters: list[tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]] | None = None

    def __repr__(self) -> str:
        return "<Order %s ref %d: %s, traded %d%s>" % (
            self._sys_id or "-", self._key[2], getattr(self.status, "name", self.status), self.traded,
            ", done" if self.done else "")

    def handle(self) -> OrderHandle:
        """The order's handle: the one the program holds, else a new one,
        published over the one gone in one step (on any thread: of the
        threads that make one at once, one alone publishes it, and the others
        take that one), so the program has one handle per order wherever it
        gets it."""
        ref = self._handle
        made: OrderHandle | None = None
        while True:
            handle = None if ref is None else ref()
            if handle is not None:
                return handle
            if made is None:
                made = OrderHandle._of(self)
            if _publish(self, "_handle", ref, weakref.ref(made)):
                return made
            ref = self._handle

    def _waiters(self) -> list[tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]]:
        # The list an asyncio waiter lays itself in (made with the first,
        # published as the handle is; the owner takes it whole at a change).
        while True:
            waiters = self._async_waiters
            if waiters is not None:
                return waiters
            made: list[tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]] = []
            if _publish(self, "_async_waiters", None, made):
                return made

    @property
    def request_id(self) -> int:
        return self._request_id

    @property
    def status(self) -> OrderStatus | str | None:
        return None if self._last is None else self._last.OrderStatus

    @property
    def traded(self) -> int:
        by_returns = 0 if self._last is None else self._last.VolumeTraded
        return max(by_returns, sum(trade.Volume for trade in self._trades))

    @property
    def done(self) -> bool:
        return self._error is not None or self.status in FINISHED

    @property
    def _heard(self) -> bool:
        # Whether the front has told of the order: its answer, or a return.
        return self._answered or self._last is not None

    def _take(self, order: Order, signature: tuple[Any, ...], progress: tuple[int, int, int]) -> bool:
        # The owner's: takes an order record (its signature and
        # progress given) unless it tells nothing new (a state already seen,
        # or one behind the last); False for such a replay.
        seen = self._seen
        if seen is None:
            self._seen = {signature}
        elif signature in seen:
            return False
        else:
            seen.add(signature)
        if self._last is not None and progress < progress_of(self._last):
            return False
        self._last = order
        return True

    def _hand(self, signature: tuple[Any, ...], progress: tuple[int, int, int]) -> bool:
        # The owner's: whether the program is to be handed this
        # state (one it was not handed, not behind the last it was handed).
        handed = self._handed
        if handed is None:
            self._handed = handed = set()
        elif signature in handed or progress < self._handed_progress:
            return False
        handed.add(signature)
        self._handed_progress = progress
        return True

    def _changed(self) -> None:
        # The owner: wakes every asyncio waiter (the list taken whole first:
        # one put there meanwhile is in the old one, woken here, or sees the
        # change).
        waiters = self._async_waiters
        if not waiters:
            return
        self._async_waiters = None
        settle_all_soon(waiters)


class OrderHandle:
    """An order sent by this session or seen in its returns, kept in step by
    the order and trade returns (on the API's thread). Read-only to the
    program: the session alone moves it. A handle the program holds keeps
    its session open and working (the same handle wherever the program gets
    the order: `trader.orders`, `trader.order(sys_id)`, an insert's return,
    an event's record, an exception's `order`).

    status: the last status (OrderStatus, or the raw code; None before any
    return); traded: the volume traded; trades: its trade records; last: its
    last order record; sys_id: the front's OrderSysID once known; accepted,
    rejected, done; error: the exception that ended it without the front
    taking it (OrderRejected; OrderTimeout or OrderConnectionLost for an
    order settled as not found)."""

    # The order's state (the book's), and its book and session, which the
    # handle keeps (the session None for a handle made after its session
    # was freed: an exception's, kept longer than the session).
    __slots__ = ("_state", "_book", "_session", "__weakref__")
    _state: OrderState
    _book: OrderBook | None
    _session: Owner | None

    def __init__(self, book: OrderBook, key: tuple[int, int, int]) -> None:
        # A new order of the book's session: its handle, and the state in it.
        self._state = OrderState(book, key, self)
        self._book, self._session = book, book._session()

    @staticmethod
    def _of(state: OrderState) -> OrderHandle:
        # A new handle of an order's state (OrderState.handle()).
        handle: OrderHandle = _new_handle(OrderHandle)
        book = handle._book = state._book()
        handle._session = None if book is None else book._session()
        handle._state = state
        return handle

    def __repr__(self) -> str:
        return repr(self._state)

    def __eq__(self, other: object) -> bool:
        # A handle is its order's: equal to its state, as the book keeps it.
        return self is other or self._state is other or \
            (other.__class__ is OrderHandle and other._state is self._state)

    def __hash__(self) -> int:
        return hash(self._state)

    @property
    def key(self) -> tuple[int, int, int]:
        """The order's (FrontID, SessionID, OrderRef)."""
        return self._state._key

    @property
    def request_id(self) -> int:
        """The request id of its insert (0 for an order seen only in the returns)."""
        return self._state._request_id

    @property
    def sys_id(self) -> str:
        """The front's OrderSysID ("" until known)."""
        return self._state._sys_id

    @property
    def last(self) -> Order | None:
        """Its last order record (None before any)."""
        return self._state._last

    @property
    def trades(self) -> list[Trade]:
        """Its trades (Trade), in the order they came (a copy)."""
        return list(self._state._trades)

    @property
    def error(self) -> BaseException | None:
        """The exception that ended it without the front taking it (None
        otherwise): OrderRejected; OrderTimeout or OrderConnectionLost when
        it was settled as not found."""
        return self._state._error

    @property
    def sent(self) -> InputOrder | None:
        """The order as this session sent it (None for an order seen only in
        the returns)."""
        state = self._state
        if state._sent_record is None and state._sent is not None:
            state._sent_record = KINDS.copier("CVeloZephInputOrderField")(state._sent)
        return state._sent_record

    @property
    def order_ref(self) -> int:
        """The order's OrderRef (its key's last part)."""
        return self._state._key[2]

    @property
    def status(self) -> OrderStatus | str | None:
        """The last status: an OrderStatus, the raw code, or None before any return."""
        last = self._state._last
        return None if last is None else last.OrderStatus

    @property
    def traded(self) -> int:
        """The volume traded, by the returns or the trades, whichever tells more."""
        return self._state.traded

    @property
    def rejected(self) -> bool:
        """Whether the front refused the order (an error answer or the status Rejected)."""
        return isinstance(self._state._error, RequestError) or self.status == OrderStatus.Rejected

    @property
    def accepted(self) -> bool:
        """Whether the exchange took the order (accepted, traded or cancelled since)."""
        return self.status in ACCEPTED

    @property
    def done(self) -> bool:
        """Whether the order is over: all traded, cancelled, rejected, or ended by an error."""
        return self._state._error is not None or self.status in FINISHED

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
        error = self._state._error
        if error is not None and not isinstance(error, RequestError):
            raise error   # not found (never arrived, or lost at a drop)
        if self.reached(until) or until in ("done", "rejected"):
            return self
        if self.rejected:
            raise OrderRejected(getattr(error, "code", 0), getattr(error, "text", "the order was rejected"), self)
        return self  # done in another state than the one awaited: the caller reads status

    @staticmethod
    def _until(until: Any) -> None:
        if isinstance(until, OrderStatus) or (type(until) is str and (until in _UNTIL or until in _STATUS_CODES)):
            return
        raise ValueError("wait takes one of %s, an OrderStatus or its code, not %r" % (", ".join(_UNTIL), until))

    def _timed_out(self, until: Any, timeout: float | None) -> TimeoutError:
        state = self._state
        return TimedOut("order %s did not reach %s within %s s (status %s)" % (
            state._sys_id or state._key[2], until, timeout, self.status))

    def _lost(self, book: OrderBook) -> ConnectionLost:
        state = self._state
        return ConnectionLost(book.drop_reason, "wait on order %s" % (state._sys_id or state._key[2]))

    def _without_session(self, until: Until | OrderStatus | str) -> OrderHandle:
        # A wait on a handle made once its session had been freed (of an
        # exception kept longer): its outcome, or SessionClosed.
        if self.reached(until) or self.done:
            return self._outcome(until)
        raise SessionClosed("the session was closed")

    def wait(self, until: Until | OrderStatus | str = "done", timeout: float | None = None) -> OrderHandle:
        """Waits until the order has reached `until` or is done (blocking),
        without limit when timeout is None. OrderRejected when it was rejected
        while another state was awaited; ConnectionLost when the connection
        to the front drops meanwhile (the handle goes on in step after the
        next login); TimeoutError after `timeout` seconds; ValueError at once
        for a state that is none of these, or a time-out that is NaN or
        negative; the handle's `error` (OrderTimeout, OrderConnectionLost)
        when the order was settled as not found, whatever `until` is."""
        refuse_in_running_loop("OrderHandle.wait")
        self._until(until)
        timeout = check_timeout(timeout, "OrderHandle.wait")
        refuse_inside("OrderHandle.wait")   # on a session's own thread, whose changes it would wait for
        book, session = self._book, self._session
        if book is None or session is None:
            return self._without_session(until)
        if getattr(session, "_parents", False):
            raise parents_error("OrderHandle.wait")
        deadline = None if timeout is None else time.monotonic() + timeout
        drops = book.drops
        while True:
            # The token is laid down first, then the book looked at: a change
            # made meanwhile is seen here, or releases the token (the owner
            # changes, then wakes). No lock of the owner's is taken.
            token = book.token()
            if self.reached(until) or self.done:
                book.take_back(token)
                break
            if session.closed:
                book.take_back(token)
                raise SessionClosed("the session was closed")
            if book.drops != drops:
                book.take_back(token)
                raise self._lost(book)
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                book.take_back(token)
                raise self._timed_out(until, timeout)
            book.sleep(token, left)
        return self._outcome(until)

    async def wait_async(self, until: Until | OrderStatus | str = "done",
                         timeout: float | None = None) -> OrderHandle:
        """The asyncio form of wait()."""
        self._until(until)
        timeout = check_timeout(timeout, "OrderHandle.wait_async")
        book, session = self._book, self._session
        if book is None or session is None:
            return self._without_session(until)
        if getattr(session, "_parents", False):
            raise parents_error("OrderHandle.wait_async")
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        drops = book.drops
        state = self._state
        while True:
            future: asyncio.Future[None] = loop.create_future()
            waiters = state._waiters()
            waiters.append((loop, future))   # first, as wait() lays its token
            if state._async_waiters is not waiters:
                # The owner took the list between the look and the laying
                # (its change woke what the list held then, or will): a
                # list taken hears of no later change, so lay it again.
                continue
            if self.reached(until) or self.done:
                self._forget(loop, future)
                break
            if session.closed:
                self._forget(loop, future)
                raise SessionClosed("the session was closed")
            if book.drops != drops:
                self._forget(loop, future)
                raise self._lost(book)
            left = None if deadline is None else deadline - loop.time()
            try:
                if left is not None and left <= 0:
                    raise self._timed_out(until, timeout)
                await wait_on(future, left)
            finally:
                self._forget(loop, future)
        return self._outcome(until)

    def _forget(self, loop: asyncio.AbstractEventLoop, future: asyncio.Future[None]) -> None:
        # An asyncio waiter gone (woken, cancelled, or closed): one step.
        waiters = self._state._async_waiters
        if waiters is not None:
            take_back(waiters, (loop, future))

    def _owner(self, what: str) -> Owner:
        # The session, for a request of the handle's.
        if self._session is None:
            raise SessionClosed("%s: the session is closed" % what)
        return self._session

    def cancel(self, timeout: float | None = None) -> InputOrderAction | None:
        """Same as session.cancel_order(self)."""
        return self._owner("cancel_order").cancel_order(self, timeout=timeout)

    async def cancel_async(self, timeout: float | None = None) -> InputOrderAction | None:
        """Same as await session.cancel_order_async(self)."""
        return await self._owner("cancel_order_async").cancel_order_async(self, timeout=timeout)


_new_handle = object.__new__


class _Earlier:
    """What an earlier session on the same flows was handed (the journal's
    look-ups, read only): its trades, and the newest state of each order,
    but those of the orders taken since (`taken`)."""

    __slots__ = ("trades", "states", "taken")

    def __init__(self) -> None:
        self.trades: AbstractSet[TradeKey] = frozenset()
        self.states: Mapping[str, Signature] = {}
        self.taken: set[str] = set()


class OrderBook:
    """The day's orders and trades of one session (see the module's text).

    `session`: its owner (the handles' cancel and whether it is closed),
    which the book holds weakly (the session holds the book) and each
    handle the program holds strongly; `order_returns`, `trade_returns`,
    `replayed`: where the program is handed what is new (and what is not);
    `log`: where each order's life is told; `found(state)`: called (by the
    owner) with the order's state (OrderState: `handle()` is its handle)
    when an order settled as not found reaches the front after all;
    `handing(states,
    trades)`: called (by the owner) with the order states and trades
    that a day's query after a login again is about to hand the program,
    before they are handed."""

    def __init__(self, session: Owner, order_returns: Stream[Order], trade_returns: Stream[Trade],
                 replayed: Stream[Order | Trade], log: logging.Logger,
                 found: Callable[[OrderState], None] | None = None,
                 handing: Callable[[list[Order], list[Trade]], None] | None = None) -> None:
        # (Fewer than thirty attributes: CPython keeps an instance's
        # attributes inline, and its method calls on the fast road, only
        # while its class's instances share fewer names than that.)
        self._session = weakref.ref(session)
        self.itself = weakref.ref(self)            # what its orders' states hold of it
        self.order_returns, self.trade_returns, self.replayed = order_returns, trade_returns, replayed
        self.log = log
        self._found = found
        self._handing = handing
        self.tokens: list[Any] = []                # the sleepers' tokens, released by a change
        self.handles: dict[OrderState, None] = {}  # the book, in the order learnt
        self.by_key: dict[tuple[int, int, int], OrderState] = {}
        self.by_sys_id: dict[str, OrderState] = {}
        self.by_request: dict[int, OrderState] = {}
        self.early_trades: dict[str, list[Trade]] = {}
        self.in_doubt: set[OrderState] = set()    # sent on a connection that dropped before the answer
        self.deferred: set[OrderState] = set()    # missed by their last settling query while the day was queried
        self.not_found: dict[tuple[int, int, int], OrderState] = {}   # settled as not found
        self.catching_up = 0                       # queries of the day under way (a drop may start another)
        self.trades: list[Trade] = []
        self.trade_keys: set[TradeKey] = set()     # held in trades
        self.handed_trades: set[TradeKey] = set()  # handed on trade_returns
        self.earlier = _Earlier()                  # what an earlier session on the same flows was handed
        self.drops = 0
        self.drop_reason = 0
        self.logins = 0                            # logins so far (an order sent since the last one is its own)
        self.own: tuple[int, int] | None = None    # the session's (FrontID, SessionID) at its last login
        # The login orders are booked under now: `own` of the last login, a
        # new object at each, None from a drop to the next login.
        self.current: tuple[int, int] | None = None
        self.merged = False                        # a query of the day merged
        # Told each ref of the session's own that the front has (the next
        # order's ref goes above it): the session's owner.
        self.refs_above: Callable[[int], None] = _no_refs

    @property
    def session(self) -> Owner | None:
        """The book's session (None once it has been freed)."""
        return self._session()

    # ------------------------------------------------------------ waiting

    @property
    def sleepers(self) -> int:
        """The threads asleep on a change of the book."""
        return len(self.tokens)

    def token(self) -> Any:
        """A token laid down (one step) for the next change of the book to
        release; look at the book after laying it, then `sleep` on it."""
        token = new_token()
        self.tokens.append(token)
        return token

    def take_back(self, token: Any) -> None:
        """A token not slept on (one step; gone already when a change released it)."""
        take_back(self.tokens, token)

    def sleep(self, token: Any, timeout: float | None) -> None:
        """Waits until a change of the book releases the token, or `timeout`
        seconds (None: no limit). A token left behind by an exception (a
        signal handler's) is released by the next change."""
        if not sleep(token, timeout):
            take_back(self.tokens, token)

    def _wake(self) -> None:
        # Wakes the threads that wait for a change of the book, when any
        # waits (most changes find none).
        tokens = self.tokens
        if tokens:
            # Swapped first: a token laid down meanwhile is in the old list,
            # released here, or its waiter sees the change.
            self.tokens = []
            wake_all(tokens)

    # ------------------------------------------------------------ the session's doings

    def logged_in(self, front_id: int, session_id: int, max_order_ref: int) -> None:
        """A login: the session's key and the refs the front has seen; the
        day is queried now (until caught_up or catch_up_failed)."""
        self.own = self.current = (front_id, session_id)
        self.refs_above(max_order_ref)
        self.logins += 1
        self.catching_up += 1

    def handed_before(self, states: Mapping[str, Signature], trades: AbstractSet[TradeKey]) -> None:
        """What an earlier session with the same flows was handed from its
        day's queries, which the flows may bring again: those trades, and
        those order states (the newest, by OrderSysID) and every state behind
        them, are no news to the program (they go on `replayed`). Both are
        kept as they are, and only read."""
        self._handed_before(states, trades)

    def _handed_before(self, states: Mapping[str, Signature], trades: AbstractSet[TradeKey]) -> None:
        # Kept as they are (the journal's look-ups: nothing is copied); the
        # orders known already take their states now.
        earlier = self.earlier
        earlier.trades, earlier.states = trades, states
        for sys_id, handle in list(self.by_sys_id.items()):
            state = states.get(sys_id)
            if state is not None:
                earlier.taken.add(sys_id)
                self._handed_already(handle, state)

    def booked(self, handle: OrderState, request_id: int, ref: int, login: Any, code: int) -> None:
        """An insert as the owner's step left it: sent under `login` with
        its ref and request id when the API took it (code 0): in the book by
        its key and request, among the day's orders. Refused: nothing (its
        handle stays the program's, on the exception)."""
        if code != 0:
            return
        handle._key = key = (login[0], login[1], ref)
        handle._login, handle._booked = self.logins, login
        handle._request_id = request_id
        self.by_key[key] = handle
        self.by_request[request_id] = handle
        self.handles[handle] = None
        if self.log.isEnabledFor(logging.INFO):
            sent = handle._sent
            self.log.info("order ref %d sent (request %d): %s direction %s, %d at %s", ref, request_id,
                          sent.SecurityID, sent.Direction, sent.VolumeTotalOriginal, sent.LimitPrice)

    def joined(self, order: OrderHandle | OrderState) -> bool:
        """Whether the order is among the day's orders (its send done, or
        told by the front)."""
        return _state_of(order) in self.handles

    def _join(self, handle: OrderState) -> None:
        # A handle of the session's own joins the day's orders (one step),
        # unless it left the book (refused, or settled as not found).
        if handle not in self.handles and self.by_key.get(handle._key) is handle:   # (_joinable)
            self.handles[handle] = None

    def _joinable(self, handle: OrderState) -> bool:
        # A handle of the session's own still in the book (not refused, not
        # settled as not found) that has not joined the day's orders yet.
        return handle not in self.handles and self.by_key.get(handle._key) is handle

    def disconnected(self, reason: int) -> None:
        """A drop: every insert not yet heard of is left to the next login,
        those whose send is under way too (the drop may come between the
        send and its record)."""
        self._disconnected(reason)

    def _disconnected(self, reason: int) -> None:
        self.drops += 1
        self.drop_reason = reason
        self.current = None
        self.deferred.clear()
        for handle in self.handles:
            self._in_flight(handle)
            handle._changed()
        for handle in self.by_request.values():
            if self._joinable(handle):
                self._in_flight(handle)
        self._wake()

    def _in_flight(self, handle: OrderState) -> None:
        # An order of the session's own not heard of at a drop.
        if handle._sent is not None and not handle._heard and handle not in self.in_doubt:
            self.log.info("order ref %d in flight when the connection dropped: the next login "
                          "tells whether it arrived", handle._key[2])
            self.in_doubt.add(handle)

    def closed(self) -> None:
        """The session closed: every waiter wakes (and finds it closed)."""
        self._closed()

    def _closed(self) -> None:
        for handle in self.handles:
            handle._changed()
        self._wake()

    # ------------------------------------------------------------ what the front tells

    def order_return(self, order: Order) -> None:
        """An order return (taken at once, whatever is being queried)."""
        self._take_order(order)

    def trade_return(self, trade: Trade) -> None:
        """A trade return (taken at once, whatever is being queried)."""
        self._take_trade(trade)

    def answered(self, order: OrderHandle | OrderState, result: Any, error: BaseException | None) -> None:
        """The front's answer to an insert (on time or late), or the call's
        end without one (a drop, a time-out, the close: nothing to take)."""
        if error is not None and not isinstance(error, RequestError):
            return
        self._answered(_state_of(order), result, error)

    def answer(self, request_id: int, result: Any, error: RequestError | None) -> None:
        """The front's answer to the insert of a request id (on time or late:
        told before the insert's call ends, so that its handle is numbered
        before insert returns); nothing for a request of no insert's, or an
        insert answered already."""
        handle = self.by_request.get(request_id)
        if handle is not None and not handle._answered:
            self._answered(handle, result, error)

    def _answered(self, handle: OrderState, result: Any, error: RequestError | None) -> None:
        handle._answered = True
        self.in_doubt.discard(handle)
        self.deferred.discard(handle)
        if isinstance(error, RequestError):
            self.log.info("order ref %d refused: %d %s", handle._key[2], error.code, error.text)
            if self.not_found.get(handle._key) is handle:
                del self.not_found[handle._key]
                handle._error = None
            if handle._error is None:
                handle._error = OrderRejected(error.code, error.text, handle, "insert_order")
            if handle._last is None:
                self._forget(handle)
        elif result is not None and result.OrderSysID:
            sys_id = result.OrderSysID
            if self.log.isEnabledFor(logging.INFO):
                self.log.info("order ref %d answered: number %s", handle._key[2], sys_id)
            if self.not_found.get(handle._key) is handle:
                self._revive(handle, sys_id)
            if handle not in self.handles and self.by_key.get(handle._key) is handle:   # (_join)
                self.handles[handle] = None
            if handle._sys_id and handle._sys_id != sys_id:
                self._reclaim(handle, sys_id)
            self._number(handle, sys_id)
        handle._changed()
        self._wake()

    def error_return(self, request_id: int, code: int, text: str) -> None:
        """An order refused after the front's answer, or instead of it."""
        handle = self.by_request.get(request_id)
        if handle is not None and code and (handle._error is None or self.not_found.get(handle._key) is handle):
            # As a refusing answer: no longer "not found" (no cancel by
            # its key), and out of the day's orders unless the front
            # numbered it or told a state of it.
            if self.not_found.get(handle._key) is handle:
                del self.not_found[handle._key]
            handle._error = OrderRejected(code, text, handle)
            handle._answered = True
            if handle._last is None and not handle._sys_id:
                self._forget(handle)
            self.deferred.discard(handle)
            handle._changed()
        self._wake()

    def caught_up(self, orders: list[Order], trades: list[Trade]) -> None:
        """The day's orders and trades as a query after a login told them:
        a state newer than the handle's moves it on, a trade not yet held is
        added; an insert lost at a drop (or left to this query by its
        settling) that the front does not have is settled as not found (its
        handle done, out of `orders`). After a day merged before, what the
        program was not handed is handed over (on order_returns,
        trade_returns), `handing` told first; at the first, the flows say
        what is new to the program."""
        self._caught_up(orders, trades)

    def _caught_up(self, orders: list[Order], trades: list[Trade]) -> None:
        self.catching_up -= 1
        known, own = set(), set()
        states: list[Order] = []
        new_trades: list[Trade] = []
        again, self.merged = self.merged, True
        for order in orders:
            handle = self._handle_of(order)
            known.add(handle)
            if handle._login == self.logins and handle not in self.deferred:
                # Sent since this login: its own returns tell it, as new.
                own.add(order.OrderSysID)
                continue
            if self._take_new(handle, order, again):
                states.append(order)
        for trade in trades:
            key = trade_key(trade)
            if key not in self.trade_keys and trade.OrderSysID not in own:
                self._add_trade(key, trade)
                if again and key not in self.handed_trades and key not in self.earlier.trades:
                    # A trade made while the session was away, or one
                    # whose return the line took: new to the program.
                    self.handed_trades.add(key)
                    new_trades.append(trade)
        if (states or new_trades) and self._handing is not None:
            self._handing(states, new_trades)
        for order in states:
            self.order_returns.put(order)
        for trade in new_trades:
            self.trade_returns.put(trade)
        self.log.info("caught up: %d orders (%d new states), %d trades (%d new)",
                      len(orders), len(states), len(trades), len(new_trades))
        lost, self.in_doubt = self.in_doubt, set()
        missed, self.deferred = self.deferred, set()
        for handle in list(lost) + list(missed - lost):
            if handle in known or handle._heard:
                self._log_found(handle)
            elif handle in lost:
                self.log.info("order ref %d, in flight at the drop, is not among the front's orders: settled "
                              "as not found", handle._key[2])
                self._not_found(handle, OrderConnectionLost(self.drop_reason, handle))
            else:
                self._missed(handle, "nor among the day's orders")
        self._wake()

    def catch_up_failed(self) -> None:
        """A query of the day after a login ended without the day (the front
        refused it, a drop, the close). When no other is under way, the
        inserts whose settling was left to it are settled as not found (the
        queries of their code missed them); those lost at a drop wait for the
        next login's day."""
        self._catch_up_failed()

    def _catch_up_failed(self) -> None:
        self.catching_up -= 1
        if self.catching_up:
            return
        missed, self.deferred = self.deferred, set()
        for handle in missed:
            if not (handle.done or handle._heard):
                self._missed(handle, "asked twice; the day could not be queried")
        self._wake()

    # ------------------------------------------------------------ settling an insert without an answer

    def settled_or_in_doubt(self, order: OrderHandle | OrderState, drops: int) -> bool:
        """Whether settling has nothing left to do: the order is told (or
        done), or a drop since `drops` left it to the next login."""
        return self._settled_or_in_doubt(_state_of(order), drops)

    def _settled_or_in_doubt(self, handle: OrderState, drops: int) -> bool:
        if handle.done or handle._heard:
            return True
        if self.drops != drops:
            self.in_doubt.add(handle)
            return True
        return False

    def settle_rows(self, order: OrderHandle | OrderState, drops: int, rows: list[Order], last: bool) -> bool:
        """Settles an insert by the rows of the front's orders of its code:
        found among them (by its key), the handle takes the row; missed by
        the last query, the order is not found (unless told meanwhile, or
        the day is being queried: then that query settles it). Whether it is
        settled (False: missed by a query that is not the last)."""
        return self._settle_rows(_state_of(order), drops, rows, last)

    def _settle_rows(self, handle: OrderState, drops: int, rows: list[Order], last: bool) -> bool:
        if self._settled_or_in_doubt(handle, drops):
            return True
        for row in rows:
            if (row.FrontID, row.SessionID, row.OrderRef) == handle._key:
                if self._take_new(handle, row):
                    self.order_returns.put(row)
                self._wake()
                return True
        if not last:
            return False
        if self.catching_up:
            self.log.info("order ref %d is not among the front's orders of its code: the query of the day "
                          "under way settles it", handle._key[2])
            self.deferred.add(handle)
            return True
        self._missed(handle, "asked twice")
        self._wake()
        return True

    def not_found_now(self, order: OrderHandle | OrderState) -> bool:
        """Whether the order is settled as not found (and has not come alive since)."""
        state = _state_of(order)
        return self.not_found.get(state._key) is state

    # ------------------------------------------------------------ reading

    # On any thread (see the module's text): each table read in one step of
    # C; a handle is one made once per order (OrderState.handle).

    def orders(self) -> list[OrderHandle]:
        """The handles of the day's orders, in the order learnt."""
        return [state.handle() for state in list(self.handles)]

    def day_trades(self) -> list[Trade]:
        """The day's trades, each once."""
        return list(self.trades)

    def order(self, sys_id: str) -> OrderHandle | None:
        """The handle of an OrderSysID, when known."""
        state = self.by_sys_id.get(sys_id)
        return None if state is None else state.handle()

    # ------------------------------------------------------------ the rules

    def _take_order(self, order: Order) -> None:
        # The streams' order is the returns'. The record is on its stream
        # before its handle shows it: a program that sees the handle's new
        # state (woken or not) finds the record there.
        handle = self._handle_of(order)
        found = self._numbered(handle, order)
        signature, progress = signature_of(order), progress_of(order)
        new = handle._hand(signature, progress)
        (self.order_returns if new else self.replayed).put(order)
        self._apply(handle, order, signature, progress, new)
        if found:
            self._log_found(handle)
        self._wake()

    def _take_trade(self, trade: Trade) -> None:
        # On its stream first, as an order's record.
        key = trade_key(trade)
        # (An order this session sent is none of an earlier session's: its
        # trades are not looked up in what they were handed.)
        own = self.by_sys_id.get(trade.OrderSysID)
        new = key not in self.handed_trades and (own is not None and own._sent is not None or
                                                 key not in self.earlier.trades)
        if new:
            self.handed_trades.add(key)
        (self.trade_returns if new else self.replayed).put(trade)
        if key not in self.trade_keys:
            self._add_trade(key, trade)
        self._wake()

    def _handle_of(self, order: Order) -> OrderState:
        # The handle of an order record, made when new. The front's number
        # tells an order; (FrontID, SessionID, OrderRef) only until it is
        # known: a front that hands a session number out again gives another
        # order the same key.
        key = (order.FrontID, order.SessionID, order.OrderRef)
        if self.own == key[:2]:
            self.refs_above(order.OrderRef)   # the session's own refs stay unique
        sys_id = order.OrderSysID
        if sys_id:
            handle = self.by_sys_id.get(sys_id)
            if handle is not None:
                return handle
        handle = self.by_key.get(key)
        if handle is not None and handle not in self.handles:
            self.handles[handle] = None   # an insert of the session's own, told before its send was done
        if handle is not None and sys_id and handle._sys_id and handle._sys_id != sys_id:
            self.log.warning("order %s has the key (front %d, session %d, ref %d) of order %s: another order",
                             sys_id, key[0], key[1], key[2], handle._sys_id)
            handle = OrderState(self, key)
            self.handles[handle] = None
            return handle
        if handle is None:
            lost = self.not_found.get(key)
            if lost is not None:
                self._revive(lost, sys_id)
                return lost
            handle = self.by_key[key] = OrderState(self, key)
            self.handles[handle] = None
        return handle

    def _take_new(self, handle: OrderState, order: Order, hand: bool = True) -> bool:
        # The handle takes an order record; whether the program is to be
        # handed it as new (on order_returns: the caller puts it there).
        found = self._numbered(handle, order)
        signature, progress = signature_of(order), progress_of(order)
        new = hand and handle._hand(signature, progress)
        self._apply(handle, order, signature, progress, new)
        if found:
            self._log_found(handle)
        return new

    def _numbered(self, handle: OrderState, order: Order) -> bool:
        # The front's number of the order, before its state is judged (what
        # an earlier session was handed of it comes with the number): whether
        # it was an insert in doubt since a drop (to be told once its state is
        # taken).
        sys_id = order.OrderSysID
        return bool(sys_id) and sys_id != handle._sys_id and self._number(handle, sys_id, False)

    def _apply(self, handle: OrderState, order: Order, signature: Signature, progress: tuple[int, int, int],
               new: bool) -> None:
        # The handle takes an order record (numbered, its hand-over to the
        # program decided).
        handle._take(order, signature, progress)
        handle._changed()
        if new and order.OrderStatus in FINISHED:
            self._log_end(order)

    def _log_end(self, order: Order) -> None:
        status = order.OrderStatus
        if status in _CANCELLED:
            self.log.info("order %s cancelled: %d cancelled, %d traded", order.OrderSysID,
                          order.VolumeCanceled, order.VolumeTraded)
        elif status == OrderStatus.Rejected:
            self.log.info("order %s (ref %d) rejected: %s", order.OrderSysID, order.OrderRef, order.StatusMsg)
        else:
            self.log.info("order %s done: all traded (%d)", order.OrderSysID, order.VolumeTraded)

    def _add_trade(self, key: TradeKey, trade: Trade) -> None:
        self.trade_keys.add(key)
        self.trades.append(trade)
        self.log.info("order %s filled %d at %s (trade %s)", trade.OrderSysID, trade.Volume, trade.Price,
                      trade.TradeID)
        handle = self.by_sys_id.get(trade.OrderSysID)
        if handle is None:
            self.early_trades.setdefault(trade.OrderSysID, []).append(trade)
        else:
            _with_trade(handle, trade)
            handle._changed()

    def _forget(self, handle: OrderState) -> None:
        # An order the front never took leaves the book.
        if self.by_key.get(handle._key) is handle:
            del self.by_key[handle._key]
        self.handles.pop(handle, None)
        self.by_request.pop(handle._request_id, None)
        self.in_doubt.discard(handle)
        self.deferred.discard(handle)

    def _not_found(self, handle: OrderState, error: BaseException) -> None:
        # An insert settled as not found: done and out of the book, but kept
        # by its key and request, so that its order, should it reach the
        # front later, comes to this handle.
        handle._error = error
        self._forget(handle)
        self.by_request[handle._request_id] = handle
        self.not_found[handle._key] = handle
        handle._changed()

    def _missed(self, handle: OrderState, how: str) -> None:
        # An insert without an answer that the queries of its code missed:
        # not found, in the front's word at this moment.
        self.log.info("order ref %d: no answer came, and it is not among the front's orders of its code (%s): "
                      "settled as not found", handle._key[2], how)
        self._not_found(handle, OrderTimeout("order ref %d: %s" % (handle._key[2], NOT_FOUND), handle))

    def _log_found(self, handle: OrderState) -> None:
        # An insert in flight at a drop that the front has: its number and state.
        last = handle._last
        self.log.info("order ref %d, in flight at the drop, reached the front: number %s, %s", handle._key[2],
                      handle._sys_id or "not told yet",
                      "answered" if last is None else "%s, traded %d" % (
                          getattr(last.OrderStatus, "name", last.OrderStatus), handle.traded))

    def _handed_already(self, handle: OrderState, state: Signature) -> None:
        # A state an earlier session with the same flows was handed: it, and
        # every state behind it, is no news.
        handed = handle._handed
        if handed is None:
            handle._handed = handed = set()
        handed.add(state)
        handle._handed_progress = max(handle._handed_progress, progress_of_state(state))

    def _revive(self, handle: OrderState, sys_id: str) -> None:
        # An order settled as not found reached the front after all: its
        # handle is live again.
        del self.not_found[handle._key]
        self.log.warning("order ref %d, settled as not found, reached the front after all%s: its handle is "
                         "live again", handle._key[2], " (number %s)" % sys_id if sys_id else "")
        handle._error = None
        self.by_key.setdefault(handle._key, handle)
        self.handles[handle] = None
        handle._changed()
        if self._found is not None:
            self._found(handle)

    def _number(self, handle: OrderState, sys_id: str, tell: bool = True) -> bool:
        # The front's number of an order, and the trades that came for it
        # before it was known. A handle keeps its first number. Whether it
        # was an insert in doubt since a drop (told on the log here, or by
        # the caller once its state is taken: `tell`).
        if handle._sys_id == sys_id:
            return False
        if handle._sys_id:
            self.log.warning("order %s (ref %d) was told the number %s too: kept as %s", handle._sys_id,
                             handle._key[2], sys_id, handle._sys_id)
            return False
        handle._sys_id = sys_id
        self.by_sys_id.setdefault(sys_id, handle)
        found = handle in self.in_doubt
        if found:
            self.in_doubt.discard(handle)
            if tell:
                self._log_found(handle)
        self.deferred.discard(handle)
        earlier = self.earlier
        if handle._sent is None and sys_id not in earlier.taken:   # (one this session sent: no earlier one's)
            state = earlier.states.get(sys_id)
            if state is not None:
                earlier.taken.add(sys_id)
                self._handed_already(handle, state)
        for trade in self.early_trades.pop(sys_id, ()):
            _with_trade(handle, trade)
        return found

    def _reclaim(self, handle: OrderState, sys_id: str) -> None:
        # The insert's answer numbers the handle's order `sys_id`, but the
        # returns of another order with the same key (a front that handed
        # the session number out again) came first and took the handle. That
        # order gets a handle of its own; this one takes what its own order's
        # returns brought (on a handle of their own meanwhile), or starts
        # afresh.
        self.log.warning("order ref %d is %s by its answer, not %s: that is another order with the same key",
                         handle._key[2], sys_id, handle._sys_id)
        moved = ("_last", "_trades", "_seen", "_handed", "_handed_progress")
        other = OrderState(self, handle._key)
        other._sys_id = handle._sys_id
        for name in moved:
            setattr(other, name, getattr(handle, name))
        self.by_sys_id[other._sys_id] = other
        own = self.by_sys_id.pop(sys_id, None)
        fresh = OrderState(self, handle._key) if own is None else own
        for name in moved:
            setattr(handle, name, getattr(fresh, name))
        # The day's orders change in one step (a reader takes no lock).
        self.handles = {**{kept: None for kept in self.handles if kept is not own}, other: None}
        handle._sys_id = ""
        other._changed()
