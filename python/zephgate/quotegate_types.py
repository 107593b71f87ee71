"""The records, code sets and generated requests of level-1 market data
(quotegate), made at import from its class table; `zephgate.quotes`
re-exports them. The build writes this module's type information
(quotegate_types.pyi) from the same table."""
import quotegate

from zephgate import client as _client, market as _market, records as _records

KINDS = _records.RecordKinds(quotegate, __name__)
__all__ = _records.publish(KINDS, globals()) + ["QuotesRequests", "QuotesSubscriptions"]

QuotesRequests = _client.request_class("QuotesRequests", quotegate, KINDS)
QuotesSubscriptions = _market.subscription_class("QuotesSubscriptions", KINDS)
