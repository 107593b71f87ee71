"""A market-data user's session through quotegate: log in, subscribe to a few
securities, print their quotes as they change, unsubscribe, log out, release.

    python3 examples/quotes.py --front tcp://127.0.0.1:PORT [--codes 600000,600036] [--updates N]

The front's address comes from --front or the environment variable
ZEPHGATE_MD_FRONT; the password from ZEPHGATE_PASSWORD (never printed).

The front sends each security's data in parts (its last trade, its best
prices, ...); the API merges them into one whole quote per security and hands
that to OnRtnMarketData on its own thread. The callback object copies what it
needs into events on a queue (the record is lent for the call only), and the
main thread prints a line whenever a security's quote changed. The exit code
is 0 when every step was answered and every security quoted, 1 otherwise.
"""
import argparse
import os
import queue
import sys
import time
from types import SimpleNamespace
from typing import Callable

import quotegate as qg

C = qg.cvar
QUOTE_MEMBERS = ("SecurityID", "SecurityName", "UpdateTime", "LastPrice", "Volume",
                 "BidPrice1", "BidVolume1", "AskPrice1", "AskVolume1")


class StepFailed(Exception):
    pass


class Quotes(qg.CVeloZephXMdSpi):
    """Puts each callback on a queue as an event (kind, fields)."""

    def __init__(self) -> None:
        super().__init__()
        self.events: queue.Queue[SimpleNamespace] = queue.Queue()

    def put(self, kind: str, **fields: object) -> None:
        self.events.put(SimpleNamespace(kind=kind, **fields))

    def OnFrontConnected(self) -> None:
        self.put("connected")

    def OnFrontDisconnected(self, reason: int) -> None:
        self.put("disconnected", reason=reason)

    def OnRspUserLogin(self, login: qg.CVeloZephRspUserLoginField, info: qg.CVeloZephRspInfoField,
                       request_id: int) -> None:
        self.put("login", request_id=request_id, error=info.ErrorID, message=info.ErrorMsg,
                 trading_day=login.TradingDay, user=login.UserID)

    def OnRspUserLogout(self, logout: qg.CVeloZephUserLogoutField, info: qg.CVeloZephRspInfoField,
                        request_id: int) -> None:
        self.put("logout", request_id=request_id, error=info.ErrorID, message=info.ErrorMsg)

    def OnRspSubMarketData(self, security: qg.CVeloZephSpecificSecurityField,
                           info: qg.CVeloZephRspInfoField) -> None:
        self.put("subscribed", code=security.SecurityID, error=info.ErrorID, message=info.ErrorMsg)

    def OnRspUnSubMarketData(self, security: qg.CVeloZephSpecificSecurityField,
                             info: qg.CVeloZephRspInfoField) -> None:
        self.put("unsubscribed", code=security.SecurityID, error=info.ErrorID, message=info.ErrorMsg)

    def OnRtnMarketData(self, data: qg.CVeloZephMarketDataField) -> None:
        self.put("quote", **{name: getattr(data, name) for name in QUOTE_MEMBERS})


class Session:
    def __init__(self, api: qg.CVeloZephXMdApi, quotes: Quotes, wait: float) -> None:
        self.api, self.quotes, self.wait = api, quotes, wait
        self.last: dict[str, tuple[object, ...]] = {}  # code -> the quote last printed
        self.changes: dict[str, int] = {}              # code -> quotes printed

    def take(self, event: SimpleNamespace) -> None:
        if event.kind == "quote":
            quote = tuple(getattr(event, name) for name in QUOTE_MEMBERS)
            if self.last.get(event.SecurityID) != quote:
                self.last[event.SecurityID] = quote
                self.changes[event.SecurityID] = self.changes.get(event.SecurityID, 0) + 1
                print("%s %-12s %s  last %8.2f  volume %9d  bid %8.2f x %6d  ask %8.2f x %6d" % (
                    event.SecurityID, event.SecurityName, event.UpdateTime, event.LastPrice, event.Volume,
                    event.BidPrice1, event.BidVolume1, event.AskPrice1, event.AskVolume1), flush=True)
        elif event.kind == "disconnected":
            print("front disconnected, reason %d" % event.reason, flush=True)
        elif getattr(event, "error", 0):
            print("%s: error %d %s" % (event.kind, event.error, event.message), flush=True)
        elif event.kind in ("subscribed", "unsubscribed"):
            print("%s %s" % (event.kind, event.code), flush=True)
        elif event.kind == "login":
            print("logged in: user %s, trading day %s" % (event.user, event.trading_day), flush=True)
        else:
            print(event.kind, flush=True)

    def until(self, done: Callable[[SimpleNamespace], bool], what: str,
              timeout: float | None = None) -> SimpleNamespace:
        """Takes and handles events until done(event) holds; StepFailed when the time-out passes first."""
        deadline = time.monotonic() + (self.wait if timeout is None else timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise StepFailed("no %s within %.1f s" % (what, self.wait if timeout is None else timeout))
            try:
                event = self.quotes.events.get(timeout=left)
            except queue.Empty:
                continue
            self.take(event)
            if done(event):
                return event

    def answered(self, kind: str, codes: list[str], what: str) -> None:
        left = set(codes)

        def done(event: SimpleNamespace) -> bool:
            if event.kind == kind:
                if event.error:
                    raise StepFailed("%s %s failed: %d %s" % (what, event.code, event.error, event.message))
                left.discard(event.code)
            return not left
        self.until(done, "answer to the %s of %s" % (what, ", ".join(sorted(left))))


def watch(session: Session, user: str, password: str, codes: list[str], exchange: str, updates: int) -> None:
    api = session.api
    session.until(lambda e: e.kind == "connected", "connection to the front")
    login = qg.CVeloZephReqUserLoginField()
    login.LogInAccount, login.LogInAccountType = user, C.VELO_ZEPH_LACT_UserID
    login.AuthMode, login.Password = C.VELO_ZEPH_AM_Password, password
    if api.ReqUserLogin(login, 1) != 0:
        raise StepFailed("login refused locally")
    answer = session.until(lambda e: e.kind == "login", "login answer")
    if answer.error:
        raise StepFailed("login failed: %d %s" % (answer.error, answer.message))

    wire_codes = [code.encode() for code in codes]
    if api.SubscribeMarketData(wire_codes, exchange) != 0:
        raise StepFailed("subscription refused locally")
    session.answered("subscribed", codes, "subscription")
    session.until(lambda e: all(session.changes.get(code, 0) >= updates for code in codes),
                  "%d quote changes of every security" % updates)

    if api.UnSubscribeMarketData(wire_codes, exchange) != 0:
        raise StepFailed("unsubscription refused locally")
    session.answered("unsubscribed", codes, "unsubscription")
    logout = qg.CVeloZephUserLogoutField()
    logout.UserID = answer.user
    if api.ReqUserLogout(logout, 2) != 0:
        raise StepFailed("logout refused locally")
    done = session.until(lambda e: e.kind == "logout", "logout answer")
    if done.error:
        raise StepFailed("logout failed: %d %s" % (done.error, done.message))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--front", default=os.environ.get("ZEPHGATE_MD_FRONT"),
                        help="market-data front address tcp://host:port (default: $ZEPHGATE_MD_FRONT)")
    parser.add_argument("--user", default="user01")
    parser.add_argument("--codes", default="600000,600036,601318", help="security codes, comma-separated")
    parser.add_argument("--exchange", default=C.VELO_ZEPH_EXD_SSE, help="exchange character (1 Shanghai, 2 Shenzhen)")
    parser.add_argument("--updates", type=int, default=3, help="quote changes to print per security")
    parser.add_argument("--wait", type=float, default=10.0, help="seconds to wait for each step")
    opts = parser.parse_args(argv)
    if not opts.front:
        parser.error("no front address: give --front or set ZEPHGATE_MD_FRONT")
    codes = [code.strip() for code in opts.codes.split(",") if code.strip()]
    password = os.environ.get("ZEPHGATE_PASSWORD", "demo")

    print("quotegate %s, front %s, securities %s" % (qg.CVeloZephXMdApi.GetApiVersion(), opts.front,
                                                     ", ".join(codes)), flush=True)
    api = qg.CVeloZephXMdApi.CreateZephXMdApi()  # market data and derived data over TCP
    quotes = Quotes()
    status = 1
    try:
        api.RegisterSpi(quotes)
        api.RegisterFront(opts.front)
        api.Init()
        watch(Session(api, quotes, opts.wait), opts.user, password, codes, opts.exchange, opts.updates)
        status = 0
    except StepFailed as failure:
        print("failed: %s" % failure, flush=True)
    finally:
        api.Release()
        print("released", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
