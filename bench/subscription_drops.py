"""The time a level-1 session (zephgate.quotes) takes over a dropped
connection while one subscription of many codes waits for its answers, by
the number of codes in flight:

- handled: from the front's reset of the connection to the end of the
  session's handling of the drop on the API's thread (its handler of
  OnFrontDisconnected has returned: the thread is free again for quotes,
  answers and the reconnection);
- of which in the handler: the time the API's thread spent in that handler;
- call ended: from the reset to the moment the program's subscribe raised
  ConnectionLost (the subscription's own clean-up on the program's thread
  included).

Each round is a fresh front (tests/front, which leaves every subscription
unanswered) and a fresh session; the subscription of N codes is sent and
read by the front whole before the reset. Median of the rounds. Run with
build/python and tests/ on PYTHONPATH (scripts/bench.sh does). No pass or
fail: it prints what it measured (--json: the medians as one JSON object,
for bench/before_after.py).

    python3 bench/subscription_drops.py [--codes 1000,2000,4000,8000,10000] [--rounds R]
"""
import argparse
import json
import statistics
import threading
import time

from front.level1 import CODE_LIST_REQUESTS, Level1Front
from zephgate.client import ConnectionLost
from zephgate.quotes import Quotes

WAIT = 120.0            # seconds for any one step (the start code took seconds per drop)
SUBSCRIBE = CODE_LIST_REQUESTS[0]


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit("no %s within %.0f s" % (what, WAIT))
        time.sleep(0.001)


def one_drop(count):
    """(handled, in the handler, call ended) in seconds for one drop with
    `count` codes in flight."""
    with Level1Front() as front:
        front.codes.way = lambda conn, message_id, exchange, code: "silent" if message_id == SUBSCRIBE else "answer"
        md = Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="bench", timeout=WAIT, connect_timeout=WAIT)
        try:
            stamps = {}
            handler = md._disconnected

            def disconnected(reason):
                stamps["entered"] = time.perf_counter()
                try:
                    handler(reason)
                finally:
                    stamps["left"] = time.perf_counter()
            md._disconnected = disconnected

            def subscribe():
                try:
                    md.subscribe([str(100000 + index) for index in range(count)], "1")
                except ConnectionLost:
                    stamps["raised"] = time.perf_counter()
            subscriber = threading.Thread(target=subscribe)
            subscriber.start()
            conn = front.connections[0]
            wait_for(lambda: len(front.codes.held(conn)) == count, "subscription of %d codes at the front" % count)
            start = time.perf_counter()
            conn.close(reset=True)
            subscriber.join(WAIT)
            wait_for(lambda: "left" in stamps and "raised" in stamps, "drop handled")
            return stamps["left"] - start, stamps["left"] - stamps["entered"], stamps["raised"] - start
        finally:
            md.close(timeout=0)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--codes", default="1000,2000,4000,8000,10000",
                        help="the numbers of codes in flight, comma-separated")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json", action="store_true", help="the medians as one JSON object (bench/before_after.py)")
    opts = parser.parse_args(argv)
    sizes = [int(size) for size in opts.codes.split(",")]
    figures = {}
    for count in sizes:
        rounds = [one_drop(count) for _ in range(opts.rounds)]
        figures[count] = [statistics.median(values) * 1000 for values in zip(*rounds)]
    if opts.json:
        print(json.dumps({"drop of %d codes: %s ms" % (count, name): value for count, values in figures.items()
                          for name, value in zip(("handled", "in the handler", "call ended"), values)}))
        return
    print("subscription drops: a drop with one subscription of N codes in flight, ms, median of %d rounds:"
          % opts.rounds)
    print("subscription drops: %8s %10s %16s %12s" % ("codes", "handled", "in the handler", "call ended"))
    for count, (handled, handler, ended) in figures.items():
        print("subscription drops: %8d %10.1f %16.1f %12.1f" % (count, handled, handler, ended))


if __name__ == "__main__":
    main()
