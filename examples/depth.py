"""An order-book watcher through depthgate: log in to a level-2 front, subscribe to
the order books of a few securities, print the best levels every time a book
changes, then log out and release the API.

    python3 examples/depth.py --front tcp://127.0.0.1:PORT [--codes 600000,600036]
                              [--exchange 1] [--updates N] [--seconds S]

The front's address comes from --front or the environment variable
ZEPHGATE_L2_FRONT; the password from ZEPHGATE_PASSWORD (never printed).

Callbacks arrive on the API's own thread with every record as a new dictionary
that the program may keep; the callback object puts them on a queue and the main
thread prints them. The program stops after --updates book updates (or --seconds
without one) and exits with 0 when the login and every subscription were answered
without error and books arrived, 1 otherwise.
"""
import argparse
import os
import queue
import sys

import depthgate as dg

EXCHANGES = {dg.VELO_ZEPH_EXD_SSE: "SSE", dg.VELO_ZEPH_EXD_SZSE: "SZSE"}

# A book update as a callback received it: the record, the count of orders at
# the best bid and their volumes.
Book = tuple[dg.CVeloZephLev2MarketDataFieldDict, int, tuple[int, ...] | None]
# (kind, details): details is the book of a "book" event, else a text, a number or None.
Event = tuple[str, Book | str | int | None]


class BookWatcher(dg.CVeloZephLev2MdSpi):
    """Logs in on every connection, subscribes after each login, and queues
    (kind, details) for the main thread."""

    def __init__(self, api: dg.CVeloZephLev2MdApi, account: str, password: str, codes: list[str],
                 exchange: str) -> None:
        super().__init__()
        self.api, self.account, self.password = api, account, password
        self.codes, self.exchange = [c.encode() for c in codes], exchange
        self.events: queue.Queue[Event] = queue.Queue()

    def OnFrontConnected(self) -> None:
        self.events.put(("connected", None))
        login = dg.CVeloZephReqUserLoginField()
        login.LogInAccount, login.Password = self.account, self.password
        login.LogInAccountType = dg.VELO_ZEPH_LACT_UserID
        if self.api.ReqUserLogin(login, 1) != 0:
            self.events.put(("error", "the login request was not sent"))

    def OnFrontDisconnected(self, reason: int) -> None:
        self.events.put(("disconnected", reason))

    def OnRspUserLogin(self, login: dg.CVeloZephRspUserLoginFieldDict, info: dg.CVeloZephRspInfoFieldDict,
                       request_id: int, last: bool) -> None:
        if info["ErrorID"] != 0:
            self.events.put(("error", "login refused: %d %s" % (info["ErrorID"], info["ErrorMsg"])))
            return
        self.events.put(("logged in", "trading day %s, session %d" % (login["TradingDay"], login["SessionID"])))
        result = self.api.SubscribeMarketData(self.codes, self.exchange)
        if result != 0:
            self.events.put(("error", "subscription not sent (%d)" % result))

    def OnRspSubMarketData(self, security: dg.CVeloZephSpecificSecurityFieldDict,
                           info: dg.CVeloZephRspInfoFieldDict, request_id: int, last: bool) -> None:
        if info["ErrorID"] != 0:
            self.events.put(("error", "%s refused: %s" % (security["SecurityID"], info["ErrorMsg"])))
        else:
            self.events.put(("subscribed", security["SecurityID"]))

    def OnRspUserLogout(self, logout: dg.CVeloZephUserLogoutFieldDict, info: dg.CVeloZephRspInfoFieldDict,
                        request_id: int, last: bool) -> None:
        self.events.put(("logged out", info["ErrorID"]))

    def OnRtnMarketData(self, book: dg.CVeloZephLev2MarketDataFieldDict, bid_count: int,
                        bid_orders: tuple[int, ...] | None, ask_count: int,
                        ask_orders: tuple[int, ...] | None) -> None:
        self.events.put(("book", (book, bid_count, bid_orders)))


def best_levels(book: dg.CVeloZephLev2MarketDataFieldDict, bid_count: int,
                bid_orders: tuple[int, ...] | None) -> str:
    code = "%s.%s" % (book["SecurityID"], EXCHANGES.get(book["ExchangeID"].decode(), "?"))
    best = ((book["BidPrice1"], book["BidVolume1"], book["AskPrice1"], book["AskVolume1"]),
            (book["BidPrice2"], book["BidVolume2"], book["AskPrice2"], book["AskVolume2"]),
            (book["BidPrice3"], book["BidVolume3"], book["AskPrice3"], book["AskVolume3"]))
    levels = " | ".join("%s %.2f x %d / %.2f x %d" % (n, *level) for n, level in enumerate(best, 1))
    queue_head = list(bid_orders[:min(max(bid_count, 0), 5)]) if bid_orders else []
    return "%s %09d last %.2f  %s  best bid orders %s" % (code, book["DataTimeStamp"], book["LastPrice"],
                                                          levels, queue_head)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--front", default=os.environ.get("ZEPHGATE_L2_FRONT"))
    parser.add_argument("--account", default="user01")
    parser.add_argument("--codes", default="600000,600036")
    parser.add_argument("--exchange", default=dg.VELO_ZEPH_EXD_SSE)
    parser.add_argument("--updates", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=10.0)
    opts = parser.parse_args(argv)
    if not opts.front:
        parser.error("no front: give --front or set ZEPHGATE_L2_FRONT")
    codes = [c for c in opts.codes.split(",") if c]

    api = dg.CVeloZephLev2MdApi.CreateZephLev2MdApi(dg.VELO_ZEPH_MST_TCP)
    watcher = BookWatcher(api, opts.account, os.environ.get("ZEPHGATE_PASSWORD", ""), codes, opts.exchange)
    ok, books, subscribed = True, 0, set[str]()
    try:
        api.RegisterSpi(watcher)
        api.RegisterFront(opts.front)
        api.Init()
        print("depthgate %s, front %s" % (dg.CVeloZephLev2MdApi.GetApiVersion(), opts.front))
        while books < opts.updates:
            try:
                kind, details = watcher.events.get(timeout=opts.seconds)
            except queue.Empty:
                print("no update within %.0f s" % opts.seconds)
                break
            if kind == "book" and isinstance(details, tuple):
                books += 1
                print(best_levels(*details))
            else:
                print("%s%s" % (kind, "" if details is None else ": %s" % (details,)))
                ok = ok and kind != "error"
                if kind == "subscribed" and isinstance(details, str):
                    subscribed.add(details)
        logout = dg.CVeloZephUserLogoutField()
        logout.UserID = opts.account
        if api.ReqUserLogout(logout, 2) == 0:
            try:
                while watcher.events.get(timeout=opts.seconds)[0] != "logged out":
                    pass
                print("logged out")
            except queue.Empty:
                print("no logout answer")
    finally:
        api.Release()
    ok = ok and books > 0 and subscribed == set(codes)
    print("%d book updates, %s" % (books, "done" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
