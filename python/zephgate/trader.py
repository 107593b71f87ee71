"""The order-entry session: log in, send orders and keep them in step, query.

    from zephgate.trader import Trader, Direction

    with Trader.connect("tcp://127.0.0.1:6001", user="user01", password="...",
                        flow_path="flows/") as trader:
        order = trader.insert_order("600000", 1000, 10.5, Direction.Buy)
        order.wait("accepted")
        trader.cancel_order(order)
        order.wait()                                   # until done
        for position in trader.query_position(InvestorID="user01"):
            print(position.SecurityID, position.CurrentPosition)

    async with Trader.connect_async(...) as trader:   # the same, awaited
        order = await trader.insert_order_async("600000", 1000, 10.5)
        await order.wait_async()

Every request of the API is a method in both forms (`query_trade`,
`await query_trade_async`, `transfer_fund`, ...: zephgate.client tells the
convention); `insert_order` and `cancel_order` are the order's own forms,
over `order_insert` and `order_action`.

The session keeps its orders (`orders`, `order(sys_id)`) and trades
(`trades`) of the day, filled from the order and trade returns; the flows
resume as the module does it, from `flow_path` (resume="resume": where the
last session with the same flow path on the same trading day left off;
"restart": the whole day again, so the session holds every order of the
day; "quick": only what comes from now on). The returns are also streams
that never drop a record: `order_returns`, `trade_returns`, `notices`,
`market_statuses` (blocking and async iterators, zephgate.streams); the
other pushes (conditional and negotiated orders, transfers) come on
`other_pushes` as (callback name, record).

Queries go over a connection of their own, to the query front beside the
trading front; the API tells a drop of the trading connection
(OnFrontDisconnected: every request in flight fails with ConnectionLost) but
not one of the query connection alone, which it makes again by itself: a
query in flight then ends with its time-out.
"""
from __future__ import annotations

import asyncio
import threading
import time
from typing import Any, Literal

import ordergate

from .client import (DEFAULT_CONNECT_TIMEOUT, DEFAULT_TIMEOUT, Call, ClientError, RequestError, SessionClosed,
                     fill, refuse_in_running_loop)
from . import ordergate_types as _types
from .ordergate_types import *  # noqa: F401,F403  (the records and code sets)
from .ordergate_types import (KINDS, AuthMode, Direction, LogInAccountType, ExchangeID, InputOrder, InputOrderAction, LotType,
                              ActionFlag, MarketStatus, Operway, Order, OrderPriceType, OrderStatus,
                              TimeCondition, Trade, TradingNotice, TraderRequests, VolumeCondition)
from .streams import Stream

__all__ = ["Trader", "OrderHandle", "OrderRejected", "Resume", "Until", "ACCEPTED", "FINISHED"]
__all__ += _types.__all__

Resume = Literal["restart", "resume", "quick"]
_RESUME = {"restart": ordergate.VELO_TERT_RESTART, "resume": ordergate.VELO_TERT_RESUME,
           "quick": ordergate.VELO_TERT_QUICK}

ACCEPTED = frozenset({OrderStatus.Accepted, OrderStatus.PartTraded, OrderStatus.AllTraded,
                      OrderStatus.PartTradeCanceled, OrderStatus.AllCanceled})
FINISHED = frozenset({OrderStatus.AllTraded, OrderStatus.PartTradeCanceled, OrderStatus.AllCanceled,
                      OrderStatus.Rejected})
Until = Literal["answered", "accepted", "rejected", "done"]


class OrderRejected(RequestError):
    """The order (or its cancel) was refused: by the front's answer, by an
    error return, or with the status Rejected. `order` is its handle."""

    def __init__(self, code: int, text: str, order: "OrderHandle", request: str = "order") -> None:
        super().__init__(code, text, request, order.request_id)
        self.order = order


class OrderHandle:
    """An order sent by this session or seen in its returns, kept in step by
    the order and trade returns (on the API's thread).

    status: the last status (OrderStatus, or the raw code; None before any
    return); traded: the volume traded; trades: its trade records; last: its
    last order record; sys_id: the front's OrderSysID once known; accepted,
    rejected, done; error: the RequestError that rejected it."""

    def __init__(self, session: Trader, key: tuple[int, int, int], request_id: int = 0) -> None:
        self._session = session
        self.key = key                   # (FrontID, SessionID, OrderRef)
        self.request_id = request_id
        self.sys_id = ""
        self._sent: Any = None           # the request's structure, owned by the handle
        self._sent_record: InputOrder | None = None
        self.last: Order | None = None
        self.trades: list[Trade] = []
        self.error: RequestError | None = None
        self._async_waiters: list[tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]] = []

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
        return self.key[2]

    @property
    def status(self) -> OrderStatus | str | None:
        return None if self.last is None else self.last.OrderStatus

    @property
    def traded(self) -> int:
        by_returns = 0 if self.last is None else self.last.VolumeTraded
        return max(by_returns, sum(trade.Volume for trade in self.trades))

    @property
    def rejected(self) -> bool:
        return self.error is not None or self.status == OrderStatus.Rejected

    @property
    def accepted(self) -> bool:
        return self.status in ACCEPTED

    @property
    def done(self) -> bool:
        return self.error is not None or self.status in FINISHED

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
            raise OrderRejected(error.code if error else 0,
                                error.text if error else "the order was rejected", self)
        return self  # done in another state than the one awaited: the caller reads status

    def wait(self, until: Until | OrderStatus | str = "done", timeout: float | None = None) -> OrderHandle:
        """Waits until the order has reached `until` or is done (blocking);
        OrderRejected when it was rejected while another state was awaited,
        TimeoutError after `timeout` seconds (the session's by default)."""
        refuse_in_running_loop("OrderHandle.wait")
        timeout = self._session.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        changed = self._session._order_changed
        with changed:
            while not (self.reached(until) or self.done):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("order %s did not reach %s within %g s (status %s)" % (
                        self.sys_id or self.key[2], until, timeout, self.status))
                if self._session.closed:
                    raise SessionClosed("the session was closed")
                changed.wait(left)
        return self._outcome(until)

    async def wait_async(self, until: Until | OrderStatus | str = "done",
                         timeout: float | None = None) -> OrderHandle:
        """The asyncio form of wait()."""
        loop = asyncio.get_running_loop()
        timeout = self._session.timeout if timeout is None else timeout
        deadline = loop.time() + timeout
        changed = self._session._order_changed
        while True:
            future: asyncio.Future[None] = loop.create_future()
            with changed:
                if self.reached(until) or self.done:
                    break
                if self._session.closed:
                    raise SessionClosed("the session was closed")
                self._async_waiters.append((loop, future))
            left = deadline - loop.time()
            try:
                if left <= 0:
                    raise TimeoutError
                await asyncio.wait_for(future, left)
            except TimeoutError:
                raise TimeoutError("order %s did not reach %s within %g s (status %s)" % (
                    self.sys_id or self.key[2], until, timeout, self.status)) from None
            finally:
                with changed:
                    if (loop, future) in self._async_waiters:
                        self._async_waiters.remove((loop, future))
        return self._outcome(until)

    def cancel(self, timeout: float | None = None) -> InputOrderAction:
        """Same as session.cancel_order(self)."""
        return self._session.cancel_order(self, timeout=timeout)

    async def cancel_async(self, timeout: float | None = None) -> InputOrderAction:
        return await self._session.cancel_order_async(self, timeout=timeout)

    def _changed(self) -> None:
        # With the session's order lock held (API thread): wake every waiter.
        waiters, self._async_waiters = self._async_waiters, []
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

    flow_path: folder of the flows' resume files (the API's default, the
    working folder, when None); resume: how the private and public flows
    resume ("resume", "restart", "quick"); investor: the InvestorID of
    orders and queries (the user by default); exchange: the ExchangeID of
    orders (Shanghai by default); timeout: seconds a request waits for its
    answer; connect_timeout: seconds connect waits for the login; wait_rate: wait out the front's order rate instead of raising
    RateLimited; login: more members of the login request."""

    login_defaults = {"LogInAccountType": LogInAccountType.UserID, "AuthMode": AuthMode.Password}

    def __init__(self, fronts: str | list[str] | tuple[str, ...] = (), *,
                 name_servers: str | list[str] | tuple[str, ...] = (), user: str = "", password: str = "",
                 flow_path: str | None = None, resume: Resume = "resume", investor: str | None = None,
                 exchange: ExchangeID | str = ExchangeID.SSE, timeout: float = DEFAULT_TIMEOUT,
                 connect_timeout: float = DEFAULT_CONNECT_TIMEOUT, wait_rate: bool = False,
                 login: dict[str, Any] | None = None) -> None:
        super().__init__(fronts, name_servers=name_servers, user=user, password=password, timeout=timeout,
                         connect_timeout=connect_timeout, wait_rate=wait_rate, login=login)
        if resume not in _RESUME:
            raise ValueError("resume is one of %s" % ", ".join(_RESUME))
        self.flow_path, self.resume = flow_path, resume
        self.investor = investor or user
        self.exchange = exchange
        self.order_returns: Stream[Order] = Stream("order returns")
        self.trade_returns: Stream[Trade] = Stream("trade returns")
        self.notices: Stream[TradingNotice] = Stream("trading notices")
        self.market_statuses: Stream[MarketStatus] = Stream("market statuses")
        self.streams.update({"OnRtnOrder": self.order_returns, "OnRtnTrade": self.trade_returns,
                             "OnRtnTradingNotice": self.notices, "OnRtnMarketStatus": self.market_statuses})
        self.trades: list[Trade] = []
        self._orders: dict[tuple[int, int, int], OrderHandle] = {}
        self._by_sys_id: dict[str, OrderHandle] = {}
        self._by_request: dict[int, OrderHandle] = {}
        self._early_trades: dict[str, list[Trade]] = {}
        self._order_changed = threading.Condition(threading.Lock())
        self._next_ref = 1
        self._ref_lock = threading.Lock()

    # ------------------------------------------------------------ the API object

    def _create_api(self) -> Any:
        path = "" if self.flow_path is None else self.flow_path.rstrip("/") + "/"
        api = ordergate.CVeloZephTraderApi.CreateZephTraderApi(path)
        api.SubscribePrivateTopic(_RESUME[self.resume])
        api.SubscribePublicTopic(_RESUME[self.resume])
        return api

    def _after_login(self, login: Any, again: bool) -> None:
        with self._ref_lock:
            self._next_ref = max(self._next_ref, login.MaxOrderRef + 1)

    @property
    def orders(self) -> list[OrderHandle]:
        """The orders of the day this session has seen, in the order they came."""
        with self._order_changed:
            return list(self._orders.values())

    def order(self, sys_id: str) -> OrderHandle | None:
        """The order of an OrderSysID, when the session has seen it."""
        return self._by_sys_id.get(sys_id)

    # ------------------------------------------------------------ orders

    def _new_order(self, security: str, volume: int, price: float, direction: Direction | str,
                   fields: dict[str, Any]) -> tuple[Any, OrderHandle]:
        if self.login is None:
            raise SessionClosed("the session is not logged in") if self.closed else \
                ClientError("the session is not logged in yet")
        with self._ref_lock:
            ref = self._next_ref
            self._next_ref += 1
        values: dict[str, Any] = {
            "ExchangeID": self.exchange, "InvestorID": self.investor, "SecurityID": security,
            "Direction": direction, "LimitPrice": price, "VolumeTotalOriginal": volume,
            "OrderPriceType": OrderPriceType.LimitPrice, "TimeCondition": TimeCondition.GFD,
            "VolumeCondition": VolumeCondition.AV, "LotType": LotType.RoundLot,
            "Operway": Operway.PCClient, "OrderRef": ref}
        values.update(fields)
        structure = fill(ordergate.CVeloZephInputOrderField(), values)
        key = (self.login.FrontID, self.login.SessionID, structure.OrderRef)
        with self._order_changed:
            handle = self._orders.get(key)
            if handle is None:
                handle = self._orders[key] = OrderHandle(self, key)
        handle._sent = structure
        return structure, handle

    def _sent(self, handle: OrderHandle, call: Call) -> None:
        handle.request_id = call.request_id
        self._by_request[call.request_id] = handle
        call.add_done(lambda done: self._insert_answered(handle, done))

    def _insert_answered(self, handle: OrderHandle, call: Call) -> None:
        with self._order_changed:
            if isinstance(call.error, RequestError):
                handle.error = call.error
            elif call.result is not None and call.result.OrderSysID:
                self._number(handle, call.result.OrderSysID)
            handle._changed()
            self._order_changed.notify_all()

    def _number(self, handle: OrderHandle, sys_id: str) -> None:
        # With the order lock held: the front's number of an order, and the
        # trades that came for it before it was known.
        if handle.sys_id == sys_id:
            return
        handle.sys_id = sys_id
        self._by_sys_id[sys_id] = handle
        for trade in self._early_trades.pop(sys_id, ()):
            handle.trades.append(trade)

    def insert_order(self, security: str, volume: int, price: float, direction: Direction | str = Direction.Buy,
                     *, timeout: float | None = None, **fields: Any) -> OrderHandle:
        """Sends an order (a limit order for the day, by default) and returns
        its handle once the front has answered; OrderRejected when the front
        refused it. More members of the order as keywords (ExchangeID=...)."""
        refuse_in_running_loop("insert_order")
        structure, handle = self._new_order(security, volume, price, direction, fields)
        try:
            self._request("ReqOrderInsert", structure, False, "insert_order", timeout,
                          lambda call: self._sent(handle, call))
        except RequestError as error:
            raise OrderRejected(error.code, error.text, handle, "insert_order") from None
        return handle

    async def insert_order_async(self, security: str, volume: int, price: float,
                                 direction: Direction | str = Direction.Buy, *, timeout: float | None = None,
                                 **fields: Any) -> OrderHandle:
        """The asyncio form of insert_order()."""
        structure, handle = self._new_order(security, volume, price, direction, fields)
        try:
            await self._request_async("ReqOrderInsert", structure, False, "insert_order", timeout,
                                      lambda call: self._sent(handle, call))
        except RequestError as error:
            raise OrderRejected(error.code, error.text, handle, "insert_order") from None
        return handle

    def _cancel_structure(self, order: OrderHandle, fields: dict[str, Any]) -> Any:
        front_id, session_id, ref = order.key
        values: dict[str, Any] = {
            "ExchangeID": (order._sent.ExchangeID if order._sent is not None
                           else order.last.ExchangeID if order.last is not None else self.exchange),
            "OrderSysID": order.sys_id, "FrontID": front_id, "SessionID": session_id, "OrderRef": ref,
            "ActionFlag": ActionFlag.Delete, "Operway": Operway.PCClient}
        values.update(fields)
        return fill(ordergate.CVeloZephInputOrderActionField(), values)

    def cancel_order(self, order: OrderHandle, *, timeout: float | None = None,
                     **fields: Any) -> InputOrderAction:
        """Cancels an order; returns the front's answer (the order's cancelled
        return follows: order.wait()); RequestError when refused."""
        result: InputOrderAction = self._request("ReqOrderAction", self._cancel_structure(order, fields),
                                                 False, "cancel_order", timeout)
        return result

    async def cancel_order_async(self, order: OrderHandle, *, timeout: float | None = None,
                                 **fields: Any) -> InputOrderAction:
        """The asyncio form of cancel_order()."""
        result: InputOrderAction = await self._request_async(
            "ReqOrderAction", self._cancel_structure(order, fields), False, "cancel_order", timeout)
        return result

    # ------------------------------------------------------------ returns (API thread)

    def _on_OnRtnOrder(self, order: Order) -> None:
        key = (order.FrontID, order.SessionID, order.OrderRef)
        with self._order_changed:
            handle = self._orders.get(key)
            if handle is None and order.OrderSysID:
                handle = self._by_sys_id.get(order.OrderSysID)
            if handle is None:
                handle = self._orders[key] = OrderHandle(self, key)
            handle.last = order
            if order.OrderSysID:
                self._number(handle, order.OrderSysID)
            handle._changed()
            self._order_changed.notify_all()
        self.order_returns.put(order)

    def _on_OnRtnTrade(self, trade: Trade) -> None:
        with self._order_changed:
            self.trades.append(trade)
            handle = self._by_sys_id.get(trade.OrderSysID)
            if handle is None:
                self._early_trades.setdefault(trade.OrderSysID, []).append(trade)
            else:
                handle.trades.append(trade)
                handle._changed()
            self._order_changed.notify_all()
        self.trade_returns.put(trade)

    def _on_OnErrRtnOrderInsert(self, order: InputOrder, code: int, text: str, request_id: int) -> None:
        # An order refused after the front's answer, or instead of it.
        self._answer(request_id, order, code, text)
        with self._order_changed:
            handle = self._by_request.get(request_id)
            if handle is not None and code and handle.error is None:
                handle.error = OrderRejected(code, text, handle)
                handle._changed()
            self._order_changed.notify_all()

    def _end_close(self) -> None:
        super()._end_close()
        with self._order_changed:
            for handle in self._orders.values():
                handle._changed()
            self._order_changed.notify_all()
