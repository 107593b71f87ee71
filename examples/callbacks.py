"""The callback form: log in, insert one order, print its order and trade returns
until it is done (or --wait seconds pass), log out, release.

    python3 examples/callbacks.py --front tcp://127.0.0.1:PORT [--flow-path DIR] [--wait S]

The front comes from --front or ZEPHGATE_FRONT, the password from ZEPHGATE_PASSWORD
(never printed). The API calls back on its own thread, lending structures for the
call only: each callback copies what it needs onto a queue and returns at once."""
import argparse
import os
import queue
import shutil
import sys
import tempfile
import time

import ordergate as og
from ordergate import CVeloZephRspInfoField as Info

C = og.cvar
STATUS = {getattr(C, n): n[14:] for n in dir(C) if n.startswith("VELO_ZEPH_OST_")}  # code -> name
DONE = {C.VELO_ZEPH_OST_AllTraded, C.VELO_ZEPH_OST_PartTradeCanceled, C.VELO_ZEPH_OST_AllCanceled,
        C.VELO_ZEPH_OST_Rejected}  # the statuses of a finished order


class Spi(og.CVeloZephTraderSpi):
    def __init__(self) -> None:
        super().__init__()
        # (kind, line to print, key): an order return's key is its (SessionID, OrderRef), the
        # login's (SessionID, MaxOrderRef); an order return's kind is "done" once it is finished.
        self.events: queue.Queue[tuple[str, str, tuple[int, int]]] = queue.Queue()

    def put(self, kind: str, line: str, rsp_info: Info | None = None, key: tuple[int, int] = (0, 0)) -> None:
        if rsp_info is not None and rsp_info.ErrorID != 0:  # an answer with an error
            kind, line = "error", "%s: error %d %s" % (kind, rsp_info.ErrorID, rsp_info.ErrorMsg)
        self.events.put((kind, line, key))

    def OnFrontConnected(self) -> None:
        self.put("connected", "front connected")

    def OnFrontDisconnected(self, reason: int) -> None:
        self.put("error", "front disconnected, reason %d" % reason)

    def OnRspError(self, rsp_info: Info, request_id: int, is_last: bool) -> None:
        self.put("error", "request %d: error %d %s" % (request_id, rsp_info.ErrorID, rsp_info.ErrorMsg))

    def OnRspUserLogin(self, field: og.CVeloZephRspUserLoginField, rsp_info: Info, request_id: int) -> None:
        self.put("login", "login: user %s, trading day %s, session %d" % (field.UserID, field.TradingDay,
                 field.SessionID), rsp_info, (field.SessionID, field.MaxOrderRef))

    def OnRspOrderInsert(self, field: og.CVeloZephInputOrderField, rsp_info: Info, request_id: int) -> None:
        self.put("order", "order accepted: OrderSysID %s" % field.OrderSysID, rsp_info)

    def OnErrRtnOrderInsert(self, field: og.CVeloZephInputOrderField, rsp_info: Info, request_id: int) -> None:
        self.put("order", "", rsp_info)

    def OnRtnOrder(self, field: og.CVeloZephOrderField) -> None:
        line = "order push: %s %s %d at %.2f, %s, traded %d" % (
            field.OrderSysID, field.SecurityID, field.VolumeTotalOriginal, field.LimitPrice,
            STATUS.get(field.OrderStatus, field.OrderStatus), field.VolumeTraded)
        self.put("done" if field.OrderStatus in DONE else "order", line, key=(field.SessionID, field.OrderRef))

    def OnRtnTrade(self, field: og.CVeloZephTradeField) -> None:
        self.put("trade", "trade push: %s for order %s, %d at %.2f" % (
            field.TradeID, field.OrderSysID, field.Volume, field.Price))

    def OnRspUserLogout(self, field: og.CVeloZephUserLogoutField, rsp_info: Info, request_id: int) -> None:
        self.put("logout", "logout: user %s" % field.UserID, rsp_info)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--front", default=os.environ.get("ZEPHGATE_FRONT"), help="tcp://host:port")
    parser.add_argument("--flow-path", help="folder of the flow files (default: a temporary one)")
    parser.add_argument("--user", default="user01")
    parser.add_argument("--wait", type=float, default=10.0, help="seconds to wait for each answer")
    opts = parser.parse_args(argv)
    if not opts.front:
        parser.error("no front address: give --front or set ZEPHGATE_FRONT")
    folder = opts.flow_path or tempfile.mkdtemp(prefix="ordergate-flows-")
    os.makedirs(folder, exist_ok=True)
    api, spi, status = og.CVeloZephTraderApi.CreateZephTraderApi(os.path.join(folder, "")), Spi(), 1

    def take(kind: str, sent: int = 0, key: tuple[int, int] | None = None) -> tuple[int, int]:
        """Prints the events until one of this kind (and key, if given), and returns its key;
        RuntimeError on an error, TimeoutError when none comes within --wait seconds."""
        deadline = time.monotonic() + opts.wait
        while sent == 0:
            try:
                event = spi.events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError("no %s event within %.1f s" % (kind, opts.wait)) from None
            if event[0] == "error":
                raise RuntimeError(event[1])
            print(event[1], flush=True)
            if event[0] == kind and (key is None or event[2] == key):
                return event[2]
        raise RuntimeError("%s not sent: %d" % (kind, sent))

    api.RegisterSpi(spi)
    api.RegisterFront(opts.front)
    api.SubscribePrivateTopic(og.VELO_TERT_QUICK)  # only the returns from the login on
    api.Init()
    try:
        take("connected")
        login = og.CVeloZephReqUserLoginField()
        login.LogInAccount, login.Password = opts.user, os.environ.get("ZEPHGATE_PASSWORD", "demo")
        login.LogInAccountType, login.AuthMode = C.VELO_ZEPH_LACT_UserID, C.VELO_ZEPH_AM_Password
        session, max_ref = take("login", api.ReqUserLogin(login, 1))
        order = og.CVeloZephInputOrderField()
        order.ExchangeID, order.InvestorID, order.SecurityID = C.VELO_ZEPH_EXD_SSE, opts.user, "600000"
        order.Direction, order.OrderPriceType = C.VELO_ZEPH_D_Buy, C.VELO_ZEPH_OPT_LimitPrice
        order.TimeCondition, order.VolumeCondition = C.VELO_ZEPH_TC_GFD, C.VELO_ZEPH_VC_AV
        order.LimitPrice, order.VolumeTotalOriginal, order.OrderRef = 10.5, 1000, max_ref + 1
        print("order sent: buy 1000 600000 at 10.50", flush=True)
        try:
            take("done", api.ReqOrderInsert(order, 2), (session, order.OrderRef))
        except TimeoutError:
            print("order not done after %.1f s" % opts.wait, flush=True)
        logout = og.CVeloZephUserLogoutField()
        logout.UserID = opts.user
        take("logout", api.ReqUserLogout(logout, 3))
        status = 0
    except (RuntimeError, TimeoutError) as failure:
        print("failed: %s" % failure)
    finally:
        api.Release()
        print("released", flush=True)
        if opts.flow_path is None:
            shutil.rmtree(folder, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
