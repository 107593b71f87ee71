"""A run by hand, not part of the test command (a minute or two): a
program's inserts stalled at a random moment each while the scripted
exchange's fronts are killed and brought back, then every handle judged
against the exchange's own record.

Each insert arms a SIGALRM a random 0-200 us ahead (mostly inside the
client's own part of the insert); its handler stalls the program's thread
for a random 0.2-1.5 s wherever the insert then stands (as a
loaded machine, a long signal handler or a stopped process would), while a
thread kills the fronts and brings them back, over and over. Once the fronts
stay up and the session has caught up, every handle the program holds (from
insert_order, or from its exception's `order`) is checked in full:

- an order the exchange has: the handle is not done while the order rests,
  has no error, carries the exchange's number, status and traded volume, and
  a cancel of it is sent and cancels it at the exchange;
- an order the exchange never had: the handle is done, with its error, and
  wait() raises it.

    PYTHONPATH=build/python:tests:tests/python python3 tests/python/stall_run.py [INSERTS] [SEED]

It prints one line per wrong handle and a summary; its status is 1 when a
handle is wrong.
"""
import random
import signal
import sys
import tempfile
import threading
import time

from front.exchange import OST_ALL_CANCELED, OST_ALL_TRADED, OST_PART_CANCELED, Exchange
from restart_run import settle
from zephgate.client import ClientError
from zephgate.orderbook import OrderConnectionLost, OrderRejected, OrderTimeout
from zephgate.trader import Direction, Trader

SETTINGS = dict(user="user01", password="pw", timeout=2.0, connect_timeout=15.0)
OVER = (OST_ALL_TRADED, OST_PART_CANCELED, OST_ALL_CANCELED)


def restarts(exchange, trader, stop):
    """The fronts killed and brought back until `stop`, each time once the
    session has seen the drop and, after it, logged in again."""
    while not stop.is_set():
        time.sleep(random.uniform(0.05, 0.3))
        exchange.die()
        deadline = time.monotonic() + 10
        while trader.logged_in and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(random.uniform(0.0, 0.1))
        exchange.revive()
        deadline = time.monotonic() + 15
        while not trader.logged_in and time.monotonic() < deadline:
            time.sleep(0.005)


def judged(trader, exchange, handle):
    """What is wrong with a handle against the exchange's record ([] when nothing)."""
    # By the exchange's number once the handle has one: an insert the API sent
    # again on the next connection is the exchange's under that session's key.
    at_exchange = [order for order in exchange.orders.values()
                   if (order["OrderSysID"].decode() == handle.sys_id if handle.sys_id else
                       (order["FrontID"], order["SessionID"], order["OrderRef"]) == handle.key)]
    wrong = []
    if not at_exchange:
        if not handle.done or handle.error is None:
            wrong.append("the exchange never had it, yet done %s, error %r" % (handle.done, handle.error))
        try:
            handle.wait(timeout=0)
            wrong.append("wait() returned for an order the exchange never had")
        except BaseException as error:   # noqa: B036 (any exception is what it raises)
            if error is not handle.error and type(error) is not type(handle.error):
                wrong.append("wait() raised %r, its error is %r" % (error, handle.error))
        return wrong
    order = at_exchange[0]
    rests = order["OrderStatus"] not in OVER
    if handle.error is not None:
        wrong.append("error %r for an order the exchange has" % handle.error)
    if handle.done == rests:
        wrong.append("done %s while the exchange's status is %r" % (handle.done, order["OrderStatus"]))
    if handle.sys_id != order["OrderSysID"].decode():
        wrong.append("number %r, the exchange's %r" % (handle.sys_id, order["OrderSysID"]))
    if handle.traded != order["VolumeTraded"]:
        wrong.append("traded %d, the exchange's %d" % (handle.traded, order["VolumeTraded"]))
    if rests:
        try:
            trader.cancel_order(handle)
            handle.wait("done", timeout=10)
        except (ClientError, TimeoutError) as error:
            wrong.append("its cancel failed: %r" % error)
        if exchange.orders[order["OrderSysID"]]["OrderStatus"] not in OVER:
            wrong.append("still resting at the exchange after its cancel")
    return wrong


def main():
    inserts = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    random.seed(seed)
    stalls = random.Random(seed + 1)

    def stall(*_):
        time.sleep(stalls.uniform(0.2, 1.5))
    previous = signal.signal(signal.SIGALRM, stall)
    handles, outcomes = [], {}
    with Exchange(fill=0.3) as exchange, tempfile.TemporaryDirectory() as folder:
        trader = Trader.connect(exchange.address, flow_path=folder + "/", **SETTINGS)
        stop = threading.Event()
        restarter = threading.Thread(target=restarts, args=(exchange, trader, stop))
        restarter.start()
        try:
            while len(handles) < inserts:
                signal.setitimer(signal.ITIMER_REAL, stalls.uniform(1e-6, 0.0002))
                try:
                    handles.append(trader.insert_order("600000", 100, 10.5, Direction.Buy, timeout=1.0))
                    outcome = "answered"
                except (OrderTimeout, OrderConnectionLost, OrderRejected) as error:
                    handles.append(error.order)
                    outcome = type(error).__name__
                except ClientError as error:   # refused before anything went out (not logged in, ...)
                    outcome = type(error).__name__
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                deadline = time.monotonic() + 15
                while not trader.logged_in and time.monotonic() < deadline:   # the next one sent, not refused
                    time.sleep(0.001)
        finally:
            stop.set()
            restarter.join()
            signal.signal(signal.SIGALRM, previous)
        exchange.revive()
        last = settle(exchange, trader)
        wrong = 0
        for handle in handles:
            for problem in judged(trader, exchange, handle):
                wrong += 1
                print("WRONG %r (key %s): %s" % (handle, handle.key, problem))
        keys, numbers = {handle.key for handle in handles}, {handle.sys_id for handle in handles}
        strays = [order for order in exchange.orders.values()
                  if order["OrderSysID"].decode() not in numbers and
                  (order["FrontID"], order["SessionID"], order["OrderRef"]) not in keys]
        for order in strays:
            wrong += 1
            print("WRONG: the exchange's order %r (front %d, session %d, ref %d) has no handle of the program's"
                  % (order["OrderSysID"], order["FrontID"], order["SessionID"], order["OrderRef"]))
        trader.close()
        print("%d inserts sent (%s); %d handles, the exchange has %d orders; last catch-up: %s; %d wrong"
              % (len(handles), ", ".join("%s %d" % item for item in sorted(outcomes.items())), len(handles),
                 len(exchange.orders), last, wrong), flush=True)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
