"""What the client's parts ask of a session and of a level-2 book's record,
as protocols: the request methods (operations.py) and the callback class
(callbacks.py) are made for a session class without importing client.py,
which imports them, and books.py types its record without importing the
level-2 records (depthgate_types.py), which import it. The session classes
and records satisfy these by their shape; nothing here runs.

The one import back up is here, for type checking only: a bare `Book` is
`Book[Lev2MarketData]` to a checker (the default of `BookData`), which
names the level-2 record."""
from __future__ import annotations

from types import ModuleType
from typing import TYPE_CHECKING, Any, ClassVar, Protocol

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


if TYPE_CHECKING:
    from typing_extensions import TypeVar

    from .depthgate_types import Lev2MarketData

    # The record's type defaults to the order books' (a type parameter's
    # default, which the interpreter's own TypeVar takes from 3.13 on).
    BookData = TypeVar("BookData", bound=BookRecord, default=Lev2MarketData)
else:
    from typing import TypeVar

    BookData = TypeVar("BookData", bound=BookRecord)
