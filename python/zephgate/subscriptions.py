"""The subscriptions of a market session: the rules that say which codes each
subscription and request holds, which request an answer of a code belongs
to, what a drop makes doubtful, and what to let go or subscribe again after a
login. Fed with the session's doings (a subscription opened or let go, a
request placed, sent or not, given up) and with what the front tells (an
answer of a code, an answer that names none, a drop, a login again), it
decides what to send and returns it, with the requests whose calls end. It
sends nothing, waits for nothing and runs no program code: zephgate.market's
MarketSession sends, finishes the calls and closes the streams; a test drives
it with answers alone.

The rules:
- places: a request waits for one answer of each of its codes, through its
  kind's answer callback; the front answers the requests of a code in the
  order they were sent and names no request, so an answer is the oldest
  request's of that callback that still has a place for the code, waited for
  or not (the late answer of a request that timed out is dropped there,
  never taken for a newer request's). The requests sent before it that
  nobody waits for get no answer of the code any more: their places go. A
  front that answered neither a request nor the unsubscription after it
  gives its next answer of the code to the request that waits, which keeps
  it as its claim, taken at its time-out (`claim`);
- tracked codes: a subscription's codes are tracked once the front accepted
  them, while it is open (`subscribed()`, subscribed again after a login);
  codes let go, unsubscribed or refused at a subscription again leave every
  subscription of their exchange;
- a failing subscription lets go its codes that no other subscription holds
  (tracked until now, or, when unanswered, every one: the front may hold
  them);
- a drop ends every place; the codes of every subscription sent on the
  connection it ends, the program's and the session's own subscription
  again alike, are doubtful: the API may send such a request again on the
  next connection, before the login. Those it left unanswered, and those
  answered too: the API reads what the lost connection delivered before it
  tells of the drop, and a request made meanwhile goes out only on the next
  connection, while an answer of the old one (to an older request of its
  code) may end it. After that login, the doubtful codes that nothing
  tracks or takes are unsubscribed first, then every tracked code is
  subscribed again (`logged_in_again`);
- owed codes: an unsubscription the API refused (or that could not be sent
  while away) leaves its codes owed: unsubscribed again later
  (`owed_sends`, and with the doubtful ones after a login), unless tracked
  or taken by then; a subscription of them sent meanwhile ends the debt.

The session's owner (zephgate.owner) alone calls the methods, one at a time.
Each change of the tracked codes is one step (one call into the interpreter's
dict), so that a program thread that reads them (`subscribed()`) finds them
whole, never half-changed. `routes` is read by the API's thread as records
come: a list in it is replaced, never changed in place.
"""
from __future__ import annotations

import collections
import functools
from typing import Any, Deque, Iterable, Mapping, NamedTuple, Protocol

__all__ = ["SubscriptionKind", "Holder", "Request", "Answered", "Failed", "Send", "Subscriptions", "shown_codes"]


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


class Holder(Protocol):
    """A subscription as the rules see it (zephgate.market's Subscription):
    its kind, exchange ("" for a market kind), the codes it holds (replaced
    whole, never changed in place) and its name, which tells them."""

    kind: SubscriptionKind
    exchange: str
    codes: list[str]
    name: str


def shown_codes(codes: list[str]) -> str:
    """Codes as a line tells them: the first three and how many."""
    return ",".join(codes) if len(codes) <= 3 else "%s,... (%d codes)" % (",".join(codes[:3]), len(codes))


def _named(holder: Holder, codes: list[str]) -> None:
    holder.codes = codes
    holder.name = "%s %s" % (holder.kind.name, shown_codes(codes))


class Request:
    """A (un)subscription request: one answer of each of its codes is
    waited for, through `callback`. `waited`: somebody waits for its answers
    (a caller, or the outcome of a subscription again); an unsubscription
    sent after a time-out only marks where the late answers end.
    `subscription`: the one a subscription request opens, whose accepted
    codes are tracked as its last answer comes. `call`: the session's own
    (the rules never touch it). `done`: its answers are waited for no more
    (all came, it ended unanswered, not sent, given up, or lost at a drop)."""

    __slots__ = ("kind", "codes", "exchange", "callback", "subscribing", "waited", "subscription", "call",
                 "left", "answered", "answers", "refused", "sent", "done", "claims")

    def __init__(self, kind: SubscriptionKind, codes: list[str], exchange: str, subscribing: bool,
                 waited: bool = True, subscription: Holder | None = None) -> None:
        self.kind, self.codes, self.exchange, self.subscribing = kind, codes, exchange, subscribing
        self.callback = kind.answered if subscribing else kind.unanswered
        self.waited, self.subscription = waited, subscription
        self.call: Any = None
        self.left = len(codes)
        self.answered = 0     # answers so far (a wait goes on while they come)
        self.answers: list[Any] = []
        self.refused: dict[str, tuple[int, str]] = {}
        self.sent = False
        self.done = False
        # code -> an answer (record, code, text) that an older request nobody
        # waits for took as its late one, but that may be this request's
        # (see `answer`); taken at its time-out (`claim`).
        self.claims: dict[str, tuple[Any, int, str]] = {}

    def __repr__(self) -> str:
        return "<Request %s %s %s, %d of %d answered%s>" % (
            "subscribe" if self.subscribing else "unsubscribe", self.kind.name, shown_codes(self.codes),
            self.answered, len(self.codes), ", done" if self.done else "")

    @property
    def live(self) -> bool:
        """Whether somebody still waits for its answers."""
        return self.waited and not self.done


class Answered(NamedTuple):
    """What an answer (or a claim) did: the request it went to (None: no
    request has a place for it), whether that request has all its answers
    now and is to be ended with them (`complete`), whether it was a late
    answer of a request nobody waits for (`late`), and the requests whose
    places all went without an answer, which end unanswered (`passed`)."""

    request: Request | None
    complete: bool = False
    late: bool = False
    passed: tuple[Request, ...] = ()


# An Answered made in C (a NamedTuple's own __new__ is a Python function:
# the answer of each code makes one).
_answered = functools.partial(tuple.__new__, Answered)
_NOBODY = Answered(None)


class Failed(NamedTuple):
    """A failed subscription: whether it goes on with the codes the front
    accepted (`kept`), and the codes to unsubscribe (`leaving`: those no
    other subscription holds that the front may hold)."""

    kept: bool
    leaving: list[str]


class Send(NamedTuple):
    """A request to send after a login again: an unsubscription of doubtful
    codes, or a subscription again of tracked ones."""

    kind: SubscriptionKind
    codes: list[str]
    exchange: str
    subscribing: bool


class Subscriptions:
    """The rules of a market session's subscriptions (see the module's
    text), for the kinds of its module by name."""

    def __init__(self, kinds: Mapping[str, SubscriptionKind]) -> None:
        self.kinds = dict(kinds)
        self._kind_of_answer = {callback: kind.name for kind in self.kinds.values()
                                for callback in (kind.answered, kind.unanswered)}
        # push callback -> code -> the subscriptions taking its records (the
        # session's push router reads it as it is: never replaced)
        self.routes: dict[str, dict[str, list[Holder]]] = {}
        # (kind, exchange) -> the codes tracked (subscribed, subscribed again
        # after a login), in the order they came
        self._tracked: dict[tuple[str, str], dict[str, None]] = {}
        self._open: dict[int, Holder] = {}               # id -> a subscription opened and not ended
        # (kind, code) -> the requests with a place for an answer of that
        # code, subscriptions and unsubscriptions alike, in the order sent
        self._places: dict[tuple[str, str], Deque[Request]] = {}
        # answer callback -> the requests not done, in the order placed (the
        # answers that name no code go to the oldest)
        self._in_order: dict[str, dict[Request, None]] = {}
        # (kind, exchange) -> codes of the subscriptions sent on the
        # connection, and of those sent on the connections a drop ended
        self._sent_codes: dict[tuple[str, str], set[str]] = {}
        self._doubtful: dict[tuple[str, str], set[str]] = {}
        # (kind, exchange) -> codes the front may hold that nothing tracks,
        # whose unsubscription the API refused or the session could not send
        # yet: sent again later (`owed_sends`, and after a login)
        self._owed: dict[tuple[str, str], set[str]] = {}

    # ---------------------------------------------------------------- reading

    # Read from any thread while the owner changes them: each table copied
    # whole first (one step in C), never iterated as it changes. (Not by
    # list(table.items()): the pairs it makes may start a collection, whose
    # finalizers let other threads run, the owner among them, in the middle.)

    def subscribed(self) -> dict[tuple[str, str], list[str]]:
        """(kind, exchange) -> the codes tracked now."""
        return {key: list(codes) for key, codes in self._tracked.copy().items() if codes}

    def doubtful(self) -> dict[tuple[str, str], list[str]]:
        """(kind, exchange) -> the doubtful codes (sorted)."""
        return {key: sorted(codes) for key, codes in self._doubtful.copy().items() if codes}

    def owed(self) -> dict[tuple[str, str], list[str]]:
        """(kind, exchange) -> the codes whose unsubscription is owed (sorted)."""
        return {key: sorted(codes) for key, codes in self._owed.copy().items() if codes}

    def holders(self) -> list[Holder]:
        """The subscriptions open now (opened, and not let go, failed or
        released)."""
        return list(self._open.copy().values())

    def waiting(self) -> int:
        """How many places wait for an answer."""
        return sum(map(len, list(self._places.values())))

    def taken(self, kind: SubscriptionKind, exchange: str, code: str) -> bool:
        """Whether a subscription of the exchange takes the code's records."""
        return any(other.exchange == exchange for other in self.routes.get(kind.push, {}).get(code, ()))

    # ---------------------------------------------------------------- subscriptions

    def opened(self, subscription: Holder) -> None:
        """A subscription about to be sent: its codes routed to it (a record
        may come before the answers)."""
        routes = self.routes.setdefault(subscription.kind.push, {})
        for code in subscription.codes:
            takers = routes.get(code)
            routes[code] = [subscription] if takers is None else takers + [subscription]
        self._open[id(subscription)] = subscription

    def let_go(self, subscription: Holder) -> list[str] | None:
        """A subscription the program ends: its records stop, and the codes
        that no other subscription of its exchange takes are no longer
        tracked; returns them, to unsubscribe (None when it had ended)."""
        if id(subscription) not in self._open:
            return None
        return self.leave(subscription)

    def leave(self, subscription: Holder) -> list[str]:
        """What let_go does to a subscription: its records stop, the codes
        that no other subscription takes are no longer tracked (returned),
        and it ends."""
        kind, exchange = subscription.kind, subscription.exchange
        self._unroute(subscription, subscription.codes)
        routes = self.routes.get(kind.push, {})
        codes = []
        for code in subscription.codes:   # (taken(), without a call a code)
            for other in routes.get(code, ()):
                if other.exchange == exchange:
                    break
            else:
                codes.append(code)
        self._untrack(kind.name, exchange, codes)
        self._open.pop(id(subscription), None)
        return codes

    def release(self, kind: SubscriptionKind, exchange: str, codes: Iterable[str]) -> list[Holder]:
        """Codes the session holds no more (unsubscribed through the session,
        or refused at a subscription again): no longer tracked, and gone
        from every subscription of the exchange. Returns the subscriptions
        left without codes: ended (the session closes them)."""
        leaving = set(codes)
        routes = self.routes.get(kind.push, {})
        touched: dict[int, Holder] = {}
        for code in leaving:
            for subscription in routes.get(code, ()):
                if subscription.exchange == exchange:
                    touched[id(subscription)] = subscription
        ended = []
        for subscription in touched.values():
            left = [code for code in subscription.codes if code not in leaving]
            if left:
                _named(subscription, left)
            else:
                subscription.codes = left
                self._open.pop(id(subscription), None)
                ended.append(subscription)
        self._untrack(kind.name, exchange, leaving)
        for code in leaving:
            takers = routes.get(code)
            if takers is None:
                continue
            kept = [other for other in takers if other.exchange != exchange]
            if kept:
                routes[code] = kept
            else:
                del routes[code]
        return ended

    def failed(self, subscription: Holder, refused: Mapping[str, Any] | None, unanswered: bool) -> Failed:
        """A subscription that did not end with every code accepted: refused
        in part (`refused`, when the front answered every code), it goes on
        with the codes accepted, which are tracked; otherwise it ends
        (refused whole, or not sent; `unanswered`: timed out, cancelled, or
        lost at a drop, which the API may send again on the next
        connection). Either way the codes it leaves that no other
        subscription takes are no longer tracked (another subscription may
        have held them while this one was in flight, and let them go
        meanwhile, leaving them to it); returns those the front may hold, to
        unsubscribe: those tracked until now, and when it went unanswered,
        every one (the front may have subscribed them by now)."""
        kind, exchange = subscription.kind, subscription.exchange
        if refused:
            accepted = [code for code in subscription.codes if code not in refused]
            if accepted:
                self._unroute(subscription, list(refused))
                _named(subscription, accepted)
                self._track_open(subscription, accepted)
                return Failed(True, self._forsaken(kind, exchange, list(refused), False))
        self._open.pop(id(subscription), None)
        codes = subscription.codes
        self._unroute(subscription, codes)
        return Failed(False, self._forsaken(kind, exchange, codes, unanswered))

    def _forsaken(self, kind: SubscriptionKind, exchange: str, codes: list[str], unanswered: bool) -> list[str]:
        loose = [code for code in codes if not self.taken(kind, exchange, code)]
        held = self._tracked.get((kind.name, exchange), {})
        tracked = [code for code in loose if code in held]
        self._untrack(kind.name, exchange, tracked)
        return loose if unanswered else tracked

    def _unroute(self, subscription: Holder, codes: Iterable[str]) -> None:
        routes = self.routes.get(subscription.kind.push, {})
        for code in codes:
            takers = routes.get(code)
            if takers is None:
                continue
            kept = [other for other in takers if other is not subscription]
            if kept:
                routes[code] = kept
            else:
                del routes[code]

    def _track_open(self, subscription: Holder, codes: list[str]) -> None:
        # A subscription's codes the front accepted, tracked while it is open
        # (not once its end or failure has begun: a late answer).
        if id(subscription) in self._open:
            self._track(subscription.kind.name, subscription.exchange, codes)

    def _track(self, name: str, exchange: str, codes: list[str]) -> None:
        # One step: a new table, or one update of it.
        held = self._tracked.get((name, exchange))
        if held is None:
            self._tracked[(name, exchange)] = dict.fromkeys(codes)
        else:
            held.update(dict.fromkeys(codes))

    def _untrack(self, name: str, exchange: str, codes: Iterable[str]) -> None:
        # One step: one code popped, or the table replaced by one without them.
        held = self._tracked.get((name, exchange))
        if not held:
            return
        gone = {code for code in codes if code in held}
        if len(gone) == 1:
            del held[gone.pop()]
        elif gone:
            kept = held.copy()   # (copied in C: an unsubscription costs what it lets go, little more)
            for code in gone:
                del kept[code]
            self._tracked[(name, exchange)] = kept

    # ---------------------------------------------------------------- requests

    def placed(self, kind: SubscriptionKind, codes: list[str], exchange: str, subscribing: bool,
               waited: bool = True, subscription: Holder | None = None) -> Request:
        """A request about to be sent, made and placed (see place)."""
        request = Request(kind, codes, exchange, subscribing, waited, subscription)
        self.place(request)
        return request

    def place(self, request: Request) -> None:
        """A request about to be sent: its places, behind those of the
        requests sent before it (an answer may come before the send returns).
        not_sent takes them up again, whole or in part."""
        places, name = self._places, request.kind.name
        for code in request.codes:
            queue = places.get((name, code))
            if queue is None:
                places[(name, code)] = collections.deque((request,))
            else:
                queue.append(request)
        self._in_order.setdefault(request.callback, {})[request] = None

    def sent(self, request: Request) -> None:
        """The request went out: it keeps its places until its answers come,
        late or not, or the connection drops."""
        request.sent = True
        if request.subscribing:
            key = (request.kind.name, request.exchange)
            self._sent_codes.setdefault(key, set()).update(request.codes)
            owed = self._owed.get(key)
            if owed:   # the front holds them for this subscription now: its end lets them go
                owed.difference_update(request.codes)

    def not_sent(self, request: Request) -> None:
        """The API refused the request, or it could not be sent: it gives its
        places up at once."""
        self._leave(request)
        request.done = True

    def given_up(self, request: Request) -> None:
        """Nobody waits for the request any more (a time-out, a cancel, an
        error): it keeps its places, where its late answers are dropped."""
        request.done = True
        self._out_of_order(request)

    def answer(self, callback: str, code: str, answer: tuple[Any, int, str]) -> Answered:
        """An answer (record, error code, text) of a code through an answer
        callback: the request it belongs to (see the module's text)."""
        place = (self._kind_of_answer.get(callback, ""), code)
        queue = self._places.get(place)
        if not queue:
            return _NOBODY
        request = queue[0]
        if request.callback == callback and request.waited and not request.done:
            # The usual: the oldest request of the code waits for this answer.
            queue.popleft()
            if not queue:
                del self._places[place]
            return self._counted(request, code, answer, ())
        chosen = -1
        for index, waiting in enumerate(queue):
            if waiting.callback == callback:
                chosen = index
                break
        if chosen < 0:
            return _NOBODY
        request = queue[chosen]
        if not request.live:
            # A late place: the next request behind it that waits for an
            # answer of this callback claims the answer; no other keeps an
            # older claim of the code.
            claimant = True
            for index in range(chosen + 1, len(queue)):
                waiting = queue[index]
                if claimant and waiting.live and waiting.callback == callback:
                    waiting.claims[code] = answer
                    claimant = False
                else:
                    waiting.claims.pop(code, None)
        passed = self._take(queue, chosen, code)
        if not queue:
            del self._places[place]
        return self._counted(request, code, answer, passed)

    def _take(self, queue: Deque[Request], index: int, code: str) -> tuple[Request, ...]:
        # Takes the request at `index` off a code's queue, and the requests
        # before it that nobody waits for (those waited for stay, and time
        # out on their own). Returns those whose places all went so, which
        # end unanswered.
        if index == 0:
            queue.popleft()
            return ()
        passed = []
        kept = []
        for _ in range(index):
            waiting = queue.popleft()
            if waiting.live:
                kept.append(waiting)
                continue
            waiting.claims.pop(code, None)
            waiting.left -= 1
            if waiting.left <= 0:
                self._out_of_order(waiting)
                if not waiting.done:
                    waiting.done = True
                    passed.append(waiting)
        queue.popleft()
        queue.extendleft(reversed(kept))
        return tuple(passed)

    def _counted(self, request: Request, code: str, answer: tuple[Any, int, str],
                 passed: tuple[Request, ...]) -> Answered:
        # One code's answer counted; a subscription's accepted codes tracked
        # with its last (before anything else can come).
        record, error, text = answer
        request.left -= 1
        request.answered += 1
        if error:
            request.refused[code] = (error, text)
        else:
            request.answers.append(record)
        if request.left > 0:
            return _answered((request, False, False, passed))
        self._out_of_order(request)
        if request.done:
            return _answered((request, False, True, passed))
        request.done = True
        subscription = request.subscription
        if subscription is not None:
            self._track_open(subscription, [code for code in subscription.codes if code not in request.refused])
        return _answered((request, True, False, passed))

    def claim(self, request: Request) -> Answered | None:
        """At a request's time-out: the answers it claims taken as its own
        when they are all it still waits for (None when they are not)."""
        if not request.claims or request.done:
            return None
        keys = [(request.kind.name, code) for code in request.codes]
        waiting = [key for key in keys if request in self._places.get(key, ())]
        if not waiting or any(code not in request.claims for _, code in waiting):
            return None
        passed: list[Request] = []
        answered = Answered(request)
        for key in waiting:
            queue = self._places[key]
            passed += self._take(queue, queue.index(request), key[1])
            if not queue:
                del self._places[key]
            answered = self._counted(request, key[1], request.claims.pop(key[1]), ())
        return answered._replace(passed=tuple(passed))

    def whole_answer(self, callback: str, accepted: bool) -> Request | None:
        """An answer that names no code (the API's own answer to a derive
        subscription): the oldest request of the callback not done, whole
        (None when there is none); a subscription it accepts is tracked."""
        waiting = self._in_order.get(callback)
        if not waiting:
            return None
        request = next(iter(waiting))
        self._leave(request)
        request.done = True
        subscription = request.subscription
        if accepted and subscription is not None:
            self._track_open(subscription, subscription.codes)
        return request

    def _leave(self, request: Request) -> None:
        # Takes a request out of the answers awaited.
        if request.left > 0:
            places, name = self._places, request.kind.name
            for code in request.codes:
                queue = places.get((name, code))
                if queue is None:
                    continue
                try:
                    queue.remove(request)
                except ValueError:   # answered already
                    continue
                if not queue:
                    del places[(name, code)]
        self._out_of_order(request)

    def _out_of_order(self, request: Request) -> None:
        waiting = self._in_order.get(request.callback)
        if waiting is not None:
            waiting.pop(request, None)

    # ---------------------------------------------------------------- the connection

    def dropped(self) -> list[Any]:
        """The connection dropped: no answer of it comes any more, so every
        place goes (the requests waited for fail with the drop: the
        session's calls), and the codes of the subscriptions sent on it are
        doubtful, answered or not (see the rules above). Returns the tables
        of the places let go."""
        requests: dict[int, Request] = {}
        for queue in self._places.values():
            for request in queue:
                requests[id(request)] = request
        for request in requests.values():
            request.done = True
        for key, codes in self._sent_codes.items():
            self._doubtful.setdefault(key, set()).update(codes)
        gone = [self._places, self._in_order, requests, self._sent_codes]
        self._sent_codes = {}
        self._places, self._in_order = {}, {}
        return gone

    def owe(self, kind: SubscriptionKind, exchange: str, codes: Iterable[str]) -> None:
        """Codes the front may hold that nothing tracks, whose unsubscription
        the API refused (or the session could not send while away): owed
        until an unsubscription of them goes out (`owed_sends`, and after the
        next login), or a subscription of them does."""
        self._owed.setdefault((kind.name, exchange), set()).update(codes)

    def owed_sends(self) -> list[Send]:
        """The unsubscriptions owed, of the codes that nothing tracks or
        takes now (each kind and exchange in one request, a market kind a
        request per market); no longer owed once returned (the session owes
        again what it cannot send)."""
        owed, self._owed = self._owed, {}
        return self._loose_sends(owed)

    def _loose_sends(self, codes_of: Mapping[tuple[str, str], set[str]]) -> list[Send]:
        sends = []
        for (name, exchange), codes in sorted(codes_of.items()):
            kind = self.kinds[name]
            held = self._tracked.get((name, exchange), {})
            loose = [code for code in sorted(codes) if code not in held and not self.taken(kind, exchange, code)]
            sends += [Send(kind, group, exchange, False) for group in self._groups(kind, loose)]
        return sends

    def logged_in_again(self) -> list[Send]:
        """After a login that follows a drop, what to send, in this order:
        the unsubscription of the doubtful codes, and of those owed, that
        nothing tracks or takes now (the API may have sent their subscription
        again before the login), then the subscription again of every code
        tracked, each kind and exchange in one request (a market kind: a
        request per market)."""
        doubtful, self._doubtful = self._doubtful, {}
        for key, codes in self._owed.items():
            doubtful.setdefault(key, set()).update(codes)
        self._owed = {}
        sends = self._loose_sends(doubtful)
        for (name, exchange), held in list(self._tracked.items()):
            kind = self.kinds[name]
            sends += [Send(kind, group, exchange, True) for group in self._groups(kind, list(held))]
        return sends

    def still_doubtful(self, send: Send) -> None:
        """An unsubscription of doubtful codes that could not be sent (the
        connection went again): they stay doubtful."""
        self._doubtful.setdefault((send.kind.name, send.exchange), set()).update(send.codes)

    @staticmethod
    def _groups(kind: SubscriptionKind, codes: list[str]) -> list[list[str]]:
        if not codes:
            return []
        return [[code] for code in codes] if kind.by_market else [codes]
