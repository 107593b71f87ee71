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

Code run unasked: the session runs no program code while it holds a lock
(it ends calls, closes streams and logs once it has left it), but the
interpreter may, on a thread that holds one of the client's locks (the
session's, a stream's while the program reads it, a request's): a signal
handler, or a finalizer (`__del__`, `weakref.finalize`) of garbage
collected then; so may the API's thread, in a handler of its callbacks.
Where the thread holds such a lock (zephgate.inside), that code reads
`session.subscribed` as it stands, without a lock (each change of the
codes tracked is one step, never seen half-made); its unsubscriptions
(`Subscription.unsubscribe`, the subscription being read among them,
`session.unsubscribe`, which returns [] then) are made once the thread has
let its last lock of the client's go, and not waited for (nor on the API's
thread); its subscription raises `InsideSession` (nothing sent), as its
answers could never be waited for there; its close returns at once, the
API released on a thread of the session's own. Where it holds none (the
program waiting for an answer or a record), it is as any code. An
exception such code raises (a signal handler's) leaves the session whole
wherever it comes: its `with` lets the lock go whatever comes
(zephgate.locks), and a change cut short is made whole before the
exception goes on (see the requests' part below).
"""
from __future__ import annotations

import collections
import functools
import itertools
import operator
import re
import time
from threading import get_ident
from typing import Any, Callable, ClassVar, Deque, Hashable, Iterable, Mapping, Sequence, TypeVar, cast

from .client import (Call, ConnectionLost, RequestError, RequestRefused, NotLoggedIn, Session, SessionClosed,
                     SessionEvent, TimedOut, _on_api_thread, check_timeout, refuse_in_running_loop)
from .errors import InsideSession as InsideSession
from .inside import held, later, may_take
from . import checks as _checks
from .streams import Stream
from .subscriptions import Request, Send, SubscriptionKind, Subscriptions, shown_codes
from . import locks

T = TypeVar("T")
# Seconds a consumer that has emptied a market-data stream waits for more
# before it sleeps on it (zephgate.streams: linger): a burst of quotes comes
# in few batches, and at most this late.
LINGER = 0.0002

__all__ = ["MarketSession", "Subscription", "SubscriptionError", "InsideSession", "SubscriptionKind",
           "subscription_kinds", "kind_name", "Group", "multicast_groups", "subscription_class"]

Group = tuple[str, str, str]        # a multicast group: (group address, interface address, source address)
_UNSET: Any = object()              # a value not yet had (an exception came first)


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
        super().__init__("%s %s" % (kind.name, shown_codes(codes)), **session._stream_options(maxsize, key))
        self.session, self.kind, self.codes, self.exchange = session, kind, codes, exchange

    def unsubscribe(self, timeout: float | None = None) -> None:
        """Unsubscribes the codes (those no other subscription holds) and ends
        the stream (on the API's thread, or in code run where its thread
        holds a lock of the client's, without waiting for the answers: see
        MarketSession._let_go)."""
        self.session._timeout_of(timeout, "unsubscribe")
        refuse_in_running_loop("unsubscribe")
        self.session._unsubscribed(functools.partial(self.session._let_go, self), timeout)

    async def unsubscribe_async(self, timeout: float | None = None) -> None:
        """The asyncio form of unsubscribe()."""
        self.session._timeout_of(timeout, "unsubscribe")
        await self.session._unsubscribed_async(functools.partial(self.session._let_go, self), timeout)

    def __enter__(self) -> Subscription[T]:
        return self

    def __exit__(self, *exc: object) -> None:
        self.unsubscribe()

    async def __aenter__(self) -> Subscription[T]:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.unsubscribe_async()


# Work left to a later moment: (function, args).
_Work = tuple[Callable[..., Any], tuple[Any, ...]]


# The times in a row a repair may raise an Exception and be run again (see
# _Guard.mend).
MEND_TRIES = 10


def _find(items: list[Any], item: Any) -> int:
    # The index of item in items (by identity), -1 when it is not there: a
    # loop in a frame of its own, so that none stands in a frame that holds
    # a lock (an exception at a loop's jump-back there passes the frame's
    # handlers on some interpreters).
    for index, found in enumerate(items):
        if found is item:
            return index
    return -1


def _free() -> bool:
    # Whether this thread may take the session's lock now (the order of the
    # client's locks: zephgate.locks).
    return may_take("market session")


class _Guard:
    """The session's lock, with what goes with it. The lock is taken only by
    `with guard.lock:` (a lock of zephgate.locks, with no place for a
    handler's exception between the taking and the `with` that lets it go:
    an exception a signal handler raises anywhere leaves it free), and only
    where the order of the client's locks lets this thread take it
    (`_free()`): code that the interpreter runs on a thread that holds it,
    or a lock after it (a signal handler, or a finalizer, run there
    meanwhile), reads without it, and the changes it asks for are made once
    the thread has left the client's locks (zephgate.inside).
    `later` holds what a section leaves to do outside the lock (the log's
    lines, calls to end): any thread that leaves the lock runs what is
    there, so that what one thread left undone (an exception came) is done
    by the next. `mending` holds the repairs of changes an exception cut
    short while they run (a second exception may cut a repair short too:
    see `mend`)."""

    __slots__ = ("lock", "later", "mending", "cuts", "failed")

    def __init__(self, failed: Callable[[BaseException], None]) -> None:
        self.lock = locks.lock("market session")
        self.later: Deque[_Work] = collections.deque()
        self.mending: list[_Work] = []
        self.cuts: dict[int, int] = {}   # id of a repair in mending -> the Exceptions it raised in a row
        self.failed = failed          # told what a deferred change raised

    def add(self, function: Callable[..., Any], *args: Any) -> None:
        """Something to do once the lock is left (a line of the log, a call
        to end)."""
        self.later.append((function, args))

    def mend(self, repair: _Work) -> None:
        """Runs a repair to its end, with the lock, and takes it off
        `mending`. A section cut short by an exception puts its repair
        (function, args) there as its handler's first step, one call in C
        (`guard.mending.append(repair)`: a second exception, raised where
        the interpreter runs the next handler, comes after it), then mends:
        a repair cut short stays there, to be run again, from the start, by
        the next thread that leaves the lock (`run`), this one's next call
        included, until it ends. A repair may be run again after a part of
        it, or after other changes, and ends the same. On a thread that may
        not take the lock now (a coroutine's cleanup run by a collection
        where the thread holds a lock after it), it waits there, and the
        thread runs it once it has left the client's locks."""
        if not _free():
            later(self.run)
            return
        with self.lock:
            self._mend(repair)
        self._run_later()

    def _mend(self, repair: _Work) -> None:
        if _find(self.mending, repair) < 0:   # mended meanwhile by another thread
            return
        try:
            repair[0](*repair[1])
        except Exception as error:
            # A signal handler may raise any class, an Exception as well as
            # a KeyboardInterrupt: the repair cut short stays, to be run
            # again, and the exception goes on. One that raises MEND_TRIES
            # times in a row is a fault of its own: told, and left.
            cuts = self.cuts.get(id(repair), 0) + 1
            if cuts < MEND_TRIES:
                self.cuts[id(repair)] = cuts
                raise
            self.failed(error)
        self.drop(repair)

    def drop(self, repair: _Work) -> None:
        """Takes a repair off `mending` (its change ended whole)."""
        with self.lock:
            index = _find(self.mending, repair)
            if index >= 0:
                del self.mending[index]
            self.cuts.pop(id(repair), None)

    def run(self) -> None:
        """Does what waits in `mending` and `later` (outside the lock; on a
        thread that may not take it now, nothing: that thread, or the next
        to leave the lock, does it)."""
        while self.mending and _free():
            try:
                repair = self.mending[0]
            except IndexError:   # another thread mended the last
                break
            self.mend(repair)
        self._run_later()

    def _run_later(self) -> None:
        later = self.later
        while later and _free():
            try:
                function, args = later.popleft()
            except IndexError:   # another thread took the last
                return
            try:
                function(*args)
            except Exception as error:
                self.failed(error)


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
        self._make_locks()
        # The rules of the subscriptions (zephgate.subscriptions): the session
        # calls them with its lock held, sends what they decide in the same
        # section (so that the requests that change what the front holds
        # reach it in the order the session changed its own record), and
        # ends calls and streams once the lock is left.
        self._subscriptions = Subscriptions(self.subscription_kinds)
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

    def _make_locks(self) -> None:
        """The session's lock, with what goes with it (the threads inside,
        the changes deferred), made in this one place: a child after a fork
        makes them anew, as no thread of the child holds them."""
        self._guard = _Guard(self._deferred_failed)

    def _deferred_failed(self, error: BaseException) -> None:
        self.log.info("a change deferred until the session's lock was left: %s", error)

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
        self.streams["%s#%d" % (found.push, id(stream))] = stream   # closed with the session
        if not _free():   # code run where this thread holds the lock: nobody else changes the table now
            self._every[found.push] = self._every.get(found.push, []) + [stream]
        else:
            with self._guard.lock:
                self._every[found.push] = self._every.get(found.push, []) + [stream]
        return stream

    def _after_fork(self, lock: Callable[[], Any]) -> None:
        # The subscriptions are among the session's streams (made anew by
        # the core's); the session's lock is the guard's.
        super()._after_fork(lock)
        self._guard.lock = lock()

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

    # -------------------------------------------------------------- answers (API thread)

    def _code_answer(self, callback: str, key: str, record: Any, code: int, text: str) -> None:
        # The front answers the requests of a code in the order they were
        # sent, and its answers carry no request id: the rules say whose it is.
        if not key:
            self._whole_answer(callback, record, code, text)
            return
        guard = self._guard
        with guard.lock:
            answered = self._subscriptions.answer(callback, key, (record, code, text))
        if guard.later or guard.mending:
            guard.run()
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

    def _claim(self, request: Request) -> bool:
        """At a request's time-out: the answers it claims taken as its own
        when they are all it still waits for; whether it has answers now."""
        with self._guard.lock:
            answered = self._subscriptions.claim(request)
        self._guard.run()
        if answered is None:
            return False
        self._ended_unanswered(answered.passed)
        self.log.info("%s: its answers taken at the time-out (an older request of its codes got none)",
                      request.call.name)
        if answered.complete:
            self._answered(request)
        return True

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
        with self._guard.lock:
            request = self._subscriptions.whole_answer(callback, not code)
        self._guard.run()
        if request is None:
            return
        call = request.call
        if code:
            call.finish(error=RequestError(code, text, call.name, call.request_id))
        else:
            call.finish([record])

    def _disconnected(self, reason: int) -> None:
        # No answer of the lost connection comes any more: every place goes
        # (freed once the lock is left), and the codes of the subscriptions
        # sent on it are doubtful (subscriptions.Subscriptions.dropped).
        with self._guard.lock:
            gone = self._subscriptions.dropped()
        del gone
        self._guard.run()
        super()._disconnected(reason)

    # -------------------------------------------------------------- requests

    # Every change of the subscriptions is a section under the session's lock
    # (`with self._guard.lock:`), which ends by running what the sections
    # left to do outside it (self._guard.run()). An exception that a signal
    # handler raises in a section of the program's thread (anywhere: the
    # interpreter runs pending handlers between its steps) leaves the change
    # whole before it goes on: a request the API took is kept as sent and
    # given up (its places stay for its late answers), one it did not take
    # leaves nothing; a subscription that was opened fails as unanswered when
    # its request went out (its codes unsubscribed), else leaves nothing; an
    # unsubscription lets its codes go and is sent all the same, not waited
    # for. The steps the rules take for that (subscriptions.Subscriptions)
    # may be taken again after a part of them: a second exception (another
    # handler's) that cuts that repair short leaves it in the guard's
    # `mending`, and it is taken again until it ends (_Guard.mend).

    def _codes_of(self, kind: SubscriptionKind, codes: str | Iterable[str]) -> list[str]:
        listed = [codes] if isinstance(codes, (str, bytes)) else list(codes)
        texts = list(dict.fromkeys(_text(code).strip() for code in listed))
        if not texts or any(not code for code in texts):
            raise ValueError("%s: give at least one code, none empty" % kind.name)
        if kind.by_market and len(texts) != 1:
            raise ValueError("%s: one market id at a time" % kind.name)
        return texts

    def _sent(self, request: Request, name: str) -> BaseException | None:
        """With the lock held: a (un)subscription placed and sent; or what
        kept it from being sent (the session closed, the API's refusal, or
        what the API raised: its call ended with it once the lock is left),
        to raise then. A signal handler's exception meanwhile is raised once
        the request is whole: sent when the API took it, else not sent."""
        if self.closed:
            return SessionClosed("%s: the session is closed" % name)
        kind, codes = request.kind, request.codes
        # The API's result, put there in C as its call returns: an exception
        # raised as the call returns (a signal handler's) finds it there, as
        # does the caller's own handler.
        taken = request.taken
        try:
            call = request.call = Call(name, self.next_request_id(), many=True)
            self._expect(call.request_id, call)
            call.add_done(self._unexpect)
            self._subscriptions.place(request)
            function = getattr(self._api, kind.subscribe if request.subscribing else kind.unsubscribe)
            arguments = (codes[0],) if kind.by_market else \
                ([code.encode("latin-1") for code in codes], request.exchange)
            calling = itertools.starmap(function, (arguments,))
            # The close is looked at on the line of the API's call itself
            # (as Session._start_call does): nothing is sent once it began.
            taken.extend(() if self.closed else calling)
            if not taken:
                error: BaseException = SessionClosed("%s: the session is closed" % name)
            elif taken[0] == 0:
                self._subscriptions.sent(request)
                return None
            else:
                error = self.refusals.get(taken[0], RequestRefused)(taken[0], name)
                self._guard.add(self.log.warning, "%s", error)
            self._not_sent(request, error)
            return error
        except BaseException as raised:
            if isinstance(raised, Exception) and request.subscribing and not (taken and taken[0] == 0):
                # A subscription not sent (what the API raised, or a signal
                # handler's before it took it): it fails with that.
                self._not_sent(request, SessionClosed("%s: not sent" % name))
                return raised
            # A signal handler's (of any class: its Exception too, which an
            # unsubscription's caller takes as cut short, and sends all the
            # same), or anything once the API took the request: made whole.
            self._guard.mending.append(repair := (self._send_cut, (request, name)))
            self._guard.mend(repair)
            raise

    def _send_cut(self, request: Request, name: str) -> None:
        # A send cut short: sent when the API took it, else not sent.
        if request.taken and request.taken[0] == 0:
            self._subscriptions.sent(request)
        else:
            self._not_sent(request, SessionClosed("%s: not sent" % name))

    def _not_sent(self, request: Request, error: BaseException) -> None:
        # With the lock held: a request the API did not take gives its places
        # up; its call ends once the lock is left.
        self._subscriptions.not_sent(request)
        call = request.call
        if call is not None:
            self._pending.pop(call.request_id, None)
            self._guard.add(call.finish, None, error)

    def _wait_answers(self, request: Request, timeout: float | None) -> Any:
        """Waits for every answer of a request (blocking): `timeout` bounds
        each wait for the next answer."""
        limit = self._timeout_of(timeout, request.call.name)
        while True:
            answered = request.answered
            try:
                return self._wait(request.call, limit)
            except TimeoutError:
                if request.answered == answered and not self._claim(request):
                    self._timed_out(request, limit)
                    raise

    async def _wait_answers_async(self, request: Request, timeout: float | None) -> Any:
        """The asyncio form of _wait_answers."""
        limit = self._timeout_of(timeout, request.call.name)
        while True:
            answered = request.answered
            try:
                return await self._wait_async(request.call, limit)
            except TimeoutError:
                if request.answered == answered and not self._claim(request):
                    self._timed_out(request, limit)
                    raise

    def _timed_out(self, request: Request, timeout: float) -> None:
        self.log.warning("%s: no answer within %s s (%d of %d codes answered)", request.call.name, timeout,
                         request.answered, len(request.codes))

    def _given_up(self, request: Request, error: BaseException) -> None:
        # Nobody waits for the request any more: its call ends with the
        # error, its places stay for its late answers (none: not sent yet).
        with self._guard.lock:
            self._subscriptions.given_up(request)
            if request.call is not None:
                self._guard.add(request.call.finish, None, error)
        self._guard.run()

    def _unexpect(self, call: Call) -> None:
        self._pending.pop(call.request_id, None)

    def _exchange_of(self, exchange: Any) -> str:
        return _text(exchange) if exchange is not None else ""

    def _end(self, subscription: Subscription[Any], error: BaseException | None = None) -> None:
        """Ends a subscription's stream (its routes have gone; closing a
        stream runs no program code: done under the lock)."""
        self.streams.pop("%s#%d" % (subscription.kind.push, id(subscription)), None)
        subscription.close(error)

    def _end_emptied(self) -> None:
        # With the lock held, after an exception in the middle of a change:
        # every subscription left without codes ends.
        for stream in list(self.streams.values()):
            if isinstance(stream, Subscription) and not stream.codes and not stream.closed:
                self._end(stream)

    def _refuse_inside(self, what: str) -> None:
        # A subscription waits for its answers: where they could never come
        # (on the API's thread, or in code run where its thread holds a lock
        # of the client's), it is refused before anything is sent.
        if held() or _on_api_thread():
            raise InsideSession(0, what)

    def subscribe(self, codes: str | Iterable[str], exchange: Any = None, *, kind: str | None = None,
                  maxsize: int | None = None, timeout: float | None = None) -> Subscription[Any]:
        """Subscribes to the records of a kind ("market_data" by default) of
        the codes of an exchange (required; a market kind takes a market id
        and no exchange) and returns the subscription's stream once every
        code is answered: the newest record per code (`replaced` counts
        those replaced), or every record in a queue of at most `maxsize` (a
        positive int) that counts what it drops. RequestError when the front
        refused a code, RequestRefused when the API did (InsideSession when
        asked where its answers could never be waited for)."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "subscribe")
        refuse_in_running_loop("subscribe")
        self._refuse_inside("subscribe")
        # (subscription, request) once sent: whatever comes after, up to the
        # return, gives it up (the program has no subscription to let go).
        opened: list[Any] = []
        try:
            self._subscribe_sent(codes, exchange, kind, maxsize, timeout, opened)
            self._wait_answers(opened[1], timeout)
            return cast(Subscription[Any], opened[0])
        except BaseException as error:
            if opened:
                self._guard.mending.append(repair := (self._not_subscribed, (*opened, error, True)))
                self._failing(repair)
            raise

    async def subscribe_async(self, codes: str | Iterable[str], exchange: Any = None, *,
                              kind: str | None = None, maxsize: int | None = None,
                              timeout: float | None = None) -> Subscription[Any]:
        """The asyncio form of subscribe()."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "subscribe")
        self._refuse_inside("subscribe")
        opened: list[Any] = []
        try:
            self._subscribe_sent(codes, exchange, kind, maxsize, timeout, opened)
            await self._wait_answers_async(opened[1], timeout)
            return cast(Subscription[Any], opened[0])
        except BaseException as error:
            if opened:
                self._guard.mending.append(repair := (self._not_subscribed, (*opened, error, True)))
                self._failing(repair)
            raise

    def _subscribe_sent(self, codes: str | Iterable[str], exchange: Any, kind: str | None, maxsize: int | None,
                        timeout: float | None, opened: list[Any]) -> None:
        """Opens a subscription (its codes routed) and sends it: `opened`
        gets (subscription, request) once it is sent."""
        found = self.kind(kind or self.default_kind)
        name = "subscribe %s" % found.name
        _maxsize_of(maxsize, name)
        texts = self._codes_of(found, codes)
        self._timeout_of(timeout, "subscribe")   # a time-out that cannot be: nothing is sent
        exchange_text = "" if found.by_market else self._exchange_of(exchange)
        subscription: Subscription[Any] = Subscription(self, found, texts, exchange_text, maxsize,
                                                       self._record_key(found))
        request = Request(found, texts, exchange_text, True, subscription=subscription)
        guard = self._guard
        with guard.lock:
            try:
                self.streams["%s#%d" % (found.push, id(subscription))] = subscription
                self._subscriptions.opened(subscription)
                error = self._sent(request, name)
                if error is None:
                    opened += (subscription, request)
                else:   # it leaves only what others held and let go meanwhile
                    self._failed(subscription, None, False, error)
            except BaseException:   # a signal handler's: nothing left, or given up as sent
                guard.mending.append(repair := (self._opening_cut, (subscription, request, name)))
                guard.mend(repair)
                raise
        guard.run()
        if error is not None:
            raise error

    def _opening_cut(self, subscription: Subscription[Any], request: Request, name: str) -> None:
        # A subscription cut short as it opened: it leaves nothing, or is
        # given up as sent (taken by the API, marked sent or not).
        if not request.sent:
            self._send_cut(request, name)
        if request.sent:
            self._subscriptions.given_up(request)
        self._failed(subscription, None, request.sent, None)

    def _failing(self, repair: _Work) -> None:
        # A subscription sent that failed (repair: its failure, put in
        # `mending` first): made whole however it is cut short.
        subscription, request, error, _ = repair[1]
        if not _free():   # (where the thread may not take the lock now: once it has left the client's)
            later(self._guard.run)
            return
        try:
            self._not_subscribed(subscription, request, error)
        except BaseException:
            self._guard.mend(repair)
            raise
        self._guard.drop(repair)

    def _not_subscribed(self, subscription: Subscription[Any], request: Request, error: BaseException,
                        cut: bool = False) -> None:
        """A subscription sent that did not end with every code accepted:
        the codes the front accepted stay subscribed when it refused others
        (SubscriptionError); otherwise the subscription ends. Either way the
        codes it leaves that no other subscription holds are let go. `cut`:
        taken again after an exception cut it short (what it unsubscribes
        may have been untracked by then: every code it leaves goes)."""
        refused = error.refused if isinstance(error, SubscriptionError) else None
        # Lost at a drop counts as unanswered: the API may send the request
        # again on the next connection, before the login, and a failure
        # handled only after that login (its thread slow to take it) would
        # leave its codes there.
        unanswered = cut or not isinstance(error, (RequestError, RequestRefused, SessionClosed))
        guard = self._guard
        with guard.lock:
            self._subscriptions.given_up(request)
            guard.add(request.call.finish, None, error)   # nobody waits any more (its places stay for late answers)
            self._failed(subscription, refused, unanswered, error)
        guard.run()

    def _failed(self, subscription: Subscription[Any], refused: Mapping[str, Any] | None,
                unanswered: bool, error: BaseException | None) -> None:
        # With the lock held: a failed subscription goes on with its accepted
        # codes (on error.subscription) or ends; the codes it leaves that the
        # front may hold are unsubscribed (nobody waits for that: an answer
        # to it, or to any later request of the code, ends the places the
        # subscription kept for its late answers). A session that is away
        # subscribes again only what it tracks. Taken again after a part of
        # it, it ends the same (an unsubscription may go twice).
        failed = self._subscriptions.failed(subscription, refused, unanswered)
        if failed.kept:
            cast(SubscriptionError, error).subscription = subscription
        else:
            self._end(subscription)
        if not failed.leaving or self.closed or not self.logged_in:
            return
        kind = subscription.kind
        for group in ([[code] for code in failed.leaving] if kind.by_market else [failed.leaving]):
            not_sent = self._sent(Request(kind, group, subscription.exchange, False, False),
                                  "unsubscribe %s (after %s)" % (kind.name, subscription.name))
            if not_sent is not None:   # the connection went meanwhile, which ends them too
                self._guard.add(self.log.info, "%s: its codes not unsubscribed: %s", subscription.name, not_sent)
                return

    def _let_go(self, subscription: Subscription[Any], sent: list[Request] | None) -> None:
        """Ends a subscription and sends the unsubscription of its codes that
        no other subscription holds; the request to wait for goes to `sent`
        as it is made (none when nothing is sent, or nobody waits: `sent`
        None). Asked where its thread may not take the session's lock now
        (it holds it, or a lock after it: zephgate.locks), it is made once
        the thread has left the client's locks; on the API's thread it is
        not waited for."""
        guard = self._guard
        if not _free():
            later(self._let_go, subscription, None)
            return
        waited = sent is not None and not _on_api_thread() and not held()
        kind, name = subscription.kind, "unsubscribe %s" % subscription.kind.name
        request: Request | None = None
        error = None
        with guard.lock:
            codes: list[str] | None = _UNSET
            try:
                codes = self._subscriptions.let_go(subscription)
                if codes is not None:   # (one that ended already is closed, or being closed)
                    self._end(subscription)
                if codes and not self.closed:
                    request = Request(kind, codes, subscription.exchange, False, waited)
                    if waited and sent is not None:
                        sent.append(request)
                    error = self._sent(request, name)
            except BaseException:   # a signal handler's: let go and sent all the same, not waited for
                guard.mending.append(repair := (self._let_go_cut, (subscription, codes, request, name)))
                guard.mend(repair)
                raise
        guard.run()
        self._told(error, waited)

    def _let_go_cut(self, subscription: Subscription[Any], codes: list[str] | None, request: Request | None,
                    name: str) -> None:
        # A subscription's end cut short (codes: what let_go returned, when
        # it did): let go, and its unsubscription sent, not waited for.
        if codes is _UNSET:
            codes = self._subscriptions.leave(subscription)
        if codes is not None:
            self._end(subscription)
            self._sent_anyway(request, subscription.kind, codes, subscription.exchange, name)

    def _sent_anyway(self, request: Request | None, kind: SubscriptionKind, codes: list[str], exchange: str,
                     name: str) -> None:
        # With the lock held, after an exception in the middle of an
        # unsubscription: its codes are let go, so the front hears of it
        # whether or not the request went out before (not waited for).
        if (request is None or not request.sent) and codes and not self.closed:
            self._sent(Request(kind, codes, exchange, False, False), name)

    def _told(self, error: BaseException | None, waited: bool) -> None:
        # An unsubscription that could not be sent: its error, raised when
        # its caller waits, else logged.
        if error is not None:
            if waited:
                raise error
            self.log.info("%s", error)

    def _unsubscribe_sent(self, codes: str | Iterable[str], exchange: Any, kind: str | None,
                          sent: list[Request]) -> None:
        """Lets codes go and sends their unsubscription (see _let_go)."""
        found = self.kind(kind or self.default_kind)
        texts = self._codes_of(found, codes)
        self._released(found, "" if found.by_market else self._exchange_of(exchange), texts, sent)

    def _released(self, kind: SubscriptionKind, exchange: str, codes: list[str], sent: list[Request] | None) -> None:
        guard = self._guard
        if not _free():
            later(self._released, kind, exchange, codes, None)
            return
        waited = sent is not None and not _on_api_thread() and not held()
        name = "unsubscribe %s" % kind.name
        request: Request | None = None
        with guard.lock:
            try:
                for ended in self._subscriptions.release(kind, exchange, codes):
                    self._end(cast(Subscription[Any], ended))
                request = Request(kind, codes, exchange, False, waited)
                if waited and sent is not None:
                    sent.append(request)
                error = self._sent(request, name)
            except BaseException:   # a signal handler's: let go and sent all the same, not waited for
                guard.mending.append(repair := (self._release_cut, (kind, exchange, codes, request, name)))
                guard.mend(repair)
                raise
        guard.run()
        self._told(error, waited)

    def _release_cut(self, kind: SubscriptionKind, exchange: str, codes: list[str], request: Request | None,
                     name: str) -> None:
        # An unsubscription through the session cut short: its codes let go
        # and its request sent all the same, not waited for.
        self._subscriptions.release(kind, exchange, codes)
        self._end_emptied()
        self._sent_anyway(request, kind, codes, exchange, name)

    def _unsubscribed(self, start: Callable[[list[Request]], None], timeout: float | None) -> list[Any]:
        """An unsubscription sent by start(sent), which puts the request to
        wait for in `sent` as it makes it (none: nobody waits), and its
        answers ([] when nobody waits). Whatever ends the wait without them
        (a time-out, an exception anywhere from the request's making on)
        gives the request up: it is not taken as waited for by nobody."""
        sent: list[Request] = []
        try:
            start(sent)
            return self._wait_answers(sent[0], timeout) if sent else []
        except BaseException as error:
            if sent:
                self._guard.mending.append(repair := (self._given_up, (sent[0], error)))
                self._guard.mend(repair)
            raise

    async def _unsubscribed_async(self, start: Callable[[list[Request]], None],
                                  timeout: float | None) -> list[Any]:
        """The asyncio form of _unsubscribed."""
        sent: list[Request] = []
        try:
            start(sent)
            return (await self._wait_answers_async(sent[0], timeout)) if sent else []
        except BaseException as error:
            if sent:
                self._guard.mending.append(repair := (self._given_up, (sent[0], error)))
                self._guard.mend(repair)
            raise

    def unsubscribe(self, codes: str | Iterable[str], exchange: Any = None, *, kind: str | None = None,
                    timeout: float | None = None) -> list[Any]:
        """Unsubscribes codes of a kind; their records stop reaching every
        subscription (a subscription left without codes ends). Returns the
        answers ([] when asked where they cannot be waited for: on the API's
        thread, or where its thread holds a lock of the client's, where it is
        sent once the thread has left them)."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "unsubscribe")
        self._timeout_of(timeout, "unsubscribe")
        refuse_in_running_loop("unsubscribe")
        return self._unsubscribed(functools.partial(self._unsubscribe_sent, codes, exchange, kind), timeout)

    async def unsubscribe_async(self, codes: str | Iterable[str], exchange: Any = None, *,
                                kind: str | None = None, timeout: float | None = None) -> list[Any]:
        """The asyncio form of unsubscribe()."""
        codes = _checks.subscription_codes(self, codes, exchange, kind, "unsubscribe")
        self._timeout_of(timeout, "unsubscribe")
        return await self._unsubscribed_async(functools.partial(self._unsubscribe_sent, codes, exchange, kind),
                                              timeout)

    @property
    def subscribed(self) -> dict[tuple[str, str], list[str]]:
        """(kind, exchange) -> the codes subscribed now (those subscribed again
        after a reconnection)."""
        if not _free():   # code run where this thread holds the lock, or one after it: each change is one step
            return self._subscriptions.subscribed()
        if self._guard.mending:   # (a change cut short: made whole first)
            self._guard.run()
        with self._guard.lock:
            return self._subscriptions.subscribed()

    # -------------------------------------------------------------- reconnection (API thread)

    def _after_login(self, login: Any, again: bool) -> None:
        # After a login that follows a drop: the unsubscription of the
        # doubtful codes, then the subscription again of every code tracked
        # (subscriptions.Subscriptions.logged_in_again), sent before any later
        # change of what the session tracks.
        if not again:
            return
        again_sent: list[tuple[Send, Request | None, BaseException | None]] = []
        self._guard.run()   # a change cut short made whole first: what is tracked is subscribed again
        with self._guard.lock:
            self._send_again(again_sent)
        self._guard.run()
        for send, request, error in again_sent:
            if request is None or error is not None:
                self._told_again(send, error)
            else:
                request.call.add_done(functools.partial(self._answered_again, send))

    def _send_again(self, again_sent: list[tuple[Send, Request | None, BaseException | None]]) -> None:
        # With the lock held: the requests after a login again (what each
        # subscription again gave goes to again_sent).
        for send in self._subscriptions.logged_in_again():
            if send.subscribing:
                again_sent.append((send, *self._subscribe_again(send)))
                continue
            kind, codes = send.kind, send.codes
            error = self._sent(Request(kind, codes, send.exchange, False, False),
                               "unsubscribe %s (doubtful after the drop)" % kind.name)
            if error is not None:   # the connection went again: they stay doubtful
                self._subscriptions.still_doubtful(send)
                self._guard.add(self.log.info, "%s: %s not unsubscribed after the login: %s", kind.name,
                                shown_codes(codes), error)

    def _subscribe_again(self, send: Send) -> tuple[Request | None, BaseException | None]:
        # With the lock held: one request of the subscription again.
        request = Request(send.kind, send.codes, send.exchange, True)
        error = self._sent(request, "subscribe %s again" % send.kind.name)
        return (None if self.closed else request), error

    def _answered_again(self, send: Send, call: Call) -> None:
        # The codes the front refuses at a subscription again it holds no more.
        error = call.error
        if isinstance(error, SubscriptionError):
            with self._guard.lock:
                for ended in self._subscriptions.release(send.kind, send.exchange, error.refused):
                    self._end(cast(Subscription[Any], ended), error)
            self._guard.run()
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
