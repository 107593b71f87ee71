"""Level-1 quotes per second through the client (zephgate.quotes), beside the
hand-written bridge of a callback program and a bare callback, in one run:

(a) a bare callback that counts OnRtnMarketData;
(b) the hand-written bridge: a callback that copies each record (every
    member) and puts it on a queue.Queue, read by another thread;
(c) the same bridge copying only the nine members examples/quotes.py prints
    today;
(d) the client's blocking iterator over a stream that keeps every quote
    (`stream(maxsize=...)`), read by another thread;
(e) the client's async iterator over the same kind of stream, read by an
    event loop in another thread;
(f) the client's default stream (the newest quote per code, the rest
    replaced and counted), read by its blocking iterator.

Each is set up once beside the others, and they take turns, a round each (a
load that comes and goes on the machine falls on all of them); a round runs
from the first byte the bare front sends to the moment the reader holds the
round's last push (its callback, for (a)); the pushes go round 100
securities (bench/quote_pushes.py's packages). Median of the rounds. Run
with build/python and tests/ on PYTHONPATH (scripts/bench.sh does). No pass
or fail: it prints what it measured (--json: the medians as one JSON object,
for bench/before_after.py).

    python3 bench/client_quotes.py [--pushes N] [--rounds R]
"""
import argparse
import asyncio
import itertools
import json
import queue
import statistics
import threading
import time

import main_road as road
import quotegate as qg
from front import zeph
from quote_pushes import BASE, LAST_MATCH, MARKET_DATA_PUSH, PUSH_BODIES, BareLevel1Front
from zephgate.quotes import MarketData, Quotes

LAST_VOLUME = -7   # the Volume of each round's last push
LAST_BODY = zeph.encode_body(MARKET_DATA_PUSH, [
    (BASE.field_id, BASE.pack(ExchangeID=b"1", SecurityID="600000", SecurityName="BENCH")),
    (LAST_MATCH.field_id, LAST_MATCH.pack(LastPrice=1.0, Volume=LAST_VOLUME))])
MEMBERS = MarketData._fields   # every member of the merged quote
EXAMPLE_MEMBERS = ("SecurityID", "SecurityName", "UpdateTime", "LastPrice", "Volume",
                   "BidPrice1", "BidVolume1", "AskPrice1", "AskVolume1")


def round_bytes(front, count):
    """count - 1 pushes round the securities, then the round's last push (the
    packages of zeph.encode_package, made with little Python per push, which
    bench/client_instructions.py counts with the rest of the process)."""
    pack, flow, first = zeph.HEADER.pack, zeph.FLOW_DIALOGUE, front.seq + 1
    data = b"".join([pack(len(body), flow, first + k) + body
                     for k, body in zip(range(count - 1), itertools.cycle(PUSH_BODIES))])
    data += zeph.encode_package(zeph.FLOW_DIALOGUE, front.seq + count, LAST_BODY)
    front.seq += count
    return data


class Reader:
    """Stamps the moment a reader holds the round's last push."""

    def __init__(self):
        self.done = threading.Event()
        self.done_at = 0
        self.count = 0

    def last(self):
        self.done_at = time.perf_counter_ns()
        self.done.set()


def bare_spi():
    class Bare(qg.CVeloZephXMdSpi):
        def __init__(self):
            super().__init__()
            self.connected, self.logged_in, self.reader = threading.Event(), threading.Event(), Reader()

        def OnFrontConnected(self):
            self.connected.set()

        def OnRspUserLogin(self, login, info, request_id):
            self.logged_in.set()

        def OnRtnMarketData(self, data):
            self.reader.count += 1
            if data.Volume == LAST_VOLUME:
                self.reader.last()
    return Bare()


def bridge_spi(members):
    class Bridge(qg.CVeloZephXMdSpi):
        """Today's callback program: copy what the record holds, queue it."""

        def __init__(self):
            super().__init__()
            self.connected, self.logged_in, self.reader = threading.Event(), threading.Event(), Reader()
            self.events = queue.Queue()

        def OnFrontConnected(self):
            self.connected.set()

        def OnRspUserLogin(self, login, info, request_id):
            self.logged_in.set()

        def OnRtnMarketData(self, data):
            self.events.put({name: getattr(data, name) for name in members})

    spi = Bridge()

    def read():
        while True:
            event = spi.events.get()
            if event is None:
                return
            spi.reader.count += 1
            if event["Volume"] == LAST_VOLUME:
                spi.reader.last()
    threading.Thread(target=read, daemon=True).start()
    return spi


class Through:
    """One way of taking the quotes, set up once; `round(pushes)` times one
    round through it."""

    def __init__(self, front, reader, closing):
        self.front, self.reader, self._closing = front, reader, closing
        self.rates = []

    def round(self, pushes):
        data = round_bytes(self.front, pushes)
        start = time.perf_counter_ns()
        self.front.client.sendall(data)
        road.wait(self.reader.done, "the round's last push at its reader")
        self.rates.append(pushes / ((self.reader.done_at - start) / 1e9))

    def rate(self):
        return statistics.median(self.rates)

    def close(self):
        self._closing()
        self.front.stop()


def through_callbacks(spi):
    front = BareLevel1Front()
    api = qg.CVeloZephXMdApi.CreateZephXMdApi()
    api.RegisterSpi(spi)
    api.RegisterFront("tcp://127.0.0.1:%d" % front.port)
    api.Init()
    road.wait(spi.connected, "market-data connection")
    api.ReqUserLogin(qg.CVeloZephReqUserLoginField(), 1)
    road.wait(spi.logged_in, "market-data login answer")

    def closing():
        if hasattr(spi, "events"):
            spi.events.put(None)
        api.Release()
    return Through(front, spi.reader, closing)


def through_client(form, maxsize):
    front = BareLevel1Front()
    md = Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="bench")
    stream = md.stream(maxsize=maxsize)
    reader = Reader()

    def blocking():
        for quote in stream:
            reader.count += 1
            if quote.Volume == LAST_VOLUME:
                reader.last()

    def in_loop():
        async def read():
            async for quote in stream:
                reader.count += 1
                if quote.Volume == LAST_VOLUME:
                    reader.last()
        asyncio.run(read())
    thread = threading.Thread(target=blocking if form == "blocking" else in_loop, daemon=True)
    thread.start()

    def closing():
        md.close()
        thread.join(road.WAIT)
    through = Through(front, reader, closing)
    through.stream = stream
    return through


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pushes", type=int, default=50000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--json", action="store_true", help="the medians as one JSON object (bench/before_after.py)")
    opts = parser.parse_args(argv)
    pushes, rounds = opts.pushes, opts.rounds
    every = pushes * rounds + 1   # a queue that never drops in this run

    ways = {"bare": through_callbacks(bare_spi()), "bridge": through_callbacks(bridge_spi(MEMBERS)),
            "nine": through_callbacks(bridge_spi(EXAMPLE_MEMBERS)), "blocking": through_client("blocking", every),
            "async": through_client("async", every), "newest": through_client("blocking", None)}
    try:
        for _ in range(rounds):   # a round of each in turn: a load that comes and goes falls on all
            for way in ways.values():
                way.round(pushes)
    finally:
        for way in ways.values():
            way.close()
    rate = {name: way.rate() for name, way in ways.items()}
    blocking, awaited, newest = ways["blocking"], ways["async"], ways["newest"]
    if opts.json:
        print(json.dumps({"level-1 " + name: value for name, value in rate.items()}))
        return

    total = pushes * rounds
    print("client quotes: merged level-1 pushes per second to their reader, median of %d rounds of %d, "
          "the ways taking turns:" % (rounds, pushes))
    print("client quotes: (a) bare callback (counts only):                         %9.0f" % rate["bare"])
    print("client quotes: (b) hand-written bridge, whole record -> queue.Queue:     %9.0f" % rate["bridge"])
    print("client quotes: (c) hand-written bridge, nine members -> queue.Queue:     %9.0f" % rate["nine"])
    print("client quotes: (d) client, blocking iterator, every quote:              %9.0f  "
          "(%d of %d read, %d dropped, %d wake-ups)" % (rate["blocking"], blocking.reader.count, total,
                                                        blocking.stream.dropped, blocking.stream.wakeups))
    print("client quotes: (e) client, async iterator, every quote:                 %9.0f  "
          "(%d of %d read, %d dropped, %d wake-ups)" % (rate["async"], awaited.reader.count, total,
                                                        awaited.stream.dropped, awaited.stream.wakeups))
    print("client quotes: (f) client, blocking iterator, newest per code:          %9.0f  "
          "(%d read, %d replaced, %d wake-ups)" % (rate["newest"], newest.reader.count, newest.stream.replaced,
                                                   newest.stream.wakeups))
    print("client quotes: client / whole-record bridge: blocking %.2f, async %.2f; "
          "client / nine-member bridge: blocking %.2f, async %.2f"
          % (rate["blocking"] / rate["bridge"], rate["async"] / rate["bridge"],
             rate["blocking"] / rate["nine"], rate["async"] / rate["nine"]))


if __name__ == "__main__":
    main()
