"""What the day's queries of an order-entry session handed its program, kept
beside the flows' resume files, for the next session on the same flows.

The flows of a session with resume="resume" start after what the last
session with the same flow path took from them. After a login again, the
query of the day hands the program what it was not handed (a fill made
while the session was away) before the flows bring it; a session that ends
before they do leaves its flows' position behind those, and the next
session's flows bring them again. The journal holds what the day's queries
handed (the trades, and the newest state of each order), so that the next
session's book takes them as handed already (zephgate.orderbook's
`handed_before`): no fill twice, no state behind one the program was handed.

The file (JOURNAL_NAME in the flow path's folder) is one JSON object:
{"day": the trading day, "user": the session's user, "states": {OrderSysID:
[OrderStatus, OrderSubmitStatus, VolumeTraded, VolumeCanceled]}, "trades":
[[ExchangeID, TradeID, Direction, OrderSysID], ...]}. It is written whole
to a new file of the folder, flushed to the disk and renamed over the old
one: a crash leaves the old file or the new one, never a part of either.
A file that is missing (the first session of the day on these flows), or
of another trading day or user, holds nothing, and nothing is said of it.
One that is damaged (whatever the damage), that is no regular file (a
FIFO, a device, a directory: none is read, and none holds the login up),
or that is larger than JOURNAL_LIMIT (no day fills that) holds nothing
either, with a WARNING on the session's log naming the path and why. The
next write replaces whatever stood there (a directory stays: the write
fails with a WARNING, and the session goes on)."""
from __future__ import annotations

import contextlib
import json
import logging
import os
import stat
import tempfile
from typing import Any

from .orderbook import Signature, TradeKey, progress_of, progress_of_state, signature_of, trade_key
from .ordergate_types import Order, Trade

__all__ = ["JOURNAL_NAME", "JOURNAL_LIMIT", "HandedJournal"]

JOURNAL_NAME = "zephgate-handed.json"
# The most bytes a journal is read of. Each order state and trade takes
# some forty bytes: a heavy day of a million orders and two million trades
# writes about 130 MB. A larger file is no journal of ours.
JOURNAL_LIMIT = 256 << 20

# What stands at the path when it is no regular file, as the WARNING names it.
_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


class _NoJournal(Exception):
    """What stands at the path is no journal to read (no regular file, or
    larger than JOURNAL_LIMIT)."""


def _contents(path: str) -> bytes:
    """The bytes of the regular file at `path`, of at most JOURNAL_LIMIT.
    Nothing here waits on another program: the file is opened without
    waiting (a FIFO's open waits for a writer, a read of it for its data),
    and its descriptor tells what it is before a byte is read. At most
    JOURNAL_LIMIT + 1 bytes are read, so a file that grows meanwhile (or one
    that has no end) is refused too."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        mode = os.fstat(descriptor)
        if not stat.S_ISREG(mode.st_mode):
            kind = next((name for test, name in _KINDS if test(mode.st_mode)), "no regular file")
            raise _NoJournal("not a regular file but %s" % kind)
        if mode.st_size > JOURNAL_LIMIT:
            raise _NoJournal("larger than %d bytes (%d)" % (JOURNAL_LIMIT, mode.st_size))
        return _read_bounded(descriptor)
    finally:
        os.close(descriptor)


def _read_bounded(descriptor: int) -> bytes:
    # At most JOURNAL_LIMIT bytes of a descriptor (a loop in a frame of its
    # own: none stands in a frame with a `finally`, which an exception at
    # its jump-back would pass on some interpreters).
    parts: list[bytes] = []
    left = JOURNAL_LIMIT + 1
    while left > 0:
        part = os.read(descriptor, min(left, 1 << 20))
        if not part:
            return b"".join(parts)
        parts.append(part)
        left -= len(part)
    raise _NoJournal("larger than %d bytes (it grew as it was read)" % JOURNAL_LIMIT)


def _state(value: Any) -> Signature:
    status, submit, traded, canceled = value
    if not (type(status) is str and type(submit) is str and type(traded) is int and type(canceled) is int):
        raise TypeError("an order state is [status, submit status, traded, cancelled]")
    return status, submit, traded, canceled


def _trade(value: Any) -> TradeKey:
    if type(value) is not list or len(value) != 4 or any(type(part) is not str for part in value):
        raise TypeError("a trade is [exchange, TradeID, direction, OrderSysID]")
    return value[0], value[1], value[2], value[3]


class HandedJournal:
    """The journal of one flow folder (see the module's text): `begin(day)`
    at each login, `add(states, trades)` with what a day's query handed."""

    def __init__(self, path: str, user: str, log: logging.Logger) -> None:
        self.path, self.user, self.log = path, user, log
        self.day: str | None = None
        self.states: dict[str, tuple[Signature, tuple[int, int, int]]] = {}   # by OrderSysID, with its progress
        self.trades: set[TradeKey] = set()

    def begin(self, day: str) -> tuple[dict[str, Signature], set[TradeKey]]:
        """What the journal holds for the trading day of a login (read from
        the file when the day is new to this session)."""
        if day != self.day:
            self.day = day
            self.states, self.trades = {}, set()
            states, self.trades = self._read(day)
            for sys_id, state in states.items():
                self.states[sys_id] = (state, progress_of_state(state))
        return {sys_id: state for sys_id, (state, _) in self.states.items()}, set(self.trades)

    def add(self, states: list[Order], trades: list[Trade]) -> None:
        """Keeps order states and trades handed to the program (the newest
        state of each order), and writes the file."""
        for order in states:
            sys_id = order.OrderSysID
            progress = progress_of(order)
            kept = self.states.get(sys_id)
            if sys_id and (kept is None or kept[1] <= progress):
                status, submit, traded, canceled = signature_of(order)
                self.states[sys_id] = ((str(status), str(submit), traded, canceled), progress)
        self.trades.update(trade_key(trade) for trade in trades)
        self._write()

    def _read(self, day: str) -> tuple[dict[str, Signature], set[TradeKey]]:
        # Whatever the file holds, an exception reading it is a damaged file
        # (JSON nested deeper than the parser goes raises RecursionError): the
        # login's work goes on without it. The read runs on the API's thread
        # in the login: it never waits, and never takes more than the limit.
        try:
            data = json.loads(_contents(self.path).decode("utf-8"))
        except FileNotFoundError:
            return {}, set()
        except _NoJournal as why:
            self.log.warning("the journal %s is %s: ignored", self.path, why)
            return {}, set()
        except Exception as error:
            self.log.warning("the journal %s cannot be read (%s: %s): ignored", self.path, type(error).__name__,
                             error)
            return {}, set()
        try:
            if not isinstance(data["day"], str) or not isinstance(data["user"], str):
                raise TypeError("its day and user are no texts")
            if data["day"] != day or data["user"] != self.user:
                return {}, set()       # another day's, or another user's
            states = {sys_id: _state(value) for sys_id, value in data["states"].items()}
            return states, {_trade(value) for value in data["trades"]}
        except Exception as error:
            self.log.warning("the journal %s is damaged (%s: %s): ignored", self.path, type(error).__name__, error)
            return {}, set()

    def _write(self) -> None:
        data = json.dumps({"day": self.day, "user": self.user,
                           "states": {sys_id: list(state) for sys_id, (state, _) in self.states.items()},
                           "trades": sorted(list(key) for key in self.trades)})
        folder = os.path.dirname(self.path) or os.curdir
        try:
            descriptor, temporary = tempfile.mkstemp(prefix=".zephgate-handed.", dir=folder)
            try:
                with os.fdopen(descriptor, "w", encoding="utf-8") as file:
                    file.write(data)
                    file.flush()
                    os.fsync(file.fileno())
                os.replace(temporary, self.path)
            except BaseException:
                with contextlib.suppress(OSError):
                    os.unlink(temporary)
                raise
            with contextlib.suppress(OSError):   # the rename itself on the disk (a directory only is opened)
                folder_descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    os.fsync(folder_descriptor)
                finally:
                    os.close(folder_descriptor)
        except OSError as error:
            self.log.warning("the journal %s cannot be written (%s): a session started again on these flows "
                             "may hand again what the query of the day handed", self.path, error)

