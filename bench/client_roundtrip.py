"""A request's round trip through the client, beside the same request through
the callback form, in one run against the scripted exchange (tests/front, in
a process of its own):

(a) the callback form: a callback object whose query callback copies the
    record and sets a threading.Event at the last page; the main thread sends
    ReqQryTradingAccount with its own request id and waits on the event;
(b) the client's blocking form: trader.query_trading_account();
(c) the client's asyncio form: await trader.query_trading_account_async(),
    in a running event loop;
(d) the same as (b) for an order: trader.insert_order() until the front's
    answer, beside ReqOrderInsert and a wait for OnRspOrderInsert in (a)'s
    way, whose callback object also copies each order return onto a
    queue.Queue (the client keeps the order's handle in step with them).

Each is timed request by request (time.perf_counter_ns), alternating rounds
of the forms so that the machine's load falls on them alike; it prints the
median and the 90th percentile of each and the client's excess over the
callback form at the median (the goal: at most 50 us). Run with build/python
and tests/ on PYTHONPATH (scripts/bench.sh does):

    python3 bench/client_roundtrip.py [--requests N] [--rounds R]
"""
import argparse
import asyncio
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from types import SimpleNamespace

import ordergate as og
from zephgate.trader import Trader

C = og.cvar


class Callbacks(og.CVeloZephTraderSpi):
    """The callback form's minimum: copy what comes, wake the waiting thread."""

    def __init__(self):
        super().__init__()
        self.done = threading.Event()
        self.rows = []
        self.connected = threading.Event()
        self.returns = queue.Queue()

    def OnFrontConnected(self):
        self.connected.set()

    def OnRspUserLogin(self, login, info, request_id):
        self.done.set()

    def OnRspQryTradingAccount(self, account, info, request_id, last):
        if account is not None:
            self.rows.append((account.AccountID, account.UsefulMoney, account.FrozenCash))
        if last:
            self.done.set()

    def OnRspOrderInsert(self, order, info, request_id):
        self.rows.append(order.OrderSysID)
        self.done.set()

    def OnRtnOrder(self, order):
        # Following its orders, as a program of the callback form must (the
        # client keeps each order's handle in step): a copy on a queue.
        self.returns.put(snapshot(order))


def snapshot(structure):
    """Every member of a lent structure, copied (as the old examples did)."""
    cls = type(structure)
    return SimpleNamespace(**{name: getattr(structure, name)
                              for name, value in vars(cls).items() if isinstance(value, property)})


def order_structure(ref):
    order = og.CVeloZephInputOrderField()
    order.ExchangeID, order.InvestorID, order.SecurityID = C.VELO_ZEPH_EXD_SSE, "user01", "600000"
    order.Direction, order.OrderPriceType = C.VELO_ZEPH_D_Buy, C.VELO_ZEPH_OPT_LimitPrice
    order.TimeCondition, order.VolumeCondition = C.VELO_ZEPH_TC_GFD, C.VELO_ZEPH_VC_AV
    order.LimitPrice, order.VolumeTotalOriginal, order.OrderRef = 10.5, 100, ref
    return order


class CallbackForm:
    def __init__(self, address, folder):
        self.api = og.CVeloZephTraderApi.CreateZephTraderApi(folder + "/")
        self.spi = Callbacks()
        self.api.RegisterSpi(self.spi)
        self.api.RegisterFront(address)
        self.api.SubscribePrivateTopic(og.VELO_TERT_QUICK)
        self.api.SubscribePublicTopic(og.VELO_TERT_QUICK)
        self.api.Init()
        self.spi.connected.wait(10)
        self.request_id = 0
        login = og.CVeloZephReqUserLoginField()
        login.LogInAccount, login.Password = "user01", "pw"
        self.round("ReqUserLogin", login)
        self.query = og.CVeloZephQryTradingAccountField()
        self.query.InvestorID = "user01"
        self.ref = 1000

    def round(self, operation, structure):
        self.spi.done.clear()
        self.request_id += 1
        start = time.perf_counter_ns()
        if getattr(self.api, operation)(structure, self.request_id) != 0:
            raise RuntimeError("%s refused" % operation)
        if not self.spi.done.wait(10):
            raise TimeoutError(operation)
        return time.perf_counter_ns() - start

    def query_round(self):
        return self.round("ReqQryTradingAccount", self.query)

    def order_round(self):
        self.ref += 1
        return self.round("ReqOrderInsert", order_structure(self.ref))

    def close(self):
        self.api.Release()


def timed(function):
    start = time.perf_counter_ns()
    function()
    return time.perf_counter_ns() - start


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main(argv=None):
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=20, help="requests per form and round")
    parser.add_argument("--rounds", type=int, default=75)
    opts = parser.parse_args(argv)

    times = {"callback form, query": [], "client, blocking query": [], "client, asyncio query": [],
             "callback form, order": [], "client, blocking order": []}
    # The exchange runs in a process of its own, so that its threads do not
    # take the interpreter lock from the client's.
    exchange = subprocess.Popen([sys.executable, "-m", "front.exchange", "--fill", "0"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    with exchange, tempfile.TemporaryDirectory() as folder:
        address = exchange.stdout.readline().strip()
        bare = CallbackForm(address, folder + "/a")
        trader = Trader.connect(address, user="user01", password="pw", flow_path=folder + "/b",
                                resume="quick")
        loop = asyncio.new_event_loop()

        async def asyncio_rounds(count):
            spent = []
            for _ in range(count):
                start = time.perf_counter_ns()
                await trader.query_trading_account_async(InvestorID="user01")
                spent.append(time.perf_counter_ns() - start)
            return spent
        try:
            for warm in (bare.query_round, lambda: trader.query_trading_account(InvestorID="user01")):
                for _ in range(50):
                    warm()
            for _ in range(opts.rounds):
                times["callback form, query"] += [bare.query_round() for _ in range(opts.requests)]
                times["client, blocking query"] += [
                    timed(lambda: trader.query_trading_account(InvestorID="user01")) for _ in range(opts.requests)]
                times["client, asyncio query"] += loop.run_until_complete(asyncio_rounds(opts.requests))
                times["callback form, order"] += [bare.order_round() for _ in range(opts.requests // 5)]
                times["client, blocking order"] += [
                    timed(lambda: trader.insert_order("600000", 100, 10.5)) for _ in range(opts.requests // 5)]
        finally:
            loop.close()
            trader.close()
            bare.close()
            exchange.stdin.close()  # the exchange ends with its input

    print("request round trip against the scripted exchange (%d rounds):" % opts.rounds)
    medians = {}
    for name, spent in times.items():
        medians[name] = statistics.median(spent) / 1000
        print("  %-24s median %8.1f us   90%% %8.1f us   (%d requests)" % (
            name, medians[name], percentile(spent, 0.9) / 1000, len(spent)))
    for client, bare_name in (("client, blocking query", "callback form, query"),
                              ("client, asyncio query", "callback form, query"),
                              ("client, blocking order", "callback form, order")):
        print("  %-24s %+8.1f us over the callback form at the median (goal: at most +50 us)" % (
            client, medians[client] - medians[bare_name]))


if __name__ == "__main__":
    main()
