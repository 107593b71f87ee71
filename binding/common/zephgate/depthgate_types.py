"""The records, code sets and generated requests of level-2 market data
(depthgate), made at import from its class table; `zephgate.depth`
re-exports them. The build writes this module's type information
(depthgate_types.pyi) from the same table."""
import depthgate

from zephgate import client as _client, records as _records

KINDS = _records.RecordKinds(depthgate, __name__)
__all__ = _records.publish(KINDS, globals()) + ["DepthRequests"]

DepthRequests = _client.request_class("DepthRequests", depthgate, KINDS)
