"""The market sessions' subscriptions against the test front's own record of
what it holds (front.level1.HeldCodes): once things settle, the codes the
front holds for the session, `session.subscribed` and the codes of the open
subscriptions are the same, whatever came before.

A model run is a seeded sequence: workers (threads, one of them the main
thread, and tasks of an event loop) subscribe codes that overlap, a few or
thousands at once, unsubscribe their own subscriptions or another's, and
unsubscribe codes through the session, while the front leaves answers
unanswered, holds them back and sends them late, refuses a code, drops the
connection, and drops it again just after the next login (the API may send
the session's subscription again on the connection after that, before its
login); meanwhile a signal handler on the main thread and finalizers of
garbage collected on any thread (the API's included) read the subscriptions
and let some go, from inside the session's work or not, and now and then the
signal handler raises (as Ctrl-C does) where the main thread is in the
client's code, cutting its call short. The seeds below run
in the test command; ZEPHGATE_MODEL_RUNS=N runs N more sequences of seeds
drawn at random (each named in a failure), ZEPHGATE_MODEL_SEED=S that one
alone. A failure shows the sequence's trace, the session's log (DEBUG) and
what the front received on each of its connections.

Then the cases of their own: an unsubscription made as the session
subscribes its codes again after a reconnection, a subscription of a code
failing (by its time-out, or by a dropped connection) after the other
subscription of the code was unsubscribed, an unsubscription left
unanswered while a subscription of its code is answered at once, codes the
API sends again before a login, and code run unasked (a signal handler, a
finalizer on the session's own threads)."""
import _thread
import asyncio
import collections
import contextlib
import gc
import logging
import os
import random
import signal
import threading
import time
import traceback
import weakref

import pytest

import injecting
from clientforms import raised
from front import level2
from front.level1 import Level1Front, RSP_INFO, SPECIFIC_SECURITY
from waiting import GUARD, LOGIN_RETRY, GaveUp, join, wait_until
from zephgate.client import BlockingInLoopError, ConnectionLost, NotLoggedIn, RequestRefused, SessionClosed, TimedOut
from zephgate.depth import Depth
from zephgate.market import InsideSession
from zephgate.quotes import Quotes, SubscriptionError
from zephgate.waits import new_token, sleep, wake

SUBSCRIBE, UNSUBSCRIBE, LOGIN, MIRROR = 0x3000, 0x3002, 0x1002, 0x300F
CODES = ["600000", "600001", "600002", "600003", "600004"]
MANY = ["7%05d" % index for index in range(4000)]   # codes of the subscriptions of thousands
REFUSED = "609999"           # a code the front always refuses
TIMEOUT = 0.2                # the session's time-out in the model: silent answers are common
SEEDS = [1, 2, 3, 4, 5, 6, 7, 8]
EXPECTED = (TimeoutError, ConnectionLost, RequestRefused, SubscriptionError)
SHOWN = 12                   # codes shown of each side's difference in a failure
# The share of the main thread's signals in the client's code that raise:
# where it waits for answers (where most signals come), and elsewhere; the
# share of its calls cut short at a line drawn among the first `lines`.
CUT = {"waiting": 0.05, "working": 0.5, "drawn": 0.3, "lines": 400}


def extra_seeds():
    if os.environ.get("ZEPHGATE_MODEL_SEED"):
        return [int(os.environ["ZEPHGATE_MODEL_SEED"])]
    runs = int(os.environ.get("ZEPHGATE_MODEL_RUNS") or 0)
    return [random.randrange(10 ** 9) for _ in range(runs)]


# ------------------------------------------------------------------ what each side holds

def session_codes(md, kind="market_data"):
    return {(exchange, code) for (name, exchange), codes in md.subscribed.items() if name == kind
            for code in codes}


def open_codes(subscriptions):
    return {(subscription.exchange, code) for subscription in list(subscriptions) if not subscription.closed
            for code in subscription.codes}


def disagreement(front_held, md, subscriptions):
    """None when the three agree, else how many each holds and what each
    holds that another does not."""
    sides = {"front holds": front_held, "session.subscribed": session_codes(md),
             "open subscriptions": open_codes(subscriptions)}
    if len({frozenset(codes) for codes in sides.values()}) == 1:
        return None
    union = set().union(*sides.values())
    return "; ".join("%s %d, lacking %s" % (name, len(codes), sorted(union - codes)[:SHOWN])
                     for name, codes in sides.items())


def received(conn):
    """What a connection received, in order: (message id, [(exchange, code), ...])."""
    return [(hex(package.message_id), [(values["ExchangeID"].decode(), values["SecurityID"].decode())
                                       for values in (SPECIFIC_SECURITY.unpack(data) for tag, data in package.fields
                                                      if tag == SPECIFIC_SECURITY.field_id)])
            for package in conn.select(flow=1)]


def shown_requests(conn):
    """A connection's requests as a failure shows them: message id, codes
    (the first few, and how many)."""
    return ", ".join("%s %s" % (message, ",".join(code for _, code in codes[:3]) +
                                (" +%d" % (len(codes) - 3) if len(codes) > 3 else ""))
                     for message, codes in received(conn))


CONNECTION_EVENTS = ("connected", "disconnected", "logged_in", "login_failed")


def newest_login_told(md, seen):
    """Whether the session's last event of its connection is "logged_in"
    (seen: the kinds of the events read so far, a list kept by the caller);
    the session tells a login once what it sends after it is sent."""
    seen.extend(event.kind for event in md.events.drain())
    told = [kind for kind in seen if kind in CONNECTION_EVENTS]
    return bool(told) and told[-1] == "logged_in"


def logged_in_before_the_round_trip(conn):
    """Whether the connection's last round trip came after a login on it."""
    messages = [package.message_id for package in conn.select(flow=1)]
    last = max((index for index, message in enumerate(messages) if message == MIRROR), default=-1)
    return LOGIN in messages[:last]


def settle(front, md, seen):
    """Waits until the session is logged in on the front's newest connection
    and has sent what that login makes it send (its resubscription is made
    before the login is told), then makes a round trip to that connection: the
    front has read every request sent before it."""
    deadline = time.monotonic() + GUARD
    while True:
        try:
            wait_until(lambda: md.logged_in and not front.connections[-1].closed and newest_login_told(md, seen),
                       "the session logged in again")
        except GaveUp as gave:   # where the login stood, as the session and the front saw it
            raise GaveUp("%s: the session %s, %d logins told (events %s); the front answered %d logins; its "
                         "connections: %s" % (gave, "logged in" if md.logged_in else "connected" if md.connected
                                              else "away", seen.count("logged_in"), seen[-6:],
                                              front.logins_answered,
                                              "; ".join("#%d %s: %s" % (conn.index, "closed" if conn.closed
                                                                        else "open", shown_requests(conn))
                                                        for conn in front.connections[-3:]))) from None
        # What was handed to the session's owner before now is done first
        # (an unsubscription handed over ends its subscription, then sends):
        # the round trip below goes out after it.
        token = new_token()
        assert md._owner.hand(wake, token) and sleep(token, GUARD), "the owner's work handed before the round trip"
        try:
            md.inquiry_market_data_mirror(ExchangeID="1", SecurityID=CODES[0], timeout=GUARD)
            if logged_in_before_the_round_trip(front.connections[-1]):
                return
            # The API had lost the connection the session was logged in on
            # and not yet told it: the round trip went out on the next one,
            # before its login.
            assert time.monotonic() < deadline, "the session's round trips kept going out before a login"
        except (ConnectionLost, NotLoggedIn):
            # The front's last drop, seen by the session only now: the API
            # may connect again before the session has read the login it
            # had, and the front's newest connection is then not the one the
            # session logged in on.
            assert time.monotonic() < deadline, "the session kept losing its connection"


class Kept(logging.Handler):
    """The newest lines of the client's log, DEBUG and up (a deque: appended
    from any thread, a signal handler's included, without a lock)."""

    def __init__(self, lines=400):
        super().__init__(logging.DEBUG)
        self.lines = collections.deque(maxlen=lines)

    def emit(self, record):
        self.lines.append("%8.3f %s %s" % (record.created % 1000, record.levelname, record.getMessage()))

    def handle(self, record):   # no lock: a handler on a thread that holds it would wait for ever
        self.emit(record)
        return True


@contextlib.contextmanager
def session_log():
    """The client's log at DEBUG, kept for a failure's report."""
    logger = logging.getLogger("zephgate")
    kept, level = Kept(), logger.level
    logger.addHandler(kept)
    logger.setLevel(logging.DEBUG)
    try:
        yield kept
    finally:
        logger.removeHandler(kept)
        logger.setLevel(level)


# ------------------------------------------------------------------ the model

class Cycle:
    """Garbage of a cycle whose finalizer calls `then`."""

    def __init__(self, then):
        self.me = self
        weakref.finalize(self, then)


class Run:
    """One sequence of a seed against a front and a session of its own. What
    the run's handlers do is recorded without a lock (a list appended to):
    a handler may run on a thread that holds any lock of its own."""

    def __init__(self, seed, codes, connections, md, login, workers=3, tasks=3, steps=8, events=5):
        self.seed, self.codes, self.connections, self.md, self.login = seed, codes, connections, md, login
        self.rng = random.Random(seed)
        self.subscriptions = []      # every subscription made (open or not)
        self.trace = []
        self.failures = []
        self.silent = 0.0            # the share of codes the front leaves unanswered now
        self.answers = random.Random(seed * 7919 + 1)
        self.touches = random.Random(seed * 7919 + 2)   # what the handlers do
        self.cuts = random.Random(seed * 7919 + 3)      # which signals cut the main thread's call short
        self.cutting = False         # the main thread is in a step's call: a signal may raise there
        self.plans = [[self.step() for _ in range(steps)] for _ in range(workers + tasks)]
        self.workers, self.tasks = workers, tasks
        self.events = [self.event() for _ in range(events)]
        self.ticks = self.rng.uniform(0.003, 0.02)      # seconds between the main thread's signals
        self.busy = False
        self.acting = set()          # the program's threads (their idents)

    def step(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.4:
            codes = rng.sample(CODES, rng.randint(1, 3))
            if rng.random() < 0.1:
                codes.append(REFUSED)
            return ("subscribe", codes, "2" if rng.random() < 0.15 else "1", rng.random())
        if roll < 0.45:
            start = rng.choice([0, 1000, 2000])
            return ("subscribe", MANY[start:start + rng.choice([1000, 2000])], "1", rng.random())
        if roll < 0.8:
            return ("unsubscribe", rng.random())
        if roll < 0.9:
            return ("session unsubscribe", rng.sample(CODES, rng.randint(1, 2)))
        return ("pause", rng.uniform(0, 0.1))

    def event(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.35:
            return ("silent", rng.choice([0.3, 1.0]), rng.uniform(0.05, 0.4))
        if roll < 0.6:
            return ("late", rng.uniform(0.05, 0.5))
        if roll < 0.96:
            return ("drop", rng.uniform(0.0, 0.3))
        # a drop, and another just after the next login (that login may come
        # once the sequence has ended: the settling waits for the one after)
        return ("drop after login", rng.uniform(0.0, 0.3))

    def way(self, conn, message_id, exchange, code):
        if message_id in self.codes.subscriptions and code == REFUSED:
            return "refuse"
        if self.silent and self.answers.random() < self.silent:
            return "silent"
        return "answer"

    def note(self, who, what, outcome):
        self.trace.append("%8.3f %s %s: %s" % (time.monotonic() % 1000, who, what, outcome))

    def kept(self, subscription):
        self.subscriptions.append(subscription)

    def pick(self, roll):
        opened = [subscription for subscription in list(self.subscriptions) if not subscription.closed]
        return opened[int(roll * len(opened))] if opened else None

    def outcome(self, who, what, error):
        if error is None:
            self.note(who, what, "done")
        elif isinstance(error, EXPECTED):
            if isinstance(error, SubscriptionError) and error.subscription is not None:
                self.kept(error.subscription)
            self.note(who, what, "%s %s" % (type(error).__name__, error))
        else:
            self.note(who, what, "UNEXPECTED %r" % error)
            self.failures.append("%s %s raised %r\n%s" % (who, what, error, "".join(
                traceback.format_exception(type(error), error, error.__traceback__))))

    # ---------------------------------------------------------- handlers

    def touch(self, who):
        """A handler's work: it reads the subscriptions, and now and then lets
        one go (waited for, or handed over where it cannot wait, or refused in a
        running loop), or asks for one (refused where it cannot wait)."""
        subscribed = self.md.subscribed
        if not isinstance(subscribed, dict):
            self.failures.append("%s read %r" % (who, subscribed))
        roll = self.touches.random()
        if roll < 0.75:
            return
        error = None
        if roll < 0.95:
            subscription = self.pick(self.touches.random())
            if subscription is None:
                return
            what = "unsubscribe %s" % subscription.name
            try:
                subscription.unsubscribe(timeout=TIMEOUT)
            except (BlockingInLoopError,) + EXPECTED as raised_there:
                error = raised_there
        else:
            what = "subscribe %s" % CODES[0]
            try:
                self.kept(self.md.subscribe([CODES[0]], "1", timeout=TIMEOUT))
            except (BlockingInLoopError, InsideSession, SessionClosed) + EXPECTED as raised_there:   # (a finalizer after the close)
                error = raised_there
        self.note(who, what, "done" if error is None else "%s %s" % (type(error).__name__, error))

    def signalled(self, signum, frame):
        if self.busy:   # a signal while the handler waits for its answers
            return
        in_client = frame is not None and frame.f_code.co_filename.startswith(injecting.PACKAGE)
        if self.cutting and in_client and \
                self.cuts.random() < CUT["waiting" if frame.f_code.co_name == "blocked" else "working"]:
            self.cutting = False
            # (noted: it may come on the way out of a line drawn, whose note it
            # shares; an instruction may have no line, as a loop's jump back
            # has none on 3.11: f_lineno is None there)
            where = "%s:%s" % (frame.f_code.co_name, frame.f_lineno)
            self.note("signal handler", "an exception", "at " + where)
            raise injecting.Injected("cut short at " + where)
        self.busy = True
        try:
            self.touch("signal handler")
        except injecting.Injected:
            # A line drawn (Run.call) that the handler's own read reached:
            # it goes on into the call it interrupted when that is in the
            # client's code; in the program's (what a call returned, on
            # its way to be kept) it is dropped.
            if in_client:
                raise
        finally:
            self.busy = False

    def finalized(self):
        # On the program's threads and the API's; elsewhere (the test
        # front's own threads, whose wait would hold the front back) it only
        # reads.
        # (threading's own table read, not current_thread(): on a thread
        # Python did not start, that makes a thread object, taking a lock)
        thread = getattr(threading, "_active").get(threading.get_ident())
        name = "a session's thread" if thread is None else thread.name
        if threading.get_ident() in self.acting or thread is None or isinstance(thread, threading._DummyThread):
            try:
                self.touch("finalizer on %s" % name)
            except injecting.Injected:   # a line drawn (Run.call) that its read reached: a finalizer's is dropped
                pass
        elif not isinstance(self.md.subscribed, dict):
            self.failures.append("a finalizer on %s read no subscriptions" % name)

    # ---------------------------------------------------------- workers

    def thread(self, who, plan):
        self.acting.add(threading.get_ident())
        for step in plan:
            what = step[0]
            error = None
            Cycle(self.finalized)    # collected where and when the collector runs
            try:
                # (the main thread's signals raise only in the client's own
                # frames: once a call has returned, what it returned is kept)
                self.cutting = who == "main thread"
                if what == "subscribe":
                    _, codes, exchange, roll = step
                    what = "subscribe %s on %s" % (codes if len(codes) < 5 else "%d codes" % len(codes), exchange)
                    made = self.call(who, lambda: self.md.subscribe(codes, exchange,
                                                                    maxsize=None if roll < 0.5 else 100))
                    if made:
                        self.kept(made[0])
                elif what == "unsubscribe":
                    subscription = self.pick(step[1])
                    if subscription is None:
                        continue
                    what = "unsubscribe %s" % subscription.name
                    self.call(who, subscription.unsubscribe)
                elif what == "session unsubscribe":
                    what = "session.unsubscribe %s" % step[1]
                    self.call(who, lambda: self.md.unsubscribe(step[1], "1"))
                else:
                    time.sleep(step[1])
                    continue
            except injecting.Injected as cut:
                self.note(who, what, "cut short: %s" % cut)
                continue
            except Exception as raised:   # judged by outcome
                error = raised
            finally:
                self.cutting = False
            self.outcome(who, what, error)

    def call(self, who, function):
        """function(), in a list; on the main thread, now and then cut short
        by an exception at a line of the client drawn at random (Injected:
        as a signal handler raises one, at any line)."""
        made = []
        if who == "main thread" and self.cuts.random() < CUT["drawn"]:
            line = self.cuts.randint(1, CUT["lines"])
            where = injecting.raise_at(line, lambda: made.append(function()))
            if where is not None and not made:
                raise injecting.Injected("cut short at its line %d, %s:%d (%s)" % ((line,) + where))
        else:
            made.append(function())
        return made

    async def task(self, who, plan):
        for step in plan:
            what = step[0]
            error = None
            Cycle(self.finalized)
            try:
                if what == "subscribe":
                    _, codes, exchange, roll = step
                    what = "subscribe %s on %s" % (codes if len(codes) < 5 else "%d codes" % len(codes), exchange)
                    self.kept(await self.md.subscribe_async(codes, exchange, maxsize=None if roll < 0.5 else 100))
                elif what == "unsubscribe":
                    subscription = self.pick(step[1])
                    if subscription is None:
                        continue
                    what = "unsubscribe %s" % subscription.name
                    await subscription.unsubscribe_async()
                elif what == "session unsubscribe":
                    what = "session.unsubscribe %s" % step[1]
                    await self.md.unsubscribe_async(step[1], "1")
                else:
                    await asyncio.sleep(step[1])
                    continue
            except Exception as raised:   # judged by outcome
                error = raised
            self.outcome(who, what, error)

    def loop(self, plans):
        self.acting.add(threading.get_ident())

        async def all_tasks():
            await asyncio.gather(*(self.task("task %d" % index, plan) for index, plan in enumerate(plans)))
        asyncio.run(all_tasks())

    def controller(self, done):
        for event in self.events:
            if done.is_set():
                break
            what = event[0]
            if what == "silent":
                self.silent = event[1]
                time.sleep(event[2])
                self.silent = 0.0
            elif what == "late":
                self.codes.stall()
                time.sleep(event[1])
                self.codes.release()
            else:
                time.sleep(event[1])
                if what == "drop after login":
                    self.login["close_after"] = True
                conns = self.connections()
                if conns:
                    conns[-1].close(reset=True)
            self.note("front", " ".join(str(part) for part in event), "")

    def ticking(self, done):
        # The main thread's signals, wherever it is.
        main = threading.main_thread().ident
        while not done.wait(self.ticks):
            signal.pthread_kill(main, signal.SIGUSR2)

    def run(self):
        # The first worker's plan runs on the main thread, under the signals.
        self.codes.way = self.way
        plans = self.plans
        threads = [threading.Thread(target=self.thread, args=("thread %d" % index, plan), name="thread %d" % index)
                   for index, plan in enumerate(plans[1:self.workers], 1)]
        threads.append(threading.Thread(target=self.loop, args=(plans[self.workers:],), name="event loop"))
        done, ticked = threading.Event(), threading.Event()
        controller = threading.Thread(target=self.controller, args=(done,))
        ticker = threading.Thread(target=self.ticking, args=(ticked,))
        previous, thresholds = signal.signal(signal.SIGUSR2, self.signalled), gc.get_threshold()
        gc.set_threshold(200, 2, 2)
        try:
            for thread in threads + [controller, ticker]:
                thread.start()
            self.thread("main thread", plans[0])
            for thread in threads:
                join(thread, "the workers of seed %d" % self.seed)
        finally:
            ticked.set()
            join(ticker, "the main thread's signals")
            signal.signal(signal.SIGUSR2, previous)
            gc.set_threshold(*thresholds)
            gc.collect()
        done.set()
        join(controller, "the front's events of seed %d" % self.seed)
        self.silent = 0.0
        self.codes.release()

    def report(self, found, log, connections):
        return "seed %d: %s\n%s\nthe session's log:\n%s\nwhat the front received on each connection:\n%s" % (
            self.seed, found, "\n".join(self.trace[-80:]), "\n".join(list(log.lines)[-150:]),
            "\n".join("%d: %s" % (index, shown_requests(conn)) for index, conn in enumerate(connections)))


@pytest.fixture
def front():
    with Level1Front() as front:
        yield front


def run_model(front, seed):
    md = Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="user01", password="pw", timeout=TIMEOUT,
                        connect_timeout=GUARD)
    md.connect_timeout = LOGIN_RETRY
    seen = []
    try:
        with session_log() as log:
            model = Run(seed, front.codes, lambda: front.connections, md, front.login)
            model.run()
            assert not model.failures, model.report(model.failures, log, front.connections)
            settle(front, md, seen)
            found = disagreement(front.codes.held(front.connections[-1]), md, model.subscriptions)
            assert found is None, model.report(found, log, front.connections)
    finally:
        md.close()


@pytest.mark.parametrize("seed", SEEDS + extra_seeds())
def test_the_front_and_the_session_agree_after_every_sequence(front, seed):
    run_model(front, seed)


def test_a_level_2_session_agrees_with_its_front_too():
    # The level-2 session shares the subscriptions' code: one sequence, its
    # front dropping, stalling and silent as the level-1 one. It has no
    # inquiry to make a round trip with: the agreement is waited for.
    with level2.Level2Front() as l2:
        depth = Depth.connect("tcp://127.0.0.1:%d" % l2.port, user="user01", password="pw", timeout=TIMEOUT,
                              connect_timeout=GUARD)
        try:
            with session_log() as log:
                model = Run(11, l2.codes, lambda: l2.front.connections, depth, l2.login)
                model.run()
                assert not model.failures, model.report(model.failures, log, l2.front.connections)
                first = level2.LIST_REQUESTS[0]

                def found():
                    return disagreement(l2.codes.held(l2.front.connections[-1], message_id=first), depth,
                                        model.subscriptions) if depth.logged_in else "not logged in"
                try:
                    wait_until(lambda: found() is None, "the level-2 front and session agreeing")
                except GaveUp:
                    pytest.fail(model.report(found(), log, l2.front.connections))
        finally:
            depth.close()


# ------------------------------------------------------------------ the cases of their own

@pytest.fixture
def md(front):
    session = Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="user01", password="pw", timeout=GUARD,
                             connect_timeout=GUARD)
    yield session
    session.close()


class started:
    """A thread running function(...); its outcome (what it raised, or None)
    in `outcome`. Started without threading's objects, which take a lock:
    a test starts one inside the session's work."""

    def __init__(self, function, *args, **kwargs):
        self.outcome = []
        _thread.start_new_thread(lambda: self.outcome.append(raised(function, *args, **kwargs)), ())

    def is_alive(self):
        return not self.outcome

    def join(self, timeout=None):
        deadline = time.monotonic() + (GUARD if timeout is None else timeout)
        while not self.outcome and time.monotonic() < deadline:
            time.sleep(0.001)


def requests_of(conn, message_id):
    return [package for package in conn.select(flow=1) if package.message_id == message_id]


def agreed(front, md, subscriptions, seen=None):
    settle(front, md, [] if seen is None else seen)
    newest = front.connections[-1]
    return disagreement(front.codes.held(newest), md, subscriptions), received(newest)


def test_an_unsubscription_as_the_session_subscribes_again_after_a_login_is_not_undone_by_it(front, md):
    # The program lets its codes go just as the session, logged in again,
    # subscribes them again: whichever the session did first, the front
    # hears it first, and holds nothing at the end.
    quotes = md.subscribe(["600000", "600001"], "1")
    conn = front.connections[0]
    again = md._subscribe_again
    unsubscribing = []

    def subscribe_again(*args):
        # The program's unsubscription starts after the session took the
        # codes to subscribe again, and before it sends them: it is handed
        # over, and the owner makes it after what it is doing.
        unsubscribing.append(started(quotes.unsubscribe))
        wait_until(lambda: md._owner.pending()[0], "the unsubscription handed over")
        return again(*args)
    md._subscribe_again = subscribe_again
    conn.close(reset=True)
    wait_until(lambda: unsubscribing, "the subscription again after the login")
    join(unsubscribing[0], "the unsubscription")
    assert unsubscribing[0].outcome == [None] and quotes.closed
    found, heard = agreed(front, md, [quotes])
    assert found is None, "%s; the front received %s" % (found, heard)


@pytest.mark.parametrize("failure", ["time-out", "drop"])
def test_a_subscription_failing_after_the_other_of_its_code_was_unsubscribed_lets_the_code_go(front, md, failure):
    # B holds the code; A subscribes it again and waits (the front leaves
    # it unanswered); B is unsubscribed while A holds the code, which stays
    # subscribed; then A fails. Nothing holds the code any more: the session
    # lets it go, and so does the front.
    before = md.subscribe(["600000"], "1")
    conn = front.connections[0]
    front.codes.way = lambda on, message_id, exchange, code: "silent" if message_id == SUBSCRIBE else "answer"
    after = started(md.subscribe, ["600000"], "1", timeout=TIMEOUT if failure == "time-out" else GUARD)
    wait_until(lambda: len(requests_of(conn, SUBSCRIBE)) == 2, "the second subscription")
    before.unsubscribe()
    if failure == "drop":
        conn.close(reset=True)
    join(after, "the second subscription")
    assert [type(error) for error in after.outcome] == [TimedOut if failure == "time-out" else ConnectionLost]
    front.codes.way = None
    found, heard = agreed(front, md, [before])
    assert found is None, "%s; the front received %s" % (found, heard)
    quotes = md.subscribe(["600000"], "1")          # and the code is subscribed as any other
    assert md.subscribed == {("market_data", "1"): ["600000"]} and quotes.codes == ["600000"]


def test_an_unsubscription_left_unanswered_never_takes_the_answer_of_a_subscription_of_its_code(front, md):
    # The front answers a code's requests in order, each with its own kind
    # of answer: the subscription's answer is the subscription's, which
    # returns at once, while the unsubscription still waits for its own.
    quotes = md.subscribe(["600000"], "1")
    conn = front.connections[0]
    front.codes.way = lambda on, message_id, exchange, code: "silent" if message_id == UNSUBSCRIBE else "answer"
    unsubscribing = started(quotes.unsubscribe)
    wait_until(lambda: requests_of(conn, UNSUBSCRIBE), "the unsubscription")
    front.codes.way = None
    subscribing = threading.Thread(target=lambda: subscribing.outcome.append(md.subscribe(["600000"], "1")))
    subscribing.outcome = []
    subscribing.start()
    wait_until(lambda: subscribing.outcome or unsubscribing.outcome, "the subscription or the unsubscription")
    assert not unsubscribing.outcome, "the unsubscription took the subscription's answer"
    join(subscribing, "the subscription")
    unanswered = requests_of(conn, UNSUBSCRIBE)[0]
    conn.send(1, UNSUBSCRIBE + 1, [unanswered.fields[0], (RSP_INFO.field_id, RSP_INFO.pack(ErrorID=0))])
    join(unsubscribing, "the unsubscription")
    assert unsubscribing.outcome == [None]
    found, heard = agreed(front, md, [quotes] + subscribing.outcome)
    assert found is None and subscribing.outcome[0].codes == ["600000"], heard


def test_codes_the_api_sends_again_before_a_login_that_nothing_holds_after_it_are_let_go_at_the_front(front, md):
    # The API sends again, on the next connection and before the login, what
    # was sent once it had lost the connection and before its thread told the
    # session. Here: the session's own subscription again after a login (A,
    # B), and a subscription of the program's (C) handed over meanwhile, both
    # sent as the front closes the connection just after that login's answer.
    # While away, the program lets B go (NotLoggedIn: nothing sent) and C fails
    # with the drop. After the next login nothing holds B or C: the front lets
    # them go. (The front holds its answers back, the next login's too, from
    # the close until the session has heard of the drop and the program's
    # unsubscription has been taken: they come late, after it.)
    a, b, c = "600000", "600001", "600002"
    quotes = md.subscribe([a, b], "1")
    after_login, disconnected = md._after_login, md._disconnected
    late, away = [], []

    def held_after_login(login, again):
        # The API's thread, at the second login: the front closes the
        # connection and the API connects again; its thread has not heard
        # of the drop yet, so the session's own subscription and then the
        # program's go out on the new connection, before its login.
        # (The front is told from a thread of the test's own: its locks are
        # none of the session's threads' to take.)
        if again and not late:
            def closed_and_connected_again():
                front.codes.stall(logins=True)
                front.connections[1].close(reset=True)
                wait_until(lambda: front.connections[2:], "the API connected again")
            join(started(closed_and_connected_again), "the front's close and the API's connection again")
            late.append(started(md.subscribe, [c], "1"))
            wait_until(lambda: md._owner.pending()[0], "the program's subscription handed over")
        return after_login(login, again)

    def let_go_while_away(reason):
        disconnected(reason)
        if late and not away:
            away.append(started(md.unsubscribe, [b], "1"))
            wait_until(lambda: md._owner.pending()[0], "the unsubscription while away handed over")

    md._after_login, md._disconnected = held_after_login, let_go_while_away
    front.connections[0].close(reset=True)
    wait_until(lambda: away, "the second drop")
    join(away[0], "the unsubscription while away")
    front.codes.release()
    join(late[0], "the subscription sent as the connection dropped")
    assert [type(error) for error in late[0].outcome + away[0].outcome] == [ConnectionLost, NotLoggedIn]
    found, heard = agreed(front, md, [quotes])
    assert found is None, "%s; the front's newest connection received %s" % (found, heard)
    assert heard[:3] == [(hex(SUBSCRIBE), [("1", a), ("1", b)]), (hex(SUBSCRIBE), [("1", c)]), (hex(LOGIN), [])]
    assert quotes.codes == [a]


@contextlib.contextmanager
def bounded(what):
    """Fails the main thread naming `what` once GUARD runs out, and again at
    each GUARD after (a wait for a lock that is never left is interrupted by
    the signal)."""
    def gave_up_here(*_):
        raise GaveUp("gave up after %g s waiting for: %s" % (GUARD, what))
    previous = signal.signal(signal.SIGUSR1, gave_up_here)
    ended = threading.Event()

    def watch():
        while not ended.wait(GUARD):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        yield
    finally:
        ended.set()
        watcher.join()
        signal.signal(signal.SIGUSR1, previous)


@pytest.mark.parametrize("where", ["signal handler", "finalizer on the session's thread", "finalizer on the API's thread"])
def test_code_run_unasked_reads_the_subscriptions_and_hands_its_changes_over(front, md, where):
    # Code the interpreter runs unasked while a subscription is made: a
    # finalizer collected as the session's own thread opens it, or as the
    # API's thread takes its answer, reads the subscriptions whole, is refused
    # a subscription (its answers could never be waited for there) and hands
    # its unsubscriptions over, made after the work it stands in; a signal
    # handler on the program's thread, which waits holding nothing, does all
    # of it as any code would. Nothing waits for ever.
    other, third = md.subscribe(["600001"], "1"), md.subscribe(["600002"], "1")
    seen, made, hooked = {}, [], []

    def touch(*_):
        seen["subscribed"] = md.subscribed
        seen["raised"] = [raised(lambda: made.append(md.subscribe(["600009"], "1"))), raised(other.unsubscribe),
                          raised(md.unsubscribe, ["600002"], "1")]

    rules = md._subscriptions
    inside = "answer" if where.endswith("API's thread") else "opened"
    step = getattr(rules, inside)

    def in_the_owner(*args):
        if not hooked:
            hooked.append(threading.get_ident())
            if where == "signal handler":
                signal.pthread_kill(threading.main_thread().ident, signal.SIGALRM)
            else:
                Cycle(touch)
                gc.collect()
        return step(*args)
    setattr(rules, inside, in_the_owner)
    with bounded("a subscription with program code run unasked"):
        previous = signal.signal(signal.SIGALRM, touch) if where == "signal handler" else None
        try:
            quotes = md.subscribe(["600000"], "1")
            wait_until(lambda: "raised" in seen, "the code run unasked")
        finally:
            if previous is not None:
                signal.signal(signal.SIGALRM, previous)
            setattr(rules, inside, step)
    assert hooked[0] != threading.main_thread().ident
    if where == "signal handler":
        assert set(seen["subscribed"][("market_data", "1")]) >= {"600001", "600002"}
        assert seen["raised"] == [None, None, None] and [sub.codes for sub in made] == [["600009"]]
    else:
        assert seen["subscribed"] == {("market_data", "1"): ["600001", "600002"]}
        assert [type(error) for error in seen["raised"]] == [InsideSession, type(None), type(None)] and not made
    wait_until(lambda: other.closed and third.closed, "the unsubscriptions handed over made")
    assert md.subscribed == {("market_data", "1"): ["600000"] + (["600009"] if made else [])}
    found, heard = agreed(front, md, [quotes, other, third] + made)
    assert found is None, heard
