"""A program on the client's market-data sessions, for the type check only
(mypy --strict, test_typing.py): every name it uses must be known to the
checker, with its type. It is never run."""
import asyncio

from zephgate.client import ClientError, LoginError, RequestError, SessionEvent
from zephgate.depth import Book, Depth, ExchangeID as DepthExchangeID, Lev2MarketData, Lev2Transaction, TradeBSFlag
from zephgate.market import Subscription
from zephgate.quotes import ExchangeID, MarketData, MarketStatusCode, Quotes, SubscriptionError
from zephgate.streams import Stream


def quote_line(quote: MarketData) -> str:
    return "%s %.2f %d %s" % (quote.SecurityID, quote.LastPrice, quote.Volume, quote.ExchangeID)


def blocking(address: str) -> int:
    try:
        with Quotes.connect(address, user="user01", password="pw", timeout=5.0) as md:
            try:
                quotes: Subscription[MarketData] = md.subscribe_market_data(["600000", "600036"], ExchangeID.SSE)
            except SubscriptionError as refused:   # some codes refused: the others stay subscribed
                kept = refused.subscription
                print(sorted(refused.refused), refused.code, None if kept is None else kept.codes)
                raise
            first = quotes.get(timeout=1.0)
            status = md.subscribe_market_status("1")
            print(status.get().MarketStatus, md.subscribe(["600000"], "1", kind="security_status").codes)
            print(quote_line(first), quotes.replaced, quotes.dropped)
            rows: list[MarketData] = md.inquiry_market_data_mirror(ExchangeID=ExchangeID.SSE, SecurityID="600000")
            every: Stream[MarketData] = md.stream("market_data", maxsize=100)
            print(len(rows), len(every), md.subscribed, MarketStatusCode)
            quotes.unsubscribe()
            events: list[SessionEvent] = md.events.drain()
            print([event.kind for event in events])
        with Depth.connect(address, user="user01", mode="udp") as l2:
            with l2.subscribe_market_data("600000", "1", maxsize=1000) as books:
                for book in books:
                    print(book.SecurityID, book.data.BidPrice1, book.bid_orders[:3])
                    break
            trades = l2.subscribe_transaction(["600000"], DepthExchangeID.SSE)
            # The level-1 session's ExchangeID, whose Shanghai is level 2's too.
            l2.subscribe_index(["000300"], ExchangeID.SSE).unsubscribe()
            trade: Lev2Transaction = trades.get()
            print([answer.SecurityID for answer in l2.unsubscribe_transaction(["600000"], "1")])
            print(trade.TradeBSFlag is TradeBSFlag.Buy, l2.login.SessionID)
    except LoginError as refused:
        print(refused.code, refused.text)
        return 2
    except (RequestError, ClientError, TimeoutError) as failure:
        print(failure)
        return 1
    return 0


def bid_price(book: Book[Lev2MarketData]) -> float:
    return book.data.BidPrice1


async def awaited(address: str) -> None:
    async with Quotes.connect_async(address, user="user01") as md:
        quotes = await md.subscribe_market_data_async("600000", ExchangeID.SZSE)
        async for quote in quotes:
            print(quote_line(quote))
            break
        await quotes.unsubscribe_async()
        await md.unsubscribe_async(["600036"], "1", kind="market_data")
    depth = await Depth.connect_async(address, user="user01")
    try:
        books = await depth.subscribe_market_data_async(["600000"], DepthExchangeID.SSE)
        book: Book[Lev2MarketData] = await books.get_async(timeout=1.0)
        print(book.ask_orders, bid_price(book))
    finally:
        await depth.close_async()


if __name__ == "__main__":
    blocking("tcp://127.0.0.1:1")
    asyncio.run(awaited("tcp://127.0.0.1:1"))
