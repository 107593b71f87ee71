"""A run by hand, not part of the test command (it takes about a minute per
form): a trader sends orders without pause through every door (insert_order,
order_insert with the order's members, order_insert with a structure of the
program's own) while the scripted exchange's fronts are killed and brought
back CYCLES times; while they are down the exchange fills part of a resting
order (a fill while the session is away). A reader keeps a position from
`trade_returns`. At the end it prints the session's book (`trader.orders`)
against the exchange's orders, and the trades handed over on
`trade_returns` against the exchange's trades.

    PYTHONPATH=build/python:tests:tests/python python3 tests/python/restart_run.py [blocking|asyncio] [CYCLES] [LIVE] [TASKS]

(LIVE: seconds the fronts stay up in each cycle, 0.1 by default; TASKS: the
asyncio form's senders at once, each through the doors in turn, 1 by default.)
"""
import asyncio
import collections
import itertools
import sys
import tempfile
import threading
import time

import ordergate
from front.exchange import Exchange
from zephgate.client import ClientError
from zephgate.streams import StreamClosed
from zephgate.trader import Direction, ExchangeID, OrderPriceType, TimeCondition, Trader, VolumeCondition

LIVE = 0.1      # seconds the fronts stay up in each cycle
DEAD = 0.05     # seconds they stay down
TASKS = 1       # the asyncio form's senders
AWAY_FILL = 10  # shares of a resting order filled while the fronts are down
SETTINGS = dict(user="user01", password="pw", timeout=2.0, connect_timeout=10.0)
MEMBERS = dict(ExchangeID=ExchangeID.SSE, SecurityID="600036", Direction=Direction.Buy, LimitPrice=20.0,
               VolumeTotalOriginal=100, OrderPriceType=OrderPriceType.LimitPrice, TimeCondition=TimeCondition.GFD,
               VolumeCondition=VolumeCondition.AV)


def structure():
    made = ordergate.CVeloZephInputOrderField()
    for name, value in dict(MEMBERS, SecurityID="600016", InvestorID="user01").items():
        setattr(made, name, value)
    return made


# Each door: (name, the call's arguments); the same structure goes out again and again.
MINE = structure()
DOORS = [("insert_order", ("600000", 100, 10.5, Direction.Buy), {}), ("order_insert", (), MEMBERS),
         ("order_insert", (MINE,), {})]


def back_in(trader):
    """Waits (at most 15 s) until the session has logged in again."""
    deadline = time.monotonic() + 15
    while not trader.logged_in and time.monotonic() < deadline:
        time.sleep(0.005)


def fill_one_resting(exchange):
    with exchange.lock:
        for sys_id, order in exchange.orders.items():
            if order["OrderStatus"] in (b"2", b"3") and \
                    order["VolumeTotalOriginal"] - order["VolumeTraded"] >= AWAY_FILL:
                exchange.trade(sys_id, AWAY_FILL)
                return


def cycle(exchange, trader, cycles):
    for _ in range(cycles):
        time.sleep(LIVE)        # orders go meanwhile
        exchange.die()
        deadline = time.monotonic() + 15
        while trader.logged_in and time.monotonic() < deadline:
            time.sleep(0.001)
        fill_one_resting(exchange)
        time.sleep(DEAD)
        exchange.revive()
        back_in(trader)


class Position:
    """What a program keeps from trade_returns."""

    def __init__(self, trader):
        self.volume, self.seen = 0, collections.Counter()
        self.thread = threading.Thread(target=self.read, args=(trader,))
        self.thread.start()

    def read(self, trader):
        while True:
            try:
                trade = trader.trade_returns.get(timeout=0.1)
            except TimeoutError:
                continue
            except StreamClosed:
                return
            self.volume += trade.Volume
            self.seen[trade.TradeID] += 1


def settle(exchange, trader):
    """Lets the last answers and returns come: until the last login's query of
    the day has been merged (at most 60 s) and then nothing changes for a
    second. The last of the catch-up's events seen."""
    last, deadline = None, time.monotonic() + 60
    while last != "caught_up" and time.monotonic() < deadline:
        kinds = [e.kind for e in trader.events.drain() if e.kind in ("logged_in", "caught_up", "catch_up_failed")]
        last = kinds[-1] if kinds else last
        time.sleep(0.05)
    seen, still = None, time.monotonic()
    while time.monotonic() - still < 1.0:
        now = (len(trader.orders), len(exchange.orders), sum(1 for o in trader.orders if o.sys_id),
               len(trader.trades))
        if now != seen:
            seen, still = now, time.monotonic()
        time.sleep(0.05)
    return last


def report(form, exchange, trader, position, sent):
    handles = trader.orders
    numbers = collections.Counter(handle.sys_id for handle in handles if handle.sys_id)
    at_exchange = {sys_id.decode(): order for sys_id, order in exchange.orders.items()}
    without = [sys_id for sys_id in at_exchange if trader.order(sys_id) is None]
    wrong = sum(1 for handle in handles if handle.sys_id and handle.sys_id in at_exchange and
                handle.traded != at_exchange[handle.sys_id]["VolumeTraded"])
    print("%s: %d orders sent (%s); the exchange has %d orders, %d trades of %d shares" % (
        form, sum(sent.values()), ", ".join("%s %d" % item for item in sent.items()), len(at_exchange),
        len(exchange.trades), sum(t["Volume"] for t in exchange.trades)))
    print("  trader.orders: %d handles, %d without an order number, %d numbers on two handles or more, "
          "%d exchange orders without a handle, %d handles whose traded differs from the exchange's"
          % (len(handles), sum(1 for h in handles if not h.sys_id), sum(1 for n in numbers.values() if n > 1),
             len(without), wrong))
    trade_ids = {t["TradeID"].decode() for t in exchange.trades}
    print("  trade_returns: %d trades of %d shares (%d handed twice or more, %d of the exchange's never); "
          "trader.trades %d" % (sum(position.seen.values()), position.volume,
                                sum(1 for n in position.seen.values() if n > 1),
                                len(trade_ids - set(position.seen)), len(trader.trades)), flush=True)


def blocking(exchange, folder, cycles):
    trader = Trader.connect(exchange.address, flow_path=folder, **SETTINGS)
    position = Position(trader)
    stop = threading.Event()
    sent = collections.Counter()

    def send():
        for name, args, kwargs in itertools.cycle(DOORS):
            if stop.is_set():
                return
            try:
                getattr(trader, name)(*args, **kwargs)
                sent[name + ("(structure)" if args and name == "order_insert" else "")] += 1
            except (ClientError, TimeoutError):
                time.sleep(0.001)
    sender = threading.Thread(target=send)
    sender.start()
    try:
        cycle(exchange, trader, cycles)
    finally:
        stop.set()
        sender.join()
    settle(exchange, trader)
    trader.close()
    position.thread.join()
    report("blocking", exchange, trader, position, sent)


def asyncio_form(exchange, folder, cycles):
    async def run():
        trader = await Trader.connect_async(exchange.address, flow_path=folder, **SETTINGS)
        position = Position(trader)
        stop = asyncio.Event()
        sent = collections.Counter()

        async def send():
            for name, args, kwargs in itertools.cycle(DOORS):
                if stop.is_set():
                    return
                try:
                    await getattr(trader, name + "_async")(*args, **kwargs)
                    sent[name + ("(structure)" if args and name == "order_insert" else "")] += 1
                except (ClientError, TimeoutError):
                    await asyncio.sleep(0.001)
        senders = [asyncio.ensure_future(send()) for _ in range(TASKS)]
        await asyncio.get_running_loop().run_in_executor(None, cycle, exchange, trader, cycles)
        stop.set()
        await asyncio.gather(*senders)
        await asyncio.get_running_loop().run_in_executor(None, settle, exchange, trader)
        await trader.close_async()
        position.thread.join()
        report("asyncio", exchange, trader, position, sent)
    asyncio.run(run())


def main():
    form = sys.argv[1] if len(sys.argv) > 1 else "blocking"
    cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    global LIVE, TASKS
    LIVE = float(sys.argv[3]) if len(sys.argv) > 3 else LIVE
    TASKS = int(sys.argv[4]) if len(sys.argv) > 4 else TASKS
    with Exchange(fill=0.5) as exchange, tempfile.TemporaryDirectory() as folder:
        (blocking if form == "blocking" else asyncio_form)(exchange, folder + "/", cycles)


if __name__ == "__main__":
    main()
