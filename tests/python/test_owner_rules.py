"""The owner's rules as checked facts: a session's threads are known by
identity (the API's threads marked as they enter a session's callbacks,
the session's own thread), every other thread is a program thread and is
served, whoever started it; and, with the rule checks on (as in every test
tree), a session's own thread that takes a lock another thread may hold
fails at once, naming the road, without an interrupt having to land on it:
every blocking take (a timed one too), on every kind of session thread and
from the first line of the session's own thread to its last."""
import ctypes
import gc
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import waiting
from zephgate import client, locks, owner
from zephgate.trader import Direction, Trader

PROGRAM_ENV = {**os.environ, "ZEPHGATE_CHECK_OWNER": "1"}


@pytest.fixture
def trader(exchange, tmp_path):
    session = Trader.connect(exchange.address, user="user01", password="pw", flow_path=str(tmp_path))
    yield session
    session.close()


@pytest.fixture
def broken():
    """The roads the checks told during the test, taken off the list (the
    test broke the rule on purpose)."""
    assert owner.broken == []
    found = []
    yield found
    found.extend(owner.broken)
    owner.broken.clear()


def take_lock():
    lock = threading.Lock()
    assert lock.acquire(False)   # a take that does not wait: allowed anywhere
    lock.release()
    threading.Event().set()      # (its Condition's lock: a blocking take)


def test_checks_are_on_in_the_tests():
    assert os.environ.get(owner.CHECK_VARIABLE) == "1"


@pytest.mark.parametrize("road", ["own thread", "timer", "API thread"])
def test_a_blocking_take_on_a_session_thread_fails_naming_the_road(trader, broken, road):
    # The rule broken once, on each kind of session thread: the take raises
    # RuleBroken where it is made (the piece ends there), the road is kept.
    seen = []

    def piece():
        seen.append(owner.inside())
        try:
            take_lock()
        except owner.RuleBroken:
            seen.append("refused")
    if road == "own thread":
        trader._owner.hand(piece)
    elif road == "timer":
        trader._owner.after(0.001, piece)
    else:
        page = trader._page

        def answered(*args):
            if not seen:
                piece()
            page(*args)
        trader._page = answered   # the next query's page, on the API's thread
        trader.query_trading_account()
    waiting.wait_until(lambda: len(seen) == 2, "the piece to run")
    assert seen == [True, "refused"]
    assert len(owner.broken) == 1 and "a session's own thread" in owner.broken[0]
    assert "take_lock" in owner.broken[0]   # the road: the stack that took the lock


class _Finalized:
    """Cyclic garbage whose finalizer takes a lock, as a program's may."""

    def __init__(self, took):
        self.cycle, self.took = self, took

    def __del__(self):
        take_lock()
        self.took.append(owner.inside())


def test_a_finalizer_the_collector_runs_on_a_sessions_thread_is_the_programs(trader, broken):
    # The collector runs a program's finalizer wherever it lands, a
    # session's own thread among them: what it takes there is no road of
    # the client's, and the checks let it through (its waits on the client
    # are refused by the client itself).
    took, collected = [], []

    def collect():
        _Finalized(took)
        collected.append(gc.collect())
    gc.collect()
    gc.disable()
    try:
        trader._owner.hand(collect)
        waiting.wait_until(lambda: collected, "the collection on the session's own thread")
    finally:
        gc.enable()
    assert took == [True] and owner.broken == []


# Every form of a take on every kind of lock: a blocking one (a time-out
# bounds a wait, it does not make it none) is refused on a session's own
# thread, a take that cannot wait (no blocking, or a time-out of 0) is let
# through.
WAIT = 0.01   # the time-out of a timed take: a refused take waits none of it


def _acquire(*args, **kwargs):
    def take(lock):
        if not lock.acquire(*args, **kwargs):
            return "not taken"
        lock.release()
        return "taken"
    return take


def _within(lock):
    with lock:
        return "taken"


def _condition_wait(lock):
    condition = threading.Condition(lock)
    assert lock.acquire(False)   # (held, as a Condition's wait wants it: a take that does not wait)
    try:
        return "woken" if condition.wait(WAIT) else "not woken"
    finally:
        lock.release()


LOCKS = {"Lock": threading.Lock, "RLock": threading.RLock, "client lock": lambda: locks.lock("x")}
BLOCKING = {"acquire()": _acquire(), "acquire(True)": _acquire(True), "acquire(timeout=t)": _acquire(timeout=WAIT),
            "acquire(True, t)": _acquire(True, WAIT),
            "acquire(blocking=True, timeout=t)": _acquire(blocking=True, timeout=WAIT),
            "with lock": _within, "Condition(lock).wait(t)": _condition_wait}
NOT_BLOCKING = {"acquire(False)": _acquire(False), "acquire(timeout=0)": _acquire(timeout=0),
                "acquire(True, 0)": _acquire(True, 0)}
TAKES = {**{(kind, form): (make, take) for kind, make in LOCKS.items()
             for form, take in {**BLOCKING, **NOT_BLOCKING}.items()},
         ("Event", "wait(t)"): (threading.Event, lambda event: "woken" if event.wait(WAIT) else "not woken")}
REFUSED = "RuleBroken"
EVERY_TAKE = {(kind, form): "taken" if form in NOT_BLOCKING else REFUSED for kind, form in TAKES}


def takes():
    """What each take does on this thread: {(lock, form): its outcome}."""
    done = {}
    for key, (make, take) in TAKES.items():
        try:
            done[key] = take(make())
        except owner.RuleBroken:
            done[key] = REFUSED
        except Exception as error:   # (told, not raised: the session's end goes on)
            done[key] = repr(error)
    return done


# The points of a session's own thread's life, and the session's other threads.
LIFE = ["own thread: its first line", "own thread: serving", "a timer's piece on it", "an API thread's callback",
        "own thread: the session's end", "own thread: its last line"]
FIRST, SERVING, TIMER, CALLBACK, END, LAST = LIFE


def test_every_blocking_take_is_refused_on_a_sessions_threads_from_first_line_to_last(exchange, tmp_path, broken,
                                                                                     monkeypatch):
    # The session's own thread runs the program's probes before serve()
    # (its first line), in its work and timers, in the session's end once
    # serve() has returned, and after that (its last line); an API thread
    # runs them in a callback.
    found = {}

    def probe(where):
        found[where] = takes()
    own_thread = client._own_thread

    def probed_own_thread(owner_, spi):
        probe(FIRST)
        own_thread(owner_, spi)
        probe(LAST)
    monkeypatch.setattr(client, "_own_thread", probed_own_thread)   # (looked up as each session starts)
    trader = Trader.connect(exchange.address, user="user01", password="pw", flow_path=str(tmp_path))
    try:
        ending, page = trader._ending, trader._page

        def probed_ending():
            probe(END)
            ending()

        def probed_page(*args):
            if CALLBACK not in found:
                probe(CALLBACK)
            page(*args)
        trader._ending, trader._page = probed_ending, probed_page   # (the next query's page: an API thread)
        trader._owner.hand(probe, SERVING)
        trader._owner.after(0.001, probe, TIMER)
        trader.query_trading_account()
        waiting.wait_until(lambda: {FIRST, SERVING, TIMER, CALLBACK} <= found.keys(), "the probes of the open session")
    finally:
        trader.close()
    waiting.wait_until(lambda: LAST in found, "the probe of the own thread's last line")
    wrong = {(where, *take): outcome for where in LIFE for take, outcome in found[where].items()
             if outcome != EVERY_TAKE[take]}
    assert wrong == {}


def test_a_program_that_breaks_the_rule_ends_with_status_70():
    program = textwrap.dedent("""
        import threading
        from zephgate.owner import Owner, start
        made = Owner()
        start(made.serve, "checked")
        ran = []

        def piece():
            try:
                threading.RLock().acquire()
            finally:
                ran.append(1)
        made.hand(piece)
        while not ran:
            pass
        made.stop()
        print("ended")
    """)
    done = subprocess.run([sys.executable, "-c", program], env=PROGRAM_ENV, capture_output=True, text=True,
                          timeout=waiting.GUARD)
    assert done.returncode == 70, done.stderr
    assert "ended" in done.stdout
    assert "acquire of" in done.stderr and "a session's own thread" in done.stderr


def native_thread(target):
    """Runs target on a thread that neither threading nor _thread started
    (pthread_create through ctypes: Python sees it as a foreign thread, as
    a GUI toolkit's or another extension's), and joins it."""
    libc = ctypes.CDLL(None)
    function = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(lambda _arg: target())
    thread = ctypes.c_ulong()
    assert libc.pthread_create(ctypes.byref(thread), None, function, None) == 0
    assert libc.pthread_join(thread, None) == 0   # (the interpreter lock let go meanwhile)


def start_new_thread(target):
    import _thread
    done = threading.Event()

    def run():
        try:
            target()
        finally:
            done.set()
    _thread.start_new_thread(run, ())
    waiting.wait_event(done, "the _thread thread's work")


@pytest.mark.parametrize("start", [start_new_thread, native_thread], ids=["_thread", "native"])
def test_a_thread_threading_did_not_start_is_served(trader, exchange, start):
    # Not a session's own: its orders, waits, cancels and queries are made.
    results = {}

    def work():
        try:
            results["inside"] = owner.inside()
            order = trader.insert_order("600000", 100, 10.5, direction=Direction.Buy)
            order.wait("accepted", timeout=waiting.GUARD)
            if not order.done:
                trader.cancel_order(order)
            order.wait(timeout=waiting.GUARD)
            results["done"] = order.done
            results["account"] = trader.query_trading_account()
        except BaseException as error:   # (told to the test's thread)
            results["error"] = error
    start(work)
    assert "error" not in results, results.get("error")
    assert results["inside"] is False and results["done"]
    assert results["account"]
