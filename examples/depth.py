"""An order-book watcher through the client (zephgate.depth): log in to a level-2
front, subscribe to the order books of a few securities, print the best levels
every time a book changes, then log out and release the API.

    python3 examples/depth.py --front tcp://127.0.0.1:PORT [--codes 600000,600036]
                              [--exchange 1] [--updates N] [--seconds S]

The front's address comes from --front or the environment variable
ZEPHGATE_L2_FRONT; the password from ZEPHGATE_PASSWORD (never printed).

The subscription is a stream of books (the record and the order volumes at
the best levels); this one keeps every book, in a queue of at most 10000 that
counts what it would drop (by default a stream keeps the newest per
security). The program stops after --updates book updates (or --seconds
without one) and exits with 0 when the login and every subscription were
answered without error and books arrived, 1 otherwise.
"""
import argparse
import os
import sys

import depthgate
from zephgate.client import ClientError
from zephgate.depth import Book, Depth, ExchangeID, Lev2MarketData


def best_levels(book: Book[Lev2MarketData]) -> str:
    data = book.data
    exchange = book.ExchangeID.name if isinstance(book.ExchangeID, ExchangeID) else "?"
    best = ((data.BidPrice1, data.BidVolume1, data.AskPrice1, data.AskVolume1),
            (data.BidPrice2, data.BidVolume2, data.AskPrice2, data.AskVolume2),
            (data.BidPrice3, data.BidVolume3, data.AskPrice3, data.AskVolume3))
    levels = " | ".join("%s %.2f x %d / %.2f x %d" % (n, *level) for n, level in enumerate(best, 1))
    return "%s.%s %09d last %.2f  %s  best bid orders %s" % (
        book.SecurityID, exchange, data.DataTimeStamp, data.LastPrice, levels, list(book.bid_orders[:5]))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--front", default=os.environ.get("ZEPHGATE_L2_FRONT"))
    parser.add_argument("--account", default="user01")
    parser.add_argument("--codes", default="600000,600036")
    parser.add_argument("--exchange", default=ExchangeID.SSE.value)
    parser.add_argument("--updates", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=10.0)
    opts = parser.parse_args(argv)
    if not opts.front:
        parser.error("no front: give --front or set ZEPHGATE_L2_FRONT")
    codes = [c for c in opts.codes.split(",") if c]

    print("depthgate %s, front %s" % (depthgate.CVeloZephLev2MdApi.GetApiVersion(), opts.front))
    books = 0
    try:
        with Depth.connect(opts.front, user=opts.account, password=os.environ.get("ZEPHGATE_PASSWORD", ""),
                           timeout=opts.seconds, connect_timeout=opts.seconds) as l2:
            print("logged in: trading day %s, session %d" % (l2.login.TradingDay, l2.login.SessionID))
            stream = l2.subscribe_market_data(codes, opts.exchange, maxsize=10000)
            print("subscribed: %s" % ", ".join(stream.codes))
            try:
                while books < opts.updates:
                    print(best_levels(stream.get(timeout=opts.seconds)))
                    books += 1
            except TimeoutError:
                print("no update within %.0f s" % opts.seconds)
        print("logged out")
    except ClientError as failure:
        print("failed: %s" % failure)
        return 1
    print("%d book updates, %s" % (books, "done" if books else "FAILED"))
    return 0 if books else 1


if __name__ == "__main__":
    sys.exit(main())
