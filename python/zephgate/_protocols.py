"""What the client's parts ask of a session and of a level-2 book's record,
as protocols: the request methods (operations.py) and the callback class
(callbacks.py) are made for a session class without importing client.py,
which imports them, and books.py types its record without importing the
level-2 records (depthgate_types.py), which import it. The session classes
and records satisfy these by their shape; nothing here runs, and nothing
here imports a module above it."""
from __future__ import annotations

from types import ModuleType
from typing import TYPE_CHECKING, Any, ClassVar, Protocol, TypeVar

if TYPE_CHECKING:
    from .records import RecordKinds

__all__ = ["SessionLike", "BookRecord", "BookData"]


class SessionLike(Protocol):
    """A session as its generated requests and callbacks see it
    (zephgate.client.Session)."""

    module: ClassVar[ModuleType]
    kinds: ClassVar[RecordKinds]

    def _request(self, operation: str, structure: Any, many: bool = False, name: str = "",
                 timeout: float | None = None) -> Any: ...

    async def _request_async(self, operation: str, structure: Any, many: bool = False, name: str = "",
                             timeout: float | None = None) -> Any: ...


class BookRecord(Protocol):
    """The record of a level-2 book (Lev2MarketData, Lev2PHMarketData): a
    security's code, its exchange (its code set's member, or the raw code),
    and the volumes on each side of the book, which only a book's record has."""

    @property
    def SecurityID(self) -> str: ...

    @property
    def ExchangeID(self) -> str: ...

    @property
    def TotalBidVolume(self) -> int: ...

    @property
    def TotalAskVolume(self) -> int: ...


# The record's type is named where a book is (`Book[Lev2MarketData]`): no
# default, which would name a level-2 record here.
BookData = TypeVar("BookData", bound=BookRecord)
