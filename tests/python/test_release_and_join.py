"""Release and Join of each of the three modules against an address where
nothing listens, so that the API's sessions keep failing to connect and
trying again on their own threads:

- Release about when a session tries again (its connect-failed hook then runs
  on the session's thread), for many cycles side by side, the three modules
  together (in a few tests, each a share of the cycles, so that CTest's
  shards of this file share them out);
- Join and Release started on two threads, Join first or Release first, for a
  few hundred cycles.

A fault shows as a crash, a hang (every wait is bounded by the guard), a Join
with another answer than 0 or ReferenceError, or a report in the sanitizer
trees (the ThreadSanitizer tree stops the process at its first report)."""
import itertools
import os
import socket
import threading
import time

import pytest

import depthgate as dg
import ordergate as og
import quotegate as qg
import waiting
from front import ports

# ThreadSanitizer reports two threads' accesses that nothing orders, whether
# they met in time or not: a quarter of the cycles shows there what all of
# them show (each place around the retry still taken). The other trees take
# every cycle, for the faults that show only when the two meet.
FRACTION = 4 if os.environ.get("VELO_TEST_SANITIZER") == "thread" else 1
LANES = 16          # API objects at once, each on a thread of its own
RETRY_LANES = 24    # the same for the Releases at the retry, which mostly wait
RETRY_CYCLES = 64 // FRACTION   # Release at the retry, per module
RETRY_PARTS = 3     # tests that share them, each every third cycle of each module
PAIR_CYCLES = 200 // FRACTION   # Join and Release on two threads, per module (half with Join first)
# Where the Release falls around the session's next attempt: a spread of a few
# milliseconds each way, so that some cycles catch the hook while it runs.
OFFSETS = [o / 1000 for o in range(-8, 9, 2)]


def closed_port():
    """A port on 127.0.0.1 where nobody listens, which no test front will take
    while these clients knock at it (front/ports.py)."""
    with ports.bind_claimed(socket.socket, "127.0.0.1", 0) as sock:
        return sock.getsockname()[1]


class OrderEntry:
    name = "ordergate"
    retry = 1.5  # the first attempt in Init, the next 1.5 s later

    def __init__(self, tmp_path):
        self.folders = itertools.count()
        self.tmp_path = tmp_path
        tmp_path.mkdir(exist_ok=True)

    def make(self, cycle):
        folder = self.tmp_path / str(next(self.folders))
        folder.mkdir()
        return og.CVeloZephTraderApi.CreateZephTraderApi(str(folder) + "/")


class Level1:
    name = "quotegate"
    retry = 1.5

    def __init__(self, tmp_path):
        pass

    def make(self, cycle):
        return qg.CVeloZephXMdApi.CreateZephXMdApi()


class Level2:
    name = "depthgate"
    retry = 1.0  # the first attempt a second after Init, then every second

    def __init__(self, tmp_path):
        pass

    def make(self, cycle):
        # TCP and the UDP feed (whose session the connect-failed hook replaces), each
        # with and without the dispatch thread.
        mode = (dg.VELO_ZEPH_MST_TCP, dg.VELO_ZEPH_MST_UDP)[cycle % 2]
        return dg.CVeloZephLev2MdApi.CreateZephLev2MdApi(mode, cycle // 2 % 2 == 1)


MODULES = [OrderEntry, Level1, Level2]


def start(module, cycle, address):
    """An API object of the module, started on the address: fronts in most
    cycles, a name server in every fourth."""
    api = module.make(cycle)
    if cycle % 4 == 3:
        api.RegisterNameServer(address)
    else:
        api.RegisterFront(address)
    api.Init()
    return api


def in_lanes(cycles, run_cycle, lanes=LANES):
    """Runs run_cycle(cycle) for each of the cycles on `lanes` threads; the first
    fault of any lane fails the test, and so does a wait of the guard's length
    in which no cycle ends."""
    faults = []
    numbers = iter(cycles)
    state = {"ended": 0}
    changed = threading.Condition()

    def lane():
        while not faults:
            with changed:
                cycle = next(numbers, None)
            if cycle is None:
                return
            try:
                run_cycle(cycle)
            except BaseException as fault:  # noqa: BLE001 - reported by the test's thread
                faults.append(fault)
            with changed:
                state["ended"] += 1
                changed.notify_all()

    threads = [threading.Thread(target=lane, daemon=True) for _ in range(lanes)]
    for thread in threads:
        thread.start()
    with changed:
        while state["ended"] < len(cycles) and not faults:
            ended = state["ended"]
            if not changed.wait_for(lambda: state["ended"] > ended or faults, waiting.GUARD):
                raise waiting.gave_up("the next cycle to end")
    for thread in threads:
        waiting.join(thread, "a lane to end")
    if faults:
        raise faults[0]


def on_thread(call, what):
    """A thread that runs call() and keeps its outcome: ("returned", value) or
    ("raised", exception type)."""
    outcome = []

    def run():
        try:
            outcome.append(("returned", call()))
        except Exception as error:  # noqa: BLE001 - the outcome is checked by the caller
            outcome.append(("raised", type(error)))

    thread = threading.Thread(target=run, daemon=True, name=what)
    thread.outcome = outcome
    return thread


@pytest.mark.parametrize("part", range(RETRY_PARTS))
def test_release_when_the_sessions_try_again(tmp_path, part):
    # The three modules side by side: their cycles mostly wait for the retry.
    modules = [module_class(tmp_path / module_class.name) for module_class in MODULES]
    address = "tcp://127.0.0.1:%d" % closed_port()
    took = {module.name: 0.0 for module in modules}
    lock = threading.Lock()

    def cycle(job):
        module, number = job
        began = time.monotonic()
        api = start(module, number, address)
        time.sleep(module.retry + OFFSETS[number % len(OFFSETS)])  # aims at the retry: no wait for an event
        releaser = on_thread(api.Release, "Release")
        releaser.start()
        waiting.join(releaser, "Release at the retry to return")
        assert releaser.outcome == [("returned", None)]
        with pytest.raises(ReferenceError):
            api.Init()
        with lock:
            took[module.name] += time.monotonic() - began

    began = time.monotonic()
    numbers = range(part, RETRY_CYCLES, RETRY_PARTS)
    in_lanes([(module, number) for number in numbers for module in modules], cycle, RETRY_LANES)
    print("%d Releases at the retry of each module in %.1f s (cycle seconds: %s)" %
          (len(numbers), time.monotonic() - began, {name: round(t, 1) for name, t in took.items()}))


@pytest.mark.parametrize("module_class", MODULES, ids=[m.name for m in MODULES])
def test_join_and_release_on_two_threads(module_class, tmp_path):
    module = module_class(tmp_path)
    address = "tcp://127.0.0.1:%d" % closed_port()
    answers = {"Join first": {}, "Release first": {}}
    lock = threading.Lock()

    def cycle(number):
        order = "Join first" if number % 2 == 0 else "Release first"
        api = start(module, number // 2, address)
        joiner = on_thread(api.Join, "Join")
        releaser = on_thread(api.Release, "Release")
        first, second = (joiner, releaser) if order == "Join first" else (releaser, joiner)
        first.start()
        second.start()
        waiting.join(first, order + ": the first call to return")
        waiting.join(second, order + ": the second call to return")
        assert releaser.outcome == [("returned", None)]
        # Join answers 0 once Release has ended the API's threads, or raises
        # ReferenceError when Release had taken the object before Join came.
        [joined] = joiner.outcome
        assert joined in (("returned", 0), ("raised", ReferenceError))
        with lock:
            answers[order][joined] = answers[order].get(joined, 0) + 1

    began = time.monotonic()
    in_lanes(list(range(PAIR_CYCLES)), cycle)
    print("%s: %d Join and Release pairs in %.1f s, answers %s" %
          (module.name, PAIR_CYCLES, time.monotonic() - began, answers))
