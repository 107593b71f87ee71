"""A request's round trip through the client, beside the same request through
the callback form, in one run against the scripted exchange (tests/front, one
per form, each in a process of its own):

(a) the callback form: a callback object whose query callback copies the
    lent record (every member, as the examples of the callback form do: a
    structure is lent for the call only) and sets a threading.Event at the
    last page; the main thread sends ReqQryTradingAccount with its own
    request id and waits on the event;
(b) the client's blocking form: trader.query_trading_account();
(c) the client's asyncio form: await trader.query_trading_account_async(),
    in a running event loop;
(d) the same as (b) for an order: trader.insert_order() until the front's
    answer, beside ReqOrderInsert and a wait for OnRspOrderInsert in (a)'s
    way, whose callback object also copies each order return onto a
    queue.Queue (the client keeps the order's handle in step with them).

Each is timed request by request (time.perf_counter_ns), in rounds of 20
requests per form (and 4 orders: --orders), one form after the other, so
that the machine's load falls on them alike (--turns: the forms take turns
request by request, so that each request finds its session's threads gone
idle; --settled: and each order's return handled before the other form's
order, whose threads are then idle too: without it, the return that each
order brings right after its answer is handled while the other form's
order runs); it prints the median and the 90th percentile of each and the
client's excess over the callback form at the median (the goal: at most
50 us; with --turns also the median of each client order less the callback
form's order just before it, which met the same load; --json: the medians
and the excesses as one JSON object, for bench/before_after.py). Run with
build/python and tests/ on PYTHONPATH (scripts/bench.sh does):

    python3 bench/client_roundtrip.py [--requests N] [--orders N] [--rounds R] [--turns] [--json] [--uvloop]

--uvloop runs (c) on uvloop's event loop instead of asyncio's own (Debian's
python3-uvloop, or `pip install uvloop`; scripts/bench.sh does not run it).

With --count-orders FORM:N it only sends N orders one way (callback: (a)'s
ReqOrderInsert and its answer; client: (d)'s insert_order), each after the
order returns of the one before have come, and prints nothing, for an
instruction count of the whole process (both forms' threads, the module's
and the library's work; the exchange runs in a process of its own) that does
not depend on the load of the machine: the count of N orders less that of
0, over N, is one order.

    valgrind --tool=callgrind python3 bench/client_roundtrip.py --count-orders client:300

--count-queries FORM:N does the same with N queries of the trading account
((a)'s and (b)'s). Under `perf stat -e context-switches` either tells the
thread hand-offs of a request, which a load changes little; --switches
prints those of the client's own process (its threads alone) per request.
"""
import argparse
import asyncio
import json
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from types import SimpleNamespace

import ordergate as og
from zephgate.trader import Direction, Trader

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
            self.rows.append(snapshot(account))
        if last:
            self.done.set()

    def OnRspOrderInsert(self, order, info, request_id):
        self.rows.append(snapshot(order))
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


def switches():
    """The context switches of this process's threads so far (Linux)."""
    total = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/status" % task) as status:
                total += sum(int(line.split()[1]) for line in status if "ctxt_switches" in line)
        except OSError:   # a thread gone meanwhile
            pass
    return total


def requests_only(form, count, kind="orders"):
    """N orders one way, each once the one before is accepted (its order
    return taken), or N queries one way, and nothing else but the start and
    the end."""
    exchange = subprocess.Popen([sys.executable, "-m", "front.exchange", "--fill", "0"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    with exchange, tempfile.TemporaryDirectory() as folder:
        address = exchange.stdout.readline().strip()
        try:
            if form == "callback":
                bare = CallbackForm(address, folder)
                bare.query_round()
                before = switches()
                for _ in range(count):
                    if kind == "queries":
                        bare.query_round()
                    else:
                        bare.order_round()
                        bare.spi.returns.get(timeout=10)
                after = switches()
                bare.close()
            else:
                trader = Trader.connect(address, user="user01", password="pw", flow_path=folder,
                                        resume="quick")
                trader.query_trading_account(InvestorID="user01")
                before = switches()
                for _ in range(count):
                    if kind == "queries":
                        trader.query_trading_account(InvestorID="user01")
                    else:
                        trader.insert_order("600000", 100, 10.5, Direction.Buy).wait("accepted", timeout=10)
                after = switches()
                trader.close()
        finally:
            exchange.stdin.close()
    return (after - before) / count if count else 0.0


def main(argv=None):
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=20, help="requests per form and round")
    parser.add_argument("--rounds", type=int, default=75)
    parser.add_argument("--json", action="store_true", help="the medians as one JSON object (bench/before_after.py)")
    parser.add_argument("--turns", action="store_true",
                        help="the forms take turns request by request (each request then finds its "
                             "session's threads idle) instead of round by round")
    parser.add_argument("--settled", action="store_true",
                        help="with --turns: each order's accepted return handled before the next form's order "
                             "(the other form's threads idle too)")
    parser.add_argument("--uvloop", action="store_true", help="the asyncio form on uvloop's event loop")
    parser.add_argument("--orders", type=int, help="orders per form and round (default: a fifth of --requests)")
    parser.add_argument("--count-orders", metavar="FORM:N",
                        help="only N orders one way (callback or client), printing nothing")
    parser.add_argument("--count-queries", metavar="FORM:N",
                        help="as --count-orders, for N queries of the trading account")
    parser.add_argument("--switches", action="store_true",
                        help="with --count-*: print the context switches of this process's threads per request")
    opts = parser.parse_args(argv)
    orders = opts.requests // 5 if opts.orders is None else opts.orders
    if opts.count_orders or opts.count_queries:
        form, count = (opts.count_orders or opts.count_queries).split(":")
        per = requests_only(form, int(count), "orders" if opts.count_orders else "queries")
        if opts.switches:
            print("%.2f context switches of this process's threads per request" % per)
        return

    turns = []   # --turns: each client order less the callback form's order just before it
    times = {"callback form, query": [], "client, blocking query": [], "client, asyncio query": [],
             "callback form, order": [], "client, blocking order": []}
    # An exchange per form, each in a process of its own: its threads do not
    # take the interpreter lock from the forms', and neither form receives the
    # other's order returns (an exchange pushes them to every session).
    exchanges = [subprocess.Popen([sys.executable, "-m", "front.exchange", "--fill", "0"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(2)]
    with exchanges[0], exchanges[1], tempfile.TemporaryDirectory() as folder:
        bare_address, client_address = (exchange.stdout.readline().strip() for exchange in exchanges)
        bare = CallbackForm(bare_address, folder + "/a")
        os.mkdir(folder + "/b")   # the client's flow path is a folder that must be there
        trader = Trader.connect(client_address, user="user01", password="pw", flow_path=folder + "/b",
                                resume="quick")
        if opts.uvloop:
            import uvloop
            loop = uvloop.new_event_loop()
        else:
            loop = asyncio.new_event_loop()

        def query():
            trader.query_trading_account(InvestorID="user01")

        sent = []

        def order():
            sent.append(trader.insert_order("600000", 100, 10.5, Direction.Buy))

        async def asyncio_round(count, turns):
            # In turns, the callback form's requests block the loop's thread,
            # which runs nothing else meanwhile.
            for _ in range(count):
                if turns:
                    times["callback form, query"].append(bare.query_round())
                start = time.perf_counter_ns()
                await trader.query_trading_account_async(InvestorID="user01")
                times["client, asyncio query"].append(time.perf_counter_ns() - start)
        try:
            for _ in range(50):
                bare.query_round()
                query()
            for _ in range(opts.rounds):
                if opts.turns:  # request by request, one form after the other
                    for _ in range(opts.requests):
                        times["callback form, query"].append(bare.query_round())
                        times["client, blocking query"].append(timed(query))
                    loop.run_until_complete(asyncio_round(opts.requests, True))
                    for _ in range(orders):
                        times["callback form, order"].append(bare.order_round())
                        if opts.settled:
                            bare.spi.returns.get(timeout=10)
                        times["client, blocking order"].append(timed(order))
                        if opts.settled:
                            sent[-1].wait("accepted", timeout=10)
                        turns.append(times["client, blocking order"][-1] - times["callback form, order"][-1])
                    continue
                times["callback form, query"] += [bare.query_round() for _ in range(opts.requests)]
                times["client, blocking query"] += [timed(query) for _ in range(opts.requests)]
                loop.run_until_complete(asyncio_round(opts.requests, False))
                times["callback form, order"] += [bare.order_round() for _ in range(orders)]
                times["client, blocking order"] += [timed(order) for _ in range(orders)]
        finally:
            loop.close()
            trader.close()
            bare.close()
            for exchange in exchanges:
                exchange.stdin.close()  # an exchange ends with its input

    medians = {name: statistics.median(spent) / 1000 for name, spent in times.items()}
    pairs = (("client, blocking query", "callback form, query"), ("client, asyncio query", "callback form, query"),
             ("client, blocking order", "callback form, order"))
    if opts.json:
        figures = {name + " (us)": value for name, value in medians.items()}
        figures.update({client + " over the callback form (us)": medians[client] - medians[bare_name]
                        for client, bare_name in pairs})
        if turns:
            figures["client, blocking order over the callback form, turn by turn (us)"] = \
                statistics.median(turns) / 1000
        print(json.dumps(figures))
        return
    print("request round trip against the scripted exchange (%d rounds%s):" % (
        opts.rounds, ", request by request" if opts.turns else ""))
    for name, spent in times.items():
        print("  %-24s median %8.1f us   90%% %8.1f us   (%d requests)" % (
            name, medians[name], percentile(spent, 0.9) / 1000, len(spent)))
    for client, bare_name in pairs:
        print("  %-24s %+8.1f us over the callback form at the median (goal: at most +50 us)" % (
            client, medians[client] - medians[bare_name]))
    if turns:
        # The difference of each pair, whose two orders met the same load of
        # the machine: steadier than the difference of the two medians.
        print("  %-24s %+8.1f us over the callback form's order just before it, at the median of the "
              "%d pairs" % ("client, blocking order", statistics.median(turns) / 1000, len(turns)))


if __name__ == "__main__":
    main()
