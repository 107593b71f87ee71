"""A subscription's and an unsubscription's answers through a level-1
session (zephgate.quotes), per code: `md.subscribe(codes)` from its call to
its return once the front has answered every code, and then the
subscription's `unsubscribe()` likewise, over N codes (the front of
tests/front answers each code as it comes). Each round is a fresh front and
session. Median of the rounds, in microseconds per code. Run with
build/python and tests/ on PYTHONPATH (scripts/bench.sh does). No pass or
fail: it prints what it measured (--json: the medians as one JSON object,
for bench/before_after.py).

    python3 bench/subscription_answers.py [--codes 2000] [--rounds R]
"""
import argparse
import json
import statistics
import time

from front.level1 import Level1Front
from zephgate.quotes import Quotes

WAIT = 60.0


def one_round(count):
    """(subscribe, unsubscribe) in microseconds per code."""
    codes = [str(100000 + index) for index in range(count)]
    with Level1Front() as front:
        md = Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="bench", timeout=WAIT, connect_timeout=WAIT)
        try:
            start = time.perf_counter()
            subscription = md.subscribe(codes, "1")
            subscribed = time.perf_counter()
            subscription.unsubscribe()
            unsubscribed = time.perf_counter()
        finally:
            md.close(timeout=0)
    return (subscribed - start) * 1e6 / count, (unsubscribed - subscribed) * 1e6 / count


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--codes", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--json", action="store_true", help="the medians as one JSON object (bench/before_after.py)")
    opts = parser.parse_args(argv)
    rounds = [one_round(opts.codes) for _ in range(opts.rounds)]
    subscribe, unsubscribe = (statistics.median(values) for values in zip(*rounds))
    if opts.json:
        print(json.dumps({"subscribe, us per code": subscribe, "unsubscribe, us per code": unsubscribe}))
        return
    print("subscription answers: %d codes, median of %d rounds: subscribe %.2f us per code, unsubscribe %.2f us "
          "per code" % (opts.codes, opts.rounds, subscribe, unsubscribe))


if __name__ == "__main__":
    main()
