"""A market-data user's session through the client (zephgate.quotes): log in,
subscribe to a few securities, print their quotes as they change,
unsubscribe, log out, release.

    python3 examples/quotes.py --front tcp://127.0.0.1:PORT [--codes 600000,600036] [--updates N]

The front's address comes from --front or the environment variable
ZEPHGATE_MD_FRONT; the password from ZEPHGATE_PASSWORD (never printed).

The API merges each security's parts into one whole quote; the subscription
is a stream of those quotes (the newest per security when the program reads
slower than they come). The exit code is 0 when every step was answered and
every security quoted, 1 otherwise.
"""
import argparse
import os
import sys

import quotegate
from zephgate.client import ClientError
from zephgate.quotes import ExchangeID, MarketData, Quotes


def line(quote: MarketData) -> str:
    return "%s %-12s %s  last %8.2f  volume %9d  bid %8.2f x %6d  ask %8.2f x %6d" % (
        quote.SecurityID, quote.SecurityName, quote.UpdateTime, quote.LastPrice, quote.Volume,
        quote.BidPrice1, quote.BidVolume1, quote.AskPrice1, quote.AskVolume1)


def watch(md: Quotes, codes: list[str], exchange: ExchangeID, updates: int, wait: float) -> None:
    changes = dict.fromkeys(codes, 0)
    last: dict[str, str] = {}
    with md.subscribe_market_data(codes, exchange, timeout=wait) as quotes:
        print("subscribed %s" % ", ".join(codes), flush=True)
        while min(changes.values()) < updates:
            quote = quotes.get(timeout=wait)
            text = line(quote)
            if last.get(quote.SecurityID) != text:   # a quote that changed
                last[quote.SecurityID] = text
                changes[quote.SecurityID] += 1
                print(text, flush=True)
    print("unsubscribed %s" % ", ".join(codes), flush=True)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--front", default=os.environ.get("ZEPHGATE_MD_FRONT"),
                        help="market-data front address tcp://host:port (default: $ZEPHGATE_MD_FRONT)")
    parser.add_argument("--user", default="user01")
    parser.add_argument("--codes", default="600000,600036,601318", help="security codes, comma-separated")
    parser.add_argument("--exchange", default=ExchangeID.SSE.value, help="exchange character (1 Shanghai, 2 Shenzhen)")
    parser.add_argument("--updates", type=int, default=3, help="quote changes to print per security")
    parser.add_argument("--wait", type=float, default=10.0, help="seconds to wait for each step")
    opts = parser.parse_args(argv)
    if not opts.front:
        parser.error("no front address: give --front or set ZEPHGATE_MD_FRONT")
    codes = [code.strip() for code in opts.codes.split(",") if code.strip()]

    print("quotegate %s, front %s, securities %s" % (quotegate.CVeloZephXMdApi.GetApiVersion(), opts.front,
                                                     ", ".join(codes)), flush=True)
    try:
        with Quotes.connect(opts.front, user=opts.user, password=os.environ.get("ZEPHGATE_PASSWORD", "demo"),
                            timeout=opts.wait, connect_timeout=opts.wait) as md:
            print("logged in: user %s, trading day %s" % (md.login.UserID, md.login.TradingDay), flush=True)
            watch(md, codes, ExchangeID(opts.exchange), opts.updates, opts.wait)
        print("logged out, released", flush=True)
        return 0
    except (ClientError, TimeoutError) as failure:
        print("failed: %s" % failure, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
