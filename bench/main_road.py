"""The main road's speed from Python, in one run:

(a) the time from ReqOrderInsert in Python to the order's package arriving
    at a raw socket reader, beside a plain Python socket.send of the same
    bytes to the same reader (medians, and their ratio);
(b) order pushes per second delivered to a Python callback, beside a plain
    Python socket receive loop that cuts the same bytes into packages;
(c) the time from the front's send of one order push to the Python callback
    (median, 99th percentile, maximum), the pushes spaced so that the API's
    reactor goes idle in between, beside the same plain receive loop.

The reader is a bare front in this file: one thread over every socket that
stamps each receive, answers the flow subscriptions and the login, and
nothing else. Run with build/python and tests/ on PYTHONPATH (scripts/bench.sh
does). No pass or fail: it prints what it measured.

    python3 bench/main_road.py [--orders N] [--pushes N] [--rounds R] [--singles N]
"""
import argparse
import os
import struct
import selectors
import shutil
import socket
import statistics
import tempfile
import threading
import time

import ordergate as og
from front import ports, zeph
from front.exchange import ORDER, ORDER_INSERT, ORDER_PUSH, PRIVATE_FLOW
from front.orderentry import LOGIN_ANSWER, LOGIN_REQUEST, RSP_INFO, RSP_USER_LOGIN

WAIT = 10.0
LOGIN_FIELDS = [
    (RSP_USER_LOGIN.field_id, RSP_USER_LOGIN.pack(FrontID=1, SessionID=1, TradingDay="20240102",
                                                  UserID="bench")),
    (RSP_INFO.field_id, RSP_INFO.pack(ErrorID=0)),
]


def listen_claimed(port=0):
    """A socket listening on 127.0.0.1 at a port claimed as the test fronts
    claim theirs (tests/front/ports.py: no other live test's clients knock at
    it); port 0 lets the system choose. Its owner calls ports.renew(port) as
    it closes it."""
    sock = ports.bind_claimed(socket.socket, "127.0.0.1", port)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.listen(16)
    return sock


def listen_pair(attempts=20):
    """Two listening sockets on 127.0.0.1 ports P and P + 1 (the query front)."""
    for _ in range(attempts):
        first = listen_claimed()
        port = first.getsockname()[1]
        try:
            second = listen_claimed(port + 1)
        except (OSError, OverflowError):
            ports.renew(port)
            first.close()
            continue
        return first, second
    raise OSError("no free pair of ports P, P + 1")


class BareFront:
    """Accepts on P and P + 1; stamps every receive; answers {0, f, n} on flow 1
    with {0, 1, 0} and the login with a login answer."""

    def __init__(self):
        self.trading, self.query = listen_pair()
        self.port = self.trading.getsockname()[1]
        self.selector = selectors.DefaultSelector()
        for listener in (self.trading, self.query):
            self.selector.register(listener, selectors.EVENT_READ, None)
        self.order_stamp = 0
        self.order_arrived = threading.Event()
        self.order_bytes = None
        self.subscriptions = {}
        self.subscribed = threading.Event()
        self.client = None              # the API's trading connection
        self._running = True
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def stop(self):
        self._running = False
        self._thread.join(WAIT)
        for listener in (self.trading, self.query):
            ports.renew(listener.getsockname()[1])
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()

    def _loop(self):
        while self._running:
            for key, _ in self.selector.select(0.1):
                if key.data is None:
                    sock, _ = key.fileobj.accept()
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    self.selector.register(sock, selectors.EVENT_READ, zeph.StreamSplitter())
                    continue
                sock = key.fileobj
                try:
                    data = sock.recv(1 << 16)
                except OSError:
                    data = b""
                stamp = time.perf_counter_ns()
                if not data:
                    self.selector.unregister(sock)
                    sock.close()
                    continue
                for raw in key.data.feed(data):
                    self._package(sock, raw, stamp)

    def _package(self, sock, raw, stamp):
        head = zeph.Header.unpack(raw)
        if head.is_heartbeat:
            return
        if head.is_control:
            if head.flow == zeph.FLOW_DIALOGUE:
                sock.sendall(zeph.control_package(zeph.FLOW_DIALOGUE, 0))
            else:
                self.subscriptions[head.flow] = head.sequence_no
                self.subscribed.set()
            return
        message_id = zeph.NodeHeader.unpack(raw, zeph.HEADER_SIZE).tag
        if message_id == ORDER_INSERT:
            self.order_stamp = stamp
            if self.order_bytes is None:
                self.order_bytes = raw
            self.order_arrived.set()
        elif message_id == LOGIN_REQUEST:
            self.client = sock
            sock.sendall(zeph.encode_message(zeph.FLOW_DIALOGUE, 1, LOGIN_ANSWER, LOGIN_FIELDS))


class PlainReader:
    """The reference: one Python thread on a loopback socket that receives,
    cuts the stream into packages by their headers and stamps the arrival of
    the last package it was told to wait for."""

    def __init__(self):
        listener = socket.create_server(("127.0.0.1", 0))
        self.sender = socket.create_connection(listener.getsockname())
        self.sender.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.receiver, _ = listener.accept()
        listener.close()
        self.count, self.target, self.done_at = 0, 0, 0
        self.done = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        pending = b""
        while True:
            data = self.receiver.recv(1 << 16)
            if not data:
                return
            pending += data
            offset = 0
            while len(pending) - offset >= zeph.HEADER_SIZE:
                size = zeph.HEADER_SIZE + struct.unpack_from("<H", pending, offset)[0]
                if len(pending) - offset < size:
                    break
                offset += size
                self.count += 1
                if self.count == self.target:
                    self.done_at = time.perf_counter_ns()
                    self.done.set()
            pending = pending[offset:]

    def close(self):
        self.sender.close()
        self._thread.join(WAIT)
        self.receiver.close()


def counting_spi(base, pushed):
    """A callback class of `base` that notes the connection and the login answer,
    and counts the calls of the push method named `pushed`: the call that
    reaches `target` stamps `done_at` and sets `done`."""

    def __init__(self):
        base.__init__(self)
        self.connected, self.logged_in, self.done = threading.Event(), threading.Event(), threading.Event()
        self.count, self.target, self.done_at = 0, 0, 0

    def on_push(self, *_):
        self.count += 1
        if self.count == self.target:
            self.done_at = time.perf_counter_ns()
            self.done.set()

    return type("Counting" + base.__name__, (base,), {
        "__init__": __init__,
        "OnFrontConnected": lambda self: self.connected.set(),
        "OnRspUserLogin": lambda self, login, info, request_id: self.logged_in.set(),
        pushed: on_push,
    })


Counter = counting_spi(og.CVeloZephTraderSpi, "OnRtnOrder")


def wait(event, what):
    if not event.wait(WAIT):
        raise SystemExit("no %s within %.0f s" % (what, WAIT))
    event.clear()


def order_latency(api, front, orders):
    """Median microseconds from the call to the reader's receive, for the API and a plain send."""
    order = og.CVeloZephInputOrderField()
    order.ExchangeID, order.InvestorID, order.SecurityID = og.cvar.VELO_ZEPH_EXD_SSE, "bench", "600000"
    order.Direction, order.LimitPrice, order.VolumeTotalOriginal = og.cvar.VELO_ZEPH_D_Buy, 10.5, 100
    if api.ReqOrderInsert(order, 0) != 0:
        raise SystemExit("ReqOrderInsert refused")
    wait(front.order_arrived, "order at the reader")
    plain = socket.create_connection(("127.0.0.1", front.port))
    plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    same_bytes = front.order_bytes
    through_api, through_socket = [], []
    try:
        for i in range(1, orders + 1):
            start = time.perf_counter_ns()
            api.ReqOrderInsert(order, i)
            wait(front.order_arrived, "order at the reader")
            through_api.append(front.order_stamp - start)
            start = time.perf_counter_ns()
            plain.send(same_bytes)
            wait(front.order_arrived, "plain package at the reader")
            through_socket.append(front.order_stamp - start)
    finally:
        plain.close()
    warm = orders // 10
    return (statistics.median(through_api[warm:]) / 1000, statistics.median(through_socket[warm:]) / 1000)


ORDER_PUSH_BODY = zeph.encode_body(ORDER_PUSH, [(ORDER.field_id, ORDER.pack(
    ExchangeID=b"1", InvestorID="bench", SecurityID="600000", OrderSysID="00000001",
    OrderStatus=b"2", LimitPrice=10.5, VolumeTotalOriginal=100))])


class PushSender:
    """Numbers the order pushes of the private flow on from the subscription."""

    def __init__(self, front):
        wait(front.subscribed, "subscription to the private flow")
        self.front = front
        self.seq = front.subscriptions.get(PRIVATE_FLOW, 0)

    def packages(self, count):
        data = b"".join(zeph.encode_package(PRIVATE_FLOW, self.seq + 1 + k, ORDER_PUSH_BODY) for k in range(count))
        self.seq += count
        return data


def timed_send(sock, data, sink):
    """Sends data; the time from the send to the sink's last awaited package, in ns."""
    start = time.perf_counter_ns()
    sock.sendall(data)
    wait(sink.done, "every package at its receiver")
    return sink.done_at - start


def push_rate(sender, counter, plain, pushes, rounds):
    """Median pushes per second from the first byte sent to the last callback, and
    the same for the plain receive loop fed the same bytes."""
    through_api, through_socket = [], []
    for _ in range(rounds):
        data = sender.packages(pushes)
        counter.target = counter.count + pushes
        through_api.append(pushes / (timed_send(sender.front.client, data, counter) / 1e9))
        plain.target = plain.count + pushes
        through_socket.append(pushes / (timed_send(plain.sender, data, plain) / 1e9))
    return statistics.median(through_api), statistics.median(through_socket)


def push_latency(sender, counter, plain, singles, gap_s=0.003):
    """Microseconds from the send of one push to its callback (and to the plain
    loop's receive), each push sent alone after a pause of gap_s."""
    through_api, through_socket = [], []
    for _ in range(singles):
        data = sender.packages(1)
        time.sleep(gap_s)
        counter.target = counter.count + 1
        through_api.append(timed_send(sender.front.client, data, counter) / 1000)
        time.sleep(gap_s)
        plain.target = plain.count + 1
        through_socket.append(timed_send(plain.sender, data, plain) / 1000)
    return through_api, through_socket


def spread(samples):
    ordered = sorted(samples)
    return (statistics.median(ordered), ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))], ordered[-1])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--orders", type=int, default=2000)
    parser.add_argument("--pushes", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--singles", type=int, default=1000)
    opts = parser.parse_args(argv)

    front = BareFront()
    folder = tempfile.mkdtemp(prefix="main-road-bench-")
    api = og.CVeloZephTraderApi.CreateZephTraderApi(os.path.join(folder, ""))
    counter = Counter()
    plain = PlainReader()
    try:
        api.RegisterSpi(counter)
        api.RegisterFront("tcp://127.0.0.1:%d" % front.port)
        api.SubscribePrivateTopic(og.VELO_TERT_RESTART)
        api.Init()
        wait(counter.connected, "connection")
        login = og.CVeloZephReqUserLoginField()
        login.LogInAccount, login.Password = "bench", "bench"
        api.ReqUserLogin(login, 1)
        wait(counter.logged_in, "login answer")

        api_us, socket_us = order_latency(api, front, opts.orders)
        print("main road: ReqOrderInsert to a raw socket reader, median of %d: %.1f us" % (opts.orders, api_us))
        print("main road: socket.send of the same bytes to the same reader, median of %d: %.1f us"
              % (opts.orders, socket_us))
        print("main road: ratio ReqOrderInsert / socket.send: %.2f" % (api_us / socket_us))
        sender = PushSender(front)
        rate, plain_rate = push_rate(sender, counter, plain, opts.pushes, opts.rounds)
        print("main road: order pushes delivered to a Python callback, median of %d rounds of %d: %.0f per second"
              % (opts.rounds, opts.pushes, rate))
        print("main road: the same packages cut by a plain Python socket receive loop: %.0f per second" % plain_rate)
        through_api, through_socket = push_latency(sender, counter, plain, opts.singles)
        print("main road: one push from the front's send to the Python callback, %d pushes: "
              "median %.1f us, p99 %.1f us, max %.1f us" % ((opts.singles,) + spread(through_api)))
        print("main road: the same push to a plain Python socket receive loop: "
              "median %.1f us, p99 %.1f us, max %.1f us" % spread(through_socket))
    finally:
        plain.close()
        api.Release()
        front.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
