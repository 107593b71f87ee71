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
    quotes.unsubscribe()                 # or quotes.close(), the same; or
    session.unsubscribe_market_data(codes, exchange)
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

The rules of the subscriptions (whose an answer is, what is tracked, what a
failure, a drop or a login again lets go or sends) stand apart in
zephgate.subscriptions; the session feeds them, sends what they decide and
ends the calls and streams. Answers: the front answers each code of a
request, in the order of the requests, and names no request; the session
matches each answer to the oldest request of its kind (subscription or
unsubscription) that has a place for that code. The requests that change what the front holds (a
subscription, an unsubscription, the subscription again after a login) are
sent in the order the session changes its own record of the codes, so that
an unsubscription made as the session subscribes its codes again after a
reconnection reaches the front after that subscription, never before it.
A request the API refused (NotLoggedIn, its flow control, ...) was never
sent and waits for nothing: the code can be asked for again at once. An
unsubscription the API refused (or that a session away could not send) is
owed: the session sends it again after the next login, or, logged in, on a
timer of its owner, for the codes nothing tracks or takes by then. A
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
unanswered when the connection dropped (the program's, or the session's own
subscription again after a login) again on the next connection, before the
login: after that login the session unsubscribes those codes first, unless
it tracks them or a subscription takes them by then. An answer to that
unsubscription, or to any later request of the code, ends the places kept
before it that nobody waits for: the front answers in order, so none of
theirs comes any more. A front that answered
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

Code run unasked (a signal handler, a finalizer, a handler of the log):
the subscriptions, the codes asked of the front, what a drop and the login
after it send, and each stream's end change only as work of the session's
owner (zephgate.owner), one piece at a time, on the session's own threads.
A program thread checks a request's values and hands it over in one native
step: an exception cut before that step (a signal handler's) leaves nothing
asked; one after it leaves the request made all the same (its codes let go
at the front, the stream ended and every reader woken), and ends only the
caller's wait. `session.subscribed` is what the owner last published, read
in one step. Where the caller cannot wait (a session's own thread; a thread
that runs an event loop, where a finalizer or a signal handler of an asyncio
program runs), `Subscription.unsubscribe` and a close are handed over and
not waited for (`session.unsubscribe` too on a session's own thread, which
returns []); a subscription there raises InsideSession (BlockingInLoopError
on an event loop's thread: await the `_async` form).
"""
from __future__ import annotations

import functools
import operator
import re
import time
import weakref
from typing import Any, Callable, ClassVar, Hashable, Iterable, Mapping, Sequence, TypeVar, cast

from .client import (OWNER_GRACE, Call, RequestError, RequestRefused, NotLoggedIn, Session, SessionClosed,
                     SessionEvent, TimedOut, refuse_in_running_loop)
from .errors import InsideSession as InsideSession
from .forking import parents_error
from . import checks as _checks, owner as _owner
from .owner import Weakly
from .streams import Stream, blocking_refused
from .subscriptions import Request, Send, SubscriptionKind, Subscriptions, shown_codes

T = TypeVar("T")
# Seconds a consumer that has emptied a market-data stream waits for more
# before it sleeps on it (zephgate.streams: linger): a burst of quotes comes
# in few batches, and at most this late.
LINGER = 0.0002
# Seconds the owner waits before it sends an unsubscription the API refused
# again, doubled at each refusal up to the longest.
OWED_FIRST = 0.05
OWED_LONGEST = 2.0

__all__ = ["MarketSession", "Subscription", "SubscriptionError", "InsideSession", "SubscriptionKind",
           "subscription_kinds", "kind_name", "Group", "multicast_groups", "subscription_class"]

Group = tuple[str, str, str]        # a multicast group: (group address, interface address, source address)


def multicast_groups(groups: Group | Sequence[Group]) -> list[Group]:
    """One group or a list of them, as a list."""
    if len(groups) == 3 and all(isinstance(part, str) for part in groups):
        return [groups]  # type: ignore[list-item]
    return list(groups)  # type: ignore[arg-type]


def kind_name(kind: str) -> str:
    """`MarketData` -> `market_data`, `PHMarketData` -> `ph_market_data`."""
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", "_", kind).lower()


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
                request or "request", len(refused), codes, shown_codes(list(refused)), code, text),)


class Subscription(Stream[T]):
    """The records of one subscription (a stream: see zephgate.streams), and
    the codes it asked for. `unsubscribe()` (or `close()`, the same, or
    leaving its `with`) ends it and unsubscribes its codes that no other
    subscription of the session holds; the session's own ends of it (its
    close, a drop that leaves it no code) send nothing.

    Attributes: `session`; `kind` (its SubscriptionKind); `codes` (those
    subscribed: a code unsubscribed by `session.unsubscribe`, or refused by
    the front at a resubscription after a reconnection, leaves, and the
    stream ends with its last); `exchange`; and, as every stream, `replaced`
    (records replaced by a newer one of their code before they were read),
    `dropped` (records dropped from a full queue of `maxsize`), `closed`.

    A subscription the program holds keeps its session open and working. The
    session keeps its route (`_Route`: its codes and its queue), not the
    subscription: one the program lets go without unsubscribing keeps its
    codes subscribed, its records going to its queue as its policy keeps
    them, until the session ends or something unsubscribes them, and keeps
    its session alive no longer."""

    def __init__(self, session: MarketSession, kind: SubscriptionKind, codes: list[str], exchange: str,
                 maxsize: int | None, key: Callable[[Any], Hashable]) -> None:
        route = self._route = _Route(kind, codes, exchange)
        super().__init__(route.name, **session._stream_options(maxsize, key))
        route._queue, route.view = self._queue, weakref.ref(self)
        self.session, self.kind, self.exchange = session, kind, exchange

    @property
    def codes(self) -> list[str]:
        """The codes subscribed (those the session holds for it now)."""
        return self._route.codes

    @property
    def name(self) -> str:
        """What it is: its kind and its codes."""
        return self._route.name

    @name.setter
    def name(self, name: str) -> None:
        self._route.name = name

    def unsubscribe(self, timeout: float | None = None) -> None:
        """Unsubscribes the codes (those no other subscription holds) and ends
        the stream, waiting for the answers; handed over and not waited for
        where the caller cannot wait (a session's own thread, a thread that
        runs an event loop)."""
        self._let_go(timeout, None)

    def close(self, error: BaseException | None = None, timeout: float | None = None) -> None:
        """The same as unsubscribe(): its codes let go as it does, and the
        stream ended (its readers get `error` once they have taken what came,
        when given)."""
        self._let_go(timeout, error)

    def _let_go(self, timeout: float | None, error: BaseException | None) -> None:
        session = self.session
        limit = session._timeout_of(timeout, "unsubscribe")
        name = "unsubscribe %s" % self.kind.name
        work = session._let_go if error is None else functools.partial(session._let_go, error=error)
        if _owner.inside() or blocking_refused():
            session._hand_over(work, self._route, name, False)
        else:
            session._release_waited(work, self._route, name, limit)

    async def unsubscribe_async(self, timeout: float | None = None) -> None:
        """The asyncio form of unsubscribe()."""
        session = self.session
        limit = session._timeout_of(timeout, "unsubscribe")
        name = "unsubscribe %s" % self.kind.name
        if _owner.inside():
            session._hand_over(session._let_go, self._route, name, False)
        else:
            await session._release_awaited(session._let_go, self._route, name, limit)

    def __enter__(self) -> Subscription[T]:
        return self

    def __exit__(self, *exc: object) -> None:
        self.unsubscribe()

    async def __aenter__(self) -> Subscription[T]:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.unsubscribe_async()


class _Route:
    """A subscription as its session keeps it: its kind, exchange, codes and
    name, which the rules change (zephgate.subscriptions' Holder), and the
    queue its records go to (the push router reads `exchange` and `_queue`:
    pushrouter.h). The session's tables hold routes; the program holds the
    Subscription over one, which keeps the session alive, and which the
    route holds weakly (`view`)."""

    __slots__ = ("kind", "exchange", "codes", "name", "_queue", "view")

    def __init__(self, kind: SubscriptionKind, codes: list[str], exchange: str) -> None:
        self.kind, self.exchange, self.codes = kind, exchange, codes
        self.name = "%s %s" % (kind.name, shown_codes(codes))
        self._queue: Any = None
        self.view: Callable[[], Subscription[Any] | None] = _no_view

    @property
    def closed(self) -> bool:
        """Whether its stream has ended."""
        return self._queue.closed  # type: ignore[no-any-return]

    def put(self, record: Any) -> None:
        """A record for it (the session's own _push; the router puts on its queue)."""
        self._queue.put(record)

    def end(self, error: BaseException | None = None) -> None:
        """Ends its stream (the session's own end of it: nothing is sent)."""
        self._queue.end(error)

    def after_fork(self, lock: Callable[[], Any]) -> None:
        # In a forked child (zephgate.forking): its subscription's lock made
        # anew, and the records that waited dropped.
        view = self.view()
        if view is not None:
            view._after_fork(lock)
        else:
            self._queue.drain()


def _no_view() -> None:
    return None


class _Asked:
    """A (un)subscription the program waits for: its call, and its request
    once the owner has made it (the answers counted: a wait for the next
    one goes on while they come)."""

    __slots__ = ("call", "request")

    def __init__(self, call: Call, request: Request | None = None) -> None:
        self.call, self.request = call, request

    @property
    def answered(self) -> int:
        # (None yet: no answer either. A waiter that looked then and one
        # that looks once the owner made it see the same count.)
        request = self.request
        return 0 if request is None else request.answered


# What ends a subscription's request without the front having left it
# unanswered: its codes were answered, refused, or never sent.
_ANSWERED = (RequestError, RequestRefused, SessionClosed)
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
        # The rules of the subscriptions (zephgate.subscriptions), fed and
        # read by the session's owner alone (zephgate.owner).
        self._subscriptions = Subscriptions(self.subscription_kinds)
        self._owed_timer = False         # the owner's timer of the owed unsubscriptions is set
        self._owed_wait = OWED_FIRST
        # push callback -> the streams that take every record of a kind (a
        # list is replaced, never changed in place: the API's thread reads it)
        self._every: dict[str, list[Stream[Any]]] = {}
        # The streams' queues of the module, and its router, which hands the
        # records the module makes to the streams as _push would, reading the
        # same tables, without a frame per record (binding/common/pushrouter.h).
        table = self.kinds.table
        self._queue_type: Any = table.get("record_queue")
        router_type = table.get("push_router")
        self._router: Any = None
        if router_type is not None:
            router = self._router = router_type(self._every, self._subscriptions.routes)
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
        if self._parents:
            raise parents_error("stream")
        found = self.kind(kind or self.default_kind)
        key = self._record_key(found, exchange=True)
        stream: Stream[Any] = Stream(found.name, **self._stream_options(maxsize, key))
        if not self._owner.hand(self._add_stream, found.push, stream):
            stream.close()   # the session has ended
        elif self._api is not None and not _owner.inside() and not blocking_refused():
            self._owner_caught_up()   # the records that come from now on reach it
        return stream

    def _add_stream(self, push: str, stream: Stream[Any]) -> None:
        # The owner: a stream of every record of a kind, closed with the
        # session (the list replaced whole: the API's thread reads it).
        self.streams["%s#%d" % (push, id(stream))] = stream
        self._every[push] = self._every.get(push, []) + [stream]
    # -------------------------------------------------------------- records (API thread)

    def _push(self, callback: str, record: Any) -> None:
        every = self._every.get(callback)
        if every:
            for stream in every:
                stream.put(record)
        routes = self._subscriptions.routes.get(callback)
        if routes:
            takers = routes.get(getattr(record, self._push_kinds[callback].key))
            if takers:
                for subscription in takers:
                    exchange = subscription.exchange
                    if not exchange or getattr(record, "ExchangeID", exchange) == exchange:
                        subscription.put(record)   # type: ignore[attr-defined]

    # -------------------------------------------------------------- answers (the owner)

    def _code_answer(self, callback: str, key: str, record: Any, code: int, text: str) -> None:
        # The front answers the requests of a code in the order they were
        # sent, and its answers carry no request id: the rules say whose it is.
        if not key:
            self._whole_answer(callback, record, code, text)
            return
        answered = self._subscriptions.answer(callback, key, (record, code, text))
        if answered.passed:
            self._ended_unanswered(answered.passed)
        request = answered.request
        if answered.complete:
            self._answered(request)   # type: ignore[arg-type]
        elif request is None:
            self.log.debug("a late answer %s for %s dropped (no request waits for it)", callback, key)
        elif answered.late:   # a request that timed out or was cancelled
            self.log.debug("%s: a late answer dropped", request.call.name)

    def _ended_unanswered(self, passed: Iterable[Request]) -> None:
        for unanswered in passed:
            unanswered.call.finish(error=TimedOut("%s: not answered (the front has answered a later request "
                                                  "of its codes)" % unanswered.call.name))

    def _answered(self, request: Request) -> None:
        # Every code answered: the answers, or the refusals (a subscription's
        # accepted codes are tracked already).
        call = request.call
        if not request.refused:
            call.finish(request.answers)
            return
        error = SubscriptionError(request.refused, call.name, call.request_id, len(request.codes))
        self.log.warning("%s", error)
        call.finish(error=error)

    def _whole_answer(self, callback: str, record: Any, code: int, text: str) -> None:
        # An answer that names no code (the API's own answer to a derive
        # subscription) answers the oldest request still waiting, whole.
        request = self._subscriptions.whole_answer(callback, not code)
        if request is None:
            return
        call = request.call
        if code:
            call.finish(error=RequestError(code, text, call.name, call.request_id))
        else:
            call.finish([record])

    def _disconnected(self, reason: int) -> None:
        # No answer of the lost connection comes any more: every place goes,
        # and the codes of the subscriptions sent on it are doubtful
        # (subscriptions.Subscriptions.dropped); the calls fail with the drop.
        self._subscriptions.dropped()
        super()._disconnected(reason)

    # -------------------------------------------------------------- requests (the program's side)

    # A program thread checks a request's values, hands it to the owner in
    # one step (`owner.hand`) and waits for its call, holding nothing. The
    # owner makes it: the subscriptions changed, the request placed and sent
    # in the same piece of work (so that what the front holds changes in the
    # order the session changes its own record), and its call ended with
    # the outcome.

    def _codes_of(self, kind: SubscriptionKind, codes: str | Iterable[str]) -> list[str]:
        listed = [codes] if isinstance(codes, (str, bytes)) else list(codes)
        texts = list(dict.fromkeys(_text(code).strip() for code in listed))
        if not texts or any(not code for code in texts):
            raise ValueError("%s: give at least one code, none empty" % kind.name)
        if kind.by_market and len(texts) != 1:
            raise ValueError("%s: one market id at a time" % kind.name)
        return texts

    def _exchange_of(self, exchange: Any) -> str:
        return _text(exchange) if exchange is not None else ""

    def _hand_over(self, work: Callable[..., None], subject: Any, name: str, waited: bool) -> _Asked | None:
        """An unsubscription handed to the owner (one step): work(subject,
        asked); what to wait for (None when nobody waits, or the session
        has ended: its subscriptions ended with it)."""
        if self._parents:
            raise parents_error(name)
        asked = _Asked(Call(name, 0, many=True)) if waited else None
        if not self._owner.hand(work, subject, asked):
            if isinstance(subject, _Route):   # ended with the session
                subject.end()
            elif waited:
                raise SessionClosed("%s: the session is closed" % name)
            return None
        return asked

    def _new_subscription(self, codes: str | Iterable[str], exchange: Any, kind: str | None,
                          maxsize: int | None, timeout: float | None) -> tuple[Subscription[Any], _Asked, float]:
        """A subscription's values checked: the subscription, what to wait
        for, the time-out (nothing handed over yet)."""
        found = self.kind(kind or self.default_kind)
        name = "subscribe %s" % found.name
        _maxsize_of(maxsize, name)
        texts = self._codes_of(found, codes)
        limit = self._timeout_of(timeout, "subscribe")   # a time-out that cannot be: nothing is sent
        if self._parents:
            raise parents_error(name)
        if self.closed:
            raise SessionClosed("%s: the session is closed" % name)
        exchange_text = "" if found.by_market else self._exchange_of(exchange)
        subscription: Subscription[Any] = Subscription(self, found, texts, exchange_text, maxsize,
                                                       self._record_key(found))
        request = Request(found, texts, exchange_text, True, subscription=subscription._route)
        asked = _Asked(Call(name, 0, many=True), request)
        request.call = asked.call
        return subscription, asked, limit

    def subscribe(self, codes: str | Iterable[str], exchange: Any = None, *, kind: str | None = None,
                  maxsize: int | None = None, timeout: float | None = None) -> Subscription[Any]:
        """Subscribes to the records of a kind ("market_data" by default) of
        the codes of an exchange (required; a market kind takes a market id
        and no exchange) and returns the subscription's stream once every
        code is answered: the newest record per code (`replaced` counts
        those replaced), or every record in a queue of at most `maxsize` (a
        positive int) that counts what it drops. RequestError when the front
        refused a code, RequestRefused when the API did (InsideSession on a
        session's own thread, where its answers could never be waited for)."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "subscribe")
        refuse_in_running_loop("subscribe")
        _owner.refuse_inside("subscribe")
        subscription, asked, limit = self._new_subscription(codes, exchange, kind, maxsize, timeout)
        # Handed over, waited for, and the owner told if the wait ends
        # otherwise than by its outcome: one native step each side of the
        # wait, which no second exception can cut. An exception that comes
        # once the wait has returned (a signal handler's, as the call returns
        # its subscription) leaves the program without it as well: the owner
        # lets it go, as it does the one of a wait cut short (which the owner
        # is then told twice: the second finds it settled and does nothing).
        route = subscription._route
        try:
            if self._owner.hand_and_wait(self._open, (route, asked.request), self._wait_answers,
                                         (asked, limit), self._abandoned, route, asked)[0]:
                return subscription
        except BaseException as error:
            self._owner.hand(self._abandoned, route, asked, error)
            raise
        raise SessionClosed("%s: the session is closed" % asked.call.name)

    async def subscribe_async(self, codes: str | Iterable[str], exchange: Any = None, *,
                              kind: str | None = None, maxsize: int | None = None,
                              timeout: float | None = None) -> Subscription[Any]:
        """The asyncio form of subscribe()."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "subscribe")
        _owner.refuse_inside("subscribe")
        subscription, asked, limit = self._new_subscription(codes, exchange, kind, maxsize, timeout)
        # An exception from the hand-over to the return (a cancel, a signal
        # handler's) leaves the program without the subscription: the owner
        # lets it go (one never handed over only ends its call).
        route = subscription._route
        try:
            if not self._owner.hand(self._open, route, asked.request):
                raise SessionClosed("%s: the session is closed" % asked.call.name)
            await self._wait_answers_async(asked, limit)
            return subscription
        except BaseException as error:
            self._owner.hand(self._abandoned, route, asked, error)
            raise

    def _released_what(self, codes: str | Iterable[str], exchange: Any,
                       kind: str | None) -> tuple[SubscriptionKind, str, list[str]]:
        found = self.kind(kind or self.default_kind)
        texts = self._codes_of(found, codes)
        return found, "" if found.by_market else self._exchange_of(exchange), texts

    def unsubscribe(self, codes: str | Iterable[str], exchange: Any = None, *, kind: str | None = None,
                    timeout: float | None = None) -> list[Any]:
        """Unsubscribes codes of a kind; their records stop reaching every
        subscription (a subscription left without codes ends). Returns the
        answers ([] on a session's own thread, where it is handed over and
        not waited for)."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "unsubscribe")
        limit = self._timeout_of(timeout, "unsubscribe")
        refuse_in_running_loop("unsubscribe")
        what = self._released_what(codes, exchange, kind)
        name = "unsubscribe %s" % what[0].name
        if _owner.inside():   # handed over, not waited for
            self._hand_over(self._released, what, name, False)
            return []
        return self._release_waited(self._released, what, name, limit)  # type: ignore[no-any-return]

    async def unsubscribe_async(self, codes: str | Iterable[str], exchange: Any = None, *,
                                kind: str | None = None, timeout: float | None = None) -> list[Any]:
        """The asyncio form of unsubscribe()."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "unsubscribe")
        limit = self._timeout_of(timeout, "unsubscribe")
        what = self._released_what(codes, exchange, kind)
        name = "unsubscribe %s" % what[0].name
        if _owner.inside():
            self._hand_over(self._released, what, name, False)
            return []
        return await self._release_awaited(self._released, what, name, limit)  # type: ignore[no-any-return]

    def _release_waited(self, work: Callable[..., None], subject: Any, name: str, limit: float) -> Any:
        """An unsubscription handed to the owner, work(subject, asked), and
        its answers waited for (blocking); a wait ended otherwise than by its
        outcome tells the owner in the same native step (_given_up)."""
        if self._parents:
            raise parents_error(name)
        asked = _Asked(Call(name, 0, many=True))
        handed, answers = self._owner.hand_and_wait(work, (subject, asked), self._wait_answers, (asked, limit),
                                                    self._given_up, asked)
        if not handed:   # the session has ended (a subscription with it)
            if isinstance(subject, _Route):
                subject.end()
                return []
            raise SessionClosed("%s: the session is closed" % name)
        return answers

    async def _release_awaited(self, work: Callable[..., None], subject: Any, name: str, limit: float) -> Any:
        """The asyncio form of _release_waited."""
        asked = self._hand_over(work, subject, name, True)
        if asked is None:
            return []
        try:
            return await self._wait_answers_async(asked, limit)
        except BaseException as error:
            self._owner.hand(self._given_up, asked, error)
            raise

    def _wait_answers(self, asked: _Asked, limit: float) -> Any:
        """Waits for every answer of a request (blocking): `limit` bounds each
        wait for the next answer; the owner decides what a time-out ends,
        within OWNER_GRACE seconds: an owner held up longer (a piece of work
        running long) keeps nobody waiting past that, and learns of the
        time-out as of any other end of the wait (the caller's `left`)."""
        call = asked.call
        wait, expiring = limit, False
        while True:
            seen = asked.answered
            try:
                return self._wait(call, wait)
            except TimeoutError:
                if call.done:
                    raise
                if asked.answered != seen:   # answers came meanwhile: a new wait for the next
                    wait, expiring = limit, False
                    continue
                if expiring or not self._expire(asked, seen, limit):
                    raise call._timed_out(limit) from None
                wait, expiring = min(limit, OWNER_GRACE), True

    async def _wait_answers_async(self, asked: _Asked, limit: float) -> Any:
        """The asyncio form of _wait_answers."""
        call = asked.call
        wait, expiring = limit, False
        while True:
            seen = asked.answered
            try:
                return await self._wait_async(call, wait)
            except TimeoutError:
                if call.done:
                    raise
                if asked.answered != seen:
                    wait, expiring = limit, False
                    continue
                if expiring or not self._expire(asked, seen, limit):
                    raise call._timed_out(limit) from None
                wait, expiring = min(limit, OWNER_GRACE), True

    def _expire(self, asked: _Asked, seen: int, limit: float) -> bool:
        """A wait that ran out with `seen` answers: handed to the owner, which
        takes the answers the request claims, or ends it with its time-out
        unless an answer came meanwhile. False when the session has ended."""
        return bool(self._owner.hand(self._expired, asked, seen, limit))

    # -------------------------------------------------------------- requests (the owner)

    def _send_request(self, request: Request, name: str) -> BaseException | None:
        """A (un)subscription placed and sent (its places first: the owner
        takes its answers only after this); what kept it from going out (the
        session closed, the API's refusal, what the API raised), which ends
        its call."""
        call = request.call
        if call is None:
            call = request.call = Call(name, 0, many=True)
        error: BaseException
        if self._owner.sends_ended or self._api is None:   # (asked before the close: it still goes)
            error = SessionClosed("%s: the session is closed" % name)
        else:
            call.request_id = self.next_request_id()
            self._expect(call.request_id, call)
            call.add_done(Weakly(self._unexpect))
            self._subscriptions.place(request)
            kind = request.kind
            function = getattr(self._api, kind.subscribe if request.subscribing else kind.unsubscribe)
            try:
                code = function(request.codes[0]) if kind.by_market else \
                    function([code.encode("latin-1") for code in request.codes], request.exchange)
            except Exception as raised:
                error = raised
            else:
                if code == 0:
                    self._subscriptions.sent(request)
                    return None
                error = self.refusals.get(code, RequestRefused)(code, name)
                self.log.warning("%s", error)
        self._subscriptions.not_sent(request)
        call.finish(error=error)
        return error

    def _unexpect(self, call: Call) -> None:
        self._pending.pop(call.request_id, None)

    def _open(self, route: _Route, request: Request) -> None:
        # A subscription routed (a record may come before its answers) and
        # sent; whatever ends its call settles it (_subscription_ended).
        self._subscriptions.opened(route)
        request.call.add_done(Weakly(self._subscription_ended, route, request))
        self._send_request(request, request.call.name)

    def _subscription_ended(self, subscription: _Route, request: Request, call: Call) -> None:
        """A subscription whose call did not end with every code accepted:
        the codes the front accepted stay subscribed when it refused others
        (SubscriptionError); otherwise the subscription ends. Either way the
        codes it leaves that no other subscription holds are let go. A
        request sent and left unanswered (a time-out, a cancel, a drop: the
        API may send it again on the next connection, before the login) lets
        go every such code: the front may hold it."""
        error = call.error
        if error is None:
            return
        self._subscriptions.given_up(request)
        refused = error.refused if isinstance(error, SubscriptionError) else None
        self._failed(subscription, refused, request.sent and not isinstance(error, _ANSWERED), error)

    def _failed(self, subscription: _Route, refused: Mapping[str, Any] | None,
                unanswered: bool, error: BaseException | None) -> None:
        # A failed subscription goes on with its accepted codes (on
        # error.subscription) or ends; the codes it leaves that the front may
        # hold are unsubscribed (nobody waits for that: an answer to it, or
        # to any later request of the code, ends the places the subscription
        # kept for its late answers). A session that is away subscribes
        # again only what it tracks.
        failed = self._subscriptions.failed(subscription, refused, unanswered)
        if failed.kept:
            cast(SubscriptionError, error).subscription = subscription.view()
        else:
            self._end(subscription)
        if not failed.leaving or self._owner.sends_ended:
            return
        kind, exchange = subscription.kind, subscription.exchange
        if not self.logged_in:   # owed: unsubscribed after the login, unless held again by then
            self._owe(kind, exchange, failed.leaving)
            return
        groups = [[code] for code in failed.leaving] if kind.by_market else [failed.leaving]
        for index, group in enumerate(groups):
            not_sent = self._send_request(Request(kind, group, exchange, False, False),
                                          "unsubscribe %s (after %s)" % (kind.name, subscription.name))
            if not_sent is not None:   # the API refused it (or the connection went): owed, sent again later
                self.log.info("%s: its codes not unsubscribed yet: %s", subscription.name, not_sent)
                for unsent in groups[index:]:
                    self._owe(kind, exchange, unsent)
                return

    def _abandoned(self, subscription: _Route, asked: _Asked, error: BaseException) -> None:
        # A subscription whose wait ended by something else than its outcome
        # (a signal handler's exception, a cancel): the program has no
        # subscription to let go, so the owner does. It fails with the
        # caller's exception while in flight, else it is let go.
        if asked.call.done and error is asked.call.error:   # its own outcome: settled already
            return
        if not asked.call.done:
            asked.call.finish(error=error)
        else:
            self._let_go(subscription, None)

    def _let_go(self, subscription: _Route, asked: _Asked | None,
                error: BaseException | None = None) -> None:
        # A subscription the program ends: its stream ends (with `error` for
        # its readers, when given), and its codes that no other subscription
        # holds are unsubscribed (none when it had ended).
        codes = self._subscriptions.let_go(subscription)
        if codes is not None:
            self._end(subscription, error)
        name = "unsubscribe %s" % subscription.kind.name
        if not codes or self._owner.sends_ended:   # (asked before the close's logout: it still goes)
            if asked is not None:
                asked.call.finish([])
            return
        self._release_sent(subscription.kind, subscription.exchange, codes, asked, name)

    def _released(self, what: tuple[SubscriptionKind, str, list[str]], asked: _Asked | None) -> None:
        # Codes unsubscribed through the session: they leave every
        # subscription (one left without codes ends), and go at the front.
        kind, exchange, codes = what
        for ended in self._subscriptions.release(kind, exchange, codes):
            self._end(cast(_Route, ended))
        self._release_sent(kind, exchange, codes, asked, "unsubscribe %s" % kind.name)

    def _release_sent(self, kind: SubscriptionKind, exchange: str, codes: list[str], asked: _Asked | None,
                      name: str) -> None:
        request = Request(kind, codes, exchange, False, asked is not None)
        if asked is not None:
            request.call, asked.request = asked.call, request
        error = self._send_request(request, name)
        if error is None:
            return
        if asked is None:
            self.log.info("%s", error)
        # The session tracks the codes no more, but the front may hold them:
        # their unsubscription is owed, and sent again later.
        self._owe(kind, exchange, codes)

    def _owe(self, kind: SubscriptionKind, exchange: str, codes: list[str]) -> None:
        # Codes the front may hold that nothing tracks, not unsubscribed (the
        # API refused it, or the session is away): unsubscribed after the next
        # login, or, while logged in, by a timer of the owner, again and again
        # (waiting longer each time) until the API takes it. A session that has
        # sent its last request owes nothing: the logout lets everything go.
        if self._owner.sends_ended or not codes:
            return
        self._subscriptions.owe(kind, exchange, codes)
        if self.logged_in and not self._owed_timer:
            self._owed_timer = bool(self._owner.after(self._owed_wait, Weakly(self._send_owed)))

    def _send_owed(self) -> None:
        # The owner's timer: the owed unsubscriptions of the codes nothing
        # holds now. Away (a drop), they wait for the next login, which sends
        # them first.
        self._owed_timer = False
        if self._owner.sends_ended or not self.logged_in:
            return
        for send in self._subscriptions.owed_sends():
            error = self._send_request(Request(send.kind, send.codes, send.exchange, False, False),
                                       "unsubscribe %s (refused before)" % send.kind.name)
            if error is not None:
                self._owed_wait = min(self._owed_wait * 2, OWED_LONGEST)
                self._owe(send.kind, send.exchange, send.codes)
            else:
                self._owed_wait = OWED_FIRST

    def _given_up(self, asked: _Asked, error: BaseException) -> None:
        # An unsubscription's wait ended by something else than its outcome:
        # nobody waits for the request any more; its call ends with the
        # error, its places stay for its late answers.
        if asked.call.done and error is asked.call.error:   # its own outcome
            return
        request = asked.request
        if request is not None:
            self._subscriptions.given_up(request)
        asked.call.finish(error=error)

    def _expired(self, asked: _Asked, seen: int, limit: float) -> None:
        # A waiter's time-out: the answers the request claims, taken as its
        # own when they are all it still waits for; else it times out (not
        # when an answer came since the waiter looked).
        request, call = asked.request, asked.call
        if call.done or request is None or request.answered != seen:
            return
        answered = self._subscriptions.claim(request)
        if answered is not None:
            self._ended_unanswered(answered.passed)
            self.log.info("%s: its answers taken at the time-out (an older request of its codes got none)",
                          call.name)
            if answered.complete:
                self._answered(request)
            return
        self.log.warning("%s: no answer within %s s (%d of %d codes answered)", call.name, limit,
                         request.answered, len(request.codes))
        self._subscriptions.given_up(request)
        call.finish(error=call._timed_out(limit))

    def _end(self, subscription: _Route, error: BaseException | None = None) -> None:
        """Ends a subscription's stream (its routes have gone)."""
        subscription.end(error)

    @property
    def subscribed(self) -> dict[tuple[str, str], list[str]]:
        """(kind, exchange) -> the codes subscribed now (those subscribed again
        after a reconnection), as the session's owner last published them
        (the RuntimeError of a parent's session in a forked child)."""
        if self._parents:
            raise parents_error("subscribed")
        return self._subscriptions.subscribed()

    def _ending(self) -> None:
        # The session's end: its subscriptions end with it, letting nothing
        # go (the logout has let everything go at the front).
        for route in self._subscriptions.holders():
            cast(_Route, route).end()
        super()._ending()

    def _after_fork(self, lock: Callable[[], Any]) -> None:
        super()._after_fork(lock)
        for route in self._subscriptions.holders():
            cast(_Route, route).after_fork(lock)

    # -------------------------------------------------------------- reconnection (the owner)

    def _after_login(self, login: Any, again: bool) -> Call | None:
        # After a login that follows a drop: the unsubscription of the
        # doubtful codes, then the subscription again of every code tracked
        # (subscriptions.Subscriptions.logged_in_again), before any later
        # change of what the session tracks.
        if not again:
            return None
        for send in self._subscriptions.logged_in_again():
            if send.subscribing:
                self._subscribe_again(send)
                continue
            kind, codes = send.kind, send.codes
            error = self._send_request(Request(kind, codes, send.exchange, False, False),
                               "unsubscribe %s (doubtful after the drop)" % kind.name)
            if error is not None:   # refused (or the connection went again): owed
                self._owe(kind, send.exchange, codes)
                self.log.info("%s: %s not unsubscribed after the login: %s", kind.name, shown_codes(codes), error)
        return None

    def _subscribe_again(self, send: Send) -> None:
        # One request of the subscription again; its outcome is told.
        request = Request(send.kind, send.codes, send.exchange, True)
        call = request.call = Call("subscribe %s again" % send.kind.name, 0, many=True)
        call.add_done(Weakly(self._answered_again, send))
        self._send_request(request, call.name)

    def _answered_again(self, send: Send, call: Call) -> None:
        # The codes the front refuses at a subscription again it holds no more.
        error = call.error
        if isinstance(error, SubscriptionError):
            for ended in self._subscriptions.release(send.kind, send.exchange, error.refused):
                self._end(cast(_Route, ended), error)
        self._told_again(send, error)

    def _told_again(self, send: Send, error: BaseException | None) -> None:
        # A subscription again's outcome, on the logger and as an event.
        kind = send.kind.name
        if error is None:
            self.log.info("%s: %s subscribed again after the reconnection", kind, shown_codes(send.codes))
        else:
            failed = list(error.refused) if isinstance(error, SubscriptionError) else send.codes
            self.log.warning("%s: %s not subscribed again after the reconnection: %s", kind, shown_codes(failed),
                             error)
        self.events.put(SessionEvent("resubscribed" if error is None else "resubscribe_failed", error=error,
                                     record=(kind, send.codes), again=True, time=time.monotonic()))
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
