"""The records, code sets and generated requests of level-1 market data
(quotegate), made at import from its class table; `zephgate.quotes`
re-exports them. The build writes this module's type information
(quotegate_types.pyi) from the same table."""
import quotegate

from zephgate import client as _client, records as _records

KINDS = _records.RecordKinds(quotegate, __name__)
__all__ = _records.publish(KINDS, globals()) + ["QuotesRequests"]

QuotesRequests = _client.request_class("QuotesRequests", quotegate, KINDS)
