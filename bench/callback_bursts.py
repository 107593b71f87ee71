"""Bursts of pushes to callbacks slower than the API reactor's hot period, in
the callback form, in one run:

(a) order pushes (a burst of --pushes at once) to an OnRtnOrder that reads
    five members, works about --work microseconds and calls the base method:
    the burst's time, from the front's first byte to the end of the last
    callback, against the time spent inside the callbacks (1.0 would be a
    reactor that never waits while pushes are queued), and the pushes per
    second;
(b) level-1 quotes (as bench/client_quotes.py pushes them) to a callback that
    copies nine members onto a queue.Queue, read by another thread: per second.

The ways take turns, a burst each. Median of the rounds. Run with build/python,
tests/ and bench/ on PYTHONPATH (scripts/bench.sh does). No pass or fail: it
prints what it measured; --json prints the medians as one JSON object (for
bench/before_after.py).

    python3 bench/callback_bursts.py [--pushes N] [--rounds R] [--work MICROSECONDS]
"""
import argparse
import json
import os
import queue
import shutil
import statistics
import tempfile
import threading
import time

import client_quotes as cq
import main_road as road
import ordergate as og

MEMBERS = ("OrderSysID", "OrderStatus", "LimitPrice", "VolumeTotalOriginal", "SecurityID")


class SlowOrders(og.CVeloZephTraderSpi):
    """Reads five members of each order, works, calls the base method; counts
    the time inside."""

    def __init__(self, work_ns):
        super().__init__()
        self.connected, self.logged_in, self.done = threading.Event(), threading.Event(), threading.Event()
        self.work_ns, self.count, self.target, self.inside, self.done_at = work_ns, 0, 0, 0, 0
        self.seen = None

    def OnFrontConnected(self):
        self.connected.set()

    def OnRspUserLogin(self, login, info, request_id):
        self.logged_in.set()

    def OnRtnOrder(self, order):
        begin = time.perf_counter_ns()
        self.seen = tuple(getattr(order, name) for name in MEMBERS)
        until = begin + self.work_ns
        while time.perf_counter_ns() < until:   # the program's own work on the order
            pass
        og.CVeloZephTraderSpi.OnRtnOrder(self, order)
        self.count += 1
        end = time.perf_counter_ns()
        self.inside += end - begin
        if self.count == self.target:
            self.done_at = end
            self.done.set()


class OrderBursts:
    def __init__(self, work_us):
        self.front = road.BareFront()
        self.folder = tempfile.mkdtemp(prefix="callback-bursts-")
        self.api = og.CVeloZephTraderApi.CreateZephTraderApi(os.path.join(self.folder, ""))
        self.spi = SlowOrders(int(work_us * 1000))
        self.api.RegisterSpi(self.spi)
        self.api.RegisterFront("tcp://127.0.0.1:%d" % self.front.port)
        self.api.SubscribePrivateTopic(og.VELO_TERT_RESTART)
        self.api.Init()
        road.wait(self.spi.connected, "connection")
        login = og.CVeloZephReqUserLoginField()
        login.LogInAccount, login.Password = "bench", "bench"
        self.api.ReqUserLogin(login, 1)
        road.wait(self.spi.logged_in, "login answer")
        self.sender = road.PushSender(self.front)
        self.overheads, self.rates = [], []

    def round(self, pushes):
        data = self.sender.packages(pushes)
        self.spi.target, self.spi.inside = self.spi.count + pushes, 0
        start = time.perf_counter_ns()
        self.front.client.sendall(data)
        road.wait(self.spi.done, "the burst's last callback")
        took = self.spi.done_at - start
        self.overheads.append(took / self.spi.inside)
        self.rates.append(pushes / (took / 1e9))

    def close(self):
        self.api.Release()
        self.front.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pushes", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", type=float, default=5.0, help="microseconds of work per order callback")
    parser.add_argument("--json", action="store_true")
    opts = parser.parse_args(argv)
    orders = OrderBursts(opts.work)
    nine = cq.through_callbacks(cq.bridge_spi(cq.EXAMPLE_MEMBERS))
    try:
        for _ in range(opts.rounds):
            orders.round(opts.pushes)
            nine.round(opts.pushes)
    finally:
        orders.close()
        nine.close()
    result = {"order burst / time in callbacks": statistics.median(orders.overheads),
              "order pushes/s": statistics.median(orders.rates), "nine-member quotes/s": nine.rate()}
    if opts.json:
        print(json.dumps(result))
        return
    print("callback bursts: bursts of %d, median of %d rounds, the ways taking turns:" % (opts.pushes, opts.rounds))
    print("callback bursts: (a) order pushes to OnRtnOrder (five members, %.0f us of work, the base method): "
          "the burst takes %.2f x the time inside the callbacks, %.0f pushes/s"
          % (opts.work, result["order burst / time in callbacks"], result["order pushes/s"]))
    print("callback bursts: (b) level-1 quotes to a callback copying nine members -> queue.Queue: %.0f/s"
          % result["nine-member quotes/s"])


if __name__ == "__main__":
    main()
