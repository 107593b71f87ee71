"""The records, code sets, generated requests and request structures of order
entry (ordergate), made at import from its class table; `zephgate.trader` re-
exports them. The build writes this module's type information
(ordergate_types.pyi) from the same table."""
import ordergate

from zephgate import client as _client, operations as _operations, records as _records

KINDS = _records.RecordKinds(ordergate, __name__)
__all__ = _records.publish(KINDS, globals()) + ["TraderRequests"]

TraderRequests = _client.request_class("TraderRequests", ordergate, KINDS)
__all__ += _operations.publish_structures(KINDS, TraderRequests.__operations__, globals())
