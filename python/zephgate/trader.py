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
(and of a structure the program made whose InvestorID is empty). A
structure the program made is sent as the request's own copy, taken before
it is checked: what another thread sets on the program's own meanwhile never
goes out unchecked.

Every order the session sends has an OrderRef of the session's own, above
every ref the front has seen from the session (the login's MaxOrderRef, the
day's orders): `insert_order`, `order_insert(**members)` and
`order_insert(structure)` alike (a program's own OrderRef is refused, and
so is an OrderSysID, the front's number), and
each gets its handle in `orders` (order_insert returns the front's answer:
`trader.order(answer.OrderSysID)` is the handle). Once the front has
numbered an order, its OrderSysID is its identity: a return with the same
(FrontID, SessionID, OrderRef) and another number is another order (a front
that hands a session number out again), with a handle of its own.
`cancel_order` cancels the handle's own order: which order, and the action,
come from the handle alone (`order_action` is the raw request, which needs
its ActionFlag). A cancel that meets a fill is no error: a cancel of a
handle already done is not sent, and one the front refuses because the
order finished meanwhile returns once the order's final return has come;
both return None, the handle done in its final state. A handle settled as
not found is cancelled by its order's key (should the order have reached
the front meanwhile, it is cancelled; the front's "no such order" raises).

The session keeps the day's orders (`orders`, `order(sys_id)`) and trades
(`trades`), each once: at each login it queries them from the front (asked
again until answered with rows, whatever the query front does meanwhile:
silent, refusing, late) and merges them with what the flows bring, and
`connect` returns once it has, or raises TimedOut saying the day could not
be queried (never a session whose book misses the day); the returns are
taken as they come meanwhile, never held back behind the query.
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
was away) is handed over at once, and noted in the flow path's journal
(zephgate.journal) for a session that starts again on these flows before
they brought it. So a position kept from `trade_returns` holds every trade
once through any number of reconnections and restarts. Returns that
tell the program nothing new (the day replayed) come on `replayed`; the
other pushes (conditional and negotiated orders, transfers) on
`other_pushes` as (callback name, record). With resume="resume", what a
session had taken from the flows is not handed again to the next session
with the same flow path, whether its program read it or not (a program
killed before it read its last trades finds them in `trades` and its
orders' states in `orders`, which the next session queries at its login;
a fill made while no program ran is in `trades` and on `trade_returns`
both: the README's recipe counts each trade once by `trade_key`).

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
front meanwhile, the order is "not found": it most likely never arrived,
the handle is done, its `error` an OrderTimeout that says so, and it leaves
`orders` (a wait on it raises that error, whatever it waits for). Every
query of the session's own (these, and the day's at a login) is asked
again by the session until the query front answers it with rows
(zephgate.asking: no answer, an error answer and the API's refusal to send
it are "not known yet"): the handle ends once the query front answers again. After a drop, the front's
orders at the next login settle it the same way, with OrderConnectionLost
as its error (and so they settle an insert whose second query misses it
while the day is queried). Settling ends as soon as the front tells
of the order (its answer or a return). Should an order settled as not found
reach the front all the same, its returns go to the same handle, which
comes alive again (a WARNING, and an "order_found" event on `events`): one
handle per order, however late. Before sending such an order again, a
program asks the front (`query_order`) or gives it a while. The book's
rules are zephgate.orderbook's.

`connect` (and each login again) returns with the private and public flows
asked for: the first returns of an order sent right after it come at once.

The log (logger "zephgate.trader", INFO) tells each order's life: sent with
its ref, code, direction, volume and price, answered with its number,
refused, each fill with its volume and price, its end (all traded,
cancelled, rejected), an insert in flight at a drop and how the next login
settled it (its number and state when the front has it), an insert settled
as not found in the front's word at that moment (and, as a WARNING, one
that came alive again), each cancel sent, not sent (the order done, or
refused by the API: NotLoggedIn, RateLimited) or refused, each try of the
session's own queries (and why it was asked again), and the counts of each
catch-up; a late answer dropped is a DEBUG line.
Never a password.

Queries go over a connection of their own, to the query front beside the
trading front; the API tells a drop of the trading connection
(OnFrontDisconnected: every request in flight fails with ConnectionLost) but
not one of the query connection alone, which it makes again by itself: a
query of the program's in flight then ends with its time-out (the
session's own are asked again).
"""
from __future__ import annotations

import errno
import functools
import inspect
import logging
import os
import tempfile
import time
import weakref
from typing import TYPE_CHECKING, Any, Callable, Literal

import ordergate

from . import checks as _checks
from .client import (DEFAULT_CONNECT_TIMEOUT, DEFAULT_TIMEOUT, OTHER_PUSHES_KEPT, RATE_RETRY, REFUSALS,
                     _SENDS_ENDED, Call, ClientError, ConnectionLost, RateLimited, RequestError, RequestRefused,
                     SessionClosed, SessionEvent, TimedOut, check_settings, login_account, refuse_in_running_loop)
from . import ordergate_types as _types
from .ordergate_types import *  # noqa: F401,F403  (the records and code sets)
from .ordergate_types import (KINDS, AuthMode, Direction, LogInAccountType, ExchangeID, InputOrder, InputOrderAction,
                              LotType, ActionFlag, MarketStatus, Operway, Order, OrderPriceType, TimeCondition, Trade,
                              TradingNotice, TraderRequests, VolumeCondition)
from .asking import Ask, Asking
from .forking import parents_error
from .journal import JOURNAL_NAME, HandedJournal
from .operations import request_structure
from .orderbook import (ACCEPTED, FINISHED, OrderBook, OrderConnectionLost, OrderHandle, OrderRejected, OrderState,
                        OrderTimeout, Until, trade_key)
from .streams import Stream, _running_loop, blocking_refused, check_timeout
from .waits import pause
from .errors import FlowPathNotFound, FlowPathNotWritable, InsideSession
from .owner import Weakly, _owned as _inside, refuse_inside as _refuse_inside   # (_owned: the look, in C)

if TYPE_CHECKING:
    from typing import TypedDict, Unpack

    from .ordergate_types import _DirectionIn, _ExchangeIDIn, _InputOrderActionFields, _InputOrderFields, _OperwayIn

    class _CancelFields(TypedDict, total=False):
        # The members of a cancel that the program may give: which order and
        # what action come from the handle.
        OrderActionRef: int
        Operway: _OperwayIn
        SInfo: str
        IInfo: int

__all__ = ["Trader", "OrderHandle", "OrderRejected", "OrderTimeout", "OrderConnectionLost", "InsideSession", "Resume",
           "Until",
           "ACCEPTED", "FINISHED", "trade_key"]
__all__ += _types.__all__

Resume = Literal["restart", "resume", "quick"]
_RESUME = {"restart": ordergate.VELO_TERT_RESTART, "resume": ordergate.VELO_TERT_RESUME,
           "quick": ordergate.VELO_TERT_QUICK}
# The API takes a flow path of at most this many characters, with its final
# separator (a longer one it would silently replace with its default).
FLOW_PATH_LIMIT = 254

# The API's code of an order over the front's order rate (RateLimited).
_RATE_LIMITED = -2

# Seconds at least between the two queries that settle an insert without an
# answer (the second confirms a miss of the first).
SETTLE_GRACE = 0.5
# Seconds at most that a cancel the front refused waits for the order's
# final return (the order may have finished as the cancel went out).
CANCEL_GRACE = 1.0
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
# The members of an insert that are the session's (OrderRef) or the front's (OrderSysID).
_NOT_THE_PROGRAMS = {"OrderRef": "the session's own (each order gets a new one)",
                     "OrderSysID": "the front's own (its number of the order, told in the answer)"}


def _refuse_not_the_programs(fields: Any, request: str) -> None:
    # (An empty or blank InvestorID is the checks': zephgate.checks.NOT_BLANK.)
    for name, whose in _NOT_THE_PROGRAMS.items():
        if name in fields:
            raise TypeError("%s: %s is %s: do not give it" % (request, name, whose))


def _refuse_programs_refs(structure: Any) -> None:
    # order_insert's look at its copy of the program's structure.
    _refuse_not_the_programs({name: True for name in _NOT_THE_PROGRAMS if getattr(structure, name)}, "order_insert")


def _why_no_file(error: OSError) -> str:
    # Why a file could not be made in a folder that exists: the system's
    # words, but for the "no such file" of a folder whose files the system
    # makes itself (/proc, /sys), which would read as if the folder were missing.
    if error.errno == errno.ENOENT:
        return "the system makes no files there"
    return error.strerror or str(error)


class _OrderFound(SessionEvent):
    """The "order_found" event: its record is the order's handle, made when
    read (the event waits on the session's own stream, which holds the
    order's state: a handle keeps its session alive)."""

    __slots__ = ()

    @property
    def record(self) -> OrderHandle:
        state: OrderState = tuple.__getitem__(self, 2)
        return state.handle()

    def __repr__(self) -> str:
        return "SessionEvent" + SessionEvent.__repr__(self)[len(type(self).__name__):]


class _Ready(Call):
    """What connect waits for: the login, then the day's orders and trades.
    Once logged in, its time-out says that the day could not be queried,
    and what the query front did with each query (`lacking()`)."""

    __slots__ = ("lacking",)

    def __init__(self, name: str) -> None:
        super().__init__(name)
        self.lacking: Callable[[], str] | None = None

    def _timed_out(self, timeout: float | None) -> TimedOut:
        lacking = self.lacking
        if lacking is None:
            return super()._timed_out(timeout)
        return TimedOut("connect: logged in, but the day's orders and trades could not be queried within %s s "
                        "(%s)" % (timeout, lacking()))


class Trader(TraderRequests):
    """An order-entry session (see the module's text). Made by
    `Trader.connect(fronts, user=, password=, ...)` or
    `Trader.connect_async(...)`; the other settings:

    flow_path: folder of the flows' resume files (the working folder when
    None), which must exist and be writable; resume: how the private and
    public flows resume ("resume": after what the last session with this
    flow path handled today; "restart": the whole day again; "quick": from
    now on); investor: the InvestorID of orders and of every request that
    has one when the program gives none (the user by default; neither
    empty nor blank, and neither is the user: order entry logs in with an
    account);
    exchange: the ExchangeID of orders (Shanghai by default); timeout:
    seconds a request waits for its answer; connect_timeout: seconds connect
    waits for the login and the query of the day's orders and trades;
    wait_rate: wait out the front's order rate instead of raising
    RateLimited; login: more members of the login request.

    When connect returns, `orders` and `trades` hold the day as the front
    tells it (queried after the login and merged with what the flows bring,
    never twice); so after every login again."""

    login_defaults = {"LogInAccountType": LogInAccountType.UserID, "AuthMode": AuthMode.Password}
    account_needed = True   # the login's account is the orders' investor by default
    highest_front_port = 65534   # the API asks its query front at the port after the front's

    def __init__(self, fronts: str | list[str] | tuple[str, ...] = (), *,
                 name_servers: str | list[str] | tuple[str, ...] = (), user: str = "", password: str = "",
                 flow_path: str | None = None, resume: Resume = "resume", investor: str | None = None,
                 exchange: _ExchangeIDIn = ExchangeID.SSE, timeout: float = DEFAULT_TIMEOUT,
                 connect_timeout: float = DEFAULT_CONNECT_TIMEOUT, wait_rate: bool = False,
                 login: dict[str, Any] | None = None) -> None:
        # The settings this class uses before the session's own are checked
        # (Session.__init__ checks the rest).
        check_settings("Trader", user=user, flow_path=flow_path, investor=investor, login=login)
        # The account logged in with (neither empty nor blank) is the orders' investor by default.
        account = login_account("Trader", user, login, self.account_needed)
        if resume not in _RESUME:
            raise ValueError("resume is one of %s, not %r" % (", ".join(_RESUME), resume))
        self.flow_path, self.resume = flow_path, resume
        self.investor = account if investor is None else investor
        self.exchange = exchange
        # Checked now, as the values of every order will be.
        _checks.checks_of(KINDS).structure("CVeloZephInputOrderField").values(
            {"InvestorID": self.investor, "ExchangeID": exchange}, "Trader",
            {"InvestorID": ("user" if user else "login['LogInAccount']") if investor is None else "investor",
             "ExchangeID": "exchange"})   # the one given
        super().__init__(fronts, name_servers=name_servers, user=user, password=password, timeout=timeout,
                         connect_timeout=connect_timeout, wait_rate=wait_rate, login=login)
        self._ready: _Ready = _Ready(self._ready.name)
        # The members every request fills when the program gives none.
        self.request_defaults: dict[str, Any] = {"InvestorID": self.investor} if self.investor else {}
        self._order_returns: Stream[Order] = Stream("order returns")
        self._trade_returns: Stream[Trade] = Stream("trade returns")
        self._notices: Stream[TradingNotice] = Stream("trading notices")
        self._market_statuses: Stream[MarketStatus] = Stream("market statuses")
        self._replayed: Stream[Order | Trade] = Stream("replayed returns", "bounded", maxsize=OTHER_PUSHES_KEPT)
        self.streams.update({"OnRtnOrder": self._order_returns, "OnRtnTrade": self._trade_returns,
                             "OnRtnTradingNotice": self._notices, "OnRtnMarketStatus": self._market_statuses})
        # (Nothing of the session's own holds the session: its parts reach
        # it weakly, and the book keeps its orders' states, not the handles,
        # which hold the session. A session let go is freed at once.)
        self._book = OrderBook(self, self._order_returns, self._trade_returns, self._replayed, self.log,
                               Weakly(self._order_found), Weakly(self._handing))
        self._book.refs_above = self._owner.refs_above
        self._asking = Asking(self)
        self._journal: HandedJournal | None = None   # made with the API (its flow folder)
        self._order_checks = _checks.checks_of(KINDS).structure("CVeloZephInputOrderField")

    # ------------------------------------------------------------ documented attributes

    @property
    def events(self) -> Stream[SessionEvent]:
        """The session's events (SessionEvent): connected, disconnected,
        logged_in, login_timed_out, login_failed, caught_up (the day's
        orders and trades queried after a login and merged),
        catch_up_failed (that query ended by a drop or the close: the next
        login asks its own), order_found (an order settled as not found reached
        the front after all: `record` is its handle, live again), closed."""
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
        state of an order it was already handed (or one behind it), and
        trades it was already handed. They come after a reconnection, when
        the flows bring again what the program was handed before the drop or
        from the day's query at the login again, and whenever a flow brings
        a state twice. At a first login what the flows bring is new to the
        program (resume="restart": the whole day) and comes on
        order_returns and trade_returns, not here.
        The newest OTHER_PUSHES_KEPT (10,000) wait for the program; older
        ones are dropped and counted (`dropped`)."""
        return self._replayed

    @property
    def orders(self) -> list[OrderHandle]:
        """The handles of the day's orders (OrderHandle), in the order the
        session learnt of them: those the front took from this session, those
        of earlier sessions (queried at login, or brought by the flows), each
        once. An insert refused before it was sent, or by the front, leaves
        none (its handle is on the exception), and so does one settled as
        not found (until its order reaches the front after all)."""
        if self._parents:
            raise parents_error("orders")
        return self._book.orders()

    @property
    def trades(self) -> list[Trade]:
        """The day's trades (Trade), each once: queried at login and brought
        by the trade returns."""
        if self._parents:
            raise parents_error("trades")
        return self._book.day_trades()

    def order(self, sys_id: str) -> OrderHandle | None:
        """The order of an OrderSysID, when the session has seen it."""
        if self._parents:
            raise parents_error("order")
        return self._book.order(sys_id)

    @property
    def _sleepers(self) -> int:
        # Threads waiting on an order's change (the tests look).
        return self._book.sleepers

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
            raise FlowPathNotWritable("flow_path: the folder %r takes no new file (%s)"
                                      % (folder, _why_no_file(error))) from None
        return path

    def _create_api(self) -> Any:
        path = self._flow_folder()
        self._journal = HandedJournal(os.path.join(os.path.abspath(path or os.curdir), JOURNAL_NAME), self.user,
                                      self.log)
        self._journal.open()   # (the program's thread: a database made here imports an older file)
        api = ordergate.CVeloZephTraderApi.CreateZephTraderApi(path)
        api.SubscribePrivateTopic(_RESUME[self.resume])
        api.SubscribePublicTopic(_RESUME[self.resume])
        return api

    def _after_login(self, login: Any, again: bool) -> Call | None:
        # The day's orders and trades, queried beside the flows (asked again
        # until answered: connect waits for them); the returns are taken as
        # they come meanwhile. At the first login with resume="resume", what
        # an earlier session on these flows was handed from its day's queries
        # is no news (the flows may bring it again). API thread: the flows
        # bring nothing before this returns.
        caught_up = Call("query the day's orders and trades")
        journal = self._journal
        earlier = None if journal is None else journal.begin(login.TradingDay)
        if earlier is not None and not again and self.resume == "resume":
            self._book.handed_before(*earlier)
        self._book.logged_in(login.FrontID, login.SessionID, login.MaxOrderRef)
        asks = self._catch_up(caught_up, again)
        if not again:   # what connect waits for now: its time-out says what each query had
            asking = self._asking
            self._ready.lacking = lambda: "; ".join("%s: %s" % (ask.name, asking.lacking(ask))
                                                    for ask in asks if not ask.done) or "their end not merged yet"
        return caught_up

    # ------------------------------------------------------------ the login orders go out under

    def _first_OnRspUserLogin(self, login: Any, info: Any, _request_id: int) -> None:
        # The API's thread, before the login's answer is handed to the owner:
        # from now on orders go out under this login (their keys and refs).
        code = 0 if info is None else info.get("ErrorID", 0) if isinstance(info, dict) else info.ErrorID
        if login is not None and not code:
            self._owner.set_login((login.FrontID, login.SessionID), login.MaxOrderRef + 1)

    def _first_OnFrontDisconnected(self, _reason: int) -> None:
        # The API's thread, first: no order goes out until the next login.
        self._owner.set_login(None, 0)

    def _disconnected(self, reason: int) -> None:
        self._book.disconnected(reason)
        super()._disconnected(reason)
        self._asking.dropped(reason)

    def _handing(self, states: list[Order], trades: list[Trade]) -> None:
        # The owner's: what a day's query is about to hand the program, kept
        # for the next session on these flows first.
        if self._journal is not None:
            self._journal.add(states, trades)

    def _order_found(self, state: OrderState) -> None:
        # The owner's: an order settled as not found reached the front.
        self.events.put(_OrderFound("order_found", record=state, time=time.monotonic()))

    # ------------------------------------------------------------ in step with the front

    def _catch_up(self, caught_up: Call, again: bool) -> list[Ask]:
        # The day's orders and trades, asked together (the query front
        # answers in order), each asked again until answered with rows
        # (a refusal of the query front or of the API is "not known yet",
        # as silence is); merged once both are. A drop or the close fails
        # it (the next login asks its own). Its asks.
        # (The asks hold `ended`, which holds them until the catch-up is
        # over, and the session weakly: nothing of it is left for the collector.)
        rows: dict[str, list[Any]] = {}
        asks: list[Ask] = []
        over = False
        session = weakref.ref(self)

        def ended(what: str, answer: Any, error: BaseException | None) -> None:   # the owner
            nonlocal over
            trader = session()
            if over or trader is None:
                return
            if answer is None:
                over = True
                for ask in asks:
                    trader._asking.cancel(ask)
                asks.clear()
                trader._book.catch_up_failed()
                error = error or SessionClosed("the query of the day's %s ended" % what)
                trader.events.put(SessionEvent("catch_up_failed", error=error, again=again, time=time.monotonic()))
                caught_up.finish(error=error)
                return
            rows[what] = answer
            if len(rows) == 2:
                over = True
                asks.clear()
                trader._book.caught_up(rows["orders"], rows["trades"])
                trader.events.put(SessionEvent("caught_up", again=again, time=time.monotonic()))
                caught_up.finish(None)

        for what, operation, structure in (("orders", "ReqQryOrder", "CVeloZephQryOrderField"),
                                           ("trades", "ReqQryTrade", "CVeloZephQryTradeField")):
            name = "the query of the day's %s" % what
            asks.append(self._asking.ask(name, operation, request_structure(self, structure, None, {}, name),
                                         functools.partial(ended, what)))
        return asks

    # ------------------------------------------------------------ orders

    def _new_order(self, security: str, volume: int, price: float, direction: Any,
                   fields: dict[str, Any]) -> Any:
        if fields:
            given = [name for name in _INSERT_NAMES if name in fields]
            if given:
                raise TypeError("insert_order: %s given twice (as %s and as a keyword)" % (
                    given[0], _INSERT_NAMES[given[0]]))
            _refuse_not_the_programs(fields, "insert_order")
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
        return structure

    def _raw_order(self, request: Any, fields: dict[str, Any]) -> Any:
        # order_insert's structure. A structure of the program's is sent as
        # the request's own copy (which it may send again), taken before
        # anything is read of it: its OrderRef and OrderSysID, its values
        # checked, the session's investor filling an empty InvestorID, and
        # the order's ref are the copy's.
        _refuse_not_the_programs(fields, "order_insert")
        return request_structure(self, "CVeloZephInputOrderField", request, fields, "order_insert",
                                 _refuse_programs_refs)

    def _check_open(self, request: str) -> None:
        if self._parents:   # a forked child's: its owner is the parent's
            raise parents_error(request)
        if self._owner.closing:   # (self.closed, read without its frame: on every order's way)
            raise SessionClosed("%s: the session is closed" % request)
        if self.login is None:
            raise ClientError("%s: the session is not logged in yet" % request)

    def _send_insert(self, structure: Any, request: str, deadline: float) -> tuple[OrderHandle, Call] | None:
        # One try: the order's ref, its request id, the API's send and its
        # booking, one step of the owner (zephgate.owner): what the API said
        # is what the book is told, before anything the front says of it.
        # None when the order rate held it and the session waits the rate
        # out; the API's refusal raised (nothing is booked). The handle is
        # made first (the order's one), the owner given its state.
        handle = OrderHandle.__new__(OrderHandle)   # (made in place: on every order's way)
        state = handle._state = OrderState(self._book, (0, 0, 0), handle)
        handle._book, handle._session = self._book, self
        state._sent = structure
        call = Call(request)
        request_id, _ref, code = self._owner.send_order(self._api.ReqOrderInsert, (structure,), self._order_booked,
                                                        state, call)
        call.request_id = request_id
        if code == 0:
            return handle, call
        if code == _SENDS_ENDED:
            raise SessionClosed("%s: the session is closed" % request)
        if code == _RATE_LIMITED and self.wait_rate and time.monotonic() + RATE_RETRY <= deadline:
            return None
        # (no cycle of this frame and what it raises: a program that tries
        # again while the session is away makes them by the thousand)
        del handle, state, call
        raise REFUSALS.get(code, RequestRefused)(code, request)

    def _order_booked(self, request_id: int, ref: int, login: Any, code: int, state: OrderState,
                      call: Call) -> None:
        # The owner: an insert's send as it went.
        self._book.booked(state, request_id, ref, login, code)
        self._booked(request_id, ref, login, code, call)

    def _insert_failed(self, handle: OrderHandle, error: BaseException, request: str,
                       timeout: float) -> BaseException:
        """What an insert sent (its handle booked) raises when it did not end
        with the front's number: the front's refusal, or the handle on an
        OrderTimeout or OrderConnectionLost (the order may be live: the
        session asks the front for it, or the next login's day tells)."""
        if isinstance(error, RequestError):
            return handle.error if isinstance(handle.error, OrderRejected) else \
                OrderRejected(error.code, error.text, handle, request)
        if isinstance(error, TimeoutError):
            self._owner.hand(self._settle_later, handle._state, timeout)
            return OrderTimeout("%s: no answer within the time-out; the order may be live: its handle is on "
                                "this exception (.order) and in trader.orders; the session asks the front "
                                "for it" % request, handle)
        if isinstance(error, ConnectionLost):
            return OrderConnectionLost(error.reason, handle)
        return error

    def _raise_failed(self, handle: OrderHandle, error: BaseException, request: str, timeout: float) -> None:
        # (the frame lets go of what it raises: no cycle of the frame and
        # the exception's traceback)
        raised = self._insert_failed(handle, error, request, timeout)
        if raised is error:
            del raised
            return   # the caller raises it as it is
        try:
            raise raised from None
        finally:
            del raised

    def _send_order(self, structure: Any, request: str, timeout: float | None) -> tuple[OrderHandle, Any]:
        # An order sent: its handle and the front's answer.
        self._check_open(request)
        limit = self.timeout if timeout is None else self._timeout_of(timeout, request)
        deadline = time.monotonic() + limit
        while (sent := self._send_insert(structure, request, deadline)) is None:
            time.sleep(RATE_RETRY)
        handle, call = sent
        try:
            return handle, call.wait_outside(limit)   # (each door refuses a session's own thread)
        except BaseException as error:
            self._owner.hand(self._forget_call, call)
            if not isinstance(error, Exception):
                raise   # (a Ctrl-C: the order is the session's, in trader.orders)
            self._owner_caught_up()   # its booking made: the handle as the exception shows it
            self._raise_failed(handle, error, request, limit)
            raise

    async def _send_order_async(self, structure: Any, request: str,
                                timeout: float | None) -> tuple[OrderHandle, Any]:
        self._check_open(request)
        limit = self.timeout if timeout is None else self._timeout_of(timeout, request)
        deadline = time.monotonic() + limit
        while (sent := self._send_insert(structure, request, deadline)) is None:
            await pause(RATE_RETRY)
        handle, call = sent
        try:
            return handle, await call.wait_async(limit)
        except BaseException as error:
            self._owner.hand(self._forget_call, call)
            if not isinstance(error, Exception):
                raise
            await self._owner_caught_up_async()
            self._raise_failed(handle, error, request, limit)
            raise

    def insert_order(self, security: str, volume: int, price: float, direction: _DirectionIn,
                     *, timeout: float | None = None, **fields: Unpack[_InputOrderFields]) -> OrderHandle:
        """Sends an order (a limit order for the day, by default) and returns
        its handle once the front has answered. The direction (Direction.Buy
        or Direction.Sell) is always given, by position or by name: it has
        no default, so an order whose direction was forgotten is refused
        (TypeError) rather than sent as a buy. Every value is checked first
        (TypeError, ValueError: nothing is sent). OrderRejected when the front
        refused it; NotLoggedIn, RateLimited when the API did (no handle stays
        in `orders` for a refused order); OrderTimeout (a TimeoutError) or
        OrderConnectionLost when the answer did not come: the order may be
        live, and the exception's `order` is its handle, kept in step. More
        members of the order as keywords (ExchangeID=..., OrderPriceType=...);
        not OrderRef, which is the session's own, nor OrderSysID, the front's."""
        if _running_loop() is not None:
            refuse_in_running_loop("insert_order")
        if _inside():
            raise InsideSession(0, "insert_order")
        structure = self._new_order(security, volume, price, direction, fields)  # type: ignore[arg-type]
        return self._send_order(structure, "insert_order", timeout)[0]

    async def insert_order_async(self, security: str, volume: int, price: float,
                                 direction: _DirectionIn, *, timeout: float | None = None,
                                 **fields: Unpack[_InputOrderFields]) -> OrderHandle:
        """The asyncio form of insert_order()."""
        _refuse_inside("insert_order_async")
        structure = self._new_order(security, volume, price, direction, dict(fields))
        return (await self._send_order_async(structure, "insert_order", timeout))[0]

    def order_insert(self, request: ordergate.CVeloZephInputOrderField | None = None, /, *,
                     timeout: float | None = None, **fields: Unpack[_InputOrderFields]) -> InputOrder:
        """Sends an order given as its structure or its members (any order
        type) and returns the front's answer; the order's handle is in
        `orders` (`trader.order(answer.OrderSysID)`), its OrderRef the
        session's own (one given is refused, and so is an OrderSysID; a
        structure of the program's is sent as a copy). Raises as
        insert_order does."""
        refuse_in_running_loop("order_insert")
        _refuse_inside("order_insert")
        structure = self._raw_order(request, dict(fields))
        answer: InputOrder = self._send_order(structure, "order_insert", timeout)[1]
        return answer

    async def order_insert_async(self, request: ordergate.CVeloZephInputOrderField | None = None, /, *,
                                 timeout: float | None = None, **fields: Unpack[_InputOrderFields]) -> InputOrder:
        """The asyncio form of order_insert()."""
        _refuse_inside("order_insert_async")
        structure = self._raw_order(request, dict(fields))
        answer: InputOrder = (await self._send_order_async(structure, "order_insert", timeout))[1]
        return answer

    # help() shows the members as the generated request's signature names them.
    order_insert.__signature__ = inspect.signature(TraderRequests.order_insert)  # type: ignore[attr-defined]
    order_insert_async.__signature__ = inspect.signature(  # type: ignore[attr-defined]
        TraderRequests.order_insert_async)

    def _action(self, request: Any, fields: dict[str, Any]) -> Any:
        # order_action's structure: a request cannot go without its action.
        structure = request_structure(self, "CVeloZephInputOrderActionField", request, fields, "order_action")
        if str(structure.ActionFlag or "").strip("\x00") == "":
            raise ValueError("order_action: ActionFlag (the action: ActionFlag.Delete, ...) must be given")
        return structure

    def order_action(self, request: ordergate.CVeloZephInputOrderActionField | None = None, /, *,
                     timeout: float | None = None, **fields: Unpack[_InputOrderActionFields]) -> InputOrderAction:
        """Sends an order action given as its structure or its members (the
        raw request; cancel_order cancels a handle's order): its ActionFlag
        must be given (ValueError otherwise, nothing sent)."""
        refuse_in_running_loop("order_action")
        _refuse_inside("order_action")
        result: InputOrderAction = self._request("ReqOrderAction", self._action(request, dict(fields)), False,
                                                 "order_action", timeout)
        return result

    async def order_action_async(self, request: ordergate.CVeloZephInputOrderActionField | None = None, /, *,
                                 timeout: float | None = None,
                                 **fields: Unpack[_InputOrderActionFields]) -> InputOrderAction:
        """The asyncio form of order_action()."""
        _refuse_inside("order_action_async")
        result: InputOrderAction = await self._request_async(
            "ReqOrderAction", self._action(request, dict(fields)), False, "order_action", timeout)
        return result

    order_action.__signature__ = inspect.signature(TraderRequests.order_action)  # type: ignore[attr-defined]
    order_action_async.__signature__ = inspect.signature(  # type: ignore[attr-defined]
        TraderRequests.order_action_async)

    def _cancel_structure(self, order: OrderHandle, fields: dict[str, Any]) -> Any:
        # The cancel of a handle's order; None when the order is done
        # (nothing to send). An order settled as not found is cancelled by
        # its key: should it have reached the front meanwhile, that cancel
        # finds it.
        if not isinstance(order, OrderHandle):
            raise TypeError("cancel_order takes an order's handle (OrderHandle: trader.order(sys_id), "
                            "trader.orders), not %s %r" % (type(order).__name__, order))
        if order._book is not self._book:
            raise ValueError("cancel_order: %r is an order of another session: cancel it through that one" % order)
        aimed = [name for name in _CANCEL_FROM_HANDLE if name in fields]
        if aimed:
            raise TypeError("cancel_order: %s comes from the order's handle and cannot be given "
                            "(order_action is the raw request)" % aimed[0])
        state = order._state
        front_id, session_id, ref = state._key
        last = state._last
        values: dict[str, Any] = {
            "ExchangeID": (state._sent.ExchangeID if state._sent is not None
                           else last.ExchangeID if last is not None else self.exchange),
            "OrderSysID": state._sys_id, "FrontID": front_id, "SessionID": session_id, "OrderRef": ref,
            "ActionFlag": ActionFlag.Delete, "Operway": Operway.PCClient}
        values.update(fields)
        structure = _checks.checks_of(KINDS).structure("CVeloZephInputOrderActionField").make(values, "cancel_order")
        if state.done and not self._book.not_found_now(state):
            self.log.info("cancel of order %s (ref %d) not sent: the order is done (%s)", state._sys_id or "-", ref,
                          getattr(state.status, "name", state.status) or state._error)
            return None
        return structure

    def _cancel_sent(self, order: OrderState, structure: Any, call: Call) -> None:
        # As the cancel went out (its structure's number, or its key), not
        # as the handle stands once it has (a return may number it meanwhile).
        sys_id, front_id, session_id, ref = structure.OrderSysID, structure.FrontID, structure.SessionID, \
            structure.OrderRef
        self.log.info("cancel of order %s (ref %d) sent (request %d)%s", sys_id or "-", ref, call.request_id,
                      "" if sys_id else " by its key (front %d, session %d, ref %d)%s" % (
                          front_id, session_id, ref, ": the order was not found" if order.done else ""))

    def _cancel_not_sent(self, order: OrderState, refused: RequestRefused) -> None:
        self.log.info("cancel of order %s (ref %d) not sent: %s", order._sys_id or "-", order._key[2], refused)

    def _cancel_refused(self, order: OrderState, error: RequestError) -> None:
        self.log.info("cancel of order %s (ref %d) refused: %d %s", order._sys_id or "-", order._key[2], error.code,
                      error.text)

    def _finished_meanwhile(self, order: OrderState, error: RequestError) -> None:
        # After a refused cancel and the wait for the order's end: the
        # refusal is the program's unless the order finished meanwhile (an
        # order still not found did not).
        if not order.done or self._book.not_found_now(order):
            raise error from None
        self.log.info("cancel of order %s (ref %d): the order finished meanwhile (%s)", order._sys_id, order._key[2],
                      getattr(order.status, "name", order.status))

    def cancel_order(self, order: OrderHandle, *, timeout: float | None = None,
                     **fields: Unpack[_CancelFields]) -> InputOrderAction | None:
        """Cancels an order of this session's book; returns the front's answer
        (the order's cancelled return follows: order.wait()), or None when
        nothing was left to cancel: the order was done already (nothing is
        sent), or the front refused the cancel and the order's final return
        came (within CANCEL_GRACE seconds: it finished as the cancel went
        out; the handle is in its final state). RequestError when refused
        otherwise; NotLoggedIn, RateLimited when the API did (nothing sent).
        A handle settled as not found is cancelled by its order's key
        (FrontID, SessionID, OrderRef): an order that reached the front
        late is cancelled all the same (its handle comes alive and ends
        cancelled), and the front's refusal (no such order) raises
        RequestError. Which order and the action come from the handle: the
        members that would name them (OrderSysID, ExchangeID, FrontID,
        SessionID, OrderRef, ActionFlag, CancelOrderSysID) are refused
        (TypeError), and so is a handle of another session (ValueError).

        On a thread that runs an event loop, where the call can be neither
        waited for nor awaited (a `signal.signal` handler, a finalizer), the
        cancel is sent and not waited for: it returns None at once, and its
        outcome comes on `order_returns` and on the handle (a refusal of the
        front's is on the log); NotLoggedIn, RateLimited still raise when
        the API refused it (nothing sent)."""
        _refuse_inside("cancel_order")
        if blocking_refused():
            self._timeout_of(timeout, "cancel_order")   # checked all the same: nothing waits for it
            structure = self._cancel_structure(order, dict(fields))
            if structure is not None:
                self._cancel_handed_over(order._state, structure)
            return None
        structure = self._cancel_structure(order, dict(fields))
        if structure is None:
            return None
        state = order._state
        try:
            result: InputOrderAction = self._request("ReqOrderAction", structure, False, "cancel_order", timeout,
                                                     lambda call: self._cancel_sent(state, structure, call))
        except RequestRefused as refused:
            self._cancel_not_sent(state, refused)
            raise
        except RequestError as error:
            self._cancel_refused(state, error)
            try:
                order.wait("done", CANCEL_GRACE)
            except ClientError:
                pass   # judged below
            self._finished_meanwhile(state, error)
            return None
        return result

    def _cancel_handed_over(self, order: OrderState, structure: Any) -> None:
        # A cancel nobody waits for: sent in the owner's one step, its call
        # told before the send how to log a refusal (the owner ends it, and
        # a drop or the close fails it, as any call).
        call = Call("cancel_order")
        call.add_done(Weakly(self._cancel_ended, order))
        try:
            self._start_call("ReqOrderAction", structure, False, "cancel_order", call)
        except RequestRefused as refused:
            self._cancel_not_sent(order, refused)
            raise
        self._cancel_sent(order, structure, call)

    def _cancel_ended(self, order: OrderState, call: Call) -> None:
        # The owner: the answer of a cancel nobody waits for.
        if isinstance(call.error, RequestError):
            self._cancel_refused(order, call.error)

    async def cancel_order_async(self, order: OrderHandle, *, timeout: float | None = None,
                                 **fields: Unpack[_CancelFields]) -> InputOrderAction | None:
        """The asyncio form of cancel_order()."""
        _refuse_inside("cancel_order_async")
        structure = self._cancel_structure(order, dict(fields))
        if structure is None:
            return None
        state = order._state
        try:
            result: InputOrderAction = await self._request_async(
                "ReqOrderAction", structure, False, "cancel_order", timeout,
                lambda call: self._cancel_sent(state, structure, call))
        except RequestRefused as refused:
            self._cancel_not_sent(state, refused)
            raise
        except RequestError as error:
            self._cancel_refused(state, error)
            try:
                await order.wait_async("done", CANCEL_GRACE)
            except ClientError:
                pass   # judged below
            self._finished_meanwhile(state, error)
            return None
        return result

    # ------------------------------------------------------------ an insert without an answer

    def _settle_later(self, handle: OrderState, waited: float) -> None:
        # An insert whose answer did not come in time: the front's orders of
        # its code tell whether it arrived, asked at once. The query goes
        # over the query connection, which the front may serve before the
        # insert: a miss is asked again `grace` seconds later, and only a
        # second miss with nothing heard of the order meanwhile settles it
        # as not found. Each query is asked again until answered; settling
        # ends as soon as the front tells of the order, and a drop leaves it
        # to the next login's day.
        self._settle_query(handle, self._book.drops, max(waited, SETTLE_GRACE), False)

    def _settle_query(self, handle: OrderState, drops: int, grace: float, last: bool) -> None:
        # (The ask holds the order's state and the session weakly.)
        book, sent = self._book, handle._sent
        name = "the query of order ref %d" % handle._key[2]
        self._asking.ask(
            name, "ReqQryOrder", request_structure(self, "CVeloZephQryOrderField", None,
                                                   {"SecurityID": sent.SecurityID, "ExchangeID": sent.ExchangeID},
                                                   name),
            Weakly(self._settle_rows, handle, drops, grace, last),
            lambda: not book.settled_or_in_doubt(handle, drops), grace if last else 0.0)

    def _settle_rows(self, handle: OrderState, drops: int, grace: float, last: bool, rows: Any,
                     error: BaseException | None) -> None:
        # (Without rows: a drop, which leaves it to the next login's day, the
        # close, or the order's own news.)
        if rows is not None and not self._book.settle_rows(handle, drops, rows, last):
            self._settle_query(handle, drops, grace, True)

    def _page(self, request_id: int, record: Any, code: int, text: str, last: bool) -> None:
        super()._page(request_id, record, code, text, last)
        if last or code:   # an answer on the query connection: an earlier query still waiting was dropped
            self._asking.answered_after(request_id)

    # ------------------------------------------------------------ returns (API thread)

    def _on_OnRtnOrder(self, order: Order) -> None:
        self._book.order_return(order)

    def _on_OnRtnTrade(self, trade: Trade) -> None:
        self._book.trade_return(trade)

    def _on_OnRspOrderInsert(self, order: InputOrder, code: int, text: str, request_id: int) -> None:
        # The order's handle first (numbered, or refused, before the insert
        # returns; a late answer, after the insert's time-out, comes to it
        # all the same), then the insert's call.
        self._book.answer(request_id, order, RequestError(code, text, "insert_order", request_id) if code else None)
        self._answer(request_id, order, code, text)

    def _on_OnErrRtnOrderInsert(self, order: InputOrder, code: int, text: str, request_id: int) -> None:
        # An order refused after the front's answer, or instead of it.
        self._answer(request_id, order, code, text)
        self._book.error_return(request_id, code, text)

    def _ending(self) -> None:
        super()._ending()
        self._asking.close()
        if self._journal is not None:
            self._journal.close()
        self.replayed.close()
        self._book.closed()

    def _after_fork(self, lock: Callable[[], Any]) -> None:
        super()._after_fork(lock)
        self._replayed._after_fork(lock)
