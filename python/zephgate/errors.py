"""The client's exceptions (zephgate.client re-exports them): an error
answer, a refused login, the API's local refusals, a lost connection, a
closed session."""
from __future__ import annotations

__all__ = ["ClientError", "RequestError", "LoginError", "RequestRefused", "NotLoggedIn", "RateLimited",
           "REFUSALS", "ConnectionLost", "SessionClosed"]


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


class NotLoggedIn(RequestRefused):
    """-1: not connected, or not logged in."""

    reason = "not connected or not logged in"


class RateLimited(RequestRefused):
    """-2: over the front's order rate."""

    reason = "over the front's order rate"


REFUSALS: dict[int, type[RequestRefused]] = {-1: NotLoggedIn, -2: RateLimited}


class ConnectionLost(ClientError, ConnectionError):
    """The connection to the front dropped while the request waited (or
    before the session was ready). `reason` is the API's disconnect reason."""

    def __init__(self, reason: int, request: str = "") -> None:
        self.reason, self.request = reason, request
        super().__init__("%sconnection to the front lost (reason %d)" % (
            request + ": " if request else "", reason))


class SessionClosed(ClientError):
    """The session was closed (before or while the request waited)."""
