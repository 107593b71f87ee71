"""The handed-orders file that earlier versions of zephgate.journal wrote
(OLD_NAME in the flow path's folder), read once into the journal's database
when the database is made. This module goes when no such file matters.

Every form is read: the one JSON object of the first versions ({"day": ...,
"user": ..., "states": {OrderSysID: [status, submit status, traded,
cancelled]}, "trades": [[ExchangeID, TradeID, Direction, OrderSysID],
...]}), and the forms in lines, whose first line is a header, a JSON object
{"day", "user", "form": 2, 3 or 4, "states": how many order states,
"trades": how many trades}, each other line a block of one kind:
- a line of JSON (every form): ["states", OrderSysID, status, submit status,
  traded, cancelled, OrderSysID, ...] or ["trades", ExchangeID, TradeID,
  Direction, OrderSysID, ExchangeID, ...];
- in columns (form 3): "S", the count, the OrderSysIDs, the states; or "T",
  the count, the ExchangeIDs, TradeIDs, Directions, OrderSysIDs: the columns
  parted by U+001E, a column's values by U+001F, a state's parts (status,
  submit status, traded, cancelled) by U+001D;
- sorted (form 4): "s" or "t", the count, then the entries parted by
  U+001E, each an OrderSysID and its state, or a trade's four parts, parted
  by U+001F.
A later state of an order stands over an earlier one. The file is read
whole (it runs once): only a regular file (a FIFO or a device is never
read, so nothing waits on one) of at most LIMIT bytes."""
from __future__ import annotations

import json
import os
import re
import stat
from typing import Any

from .orderbook import Signature, TradeKey

__all__ = ["OLD_NAME", "LIMIT", "read"]

OLD_NAME = "zephgate-handed.json"
# The largest file read: a heavy day of a million orders and two million
# trades took about 90 MB.
LIMIT = 256 << 20

_COLUMNS, _VALUES, _PARTS = "\x1e", "\x1f", "\x1d"
_NUMBER = re.compile(r"-?[0-9]+")
# What stands at the path when it is no regular file, as the error names it.
_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))

Old = tuple[str, str, dict[str, Signature], set[TradeKey]]


def read(path: str) -> Old | None:
    """The day, the user, the order states (by OrderSysID) and the trades of
    the file at `path`; None when there is none. Raises (ValueError,
    TypeError, KeyError, RecursionError, OSError) when the file is damaged,
    no regular file or larger than LIMIT."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    try:
        found = os.fstat(descriptor)
        if not stat.S_ISREG(found.st_mode):
            raise ValueError("not a regular file but %s" % next(
                (name for test, name in _KINDS if test(found.st_mode)), "no regular file"))
        parts, read = [], 0
        while max(found.st_size, read) <= LIMIT and (part := os.read(descriptor, 1 << 20)):
            parts.append(part)
            read += len(part)
        if max(found.st_size, read) > LIMIT:   # (a file that grows as it is read too)
            raise ValueError("larger than %d bytes" % LIMIT)
    finally:
        os.close(descriptor)
    text = b"".join(parts).decode("utf-8")
    first, _, rest = text.partition("\n")
    try:
        header = json.loads(first)
    except (ValueError, RecursionError):
        header = None
    if type(header) is dict and header.get("form") in (2, 3, 4):
        return _lines(header, rest)
    return _object(json.loads(text))


def _object(found: Any) -> Old:
    # The one JSON object of the first versions.
    day, user = found["day"], found["user"]
    if type(day) is not str or type(user) is not str:
        raise TypeError("its day and user are no texts")
    states = {_text(sys_id): _state(*value) for sys_id, value in found["states"].items()}
    trades = {_trade(*value) for value in found["trades"]}
    return day, user, states, trades


def _lines(header: dict[str, Any], rest: str) -> Old:
    day, user, counts = header.get("day"), header.get("user"), (header.get("states"), header.get("trades"))
    if type(day) is not str or type(user) is not str or type(counts[0]) is not int or type(counts[1]) is not int:
        raise TypeError("its header has no day, user and counts")
    if rest and not rest.endswith("\n"):
        raise ValueError("its last line has no end")
    states: dict[str, Signature] = {}
    trades: set[TradeKey] = set()
    for line in rest.split("\n")[:-1]:
        if line.startswith("["):
            _json_line(json.loads(line), states, trades)
            continue
        kind, count, *columns = line.split(_COLUMNS, 2 if line[:1] in ("s", "t") else -1)
        if not (count.isascii() and count.isdigit()):
            raise ValueError("a line is no block of states or trades")
        number = int(count)
        if kind in ("s", "t") and header["form"] == 4:
            entries = [entry.split(_VALUES) for entry in columns[0].split(_COLUMNS)] if columns else []
            if len(entries) != number:
                raise ValueError("a sorted line is not what it counts")
            if kind == "s":
                states.update((_text(sys_id), _state(*_state_parts(state))) for sys_id, state in entries)
            else:
                trades.update(_trade(*entry) for entry in entries)
        elif kind == "S" and len(columns) == 2:
            ids, texts = (column.split(_VALUES) for column in columns)
            if not len(ids) == len(texts) == number:
                raise ValueError("a line in columns is not what it counts")
            states.update(zip(ids, (_state(*_state_parts(state)) for state in texts)))
        elif kind == "T" and len(columns) == 4:
            values = [column.split(_VALUES) for column in columns]
            if any(len(column) != number for column in values):
                raise ValueError("a line in columns is not what it counts")
            trades.update(zip(*values))
        else:
            raise ValueError("a line is no block of states or trades")
    if (len(states), len(trades)) != counts:
        raise ValueError("it holds %d order states and %d trades, its header says %d and %d"
                         % (len(states), len(trades), counts[0], counts[1]))
    return day, user, states, trades


def _json_line(row: Any, states: dict[str, Signature], trades: set[TradeKey]) -> None:
    if type(row) is list and row and row[0] == "states" and len(row) % 5 == 1:
        states.update((_text(row[at]), _state(*row[at + 1:at + 5])) for at in range(1, len(row), 5))
    elif type(row) is list and row and row[0] == "trades" and len(row) % 4 == 1:
        trades.update(_trade(*row[at:at + 4]) for at in range(1, len(row), 4))
    else:
        raise TypeError('a line is ["states", OrderSysID, status, submit status, traded, cancelled, ...] or '
                        '["trades", exchange, TradeID, direction, OrderSysID, ...]')


def _state_parts(text: str) -> tuple[str, str, int, int]:
    # A state in columns: its volumes numbers.
    status, submit, traded, canceled = text.split(_PARTS)
    if not (_NUMBER.fullmatch(traded) and _NUMBER.fullmatch(canceled)):
        raise ValueError("a state's volumes are no numbers")
    return status, submit, int(traded), int(canceled)


def _text(value: Any) -> str:
    if type(value) is not str:
        raise TypeError("an OrderSysID is no text")
    return value


def _state(status: Any, submit: Any, traded: Any, canceled: Any) -> Signature:
    if not (type(status) is str and type(submit) is str and type(traded) is int and type(canceled) is int):
        raise TypeError("an order state is [status, submit status, traded, cancelled]")
    return status, submit, traded, canceled


def _trade(exchange: Any, trade_id: Any, direction: Any, sys_id: Any) -> TradeKey:
    if not all(type(part) is str for part in (exchange, trade_id, direction, sys_id)):
        raise TypeError("a trade is [exchange, TradeID, direction, OrderSysID]")
    return exchange, trade_id, direction, sys_id
