"""Derive-server role of the test front: rapid ten-level data and funds flow.

`DeriveServer` is a `ZephFront` that answers what a level-1 client asks on its
dialogue flow (flow 1) with a derive server:

- login 0x1002 -> 0x1003 (ZephRspUserLoginField + ZephRspInfoField);
- rapid subscriptions 0xA000 / 0xA002 and funds-flow subscriptions 0xA005 /
  0xA007 -> one answer (id + 1) per code: ZephSpecificSecurityField +
  ZephRspInfoField with `answer_error` (default 0).

The client answers its program itself, so none of these answers may ever
reach it; a non-zero `answer_error` makes that visible.  Pushes go out with
`conn.send(1, 0xA004, fields)` (rapid) and `conn.send(1, 0xA009, fields)`
(funds flow), built with the records below, which follow the byte layouts
alone.  `rapid_datagram` builds a datagram of the rapid multicast group.

    with DeriveServer() as server:
        conn = server.wait_connection()
        conn.wait_packages(1, message_id=0x1002)
        conn.send(1, 0xA004, [(RAPID_BASE.field_id, RAPID_BASE.pack(SecurityID="600000", ExchangeID=b"1"))])
"""

from __future__ import annotations

import struct

from .level1 import RSP_INFO, RSP_USER_LOGIN, SPECIFIC_SECURITY
from .server import ZephFront
from .zeph import Record

LOGIN_REQUEST, LOGIN_ANSWER = 0x1002, 0x1003
RAPID_SUBSCRIBE, RAPID_UNSUBSCRIBE, RAPID_PUSH = 0xA000, 0xA002, 0xA004
FUNDS_SUBSCRIBE, FUNDS_UNSUBSCRIBE, FUNDS_PUSH = 0xA005, 0xA007, 0xA009
SUBSCRIPTIONS = (RAPID_SUBSCRIBE, RAPID_UNSUBSCRIBE, FUNDS_SUBSCRIBE, FUNDS_UNSUBSCRIBE)

RAPID_RECORD_ID, RAPID_RECORD_SIZE = 0xA000, 560  # the whole rapid record
RAPID_BASE = Record("ZephRapidMarketDataBaseField", 0xA001, [
    ("SecurityID", "char", 31), ("ExchangeID", "char"), ("DataTimeStamp", "int")])
RAPID_BEST_PRICE = Record("ZephRapidMarketDataBestPriceField", 0xA009, [
    ("BidPrice1", "double"), ("BidVolume1", "long"), ("AskPrice1", "double"), ("AskVolume1", "long")])
FUNDS_BASE = Record("ZephFundsFlowMarketDataBaseField", 0xA01E, [
    ("ExchangeID", "char"), ("SecurityID", "char", 31), ("UpdateTime", "char", 9), ("UpdateMillisec", "int")])
RETAIL_BUY = Record("ZephRetailBuyFundsFlowField", 0xA016, [
    ("RetailBuyTurnover", "double"), ("RetailBuyVolume", "long"), ("RetailBuyAmount", "long")])
# The first members of the whole rapid record (0xA000, 560 bytes), up to LastPrice.
RAPID_HEAD = Record("ZephRapidMarketDataField", RAPID_RECORD_ID, [
    ("SecurityID", "char", 31), ("ExchangeID", "char"), ("DataTimeStamp", "int"), ("PreClosePrice", "double"),
    ("OpenPrice", "double"), ("NumTrades", "long"), ("TotalVolumeTrade", "long"), ("TotalValueTrade", "double"),
    ("HighestPrice", "double"), ("LowestPrice", "double"), ("LastPrice", "double")])


def rapid_record(code: bytes, exchange: bytes, last_price: float = 0.0, stamp: int = 0) -> bytes:
    """A whole rapid record: the members of RAPID_HEAD, the rest zero."""
    head = RAPID_HEAD.pack(SecurityID=code, ExchangeID=exchange, DataTimeStamp=stamp, LastPrice=last_price)
    return head + bytes(RAPID_RECORD_SIZE - len(head))


def rapid_datagram(message_id: int, record: bytes) -> bytes:
    """A datagram of the rapid group: the u16 message id, then the record."""
    return struct.pack("<H", message_id) + record


class DeriveServer(ZephFront):
    """A derive server (see the module text)."""

    def __init__(self, **kwargs):
        super().__init__("front", **kwargs)
        self.answer_error = 0
        self.logins = 0
        self.on_message(LOGIN_REQUEST, self._on_login)
        for msg in SUBSCRIPTIONS:
            self.on_message(msg, self._on_codes)

    def _result(self) -> tuple:
        msg = "" if self.answer_error == 0 else "refused"
        return (RSP_INFO.field_id, RSP_INFO.pack(ErrorID=self.answer_error, ErrorMsg=msg))

    def _on_login(self, conn, rec) -> None:
        self.logins += 1
        conn.send(1, LOGIN_ANSWER, [(RSP_USER_LOGIN.field_id, RSP_USER_LOGIN.pack()), self._result()])

    def _on_codes(self, conn, rec) -> None:
        for tag, data in rec.fields:
            if tag == SPECIFIC_SECURITY.field_id:
                conn.send(1, rec.message_id + 1, [(tag, data), self._result()])
