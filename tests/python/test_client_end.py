"""The client's sessions at their end and in a program's view: a program
ends when its main thread ends, whatever its threads are reading (the
sessions close before Python joins them), with its own exit status, and
closes every session at once; a close from the API's own thread or from a
thread that runs an event loop (a coroutine, a signal handler) returns at
once and its logout still leaves; sessions the program lets go unclosed
are closed and freed, each with a ResourceWarning, and a session let go,
idle or used, closed or not, is freed with what it held as its last
reference goes, without the collector (a subscription or an order's handle
the program holds keeps it open), so that a program's memory comes back; the
client's logger tells what happened, never a password; a child forked while
the parent's threads use its sessions ends normally, and its use of a
parent's session raises at once."""
import asyncio
import contextlib
import gc
import itertools
import logging
import os
import re
import signal
import sys
import types
import warnings
import weakref
from typing import NamedTuple

import pytest

from front.exchange import Exchange
from front.level1 import LOGIN_REQUEST, LOGOUT_REQUEST, MARKET_DATA_PUSH, Level1Front, market_data_push
from front.level2 import Level2Front
from waiting import GUARD, run_program, wait_until, within
from zephgate.client import CLOSE_TIMEOUT
from zephgate.depth import Depth
from zephgate.owner import own_threads
from zephgate.quotes import ExchangeID, Quotes, SubscriptionError
from zephgate.trader import Direction, OrderStatus, Trader

PROGRAM = """
import asyncio, atexit, sys, threading, time
print("started", flush=True)   # each step says so: the guard measures the silence
from front.level1 import Level1Front, LOGOUT_REQUEST
from waiting import GUARD
from zephgate.quotes import Quotes
front = Level1Front().__enter__()
logouts = []
def logout(conn, rec):
    logouts.append(time.monotonic())
    if {answer}:
        front._on_logout(conn, rec)
front.on_message(LOGOUT_REQUEST, logout)
sessions = []
for _ in range({sessions}):
    sessions.append(Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="user01", connect_timeout=GUARD,
                                   timeout=GUARD))
    print("connected", flush=True)
quotes = sessions[0].subscribe(["600000"], "1")
def read():
    for quote in quotes:
        pass
    print("reader ended", flush=True)
async def read_async():
    async for quote in quotes:
        pass
    print("reader ended", flush=True)
reader = threading.Thread(target=read if "{form}" == "blocking" else lambda: asyncio.run(read_async()))
reader.start()              # an ordinary thread: Python joins it before it ends
atexit.register(lambda: print("closed in %.3f s, %d logouts within %.3f s" % (
    time.monotonic() - ended, len(logouts), max(logouts) - min(logouts) if logouts else 0.0), flush=True))
print("open", flush=True)
ended = time.monotonic()
{end}
"""

# (how the main thread ends, the reader's form, sessions open, whether the
# front answers the logouts, the exit status)
ENDS = [
    ("pass", "blocking", 1, True, 0),
    ("sys.exit(3)", "blocking", 1, True, 3),
    ("raise RuntimeError('the end')", "blocking", 1, True, 1),
    ("sys.exit(3)", "asyncio", 1, True, 3),
    ("pass", "blocking", 20, False, 0),
]


@pytest.mark.parametrize("end, form, sessions, answer, status", ENDS,
                         ids=["plain", "exit", "exception", "asyncio", "20 sessions"])
def test_a_program_whose_thread_reads_a_stream_ends_with_its_own_status(end, form, sessions, answer, status):
    code = PROGRAM.format(end=end, form=form, sessions=sessions, answer=answer)
    got, out, err = run_program([sys.executable, "-c", code], "a program ending with a reader thread",
                                env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert got == status, (out, err)
    lines = [line for line in out.splitlines()       # neither the API's own lines nor the steps before "open"
             if not line.startswith(("[", "started", "connected"))]
    closed = re.fullmatch(r"closed in ([0-9.]+) s, (\d+) logouts within ([0-9.]+) s", lines[-1])
    assert lines[:2] == ["open", "reader ended"] and closed, (out, err)
    assert int(closed.group(2)) == sessions     # every session logged out
    if not answer:
        # The logouts left together, as the front saw them come (a close of
        # each session in turn would space them a close's wait apart), and
        # were waited for once: the whole end, the twenty releases with it,
        # stays below the twenty waits that closing each session in turn
        # takes at the least, however slow the machine.
        assert float(closed.group(3)) < CLOSE_TIMEOUT, lines[-1]
        assert float(closed.group(1)) < (sessions - 1) * CLOSE_TIMEOUT, lines[-1]


@pytest.fixture
def front():
    with Level1Front() as front:
        yield front


class ClosingOnItsRecord(Quotes):
    """A session that closes itself in the handler of its market data, on
    the API's own thread."""

    def _on_OnRtnMarketData(self, record):
        self.close(timeout=GUARD)   # would hold the API's thread that long if it waited
        self.returned.append(True)


def close_in_a_signal_handler(md):
    # An asyncio program whose signal.signal handler closes the session: the
    # handler runs on the loop's thread, between two steps of the loop.
    async def main():
        previous = signal.signal(signal.SIGUSR1, lambda *_: (md.close(timeout=GUARD), md.returned.append(True)))
        try:
            os.kill(os.getpid(), signal.SIGUSR1)
            while not md.returned:
                await asyncio.sleep(0.001)
        finally:
            signal.signal(signal.SIGUSR1, previous)
    asyncio.run(asyncio.wait_for(main(), GUARD))


@pytest.mark.parametrize("where", ["the API's thread", "a loop's thread", "a signal handler in a loop"])
def test_a_close_on_the_apis_thread_or_in_a_loop_returns_at_once_and_its_logout_leaves(front, where):
    held = []
    front.on_message(LOGOUT_REQUEST, lambda conn, rec: held.append((conn, rec)))   # answered below
    md = ClosingOnItsRecord.connect("tcp://127.0.0.1:%d" % front.port, user="user01", connect_timeout=GUARD)
    md.returned = []
    conn = front.wait_connection(timeout=GUARD)
    if where == "the API's thread":
        md.subscribe(["600000"], ExchangeID.SSE)
        conn.send(1, MARKET_DATA_PUSH, market_data_push("600000", 10.5))
        wait_until(lambda: md.returned, "the handler's return")
    elif where == "a loop's thread":
        async def main():
            md.close(timeout=GUARD)
        asyncio.run(asyncio.wait_for(main(), GUARD))
    else:
        close_in_a_signal_handler(md)
    assert md.closed
    wait_until(lambda: held, "the logout at the front")
    # The close returned while its logout waits for an answer: it did not wait for its end.
    assert "closed" not in [event.kind for event in md.events.drain()]
    front._on_logout(*held[0])                       # its answer ends the close
    wait_until(lambda: "closed" in [event.kind for event in md.events.drain()], "the session's end")


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def os_threads():
    return len(os.listdir("/proc/self/task"))


LET_GO = 20   # sessions of each kind let go
# A session let go is closed at once: its close's bound (CLOSE_TIMEOUT and
# its slack), with room for a loaded machine, and no guard's.
CLOSED_WITHIN = GUARD / 3


@contextlib.contextmanager
def collector_off():
    """The block runs with the cyclic collector off: what is freed there,
    reference counting alone frees."""
    was = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was:
            gc.enable()


CLIENT_MODULES = ("zephgate", "ordergate", "quotegate", "depthgate", "_ordergate", "_quotegate", "_depthgate")


def left_for_the_collector():
    """The client's objects that only the collector would free now (a
    collection that keeps what it finds apart, and frees nothing)."""
    gc.set_debug(gc.DEBUG_SAVEALL)
    try:
        gc.collect()
        return [kept for kept in gc.garbage
                if str(getattr(kept, "__module__", None) if isinstance(kept, types.FunctionType)
                       else type(kept).__module__).split(".")[0] in CLIENT_MODULES]
    finally:
        gc.garbage.clear()
        gc.set_debug(0)


def test_sessions_let_go_unclosed_are_closed_and_freed_each_with_a_resource_warning(exchange, front, tmp_path):
    # A program (a notebook's cell run again) makes sessions and drops them
    # without close(): nothing of them stays, and each says it was unclosed.
    # Each is freed as its last reference goes, without the collector.
    with Level2Front() as depth_front, collector_off():
        def trader(name):
            folder = tmp_path / name
            folder.mkdir()
            return Trader.connect(exchange.address, user="user01", password="pw", flow_path=str(folder) + "/",
                                  connect_timeout=GUARD)
        makers = {"Trader": trader,
                  "Quotes": lambda name: Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="user01",
                                                        connect_timeout=GUARD),
                  "Depth": lambda name: Depth.connect("tcp://127.0.0.1:%d" % depth_front.port, user="user01",
                                                      connect_timeout=GUARD)}
        for kind, make in makers.items():   # what the modules keep for the process, made before counting
            make("first").close()
        fds, threads = descriptors(), os_threads()
        let_go = []
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for n in range(LET_GO):
                for kind, make in makers.items():
                    let_go.append(weakref.ref(make("%s%d" % (kind, n))))   # nothing else holds it
            wait_until(lambda: len([w for w in caught if w.category is ResourceWarning]) >= 3 * LET_GO,
                       "the sessions' warnings")
            warned = [str(w.message) for w in caught if w.category is ResourceWarning]
            sources = {type(w.source).__name__ for w in caught if w.category is ResourceWarning}
            caught.clear()   # (a warning holds its source)
        # Each was closed as it was let go: their own threads end within a
        # close's bound, not at a guard's.
        assert within(lambda: not own_threads(), CLOSED_WITHIN), \
            "%d sessions let go unclosed were still open %g s after the last was let go" % (
                len(own_threads()), CLOSED_WITHIN)
        wait_until(lambda: all(ref() is None for ref in let_go), "the sessions let go to be freed")
        # Their sockets, the API's descriptors and threads went with them
        # (the fronts end their side of each connection as it closes).
        wait_until(lambda: descriptors() <= fds, "the descriptors of the sessions let go to be closed")
        wait_until(lambda: os_threads() <= threads, "the threads of the sessions let go to end")
    assert sources == set(makers)
    for kind in makers:
        assert len([text for text in warned if text.startswith("unclosed <%s " % kind)]) == LET_GO, warned


class Fronts(NamedTuple):
    exchange: Exchange
    level1: Level1Front
    level2: Level2Front


def traded(trader, fronts):
    # An order live, one cancelled, a query; the handles, returns and events read.
    live = trader.insert_order("600000", 100, 10.5, Direction.Buy).wait("accepted", timeout=GUARD)
    cancelled = trader.insert_order("600000", 200, 10.5, Direction.Buy)
    trader.cancel_order(cancelled)
    cancelled.wait(timeout=GUARD)
    trader.query_position()
    assert trader.order(live.sys_id) is live and live in trader.orders and not live.done
    trader.order_returns.drain(), trader.trade_returns.drain(), trader.events.drain()


def traded_in_a_loop(trader, fronts):
    async def main():
        order = await trader.insert_order_async("600000", 100, 10.5, Direction.Buy)
        await trader.cancel_order_async(await order.wait_async("accepted", timeout=GUARD))
        await order.wait_async(timeout=GUARD)
        await trader.query_trading_account_async()
        await trader.order_returns.get_async(timeout=GUARD)
    asyncio.run(main())


def subscribed(md, fronts):
    # A subscription and a stream of every record read, the subscription
    # unsubscribed; another let go without unsubscribing, its records coming.
    quotes, every = md.subscribe(["600000"], ExchangeID.SSE), md.stream()
    conn = fronts.level1.connections[-1]
    conn.send(1, MARKET_DATA_PUSH, market_data_push("600000", 10.5))
    quotes.get(timeout=GUARD), every.get(timeout=GUARD)
    quotes.unsubscribe()
    md.subscribe(["600001"], ExchangeID.SSE, maxsize=10)
    conn.send(1, MARKET_DATA_PUSH, market_data_push("600001", 10.5))
    every.get(timeout=GUARD)


def subscribed_in_a_loop(md, fronts):
    async def main():
        await (await md.subscribe_async(["600000"], ExchangeID.SSE)).unsubscribe_async()
        await md.subscribe_async(["600001"], ExchangeID.SSE)
    asyncio.run(main())


def subscribed_in_depth(l2, fronts):
    l2.subscribe(["600000"], ExchangeID.SSE).unsubscribe()
    l2.subscribe(["600001"], ExchangeID.SSE, kind="transaction", maxsize=10)


# What a program does with a session before it lets it go: (kind, use).
USED = {"idle Trader": ("Trader", None), "Trader's orders": ("Trader", traded),
        "Trader's orders in asyncio": ("Trader", traded_in_a_loop), "idle Quotes": ("Quotes", None),
        "Quotes' subscriptions": ("Quotes", subscribed), "Quotes' subscriptions in asyncio": ("Quotes", subscribed_in_a_loop),
        "idle Depth": ("Depth", None), "Depth's subscriptions": ("Depth", subscribed_in_depth)}


@pytest.mark.parametrize("closed", [False, True], ids=["unclosed", "closed"])
@pytest.mark.parametrize("kind, use", list(USED.values()), ids=list(USED))
def test_a_session_let_go_is_freed_with_what_it_held_when_its_last_reference_goes(exchange, front, tmp_path, kind,
                                                                                  use, closed):
    # Idle or used, closed or not: the session is freed by reference counting
    # alone as the program lets it go (once its end has run: at once when it
    # was closed), and nothing of it is left for the collector.
    folders = itertools.count()

    def make():
        if kind == "Trader":
            folder = tmp_path / str(next(folders))
            folder.mkdir()
            return Trader.connect(exchange.address, user="user01", password="pw", flow_path=str(folder) + "/",
                                  connect_timeout=GUARD, timeout=GUARD)
        port = (front if kind == "Quotes" else depth_front).port
        return (Quotes if kind == "Quotes" else Depth).connect("tcp://127.0.0.1:%d" % port, user="user01",
                                                               connect_timeout=GUARD, timeout=GUARD)
    with Level2Front() as depth_front, collector_off():
        make().close()   # what the module keeps for the process, made before counting
        wait_until(lambda: not own_threads(), "the first session's own thread to end")
        fds, threads = descriptors(), os_threads()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ResourceWarning)
            session = make()
            if use is not None:
                use(session, Fronts(exchange, front, depth_front))
            freed = weakref.ref(session)
            if closed:
                session.close()
            del session   # (its last reference, or an API thread's in a callback: the warning comes from there)
            if not closed:
                wait_until(lambda: [w for w in caught if w.category is ResourceWarning], "the session's warning")
            warned = [str(w.message).split(" ")[:2] for w in caught if w.category is ResourceWarning]
            caught.clear()   # (a warning holds its source)
        assert within(lambda: freed() is None and not own_threads(), CLOSED_WITHIN), \
            "the session let go (%s) was not closed and freed within %g s" % ("closed" if closed else "unclosed",
                                                                             CLOSED_WITHIN)
        wait_until(lambda: descriptors() <= fds, "the session's descriptors to be closed")
        wait_until(lambda: os_threads() <= threads, "the session's threads to end")
        assert not left_for_the_collector()
    assert warned == ([] if closed else [["unclosed", "<" + kind]])


def subscribed_and_let_go(front):
    """A subscription whose session the program let go at once (it holds
    only the subscription), and a weak reference to that session."""
    quotes = Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="user01", connect_timeout=GUARD,
                            timeout=GUARD).subscribe(["600000"], ExchangeID.SSE)
    return quotes, weakref.ref(quotes.session)


def test_a_subscription_the_program_holds_keeps_its_session_open_and_working(front):
    with collector_off():
        quotes, session = subscribed_and_let_go(front)
        front.wait_connection(timeout=GUARD).send(1, MARKET_DATA_PUSH, market_data_push("600000", 10.5))
        assert quotes.get(timeout=GUARD).SecurityID == "600000"
        assert session() is not None and not session().closed
    quotes.session.close()


def test_a_subscription_let_go_lets_its_session_be_closed_and_freed(front):
    with collector_off():
        quotes, session = subscribed_and_let_go(front)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del quotes
            wait_until(lambda: [w for w in caught if w.category is ResourceWarning], "the session's warning")
            assert [str(w.message).split(",")[0] for w in caught if w.category is ResourceWarning] == [
                "unclosed <Quotes tcp://127.0.0.1:%d" % front.port]
            caught.clear()   # (a warning holds its source)
        wait_until(lambda: session() is None, "the session to be freed")


def test_an_order_the_program_holds_keeps_its_session_open_and_working(exchange, tmp_path):
    # The program holds only an order's handle: its session goes on (the
    # order's returns keep the handle in step, its cancel goes out), and is
    # freed once the handle is let go too. The handle is the order's one,
    # however the program gets it.
    with collector_off():
        trader = Trader.connect(exchange.address, user="user01", password="pw", flow_path=str(tmp_path) + "/",
                                connect_timeout=GUARD, timeout=GUARD)
        order = trader.insert_order("600000", 100, 10.5, Direction.Buy).wait("accepted", timeout=GUARD)
        session = weakref.ref(trader)
        del trader
        assert session() is not None and not session().closed
        assert session().orders == [order] and session().order(order.sys_id) is order
        order.cancel()
        assert order.wait(timeout=GUARD).status == OrderStatus.PartTradeCanceled
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del order
            assert [w for w in caught if w.category is ResourceWarning]
            caught.clear()   # (a warning holds its source)
        wait_until(lambda: session() is None, "the session to be freed")


RESIDENT = """
import ctypes, gc, os, sys, warnings, weakref
print("started", flush=True)
from waiting import GUARD, wait_until
from zephgate.owner import own_threads
from zephgate.quotes import ExchangeID, Quotes
warnings.simplefilter("ignore", ResourceWarning)   # (each session let go says it was unclosed)
address, cells = sys.argv[1], int(sys.argv[2])
trim = getattr(ctypes.CDLL(None), "malloc_trim", None)
def resident():
    # The bytes resident, what the allocator holds free given back first (glibc's).
    if trim is not None:
        trim(0)
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
def session():
    md = Quotes.connect(address, user="user01", connect_timeout=GUARD, timeout=GUARD)
    md.subscribe(["600000"], ExchangeID.SSE)   # let go with the session, not unsubscribed
    return md
def freed(refs):
    wait_until(lambda: all(ref() is None for ref in refs) and not own_threads(), "the sessions let go to be freed")
gc.disable()
freed([weakref.ref(session()) for _ in range(3)])   # what the process keeps for good, made first
before = resident()
held = [session() for _ in range(10)]
footprint = (resident() - before) // len(held)
refs = [weakref.ref(md) for md in held]
del held
freed(refs)
for cell in range(cells):
    freed([weakref.ref(session())])   # a notebook's cell: a session made, subscribed and let go
    if cell % 20 == 0:
        print("cell", cell, flush=True)
print("footprint %d grown %d" % (footprint, resident() - before), flush=True)
"""
CELLS = 200        # sessions made and let go, one after the other
FOOTPRINTS = 4     # what may stay resident after them, in sessions' footprints


def test_the_memory_of_sessions_let_go_comes_back_without_the_collector(front):
    # A notebook's cells, each making a session and letting it go unclosed,
    # with the collector off: what stays resident after them all is a few
    # sessions' footprint (as ten held at once take it), not theirs. Measured
    # in a program of its own, against this process's front; one malloc
    # arena (glibc's arena of each thread keeps what an API thread freed
    # resident, in steps of megabytes), and AddressSanitizer's quarantine of
    # freed memory small (it keeps what is freed resident until it holds
    # 256 MB).
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MALLOC_ARENA_MAX="1", ASAN_OPTIONS=options)
    got, out, err = run_program([sys.executable, "-c", RESIDENT, "tcp://127.0.0.1:%d" % front.port, str(CELLS)],
                                "a program that makes sessions and lets them go", env=env)
    assert got == 0, (out, err)
    footprint, grown = map(int, re.search(r"footprint (\d+) grown (-?\d+)", out).groups())
    assert grown <= FOOTPRINTS * footprint, "%d bytes stayed resident after %d sessions let go, one's footprint " \
        "%d bytes" % (grown, CELLS, footprint)


def test_the_logger_tells_the_sessions_life_and_never_its_password(front, caplog):
    caplog.set_level(logging.DEBUG, logger="zephgate")
    with Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="user01", password="s3cret-pw",
                        connect_timeout=GUARD, timeout=GUARD) as md:
        conn = front.wait_connection(timeout=GUARD)
        front.code_error = (11, "unknown security")
        with pytest.raises(SubscriptionError):
            md.subscribe(["999999"], ExchangeID.SSE)
        front.code_error = (0, "")
        front.answer_codes = False
        with pytest.raises(TimeoutError):
            md.subscribe(["600000"], ExchangeID.SSE, timeout=0.05)
        front.answer_codes = True
        quotes = md.subscribe(["600036"], ExchangeID.SSE)
        conn.close(reset=True)
        wait_until(lambda: len(front.connections) >= 2, "the second connection")
        wait_until(lambda: any("subscribed again" in r.getMessage() for r in caplog.records), "the resubscription")
        again = front.connections[1]
        for price in range(1, 5000):   # a reader slower than the feed
            again.send(1, MARKET_DATA_PUSH, market_data_push("600036", float(price)))
        wait_until(lambda: quotes.replaced, "a quote replaced")
    records = [(record.name, record.levelname, record.getMessage()) for record in caplog.records]
    text = "\n".join(message for _, _, message in records)
    assert {name for name, _, _ in records} == {"zephgate.quotes"}
    for expected in ["connected to tcp://127.0.0.1", "logged in as user01", "error 11 unknown security",
                     "no answer within 0.05 s", "connection lost (reason", "logged in again as user01",
                     "600036 subscribed again after the reconnection", "records replaced by a newer one",
                     "closed"]:
        assert expected in text, (expected, text)
    assert "s3cret-pw" not in text
    assert 1 <= text.count("records replaced by a newer one") <= 2   # now and then, not one per record
    assert logging.getLogger("zephgate").handlers[0].__class__ is logging.NullHandler


# A program whose threads use its sessions (two send orders, one subscribes
# and unsubscribes) forks a child per use below, while a thread of its own
# holds the sessions' locks, as a thread inside them at the fork would. Each
# child tries its use of a parent's session and ends with sys.exit(0); the
# parent then goes on with its sessions, which no child logged out. The
# threads' uses go on from before each fork until the child is made, and
# pause while the child ends (under ThreadSanitizer a child's exit waits a
# second, which uses going on all the while would spend spinning).
FORKING = """
import asyncio, itertools, os, sys, threading, time
from front.exchange import Exchange
from front.level1 import Level1Front
from waiting import wait_until
from zephgate.quotes import Quotes
from zephgate.trader import Direction, Trader
WAIT = float(sys.argv[2])
exchange, feed = Exchange().__enter__(), Level1Front().__enter__()
md_front = "tcp://127.0.0.1:%d" % feed.port
trader = Trader.connect(exchange.address, user="user01", password="pw", flow_path=sys.argv[1])
md = Quotes.connect(md_front, user="user01")
exchange.fill = 0
order = trader.insert_order("600000", 100, 10.5, Direction.Buy)       # live: its wait would never end
quotes = md.subscribe(["600000"], "1")
USES = {
    "sys.exit": lambda: None,
    "close": lambda: (trader.close(), md.close()),
    "insert_order": lambda: trader.insert_order("600000", 100, 10.5, Direction.Buy),
    "insert_order_async": lambda: asyncio.run(trader.insert_order_async("600000", 100, 10.5, Direction.Buy)),
    "query_position": lambda: trader.query_position(),
    "order.wait": lambda: order.wait(timeout=WAIT),
    "order.wait_async": lambda: asyncio.run(order.wait_async(timeout=WAIT)),
    "orders": lambda: trader.orders,
    "events.get": lambda: trader.events.get(timeout=WAIT),
    "order_returns": lambda: next(iter(trader.order_returns)),
    "subscribe": lambda: md.subscribe(["600036"], "1"),
    "quotes.get_async": lambda: asyncio.run(quotes.get_async(timeout=WAIT)),
    "unsubscribe": lambda: quotes.unsubscribe(),
    "a session of its own": lambda: Quotes.connect(md_front, user="user01").subscribe(["600036"], "1").close(),
}
stop, going = threading.Event(), threading.Event()
made = [0, 0, 0]   # the uses each thread made
def load(n, use):
    while not stop.is_set():
        going.wait()
        try:
            use()
        except Exception:
            pass
        made[n] += 1
for n, use in enumerate((lambda: trader.insert_order("600000", 100, 10.5, Direction.Buy),) * 2 + (
        lambda: md.subscribe(["600001"], "1").unsubscribe(),)):
    threading.Thread(target=load, args=(n, use), daemon=True).start()
# Every lock of the sessions and of what they hold (their streams, the book,
# the subscriptions), all taken at once (or none, and again a moment later).
LOCKS = (type(threading.Lock()), type(threading.RLock()))
def attributes(part):   # its own values, in its __dict__ or its slots
    names = [*getattr(part, "__dict__", {}), *(name for kind in type(part).__mro__
                                              for name in getattr(kind, "__slots__", ()))]
    return [getattr(part, name, None) for name in names]
def lock_of(value):     # a lock, or the lock under a condition
    value = value._lock if isinstance(value, threading.Condition) else value
    return value if isinstance(value, LOCKS) else None
parts = [value for root in (trader, md, quotes) for value in (root, *attributes(root))
         if type(value).__module__.startswith("zephgate")]
locks = list({id(lock): lock for part in parts for lock in map(lock_of, attributes(part)) if lock is not None}.values())
print("[holding %d locks]" % len(locks), flush=True)
take, holding, let_go = threading.Semaphore(0), threading.Semaphore(0), threading.Semaphore(0)
def hold():
    for _ in USES:
        take.acquire()
        taken = []
        while len(taken) < len(locks):
            for lock in taken:
                lock.release()
            time.sleep(0.0005)
            taken = list(itertools.takewhile(lambda lock: lock.acquire(False), locks))
        holding.release()
        let_go.acquire()
        for lock in taken:
            lock.release()
threading.Thread(target=hold, daemon=True).start()
for name, use in USES.items():
    going.set()   # each thread in its uses again before the locks are taken
    before = list(made)
    wait_until(lambda: all(now > then for now, then in zip(made, before)), "each thread's next use", WAIT)
    take.release()
    holding.acquire()
    pid = os.fork()
    if pid == 0:
        try:
            use()
            said = "done"
        except RuntimeError as error:
            said = "refused" if "belongs to the parent process" in str(error) else repr(error)
        except BaseException as error:
            said = repr(error)
        print("said %s: %s" % (name, said), flush=True)
        sys.exit(0)
    let_go.release()
    going.clear()
    deadline = time.monotonic() + WAIT
    while (ended := os.waitpid(pid, os.WNOHANG)) == (0, 0) and time.monotonic() < deadline:
        time.sleep(0.005)
    if ended == (0, 0):
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    print("ended %s: %s" % (name, "hung" if ended == (0, 0) else "status %d" % os.waitstatus_to_exitcode(ended[1])),
          flush=True)
stop.set()
going.set()
print("parent: order %s, %s, logged in %s" % (trader.insert_order("600000", 100, 10.5, Direction.Buy).sys_id != "",
      md.subscribe(["600002"], "1").codes, trader.logged_in and md.logged_in), flush=True)
"""
DONE_IN_A_CHILD = {"sys.exit", "close", "a session of its own"}


def test_a_child_forked_while_threads_use_the_sessions_ends_and_refuses_them(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # A child is given half the guard: one that hangs is told before the program's own guard.
    got, out, err = run_program([sys.executable, "-c", FORKING, str(tmp_path), str(GUARD / 2)],
                                "a program that forks while its threads use its sessions", env=env)
    lines = [line.split(" ", 1) for line in out.splitlines() if not line.startswith("[")]
    said, ended = ({name: what for kind, line in lines if kind == wanted for name, what in [line.split(": ", 1)]}
                   for wanted in ("said", "ended"))
    assert got == 0, (out, err)
    assert list(ended) and set(ended.values()) == {"status 0"}, out   # every child ended by itself
    assert said == {name: "done" if name in DONE_IN_A_CHILD else "refused" for name in ended}, out
    assert lines[-1] == ["parent:", "order True, ['600002'], logged in True"], out
