"""The market sessions (Quotes, Depth) under code that runs inside them
unasked: an exception raised at each line their own code reaches on the
calling thread (as a signal handler raises one: injecting.py), and signal
handlers and finalizers that read, change and close a session while its
thread holds the session's lock.

After each injected exception the session's invariants are judged against
the front's own record of the codes it holds: no lock left held (the next
call, from another thread, is answered), the codes the front holds = the
session's `subscribed` = the codes of the open subscriptions, and the
session closes."""
import gc
import random
import signal
import sys
import threading
import weakref

import pytest

import injecting
from clientforms import raised
from front import level1, level2
from front.level1 import Level1Front
from waiting import GUARD, join, wait_until
from zephgate.depth import Depth
from zephgate.market import InsideSession
from zephgate.quotes import Quotes

CODES = ["600000", "600001"]
PROBE = "600009"             # the code the next call subscribes from another thread


class Market:
    """A front, a session of a kind on it, and the front's codes of its newest connection."""

    def __init__(self, kind):
        self.kind = kind
        if kind == "quotes":
            self.front = Level1Front().__enter__()
            self.connections = lambda: self.front.connections
            self.held = lambda: self.front.codes.held(self.front.connections[-1])
        else:
            self.front = level2.Level2Front().__enter__()
            self.connections = lambda: self.front.front.connections
            first = level2.LIST_REQUESTS[0]
            self.held = lambda: self.front.codes.held(self.front.front.connections[-1], message_id=first)
        self.made = []

    def open(self):
        session = (Quotes if self.kind == "quotes" else Depth).connect(
            "tcp://127.0.0.1:%d" % self.front.port, user="user01", password="pw", timeout=GUARD,
            connect_timeout=GUARD)
        self.made = []
        return session

    def stop(self):
        self.front.__exit__(None, None, None)


@pytest.fixture(params=["quotes", "depth"])
def market(request):
    market = Market(request.param)
    yield market
    market.stop()


def in_thread(function, *args):
    """function(*args) on another thread, bounded: what it returned."""
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(function(*args)), daemon=True)
    thread.start()
    join(thread, "%s from another thread (a lock left held?)" % getattr(function, "__name__", function))
    return outcome[0]


def session_codes(md):
    return {(exchange, code) for (_, exchange), codes in md.subscribed.items() for code in codes}


def open_codes(made):
    return {(subscription.exchange, code) for subscription in made if not subscription.closed
            for code in subscription.codes}


def judged(market, md, where):
    """The invariants after a run: None, or what broke."""
    if md._guard.lock._is_owned():
        return "the session's lock left held by this thread"
    probe = in_thread(md.subscribe, [PROBE], "1")   # the next call: after every request sent before it
    in_thread(probe.unsubscribe)
    front, session, subscriptions = market.held(), session_codes(md), open_codes(market.made)
    if not front == session == subscriptions:
        return "the front holds %s, the session %s, its open subscriptions %s" % (
            sorted(front), sorted(session), sorted(subscriptions))
    return None


def reset(market, md):
    """Every subscription let go, and nothing held at either end."""
    for subscription in market.made:
        subscription.unsubscribe()
    md.unsubscribe(CODES, "1")
    market.made = []
    wait_until(lambda: not market.held() and not md.subscribed, "the front and the session holding nothing")


PATHS = {
    # name: (what is made before, the call under the exceptions)
    "subscribe": (lambda market, md: None,
                  lambda market, md, before: market.made.append(md.subscribe(CODES, "1"))),
    "unsubscribe": (lambda market, md: market.made.append(md.subscribe(CODES, "1")) or market.made[-1],
                    lambda market, md, before: before.unsubscribe()),
    "session unsubscribe": (lambda market, md: market.made.append(md.subscribe(CODES, "1")),
                            lambda market, md, before: md.unsubscribe(CODES[:1], "1")),
    "subscribed": (lambda market, md: market.made.append(md.subscribe(CODES, "1")),
                   lambda market, md, before: md.subscribed),
}


def every_line(market, md, path, again=None, error=injecting.Injected):
    """The path run with the exception at each line it reaches, judged after
    each: the failures, and the places the exception was raised. `again`: a
    second exception, at a place drawn from it among the next 60 where a
    handler runs (Ctrl-C pressed twice). `error`: the exceptions' class."""
    make, call = PATHS[path]
    before = make(market, md)
    reached = injecting.lines_reached(lambda: call(market, md, before))
    reset(market, md)
    failures, places = [], set()
    for n in range(1, reached + 1):
        then = again.randint(1, 60) if again else 0
        before = make(market, md)
        where = injecting.raise_at(n, lambda: call(market, md, before), then, error)
        if where is not None:
            places.add(where)
        found = judged(market, md, where)
        if found is not None:
            failures.append("raised at %s%s: %s" % (where, " and again %d places after" % then if then else "",
                                                    found))
            break
        reset(market, md)
    return reached, places, failures


@pytest.mark.parametrize("path", PATHS)
def test_an_exception_at_any_line_of_a_call_leaves_the_session_whole(market, path):
    md = market.open()
    try:
        reached, places, failures = every_line(market, md, path)
        assert not failures, "%s of %s: %s" % (path, market.kind, failures[0])
        assert places, "no line of the client reached"
    finally:
        in_thread(md.close)
    assert md.closed and md._api is None


@pytest.mark.parametrize("error", [injecting.Injected, injecting.InjectedError], ids=["interrupt", "exception"])
@pytest.mark.parametrize("path", ["subscribe", "unsubscribe", "session unsubscribe"])
def test_a_second_exception_on_the_way_out_of_the_first_leaves_the_session_whole(path, error):
    # Ctrl-C pressed twice, or a handler that raises again: the first
    # exception at each line of the path, the second at a place drawn among
    # the next 60 where a handler runs (on the way out of the first, where
    # the session makes whole what it cut short). The level-2 session shares
    # the code. Either a KeyboardInterrupt, or an Exception of a handler's
    # own class: neither is taken for what the API raised, nor for a fault
    # of a repair's own (which would be told and left undone).
    market = Market("quotes")
    md = market.open()
    try:
        _, _, failures = every_line(market, md, path, random.Random(path), error)
        assert not failures, "%s: %s" % (path, failures[0])
    finally:
        in_thread(md.close)
        market.stop()


def live_requests(md):
    """The requests taken as waited for by somebody, whose answers have not all come."""
    return [request for waiting in list(md._subscriptions._in_order.values()) for request in list(waiting)
            if request.live]


SHORT = 0.05                 # the time-out of an unsubscription whose answers the front holds back


@pytest.mark.parametrize("path", ["unsubscribe", "session unsubscribe"])
def test_an_unsubscription_cut_short_leaves_no_request_waited_for_by_nobody(path):
    # The front holds its answers back while the call runs with the exception
    # at each line: once the call is over, no request of it is taken as
    # waited for (one would take the answer of the next unsubscription of
    # its codes, which would time out). Those that reach the wait time out.
    market = Market("quotes")
    md = market.open()
    calls = {"unsubscribe": lambda before: before.unsubscribe(timeout=SHORT),
             "session unsubscribe": lambda before: md.unsubscribe(CODES[:1], "1", timeout=SHORT)}
    try:
        make, _ = PATHS[path]
        before = make(market, md)
        reached = injecting.lines_reached(lambda: calls[path](before))
        reset(market, md)
        for n in range(1, reached + 1):
            before = make(market, md)
            market.front.codes.stall()
            try:
                where = injecting.raise_at(n, lambda: raised(calls[path], before))
                left = live_requests(md)
            finally:
                market.front.codes.release()
            assert not left, "cut short at %s: %s" % (where, left)
            reset(market, md)
    finally:
        in_thread(md.close)
        market.stop()


def opened_together(market, count):
    """Sessions connected at once (a level-2 API connects a second after it
    starts: one after another, they would take as many seconds)."""
    sessions = [None] * count

    def open_one(index):
        sessions[index] = market.open()
    threads = [threading.Thread(target=open_one, args=(index,), daemon=True) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        join(thread, "a session connecting")
    return sessions


@pytest.mark.parametrize("first", range(1, injecting.SPREAD + 1), ids=injecting.spread_name)
def test_an_exception_at_any_line_of_close_leaves_it_closing(market, first):
    # A close cut short anywhere ends the session all the same (the API
    # released, every stream closed, the front's connection ended): the
    # program asked for it once.
    md = market.open()
    md.subscribe(CODES, "1")
    lines = list(injecting.spread(injecting.lines_reached(md.close), first))
    while lines:
        for md in opened_together(market, min(16, len(lines))):
            n = lines.pop(0)
            quotes = md.subscribe(CODES, "1")
            where = injecting.raise_at(n, md.close)
            wait_until(lambda: md._api is None and quotes.closed and md.events.closed,
                       "the session closed after a close cut short at %s" % (where,))
            in_thread(md.close)   # again, as the program would: nothing to do
    wait_until(lambda: all(conn.closed for conn in market.connections()), "the front's connections ended")


# ------------------------------------------------------------------ handlers and finalizers


class Cycle:
    """Garbage of a cycle whose finalizer calls `then`."""

    def __init__(self, then):
        self.me = self
        weakref.finalize(self, then)


def api_thread_waiting(md):
    """Whether a thread other than this one waits to take the session's
    lock to hand over an answer (the API's, as the front answered)."""
    here = threading.get_ident()
    for ident, frame in sys._current_frames().items():
        while ident != here and frame is not None:
            if frame.f_code.co_name == "_code_answer":
                return True
            frame = frame.f_back
    return False


@pytest.mark.parametrize("where", ["signal handler", "finalizer", "finalizer on the API's thread"])
@pytest.mark.parametrize("does", ["read", "unsubscribe", "close"])
def test_code_run_inside_the_lock_reads_changes_and_closes_the_session_without_a_deadlock(market, where, does):
    # Code that the interpreter runs on a thread while it holds the session's
    # lock (the program's thread once its subscription went out, while the
    # API's thread waits for the lock with the answers; the API's thread as
    # it takes an answer): a read is answered, an unsubscription made once
    # the lock is left, a close returns at once and the session ends.
    md = market.open()
    other = md.subscribe(["600002"], "1")
    market.made.append(other)
    seen = []

    def touch(*_):
        if does == "read":
            seen.append(md.subscribed)
        elif does == "unsubscribe":
            seen.append(raised(other.unsubscribe))
        else:
            seen.append(raised(md.close))

    rules = md._subscriptions
    inside = "answer" if where.endswith("thread") else "sent"
    step = getattr(rules, inside)

    def inside_the_lock(*args):
        if not seen and (inside == "answer" or args[0].subscribing):
            assert md._guard.lock._is_owned()
            if inside == "sent":
                wait_until(lambda: api_thread_waiting(md), "the API's thread waiting for the lock with an answer")
            if where == "signal handler":
                signal.pthread_kill(threading.get_ident(), signal.SIGUSR2)
                wait_until(lambda: seen, "the signal handled")
            else:
                Cycle(touch)
                gc.collect()
        return step(*args)

    previous = signal.signal(signal.SIGUSR2, touch)
    setattr(rules, inside, inside_the_lock)
    try:
        if does == "close":
            outcome = raised(md.subscribe, CODES, "1")
        else:
            market.made.append(md.subscribe(CODES, "1"))
    finally:
        setattr(rules, inside, step)
        signal.signal(signal.SIGUSR2, previous)
    if does == "read":
        assert seen == [{("market_data", "1"): ["600002"]}]
    elif does == "unsubscribe":
        assert seen == [None] and other.closed
    else:
        # (the subscription went out: its answers may end it before the close)
        assert seen == [None] and type(outcome).__name__ in ("SessionClosed", "NoneType")
        wait_until(lambda: md._api is None, "the session closed by the code run inside its lock")
        return
    assert judged(market, md, where) is None
    in_thread(md.close)


# ------------------------------------------------------------------ a handler at any line of a call


def handler_at_every_line(market, md, path, action, first=None):
    """The path run with a handler that does `action` at each line it
    reaches (as a signal handler runs there), or at those of the spread
    test `first`: what the handler met."""
    make, call = PATHS[path]
    before = make(market, md)
    reached = injecting.lines_reached(lambda: call(market, md, before))
    reset(market, md)
    for n in range(1, reached + 1) if first is None else injecting.spread(reached, first):
        if md.closed:
            md = market.open()
        if action is unsubscribe_other:
            market.other = md.subscribe(["600007"], "1")
            market.made.append(market.other)
        before = make(market, md)
        outcome = []

        def handler(where):
            try:
                outcome.append(("returned", action(market, md)))
            except Exception as error:
                outcome.append(("raised", error))
        where = injecting.run_at(n, lambda: raised(call, market, md, before), handler)
        if where is None:
            continue
        kind, result = outcome[0]
        if action is subscribe_probe:   # refused inside the session's work, else made
            assert kind == "returned" or isinstance(result, InsideSession), (where, outcome)
        else:
            assert kind == "returned", (where, outcome)
        if action is close_session:
            wait_until(lambda: md._api is None and md.events.closed, "a close run by a handler at %s" % (where,))
            late = sent_after_the_logout(market.connections()[-1])
            assert not late, "a close run by a handler at %s: %s at the front after the logout" % (where, late)
            continue
        found = judged(market, md, where)
        assert found is None, "a handler at %s: %s" % (where, found)
        reset(market, md)
    return md


def sent_after_the_logout(connection):
    """What a front got on a connection after its logout request, by its own
    record (the level-1 and level-2 fronts alike)."""
    packages = connection.select()
    ids = [package.message_id for package in packages]
    logout = next((at for at, message in enumerate(ids) if message in (level1.LOGOUT_REQUEST,
                                                                        level2.LOGOUT_REQUEST)), None)
    return [] if logout is None else [hex(message) for message in ids[logout + 1:]]


def read_codes(market, md):
    return md.subscribed


def subscribe_probe(market, md):
    market.made.append(md.subscribe(["600008"], "1"))


def unsubscribe_other(market, md):
    # (inside the session's lock, made once it is left: judged after the call)
    market.other.unsubscribe()


def close_session(market, md):
    md.close()


@pytest.mark.parametrize("action", [read_codes, subscribe_probe, unsubscribe_other],
                         ids=lambda action: action.__name__)
def test_a_handler_at_any_line_of_a_subscription_reads_lets_go_and_is_refused(market, action):
    md = market.open()
    try:
        md = handler_at_every_line(market, md, "subscribe", action)
    finally:
        in_thread(md.close)


@pytest.mark.parametrize("first", range(1, injecting.SPREAD + 1), ids=injecting.spread_name)
def test_a_handler_at_any_line_of_a_subscription_closes_the_session(first):
    # A session per line: the level-1 one, which connects at once (the
    # level-2 one shares the code).
    market = Market("quotes")
    md = market.open()
    try:
        md = handler_at_every_line(market, md, "subscribe", close_session, first)
    finally:
        in_thread(md.close)
        market.stop()
