"""The level-2 session: log in to a level-2 front, subscribe, read order
books and level-2 records as streams.

    from zephgate.depth import Depth, ExchangeID

    with Depth.connect("tcp://127.0.0.1:7101", user="user01", password="...") as l2:
        with l2.subscribe_market_data(["600000"], ExchangeID.SSE) as books:
            for book in books:                         # Book: the record and its order queues
                print(book.SecurityID, book.data.BidPrice1, book.bid_orders[:5])
        trades = l2.subscribe_transaction(["600000"], ExchangeID.SSE, maxsize=100000)

    async with Depth.connect_async(...) as l2: ...     # the same, awaited

The module hands each record over as a dictionary whose one-byte codes are
bytes; the session makes them the same immutable records and enumerations
as elsewhere (`Lev2MarketData`, `Lev2Transaction`, ...). An order book
(kinds "market_data" and "ph_market_data") is a `Book` of its record
(`Book[Lev2MarketData]`, `Book[Lev2PHMarketData]`): the record and the order
volumes at the best bid and ask. The kinds are `Depth.subscription_kinds`
(market_data, index, transaction, order_detail, ph_market_data,
ph_transaction, resend_transaction, resend_order_detail); zephgate.market
tells how subscriptions, streams and reconnections work.

Modes: `mode="tcp"` (the default), `"udp"` (the login over TCP, the records
by the UDP feed of the same front) and `"multicast"` (the groups of
`multicast`: (group, interface, source)); `dispatch=True` runs the records'
callbacks on a thread of the API's own.
"""
from __future__ import annotations

from typing import Any, ClassVar, Literal, Sequence

import depthgate

from . import depthgate_types as _types
from .client import DEFAULT_CONNECT_TIMEOUT, DEFAULT_TIMEOUT, NotLoggedIn, RequestRefused
from .depthgate_types import *  # noqa: F401,F403  (the records and code sets)
from .books import Book, make_book, order_volumes
from .depthgate_types import DepthRequests, DepthSubscriptions, LogInAccountType, Lev2MarketData, Lev2PHMarketData
from .market import Group, InsideSession, Subscription, SubscriptionError

__all__ = ["Depth", "Book", "Subscription", "SubscriptionError", "InsideSession", "Mode", "Group"]
__all__ += _types.__all__

Mode = Literal["tcp", "udp", "multicast"]


class Depth(DepthRequests, DepthSubscriptions):
    """A level-2 market-data session (see the module's text). Made by
    `Depth.connect(fronts, user=, password=, ...)` or
    `Depth.connect_async(...)`; the other settings: mode, multicast,
    dispatch (above), timeout (seconds a request waits for its answer),
    connect_timeout (seconds connect waits for the login's answer), login
    (more members of the login request)."""

    # A subscription's send: -1 no connection; -3 nothing written and -5 a write
    # that failed or found no room in time, both of which close the connection.
    # Each leaves the session not connected: its codes can be subscribed again
    # once it has logged in again.
    refusals: ClassVar[dict[int, type[RequestRefused]]] = {-1: NotLoggedIn, -3: NotLoggedIn, -5: NotLoggedIn}
    login_defaults = {"LogInAccountType": LogInAccountType.UserID}
    modes = {"tcp": "0", "udp": "1", "multicast": "2"}

    def __init__(self, fronts: str | Sequence[str] = (), *, name_servers: str | Sequence[str] = (),
                 user: str = "", password: str = "", mode: Mode = "tcp",
                 multicast: Group | Sequence[Group] = (), dispatch: bool = False,
                 timeout: float = DEFAULT_TIMEOUT, connect_timeout: float = DEFAULT_CONNECT_TIMEOUT,
                 login: dict[str, Any] | None = None) -> None:
        super().__init__(fronts, name_servers=name_servers, multicast=multicast, mode=mode, user=user,
                         password=password, timeout=timeout, connect_timeout=connect_timeout, login=login)
        self.dispatch = dispatch

    def _create_api(self) -> Any:
        return depthgate.CVeloZephLev2MdApi.CreateZephLev2MdApi(self.modes[self.mode], self.dispatch)

    # The books' callbacks carry the order volumes beside the record (API thread;
    # the module gives the volumes counted, and the record made: books.py).

    def _on_OnRtnMarketData(self, data: Lev2MarketData, bid_count: int, bid_orders: tuple[int, ...] | None,
                            ask_count: int, ask_orders: tuple[int, ...] | None) -> None:
        self._push("OnRtnMarketData", make_book(data, order_volumes(bid_count, bid_orders),
                                                order_volumes(ask_count, ask_orders)))

    def _on_OnRtnPHMarketData(self, data: Lev2PHMarketData, bid_count: int,
                              bid_orders: tuple[int, ...] | None, ask_count: int,
                              ask_orders: tuple[int, ...] | None) -> None:
        self._push("OnRtnPHMarketData", make_book(data, order_volumes(bid_count, bid_orders),
                                                  order_volumes(ask_count, ask_orders)))

    # The module's director makes these books itself, as the handlers above
    # do, and hands them to the streams (zephgate.market: _native_routes).
    _on_OnRtnMarketData._native_book = Book  # type: ignore[attr-defined]
    _on_OnRtnPHMarketData._native_book = Book  # type: ignore[attr-defined]
