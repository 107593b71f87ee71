"""The level-1 session: log in to a market-data front, subscribe, read merged
quotes as a stream.

    from zephgate.quotes import Quotes, ExchangeID

    with Quotes.connect("tcp://127.0.0.1:7001", user="user01", password="...") as md:
        with md.subscribe_market_data(["600000", "600036"], ExchangeID.SSE) as quotes:
            for quote in quotes:                       # MarketData records, newest per code
                print(quote.SecurityID, quote.LastPrice)

    async with Quotes.connect_async(...) as md:        # the same, awaited
        quotes = await md.subscribe_market_data_async(["600000"], ExchangeID.SSE)
        async for quote in quotes: ...

The front sends a security's data in parts; the API merges them into one
whole quote per security, which reaches the program as a `MarketData`
record. Other kinds are subscribed the same way (`subscribe_security_status`,
`subscribe_market_status` with a market id, `subscribe_rapid_market_data`
and `subscribe_funds_flow_market_data` from a derive server, ...:
`Quotes.subscription_kinds`);
zephgate.market tells how subscriptions, streams and reconnections work,
zephgate.client the requests (`inquiry_market_data_mirror`, ...) and errors.

Modes: `mode="tcp"` (the default) receives the market data over the front's
connection; `mode="multicast"` from the groups of `multicast` (group,
interface, source), where the login and the subscriptions are answered by the
API itself once the first datagram came. `derive` names derive servers
(rapid and funds-flow data), `derive_mode="multicast"` their groups in
`derive_multicast`.
"""
from __future__ import annotations

from typing import Any, ClassVar, Literal, Sequence

import quotegate

from . import quotegate_types as _types
from .client import DEFAULT_CONNECT_TIMEOUT, DEFAULT_TIMEOUT, NotLoggedIn, RequestRefused
from .market import Group, InsideSession, Subscription, SubscriptionError, multicast_groups
from .subscriptions import SubscriptionKind
from .quotegate_types import *  # noqa: F401,F403  (the records and code sets)
from .quotegate_types import AuthMode, LogInAccountType, QuotesRequests, QuotesSubscriptions

__all__ = ["Quotes", "NoDeriveSession", "Subscription", "SubscriptionError", "InsideSession", "Mode", "Group"]
__all__ += _types.__all__

Mode = Literal["tcp", "multicast"]

# The kinds a derive session carries, and whether derive_mode="multicast"
# takes them from the derive groups (the rapid data) rather than from the
# derive server's connection (the funds flow, in either mode).
DERIVE_KINDS = {"rapid_market_data": True, "funds_flow_market_data": False}


class NoDeriveSession(RequestRefused):
    """A derive subscription without a derive session: 0, told from the
    session's settings before anything is sent (no derive server, or no
    derive group, given: `Quotes.has_derive_session`); -2 / -3, the API's
    (not connected)."""

    reason = "no derive session for this subscription"

    def __init__(self, code: int, request: str = "", why: str = "") -> None:
        super().__init__(code, request)
        if why:
            self.args = ("%s (%s)" % (self.args[0], why),)


class Quotes(QuotesRequests, QuotesSubscriptions):
    """A level-1 market-data session (see the module's text). Made by
    `Quotes.connect(fronts, user=, password=, ...)` or
    `Quotes.connect_async(...)`; the other settings: mode, multicast,
    derive, derive_mode, derive_multicast (above), timeout (seconds a
    request waits for its answer), connect_timeout (seconds connect waits
    for the login's answer), login (more members of the login request)."""

    refusals: ClassVar[dict[int, type[RequestRefused]]] = {-1: NotLoggedIn, -2: NoDeriveSession,
                                                            -3: NoDeriveSession}
    login_defaults = {"LogInAccountType": LogInAccountType.UserID, "AuthMode": AuthMode.Password}

    def __init__(self, fronts: str | Sequence[str] = (), *, name_servers: str | Sequence[str] = (),
                 user: str = "", password: str = "", mode: Mode = "tcp",
                 multicast: Group | Sequence[Group] = (), derive: str | Sequence[str] = (),
                 derive_mode: Mode = "tcp", derive_multicast: Group | Sequence[Group] = (),
                 timeout: float = DEFAULT_TIMEOUT, connect_timeout: float = DEFAULT_CONNECT_TIMEOUT,
                 login: dict[str, Any] | None = None) -> None:
        if derive_mode not in self.modes:
            raise ValueError("derive_mode is one of %s" % ", ".join(self.modes))
        super().__init__(fronts, name_servers=name_servers, multicast=multicast, mode=mode, user=user,
                         password=password, timeout=timeout, connect_timeout=connect_timeout, login=login)
        self.derive_mode = derive_mode
        self.derive_multicast = multicast_groups(derive_multicast)
        self.derive = [derive] if isinstance(derive, str) else list(derive)

    def has_derive_session(self, kind: str) -> bool:
        """Whether the session's settings give a derive kind the session it
        needs: a derive server (`derive`), whose connection the API makes
        in mode "tcp" only; or, for the rapid data with
        derive_mode="multicast", a derive group (`derive_multicast`). True
        for a kind that needs none."""
        by_groups = DERIVE_KINDS.get(kind)
        if by_groups is None:
            return True
        if by_groups and self.derive_mode == "multicast":
            return bool(self.derive_multicast)
        return self.mode == "tcp" and bool(self.derive)

    def _codes_of(self, kind: SubscriptionKind, codes: Any) -> list[str]:
        # Every (un)subscription's codes are read here before anything is
        # sent: a derive kind without a derive session is refused from the
        # settings (the API would refuse it too, the funds flow as if the
        # session were not logged in).
        if not self.has_derive_session(kind.name):
            raise NoDeriveSession(0, kind.name, "the session's settings give it none: %s" % (
                "derive_multicast= with derive_mode='multicast'" if DERIVE_KINDS[kind.name] and
                self.derive_mode == "multicast" else "derive= (in mode='tcp')"))
        return super()._codes_of(kind, codes)

    def _create_api(self) -> Any:
        return quotegate.CVeloZephXMdApi.CreateZephXMdApi(self.modes[self.mode], self.modes[self.derive_mode])

    def _register(self, api: Any) -> None:
        super()._register(api)
        for server in self.derive:
            api.RegisterDeriveServer(server)
        for group in self.derive_multicast:
            api.RegisterDeriveMulticast(*group)
