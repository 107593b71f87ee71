"""Level-2 market data for the test front's level-2 role: the pushed records packed
from the member table of the level-2 structures (tests/cpp/level2api/data/struct_members.inc,
transcribed apart from the client), and `Level2Market`, a front that answers the
login and the list requests and pushes order books.

    with Level2Market() as market:          # market.address: tcp://127.0.0.1:P
        conn = market.front.wait_connection()
        conn.send(1, MARKET_DATA_PUSH, book_fields(b"1", "600000", bids=[(10.5, 300)], ...))

Standalone (scripts/main.sh): `python3 tests/python/l2feed.py [--updates N]` prints
the front's address as its first line; for every market-data subscription it pushes
N updates of each code's book (after the subscription answers), and it runs until
its input ends or --lifetime seconds have passed.
"""
from __future__ import annotations

import argparse
import re
import struct
import sys
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))  # the test front

from front import level2  # noqa: E402

MEMBER_TABLE = HERE.parent / "cpp" / "level2api" / "data" / "struct_members.inc"
DOUBLE_TYPES = {"TVeloZephPriceType", "TVeloZephMoneyType"}

MARKET_DATA_PUSH = level2.PUSHES["market_data"]
MARKET_DATA, BID_VOLUMES, ASK_VOLUMES = 0x714D, 0x7157, 0x7158
VOLUMES_FIELD_SIZE, VOLUME_SLOTS = 208, 50
# Pushed records: structure, its wire field id, its size.
RECORDS = {
    "market_data": ("CVeloZephLev2MarketDataField", MARKET_DATA, 608),
    "index": ("CVeloZephLev2IndexField", 0x7151, 120),
    "transaction": ("CVeloZephLev2TransactionField", 0x7150, 112),
    "order_detail": ("CVeloZephLev2OrderDetailField", 0x7153, 104),
    "ph_market_data": ("CVeloZephLev2PHMarketDataField", 0x7159, 176),
    "ph_transaction": ("CVeloZephLev2PHTransactionField", 0x715A, 112),
    "resend_transaction": ("CVeloZephLev2ResendTransactionField", 0x715D, 112),
    "resend_order_detail": ("CVeloZephLev2ResendOrderDetailField", 0x715E, 104),
}


def _layouts():
    rows = re.findall(r"R\((\w+), (\w+), (\d+), (\d+), (\w+)\)", MEMBER_TABLE.read_text())
    out = {}
    for structure, member, offset, size, value_type in rows:
        size = int(size)
        kind = ("char" if size == 1 else "int" if size == 4 else
                ("double" if value_type in DOUBLE_TYPES else "long") if size == 8 else "text")
        out.setdefault(structure, []).append((member, int(offset), size, kind))
    return out


LAYOUTS = _layouts()
_FORMATS = {"int": "<i", "long": "<q", "double": "<d"}


def members(structure: str) -> list:
    """The member names of a level-2 structure in declaration order."""
    return [m[0] for m in LAYOUTS[structure]]


def pack(kind: str, **values) -> tuple:
    """(field id, bytes) of a pushed record (RECORDS kind); unnamed members are zero.
    Texts take str (GB2312) or bytes, codes bytes of one byte."""
    structure, field_id, size = RECORDS[kind]
    data = bytearray(size)
    layout = {m[0]: m for m in LAYOUTS[structure]}
    for name, value in values.items():
        _, offset, width, member_kind = layout[name]
        if member_kind in ("text", "char"):
            raw = value.encode("gb2312") if isinstance(value, str) else bytes(value)
            if len(raw) > width:
                raise ValueError("%s.%s: %d bytes for %d" % (structure, name, len(raw), width))
            data[offset:offset + len(raw)] = raw
        else:
            struct.pack_into(_FORMATS[member_kind], data, offset, value)
    return field_id, bytes(data)


def volumes(field_id: int, count: int, values) -> tuple:
    """An order-volume list field: the count as given, then at most 50 volumes."""
    values = list(values)[:VOLUME_SLOTS]
    data = struct.pack("<i%di" % len(values), count, *values)
    return field_id, data.ljust(VOLUMES_FIELD_SIZE, b"\0")


def book_fields(exchange: bytes, code: str, bids=(), asks=(), bid_orders=(), ask_orders=(),
                bid_count=None, ask_count=None, **others) -> list:
    """The fields of one order-book push carrying the whole record: price levels
    bids/asks as (price, volume) best first (up to 10), the order volumes of the
    best levels, and any other market-data members by name."""
    values = dict(others)
    for side, levels in (("Bid", bids), ("Ask", asks)):
        for level, (price, volume) in enumerate(levels, 1):
            values["%sPrice%d" % (side, level)] = price
            values["%sVolume%d" % (side, level)] = volume
    fields = [pack("market_data", ExchangeID=exchange, SecurityID=code, **values)]
    fields.append(volumes(BID_VOLUMES, len(bid_orders) if bid_count is None else bid_count, bid_orders))
    fields.append(volumes(ASK_VOLUMES, len(ask_orders) if ask_count is None else ask_count, ask_orders))
    return fields


def book_update(exchange: bytes, code: str, step: int) -> list:
    """A full ten-level book of a code that moves with step, as a feed would send it."""
    mid = 10.0 + (step % 20) * 0.01
    bids = [(round(mid - 0.01 * level, 2), 100 * (level + step % 7)) for level in range(1, 11)]
    asks = [(round(mid + 0.01 * level, 2), 100 * (level + step % 5)) for level in range(1, 11)]
    orders = [100 + (step + k) % 900 for k in range(VOLUME_SLOTS)]
    return book_fields(exchange, code, bids, asks, bid_orders=orders, ask_orders=orders[::-1],
                       DataTimeStamp=93000000 + step * 3000, LastPrice=mid, PreClosePrice=10.0,
                       OpenPrice=10.0, HighestPrice=mid + 0.05, LowestPrice=mid - 0.05,
                       NumTrades=step, TotalVolumeTrade=1000 * step, TotalValueTrade=10000.0 * step,
                       Bid1NumOrders=3, Ask1NumOrders=4)


class Level2Market:
    """The test front's level-2 role that also pushes `updates` book updates for
    every code of a market-data subscription, after its answers."""

    def __init__(self, updates: int = 0):
        self.updates = updates
        self.l2 = level2.Level2Front()
        self.front = self.l2.front
        self.subscribed = []   # (exchange, code) of every market-data subscription
        self._lock = threading.Lock()

    @property
    def address(self) -> str:
        return "tcp://127.0.0.1:%d" % self.l2.port

    def start(self) -> "Level2Market":
        self.l2.start()
        self.front.on_message(level2.LIST_REQUESTS[0], self._on_subscribe)
        return self

    def stop(self) -> None:
        self.l2.stop()

    def __enter__(self) -> "Level2Market":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _on_subscribe(self, conn, rec) -> None:
        self.l2._on_list(conn, rec)
        codes = []
        for tag, data in rec.fields:
            if tag == level2.SPECIFIC_SECURITY.field_id:
                values = level2.SPECIFIC_SECURITY.unpack(data)
                codes.append((values["ExchangeID"] or b"\0", values["SecurityID"].decode()))
        with self._lock:
            self.subscribed += codes
        for step in range(1, self.updates + 1):
            for exchange, code in codes:
                conn.send(1, MARKET_DATA_PUSH, book_update(exchange, code, step))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="A level-2 test front that pushes order books.")
    parser.add_argument("--updates", type=int, default=5)
    parser.add_argument("--lifetime", type=float, default=300.0)
    opts = parser.parse_args(argv)
    with Level2Market(opts.updates) as market:
        print(market.address, flush=True)
        done = threading.Event()
        threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
        done.wait(opts.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
