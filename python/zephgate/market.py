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
    status = session.subscribe_market_status("1")            # a market kind: a market id, no exchange

Each kind has its methods in both forms (`subscribe_<kind>`,
`await subscribe_<kind>_async`, `unsubscribe_<kind>`, ...), made from the
table by `subscription_class` with their types in the stubs (a
`Subscription[MarketData]`, ...). A kind of codes needs the exchange (a
member of ExchangeID or its code: the front could not unsubscribe codes
sent without one); each code is a `str` of ASCII characters without spaces
(bytes, or a code with a space anywhere, raise before anything is sent).

`subscribe` returns once the front has answered every code, with a
`Subscription`: a stream of that kind's records of those codes. By default
it keeps the newest record per code and counts in `replaced` what a newer
one replaced (a consumer slower than the feed sees each code's latest
state); `maxsize=N` (a positive int; anything else raises, naming it)
keeps every record instead, in a queue of at most N that drops the oldest
and counts it in `dropped`. `session.stream(kind)` is a
stream of every record of a kind, subscribed or not (a multicast feed).

Answers: the front answers each code of a request, in the order of the
requests, and names no request; the session matches each answer to the
oldest request of its kind (subscription or unsubscription) that has a
place for that code. The requests that change what the front holds (a
subscription, an unsubscription, the subscription again after a login) are
sent in the order the session changes its own record of the codes, so that
an unsubscription made as the session subscribes its codes again after a
reconnection reaches the front after that subscription, never before it.
A request the API refused (NotLoggedIn, ...) was never
sent and waits for nothing: the code can be asked for again at once. A
request that timed out or was cancelled keeps its places, so that its late
answers are dropped there and never taken for a newer request's. The time-
out bounds each wait for the next answer, not the whole request: a
subscription of many codes waits as long as its answers keep coming. A
subscription that fails (refused, timed out, cancelled, or lost with the
connection) lets go its codes that no other subscription holds, though
another subscription of the code, unsubscribed while this one was in flight,
left them subscribed for it: they leave `session.subscribed`, and the front is
sent their unsubscription when it may hold them (after a time-out or a
cancel, or when they were subscribed before), so that the front keeps nothing
the session does not track. The API may send a subscription that was still
unanswered when the connection dropped again on the next connection, before
the login: after that login the session unsubscribes those codes first,
unless it tracks them or a subscription takes them by then. An answer to that unsubscription, or to any later request of the
code, ends the places kept before it that nobody waits for: the front
answers in order, so none of theirs comes any more. A front that answered
neither (a silent round, or more): the next subscription of the code sees
its answer go to the silent subscription's place, and takes it as its own
at its time-out, unless another answer of the code came meanwhile (the
silent requests were only late); every later request of the code is
answered at once. When the front refuses some codes of a
subscription, the request raises `SubscriptionError` (a `RequestError`: the
first refusal's code and text, every refused code in `refused`) once every
code is answered; the codes it accepted stay subscribed and tracked, on the
stream `error.subscription` (subscribed again after a reconnection,
unsubscribed by its `unsubscribe()`); when it refused them all, nothing is
subscribed and `error.subscription` is None. An unsubscription the front
refuses in part raises the same error (its codes are no longer tracked
either way).

The API's thread only makes a record and puts it on the streams that take
it; it never waits on the program. The module makes the record and puts it
there itself, reading the session's own tables (`_native_routes`,
binding/common/pushrouter.h), unless the session's class changes `_push` or
handles the callback itself. After the native API reconnects, the
session logs in again (zephgate.client) and then subscribes again to every
code still subscribed, each kind and exchange in one request; its answers
are events ("resubscribed", or "resubscribe_failed" with the error) on
`session.events`; the codes that the front refuses then (`error.refused`)
leave `session.subscribed` and every subscription's `codes`: their records
no longer come, `unsubscribe()` leaves them out, and a subscription left
without codes ends, its reader getting the error once it has taken what
came before. The session's logger (`zephgate.quotes` for the level-1
session, `zephgate.depth` for the level-2 one) tells refusals, time-outs,
late answers dropped and resubscriptions. A kind that is not one of the
session's raises ValueError naming them.
"""
from __future__ import annotations

import collections
import operator
import re
import threading
import time
from typing import Any, Callable, ClassVar, Deque, Hashable, Iterable, Mapping, NamedTuple, Sequence, TypeVar

from .client import (Call, ConnectionLost, RequestError, RequestRefused, NotLoggedIn, Session, SessionClosed,
                     SessionEvent, TimedOut, refuse_in_running_loop)
from . import checks as _checks
from .streams import Stream

T = TypeVar("T")
# Seconds a consumer that has emptied a market-data stream waits for more
# before it sleeps on it (zephgate.streams: linger): a burst of quotes comes
# in few batches, and at most this late.
LINGER = 0.0002

__all__ = ["MarketSession", "Subscription", "SubscriptionError", "SubscriptionKind", "subscription_kinds", "kind_name", "Group",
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


def _maxsize_of(maxsize: Any, request: str) -> None:
    """A stream's maxsize: a positive int, or None for the newest record per
    code (TypeError or ValueError naming it otherwise)."""
    if maxsize is None:
        return
    if maxsize.__class__ is bool or not isinstance(maxsize, int):
        raise TypeError("%s: maxsize takes a positive int or None, not %s %r"
                        % (request, type(maxsize).__name__, maxsize))
    if maxsize <= 0:
        raise ValueError("%s: maxsize takes a positive int or None, not %d" % (request, maxsize))


def _shown_codes(codes: list[str]) -> str:
    return ",".join(codes) if len(codes) <= 3 else "%s,... (%d codes)" % (",".join(codes[:3]), len(codes))


class SubscriptionError(RequestError):
    """The front refused codes of a (un)subscription: `code` and `text` are
    its first refusal's, `refused` maps every refused code to its (code,
    text). For a subscription, `subscription` is the stream of the codes it
    accepted, which stay subscribed (None when it refused them all)."""

    def __init__(self, refused: dict[str, tuple[int, str]], request: str = "", request_id: int = 0,
                 codes: int = 0) -> None:
        code, text = next(iter(refused.values()))
        super().__init__(code, text, request, request_id)
        self.refused = refused
        self.subscription: Subscription[Any] | None = None
        if codes > 1:
            self.args = ("%s: %d of %d codes refused (%s): error %d %s" % (
                request or "request", len(refused), codes, _shown_codes(list(refused)), code, text),)


class Subscription(Stream[T]):
    """The records of one subscription (a stream: see zephgate.streams), and
    the codes it asked for. `unsubscribe()` (or leaving its `with`) ends it
    and unsubscribes its codes that no other subscription of the session
    holds.

    Attributes: `session`; `kind` (its SubscriptionKind); `codes` (those
    subscribed: a code unsubscribed by `session.unsubscribe`, or refused by
    the front at a resubscription after a reconnection, leaves, and the
    stream ends with its last); `exchange`; and, as every stream, `replaced`
    (records replaced by a newer one of their code before they were read),
    `dropped` (records dropped from a full queue of `maxsize`), `closed`."""

    def __init__(self, session: MarketSession, kind: SubscriptionKind, codes: list[str], exchange: str,
                 maxsize: int | None, key: Callable[[Any], Hashable]) -> None:
        super().__init__("%s %s" % (kind.name, _shown_codes(codes)), **session._stream_options(maxsize, key))
        self.session, self.kind, self.codes, self.exchange = session, kind, codes, exchange

    def unsubscribe(self, timeout: float | None = None) -> None:
        """Unsubscribes the codes (those no other subscription holds) and ends the stream."""
        self.session._timeout_of(timeout, "unsubscribe")
        refuse_in_running_loop("unsubscribe")
        awaited = self.session._let_go(self)
        if awaited is not None:
            self.session._wait_unsubscribed(awaited, timeout)

    async def unsubscribe_async(self, timeout: float | None = None) -> None:
        """The asyncio form of unsubscribe()."""
        self.session._timeout_of(timeout, "unsubscribe")
        awaited = self.session._let_go(self)
        if awaited is not None:
            await self.session._wait_unsubscribed_async(awaited, timeout)

    def __enter__(self) -> Subscription[T]:
        return self

    def __exit__(self, *exc: object) -> None:
        self.unsubscribe()

    async def __aenter__(self) -> Subscription[T]:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.unsubscribe_async()


class _Awaited:
    """A (un)subscription request waiting for the answer of each of its codes:
    the answer callback it waits on, its places ((kind, code)), the answers
    that accepted a code, the codes refused, and how many are still to
    come. `waited`: somebody waits for its answers (a caller, or the
    resubscription's outcome); an unsubscription sent after a time-out
    only marks where the late answers end."""

    __slots__ = ("call", "callback", "left", "answers", "keys", "refused", "answered", "sent", "waited", "claims",
                 "subscription")

    def __init__(self, call: Call, callback: str, keys: list[tuple[str, str]], waited: bool = True,
                 subscription: Subscription[Any] | None = None) -> None:
        self.call, self.callback, self.keys, self.waited = call, callback, keys, waited
        # the subscription a subscription request makes: its accepted codes
        # are tracked as the answer comes, before anything else can come
        self.subscription = subscription
        self.left = len(keys)
        self.answered = 0     # answers so far (a wait goes on while they come)
        self.answers: list[Any] = []
        self.refused: dict[str, tuple[int, str]] = {}
        self.sent = False
        # code -> an answer (record, code, text) that an older request nobody
        # waits for took as its late one, but that may be this request's
        # (MarketSession._place_of); taken at its time-out.
        self.claims: dict[str, tuple[Any, int, str]] = {}

    @property
    def live(self) -> bool:
        """Whether somebody still waits for its answers."""
        return self.waited and not self.call.done


class MarketSession(Session):
    """The core of the level-1 and level-2 sessions (see the module's text).
    A subclass sets `module`, `kinds` (through its generated request class)
    and `refusals` (the API's return codes of a subscription)."""

    refusals: ClassVar[dict[int, type[RequestRefused]]] = {-1: NotLoggedIn}
    modes: ClassVar[dict[str, str]] = {"tcp": "0", "multicast": "2"}   # mode -> the factory's character
    subscription_kinds: ClassVar[dict[str, SubscriptionKind]] = {}
    default_kind: ClassVar[str] = "market_data"
    _push_kinds: ClassVar[dict[str, SubscriptionKind]] = {}
    _answer_kinds: ClassVar[dict[str, str]] = {}     # answer callback -> its kind's name

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        kinds = getattr(cls, "kinds", None)
        if kinds is None or "subscription_kinds" in cls.__dict__:
            return
        cls.subscription_kinds = subscription_kinds(kinds.table)
        cls._push_kinds = {kind.push: kind for kind in cls.subscription_kinds.values()}
        cls._answer_kinds = {callback: kind.name for kind in cls.subscription_kinds.values()
                             for callback in (kind.answered, kind.unanswered)}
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
        # Held while a request that changes what the front holds is decided
        # and sent (a subscription, an unsubscription, the subscription again
        # after a login): they reach the front in the order the session
        # changed its own record, so that the front never keeps a code the
        # session let go, nor lets go one it keeps.
        self._sending = threading.RLock()
        # (kind, code) -> the requests waiting for an answer of that code, its
        # subscriptions' and unsubscriptions' alike, in the order they were sent
        self._awaited: dict[tuple[str, str], Deque[_Awaited]] = {}
        self._in_order: dict[str, Deque[_Awaited]] = {}   # answer callback -> requests, as sent
        # push callback -> code -> subscriptions taking its records; and the
        # streams that take every record of a kind. The API's thread reads
        # them without the lock: a list is replaced, never changed in place.
        self._routes: dict[str, dict[str, list[Subscription[Any]]]] = {}
        self._every: dict[str, list[Stream[Any]]] = {}
        # (kind, exchange) -> codes subscribed, for the subscription after a reconnection
        self._subscribed: dict[tuple[str, str], dict[str, None]] = {}
        # (kind, exchange, code) of subscriptions unanswered when a connection
        # dropped, unsubscribed after the next login unless tracked or taken
        self._doubtful: set[tuple[str, str, str]] = set()
        # The streams' queues of the module, and its router, which hands the
        # records the module makes to the streams as _push would, reading the
        # same tables, without a frame per record (binding/common/pushrouter.h).
        table = self.kinds.table
        self._queue_type: Any = table.get("record_queue")
        router_type = table.get("push_router")
        self._router: Any = None
        if router_type is not None:
            router = self._router = router_type(self._every, self._routes)
            for callback, (record_class, book_class) in type(self)._native_routes().items():
                fields: tuple[str, ...] = getattr(record_class, "_fields")
                router.add(callback, record_class, fields.index(self._push_kinds[callback].key),
                           fields.index("ExchangeID") if "ExchangeID" in fields else -1, book_class)

    @classmethod
    def _native_routes(cls) -> dict[str, tuple[type, type | None]]:
        """The push callbacks whose records the module's director hands to
        the streams itself, as _push would (callback -> (record class, book
        class or None)): those whose records the module makes and that go
        to _push unchanged (no handler of their own, or a handler marked
        with the class that it puts, `_native_book`), while _push is this
        class's. A subclass that changes either keeps the Python path."""
        routes: dict[str, tuple[type, type | None]] = {}
        kinds = getattr(cls, "kinds", None)
        if kinds is None or kinds.table.get("push_router") is None or cls._push is not MarketSession._push:
            return routes
        for push, kind in cls._push_kinds.items():
            if not kind.record or kinds.native(kind.record) is None:
                continue
            record_class = kinds.record(kind.record)
            if kind.key not in getattr(record_class, "_fields", ()):
                continue
            handler = getattr(cls, "_on_" + push, None)
            if handler is None:
                routes[push] = (record_class, None)
            elif getattr(handler, "_native_book", None) is not None:
                routes[push] = (record_class, handler._native_book)
        return routes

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
        """A subscription kind by name (ValueError naming the known ones)."""
        found = self.subscription_kinds.get(name) if isinstance(name, str) else None
        if found is None:
            raise ValueError("no subscription kind %r: one of %s" % (name, ", ".join(self.subscription_kinds)))
        return found

    def _stream_options(self, maxsize: int | None, key: Callable[[Any], Hashable]) -> dict[str, Any]:
        """A market stream's settings: the newest record per key (maxsize
        None), or every record in a queue of `maxsize`; lingering, telling
        its losses on the session's logger, held in the module's queue."""
        policy: dict[str, Any] = {"policy": "latest", "key": key} if maxsize is None else \
            {"policy": "bounded", "maxsize": maxsize}
        return {**policy, "linger": LINGER, "logger": self.log, "_queue_type": self._queue_type}

    def stream(self, kind: str | None = None, *, maxsize: int | None = None) -> Stream[Any]:
        """A stream of every record of a kind that comes, subscribed by this
        session or not: the newest per code by default, every record in a
        bounded queue with maxsize."""
        _maxsize_of(maxsize, "stream %s" % (kind or self.default_kind))
        found = self.kind(kind or self.default_kind)
        key = self._record_key(found, exchange=True)
        stream: Stream[Any] = Stream(found.name, **self._stream_options(maxsize, key))
        with self._lock:
            self._every[found.push] = self._every.get(found.push, []) + [stream]
        self.streams["%s#%d" % (found.push, id(stream))] = stream   # closed with the session
        return stream

    def _after_fork(self, lock: Callable[[], Any]) -> None:
        super()._after_fork(lock)
        self._lock, self._sending = lock(), lock()
        for routes in self._routes.values():
            for subscriptions in routes.values():
                for subscription in subscriptions:
                    subscription._after_fork(lock)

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
        # The front answers the requests of a code in the order they were
        # sent, and its answers carry no request id: an answer is the oldest
        # waiting request's of that callback (_place_of).
        if not key:
            self._whole_answer(callback, record, code, text)
            return
        place = (self._answer_kinds.get(callback, ""), key)
        with self._lock:
            queue = self._awaited.get(place)
            awaited, passed = self._place_of(queue, callback, key, (record, code, text)) if queue else (None, [])
            if queue is not None and not queue:
                del self._awaited[place]
            finished = awaited is not None and self._count(awaited, key, record, code, text)
        self._ended_unanswered(passed)
        if awaited is None:
            self.log.debug("a late answer %s for %s dropped (no request waits for it)", callback, key)
        elif finished:
            if awaited.call.done:   # a request that timed out or was cancelled
                self.log.debug("%s: a late answer dropped", awaited.call.name)
            else:
                self._answered(awaited)

    @staticmethod
    def _count(awaited: _Awaited, key: str, record: Any, code: int, text: str) -> bool:
        # With the lock held: one code's answer; whether it was the last.
        awaited.left -= 1
        awaited.answered += 1
        if code:
            awaited.refused[key] = (code, text)
        else:
            awaited.answers.append(record)
        return awaited.left == 0

    @staticmethod
    def _place_of(queue: Deque[_Awaited], callback: str, key: str,
                  answer: tuple[Any, int, str]) -> tuple[_Awaited | None, list[_Awaited]]:
        """With the lock held: the request an answer of code `key` through
        `callback` belongs to, taken off the code's queue (None when no
        request waits for one), and the requests whose places all went
        without an answer.

        The answer is the oldest request's of that callback, waited for or
        not: the late answer of a request that timed out or was cancelled
        is dropped there, never taken for a newer request's. The front
        answers in order, so the requests sent before it that nobody waits
        for get no answer of this code any more: their places go. When the
        answer went to such a late place, the next request behind it that
        waits for an answer of that callback keeps it as its claim: a front
        that answered neither a subscription nor the unsubscription sent
        after it (twice or more) gives its next answer of the code to the
        request that waits, which takes it at its time-out (_claim) unless
        an answer of the code comes meanwhile, showing the front was only
        late."""
        chosen = next((index for index, waiting in enumerate(queue) if waiting.callback == callback), -1)
        if chosen < 0:
            return None, []
        awaited = queue[chosen]
        if not awaited.live:
            claimant = True
            for index in range(chosen + 1, len(queue)):
                waiting = queue[index]
                if claimant and waiting.live and waiting.callback == callback:
                    waiting.claims[key] = answer
                    claimant = False
                else:
                    waiting.claims.pop(key, None)
        if chosen == 0:
            return queue.popleft(), []
        return MarketSession._take(queue, chosen, key)

    @staticmethod
    def _take(queue: Deque[_Awaited], index: int, key: str) -> tuple[_Awaited, list[_Awaited]]:
        """With the lock held: takes the request at `index` off a code's
        queue, and the requests before it that nobody waits for (those
        waited for stay, and time out on their own). Returns it, and those
        whose places all went without an answer and whose call has not
        ended."""
        passed = []
        kept = []
        for _ in range(index):
            waiting = queue.popleft()
            if waiting.live:
                kept.append(waiting)
                continue
            waiting.claims.pop(key, None)
            waiting.left -= 1
            if waiting.left <= 0 and not waiting.call.done:
                passed.append(waiting)
        taken = queue.popleft()
        queue.extendleft(reversed(kept))
        return taken, passed

    def _ended_unanswered(self, passed: list[_Awaited]) -> None:
        for unanswered in passed:
            unanswered.call.finish(error=TimedOut("%s: not answered (the front has answered a later request "
                                                      "of its codes)" % unanswered.call.name))

    def _claim(self, awaited: _Awaited) -> bool:
        """At a request's time-out: the answers it claims (see _place_of)
        taken as its own when they are all it still waits for; whether it
        has its answers now."""
        passed: list[_Awaited] = []
        with self._lock:
            if not awaited.claims or awaited.call.done:
                return False
            waiting = [key for key in awaited.keys if awaited in self._awaited.get(key, ())]
            if not waiting or any(key[1] not in awaited.claims for key in waiting):
                return False
            finished = False
            for key in waiting:
                queue = self._awaited[key]
                passed += self._take(queue, queue.index(awaited), key[1])[1]
                if not queue:
                    del self._awaited[key]
                record, code, text = awaited.claims.pop(key[1])
                finished = self._count(awaited, key[1], record, code, text)
        self._ended_unanswered(passed)
        self.log.info("%s: its answers taken at the time-out (an older request of its codes got none)",
                      awaited.call.name)
        if finished:
            self._answered(awaited)
        return True

    def _answered(self, awaited: _Awaited) -> None:
        # Every code answered: the answers, or the refusals. A subscription's
        # accepted codes are tracked now, on the thread of the answers: a
        # login after a drop that follows subscribes them again.
        call = awaited.call
        if awaited.subscription is not None:
            self._subscribed_now(awaited.subscription, awaited.refused)
        if not awaited.refused:
            call.finish(awaited.answers)
            return
        error = SubscriptionError(awaited.refused, call.name, call.request_id, len(awaited.keys))
        self.log.warning("%s", error)
        call.finish(error=error)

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
            self._leave(awaited)   # no answer of its codes comes any more
        if code:
            awaited.call.finish(error=RequestError(code, text, awaited.call.name, awaited.call.request_id))
        else:
            if awaited.subscription is not None and not awaited.call.done:
                self._subscribed_now(awaited.subscription)
            awaited.call.finish([record])

    def _disconnected(self, reason: int) -> None:
        # No answer of the lost connection comes any more: the places kept
        # for late answers go with it. The codes of the subscriptions still
        # unanswered are doubtful: the API may send such a request again on
        # the next connection, before the login (_after_login).
        with self._lock:
            for queue in self._awaited.values():
                for awaited in queue:
                    subscription = awaited.subscription
                    if subscription is not None:
                        self._doubtful.update((subscription.kind.name, subscription.exchange, code)
                                              for code in subscription.codes)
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
                    exchange: str, name: str, waited: bool = True,
                    subscription: Subscription[Any] | None = None) -> _Awaited:
        """Sends a (un)subscription and returns what waits for its answers
        (`waited`: somebody will wait for them; `subscription`: the one a
        subscription request makes)."""
        if self.closed:
            raise SessionClosed("%s: the session is closed" % name)
        call = Call(name, self.next_request_id(), many=True)
        keys = [(kind.name, code) for code in codes]
        awaited = _Awaited(call, answered, keys, waited, subscription)
        awaiting = self._awaited
        with self._lock:
            for key in keys:
                queue = awaiting.get(key)
                if queue is None:
                    awaiting[key] = collections.deque((awaited,))
                else:
                    queue.append(awaited)
            in_order = self._in_order.setdefault(answered, collections.deque())
            while in_order and in_order[0].call.done:
                in_order.popleft()
            in_order.append(awaited)
        self._expect(call.request_id, call)
        call.add_done(self._unexpect)
        # A request that could not be sent gives its places up at once; one
        # that was sent keeps them until its answers come, late or not,
        # (or the connection drops) so that they are never taken for
        # another request's.
        call.add_done(lambda _call: self._forget(awaited))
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
            self.log.warning("%s", error)
            call.finish(error=error)
            raise error
        awaited.sent = True
        return awaited

    def _forget(self, awaited: _Awaited) -> None:
        # A request that ended unsent gives up the places it holds.
        if awaited.sent or awaited.left <= 0:   # sent, or every answer came
            return
        with self._lock:
            self._leave(awaited)
            awaited.left = 0

    def _leave(self, awaited: _Awaited) -> None:
        # With the lock held: takes a request out of the answers awaited.
        awaiting = self._awaited
        if awaited.left > 0:
            for key in awaited.keys:
                queue = awaiting.get(key)
                if queue is None:
                    continue
                try:
                    queue.remove(awaited)
                except ValueError:   # answered already
                    continue
                if not queue:
                    del awaiting[key]
        in_order = self._in_order.get(awaited.callback)
        if in_order is not None:
            try:
                in_order.remove(awaited)
            except ValueError:
                pass

    def _wait_answers(self, awaited: _Awaited, timeout: float | None) -> Any:
        """Waits for every answer of a request (blocking): `timeout` bounds
        each wait for the next answer."""
        limit = self._timeout_of(timeout, awaited.call.name)
        while True:
            answered = awaited.answered
            try:
                return self._wait(awaited.call, limit)
            except TimeoutError:
                if awaited.answered == answered and not self._claim(awaited):
                    self._timed_out(awaited, limit)
                    raise

    async def _wait_answers_async(self, awaited: _Awaited, timeout: float | None) -> Any:
        """The asyncio form of _wait_answers."""
        limit = self._timeout_of(timeout, awaited.call.name)
        while True:
            answered = awaited.answered
            try:
                return await self._wait_async(awaited.call, limit)
            except TimeoutError:
                if awaited.answered == answered and not self._claim(awaited):
                    self._timed_out(awaited, limit)
                    raise

    def _timed_out(self, awaited: _Awaited, timeout: float) -> None:
        self.log.warning("%s: no answer within %s s (%d of %d codes answered)", awaited.call.name, timeout,
                         awaited.answered, len(awaited.keys))

    def _unexpect(self, call: Call) -> None:
        self._pending.pop(call.request_id, None)

    def _exchange_of(self, exchange: Any) -> str:
        return _text(exchange) if exchange is not None else ""

    def _prepare(self, codes: str | Iterable[str], exchange: Any, kind: str | None,
                 maxsize: int | None) -> tuple[SubscriptionKind, list[str], str, Subscription[Any]]:
        found = self.kind(kind or self.default_kind)
        _maxsize_of(maxsize, "subscribe %s" % found.name)
        texts = self._codes_of(found, codes)
        exchange_text = "" if found.by_market else self._exchange_of(exchange)
        subscription: Subscription[Any] = Subscription(self, found, texts, exchange_text, maxsize,
                                                       self._record_key(found))
        self.streams["%s#%d" % (found.push, id(subscription))] = subscription
        return found, texts, exchange_text, subscription

    def _route(self, subscription: Subscription[Any]) -> None:
        # Routed before it is sent: a record may come before the answers.
        with self._lock:
            routes = self._routes.setdefault(subscription.kind.push, {})
            for code in subscription.codes:
                routes[code] = routes.get(code, []) + [subscription]

    def _subscribed_now(self, subscription: Subscription[Any], refused: Mapping[str, Any] = {}) -> None:
        # The codes of a subscription the front accepted, tracked (those
        # still its own: a code unsubscribed meanwhile has left it).
        with self._lock:
            held = self._subscribed.setdefault((subscription.kind.name, subscription.exchange), {})
            for code in subscription.codes:
                if code not in refused:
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
                  maxsize: int | None = None, timeout: float | None = None) -> Subscription[Any]:
        """Subscribes to the records of a kind ("market_data" by default) of
        the codes of an exchange (required; a market kind takes a market id
        and no exchange) and returns the subscription's stream once every
        code is answered: the newest record per code (`replaced` counts
        those replaced), or every record in a queue of at most `maxsize` (a
        positive int) that counts what it drops. RequestError when the front
        refused a code, RequestRefused when the API did."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "subscribe")
        refuse_in_running_loop("subscribe")
        subscription, awaited = self._subscribe_sent(codes, exchange, kind, maxsize, timeout)
        try:
            self._wait_answers(awaited, timeout)
        except BaseException as error:
            self._not_subscribed(subscription, awaited, error)
            raise
        return subscription

    async def subscribe_async(self, codes: str | Iterable[str], exchange: Any = None, *,
                              kind: str | None = None, maxsize: int | None = None,
                              timeout: float | None = None) -> Subscription[Any]:
        """The asyncio form of subscribe()."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "subscribe")
        subscription, awaited = self._subscribe_sent(codes, exchange, kind, maxsize, timeout)
        try:
            await self._wait_answers_async(awaited, timeout)
        except BaseException as error:
            self._not_subscribed(subscription, awaited, error)
            raise
        return subscription

    def _subscribe_sent(self, codes: str | Iterable[str], exchange: Any, kind: str | None, maxsize: int | None,
                        timeout: float | None) -> tuple[Subscription[Any], _Awaited]:
        """Makes a subscription, routes its codes and sends it (in the order
        of the requests that change what the front holds: _sending)."""
        found, texts, exchange_text, subscription = self._prepare(codes, exchange, kind, maxsize)
        with self._sending:
            try:
                self._timeout_of(timeout, "subscribe")   # a time-out that cannot be: nothing is sent
                self._route(subscription)
                awaited = self._send_codes(found.subscribe, found.answered, found, texts, exchange_text,
                                           "subscribe %s" % found.name, subscription=subscription)
            except BaseException as error:
                self._not_subscribed(subscription, None, error)
                raise
        return subscription, awaited

    def _not_subscribed(self, subscription: Subscription[Any], awaited: _Awaited | None,
                        error: BaseException) -> None:
        """A subscription that did not end with every code accepted: the
        codes the front accepted stay subscribed when it refused others
        (SubscriptionError); otherwise the subscription ends. Either way
        the codes it leaves that no other subscription holds are let go
        (_forsake)."""
        if awaited is not None:
            awaited.call.finish(error=error)   # nobody waits any more (its places stay for late answers)
        kind, exchange = subscription.kind, subscription.exchange
        with self._sending:
            if isinstance(error, SubscriptionError) and awaited is not None:
                refused = error.refused
                accepted = [code for code in subscription.codes if code not in refused]
                if accepted:
                    with self._lock:
                        routes = self._routes.get(kind.push, {})
                        for code in refused:
                            takers = [other for other in routes.get(code, ()) if other is not subscription]
                            if takers:
                                routes[code] = takers
                            else:
                                routes.pop(code, None)
                    subscription.codes = accepted
                    subscription.name = "%s %s" % (kind.name, _shown_codes(accepted))
                    self._subscribed_now(subscription)
                    error.subscription = subscription
                    self._forsake(kind, exchange, [code for code in refused], False, subscription.name)
                    return
            codes = list(subscription.codes)
            self._drop(subscription)
            # (one that was not sent leaves only what others held and let go meanwhile)
            unanswered = awaited is not None and not isinstance(error, (RequestError, RequestRefused,
                                                                        SessionClosed, ConnectionLost))
            self._forsake(kind, exchange, codes, unanswered, subscription.name)

    def _forsake(self, kind: SubscriptionKind, exchange: str, codes: list[str], unanswered: bool,
                 name: str) -> None:
        # The codes a subscription that failed leaves, that no other
        # subscription holds: no longer tracked (another subscription may
        # have held them while this one was in flight, and been unsubscribed
        # meanwhile without letting them go), and unsubscribed when the
        # front may hold them: those tracked until now, and, after a
        # time-out or a cancel, every one (the front may have subscribed
        # them by now). Nobody waits for that unsubscription: an answer to
        # it, or to any later request of the code, ends the places the
        # subscription kept for its late answers (_place_of). With _sending
        # held.
        with self._lock:
            held = self._subscribed.get((kind.name, exchange), {})
            routes = self._routes.get(kind.push, {})
            loose = [code for code in codes
                     if not any(other.exchange == exchange for other in routes.get(code, ()))]
            tracked = [code for code in loose if code in held]
            for code in tracked:
                del held[code]
        leaving = loose if unanswered else tracked
        if not leaving or self.closed or not self.logged_in:
            return   # a session that is away subscribes again only what it tracks
        try:
            for group in ([[code] for code in leaving] if kind.by_market else [leaving]):
                self._send_codes(kind.unsubscribe, kind.unanswered, kind, group, exchange,
                                 "unsubscribe %s (after %s)" % (kind.name, name), waited=False)
        except Exception as error:   # not sent: the connection went meanwhile, which ends them too
            self.log.info("%s: its codes not unsubscribed: %s", name, error)

    def _unsubscribe_sent(self, codes: str | Iterable[str], exchange: Any, kind: str | None) -> _Awaited:
        """Lets codes go and sends their unsubscription, in the order of the
        requests that change what the front holds (_sending)."""
        found = self.kind(kind or self.default_kind)
        texts = self._codes_of(found, codes)
        exchange_text = "" if found.by_market else self._exchange_of(exchange)
        with self._sending:
            self._release(found, exchange_text, texts)
            return self._send_codes(found.unsubscribe, found.unanswered, found, texts, exchange_text,
                                    "unsubscribe %s" % found.name)

    def _let_go(self, subscription: Subscription[Any]) -> _Awaited | None:
        """Ends a subscription and sends the unsubscription of its codes that
        no other subscription holds (None when there is none to send)."""
        with self._sending:
            self._drop(subscription)
            codes = self._unheld(subscription)
            if not codes or self.closed:
                return None
            return self._unsubscribe_sent(codes, subscription.exchange, subscription.kind.name)

    def _wait_unsubscribed(self, awaited: _Awaited, timeout: float | None) -> list[Any]:
        try:
            result: list[Any] = self._wait_answers(awaited, timeout)
        except BaseException as error:
            awaited.call.finish(error=error)
            raise
        return result

    async def _wait_unsubscribed_async(self, awaited: _Awaited, timeout: float | None) -> list[Any]:
        try:
            result: list[Any] = await self._wait_answers_async(awaited, timeout)
        except BaseException as error:
            awaited.call.finish(error=error)
            raise
        return result

    def _release(self, found: SubscriptionKind, exchange: str, codes: Iterable[str],
                 error: BaseException | None = None) -> None:
        """Codes of a kind and exchange that the session no longer holds
        (unsubscribed, or refused by the front at a resubscription): no
        longer tracked, their records stop reaching every subscription, and
        a subscription left without codes ends (with `error`, when given)."""
        leaving = set(codes)
        with self._lock:
            held = self._subscribed.get((found.name, exchange), {})
            for code in leaving:
                held.pop(code, None)
            routes = self._routes.get(found.push, {})
            touched: dict[int, Subscription[Any]] = {}
            for code in leaving:
                takers = routes.pop(code, [])
                kept = [other for other in takers if other.exchange != exchange]
                if kept:
                    routes[code] = kept
                for subscription in takers:
                    if subscription.exchange == exchange:
                        touched[id(subscription)] = subscription
            ended = []
            for subscription in touched.values():
                subscription.codes = [code for code in subscription.codes if code not in leaving]
                if subscription.codes:
                    subscription.name = "%s %s" % (found.name, _shown_codes(subscription.codes))
                else:
                    ended.append(subscription)
        for subscription in ended:
            self._drop(subscription, error)

    def unsubscribe(self, codes: str | Iterable[str], exchange: Any = None, *, kind: str | None = None,
                    timeout: float | None = None) -> list[Any]:
        """Unsubscribes codes of a kind; their records stop reaching every
        subscription (a subscription left without codes ends). Returns the
        answers."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "unsubscribe")
        self._timeout_of(timeout, "unsubscribe")
        refuse_in_running_loop("unsubscribe")
        return self._wait_unsubscribed(self._unsubscribe_sent(codes, exchange, kind), timeout)

    async def unsubscribe_async(self, codes: str | Iterable[str], exchange: Any = None, *,
                                kind: str | None = None, timeout: float | None = None) -> list[Any]:
        """The asyncio form of unsubscribe()."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "unsubscribe")
        self._timeout_of(timeout, "unsubscribe")
        return await self._wait_unsubscribed_async(self._unsubscribe_sent(codes, exchange, kind), timeout)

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
        # What is tracked now is sent before any later change of it
        # (_sending); first the unsubscription of the doubtful codes that
        # nothing tracks or takes now.
        with self._sending:
            with self._lock:
                doubtful, self._doubtful = self._doubtful, set()
                loose: dict[tuple[str, str], list[str]] = {}
                for name, exchange, code in sorted(doubtful):
                    kind = self.subscription_kinds[name]
                    if code in self._subscribed.get((name, exchange), {}) or any(
                            other.exchange == exchange for other in self._routes.get(kind.push, {}).get(code, ())):
                        continue
                    loose.setdefault((name, exchange), []).append(code)
            for (name, exchange), codes in loose.items():
                kind = self.subscription_kinds[name]
                try:
                    for group in ([[code] for code in codes] if kind.by_market else [codes]):
                        self._send_codes(kind.unsubscribe, kind.unanswered, kind, group, exchange,
                                         "unsubscribe %s (unanswered at the drop)" % kind.name, waited=False)
                except Exception as error:   # the connection went again: they stay doubtful
                    self.log.info("%s: %s not unsubscribed after the login: %s", kind.name,
                                  _shown_codes(codes), error)
                    with self._lock:
                        self._doubtful.update((name, exchange, code) for code in codes)
            for (name, exchange), codes in self.subscribed.items():
                kind = self.subscription_kinds[name]
                groups = [[code] for code in codes] if kind.by_market else [codes]
                for group in groups:
                    self._subscribe_again(kind, group, exchange)

    def _subscribe_again(self, kind: SubscriptionKind, codes: list[str], exchange: str) -> None:
        def told(error: BaseException | None) -> None:
            # The resubscription's outcome, on the logger and as an event.
            if error is None:
                self.log.info("%s: %s subscribed again after the reconnection", kind.name, _shown_codes(codes))
            else:
                self.log.warning("%s: %s not subscribed again after the reconnection: %s", kind.name,
                                 _shown_codes(codes), error)
            self.events.put(SessionEvent("resubscribed" if error is None else "resubscribe_failed",
                                         error=error, record=(kind.name, codes), again=True,
                                         time=time.monotonic()))

        def answered(call: Call) -> None:
            error = call.error
            if isinstance(error, SubscriptionError):   # the front holds those no more
                self._release(kind, exchange, error.refused, error)
            told(error)
        try:
            awaited = self._send_codes(kind.subscribe, kind.answered, kind, codes, exchange,
                                       "subscribe %s again" % kind.name)
        except Exception as error:
            told(error)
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
        for method_name, method in _kind_methods(kind).items():
            method.__qualname__ = "%s.%s" % (name, method_name)
            namespace[method_name] = method
    namespace["__subscriptions__"] = tuple(found.values())
    namespace["__records__"] = dict(records or {})
    return type(name, (MarketSession,), namespace)


def _kind_methods(kind: SubscriptionKind) -> dict[str, Callable[..., Any]]:
    """A kind's four methods: `(codes, exchange)` for a kind of codes, whose
    exchange is required, `(codes)` for a market kind, which has none."""
    functions = _market_methods(kind.name) if kind.by_market else _code_methods(kind.name)
    shown = "codes, kind=%r" if kind.by_market else "codes, exchange, kind=%r"
    methods: dict[str, Callable[..., Any]] = {}
    for function, verb, suffix in zip(functions, ("subscribe", "subscribe", "unsubscribe", "unsubscribe"),
                                      ("", "_async", "", "_async")):
        function.__name__ = "%s_%s%s" % (verb, kind.name, suffix)
        function.__doc__ = "%s(%s)%s." % (verb, shown % kind.name, " (asyncio)" if suffix else "")
        methods[function.__name__] = function
    return methods


def _code_methods(name: str) -> tuple[Callable[..., Any], ...]:
    def subscribe(self: MarketSession, codes: str | Iterable[str], exchange: Any, *,
                  maxsize: int | None = None, timeout: float | None = None) -> Subscription[Any]:
        return self.subscribe(codes, exchange, kind=name, maxsize=maxsize, timeout=timeout)

    async def subscribe_async(self: MarketSession, codes: str | Iterable[str], exchange: Any, *,
                              maxsize: int | None = None, timeout: float | None = None) -> Subscription[Any]:
        return await self.subscribe_async(codes, exchange, kind=name, maxsize=maxsize, timeout=timeout)

    def unsubscribe(self: MarketSession, codes: str | Iterable[str], exchange: Any, *,
                    timeout: float | None = None) -> list[Any]:
        return self.unsubscribe(codes, exchange, kind=name, timeout=timeout)

    async def unsubscribe_async(self: MarketSession, codes: str | Iterable[str], exchange: Any, *,
                                timeout: float | None = None) -> list[Any]:
        return await self.unsubscribe_async(codes, exchange, kind=name, timeout=timeout)
    return subscribe, subscribe_async, unsubscribe, unsubscribe_async


def _market_methods(name: str) -> tuple[Callable[..., Any], ...]:
    def subscribe(self: MarketSession, codes: str | Iterable[str], *, maxsize: int | None = None,
                  timeout: float | None = None) -> Subscription[Any]:
        return self.subscribe(codes, kind=name, maxsize=maxsize, timeout=timeout)

    async def subscribe_async(self: MarketSession, codes: str | Iterable[str], *, maxsize: int | None = None,
                              timeout: float | None = None) -> Subscription[Any]:
        return await self.subscribe_async(codes, kind=name, maxsize=maxsize, timeout=timeout)

    def unsubscribe(self: MarketSession, codes: str | Iterable[str], *, timeout: float | None = None) -> list[Any]:
        return self.unsubscribe(codes, kind=name, timeout=timeout)

    async def unsubscribe_async(self: MarketSession, codes: str | Iterable[str], *,
                                timeout: float | None = None) -> list[Any]:
        return await self.unsubscribe_async(codes, kind=name, timeout=timeout)
    return subscribe, subscribe_async, unsubscribe, unsubscribe_async
