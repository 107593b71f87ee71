"""A small market-data front for trying quotes.py on one machine: the test
front's level-1 role (tests/front on PYTHONPATH), which answers the login and
the subscriptions, with a ticker that pushes changing quotes for every code
subscribed to market data until it is unsubscribed.

    python3 examples/quote_feed.py [--interval S] [--lifetime S]

It prints its address (tcp://127.0.0.1:PORT) first and stops when its input
ends or its lifetime has passed. Each push carries the security's base field
and, in turn, its last trade or its best prices, so that a client sees the
API merge them into one quote per security.
"""
import argparse
import os
import random
import sys
import threading

from front.level1 import (MARKET_DATA_BASE as BASE, MARKET_DATA_LAST_MATCH as LAST_MATCH, MARKET_DATA_PUSH,
                          Level1Front)
from front.zeph import Record

SUBSCRIBE, UNSUBSCRIBE = 0x3000, 0x3002
SPECIFIC_SECURITY = Record("ZephSpecificSecurityField", 0x100A, [("ExchangeID", "char"), ("SecurityID", "char", 31)])
BEST_PRICE = Record("ZephMarketDataBestPriceField", 0x100F, [
    ("BidPrice1", "double"), ("BidVolume1", "long"), ("AskPrice1", "double"), ("AskVolume1", "long")])
UPDATE_TIME = Record("ZephMarketDataUpdateTimeField", 0x1014, [
    ("TradingDay", "char", 9), ("UpdateTime", "char", 9), ("UpdateMillisec", "int")])


class Ticker:
    """One security's market: a random walk of its price around a start."""

    def __init__(self, exchange, code, rng):
        self.exchange, self.code, self.rng = exchange, code, rng
        self.price = round(rng.uniform(5.0, 50.0), 2)
        self.volume = self.count = 0
        self.millis = 0
        self.turn = 0

    def fields(self):
        self.turn += 1
        self.millis += 500
        base = (BASE.field_id, BASE.pack(ExchangeID=self.exchange, SecurityID=self.code,
                                         SecurityName="DEMO " + self.code.decode()))
        seconds = 9 * 3600 + 30 * 60 + self.millis // 1000
        time = (UPDATE_TIME.field_id, UPDATE_TIME.pack(
            TradingDay="20240102", UpdateTime="%02d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60),
            UpdateMillisec=self.millis % 1000))
        if self.turn % 2:
            self.price = max(0.01, round(self.price + self.rng.choice((-0.02, -0.01, 0.01, 0.02)), 2))
            traded = self.rng.randrange(100, 2000, 100)
            self.volume += traded
            self.count += 1
            return [base, time, (LAST_MATCH.field_id, LAST_MATCH.pack(
                LastPrice=self.price, Volume=self.volume, Turnover=self.volume * self.price,
                TradingCount=self.count))]
        return [base, time, (BEST_PRICE.field_id, BEST_PRICE.pack(
            BidPrice1=round(self.price - 0.01, 2), BidVolume1=self.rng.randrange(100, 5000, 100),
            AskPrice1=round(self.price + 0.01, 2), AskVolume1=self.rng.randrange(100, 5000, 100)))]


class QuoteFeed(Level1Front):
    def __init__(self, interval):
        super().__init__()
        self.interval = interval
        self.rng = random.Random(7)
        self.lock = threading.Lock()
        self.tickers = {}  # (connection, exchange, code) -> Ticker
        self.on_message(SUBSCRIBE, self._subscribe)
        self.on_message(UNSUBSCRIBE, self._unsubscribe)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._tick, daemon=True)

    def _codes(self, rec):
        for tag, data in rec.fields:
            if tag == SPECIFIC_SECURITY.field_id:
                security = SPECIFIC_SECURITY.unpack(data)
                yield security["ExchangeID"], security["SecurityID"]

    def _subscribe(self, conn, rec):
        self._on_codes(conn, rec)
        with self.lock:
            for exchange, code in self._codes(rec):
                self.tickers.setdefault((conn, exchange, code), Ticker(exchange, code, self.rng))

    def _unsubscribe(self, conn, rec):
        with self.lock:
            for exchange, code in self._codes(rec):
                self.tickers.pop((conn, exchange, code), None)
        self._on_codes(conn, rec)

    def _tick(self):
        while not self.done.wait(self.interval):
            with self.lock:
                live = [(conn, ticker) for (conn, _, _), ticker in self.tickers.items() if not conn.closed]
                for conn, ticker in live:
                    try:
                        conn.send(1, MARKET_DATA_PUSH, ticker.fields())
                    except OSError:
                        pass


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--interval", type=float, default=0.05, help="seconds between pushes")
    parser.add_argument("--lifetime", type=float, default=300.0)
    opts = parser.parse_args(argv)
    feed = QuoteFeed(opts.interval).start()
    feed.thread.start()

    def expire():
        feed.stop()
        os._exit(3)

    timer = threading.Timer(opts.lifetime, expire)
    timer.daemon = True
    timer.start()
    try:
        print("tcp://127.0.0.1:%d" % feed.port, flush=True)
        for _ in sys.stdin:
            pass
    finally:
        timer.cancel()
        feed.done.set()
        feed.thread.join(5)
        feed.stop()


if __name__ == "__main__":
    main()
