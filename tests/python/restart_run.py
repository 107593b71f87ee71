"""A run by hand, not part of the test command (it takes about a minute per
form): a trader sends orders without pause while the scripted exchange's
fronts are killed and brought back CYCLES times; at the end it prints how many
handles the session keeps in `trader.orders`, how many of them have no order
number (orders the exchange never had), and how many orders the exchange
received.

    PYTHONPATH=build/python:tests:tests/python python3 tests/python/restart_run.py [blocking|asyncio] [CYCLES]
"""
import asyncio
import sys
import tempfile
import threading
import time

from front.exchange import Exchange
from zephgate.client import ClientError
from zephgate.trader import Trader

LIVE = 0.1      # seconds the fronts stay up in each cycle
DEAD = 0.05     # seconds they stay down
SETTINGS = dict(user="user01", password="pw", timeout=2.0, connect_timeout=10.0)


def back_in(trader):
    """Waits (at most 15 s) until the session has logged in again."""
    deadline = time.monotonic() + 15
    while not trader.logged_in and time.monotonic() < deadline:
        time.sleep(0.005)


def cycle(exchange, trader, cycles):
    for _ in range(cycles):
        time.sleep(LIVE)        # orders go meanwhile
        exchange.die()
        deadline = time.monotonic() + 15
        while trader.logged_in and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(DEAD)
        exchange.revive()
        back_in(trader)


def settle(exchange, trader):
    """Lets the last answers and returns come: until nothing changes for a second."""
    seen, still = None, time.monotonic()
    while time.monotonic() - still < 1.0:
        now = (len(trader.orders), len(exchange.orders), sum(1 for o in trader.orders if o.sys_id))
        if now != seen:
            seen, still = now, time.monotonic()
        time.sleep(0.05)


def report(form, exchange, trader):
    settle(exchange, trader)
    handles = trader.orders
    unnumbered = sum(1 for handle in handles if not handle.sys_id)
    print("%s: trader.orders %d handles (%d without an order number), the exchange received %d orders"
          % (form, len(handles), unnumbered, len(exchange.orders)), flush=True)


def blocking(exchange, folder, cycles):
    trader = Trader.connect(exchange.address, flow_path=folder, **SETTINGS)
    stop = threading.Event()

    def send():
        while not stop.is_set():
            try:
                trader.insert_order("600000", 100, 10.5)
            except (ClientError, TimeoutError):
                time.sleep(0.001)
    sender = threading.Thread(target=send)
    sender.start()
    try:
        cycle(exchange, trader, cycles)
    finally:
        stop.set()
        sender.join()
    report("blocking", exchange, trader)
    trader.close()


def asyncio_form(exchange, folder, cycles):
    async def run():
        trader = await Trader.connect_async(exchange.address, flow_path=folder, **SETTINGS)
        stop = asyncio.Event()

        async def send():
            while not stop.is_set():
                try:
                    await trader.insert_order_async("600000", 100, 10.5)
                except (ClientError, TimeoutError):
                    await asyncio.sleep(0.001)
        sender = asyncio.ensure_future(send())
        await asyncio.get_running_loop().run_in_executor(None, cycle, exchange, trader, cycles)
        stop.set()
        await sender
        await asyncio.get_running_loop().run_in_executor(None, report, "asyncio", exchange, trader)
        await trader.close_async()
    asyncio.run(run())


def main():
    form = sys.argv[1] if len(sys.argv) > 1 else "blocking"
    cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    with Exchange(fill=0.5) as exchange, tempfile.TemporaryDirectory() as folder:
        (blocking if form == "blocking" else asyncio_form)(exchange, folder + "/", cycles)


if __name__ == "__main__":
    main()
