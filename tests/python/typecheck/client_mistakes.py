"""Mistakes in programs that use the client, each of which mypy must reject on
its own line with the error code after `# E:` (tests/python/test_client_typing.py
checks them one by one, and that nothing else is reported). Never run."""
from zephgate.depth import Book, Depth
from zephgate.quotes import MarketData, Quotes
from zephgate.trader import CVeloZephInputOrderField, Direction, ExchangeID, Order, OrderStatus, Position, Trader

trader = Trader.connect("tcp://127.0.0.1:6001", user="user01", password="secret")

# Sessions: their settings.
Trader.connect("tcp://127.0.0.1:6001", usr="user01")  # E: call-arg
Trader.connect("tcp://127.0.0.1:6001", resume="later")  # E: arg-type
Trader.connect_async(6001)  # E: arg-type

# Requests: their names, their members as keywords with their types, results.
trader.query_positions(InvestorID="user01")  # E: attr-defined
trader.query_position(InvestorId="user01")  # E: call-arg
trader.query_position(InvestorID=1)  # E: arg-type
trader.query_position("user01")  # E: arg-type
orders: list[Position] = trader.query_order()  # E: assignment
one: Order = trader.query_order()  # E: assignment
trader.insert_order("600000", 1000.0, 10.5, Direction.Buy)  # E: arg-type
trader.insert_order("600000", 1000, 10.5)  # E: call-arg
async def sell() -> None: await trader.insert_order_async("600000", 1000, 10.5, timeout=5)  # E: call-arg
trader.insert_order("600000", 1000, 10.5, Direction.Buy, timeout="5")  # E: arg-type

# Coded members and parameters: their own code set or its wire codes, nothing else.
trader.insert_order("600000", 1000, 10.5, ExchangeID.SZSE)  # E: arg-type
trader.insert_order("600000", 1000, 10.5, "Z")  # E: arg-type
trader.insert_order("600000", 1000, 10.5, Direction.Buy, ExchangeID=Direction.Sell)  # E: arg-type
trader.order_insert(SecurityID="600000", Direction=ExchangeID.SZSE)  # E: arg-type
trader.query_order(ExchangeID=Direction.Buy)  # E: arg-type
Trader.connect("tcp://127.0.0.1:6001", exchange=Direction.Sell)  # E: arg-type
def subscribe_on(md: Quotes, exchange: str) -> None: md.subscribe_market_data("600000", exchange)  # E: arg-type
Depth.connect("tcp://127.0.0.1:7101").subscribe_market_data("600000", ExchangeID.BSE)  # E: arg-type
request = CVeloZephInputOrderField()
request.Direction = ExchangeID.SZSE  # E: assignment
request.ExchangeID = OrderStatus.AllTraded  # E: assignment
request.OrderPriceType = "Z"  # E: assignment

# insert_order's other members: typed keywords, a misspelt one is no member.
trader.insert_order("600000", 1000, 10.5, Direction.Buy, ExchangeId="1")  # E: call-arg
trader.insert_order("600000", 1000, 10.5, Direction.Buy, OrderPriceType="Z")  # E: arg-type
trader.cancel_order(trader.orders[0], ActionFlg="0")  # E: call-arg
trader.cancel_order(trader.orders[0], OrderSysID="00000002")  # E: call-arg
trader.cancel_order(trader.orders[0], ActionFlag="0")  # E: call-arg

# Records: typed members, immutable, no other attributes; an order's handle read-only.
trader.orders[0].sys_id = "00000002"  # E: misc
trader.orders[0].trades = []  # E: misc
order = trader.query_order()[0]
order.OrderSysId  # E: attr-defined
volume: str = order.VolumeTraded  # E: assignment
status: OrderStatus = order.OrderStatus  # E: assignment
order.OrderStatus = OrderStatus.Rejected  # E: misc

# Code sets: their members.
OrderStatus.Filled  # E: attr-defined
side: Direction = "0"  # E: assignment

# Market data: the settings, each subscription kind's records and answers.
Quotes.connect("tcp://127.0.0.1:7001", mode="udp")  # E: arg-type
Depth.connect("tcp://127.0.0.1:7101", dispatch="yes")  # E: arg-type
md = Quotes.connect("tcp://127.0.0.1:7001", user="user01")
l2 = Depth.connect("tcp://127.0.0.1:7101", user="user01")
md.subscribe_market_data(["600000"], "1").get().Price  # E: attr-defined
md.subscribe_market_data(["600000"], "1", maxsize="5")  # E: arg-type
md.subscribe_market_data(["600000"])  # E: call-arg
md.subscribe_market_status("1", "1")  # E: call-arg
md.subscribe_quotes(["600000"], "1")  # E: attr-defined
md.unsubscribe_security_status(["600000"], "1")[0].MarketID  # E: attr-defined
book: MarketData = l2.subscribe_market_data("600000", "1").get()  # E: assignment
l2.subscribe_market_data("600000", "1").get().data.Bid1  # E: attr-defined
l2.subscribe_transaction("600000", "1").get().bid_orders  # E: attr-defined
Book(l2.subscribe_index("000300", "1").get(), (), ())  # E: type-var
