"""Level-2 records per second through the client (zephgate.depth), beside the
callback form, in one run, for order books (OnRtnMarketData: the 608-byte
record and its two order-volume lists) and for transactions
(OnRtnTransaction, tick by tick):

(a) a bare callback that counts the pushes (the module's dictionaries made,
    nothing read);
(b) the hand-written bridge: a callback that puts what it is given on a
    queue.Queue, read by another thread;
(c) the client's blocking iterator over a stream that keeps every record
    (`stream(kind, maxsize=...)`), read by another thread: books as `Book`,
    transactions as `Lev2Transaction`;
(d) the client's async iterator over the same kind of stream, read by an
    event loop in another thread.

Each way has its own front (the test front's level-2 role) and connection,
set up once, and they take turns, a round each, so that a load that comes and
goes on the machine falls on all of them; a round runs from the first byte the
front sends to the moment the reader holds the round's last push. Median of
the rounds. Run with build/python and tests/ on PYTHONPATH (scripts/bench.sh
does). No pass or fail: it prints what it measured (--json: the medians as
one JSON object, for bench/before_after.py).

    python3 bench/client_depth.py [--pushes N] [--rounds R]
"""
import argparse
import asyncio
import json
import queue
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

import depthgate as dg  # noqa: E402
import l2feed  # noqa: E402
from front import level2  # noqa: E402
from zephgate.depth import Depth  # noqa: E402
from client_quotes import Reader  # noqa: E402  (stamps the moment a reader holds a round's last push)

WAIT = 30.0
LAST = -7   # the marker of a round's last push: NumTrades of a book, TradeVolume of a transaction
KINDS = {"books": ("market_data", "OnRtnMarketData"), "transactions": ("transaction", "OnRtnTransaction")}


def wait(event, what):
    if not event.wait(WAIT):
        raise SystemExit("no %s within %.0f s" % (what, WAIT))
    event.clear()


def round_bytes(conn, kind, count, round_no):
    """count pushes of a kind of security 600000, the last one marked."""
    packages = []
    for k in range(count):
        step = round_no * count + k
        if kind == "books":
            fields = l2feed.book_update(b"1", "600000", step)
            if k == count - 1:
                fields[0] = l2feed.book_fields(b"1", "600000", NumTrades=LAST)[0]
            packages.append(conn.package(1, l2feed.MARKET_DATA_PUSH, fields))
        else:
            fields = [l2feed.pack("transaction", ExchangeID=b"1", SecurityID="600000", TradeTime=93000000 + step,
                                  TradePrice=10.0 + (step % 20) * 0.01,
                                  TradeVolume=LAST if k == count - 1 else 100 + step % 900, ExecType=b"F",
                                  MainSeq=1, SubSeq=step, BuyNo=2 * step, SellNo=2 * step + 1,
                                  TradeBSFlag=b"B", BizIndex=step)]
            packages.append(conn.package(1, level2.PUSHES["transaction"], fields))
    return b"".join(packages)


class Way:
    """One way of taking a kind's pushes, set up once; `round()` times one round."""

    def __init__(self, kind, reader):
        self.kind, self.reader, self.rates = kind, reader, []
        self.market = l2feed.Level2Market().start()
        self.closers = []

    def connected(self):
        self.conn = self.market.front.wait_connection(timeout=WAIT)

    def round(self, pushes, round_no):
        data = round_bytes(self.conn, self.kind, pushes, round_no)
        start = time.perf_counter_ns()
        self.conn.send_raw(data)
        wait(self.reader.done, "the round's last push at its reader")
        self.rates.append(pushes / ((self.reader.done_at - start) / 1e9))

    def close(self):
        for close in reversed(self.closers):
            close()
        self.market.stop()


def callback_way(kind, bridge):
    reader = Reader()
    way = Way(kind, reader)
    events = queue.Queue()

    class Spi(dg.CVeloZephLev2MdSpi):
        def OnFrontConnected(self):
            login = dg.CVeloZephReqUserLoginField()
            login.LogInAccount = "bench"
            api.ReqUserLogin(login, 1)

        def OnRspUserLogin(self, login, info, request_id, last):
            logged_in.set()

        if bridge:
            def OnRtnMarketData(self, book, bid_count, bid_orders, ask_count, ask_orders):
                events.put((book, bid_count, bid_orders, ask_count, ask_orders))

            def OnRtnTransaction(self, trade):
                events.put(trade)
        else:
            def OnRtnMarketData(self, book, bid_count, bid_orders, ask_count, ask_orders):
                reader.count += 1
                if book["NumTrades"] == LAST:
                    reader.last()

            def OnRtnTransaction(self, trade):
                reader.count += 1
                if trade["TradeVolume"] == LAST:
                    reader.last()

    def read():
        while True:
            event = events.get()
            if event is None:
                return
            reader.count += 1
            if (event[0]["NumTrades"] if kind == "books" else event["TradeVolume"]) == LAST:
                reader.last()

    logged_in = threading.Event()
    api = dg.CVeloZephLev2MdApi.CreateZephLev2MdApi()
    spi = Spi()
    api.RegisterSpi(spi)
    api.RegisterFront(way.market.address)
    api.Init()
    way.connected()
    wait(logged_in, "login answer")
    if bridge:
        thread = threading.Thread(target=read, daemon=True)
        thread.start()
        way.closers.append(lambda: (events.put(None), thread.join(WAIT)))
    way.closers.append(api.Release)
    return way


def client_way(kind, form, maxsize):
    reader = Reader()
    way = Way(kind, reader)
    session = Depth.connect(way.market.address, user="bench")
    way.connected()
    stream = session.stream(KINDS[kind][0], maxsize=maxsize)

    def blocking():
        if kind == "books":
            for book in stream:
                reader.count += 1
                if book.data.NumTrades == LAST:
                    reader.last()
        else:
            for trade in stream:
                reader.count += 1
                if trade.TradeVolume == LAST:
                    reader.last()

    def in_loop():
        async def read():
            async for record in stream:
                reader.count += 1
                if (record.data.NumTrades if kind == "books" else record.TradeVolume) == LAST:
                    reader.last()
        asyncio.run(read())
    thread = threading.Thread(target=blocking if form == "blocking" else in_loop, daemon=True)
    thread.start()
    way.closers.append(lambda: (session.close(), thread.join(WAIT)))
    way.stream = stream
    return way


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pushes", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--kinds", default="books,transactions")
    parser.add_argument("--json", action="store_true", help="the medians as one JSON object (bench/before_after.py)")
    opts = parser.parse_args(argv)
    medians = {}
    pushes, rounds = opts.pushes, opts.rounds
    every = pushes * rounds + 1   # a queue that never drops in this run
    for kind in opts.kinds.split(","):
        ways = {"bare": callback_way(kind, False), "bridge": callback_way(kind, True),
                "blocking": client_way(kind, "blocking", every), "async": client_way(kind, "async", every)}
        try:
            for round_no in range(rounds):   # a round of each in turn
                for way in ways.values():
                    way.round(pushes, round_no)
        finally:
            for way in ways.values():
                way.close()
        rate = {name: statistics.median(way.rates) for name, way in ways.items()}
        medians.update({"level-2 %s %s" % (kind, name): value for name, value in rate.items()})
        if opts.json:
            continue
        total = pushes * rounds
        print("client depth: level-2 %s per second to their reader, median of %d rounds of %d, the ways "
              "taking turns:" % (kind, rounds, pushes))
        print("client depth:   (a) bare callback (counts only):                 %9.0f" % rate["bare"])
        print("client depth:   (b) hand-written bridge -> queue.Queue:          %9.0f" % rate["bridge"])
        for name, label in (("blocking", "(c) client, blocking iterator, every record:"),
                            ("async", "(d) client, async iterator, every record:   ")):
            way = ways[name]
            print("client depth:   %s     %9.0f  (%d of %d read, %d dropped)"
                  % (label, rate[name], way.reader.count, total, way.stream.dropped))
        print("client depth:   client / bare callback: blocking %.2f, async %.2f; client / bridge: blocking "
              "%.2f, async %.2f" % (rate["blocking"] / rate["bare"], rate["async"] / rate["bare"],
                                    rate["blocking"] / rate["bridge"], rate["async"] / rate["bridge"]))
    if opts.json:
        print(json.dumps(medians))


if __name__ == "__main__":
    main()
