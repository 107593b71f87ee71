"""The records, code sets, generated requests and request structures of level-2
market data (depthgate), made at import from its class table; `zephgate.depth`
re-exports them. The build writes this module's type information
(depthgate_types.pyi) from the same table."""
import depthgate

from zephgate import (books as _books, client as _client, market as _market, operations as _operations,
                      records as _records)

KINDS = _records.RecordKinds(depthgate, __name__)
__all__ = _records.publish(KINDS, globals()) + ["DepthRequests", "DepthSubscriptions"]

DepthRequests = _client.request_class("DepthRequests", depthgate, KINDS)
__all__ += _operations.publish_structures(KINDS, DepthRequests.__operations__, globals())
DepthSubscriptions = _market.subscription_class("DepthSubscriptions", KINDS, {
    "market_data": _books.Book, "ph_market_data": _books.Book})   # of the kind's record
