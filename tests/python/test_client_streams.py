"""Streams that always wake their reader: a consumer asleep on a stream is
woken by the next put whatever timed gets came before (a bare stream, a
subscription's quotes, a trader's order returns) and by a program's own put
cut short anywhere by a signal handler's exception, a put wakes a blocking
reader at once beside an asyncio reader whose loop is busy (each once), a
close wakes every consumer asleep, even when a signal handler's exception
cuts the close (or the unsubscription) short anywhere, and ends a get at
once whatever line of it the close comes at, a newest-per-key stream whose
key's hash or comparison uses the stream neither deadlocks nor loses a
record, a key that fails says so, and the exceptions the streams raise are
the client's."""
import asyncio
import contextlib
import gc
import math
import operator
import queue
import random
import signal
import sys
import threading
import time

import pytest

import _quotegate
import bytecodes
import waiting
from front.level1 import MARKET_DATA_PUSH, Level1Front, market_data_push
from front.exchange import Exchange, _now
from zephgate.errors import ClientError, TimedOut
from zephgate.quotes import ExchangeID, Quotes
from zephgate.streams import Stream, StreamClosed
from zephgate.trader import Direction, Trader
from zephgate.waits import settle_all

# A consumer asleep on a stream wakes within moments of a put; a lost
# wake-up leaves it asleep for good, and the test fails after this, not
# after the hang guard (both scaled alike on a slow machine).
WOKEN = waiting.GUARD / 6
RACE = 0.0005      # the timed gets' time-out, and about the time between two puts
RACE_ROUNDS = 3000
SESSION_RACE = {"rounds": 6000, "jitter": 2 * RACE}


# ------------------------------------------------------------------ the wake-up after timed gets

def race(stream, produce, rounds=RACE_ROUNDS, jitter=0.0):
    """Timed gets of `stream` racing `produce()` on another thread, each get's
    time-out ending about when a record comes (a session's records, which
    come less evenly, meet them more often at times of some `jitter`)."""
    stop = threading.Event()

    def producer():
        while not stop.is_set():
            time.sleep(RACE + random.uniform(0, jitter))
            produce()
    thread = threading.Thread(target=producer)
    thread.start()
    try:
        for _ in range(rounds):
            try:
                stream.get(RACE)
            except TimeoutError:
                pass
    finally:
        stop.set()
        waiting.join(thread, "the producer")


def get(stream):
    return stream.get()


def next_of(stream):
    return next(iter(stream))


def iteration(stream):
    for record in stream:
        return record


READERS = {"get": get, "next": next_of, "iteration": iteration}


def woken_by_one_put(stream, put, marker, read):
    """A reader asleep on the empty stream `read`s until it meets `marker`,
    which `put()` puts: it must be woken (records still in flight may come
    first)."""
    got = []

    def reader():
        try:
            while not got or got[-1] != marker:
                got.append(read(stream))
        except StreamClosed:
            pass
    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    try:
        waiting.wait_until(lambda: stream.sleeping == 1 and not len(stream), "the reader asleep on the empty stream",
                           WOKEN)
        put()
        thread.join(WOKEN)
        assert got and got[-1] == marker, "a reader asleep was not woken by a put"
    finally:
        stream.close()
        waiting.join(thread, "the reader's end")


@pytest.mark.parametrize("read", READERS.values(), ids=READERS.keys())
def test_a_reader_asleep_after_timed_gets_raced_puts_is_woken_by_the_next_put(read):
    stream = Stream("returns")
    race(stream, lambda: stream.put("raced"))
    stream.drain()
    woken_by_one_put(stream, lambda: stream.put("last"), "last", read)


def test_a_subscriptions_reader_asleep_after_timed_gets_raced_quotes_is_woken_by_the_next():
    with Level1Front() as front:
        md = Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="user01", password="pw",
                            connect_timeout=waiting.GUARD)
        try:
            conn = front.wait_connection(timeout=waiting.GUARD)
            quotes = md.subscribe(["600000"], ExchangeID.SSE)
            race(quotes, lambda: conn.send(1, MARKET_DATA_PUSH, market_data_push("600000", 10.0)), **SESSION_RACE)
            # The last quotes raced may still be on their way: the reader
            # takes them, then the one it waits for.
            woken_by_one_put(quotes, lambda: conn.send(1, MARKET_DATA_PUSH, market_data_push("600000", 99.0)),
                             99.0, lambda stream: stream.get().LastPrice)
        finally:
            md.close()


def test_a_traders_order_returns_reader_asleep_after_timed_gets_raced_returns_is_woken_by_the_next(tmp_path):
    # One resting order, traded a share at a time by the exchange: each
    # trade's order return is a new state of it.
    with Exchange(fill=0) as exchange:
        trader = Trader.connect(exchange.address, user="user01", password="pw", flow_path=str(tmp_path),
                                connect_timeout=waiting.GUARD)
        try:
            trader.insert_order("600000", 1000000, 10.5, Direction.Buy)
            order = waiting.wait_until(lambda: next(iter(exchange.orders.values()), None), "the order at the exchange")

            def trade():
                with exchange.lock:
                    exchange._trade(order, 1, 10.5, *_now())
            race(trader.order_returns, trade, **SESSION_RACE)
            traded = order["VolumeTraded"] + 1
            woken_by_one_put(trader.order_returns, trade, traded, lambda stream: iteration(stream).VolumeTraded)
        finally:
            trader.close()


# ------------------------------------------------------------------ a close wakes every sleeper

async def _get_async(stream):
    return await stream.get_async()


async def _async_for(stream):
    return [record async for record in stream]


CONSUMERS = {
    "get": lambda stream: stream.get(),
    "timed get": lambda stream: stream.get(waiting.GUARD),
    "iteration": list,
    "next": lambda stream: next(iter(stream), None),
    "get_async": lambda stream: asyncio.run(_get_async(stream)),
    "async for": lambda stream: asyncio.run(_async_for(stream)),
}


def test_a_close_ends_every_consumer_asleep_on_the_stream():
    stream = Stream("quotes")
    ended = {}

    def consume(name, consumer):
        try:
            ended[name] = consumer(stream)
        except StreamClosed as error:
            ended[name] = type(error).__name__
    threads = [threading.Thread(target=consume, args=item, daemon=True) for item in CONSUMERS.items()]
    for thread in threads:
        thread.start()
    # Each consumer asleep, not merely started.
    waiting.wait_until(lambda: stream.sleeping == len(CONSUMERS), "every consumer asleep on the stream")
    stream.close()
    deadline = time.monotonic() + WOKEN
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert ended == {"get": "StreamClosed", "timed get": "StreamClosed", "iteration": [], "next": None,
                     "get_async": "StreamClosed", "async for": []}


class _CountingLoop(asyncio.SelectorEventLoop):
    """An event loop that counts the wake-ups a stream's put asks of it."""
    settles = 0

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        self.settles += callback is settle_all
        return super().call_soon_threadsafe(callback, *args, **kwargs)


def test_a_put_wakes_a_blocking_reader_at_once_beside_an_asyncio_reader_whose_loop_is_busy():
    # A blocking reader and an asyncio reader asleep on one stream, the
    # asyncio reader's loop held by a callback of the program's: a put wakes
    # each of them once. The blocking reader has the record at once (the
    # other cannot take it); the asyncio reader, once its loop goes on, finds
    # the stream empty, sleeps again, and has the next put's record.
    stream = Stream("returns")
    loop = _CountingLoop()
    got = {}
    held, free = threading.Event(), threading.Event()

    def blocking():
        try:
            got["blocking"] = stream.get(WOKEN)
        finally:
            got["blocking at"] = time.monotonic()

    def on_the_loop():
        try:
            got["asyncio"] = loop.run_until_complete(stream.get_async())
        except StreamClosed:   # (the test's end, when the reader had no record)
            pass
        finally:
            loop.close()

    def hold():   # the loop's thread, held by the program
        held.set()
        free.wait(waiting.GUARD)
    readers = [threading.Thread(target=reader, daemon=True) for reader in (blocking, on_the_loop)]
    for reader in readers:
        reader.start()
    try:
        waiting.wait_until(lambda: stream.sleeping == 2, "both readers asleep on the stream")
        loop.call_soon_threadsafe(hold)
        waiting.wait_event(held, "the loop held")
        put_at = time.monotonic()
        stream.put("first")
        waiting.join(readers[0], "the blocking reader")
        took = got["blocking at"] - put_at
        assert took < WOKEN / 4, "the blocking reader had the record %.2f s after the put (time-out %g s)" % (
            took, WOKEN)
        assert got["blocking"] == "first" and (stream.wakeups, loop.settles) == (2, 1)
        free.set()
        waiting.wait_until(lambda: stream.sleeping == 1, "the asyncio reader asleep again")
        stream.put("second")
        waiting.join(readers[1], "the asyncio reader")
        assert got["asyncio"] == "second" and (stream.wakeups, loop.settles) == (3, 2) and not len(stream)
    finally:
        free.set()
        stream.close()
        for reader in readers:
            waiting.join(reader, "the reader's end")


def test_a_later_close_keeps_the_first_ones_error():
    stream = Stream("returns")
    stream.close(ConnectionError("lost"))
    stream.close()
    stream.close(ValueError("another"))
    assert stream.closed
    for read in (stream.get, lambda: next(iter(stream)), lambda: asyncio.run(stream.get_async())):
        with pytest.raises(ConnectionError, match="lost"):
            read()


# ------------------------------------------------------------------ an end cut short by a signal handler

class _Cut(BaseException):
    """What a signal handler raises where it lands (Ctrl-C, or sys.exit in a
    SIGTERM handler)."""


async def _two_on_one_loop(stream):
    return await asyncio.gather(_get_async(stream), _async_for(stream), return_exceptions=True)


# Readers of one stream, each on a thread of its own: CONSUMERS twice, and
# two asyncio readers on one loop.
READERS_OF_ONE = [*CONSUMERS.items(), *CONSUMERS.items(),
                  ("one loop", lambda stream: asyncio.run(_two_on_one_loop(stream)))]
SLEEPERS_OF_ONE = len(READERS_OF_ONE) + 1


def _readers_asleep(stream):
    """The threads of READERS_OF_ONE asleep on the stream, and the list where
    each puts its index once it has ended as the stream's end ends it."""
    ended = []

    def read(index, reader):
        with contextlib.suppress(StreamClosed):
            reader(stream)
        ended.append(index)
    threads = [threading.Thread(target=read, args=(index, reader), daemon=True)
               for index, (_, reader) in enumerate(READERS_OF_ONE)]
    for thread in threads:
        thread.start()
    waiting.wait_until(lambda: stream.sleeping == SLEEPERS_OF_ONE, "every reader asleep on the stream")
    return threads, ended


def _cut_short(call, delay):
    """Runs call() on this (the main) thread with a SIGALRM handler that
    raises _Cut `delay` seconds in; whether it cut the call short (or came
    just after it)."""
    armed = [True]

    def handler(signum, frame):
        if armed[0]:
            armed[0] = False
            raise _Cut
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        try:
            signal.setitimer(signal.ITIMER_REAL, delay)
            call()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            armed[0] = False
    except _Cut:
        return True
    finally:
        signal.signal(signal.SIGALRM, previous)
    return False


@contextlib.contextmanager
def _streams_to_end(form):
    """Makes a stream and its end, a round each: a bare stream and its close,
    or a subscription of a market session and its unsubscription."""
    if form == "close":
        def bare():
            stream = Stream("quotes")
            return stream, stream.close
        yield bare
        return
    with Level1Front() as front:
        md = Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="user01", password="pw",
                            connect_timeout=waiting.GUARD)
        try:
            def subscribed():
                subscription = md.subscribe(["600000"], ExchangeID.SSE, timeout=waiting.GUARD)
                return subscription, lambda: subscription.unsubscribe(timeout=waiting.GUARD)
            yield subscribed
        finally:
            md.close()


END_ROUNDS = 150
CUT_DELAYS = (5e-6, 400e-6)   # the alarm after the end began: from its first steps to past its last


@pytest.mark.parametrize("form", ["close", "unsubscribe"])
def test_an_end_cut_short_by_a_signal_handler_still_wakes_every_reader(form):
    # Readers asleep in one stream (in get(), in a `for`, asyncio readers);
    # a signal handler's exception lands at a random moment of the stream's
    # end. Once the end has marked the stream ended, every reader wakes and
    # ends; an end cut short before that ended nothing, and is asked again.
    # A later end is harmless, and a later read ends at once.
    draw = random.Random(form)
    cuts = 0
    with _streams_to_end(form) as made:
        for round_ in range(END_ROUNDS):
            stream, end = made()
            threads, ended = _readers_asleep(stream)
            delay = draw.uniform(*CUT_DELAYS)
            cuts += _cut_short(end, delay)
            ended_by_it = stream.closed
            if not ended_by_it:
                end()
            deadline = time.monotonic() + WOKEN
            for thread in threads:
                thread.join(max(0.0, deadline - time.monotonic()))
            asleep = [READERS_OF_ONE[index][0] for index, thread in enumerate(threads) if thread.is_alive()]
            assert not asleep, "round %d, an alarm %.0f us into the end (%s): %s still asleep" % (
                round_, delay * 1e6, "after it marked the stream ended" if ended_by_it else "ended again", asleep)
            assert sorted(ended) == list(range(len(READERS_OF_ONE))), (round_, ended)
            end()
            with pytest.raises(StreamClosed):
                stream.get()
    assert cuts, "no alarm cut an end short"


class _CutLoop(asyncio.SelectorEventLoop):
    """An event loop whose next `cuts` asks from another thread raise _Cut
    as they start, as a signal handler's exception does there."""
    cuts = 0

    def call_soon_threadsafe(self, *args, **kwargs):
        if self.cuts:
            self.cuts -= 1
            raise _Cut
        return super().call_soon_threadsafe(*args, **kwargs)


@pytest.mark.parametrize("cuts", [1, 3])
def test_a_loop_whose_wake_up_is_cut_short_is_asked_again(cuts):
    # The close wakes a loop by a call of its Python method, where a signal
    # handler may raise: the loop is asked again, its readers end, and the
    # handler's exception comes out of the close.
    stream = Stream("quotes")
    loop = _CutLoop()
    ended = []

    def run():
        try:
            ended.append(loop.run_until_complete(_two_on_one_loop(stream)))
        finally:
            loop.close()
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    waiting.wait_until(lambda: stream.sleeping == 2, "both asyncio readers asleep")
    loop.cuts = cuts
    with pytest.raises(_Cut):
        stream.close()
    waiting.join(thread, "the loop's readers woken", WOKEN)
    assert loop.cuts == 0 and [type(outcome) for outcome in ended[0]] == [StreamClosed, list]


# ------------------------------------------------------------------ a key that uses its stream

class _Key:
    """A key of a record whose hash or comparison runs `touch()`."""

    touch = staticmethod(lambda: None)

    def __init__(self, code, hashed=True):
        self.code, self.hashed = code, hashed

    def __hash__(self):
        if self.hashed:
            _Key.touch()
        return 0 if not self.hashed else hash(self.code)   # one hash for all: compared each time

    def __eq__(self, other):
        _Key.touch()
        return self.code == other.code


def _length_on_another_thread(stream):
    thread = threading.Thread(target=len, args=(stream,), daemon=True)
    thread.start()
    thread.join(WOKEN)
    assert not thread.is_alive(), "the stream's length read on another thread hung"


# (what the key does, whether its hash runs it (else its comparison), what it runs)
TOUCHING_KEYS = [
    ("its hash reads the stream's length", True, len),
    ("its comparison reads the stream's length", False, len),
    ("its hash waits for another thread reading the length", True, _length_on_another_thread),
]


@pytest.mark.parametrize("hashed, touch", [row[1:] for row in TOUCHING_KEYS], ids=[row[0] for row in TOUCHING_KEYS])
def test_a_key_that_uses_its_stream_neither_deadlocks_nor_loses_a_record(monkeypatch, hashed, touch):
    stream = Stream("quotes", "latest", key=lambda record: _Key(record[0], hashed))
    monkeypatch.setattr(_Key, "touch", staticmethod(lambda: touch(stream)))
    put = threading.Thread(target=lambda: [stream.put(record) for record in [("a", 1), ("b", 1), ("a", 2)]],
                           daemon=True)
    put.start()
    put.join(WOKEN)
    assert not put.is_alive(), "a put whose key uses the stream hung"
    monkeypatch.setattr(_Key, "touch", staticmethod(lambda: None))
    assert (stream.drain(), stream.replaced) == ([("a", 2), ("b", 1)], 1)
    stream.put(("c", 1))
    assert stream.get(0) == ("c", 1)


class _BadHash:
    def __hash__(self):
        raise ArithmeticError("no hash")


# (the key, the error it raises)
FAILING_KEYS = [
    (operator.itemgetter(5), IndexError),         # the key itself fails
    (lambda record: [record], TypeError),         # not hashable
    (lambda record: _BadHash(), ArithmeticError),  # its hash fails
]


@pytest.mark.parametrize("key, error", FAILING_KEYS, ids=[row[1].__name__ for row in FAILING_KEYS])
def test_a_key_that_fails_raises_its_error_with_a_note_and_keeps_nothing(key, error):
    stream = Stream("quotes", "latest", key=key)
    with pytest.raises(error) as raised:
        stream.put(("a", 1))
    assert any("key of a stream" in note for note in raised.value.__notes__)
    assert len(stream) == 0 and stream.replaced == 0


def test_the_newest_per_key_holds_after_many_keys_came_and_went():
    # Ten thousand keys: the queue's table of the keys it has seen is made
    # again of the waiting ones while some wait; a newer record of a waiting
    # key still replaces it.
    empty = object()
    made = _quotegate._classes["record_queue"]("latest", 0, operator.itemgetter(0), lambda: None,
                                               lambda: None, empty)
    for n in range(10000):
        made.put((n, "old"))
    assert [made.take() for _ in range(9000)] == [(n, "old") for n in range(9000)]
    for n in range(9000, 10000):
        made.put((n, "new"))
    for n in range(3):
        made.put((n, "again"))
    assert (len(made), made.replaced) == (1003, 1000)
    assert made.drain() == [(n, "new") for n in range(9000, 10000)] + [(n, "again") for n in range(3)]


# ------------------------------------------------------------------ the client's exceptions

def test_what_a_stream_raises_is_caught_as_the_clients_own():
    # One `except ClientError` catches each, and each keeps its builtin base.
    stream: Stream = Stream("records")

    async def blocking_in_the_loop():
        stream.get(timeout=0)

    for raise_it, builtin in [(lambda: stream.get(timeout=0), TimeoutError),
                              (lambda: asyncio.run(stream.get_async(timeout=0)), TimeoutError),
                              (lambda: asyncio.run(blocking_in_the_loop()), RuntimeError)]:
        with pytest.raises(ClientError) as raised:
            raise_it()
        assert isinstance(raised.value, builtin)
    stream.close()
    with pytest.raises(ClientError) as raised:
        stream.get(timeout=0)
    assert isinstance(raised.value, StreamClosed)


@pytest.mark.parametrize("form", ["get", "get_async"])
@pytest.mark.parametrize("timeout", [0, 0.05])
def test_a_get_that_runs_out_raises_the_clients_time_out_naming_the_stream(form, timeout):
    stream: Stream = Stream("quotes of 600000")
    with pytest.raises(ClientError) as raised:
        if form == "get":
            stream.get(timeout=timeout)
        else:
            asyncio.run(stream.get_async(timeout=timeout))
    assert isinstance(raised.value, TimedOut) and isinstance(raised.value, TimeoutError)
    assert "quotes of 600000" in str(raised.value), raised.value
    assert stream.sleeping == 0   # the consumer that gave up is not counted asleep


@pytest.mark.parametrize("timeout", [math.inf, 1e10, 1e300, 10 ** 400, None],
                         ids=["inf", "1e10", "1e300", "10**400", "None"])
def test_a_get_with_a_huge_time_out_waits_without_a_limit(timeout):
    stream: Stream = Stream("records")
    threading.Timer(0.1, stream.put, ["late"]).start()
    assert stream.get(timeout=timeout) == "late"
    threading.Timer(0.1, stream.put, ["later"]).start()
    assert asyncio.run(asyncio.wait_for(stream.get_async(timeout=timeout), waiting.GUARD)) == "later"


# ------------------------------------------------------------------ the newest per key, its table of keys made anew

class _HashedInPython:
    """A key hashed by Python code, which runs `during_hash()` on the thread
    named `watched` (the taker's: its take hashes keys only when it makes the
    stream's table of keys anew)."""

    watched = None
    during_hash = staticmethod(lambda: None)

    def __init__(self, code):
        self.code = code

    def __hash__(self):
        if threading.get_ident() == _HashedInPython.watched:
            _HashedInPython.during_hash()
        return hash(self.code)

    def __eq__(self, other):
        return self.code == other.code


def test_a_record_that_comes_while_the_table_of_keys_is_made_anew_is_replaced_by_the_next_of_its_key(monkeypatch):
    # Thousands of keys come and are taken, so a take makes the table of the
    # keys seen anew of those waiting, hashing them. Meanwhile another thread
    # puts a record of a key that came before but waits no more; then a newer
    # one of that key. The newer replaces it: the taker gets the newer only.
    stream = Stream("quotes", "latest", key=lambda record: _HashedInPython(record[0]))
    requests, done = [], threading.Condition()

    def producer():
        # Puts each batch asked for, then tells it is done (None ends it).
        with done:
            while True:
                done.wait_for(lambda: requests)
                batch = requests.pop(0)
                if batch is None:
                    return
                for record in batch:
                    stream.put(record)
                done.notify_all()

    def put_on_the_producer(*records):
        with done:
            requests.append(records)
            done.notify_all()
            assert done.wait_for(lambda: not requests, WOKEN), "the producer did not put"

    thread = threading.Thread(target=producer, daemon=True)
    thread.start()
    remade = []

    def record_comes_meanwhile():
        if not remade:
            remade.append(True)
            put_on_the_producer(("600000", 1))
    monkeypatch.setattr(_HashedInPython, "watched", threading.get_ident())
    monkeypatch.setattr(_HashedInPython, "during_hash", staticmethod(record_comes_meanwhile))
    try:
        put_on_the_producer(("600000", 0))
        assert stream.get(0) == ("600000", 0)
        codes = 6000
        put_on_the_producer(*((n, "once") for n in range(codes)))
        taken = []
        while len(stream):   # every put is done before the next look
            taken.append(stream.get(0))
            if remade and len(remade) == 1:
                remade.append(True)
                put_on_the_producer(("600000", 2))   # newer than the one that came meanwhile
        assert remade, "no take made the table of keys anew"
        assert [record for record in taken if record[0] == "600000"] == [("600000", 2)]
        assert [record for record in taken if record[0] != "600000"] == [(n, "once") for n in range(codes)]
        assert (len(stream), stream.replaced) == (0, 1)
    finally:
        with done:
            requests.append(None)
            done.notify_all()
        waiting.join(thread, "the producer")


# ------------------------------------------------------------------ a consumer that leaves as it is woken

class _Interrupted(BaseException):
    """Stands for a KeyboardInterrupt that reaches a consumer as it is woken."""


class _Token:
    """A sleeper's token (the lock it waits on) that tells whether it was
    released, and whose wait raises _Interrupted once the wake-up came when
    `interrupted`."""

    def __init__(self, interrupted):
        self.lock, self.interrupted, self.released, self.taken = threading.Lock(), interrupted, False, 0

    def acquire(self, blocking=True, timeout=-1):
        got = self.lock.acquire(blocking, timeout)
        self.taken += 1
        if got and self.interrupted and self.taken == 2:   # the sleeper's wait, handed its wake-up
            raise _Interrupted
        return got

    def release(self):
        self.released = True
        self.lock.release()


def test_a_consumer_that_leaves_by_an_exception_as_it_is_woken_passes_the_wake_up_on(monkeypatch):
    # Two consumers asleep; a put wakes the first, whose wait raises as it
    # wakes: before the exception leaves it, it wakes the second, which takes
    # the record at once.
    stream = Stream("records")
    tokens = []

    def new_token():
        tokens.append(_Token(interrupted=not tokens))   # the first sleeper's wait raises
        return tokens[-1]
    monkeypatch.setattr("zephgate.waits._new_lock", new_token)
    outcomes = {}

    def consume(name):
        try:
            outcomes[name] = stream.get()
        except BaseException as error:
            outcomes[name] = type(error)
    threads = {}
    try:
        for name in ("first", "second"):
            threads[name] = threading.Thread(target=consume, args=(name,), daemon=True)
            threads[name].start()
            waiting.wait_until(lambda: stream.sleeping == len(threads), "the %s consumer asleep" % name, WOKEN)
        stream.put("record")
        waiting.join(threads["first"], "the consumer that leaves")
        assert outcomes["first"] is _Interrupted
        assert tokens[1].released, "the consumer that left kept the wake-up it was handed"
        threads["second"].join(WOKEN)
        assert outcomes.get("second") == "record"
    finally:
        stream.close()
        for thread in threads.values():
            waiting.join(thread, "a consumer's end")


@pytest.mark.parametrize("twice", [False, True], ids=["once", "twice"])
@pytest.mark.parametrize("linger", [0, 0.002])
def test_an_exception_at_any_line_of_a_get_leaves_the_stream_whole(linger, twice):
    # A get cut short anywhere (Ctrl-C while the program reads quotes), its
    # sleep on the empty stream included: it raises what cut it, the
    # stream's lock is let go, no wake-up stays laid down for it (`twice`:
    # with a second exception on its way out too, at a place drawn among
    # the next ten where a handler runs), and the next reader is woken by
    # the next record.
    import injecting
    stream = Stream("quotes", linger=linger)
    reached = injecting.lines_reached(lambda: pytest.raises(TimedOut, stream.get, 0.01))
    assert reached > 0
    draw = random.Random(linger)
    for n in range(1, reached + 1):
        cut = []

        def get():
            try:
                stream.get(0.01)
            except TimedOut:
                pass
            except BaseException as error:
                cut.append(error)
                raise
        where = injecting.raise_at(n, get, draw.randint(1, 10) if twice else 0)
        assert where is None or [type(error) for error in cut] == [injecting.Injected], (where, cut)
        assert not stream._lock.locked() and stream.sleeping == 0, where
        reader = threading.Thread(target=lambda: cut.append(stream.get(waiting.GUARD)), daemon=True)
        reader.start()
        waiting.wait_until(lambda: stream.sleeping, "the next reader asleep (after a cut at %s)" % (where,))
        stream.put("record")
        waiting.join(reader, "the next reader woken (after a cut at %s)" % (where,))
        assert cut[-1] == "record"


# ------------------------------------------------------------------ a program's own put cut short anywhere

class _PutCut(BaseException):
    """What a signal handler raises in a program's own put, on its main thread."""


def _put_cut_at(stream, record, at):
    """stream.put(record) on this thread with _PutCut raised at its `at`-th
    step (None: at none): each event of a trace function in every Python
    frame it runs (a call, a line, an opcode, as a handler runs at any of
    them) and each return of a C function called there (a profile
    function's), but in code whose exceptions are dropped
    (bytecodes.drops_exceptions), the collector held off meanwhile. Returns
    the steps counted, and whether the queue's own put had been entered at
    the cut (the record kept: it must wake the reader without another put)."""
    queue_put = stream._queue.put
    count, entered = 0, False

    def step():
        nonlocal count
        count += 1
        if count == at:
            sys.settrace(None)
            sys.setprofile(None)
            raise _PutCut

    def trace(frame, event, arg):
        if bytecodes.drops_exceptions(frame.f_code):
            return None
        frame.f_trace_opcodes = True
        if event in ("call", "line", "opcode"):
            step()
        return trace

    def profile(frame, event, arg):
        nonlocal entered
        if frame.f_code is _put_cut_at.__code__ or bytecodes.drops_exceptions(frame.f_code):   # no step of the put
            return
        if event == "c_call" and arg == queue_put:
            entered = True
        elif event == "c_return":
            step()
    collecting = gc.isenabled()
    gc.disable()
    sys.setprofile(profile)
    sys.settrace(trace)
    try:
        stream.put(record)
    except _PutCut:
        pass
    finally:
        sys.settrace(None)
        sys.setprofile(None)
        if collecting:
            gc.enable()
    return count, entered


async def _read_async(stream, got):
    while True:
        got.put(await stream.get_async())


def _reader_asleep(stream, form):
    """A reader of `stream` on a thread of its own, asleep on it: what it
    reads goes to the queue returned, and StreamClosed at the end."""
    got = queue.Queue()

    def read():
        try:
            if form == "get_async":
                asyncio.run(_read_async(stream, got))
            while True:
                got.put(stream.get())
        except StreamClosed:
            got.put(StreamClosed)
    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    waiting.wait_until(lambda: stream.sleeping == 1, "the reader asleep on the empty stream")
    return got, thread


@pytest.mark.parametrize("form", ["get", "get_async"])
def test_a_programs_put_cut_short_at_any_step_still_wakes_its_reader(form):
    # A program puts on its own stream on its main thread, where a signal
    # handler's exception may land at any step of the put, the wake-up of an
    # asyncio reader's loop included (its method is Python). A cut that came
    # once the record was kept still wakes the reader with it; one that came
    # before leaves the reader asleep on the stream, and the next put wakes
    # it. Either way the reader goes back to sleep, and the close reaches it.
    stream = Stream("own")
    got, thread = _reader_asleep(stream, form)
    steps, entered = _put_cut_at(stream, "counted", None)
    assert entered and waiting.get(got, "the record of an uncut put", WOKEN) == "counted"
    stream.close()
    waiting.join(thread, "the reader's end")
    for at in range(1, steps + 1):
        stream = Stream("own")
        got, thread = _reader_asleep(stream, form)
        _, kept = _put_cut_at(stream, "cut", at)
        if not kept:
            stream.put("next")
        record = waiting.get(got, "the reader woken after a cut at step %d of %d" % (at, steps), WOKEN)
        assert record == ("cut" if kept else "next"), at
        waiting.wait_until(lambda: stream.sleeping == 1 and not len(stream),
                           "the reader asleep again after a cut at step %d" % at, WOKEN)
        stream.close()
        assert waiting.get(got, "the close reaching the reader after a cut at step %d" % at, WOKEN) \
            is StreamClosed
        waiting.join(thread, "the reader's end")


# ------------------------------------------------------------------ a close as a get lays its token down

def test_a_close_at_any_line_of_a_get_before_its_sleep_ends_the_get_at_once():
    # The close lands at each line a get of the empty stream runs until its
    # sleep (run there by its own thread, as a signal handler would run it),
    # among them between its look for the end and the lay of its token: the
    # get raises StreamClosed at once, long before its time-out.
    import injecting
    long = waiting.GUARD
    for n in range(1, 200):
        stream = Stream("returns")
        ended, landed = [], []

        def read(stream=stream, ended=ended):
            started = time.monotonic()
            try:
                stream.get(long)
            except StreamClosed:
                ended.append(time.monotonic() - started)

        def close(where, stream=stream, landed=landed):
            landed.append(where)
            stream.close()
        thread = threading.Thread(target=injecting.run_at, args=(n, read, close), daemon=True)
        thread.start()
        thread.join(WOKEN)
        assert landed, "the get's line %d not reached" % n
        assert ended and ended[0] < long / 10, "a close at %s: the get %s" % (
            landed[0], "slept out its time-out" if ended else "slept on")
        if landed[0][::2] == ("waits.py", "sleep"):   # the close came as it slept: every line before was run
            break
    else:
        pytest.fail("the get never came to its sleep")
