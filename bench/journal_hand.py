"""What the handed-orders journal (zephgate.journal) costs a session, by the
size of the day it holds: for each size, a journal of the day (order states
and trades of as many orders, written by one process through the journal's
own writer) is used by another process as a session uses it: opened at
connect (`open()`), the login's look-ups (`begin(day)`), then hands of one
order state and one trade each (`add`, as the query after a login again
hands a fill), on the session's owner. Printed per size: the open's time
(and the time until the login has what it looks up), the owner's time for
one hand (median and slowest), a look-up's time (an order's state and a
trade, found and not found), and how far the process's resident memory grew
over what it held before the open.

Run with build/python and tests/ on PYTHONPATH (scripts/bench.sh does). No
pass or fail: it prints what it measured. A package of another version on
PYTHONPATH measures that version (one that reads the whole file at connect
too: its read is waited for before the login's `begin`).

    python3 bench/journal_hand.py [--sizes 1000,10000,100000,1000000] [--hands H] [--looks L]
"""
import argparse
import collections
import json
import logging
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

DAY, USER = "20240102", "user01"
State = collections.namedtuple("State", "OrderSysID OrderStatus OrderSubmitStatus VolumeTraded VolumeCanceled")
Trade = collections.namedtuple("Trade", "ExchangeID TradeID Direction OrderSysID")


def sys_id(n):
    return "X%011d" % n


def trade(n):
    return Trade("1", "T%011d" % n, "0", sys_id(n))


def opened(path):
    # The journal as a session's connect leaves it: opened, or (a version
    # that reads the file whole) read.
    from zephgate.journal import HandedJournal
    journal = HandedJournal(path, USER, logging.getLogger("bench"))
    if hasattr(journal, "open"):
        journal.open()
    else:
        journal.start()
    return journal


def write(path, orders):
    # A journal of the day with `orders` order states and trades.
    journal = opened(path)
    journal.begin(DAY)
    journal.add([State(sys_id(n), "4", "3", 100 * (1 + n % 10), 0) for n in range(orders)],
                [trade(n) for n in range(orders)])
    getattr(journal, "close", lambda: None)()


def resident_kb():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def child(path, orders, hands, looks):
    # A process of its own per size: its memory is the session's journal's.
    import zephgate.journal  # noqa: F401  (imported before the open is timed)
    before = resident_kb()
    began = time.perf_counter()
    journal = opened(path)
    open_seconds = time.perf_counter() - began
    while any(thread.name == "zephgate journal" for thread in threading.enumerate()):
        time.sleep(0.0005)
    states, trades = journal.begin(DAY)
    ready_seconds = time.perf_counter() - began
    hand_seconds = []
    for n in range(orders, orders + hands):
        state, fill = State(sys_id(n), "3", "3", 100, 0), trade(n)
        began = time.perf_counter()
        journal.add([state], [fill])
        hand_seconds.append(time.perf_counter() - began)
    found = [sys_id(n * max(1, orders // looks) % max(1, orders)) for n in range(looks)]
    missing = ["Y%011d" % n for n in range(looks)]
    look_seconds = {}
    for name, keys, look in [("state found", found, states.get), ("state not found", missing, states.get),
                             ("trade found", [tuple(trade(int(key[1:]))) for key in found], trades.__contains__),
                             ("trade not found", [tuple(trade(10 ** 10 + n)) for n in range(looks)],
                              trades.__contains__)]:   # (as the book asks: trade_key's plain tuples)
        began = time.perf_counter()
        results = list(map(look, keys))
        look_seconds[name] = (time.perf_counter() - began) / looks
        if orders and (name.endswith(" found") and not name.endswith("not found")) != all(results):
            raise SystemExit("%s: %d of %d" % (name, sum(map(bool, results)), looks))
    print(json.dumps({"open": open_seconds, "ready": ready_seconds, "hands": hand_seconds, "looks": look_seconds,
                      "grown_kb": resident_kb() - before}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1000,10000,100000,1000000", help="orders of the day, comma-separated")
    parser.add_argument("--hands", type=int, default=20, help="hands timed per size")
    parser.add_argument("--looks", type=int, default=2000, help="look-ups timed per kind and size")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--write", nargs=2, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        return child(options.child[0], int(options.child[1]), options.hands, options.looks)
    if options.write:
        return write(options.write[0], int(options.write[1]))
    from zephgate.journal import JOURNAL_NAME
    print("journal hand (%s)" % sys.version.split()[0])
    for orders in [int(size) for size in options.sizes.split(",")]:
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, JOURNAL_NAME)
            subprocess.run([sys.executable, __file__, "--write", path, str(orders)], check=True)
            done = subprocess.run([sys.executable, __file__, "--child", path, str(orders), "--hands",
                                   str(options.hands), "--looks", str(options.looks)],
                                  check=True, capture_output=True, text=True)
            run = json.loads(done.stdout)
            looks = run["looks"]
            print("  %8d orders: open %7.2f ms (looked up %8.2f ms after), hand %8.2f ms (slowest %8.2f), "
                  "look-up %5.1f / %5.1f us (state found / not), %5.1f / %5.1f us (trade), grown %7.1f MB"
                  % (orders, run["open"] * 1e3, run["ready"] * 1e3, statistics.median(run["hands"]) * 1e3,
                     max(run["hands"]) * 1e3, looks["state found"] * 1e6, looks["state not found"] * 1e6,
                     looks["trade found"] * 1e6, looks["trade not found"] * 1e6, run["grown_kb"] / 1024))


if __name__ == "__main__":
    main()
