"""The level-2 order books as the client hands them over: the book's record
and the order volumes queued at its best bid and ask (the module gives them
beside the record, valid for the call only). `Book[Lev2MarketData]` for the
order books, `Book[Lev2PHMarketData]` for the after-hours ones; a type names
its record (`book: Book[Lev2MarketData]`)."""
from __future__ import annotations

from typing import Generic, NamedTuple

from ._protocols import BookData   # by its own name: jedi knows a type variable by the name it was made with

__all__ = ["Book", "make_book", "order_volumes"]


class Book(NamedTuple, Generic[BookData]):
    """An order book as pushed: the record, and the order volumes queued at
    the best bid and at the best ask (at most as many as the feed counted)."""

    data: BookData
    bid_orders: tuple[int, ...]
    ask_orders: tuple[int, ...]

    @property
    def SecurityID(self) -> str:
        """The security's code."""
        return self.data.SecurityID

    @property
    def ExchangeID(self) -> str:
        """The exchange: its code set's member (ExchangeID), or the raw code."""
        return self.data.ExchangeID


def order_volumes(count: int, volumes: tuple[int, ...] | None) -> tuple[int, ...]:
    """The volumes a feed counted: never more than given, none for a count of 0 or less."""
    if not volumes or count <= 0:
        return ()
    return volumes[:count] if count < len(volumes) else volumes


_new_tuple = tuple.__new__


def make_book(data: BookData, bid_orders: tuple[int, ...], ask_orders: tuple[int, ...]) -> Book[BookData]:
    """`Book(data, bid_orders, ask_orders)`, made as the named tuple's `_make`
    does (the API's thread makes one per push)."""
    return _new_tuple(Book, (data, bid_orders, ask_orders))
