"""What code run unasked on a program's thread (a signal handler, a
finalizer) gets of a session while that thread reads a stream or waits in
one of the client's waits: its reads answered without waiting, its changes
made, never a deadlock; its requests made as any code's."""
import itertools
import os
import signal
import sys
import threading
import types

import pytest

import injecting
from test_client_market_interrupts import CODES, PROBE, Market, in_thread
from waiting import GUARD, gave_up, join, wait_until
import zephgate
from zephgate import waits
from zephgate.orderbook import OrderHandle
from zephgate.streams import StreamClosed
from zephgate.trader import Direction, OrderStatus, Trader

SHORT = 0.01   # the time-out of a read whose stream nothing ends
AGAIN = 1.0    # a signal that has begun no handler within this is sent again


@pytest.fixture(params=["quotes", "depth"])
def market(request, monkeypatch):
    # The streams' clock a quarter of SHORT on at each reading: a read of the
    # empty stream takes the same lines (its linger, two sleeps, its
    # time-out) however slow the machine is, so that the n-th line of one
    # read is the n-th line of the next.
    ticks = itertools.count()
    monkeypatch.setattr(zephgate.streams, "time", types.SimpleNamespace(monotonic=lambda: next(ticks) * SHORT / 4))
    market = Market(request.param)
    yield market
    market.stop()


def holding_lines(stream):
    """The lines of a read of the empty stream at which the reading thread
    holds the stream's lock (the n of injecting.run_at)."""
    reached = injecting.lines_reached(lambda: pytest.raises(TimeoutError, stream.get, SHORT))
    found = []
    for n in range(1, reached + 1):
        holds = []
        injecting.run_at(n, lambda: pytest.raises(TimeoutError, stream.get, SHORT),
                         lambda where: holds.append(stream._lock.locked()))
        if holds and holds[0]:
            found.append(n)
    return found


def read_in_thread(stream, n, handler):
    """A read of the stream as holding_lines made it, on a thread of its
    own, `handler` run at its n-th line: how it ended (an exception, or the
    record), bounded."""
    ended = []

    def read():
        try:
            ended.append(stream.get(SHORT))
        except BaseException as error:   # noqa: BLE001 - what ended the read is the verdict
            ended.append(error)

    thread = threading.Thread(target=lambda: injecting.run_at(n, read, handler), daemon=True)
    thread.start()
    join(thread, "the read with a handler at its line %d (a deadlock?)" % n)
    return ended[0]


def codes_agree(market, md, made):
    front = market.held()
    session = {(exchange, code) for (_, exchange), codes in md.subscribed.items() for code in codes}
    opened = {(sub.exchange, code) for sub in made if not sub.closed for code in sub.codes}
    return front == session == opened or (front, session, opened)


@pytest.mark.parametrize("way", ["subscription", "session"])
def test_a_handler_that_lets_go_the_subscription_being_read_ends_the_read(market, way):
    # A SIGTERM handler that ends the subscription its thread is reading,
    # run at each line of the read where the thread holds the stream's lock:
    # the unsubscription is made once the thread has left the lock, and the
    # read ends (the stream closed, or its time-out run out before the line
    # came); the session's lock is free for the next call, and the front,
    # the session and the subscriptions agree.
    md = market.open()
    try:
        lines = holding_lines(md.subscribe(CODES, "1"))
        md.unsubscribe(CODES, "1")
        assert lines
        for n in lines:
            sub = md.subscribe(CODES, "1")
            made = [sub]
            let_go = sub.unsubscribe if way == "subscription" else lambda: md.unsubscribe(CODES, "1")
            asked = []

            def handler(where, let_go=let_go, sub=sub):
                asked.append(sub._lock.locked())
                let_go()

            ended = read_in_thread(sub, n, handler)
            assert asked == [True] and isinstance(ended, (StreamClosed, TimeoutError)), (n, asked, ended)
            assert sub.closed, n
            probe = in_thread(md.subscribe, [PROBE], "1")   # the session's lock free
            in_thread(probe.unsubscribe)
            wait_until(lambda: codes_agree(market, md, made) is True,
                       "the front, the session and its subscriptions agreeing after line %d" % n)
    finally:
        in_thread(md.close)


# The client's sleep, whatever its wait waits for: a token's second acquire
# in the client's code (the first takes it; the second sleeps until a waker
# releases it), in its one sleep or in a wait that makes it in place.
PACKAGE = os.path.dirname(os.path.abspath(zephgate.__file__)) + os.sep


def sleeping_in_the_client():
    """A profile function for this thread that follows whether it sleeps in
    the client's sleep, and a function that tells it (for another thread:
    this thread's own frames, not read from another one's)."""
    inside, taken = [], []

    def profile(frame, event, arg):
        if event != "c_call" or getattr(arg, "__name__", None) != "acquire" or \
                type(getattr(arg, "__self__", None)) is not waits.TOKEN or \
                not frame.f_code.co_filename.startswith(PACKAGE):
            return
        token = arg.__self__
        if any(seen is token for seen in taken):
            inside.append(frame)
            sys.setprofile(None)   # (seen once: the rest, the handler's own work, runs unprofiled)
        else:
            taken.append(token)   # (kept: no later token takes its place)
    return profile, lambda: bool(inside)


def with_a_handler_in_the_wait(wait, handler, then, asleep=None):
    """wait() on this (the main) thread, and a SIGUSR1 handler that runs
    handler() once the thread waits in the client (then(), from another
    thread once the handler has begun, ends the wait: it lets the answers
    held back go; `asleep()`: whether the thread waits, when it does not
    sleep in the client's sleep): what the handler and the wait gave."""
    main, outcome, begun = threading.get_ident(), [], threading.Event()

    def handle(*_):
        if not begun.is_set():
            begun.set()
            try:
                outcome.append(("returned", handler()))
            except Exception as error:   # noqa: BLE001 - what the handler met is the verdict
                outcome.append(("raised", error))

    def signal_it():
        wait_until(asleep, "the program's thread waiting in the client")
        # A signal that comes as the thread goes to sleep, after the
        # interpreter's last look for signals and before the lock's wait has
        # begun, is seen only once that wait ends, as in any lock's acquire:
        # one that has begun no handler within AGAIN is sent again, as a user
        # presses Ctrl-C again.
        for _ in range(int(GUARD / AGAIN)):
            signal.pthread_kill(main, signal.SIGUSR1)
            if begun.wait(AGAIN):
                break
        else:
            raise gave_up("the handler begun")
        then()
    profile = None
    if asleep is None:
        profile, asleep = sleeping_in_the_client()
    previous = signal.signal(signal.SIGUSR1, handle)
    helper = threading.Thread(target=signal_it, daemon=True)
    helper.start()
    profiled = sys.getprofile()
    sys.setprofile(profile or profiled)
    try:
        waited = wait()
    finally:
        sys.setprofile(profiled)
        join(helper, "the helper that signals the program's thread")
        signal.signal(signal.SIGUSR1, previous)
    return outcome[0], waited


def trader_of(exchange, tmp_path):
    return Trader.connect(exchange.address, user="user01", password="pw", flow_path=str(tmp_path), timeout=GUARD,
                          connect_timeout=GUARD)


class HeldQueries:
    """The exchange's answers to queries kept back until released."""

    def __init__(self, exchange):
        self.exchange, self.held, self.on = exchange, [], True
        exchange.on_query = self.hold

    def hold(self, conn, request_id, query_id, rows):
        if not self.on:
            return rows
        self.held.append((conn, request_id, query_id, rows))
        return False

    def release(self):
        self.on = False
        for conn, request_id, query_id, rows in self.held:
            self.exchange.send_query_answer(conn, request_id, query_id, rows)


def a_query(exchange, trader):
    held = HeldQueries(exchange)
    return trader.query_position, held.release, None


def an_insert(exchange, trader):
    exchange.hold_answers = True

    def release():
        exchange.hold_answers = False
        exchange.send_held_answers()
    return lambda: trader.insert_order("600036", 100, 20.0, Direction.Buy), release, None


def an_orders_end(exchange, trader):
    order = trader.insert_order("600036", 100, 20.0, Direction.Buy)
    return lambda: order.wait("done", timeout=GUARD), lambda: trader.cancel_order(order), None


def a_return(exchange, trader):
    trader.order_returns.drain()
    # (the handler's own order brings returns; a stream's reader waits on
    # its token directly: asleep once it has laid it down)
    return lambda: trader.order_returns.get(GUARD), lambda: None, lambda: trader.order_returns.sleeping


@pytest.mark.parametrize("waits", [a_query, an_insert, an_orders_end, a_return], ids=lambda way: way.__name__)
def test_a_handlers_order_while_the_program_waits_in_the_client_is_sent(exchange, tmp_path, waits):
    # A SIGTERM handler that sends an order while the program waits for a
    # query's answer, an insert's, an order's end or a return: the thread
    # holds no lock of the client's there, so the order is sent and waited
    # for as any (the handler's own wait in the program's), and the
    # program's wait ends as it would.
    exchange.fill = 0
    with trader_of(exchange, tmp_path) as trader:
        wait, then, asleep = waits(exchange, trader)
        (kind, made), waited = with_a_handler_in_the_wait(
            wait, lambda: trader.insert_order("600000", 100, 10.5, Direction.Buy), then, asleep)
        assert kind == "returned" and isinstance(made, OrderHandle) and made.sys_id, made
        assert made in trader.orders and made.wait("accepted", timeout=GUARD).status == OrderStatus.Accepted
        assert waited is not None


def test_a_handlers_subscription_while_the_program_waits_for_its_own_is_made():
    # The market sessions' wait for a subscription's answers likewise.
    market = Market("quotes")
    md = market.open()
    try:
        market.front.codes.stall()
        (kind, made), waited = with_a_handler_in_the_wait(
            lambda: md.subscribe(CODES, "1"), lambda: md.subscribe([PROBE], "1"), market.front.codes.release)
        assert kind == "returned" and made.codes == [PROBE] and waited.codes == CODES, made
        wait_until(lambda: market.held() == {("1", code) for code in [*CODES, PROBE]}, "the front holding the codes")
    finally:
        in_thread(md.close)
        market.stop()
