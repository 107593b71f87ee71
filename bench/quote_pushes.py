"""Level-1 market-data pushes per second delivered to a Python callback, beside
the order-entry push rate measured the same way in the same run.

Each market-data push is one package of a security's base field and its last
trade (the API merges it into the security's snapshot and hands the whole
record to OnRtnMarketData); the pushes go round 100 securities. Both rates run
from the first byte the bare front sends to the callback of the last push, a
round at a time (median of the rounds), beside a plain Python socket receive
loop that cuts the same bytes into packages. The order-entry side is
bench/main_road.py's. Run with build/python and tests/ on PYTHONPATH
(scripts/bench.sh does). No pass or fail: it prints what it measured.

    python3 bench/quote_pushes.py [--pushes N] [--rounds R]
"""
import argparse
import os
import selectors
import shutil
import socket
import statistics
import tempfile
import threading
import time

import main_road as road
import ordergate as og
import quotegate as qg
from front import ports, zeph
from front.level1 import (LOGIN_ANSWER, LOGIN_REQUEST, MARKET_DATA_BASE as BASE,
                          MARKET_DATA_LAST_MATCH as LAST_MATCH, MARKET_DATA_PUSH, RSP_INFO, RSP_USER_LOGIN)

PUSH_BODIES = [zeph.encode_body(MARKET_DATA_PUSH, [
    (BASE.field_id, BASE.pack(ExchangeID=b"1", SecurityID="%06d" % (600000 + k), SecurityName="BENCH")),
    (LAST_MATCH.field_id, LAST_MATCH.pack(LastPrice=10.0 + k / 100, Volume=100 * k, TradingCount=k))])
    for k in range(100)]


class BareLevel1Front:
    """Accepts one market-data client; answers its {0, 1, n} with {0, 1, 0} and
    its login with a login answer; then sends what it is given on flow 1."""

    def __init__(self):
        self.listener = road.listen_claimed()
        self.port = self.listener.getsockname()[1]
        self.client = None
        self.seq = 0
        self.logged_in = threading.Event()
        self._running = True
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def stop(self):
        self._running = False
        self._thread.join(road.WAIT)
        ports.renew(self.port)
        self.listener.close()
        if self.client:
            self.client.close()

    def _loop(self):
        selector = selectors.DefaultSelector()
        selector.register(self.listener, selectors.EVENT_READ, None)
        while self._running:
            for key, _ in selector.select(0.1):
                if key.data is None:
                    sock, _ = self.listener.accept()
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    selector.register(sock, selectors.EVENT_READ, zeph.StreamSplitter())
                    continue
                try:
                    data = key.fileobj.recv(1 << 16)
                except OSError:
                    data = b""
                if not data:
                    selector.unregister(key.fileobj)
                    continue
                for raw in key.data.feed(data):
                    self._package(key.fileobj, raw)
        selector.close()

    def _package(self, sock, raw):
        head = zeph.Header.unpack(raw)
        if head.is_heartbeat:
            return
        if head.is_control:
            sock.sendall(zeph.control_package(zeph.FLOW_DIALOGUE, 0))
            return
        if zeph.NodeHeader.unpack(raw, zeph.HEADER_SIZE).tag == LOGIN_REQUEST:
            self.client = sock
            self.seq += 1
            fields = zeph.decode_body(zeph.decode_package(raw).body).fields
            request = fields[0][1] if fields else b""   # the login record leads with its request id
            request_id = int.from_bytes(request[:4], "little", signed=True) if len(request) >= 4 else 0
            sock.sendall(zeph.encode_message(zeph.FLOW_DIALOGUE, self.seq, LOGIN_ANSWER, [
                (RSP_USER_LOGIN.field_id, RSP_USER_LOGIN.pack(UserRequestID=request_id, TradingDay="20240102",
                                                              UserID="bench")),
                (RSP_INFO.field_id, RSP_INFO.pack(ErrorID=0))]))
            self.logged_in.set()

    def packages(self, count):
        data = b"".join(zeph.encode_package(zeph.FLOW_DIALOGUE, self.seq + 1 + k, PUSH_BODIES[k % 100])
                        for k in range(count))
        self.seq += count
        return data


QuoteCounter = road.counting_spi(qg.CVeloZephXMdSpi, "OnRtnMarketData")


def quote_rate(front, counter, plain, pushes, rounds):
    """Median pushes per second through the API and through the plain receive loop."""
    through_api, through_socket = [], []
    for _ in range(rounds):
        data = front.packages(pushes)
        counter.target = counter.count + pushes
        through_api.append(pushes / (road.timed_send(front.client, data, counter) / 1e9))
        plain.target = plain.count + pushes
        through_socket.append(pushes / (road.timed_send(plain.sender, data, plain) / 1e9))
    return statistics.median(through_api), statistics.median(through_socket)


def order_push_rate(pushes, rounds):
    """The order-entry pushes, as bench/main_road.py measures them."""
    front = road.BareFront()
    folder = tempfile.mkdtemp(prefix="quote-bench-")
    api = og.CVeloZephTraderApi.CreateZephTraderApi(os.path.join(folder, ""))
    counter, plain = road.Counter(), road.PlainReader()
    try:
        api.RegisterSpi(counter)
        api.RegisterFront("tcp://127.0.0.1:%d" % front.port)
        api.SubscribePrivateTopic(og.VELO_TERT_RESTART)
        api.Init()
        road.wait(counter.connected, "order-entry connection")
        api.ReqUserLogin(og.CVeloZephReqUserLoginField(), 1)
        road.wait(counter.logged_in, "order-entry login answer")
        return road.push_rate(road.PushSender(front), counter, plain, pushes, rounds)
    finally:
        plain.close()
        api.Release()
        front.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pushes", type=int, default=50000)
    parser.add_argument("--rounds", type=int, default=5)
    opts = parser.parse_args(argv)

    front = BareLevel1Front()
    api = qg.CVeloZephXMdApi.CreateZephXMdApi()
    counter, plain = QuoteCounter(), road.PlainReader()
    try:
        api.RegisterSpi(counter)
        api.RegisterFront("tcp://127.0.0.1:%d" % front.port)
        api.Init()
        road.wait(counter.connected, "market-data connection")
        if api.ReqUserLogin(qg.CVeloZephReqUserLoginField(), 1) != 0:
            raise SystemExit("ReqUserLogin refused")
        road.wait(counter.logged_in, "market-data login answer")
        rate, plain_rate = quote_rate(front, counter, plain, opts.pushes, opts.rounds)
    finally:
        plain.close()
        api.Release()
        front.stop()
    order_rate, order_plain_rate = order_push_rate(opts.pushes, opts.rounds)
    print("quotes: market-data pushes (merged) delivered to a Python callback, median of %d rounds of %d: "
          "%.0f per second" % (opts.rounds, opts.pushes, rate))
    print("quotes: the same packages cut by a plain Python socket receive loop: %.0f per second" % plain_rate)
    print("quotes: order pushes delivered to a Python callback in the same run: %.0f per second" % order_rate)
    print("quotes: the order pushes cut by the plain receive loop: %.0f per second" % order_plain_rate)


if __name__ == "__main__":
    main()
