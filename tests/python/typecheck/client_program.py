"""A program that uses the client in both forms, as the README shows it:
checked by mypy --strict (tests/python/test_client_typing.py), never run."""
import asyncio

from zephgate.client import ClientError, RequestError, SessionEvent
from zephgate.streams import Stream
from zephgate.trader import (CVeloZephInputOrderField, Direction, ExchangeID, Order, OrderHandle, OrderStatus,
                             Position, Trade, Trader, TradingAccount)


def blocking(front: str) -> int:
    with Trader.connect(front, user="user01", password="secret", flow_path="flows/") as trader:
        order: OrderHandle = trader.insert_order("600000", 1000, 10.5, Direction.Buy)
        order.wait("accepted", timeout=5.0)
        if order.status == OrderStatus.PartTraded:
            trader.cancel_order(order)
        order.wait()
        traded: int = order.traded + sum(trade.Volume for trade in order.trades)
        positions: list[Position] = trader.query_position(InvestorID="user01")
        for position in positions:
            print(position.SecurityID, position.CurrentPosition, position.TotalPosCost / 2)
        accounts: list[TradingAccount] = trader.query_trading_account(InvestorID=trader.investor)
        try:
            trader.query_order(ExchangeID="1", InvestorID="user01", timeout=1.0)
        except RequestError as error:
            print(error.code, error.text)
        returns: Stream[Order] = trader.order_returns
        for record in returns.drain():
            status: OrderStatus | str = record.OrderStatus
            print(record.OrderSysID, status, record.LimitPrice * record.VolumeTotalOriginal)
        events: list[SessionEvent] = trader.events.drain()
        # A structure the program fills: its coded members take their own
        # set's members or codes, and read as the code.
        request = CVeloZephInputOrderField()
        request.ExchangeID, request.SecurityID, request.Direction = ExchangeID.SSE, "600000", "1"
        request.OrderPriceType, request.LimitPrice, request.VolumeTotalOriginal = "2", 10.5, 100
        side: str = request.Direction
        trader.order_insert(request)
        return traded + len(accounts) + len(events) + len(side)


async def awaited(front: str) -> float:
    async with Trader.connect_async(front, user="user01", password="secret") as trader:
        order = await trader.insert_order_async("600036", 200, 31.5, Direction.Sell)
        await order.wait_async(OrderStatus.AllTraded)
        trades: list[Trade] = [trade async for trade in trader.trade_returns]
        orders = await trader.query_order_async(InvestorID="user01")
        return sum(trade.Price for trade in trades) + len(orders)


def main() -> None:
    try:
        print(blocking("tcp://127.0.0.1:6001"), asyncio.run(awaited("tcp://127.0.0.1:6001")))
    except (ClientError, TimeoutError) as failure:
        print("failed:", failure)
