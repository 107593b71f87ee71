"""A trader's session through the client (zephgate.trader): log in, send an
order, cancel it, query orders, positions and the trading account, log out.

    python3 examples/main.py --front tcp://127.0.0.1:PORT [--flow-path DIR]

The front's address comes from --front or the environment variable
ZEPHGATE_FRONT; the password from ZEPHGATE_PASSWORD (never printed). The
private and public flows resume where the last session with the same flow
path on the same trading day left off; without --flow-path the flow files
go to a temporary folder that is removed at the end.

Each step waits for its answer (at most --wait seconds); the order and trade
returns, notices and market statuses that came meanwhile are printed after
it. The exit code is 0 when every step was answered without error, 1
otherwise. examples/callbacks.py is a small program of the callback form.
"""
import argparse
import os
import shutil
import sys
import tempfile

import ordergate
from zephgate.client import ClientError
from zephgate.trader import Direction, MarketID, MarketStatusCode, OrderHandle, OrderStatus, Trader

# Names of codes, looked up by the code (a record's member is its enumeration or the raw code).
MARKET: dict[str, str] = {MarketID.SHA: "Shanghai A", MarketID.SZA: "Shenzhen A"}
MARKET_STATUS: dict[str, str] = {MarketStatusCode.BeforeTrading: "before trading", MarketStatusCode.Continous: "continuous trading",
                 MarketStatusCode.OpenCallAuction: "opening call auction", MarketStatusCode.Closed: "closed"}
SIDE: dict[str, str] = {Direction.Buy: "buy", Direction.Sell: "sell"}


def name(code: object) -> str:
    """An enumeration member's name, or the raw code."""
    return str(getattr(code, "name", code))


def show(trader: Trader) -> None:
    """Prints what has come since the last step, without waiting."""
    for event in trader.events.drain():
        if event.kind == "connected":
            print("front connected")
        elif event.kind == "disconnected":
            print("front disconnected, reason %d" % event.reason)
        elif event.kind == "logged_in":
            login = event.record
            print("login: user %s, trading day %s, front %d, session %d" % (
                login.UserID, login.TradingDay, login.FrontID, login.SessionID))
    for o in trader.order_returns.drain():
        print("order push: %s %s %s %d at %.2f, %s, traded %d, cancelled %d" % (
            o.OrderSysID, o.SecurityID, SIDE.get(o.Direction, o.Direction), o.VolumeTotalOriginal,
            o.LimitPrice, name(o.OrderStatus), o.VolumeTraded, o.VolumeCanceled))
    for t in trader.trade_returns.drain():
        print("trade push: %s for order %s, %s %s %d at %.2f" % (
            t.TradeID, t.OrderSysID, SIDE.get(t.Direction, t.Direction), t.SecurityID, t.Volume, t.Price))
    for notice in trader.notices.drain():
        print("notice: %s" % notice.Content)
    for status in trader.market_statuses.drain():
        print("market status: %s, %s" % (MARKET.get(status.MarketID, name(status.MarketID)),
                                         MARKET_STATUS.get(status.MarketStatus, name(status.MarketStatus))))
    sys.stdout.flush()


def cancel(trader: Trader, order: OrderHandle) -> None:
    # The exchange may trade part of the order at once: give it a moment.
    try:
        order.wait(OrderStatus.PartTraded, timeout=1.0)
    except TimeoutError:
        pass  # nothing traded yet
    show(trader)
    if order.done:
        print("nothing left to cancel")
        return
    print("cancel sent: OrderSysID %s" % order.sys_id)
    trader.cancel_order(order)
    print("cancel accepted: OrderSysID %s" % order.sys_id)
    order.wait(timeout=trader.timeout)  # until its cancelled return


def trade(trader: Trader, security: str, volume: int, price: float) -> None:
    show(trader)
    print("order sent: buy %d %s at %.2f" % (volume, security, price))
    order = trader.insert_order(security, volume, price, Direction.Buy)
    print("order accepted: OrderSysID %s, order ref %d" % (order.sys_id, order.order_ref))
    cancel(trader, order)
    show(trader)

    for o in trader.query_order(InvestorID=trader.investor):
        print("query orders: %s %s %s %d at %.2f, %s, traded %d" % (
            o.OrderSysID, o.SecurityID, SIDE.get(o.Direction, o.Direction), o.VolumeTotalOriginal,
            o.LimitPrice, name(o.OrderStatus), o.VolumeTraded))
    print("query orders: end")
    for p in trader.query_position(InvestorID=trader.investor):
        print("query positions: %s %s: %d shares, %d available, cost %.2f" % (
            p.SecurityID, p.SecurityName, p.CurrentPosition, p.AvailablePosition, p.TotalPosCost))
    print("query positions: end")
    for a in trader.query_trading_account(InvestorID=trader.investor):
        print("query trading account: %s: useful money %.2f, frozen %.2f" % (a.AccountID, a.UsefulMoney,
                                                                              a.FrozenCash))
    print("query trading account: end")
    show(trader)

    logout = trader.user_logout(UserID=trader.login.UserID)
    print("logout: user %s" % logout.UserID)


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
        ordergate.CVeloZephTraderApi.GetApiVersion(), opts.front, folder), flush=True)
    status = 1
    try:
        with Trader.connect(opts.front, user=opts.user, password=password, flow_path=folder,
                            timeout=opts.wait, connect_timeout=opts.wait,
                            login={"UserProductInfo": "example"}) as trader:
            trade(trader, opts.security, opts.volume, opts.price)
        status = 0
    except (ClientError, TimeoutError) as failure:
        print("failed: %s" % failure)
    finally:
        print("released", flush=True)
        if opts.flow_path is None:
            shutil.rmtree(folder, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
