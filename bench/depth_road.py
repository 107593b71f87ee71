"""Level-2 pushes delivered to Python as dictionaries, beside the order-entry
push rate, in one run:

(a) full order-book snapshots (the whole 608-byte record with both 50-volume
    order lists, pushed as 0x430C) per second from the front's first byte to
    the last OnRtnMarketData(dict, count, tuple, count, tuple) in Python;
    (and the same per second of the process's CPU time, which a loaded machine
    disturbs less);
(b) order pushes per second to OnRtnOrder(structure) through ordergate, as
    bench/main_road.py measures them, over the same number of pushes.

The level-2 front is the test front's level-2 role (tests/python/l2feed.py).
Run with build/python and tests/ on PYTHONPATH (scripts/bench.sh does). No pass
or fail: it prints what it measured.

    python3 bench/depth_road.py [--pushes N] [--rounds R]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

import depthgate as dg  # noqa: E402
import l2feed  # noqa: E402
import main_road  # noqa: E402
import ordergate as og  # noqa: E402

WAIT = 30.0


class BookCounter(dg.CVeloZephLev2MdSpi):
    def __init__(self, api):
        super().__init__()
        self.api = api
        self.logged_in, self.subscribed, self.done = threading.Event(), threading.Event(), threading.Event()
        self.count, self.target, self.done_at, self.last = 0, 0, 0, None

    def OnFrontConnected(self):
        login = dg.CVeloZephReqUserLoginField()
        login.LogInAccount = "bench"
        self.api.ReqUserLogin(login, 1)

    def OnRspUserLogin(self, login, info, request_id, last):
        self.logged_in.set()

    def OnRspSubMarketData(self, security, info, request_id, last):
        self.subscribed.set()

    def OnRtnMarketData(self, book, bid_count, bid_orders, ask_count, ask_orders):
        self.last = book
        self.count += 1
        if self.count == self.target:
            self.done_at = time.perf_counter_ns()
            self.done.set()


def wait(event, what):
    if not event.wait(WAIT):
        raise SystemExit("no %s within %.0f s" % (what, WAIT))
    event.clear()


def depth_rate(pushes, rounds):
    """Median snapshots per second delivered as dictionaries, over rounds."""
    with l2feed.Level2Market() as market:
        api = dg.CVeloZephLev2MdApi.CreateZephLev2MdApi()
        counter = BookCounter(api)
        try:
            api.RegisterSpi(counter)
            api.RegisterFront(market.address)
            api.Init()
            conn = market.front.wait_connection(timeout=WAIT)
            wait(counter.logged_in, "login answer")
            api.SubscribeMarketData([b"600000"], "1")
            wait(counter.subscribed, "subscription answer")
            rates, cpu_rates = [], []
            for r in range(rounds):
                data = b"".join(conn.package(1, l2feed.MARKET_DATA_PUSH,
                                             l2feed.book_update(b"1", "600000", r * pushes + k))
                                for k in range(pushes))
                counter.target = counter.count + pushes
                cpu = time.process_time()
                start = time.perf_counter_ns()
                conn.send_raw(data)
                wait(counter.done, "every snapshot in Python")
                rates.append(pushes / ((counter.done_at - start) / 1e9))
                cpu_rates.append(pushes / (time.process_time() - cpu))
            assert len(counter.last) == 87
            return statistics.median(rates), statistics.median(cpu_rates), len(data) // pushes
        finally:
            api.Release()


def order_rate(pushes, rounds):
    """Median order pushes per second to a Python callback (bench/main_road.py's measure)."""
    front = main_road.BareFront()
    folder = tempfile.mkdtemp(prefix="depth-road-bench-")
    api = og.CVeloZephTraderApi.CreateZephTraderApi(os.path.join(folder, ""))
    counter = main_road.Counter()
    plain = main_road.PlainReader()
    try:
        api.RegisterSpi(counter)
        api.RegisterFront("tcp://127.0.0.1:%d" % front.port)
        api.SubscribePrivateTopic(og.VELO_TERT_RESTART)
        api.Init()
        main_road.wait(counter.connected, "connection")
        login = og.CVeloZephReqUserLoginField()
        login.LogInAccount, login.Password = "bench", "bench"
        api.ReqUserLogin(login, 1)
        main_road.wait(counter.logged_in, "login answer")
        sender = main_road.PushSender(front)
        rate, _ = main_road.push_rate(sender, counter, plain, pushes, rounds)
        return rate
    finally:
        plain.close()
        api.Release()
        front.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pushes", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    opts = parser.parse_args(argv)
    rate, cpu_rate, size = depth_rate(opts.pushes, opts.rounds)
    print("depth road: full order-book snapshots (%d-byte packages) delivered as dictionaries to a Python "
          "callback, median of %d rounds of %d: %.0f per second" % (size, opts.rounds, opts.pushes, rate))
    print("depth road: the same per second of this process's CPU time (front and client, every thread): %.0f"
          % cpu_rate)
    print("depth road: order pushes delivered to a Python callback through ordergate, median of %d rounds "
          "of %d: %.0f per second" % (opts.rounds, opts.pushes, order_rate(opts.pushes, opts.rounds)))


if __name__ == "__main__":
    main()
