"""The callback-form twin of examples/main.py, which the tests run: a
trader's session through the companion classes of ordergate, without the
client. It does what examples/main.py does with the client (log in, send an
order, cancel it, query orders, positions and the trading account, log out)
and prints the same lines; tests/python/test_main_road.py runs it as a
program against the scripted exchange and uses its Trader and Session for
sessions of its own.

    python3 tests/python/callback_trader.py --front tcp://127.0.0.1:PORT [--flow-path DIR]

The front's address comes from --front or the environment variable
ZEPHGATE_FRONT; the password from ZEPHGATE_PASSWORD (never printed).

Callbacks arrive on the API's own thread: the callback object copies what it
gets into events on a queue (a structure is lent for the call only), and the
main thread prints every event as it takes it and waits for each step's
answer with a time-out, matching answers to requests by their request ids.
The exit code is 0 when every step was answered without error, 1 otherwise.
"""
import argparse
import os
import queue
import shutil
import sys
import tempfile
import time
from types import SimpleNamespace
from typing import Callable, TypeVar

import ordergate as og

C = og.cvar


def _names(prefix: str) -> dict[str, str]:
    """Value -> name of the character constants VELO_ZEPH_<prefix>_<name>."""
    head = "VELO_ZEPH_%s_" % prefix
    return {getattr(C, n): n[len(head):] for n in dir(C) if n.startswith(head)}


ORDER_STATUS = _names("OST")
MARKET = {C.VELO_ZEPH_MKD_SHA: "Shanghai A", C.VELO_ZEPH_MKD_SZA: "Shenzhen A"}
MARKET_STATUS = {C.VELO_ZEPH_MST_BeforeTrading: "before trading", C.VELO_ZEPH_MST_Continous: "continuous trading",
                 C.VELO_ZEPH_MST_OpenCallAuction: "opening call auction", C.VELO_ZEPH_MST_Closed: "closed"}
DIRECTION = {C.VELO_ZEPH_D_Buy: "buy", C.VELO_ZEPH_D_Sell: "sell"}
NOT_ANSWERED = (C.VELO_ZEPH_OST_Cached, C.VELO_ZEPH_OST_Unknown)
FINISHED = (C.VELO_ZEPH_OST_AllTraded, C.VELO_ZEPH_OST_PartTradeCanceled,
            C.VELO_ZEPH_OST_AllCanceled, C.VELO_ZEPH_OST_Rejected)
CANCELLED = (C.VELO_ZEPH_OST_PartTradeCanceled, C.VELO_ZEPH_OST_AllCanceled)


class StepFailed(Exception):
    pass


S = TypeVar("S")  # the structure of a request


def snapshot(structure: object | None) -> SimpleNamespace | None:
    """Copies every member of a structure lent to a callback (it is valid
    only during the call)."""
    if structure is None:
        return None
    cls = type(structure)
    return SimpleNamespace(**{name: getattr(structure, name)
                              for name, value in vars(cls).items() if isinstance(value, property)})


class Trader(og.CVeloZephTraderSpi):
    """Puts each callback on a queue as (kind, record, error, message, request id, last)."""

    def __init__(self) -> None:
        super().__init__()
        self.events: queue.Queue[SimpleNamespace] = queue.Queue()

    def put(self, kind: str, record: object | None = None, info: og.CVeloZephRspInfoField | None = None,
            request_id: int = 0, last: bool = True) -> None:
        error, message = (info.ErrorID, info.ErrorMsg) if info is not None else (0, "")
        self.events.put(SimpleNamespace(kind=kind, rec=snapshot(record), error=error, message=message,
                                        request_id=request_id, last=last))

    def OnFrontConnected(self) -> None:
        self.put("connected")

    def OnFrontDisconnected(self, reason: int) -> None:
        self.events.put(SimpleNamespace(kind="disconnected", rec=None, error=reason, message="",
                                        request_id=0, last=True))

    def OnRspError(self, info: og.CVeloZephRspInfoField, request_id: int, last: bool) -> None:
        self.put("error", None, info, request_id, last)

    def OnRspUserLogin(self, login: og.CVeloZephRspUserLoginField, info: og.CVeloZephRspInfoField,
                       request_id: int) -> None:
        self.put("login", login, info, request_id)

    def OnRspUserLogout(self, logout: og.CVeloZephUserLogoutField, info: og.CVeloZephRspInfoField,
                        request_id: int) -> None:
        self.put("logout", logout, info, request_id)

    def OnRspOrderInsert(self, order: og.CVeloZephInputOrderField, info: og.CVeloZephRspInfoField,
                         request_id: int) -> None:
        self.put("order answer", order, info, request_id)

    def OnErrRtnOrderInsert(self, order: og.CVeloZephInputOrderField, info: og.CVeloZephRspInfoField,
                            request_id: int) -> None:
        self.put("order error", order, info, request_id)

    def OnRspOrderAction(self, action: og.CVeloZephInputOrderActionField, info: og.CVeloZephRspInfoField,
                         request_id: int) -> None:
        self.put("cancel answer", action, info, request_id)

    def OnErrRtnOrderAction(self, action: og.CVeloZephInputOrderActionField, info: og.CVeloZephRspInfoField,
                            request_id: int) -> None:
        self.put("cancel error", action, info, request_id)

    def OnRtnOrder(self, order: og.CVeloZephOrderField) -> None:
        self.put("order push", order)

    def OnRtnTrade(self, trade: og.CVeloZephTradeField) -> None:
        self.put("trade push", trade)

    def OnRtnTradingNotice(self, notice: og.CVeloZephTradingNoticeField) -> None:
        self.put("notice", notice)

    def OnRtnMarketStatus(self, status: og.CVeloZephMarketStatusField) -> None:
        self.put("market status", status)

    def OnRspQryOrder(self, order: og.CVeloZephOrderField | None, info: og.CVeloZephRspInfoField,
                      request_id: int, last: bool) -> None:
        self.put("orders", order, info, request_id, last)

    def OnRspQryPosition(self, position: og.CVeloZephPositionField | None, info: og.CVeloZephRspInfoField,
                         request_id: int, last: bool) -> None:
        self.put("positions", position, info, request_id, last)

    def OnRspQryTradingAccount(self, account: og.CVeloZephTradingAccountField | None,
                               info: og.CVeloZephRspInfoField, request_id: int, last: bool) -> None:
        self.put("trading account", account, info, request_id, last)


def describe(event: SimpleNamespace) -> str:
    """One line for an event."""
    r, kind = event.rec, event.kind
    if event.error and kind != "disconnected":
        return "%s: error %d %s" % (kind, event.error, event.message)
    if kind == "connected":
        return "front connected"
    if kind == "disconnected":
        return "front disconnected, reason %d" % event.error
    if kind == "login":
        return "login: user %s, trading day %s, front %d, session %d" % (
            r.UserID, r.TradingDay, r.FrontID, r.SessionID)
    if kind == "logout":
        return "logout: user %s" % r.UserID
    if kind == "order answer":
        return "order accepted: OrderSysID %s, order ref %d" % (r.OrderSysID, r.OrderRef)
    if kind == "cancel answer":
        return "cancel accepted: OrderSysID %s" % r.OrderSysID
    if kind == "order push":
        return "order push: %s %s %s %d at %.2f, %s, traded %d, cancelled %d" % (
            r.OrderSysID, r.SecurityID, DIRECTION.get(r.Direction, r.Direction), r.VolumeTotalOriginal,
            r.LimitPrice, ORDER_STATUS.get(r.OrderStatus, r.OrderStatus), r.VolumeTraded, r.VolumeCanceled)
    if kind == "trade push":
        return "trade push: %s for order %s, %s %s %d at %.2f" % (
            r.TradeID, r.OrderSysID, DIRECTION.get(r.Direction, r.Direction), r.SecurityID, r.Volume, r.Price)
    if kind == "notice":
        return "notice: %s" % r.Content
    if kind == "market status":
        return "market status: %s, %s" % (MARKET.get(r.MarketID, r.MarketID),
                                          MARKET_STATUS.get(r.MarketStatus, r.MarketStatus))
    if r is None:
        return "query %s: end" % kind
    if kind == "orders":
        row = "%s %s %s %d at %.2f, %s, traded %d" % (
            r.OrderSysID, r.SecurityID, DIRECTION.get(r.Direction, r.Direction), r.VolumeTotalOriginal,
            r.LimitPrice, ORDER_STATUS.get(r.OrderStatus, r.OrderStatus), r.VolumeTraded)
    elif kind == "positions":
        row = "%s %s: %d shares, %d available, cost %.2f" % (
            r.SecurityID, r.SecurityName, r.CurrentPosition, r.AvailablePosition, r.TotalPosCost)
    elif kind == "trading account":
        row = "%s: useful money %.2f, frozen %.2f" % (r.AccountID, r.UsefulMoney, r.FrozenCash)
    else:
        row = repr(vars(r))
    return "query %s: %s" % (kind, row)


class Session:
    """The main thread's side: requests, and waits that print what arrives."""

    def __init__(self, api: og.CVeloZephTraderApi, trader: Trader, wait: float) -> None:
        self.api, self.trader, self.wait = api, trader, wait
        self.request_id = 0
        self.orders: dict[str, SimpleNamespace] = {}  # OrderSysID -> latest order push
        self.trades: list[SimpleNamespace] = []

    def next_request_id(self) -> int:
        self.request_id += 1
        return self.request_id

    def take(self, event: SimpleNamespace) -> None:
        print(describe(event), flush=True)
        if event.kind == "order push":
            self.orders[event.rec.OrderSysID] = event.rec
        elif event.kind == "trade push":
            self.trades.append(event.rec)

    def until(self, done: Callable[[SimpleNamespace], bool], what: str,
              timeout: float | None = None) -> SimpleNamespace:
        """Takes and prints events until done(event) holds, and returns that
        event; StepFailed when the time-out passes first."""
        deadline = time.monotonic() + (self.wait if timeout is None else timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise StepFailed("no %s within %.1f s" % (what, self.wait if timeout is None else timeout))
            try:
                event = self.trader.events.get(timeout=left)
            except queue.Empty:
                continue
            self.take(event)
            if done(event):
                return event

    def request(self, name: str, operation: Callable[[S, int], int], structure: S,
                what: str) -> SimpleNamespace:
        """Sends a request; its answer is the event of kind `what` with the same request id."""
        request_id = self.next_request_id()
        code = operation(structure, request_id)
        if code != 0:
            raise StepFailed("%s refused locally with %d" % (name, code))
        answer = self.until(lambda e: e.kind == what and e.request_id == request_id, what)
        if answer.error:
            raise StepFailed("%s failed: %d %s" % (name, answer.error, answer.message))
        return answer

    def query(self, operation: Callable[[S, int], int], structure: S, what: str) -> list[SimpleNamespace]:
        request_id = self.next_request_id()
        code = operation(structure, request_id)
        if code != 0:
            raise StepFailed("query %s refused locally with %d" % (what, code))
        rows: list[SimpleNamespace] = []

        def end(event: SimpleNamespace) -> bool:
            if event.kind == what and event.request_id == request_id:
                if event.rec is not None:
                    rows.append(event.rec)
                return bool(event.last)
            return False

        answer = self.until(end, "end of the %s query" % what)
        if answer.error:
            raise StepFailed("query %s failed: %d %s" % (what, answer.error, answer.message))
        return rows


def trade(session: Session, user: str, password: str, security: str, volume: int, price: float) -> None:
    api = session.api
    session.until(lambda e: e.kind == "connected", "connection to the front")

    login = og.CVeloZephReqUserLoginField()
    login.LogInAccount, login.LogInAccountType = user, C.VELO_ZEPH_LACT_UserID
    login.AuthMode, login.Password = C.VELO_ZEPH_AM_Password, password
    login.UserProductInfo = "example"
    answer = session.request("login", api.ReqUserLogin, login, "login").rec

    order = og.CVeloZephInputOrderField()
    order.ExchangeID, order.InvestorID, order.SecurityID = C.VELO_ZEPH_EXD_SSE, user, security
    order.Direction, order.OrderPriceType = C.VELO_ZEPH_D_Buy, C.VELO_ZEPH_OPT_LimitPrice
    order.TimeCondition, order.VolumeCondition = C.VELO_ZEPH_TC_GFD, C.VELO_ZEPH_VC_AV
    order.LotType, order.Operway = C.VELO_ZEPH_LT_RoundLot, C.VELO_ZEPH_OPERW_PCClient
    order.LimitPrice, order.VolumeTotalOriginal = price, volume
    order.OrderRef = answer.MaxOrderRef + 1
    print("order sent: buy %d %s at %.2f" % (volume, security, price), flush=True)
    sys_id = session.request("order", api.ReqOrderInsert, order, "order answer").rec.OrderSysID

    def mine(event: SimpleNamespace) -> bool:
        return bool(event.kind == "order push" and event.rec.OrderSysID == sys_id)
    # The private flow is live from the login on: its pushes may come before the answer.
    if session.orders.get(sys_id) is None or session.orders[sys_id].OrderStatus in NOT_ANSWERED:
        session.until(lambda e: mine(e) and e.rec.OrderStatus not in NOT_ANSWERED, "order push")
    # The exchange may trade part of the order at once: give it a moment.
    pushed = session.orders[sys_id]
    if pushed.VolumeTraded == 0 and pushed.OrderStatus not in FINISHED:
        try:
            session.until(lambda e: mine(e) and e.rec.VolumeTraded > 0, "trade", timeout=1.0)
        except StepFailed:
            pass  # nothing traded yet
    pushed = session.orders[sys_id]
    if pushed.VolumeTraded > 0 and not any(t.OrderSysID == sys_id for t in session.trades):
        session.until(lambda e: e.kind == "trade push" and e.rec.OrderSysID == sys_id, "trade push")

    if session.orders[sys_id].OrderStatus in FINISHED:
        print("nothing left to cancel", flush=True)
    else:
        action = og.CVeloZephInputOrderActionField()
        action.ExchangeID, action.OrderSysID = order.ExchangeID, sys_id
        action.FrontID, action.SessionID, action.OrderRef = answer.FrontID, answer.SessionID, order.OrderRef
        action.ActionFlag, action.Operway = C.VELO_ZEPH_AF_Delete, C.VELO_ZEPH_OPERW_PCClient
        print("cancel sent: OrderSysID %s" % sys_id, flush=True)
        session.request("cancel", api.ReqOrderAction, action, "cancel answer")
        # The cancelled order's push may come before the cancel's answer.
        if session.orders[sys_id].OrderStatus not in CANCELLED:
            session.until(lambda e: mine(e) and e.rec.OrderStatus in CANCELLED, "cancelled order push")

    orders = og.CVeloZephQryOrderField()
    orders.InvestorID = user
    session.query(api.ReqQryOrder, orders, "orders")
    positions = og.CVeloZephQryPositionField()
    positions.InvestorID = user
    session.query(api.ReqQryPosition, positions, "positions")
    account = og.CVeloZephQryTradingAccountField()
    account.InvestorID = user
    session.query(api.ReqQryTradingAccount, account, "trading account")

    logout = og.CVeloZephUserLogoutField()
    logout.UserID = answer.UserID
    session.request("logout", api.ReqUserLogout, logout, "logout")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--front", default=os.environ.get("ZEPHGATE_FRONT"),
                        help="front address tcp://host:port (default: $ZEPHGATE_FRONT)")
    parser.add_argument("--flow-path", default=None, help="folder of the flow resume files")
    parser.add_argument("--user", default="user01")
    parser.add_argument("--security", default="600000")
    parser.add_argument("--volume", type=int, default=1000)
    parser.add_argument("--price", type=float, default=10.5)
    parser.add_argument("--wait", type=float, default=10.0, help="seconds to wait for each answer")
    opts = parser.parse_args(argv)
    if not opts.front:
        parser.error("no front address: give --front or set ZEPHGATE_FRONT")
    password = os.environ.get("ZEPHGATE_PASSWORD", "demo")

    folder = opts.flow_path or tempfile.mkdtemp(prefix="ordergate-flows-")
    os.makedirs(folder, exist_ok=True)
    print("ordergate %s, front %s, flow files in %s" % (
        og.CVeloZephTraderApi.GetApiVersion(), opts.front, folder), flush=True)
    api = og.CVeloZephTraderApi.CreateZephTraderApi(os.path.join(folder, ""))
    trader = Trader()
    status = 1
    try:
        api.RegisterSpi(trader)
        api.RegisterFront(opts.front)
        api.SubscribePrivateTopic(og.VELO_TERT_RESUME)
        api.SubscribePublicTopic(og.VELO_TERT_RESUME)
        api.Init()
        session = Session(api, trader, opts.wait)
        trade(session, opts.user, password, opts.security, opts.volume, opts.price)
        status = 0
    except StepFailed as failure:
        print("failed: %s" % failure, flush=True)
    finally:
        api.Release()
        print("released", flush=True)
        if opts.flow_path is None:
            shutil.rmtree(folder, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
