"""What the level-1 and level-2 sessions share: subscriptions by code (or by
market), answered per code, kept across reconnections, and their records
handed over as streams.

A market session's subscription kinds come from its module's class table:
every API operation `Subscribe<Kind>` with its `UnSubscribe<Kind>`, answered
per code by `OnRspSub<Kind>` / `OnRspUnSub<Kind>`, whose records come to
`OnRtn<Kind>`. A kind's name is the snake-case `<Kind>` ("market_data",
"security_status", "index", ...):

    quotes = session.subscribe_market_data(["600000", "600036"], ExchangeID.SSE)
    for quote in quotes: ...             # blocking iterator; `async for` too
    quotes.replaced                      # records replaced by a newer one of their code
    quotes.unsubscribe()                 # or session.unsubscribe_market_data(codes, exchange)
    session.subscribe(codes, exchange, kind="market_data")   # the same, the kind by name

Each kind has its methods in both forms (`subscribe_<kind>`,
`await subscribe_<kind>_async`, `unsubscribe_<kind>`, ...), made from the
table by `subscription_class` with their types in the stubs (a
`Subscription[MarketData]`, ...).

`subscribe` returns once the front has answered every code (RequestError
when it refused one, TimeoutError when an answer does not come), with a
`Subscription`: a stream of that kind's records of those codes. By default
it keeps the newest record per code and counts in `replaced` what a newer
one replaced (a consumer slower than the feed sees each code's latest
state); `maxsize=N` keeps every record instead, in a queue of at most N that
drops the oldest and counts it in `dropped`. `session.stream(kind)` is a
stream of every record of a kind, subscribed or not (a multicast feed).

The API's thread only copies a record and puts it on the streams that take
it; it never waits on the program. After the native API reconnects, the
session logs in again (zephgate.client) and then subscribes again to every
code still subscribed, each kind and exchange in one request; its answers
are events ("resubscribed", or "resubscribe_failed" with the error) on
`session.events`.
"""
from __future__ import annotations

import collections
import operator
import re
import threading
import time
from typing import Any, Callable, ClassVar, Deque, Hashable, Iterable, Mapping, NamedTuple, Sequence, TypeVar

from .client import (Call, RequestError, RequestRefused, NotLoggedIn, Session, SessionClosed,
                     SessionEvent, refuse_in_running_loop)
from . import checks as _checks
from .streams import Stream

T = TypeVar("T")
# Seconds a consumer that has emptied a market-data stream waits for more
# before it sleeps on it (zephgate.streams: linger): a burst of quotes comes
# in few batches, and at most this late.
LINGER = 0.0002

__all__ = ["MarketSession", "Subscription", "SubscriptionKind", "subscription_kinds", "kind_name", "Group",
           "multicast_groups", "subscription_class"]

Group = tuple[str, str, str]        # a multicast group: (group address, interface address, source address)


def multicast_groups(groups: Group | Sequence[Group]) -> list[Group]:
    """One group or a list of them, as a list."""
    if len(groups) == 3 and all(isinstance(part, str) for part in groups):
        return [groups]  # type: ignore[list-item]
    return list(groups)  # type: ignore[arg-type]


def kind_name(kind: str) -> str:
    """`MarketData` -> `market_data`, `PHMarketData` -> `ph_market_data`."""
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", "_", kind).lower()


class SubscriptionKind(NamedTuple):
    """A kind of subscription of a module, from its class table."""

    name: str            # market_data
    subscribe: str       # the API operation: SubscribeMarketData
    unsubscribe: str     # UnSubscribeMarketData
    answered: str        # the subscription's answer callback: OnRspSubMarketData
    unanswered: str      # the unsubscription's: OnRspUnSubMarketData
    push: str            # the records' callback: OnRtnMarketData
    by_market: bool      # a market id instead of a list of codes
    key: str             # the member of an answer that names what it answers (SecurityID, MarketID)
    record: str          # the structure of the pushed records
    answer: str          # the structure of the answers


def subscription_kinds(table: Mapping[str, Any]) -> dict[str, SubscriptionKind]:
    """The subscription kinds of a module's API class, by name."""
    api, callback = table["api"][0], table["callback"]
    signatures = table["signatures"]
    structures = dict(table["structures"])
    kinds = {}
    for function, (_result, arguments, _count) in signatures.items():
        prefix = api + "_Subscribe"
        if not function.startswith(prefix):
            continue
        stem = function[len(prefix):]
        answer = signatures.get("%s_OnRspSub%s" % (callback, stem))
        if answer is None or "%s_UnSubscribe%s" % (api, stem) not in signatures:
            continue
        answer_structure = answer[1][0]
        members = structures.get(answer_structure, ())
        key = "SecurityID" if "SecurityID" in members else members[0] if members else ""
        pushed = signatures.get("%s_OnRtn%s" % (callback, stem))
        record = pushed[1][0] if pushed and pushed[1] and pushed[1][0] in structures else ""
        kinds[kind_name(stem)] = SubscriptionKind(
            kind_name(stem), "Subscribe" + stem, "UnSubscribe" + stem, "OnRspSub" + stem,
            "OnRspUnSub" + stem, "OnRtn" + stem, tuple(arguments) == ("str",), key, record, answer_structure)
    return kinds


def _text(value: Any) -> str:
    """A code, exchange or market as the plain text of its wire code."""
    if isinstance(value, bytes):
        return value.decode("latin-1")
    return str(value.value) if hasattr(value, "value") else str(value)


class Subscription(Stream[T]):
    """The records of one subscription (a stream: see zephgate.streams), and
    the codes it asked for. `unsubscribe()` (or leaving its `with`) ends it
    and unsubscribes its codes that no other subscription of the session
    holds."""

    def __init__(self, session: MarketSession, kind: SubscriptionKind, codes: list[str], exchange: str,
                 maxsize: int, key: Callable[[Any], Hashable]) -> None:
        if maxsize > 0:
            super().__init__("%s %s" % (kind.name, ",".join(codes)), "bounded", maxsize=maxsize, linger=LINGER)
        else:
            super().__init__("%s %s" % (kind.name, ",".join(codes)), "latest", key=key, linger=LINGER)
        self.session, self.kind, self.codes, self.exchange = session, kind, codes, exchange

    def unsubscribe(self, timeout: float | None = None) -> None:
        """Unsubscribes the codes (those no other subscription holds) and ends the stream."""
        self.session._drop(self)
        codes = self.session._unheld(self)
        if codes and not self.session.closed:
            self.session.unsubscribe(codes, self.exchange, kind=self.kind.name, timeout=timeout)

    async def unsubscribe_async(self, timeout: float | None = None) -> None:
        self.session._drop(self)
        codes = self.session._unheld(self)
        if codes and not self.session.closed:
            await self.session.unsubscribe_async(codes, self.exchange, kind=self.kind.name, timeout=timeout)

    def __enter__(self) -> Subscription[T]:
        return self

    def __exit__(self, *exc: object) -> None:
        self.unsubscribe()

    async def __aenter__(self) -> Subscription[T]:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.unsubscribe_async()


class _Awaited:
    """A subscription request waiting for the answer of each of its codes."""

    __slots__ = ("call", "left", "answers", "keys")

    def __init__(self, call: Call, keys: list[tuple[str, str]]) -> None:
        self.call, self.keys = call, keys
        self.left = collections.Counter(keys)
        self.answers: list[Any] = []


class MarketSession(Session):
    """The core of the level-1 and level-2 sessions (see the module's text).
    A subclass sets `module`, `kinds` (through its generated request class)
    and `refusals` (the API's return codes of a subscription)."""

    refusals: ClassVar[dict[int, type[RequestRefused]]] = {-1: NotLoggedIn}
    modes: ClassVar[dict[str, str]] = {"tcp": "0", "multicast": "2"}   # mode -> the factory's character
    subscription_kinds: ClassVar[dict[str, SubscriptionKind]] = {}
    default_kind: ClassVar[str] = "market_data"
    _push_kinds: ClassVar[dict[str, SubscriptionKind]] = {}

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        kinds = getattr(cls, "kinds", None)
        if kinds is None or "subscription_kinds" in cls.__dict__:
            return
        cls.subscription_kinds = subscription_kinds(kinds.table)
        cls._push_kinds = {kind.push: kind for kind in cls.subscription_kinds.values()}
        for kind in cls.subscription_kinds.values():
            for callback in (kind.answered, kind.unanswered):
                if not hasattr(cls, "_on_" + callback):
                    setattr(cls, "_on_" + callback, _answer_handler(callback, kind.key))

    def __init__(self, fronts: str | Sequence[str] = (), *, name_servers: str | Sequence[str] = (),
                 multicast: Group | Sequence[Group] = (), mode: str = "tcp", **settings: Any) -> None:
        if mode not in self.modes:
            raise ValueError("mode is one of %s" % ", ".join(self.modes))
        if mode == "multicast" and not multicast:
            raise ValueError("the multicast mode needs multicast=(group, interface, source)")
        self.mode = mode
        groups = multicast_groups(multicast)
        tcp_fronts = [fronts] if isinstance(fronts, str) else list(fronts)
        shown = tcp_fronts or ([] if name_servers else ["multicast://%s" % group[0] for group in groups])
        super().__init__(shown, name_servers=name_servers, **settings)
        self.fronts, self.multicast = tcp_fronts, groups
        self._lock = threading.Lock()
        self._awaited: dict[tuple[str, str], Deque[_Awaited]] = {}
        self._in_order: dict[str, Deque[_Awaited]] = {}   # answer callback -> requests, as sent
        # push callback -> code -> subscriptions taking its records; and the
        # streams that take every record of a kind. The API's thread reads
        # them without the lock: a list is replaced, never changed in place.
        self._routes: dict[str, dict[str, list[Subscription[Any]]]] = {}
        self._every: dict[str, list[Stream[Any]]] = {}
        # (kind, exchange) -> codes subscribed, for the subscription after a reconnection
        self._subscribed: dict[tuple[str, str], dict[str, None]] = {}

    # -------------------------------------------------------------- hooks

    def _register(self, api: Any) -> None:
        super()._register(api)
        for group in self.multicast:
            api.RegisterMulticast(*group)

    def _record_key(self, kind: SubscriptionKind, exchange: bool = False) -> Callable[[Any], Hashable]:
        """The code of a pushed record of a kind (the key of the newest per
        code), with its exchange for a stream of more than one exchange."""
        if exchange and "ExchangeID" in self.kinds.members.get(kind.record, ()):
            return operator.attrgetter("ExchangeID", kind.key)
        return operator.attrgetter(kind.key)

    # -------------------------------------------------------------- kinds

    def kind(self, name: str) -> SubscriptionKind:
        """A subscription kind by name (KeyError naming the known ones)."""
        found = self.subscription_kinds.get(name)
        if found is None:
            raise KeyError("no subscription kind %r: one of %s" % (name, ", ".join(self.subscription_kinds)))
        return found

    def stream(self, kind: str | None = None, *, maxsize: int = 0) -> Stream[Any]:
        """A stream of every record of a kind that comes, subscribed by this
        session or not: the newest per code by default, every record in a
        bounded queue with maxsize."""
        found = self.kind(kind or self.default_kind)
        key = self._record_key(found, exchange=True)
        stream: Stream[Any] = Stream(found.name, "bounded", maxsize=maxsize, linger=LINGER) if maxsize > 0 else \
            Stream(found.name, "latest", key=key, linger=LINGER)
        with self._lock:
            self._every[found.push] = self._every.get(found.push, []) + [stream]
        self.streams["%s#%d" % (found.push, id(stream))] = stream   # closed with the session
        return stream

    # -------------------------------------------------------------- records (API thread)

    def _push(self, callback: str, record: Any) -> None:
        every = self._every.get(callback)
        if every:
            for stream in every:
                stream.put(record)
        routes = self._routes.get(callback)
        if routes:
            takers = routes.get(getattr(record, self._push_kinds[callback].key))
            if takers:
                for subscription in takers:
                    exchange = subscription.exchange
                    if not exchange or getattr(record, "ExchangeID", exchange) == exchange:
                        subscription.put(record)

    # -------------------------------------------------------------- answers (API thread)

    def _code_answer(self, callback: str, key: str, record: Any, code: int, text: str) -> None:
        # The answers of one code come in the order of the requests: the first
        # request still waiting for this code takes it. A request that ended
        # before all its answers came (an error on another code, a time-out, a
        # cancel) keeps its place, so that its late answer is dropped there
        # instead of being taken for a later request's.
        if not key:
            self._whole_answer(callback, record, code, text)
            return
        with self._lock:
            queue = self._awaited.get((callback, key))
            if not queue:
                return  # none of ours
            awaited = queue.popleft()
            if not queue:
                del self._awaited[(callback, key)]
            if awaited.call.done:
                return  # the late answer of a request that ended
            awaited.left[(callback, key)] -= 1
            awaited.answers.append(record)
            finished = not +awaited.left
        if code:
            awaited.call.finish(error=RequestError(code, text, awaited.call.name, awaited.call.request_id))
        elif finished:
            awaited.call.finish(awaited.answers)

    def _whole_answer(self, callback: str, record: Any, code: int, text: str) -> None:
        # An answer that names no code (the API's own answer to a derive
        # subscription) answers the oldest request still waiting, whole.
        with self._lock:
            queue = self._in_order.get(callback)
            while queue and queue[0].call.done:
                queue.popleft()
            if not queue:
                return
            awaited = queue.popleft()
            for key in set(awaited.keys):   # no answer of its codes comes any more
                waiting = self._awaited.get(key)
                if waiting is not None and awaited in waiting:
                    waiting.remove(awaited)
                    if not waiting:
                        del self._awaited[key]
        if code:
            awaited.call.finish(error=RequestError(code, text, awaited.call.name, awaited.call.request_id))
        else:
            awaited.call.finish([record])

    def _disconnected(self, reason: int) -> None:
        # No answer of the lost connection comes any more: the places kept
        # for late answers go with it.
        with self._lock:
            self._awaited.clear()
            self._in_order.clear()
        super()._disconnected(reason)

    # -------------------------------------------------------------- requests

    def _codes_of(self, kind: SubscriptionKind, codes: str | Iterable[str]) -> list[str]:
        listed = [codes] if isinstance(codes, (str, bytes)) else list(codes)
        texts = list(dict.fromkeys(_text(code).strip() for code in listed))
        if not texts or any(not code for code in texts):
            raise ValueError("%s: give at least one code, none empty" % kind.name)
        if kind.by_market and len(texts) != 1:
            raise ValueError("%s: one market id at a time" % kind.name)
        return texts

    def _send_codes(self, operation: str, answered: str, kind: SubscriptionKind, codes: list[str],
                    exchange: str, name: str) -> _Awaited:
        """Sends a (un)subscription and returns what waits for its answers."""
        if self.closed:
            raise SessionClosed("%s: the session is closed" % name)
        call = Call(name, self.next_request_id(), many=True)
        keys = [(answered, code) for code in codes]
        awaited = _Awaited(call, keys)
        with self._lock:
            for key in keys:
                self._awaited.setdefault(key, collections.deque()).append(awaited)
            in_order = self._in_order.setdefault(answered, collections.deque())
            while in_order and in_order[0].call.done:
                in_order.popleft()
            in_order.append(awaited)
        self._expect(call.request_id, call)
        call.add_done(self._unexpect)
        api = self._api
        try:
            function = getattr(api, operation)
            result = function(codes[0]) if kind.by_market else \
                function([code.encode("latin-1") for code in codes], exchange)
        except BaseException:
            call.finish(error=SessionClosed("%s: not sent" % name))
            raise
        if result != 0:
            error = self.refusals.get(result, RequestRefused)(result, name)
            call.finish(error=error)
            raise error
        return awaited

    def _unexpect(self, call: Call) -> None:
        self._pending.pop(call.request_id, None)

    def _exchange_of(self, exchange: Any) -> str:
        return _text(exchange) if exchange is not None else ""

    def _prepare(self, codes: str | Iterable[str], exchange: Any, kind: str | None,
                 maxsize: int) -> tuple[SubscriptionKind, list[str], str, Subscription[Any]]:
        found = self.kind(kind or self.default_kind)
        texts = self._codes_of(found, codes)
        exchange_text = "" if found.by_market else self._exchange_of(exchange)
        subscription: Subscription[Any] = Subscription(self, found, texts, exchange_text, maxsize,
                                                       self._record_key(found))
        with self._lock:  # routed before it is sent: a record may come before the answers
            routes = self._routes.setdefault(found.push, {})
            for code in texts:
                routes[code] = routes.get(code, []) + [subscription]
        self.streams["%s#%d" % (found.push, id(subscription))] = subscription
        return found, texts, exchange_text, subscription

    def _subscribed_now(self, subscription: Subscription[Any]) -> None:
        with self._lock:
            held = self._subscribed.setdefault((subscription.kind.name, subscription.exchange), {})
            for code in subscription.codes:
                held[code] = None

    def _drop(self, subscription: Subscription[Any], error: BaseException | None = None) -> None:
        """Takes a subscription's routes away and ends its stream."""
        with self._lock:
            routes = self._routes.get(subscription.kind.push, {})
            for code in subscription.codes:
                takers = [other for other in routes.get(code, ()) if other is not subscription]
                if takers:
                    routes[code] = takers
                else:
                    routes.pop(code, None)
        self.streams.pop("%s#%d" % (subscription.kind.push, id(subscription)), None)
        subscription.close(error)

    def _unheld(self, subscription: Subscription[Any]) -> list[str]:
        """The codes of a subscription that no other subscription takes."""
        with self._lock:
            routes = self._routes.get(subscription.kind.push, {})
            return [code for code in subscription.codes
                    if not any(other.exchange == subscription.exchange for other in routes.get(code, ()))]

    def subscribe(self, codes: str | Iterable[str], exchange: Any = None, *, kind: str | None = None,
                  maxsize: int = 0, timeout: float | None = None) -> Subscription[Any]:
        """Subscribes to the records of a kind ("market_data" by default) of
        the codes of an exchange (a market id for a market kind) and returns
        the subscription's stream once every code is answered: the newest
        record per code (`replaced` counts those replaced), or every record
        in a queue of maxsize that counts what it drops. RequestError when
        the front refused a code, RequestRefused when the API did."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "subscribe")
        refuse_in_running_loop("subscribe")
        found, texts, exchange_text, subscription = self._prepare(codes, exchange, kind, maxsize)
        awaited: _Awaited | None = None
        try:
            awaited = self._send_codes(found.subscribe, found.answered, found, texts, exchange_text,
                                       "subscribe %s" % found.name)
            self._wait(awaited.call, timeout)
        except BaseException as error:
            if awaited is not None:
                awaited.call.finish(error=error)
            self._drop(subscription)
            raise
        self._subscribed_now(subscription)
        return subscription

    async def subscribe_async(self, codes: str | Iterable[str], exchange: Any = None, *,
                              kind: str | None = None, maxsize: int = 0,
                              timeout: float | None = None) -> Subscription[Any]:
        """The asyncio form of subscribe()."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "subscribe")
        found, texts, exchange_text, subscription = self._prepare(codes, exchange, kind, maxsize)
        awaited: _Awaited | None = None
        try:
            awaited = self._send_codes(found.subscribe, found.answered, found, texts, exchange_text,
                                       "subscribe %s" % found.name)
            await self._wait_async(awaited.call, timeout)
        except BaseException as error:
            if awaited is not None:  # a time-out or a cancel: a late answer finds nothing
                awaited.call.finish(error=error)
            self._drop(subscription)
            raise
        self._subscribed_now(subscription)
        return subscription

    def _unsubscribing(self, codes: str | Iterable[str], exchange: Any, kind: str | None) -> tuple[
            SubscriptionKind, list[str], str]:
        found = self.kind(kind or self.default_kind)
        texts = self._codes_of(found, codes)
        exchange_text = "" if found.by_market else self._exchange_of(exchange)
        with self._lock:
            held = self._subscribed.get((found.name, exchange_text), {})
            for code in texts:
                held.pop(code, None)
            routes = self._routes.get(found.push, {})
            ended = []
            for code in texts:
                takers = routes.pop(code, [])
                kept = [other for other in takers if other.exchange != exchange_text]
                if kept:
                    routes[code] = kept
                for subscription in takers:
                    if subscription.exchange == exchange_text:
                        subscription.codes = [c for c in subscription.codes if c != code]
                        if not subscription.codes:
                            ended.append(subscription)
        for subscription in ended:
            self._drop(subscription)
        return found, texts, exchange_text

    def unsubscribe(self, codes: str | Iterable[str], exchange: Any = None, *, kind: str | None = None,
                    timeout: float | None = None) -> list[Any]:
        """Unsubscribes codes of a kind; their records stop reaching every
        subscription (a subscription left without codes ends). Returns the
        answers."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "unsubscribe")
        refuse_in_running_loop("unsubscribe")
        found, texts, exchange_text = self._unsubscribing(codes, exchange, kind)
        awaited = self._send_codes(found.unsubscribe, found.unanswered, found, texts, exchange_text,
                                   "unsubscribe %s" % found.name)
        try:
            result: list[Any] = self._wait(awaited.call, timeout)
        except BaseException as error:
            awaited.call.finish(error=error)
            raise
        return result

    async def unsubscribe_async(self, codes: str | Iterable[str], exchange: Any = None, *,
                                kind: str | None = None, timeout: float | None = None) -> list[Any]:
        """The asyncio form of unsubscribe()."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "unsubscribe")
        found, texts, exchange_text = self._unsubscribing(codes, exchange, kind)
        awaited = self._send_codes(found.unsubscribe, found.unanswered, found, texts, exchange_text,
                                   "unsubscribe %s" % found.name)
        try:
            result: list[Any] = await self._wait_async(awaited.call, timeout)
        except BaseException as error:
            awaited.call.finish(error=error)
            raise
        return result

    @property
    def subscribed(self) -> dict[tuple[str, str], list[str]]:
        """(kind, exchange) -> the codes subscribed now (those subscribed again
        after a reconnection)."""
        with self._lock:
            return {key: list(codes) for key, codes in self._subscribed.items() if codes}

    # -------------------------------------------------------------- reconnection (API thread)

    def _after_login(self, login: Any, again: bool) -> None:
        if not again:
            return
        for (name, exchange), codes in self.subscribed.items():
            kind = self.subscription_kinds[name]
            groups = [[code] for code in codes] if kind.by_market else [codes]
            for group in groups:
                self._subscribe_again(kind, group, exchange)

    def _subscribe_again(self, kind: SubscriptionKind, codes: list[str], exchange: str) -> None:
        def answered(call: Call) -> None:
            self.events.put(SessionEvent("resubscribed" if call.error is None else "resubscribe_failed",
                                         error=call.error, record=(kind.name, codes), again=True,
                                         time=time.monotonic()))
        try:
            awaited = self._send_codes(kind.subscribe, kind.answered, kind, codes, exchange,
                                       "subscribe %s again" % kind.name)
        except Exception as error:
            self.events.put(SessionEvent("resubscribe_failed", error=error, record=(kind.name, codes),
                                         again=True, time=time.monotonic()))
            return
        awaited.call.add_done(answered)


def _answer_handler(callback: str, key: str) -> Callable[..., None]:
    """The session's handler of a (un)subscription answer callback: the core
    gives it (record, code, text), and a request id and last where the
    callback has them."""
    def answer(self: MarketSession, record: Any, code: int, text: str, *_request_id_and_last: Any) -> None:
        self._code_answer(callback, _text(getattr(record, key, "")).strip(), record, code, text)
    answer.__name__ = "_on_" + callback
    return answer


def subscription_class(name: str, kinds: Any, records: Mapping[str, type] | None = None) -> type[MarketSession]:
    """A MarketSession subclass with, for every subscription kind of the
    module, `subscribe_<kind>(codes, exchange)` and
    `unsubscribe_<kind>(codes, exchange)` in the blocking and the asyncio
    form; its `__subscriptions__` lists the kinds, and `__records__` the
    generic class of a kind's records where they are not the records of its
    structure themselves but hold one (Book[Lev2MarketData]; for the stubs)."""
    namespace: dict[str, Any] = {"kinds": kinds, "__module__": kinds.namespace}
    found = subscription_kinds(kinds.table)
    for kind in found.values():
        namespace.update(_kind_methods(kind.name))
    namespace["__subscriptions__"] = tuple(found.values())
    namespace["__records__"] = dict(records or {})
    return type(name, (MarketSession,), namespace)


def _kind_methods(kind: str) -> dict[str, Callable[..., Any]]:
    def subscribe(self: MarketSession, codes: str | Iterable[str], exchange: Any = None, *, maxsize: int = 0,
                  timeout: float | None = None) -> Subscription[Any]:
        return self.subscribe(codes, exchange, kind=kind, maxsize=maxsize, timeout=timeout)

    async def subscribe_async(self: MarketSession, codes: str | Iterable[str], exchange: Any = None, *,
                              maxsize: int = 0, timeout: float | None = None) -> Subscription[Any]:
        return await self.subscribe_async(codes, exchange, kind=kind, maxsize=maxsize, timeout=timeout)

    def unsubscribe(self: MarketSession, codes: str | Iterable[str], exchange: Any = None, *,
                    timeout: float | None = None) -> list[Any]:
        return self.unsubscribe(codes, exchange, kind=kind, timeout=timeout)

    async def unsubscribe_async(self: MarketSession, codes: str | Iterable[str], exchange: Any = None, *,
                                timeout: float | None = None) -> list[Any]:
        return await self.unsubscribe_async(codes, exchange, kind=kind, timeout=timeout)

    methods: dict[str, Callable[..., Any]] = {}
    for function, verb, suffix in ((subscribe, "subscribe", ""), (subscribe_async, "subscribe", "_async"),
                                   (unsubscribe, "unsubscribe", ""), (unsubscribe_async, "unsubscribe", "_async")):
        function.__name__ = "%s_%s%s" % (verb, kind, suffix)
        function.__doc__ = "%s(codes, exchange, kind=%r)%s." % (
            verb, kind, " (asyncio)" if suffix else "")
        methods[function.__name__] = function
    return methods
