"""The market sessions (Quotes, Depth) under code that runs unasked: Ctrl-C
at any moment of an unsubscription, pressed twice into a handler's own, and
the README's handlers and finalizers in an asyncio program.

A program thread hands a request over in one step: an exception before it
leaves nothing asked, one after it leaves the request made all the same.
After each round the session is judged against the front's own record of
the codes it holds: the next call, from another thread, is answered, the
codes the front holds = the session's `subscribed` = the codes of the open
subscriptions, and every reader of an ended subscription has ended."""
import asyncio
import gc
import random
import signal
import threading
import time
import weakref

import pytest

import bytecodes
import injecting
import market_waits
from front import level2
from front.level1 import Level1Front
from waiting import GUARD, join, wait_until
from zephgate.client import OWNER_GRACE, RequestRefused, TimedOut
from zephgate.depth import Depth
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


ROUNDS = 25                  # rounds of random moments per case


class Cut(KeyboardInterrupt):
    """The test's Ctrl-C."""


class Readers:
    """Readers asleep in a subscription: threads, and tasks of an event loop
    on a thread of its own; each notes how it ended."""

    def __init__(self, subscription, threads=2, tasks=2):
        self.ended = []
        self.threads = [threading.Thread(target=self.read, args=(subscription,), daemon=True)
                        for _ in range(threads)]
        self.threads.append(threading.Thread(target=lambda: asyncio.run(self.read_all(subscription, tasks)),
                                             daemon=True))
        for thread in self.threads:
            thread.start()

    def read(self, subscription):
        for _ in subscription:
            pass
        self.ended.append("thread")

    async def read_all(self, subscription, tasks):
        async def read():
            async for _ in subscription:
                pass
            self.ended.append("task")
        await asyncio.gather(*(read() for _ in range(tasks)))

    def join(self, what):
        for thread in self.threads:
            join(thread, what)


def asleep(readers):
    """Gives the readers the time to fall asleep in the stream."""
    threading.Event().wait(0.01)
    assert not readers.ended


def agreed(market, md):
    """The session holds nothing, nor does the front, once what was asked is made."""
    wait_until(lambda: not market.held() and not md.subscribed, "the front and the session holding nothing")
    assert judged(market, md, "the round") is None


def test_ctrl_c_at_any_moment_of_an_unsubscription_asks_nothing_or_ends_it_whole(market):
    # Readers (threads and asyncio tasks) asleep in a subscription; Ctrl-C
    # (SIGALRM here) at a random moment of its unsubscription. Cut before its
    # hand-over, nothing was asked (the program asks again); after it, the
    # codes go at the front and every reader ends, however the call ended.
    md = market.open()
    rng = random.Random(market.kind)
    armed = []

    def alarm(*_):
        if armed:
            armed.clear()
            raise Cut()
    previous = signal.signal(signal.SIGALRM, alarm)
    outcomes = {"cut before": 0, "cut after": 0, "returned": 0}
    try:
        for _ in range(ROUNDS):
            subscription = md.subscribe(CODES, "1")
            market.made = [subscription]
            readers = Readers(subscription)
            asleep(readers)
            cut = False
            try:
                armed.append(True)
                signal.setitimer(signal.ITIMER_REAL, rng.choice([rng.uniform(0.000001, 0.00005),
                                                                 rng.uniform(0.00005, 0.002)]))
                subscription.unsubscribe()
                armed.clear()
            except Cut:
                cut = True
            armed.clear()
            signal.setitimer(signal.ITIMER_REAL, 0)
            md._owner_caught_up()
            if not subscription.closed:   # nothing asked: all of it stands
                assert cut and md.subscribed == {("market_data", "1"): CODES} and not readers.ended
                outcomes["cut before"] += 1
                subscription.unsubscribe()
            else:
                outcomes["cut after" if cut else "returned"] += 1
            readers.join("the readers of a subscription unsubscribed")
            assert sorted(readers.ended) == ["task", "task", "thread", "thread"]
            agreed(market, md)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        in_thread(md.close)
    assert sum(outcomes.values()) == ROUNDS


@pytest.mark.parametrize("form", ["blocking", "asyncio"])
def test_an_exception_at_any_line_of_a_subscribe_leaves_no_subscription_the_program_lacks(form):
    # An exception (a signal handler's) at each line of the client that a
    # subscribe runs on the program's thread: before its hand-over nothing is
    # asked; after it, in the wait or as the call returns its subscription,
    # the program has none, and neither has the session: the front holds
    # nothing once things settle. (The market's Python is the same for both
    # kinds: one is enough.)
    market = Market("quotes")
    md = market.open()

    returned = []   # the subscription a run's call returned, if it did

    def subscribe():
        if form == "blocking":
            returned.append(md.subscribe(CODES, "1"))
        else:
            async def kept():
                returned.append(await md.subscribe_async(CODES, "1"))
            asyncio.run(kept())

    def prepare():
        returned.clear()
        return subscribe

    def judge(where):
        market.made = list(returned)
        found = judged(market, md, where)
        assert found is None, "an exception at %s: %s" % (where, found)
        reset(market, md)
    try:
        injecting.every_line(prepare, judge)
    finally:
        in_thread(md.close)
        market.stop()


def test_ctrl_c_twice_into_a_handler_s_unsubscription_makes_it():
    # The program reads `for quote in quotes:`, another thread and tasks too;
    # its SIGINT handler unsubscribes and raises KeyboardInterrupt. Ctrl-C
    # pressed twice: the second comes at a random moment of the first
    # handler's unsubscription, and runs the handler again there. The
    # unsubscription is made: the front lets the codes go, every reader ends.
    market = Market("quotes")
    md = market.open()
    rng = random.Random(2)
    try:
        for _ in range(ROUNDS):
            subscription = md.subscribe(CODES, "1")
            market.made = [subscription]
            readers = Readers(subscription, threads=1)
            handled = []

            def handler(*_):
                handled.append(True)
                subscription.unsubscribe()
                raise Cut()
            previous = signal.signal(signal.SIGINT, handler)
            main = threading.main_thread().ident
            second = rng.uniform(0, 0.003)

            def press():
                threading.Event().wait(0.01)
                signal.pthread_kill(main, signal.SIGINT)
                threading.Event().wait(second)
                signal.pthread_kill(main, signal.SIGINT)
            presser = threading.Thread(target=press, daemon=True)
            try:
                presser.start()
                try:
                    for _ in subscription:
                        pass
                except Cut:
                    pass
                while presser.is_alive():   # the second may come after the first has ended
                    try:
                        threading.Event().wait(0.001)
                    except Cut:
                        pass
                # A signal pending as the presser ended is handled by then (two
                # that come close together may be handled as one).
                settle = time.monotonic() + 0.05
                while len(handled) < 2 and time.monotonic() < settle:
                    try:
                        threading.Event().wait(0.001)
                    except Cut:
                        pass
            finally:
                signal.signal(signal.SIGINT, previous)
            readers.join("the readers of a subscription a handler unsubscribed")
            assert subscription.closed and sorted(readers.ended) == ["task", "task", "thread"]
            agreed(market, md)
    finally:
        in_thread(md.close)
        market.stop()


class Widget:
    """Garbage of a cycle (collected by the collector, wherever it runs)."""

    def __init__(self):
        self.me = self


@pytest.mark.parametrize("how", ["signal handler unsubscribes", "finalizer unsubscribes", "signal handler closes"])
def test_the_readme_s_handlers_and_finalizers_hold_in_an_asyncio_program(how):
    # `weakref.finalize(widget, quotes.unsubscribe)`, or a SIGINT or SIGTERM
    # handler that unsubscribes or closes, run on the event loop's thread:
    # handed over and not waited for; the codes go at the front and the
    # program's `async for` ends.
    with Level1Front() as front:
        address = "tcp://127.0.0.1:%d" % front.port

        async def program():
            async with Quotes.connect_async(address, user="user01", password="pw", timeout=GUARD,
                                            connect_timeout=GUARD) as md:
                quotes = await md.subscribe_market_data_async(CODES, "1")
                if how == "finalizer unsubscribes":
                    weakref.finalize(Widget(), quotes.unsubscribe)
                    asyncio.get_running_loop().call_later(0.05, gc.collect)
                else:
                    then = quotes.unsubscribe if how.endswith("unsubscribes") else md.close
                    signal.signal(signal.SIGTERM, lambda *_: then())
                    threading.Timer(0.05, signal.pthread_kill, (threading.main_thread().ident,
                                                                signal.SIGTERM)).start()
                async for _ in quotes:
                    pass
                await asyncio.sleep(0)
                return md, quotes

        previous = signal.getsignal(signal.SIGTERM)
        try:
            md, quotes = asyncio.run(asyncio.wait_for(program(), GUARD))
        finally:
            signal.signal(signal.SIGTERM, previous)
        assert quotes.closed and md.closed
        newest = front.connections[-1]
        if how == "signal handler closes":   # logged out, and the connection ended
            wait_until(lambda: newest.closed, "the front's connection ended")
        else:
            wait_until(lambda: not front.codes.held(newest), "the front holding nothing")
            assert [package.message_id for package in newest.select(flow=1)].count(0x3002) == 1


def test_a_subscription_lost_with_the_connection_is_let_go_once(market):
    # A subscription of many codes in flight as the connection drops: its
    # failure is settled once, by the session's owner.
    md = market.open()
    codes = ["%06d" % code for code in range(20000)]
    rules = md._subscriptions
    failed, settled = rules.failed, []

    def counted(*args):
        settled.append(args[0].name)
        return failed(*args)
    rules.failed = counted
    market.front.codes.stall()
    outcome = []
    subscribing = threading.Thread(target=lambda: outcome.append(raised_by(md.subscribe, codes, "1")))
    try:
        subscribing.start()
        wait_until(lambda: market.connections()[-1].select(flow=1)[-1:] and
                   rules.waiting() == len(codes), "the subscription sent")
        market.connections()[-1].close(reset=True)
        join(subscribing, "the subscription lost with the connection")
    finally:
        market.front.codes.release()
    # (the drop may come as the API still writes the codes: what it had not
    # written yet it refuses, NotLoggedIn)
    assert type(outcome[0]).__name__ in ("ConnectionLost", "NotLoggedIn") and len(settled) == 1, settled
    # The session sees the drop (the subscribe may have ended before it did,
    # the API refusing the codes it had not written), then logs in again.
    kinds = []
    wait_until(lambda: kinds.extend(event.kind for event in md.events.drain()) or "disconnected" in kinds,
               "the drop seen by the session")
    wait_until(lambda: md.logged_in, "the login again")
    agreed(market, md)
    in_thread(md.close)


def raised_by(function, *args):
    try:
        function(*args)
    except Exception as error:
        return error
    return None


# ------------------------------------------------------------------ a storm of Ctrl-C and refusals

STORM = 3.0                  # seconds of a storm
SHARED = ["%06d" % code for code in range(400)]


class Refusing:
    """The session's API object, refusing a share of the (un)subscriptions
    with `code` (-2, nothing sent, as its flow control would), the rest
    passed on."""

    def __init__(self, api, seed, share=0.0, code=-2):
        self.__dict__.update(api=api, rng=random.Random(seed), share=share, code=code)

    def __getattr__(self, name):
        function = getattr(self.api, name)
        if "Subscribe" not in name:
            return function

        def refused_now_and_then(*args):
            return self.code if self.share and self.rng.random() < self.share else function(*args)
        return refused_now_and_then


def opened_now(md):
    """The subscriptions the session has open, as it keeps them (the program
    may have lost some to a Ctrl-C as they returned: they stay open, and
    tracked)."""
    return [route for route in md._subscriptions.holders() if not route.closed]


def agreeing(market, md):
    """None once the front's codes, the session's and the open subscriptions'
    are the same after every request sent so far is answered; else what
    differs."""
    probe = in_thread(md.subscribe, [PROBE], "1")   # answered after every request sent before it
    in_thread(probe.unsubscribe)
    front, session, subscriptions = market.held(), session_codes(md), open_codes(opened_now(md))
    if front == session == subscriptions:
        return None
    return "the front holds %s more than the session, the session %s more than the front; the open " \
        "subscriptions differ from the session by %s" % (sorted(front - session), sorted(session - front),
                                                         sorted(subscriptions ^ session))


def settled(market, md):
    """What still differs once the session had its time to settle (its
    unsubscriptions owed are sent again on a timer): None when nothing."""
    deadline = time.monotonic() + GUARD
    while True:
        wrong = agreeing(market, md)
        if wrong is None or time.monotonic() > deadline:
            return wrong
        time.sleep(0.05)


def test_a_storm_of_ctrl_c_and_refusals_leaves_the_front_holding_what_the_session_tracks(market):
    # The main thread subscribes (1, 2, 3 or 200 of 400 shared codes) and lets
    # go (unsubscribe, close, the session's unsubscribe of some codes), Ctrl-C
    # coming 0.4 to 4 ms into each call, while the API refuses a fifth of the
    # requests. Then: the front holds what the session tracks, which is what
    # its open subscriptions hold; and once they are let go, nothing.
    md = market.open()
    api = md._api = Refusing(md._api, market.kind)
    rng = random.Random(market.kind)
    armed, held = [], []
    outcomes = {"cut": 0, "refused": 0, "made": 0}

    def alarm(*_):
        if armed:
            armed.clear()
            raise Cut()
    previous = signal.signal(signal.SIGALRM, alarm)
    api.share = 0.2
    try:
        end = time.monotonic() + STORM
        while time.monotonic() < end:
            roll = rng.random()
            try:
                armed.append(True)
                signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.0004, 0.004))
                if held and roll < 0.2:
                    held.pop(rng.randrange(len(held))).unsubscribe()
                elif held and roll < 0.3:
                    held.pop(rng.randrange(len(held))).close()
                elif roll < 0.4:
                    md.unsubscribe(rng.sample(SHARED, rng.choice([1, 3, 50])), "1")
                else:
                    held.append(md.subscribe(rng.sample(SHARED, rng.choice([1, 2, 3, 200])), "1"))
                outcomes["made"] += 1
            except Cut:
                outcomes["cut"] += 1
            except RequestRefused:
                outcomes["refused"] += 1
            finally:
                armed.clear()
                signal.setitimer(signal.ITIMER_REAL, 0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        api.share = 0.0
    try:
        assert outcomes["cut"] and outcomes["refused"], outcomes
        assert settled(market, md) is None, (settled(market, md), outcomes)
        for route in opened_now(md):
            md.unsubscribe(route.codes, route.exchange)
        wait_until(lambda: not market.held() and not md.subscribed, "the front and the session holding nothing")
    finally:
        in_thread(md.close)


# ------------------------------------------------------------------ an owner held up

class HeldUp:
    """A piece of work that holds the session's owner up until let go (at
    most the guard's time): it sleeps, taking no lock."""

    def __init__(self, md):
        self.free = []
        md._owner.hand(self.hold)

    def hold(self):
        deadline = time.monotonic() + GUARD
        while not self.free and time.monotonic() < deadline:
            time.sleep(0.005)

    def let_go(self):
        self.free.append(True)


# A request's time-out while the owner is held up: the wait tells the owner
# and gives it OWNER_GRACE at most to end the request, never a whole time-out
# more (half of that more fails the test).
HELD_UP_TIMEOUT = 2.0
HELD_UP_SLACK = (HELD_UP_TIMEOUT - OWNER_GRACE) / 2


@pytest.mark.parametrize("form", ["blocking", "asyncio"])
@pytest.mark.parametrize("request_kind", ["subscribe", "unsubscribe", "session unsubscribe"])
def test_a_wait_keeps_its_time_out_while_the_owner_is_held_up(market, request_kind, form):
    # The owner runs a piece that goes on past the request's time-out and
    # OWNER_GRACE; an (un)subscription, blocking or awaited, raises its
    # TimedOut once its time-out has passed and within OWNER_GRACE more, and
    # once the owner goes on the session is whole: the front, the session
    # and the open subscriptions agree.
    md = market.open()
    timeout = HELD_UP_TIMEOUT
    try:
        made = None if request_kind == "subscribe" else md.subscribe(CODES, "1")
        blocking, awaited = {   # the request's two forms
            "subscribe": (lambda: md.subscribe(CODES, "1", timeout=timeout),
                          lambda: md.subscribe_async(CODES, "1", timeout=timeout)),
            "unsubscribe": (lambda: made.unsubscribe(timeout=timeout), lambda: made.unsubscribe_async(timeout=timeout)),
            "session unsubscribe": (lambda: md.unsubscribe(CODES, "1", timeout=timeout),
                                    lambda: md.unsubscribe_async(CODES, "1", timeout=timeout)),
        }[request_kind]
        held_up = HeldUp(md)
        started = time.monotonic()
        try:
            if form == "blocking":
                blocking()
            else:
                asyncio.run(awaited())
        except TimedOut:
            waited = time.monotonic() - started
        else:
            raise AssertionError("%s returned while the owner was held up" % request_kind)
        finally:
            held_up.let_go()
        assert timeout <= waited < timeout + OWNER_GRACE + HELD_UP_SLACK, \
            "%s raised its time-out of %s s after %.2f s" % (request_kind, timeout, waited)
        assert settled(market, md) is None
        if made is not None:
            assert made.closed and not md.subscribed
    finally:
        in_thread(md.close)


# A subscribe runs a thousand bytecodes, each run a round of requests and
# answers between threads: its bytecodes spread over SPREAD tests.
WAITS = [pytest.param(kind, door, None, id="%s-%s" % (kind, door.__name__)) for kind in ("quotes", "depth")
         for door in (market_waits.NewStream, market_waits.InsideNewStream, market_waits.Unsubscribe)] + \
    [pytest.param("quotes", market_waits.Get, None, id="quotes-Get")] + \
    [pytest.param(kind, market_waits.Subscribe, first, id="%s-Subscribe-%s" % (
        kind, injecting.spread_name(first, "bytecodes"))) for kind in ("quotes", "depth")
     for first in range(1, bytecodes.SPREAD + 1)]


@pytest.mark.parametrize("error", [bytecodes.ProgramError, bytecodes.Interrupted], ids=["ProgramError", "Ctrl-C"])
@pytest.mark.parametrize("kind,door,first", WAITS)
def test_an_exception_at_any_bytecode_of_a_wait_leaves_the_front_holding_what_the_session_tracks(kind, door, first,
                                                                                                error):
    # Each bytecode the program's thread runs in the call (InsideNewStream:
    # in md.stream()'s wait for the owner alone), the standard library's
    # among them, cut in turn by an exception of the program's own class or
    # a Ctrl-C; after each, the session answers and agrees with the front.
    market = Market(kind)
    md = market.open()
    opened = door(market, md)
    try:
        assert bytecodes.storm(opened.prepare, lambda where, outcome: opened.judge(where, outcome, error), error,
                               door.within, first=first) > 0
    finally:
        opened.after()
        in_thread(md.close)
        market.stop()
