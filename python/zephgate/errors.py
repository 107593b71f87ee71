"""The client's exceptions (zephgate.client re-exports them): an error
answer, a refused login, the API's local refusals, a wait that ran out, a
lost connection, a closed session or stream, a flow path that cannot be
used. Every exception the client raises of its own is a ClientError (a
wrong value given to it raises TypeError or ValueError, as Python's own
functions do). Each can be imported from here and from zephgate.client; the
order book's (OrderRejected, OrderTimeout, OrderConnectionLost: made in
zephgate.orderbook, also in zephgate.trader), the subscriptions'
(SubscriptionError: zephgate.market) and the level-1 session's
(NoDeriveSession: zephgate.quotes) from the modules that make them too
(importing them here loads that module):

    ClientError
    ├── RequestError              the front answered with an error (code, text)
    │   ├── LoginError
    │   ├── OrderRejected         zephgate.orderbook: an order refused (.order)
    │   └── SubscriptionError     zephgate.market: codes refused (.refused)
    ├── RequestRefused            the API sent nothing
    │   ├── NotLoggedIn
    │   ├── RateLimited
    │   ├── NoDeriveSession       zephgate.quotes: a derive kind with no derive session
    │   └── InsideSession         a request asked where its answer cannot be waited for
    ├── TimedOut                  also a TimeoutError
    │   └── OrderTimeout          zephgate.orderbook: an order may be live (.order)
    ├── ConnectionLost            also a ConnectionError
    │   └── OrderConnectionLost   zephgate.orderbook (.order)
    ├── SessionClosed
    ├── StreamClosed              zephgate.streams: a closed stream is empty
    ├── BlockingInLoopError       zephgate.streams, also a RuntimeError
    ├── FlowPathNotFound          zephgate.trader's connect: also a FileNotFoundError
    └── FlowPathNotWritable       zephgate.trader's connect: also a PermissionError
"""
from __future__ import annotations

from typing import Any

__all__ = ["ClientError", "RequestError", "LoginError", "RequestRefused", "NotLoggedIn", "RateLimited",
           "InsideSession", "REFUSALS", "TimedOut", "ConnectionLost", "SessionClosed", "StreamClosed",
           "BlockingInLoopError", "FlowPathNotFound", "FlowPathNotWritable"]


class ClientError(Exception):
    """Base of the client's exceptions."""


class RequestError(ClientError):
    """The front answered a request with an error (ErrorID != 0)."""

    def __init__(self, code: int, text: str, request: str = "", request_id: int = 0) -> None:
        self.code, self.text, self.request, self.request_id = code, text, request, request_id
        super().__init__("%s: error %d %s" % (request or "request", code, text))


class LoginError(RequestError):
    """The front refused the login."""


class RequestRefused(ClientError):
    """The API refused to send a request (its return code)."""

    reason = "refused"

    def __init__(self, code: int, request: str = "") -> None:
        self.code, self.request = code, request
        super().__init__("%s refused (%d): %s" % (request or "request", code, self.reason))


class InsideSession(RequestRefused):
    """A request that waits for its answer (an order, a cancel, a query, a
    subscription; an order's wait, a stream's read), asked on a session's own
    thread (an API's thread, in a handler of its callbacks or a finalizer
    collected there; the session's own thread), whose work the answer waits
    for (zephgate.owner). Nothing was sent: ask from the program's own code.
    (An unsubscription asked there is handed over and not waited for; a
    close returns at once.)"""

    reason = "asked where its answer cannot be waited for (a session's own thread: the API's, in a handler " \
        "or a finalizer run there, or the session's own)"


class NotLoggedIn(RequestRefused):
    """-1: not connected, or not logged in."""

    reason = "not connected or not logged in"


class RateLimited(RequestRefused):
    """-2: over the front's order rate."""

    reason = "over the front's order rate"


REFUSALS: dict[int, type[RequestRefused]] = {-1: NotLoggedIn, -2: RateLimited}


class TimedOut(ClientError, TimeoutError):
    """A wait ran out: no answer to a request, no order state, no record
    within its time-out (a late answer is dropped)."""


class ConnectionLost(ClientError, ConnectionError):
    """The connection to the front dropped while the request waited (or
    before the session was ready). `reason` is the API's disconnect reason."""

    def __init__(self, reason: int, request: str = "") -> None:
        self.reason, self.request = reason, request
        super().__init__("%sconnection to the front lost (reason %d)" % (
            request + ": " if request else "", reason))


class SessionClosed(ClientError):
    """The session was closed (before or while the request waited)."""


class StreamClosed(ClientError):
    """Raised by a stream's get() once it is closed and empty (zephgate.streams)."""


class BlockingInLoopError(ClientError, RuntimeError):
    """A blocking form was called in a thread that runs an event loop: it
    would stop the loop that must deliver its answer. Use the `_async` form."""


class FlowPathNotFound(ClientError, FileNotFoundError):
    """The order-entry session's flow_path names no folder (at connect)."""


class FlowPathNotWritable(ClientError, PermissionError):
    """The order-entry session's flow_path cannot be written (at connect)."""


# The exceptions of a session's own, made in its module: importable from
# here as well, the module loaded on first use.
_ELSEWHERE = {"OrderRejected": "orderbook", "OrderTimeout": "orderbook", "OrderConnectionLost": "orderbook",
              "SubscriptionError": "market", "NoDeriveSession": "quotes"}


def __getattr__(name: str) -> Any:
    module = _ELSEWHERE.get(name)
    if module is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    import importlib
    return getattr(importlib.import_module("%s.%s" % (__package__, module)), name)
