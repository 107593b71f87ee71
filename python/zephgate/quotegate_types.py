"""The records, code sets, generated requests and request structures of level-1
market data (quotegate), made at import from its class table;
`zephgate.quotes` re-exports them. The build writes this module's type
information (quotegate_types.pyi) from the same table."""
import quotegate

from zephgate import client as _client, market as _market, operations as _operations, records as _records

KINDS = _records.RecordKinds(quotegate, __name__)
__all__ = _records.publish(KINDS, globals()) + ["QuotesRequests", "QuotesSubscriptions"]

QuotesRequests = _client.request_class("QuotesRequests", quotegate, KINDS)
__all__ += _operations.publish_structures(KINDS, QuotesRequests.__operations__, globals())
QuotesSubscriptions = _market.subscription_class("QuotesSubscriptions", KINDS)
