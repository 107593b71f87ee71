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

The file (JOURNAL_NAME in the flow path's folder) is JSON lines. The first
is the header: {"day": the trading day, "user": the session's user, "form":
2, "states": how many order states, "trades": how many trades}; each other
line holds up to LINE_ENTRIES entries of one kind, flat: ["states",
OrderSysID, OrderStatus, OrderSubmitStatus, VolumeTraded, VolumeCanceled,
OrderSysID, ...] or ["trades", ExchangeID, TradeID, Direction, OrderSysID,
ExchangeID, ...]. Flat, because a parse that makes a list per entry spends
most of its time in the collector; in lines, so that a read never holds the
interpreter long and can stop between two. The file an earlier version
wrote, one JSON object {"day": ..., "user": ..., "states": {OrderSysID:
[...]}, "trades": [[...], ...]}, is read too. Either way the day and the
user come first: the login tells a file of another day or user by its head,
and waits for nothing more of it. It is written whole to a new file of the
folder, flushed to the disk and renamed over the old one: a crash leaves
the old file or the new one, never a part of either.

The read begins at connect, on a thread of the journal's own (`start`):
the file in lines is parsed there at once, so the login (`begin`, on the
API's thread, before the flows bring anything) finds it read or waits only
for what is left, and stops it when the file is of another day. The old
form is parsed at the login, when it is of the day (a file that the next
write replaces in the new form).

A file that is missing (the first session of the day on these flows), or
of another trading day or user, holds nothing, and nothing is said of it.
One that is damaged (whatever the damage), that is no regular file (a
FIFO, a device, a directory: none is read, and none holds the login up),
or that is larger than JOURNAL_LIMIT (no day fills that) holds nothing
either, with a WARNING on the session's log naming the path and why (at
the login). The next write replaces whatever stood there (a directory
stays: the write fails with a WARNING, and the session goes on)."""
from __future__ import annotations

import contextlib
import json
import logging
import os
import re
import stat
import tempfile
import threading
from typing import Any, Callable

from .orderbook import Signature, TradeKey, progress_of, progress_of_state, signature_of, trade_key
from .ordergate_types import Order, Trade

__all__ = ["JOURNAL_NAME", "JOURNAL_LIMIT", "LINE_ENTRIES", "HandedJournal"]

JOURNAL_NAME = "zephgate-handed.json"
# The most bytes a journal is read of. Each order state and trade takes
# some forty bytes: a heavy day of a million orders and two million trades
# writes about 130 MB. A larger file is no journal of ours.
JOURNAL_LIMIT = 256 << 20
# The entries of a line of the file: a few milliseconds' parse.
LINE_ENTRIES = 10000
_FORM = 2

# The first bytes read, where the head is looked for.
_HEAD_BYTES = 1 << 16
# The head of the old form as json.dumps wrote it: its day and user, JSON texts.
_OLD_HEAD = re.compile(rb'\{"day": ("(?:[^"\\]|\\.)*"), "user": ("(?:[^"\\]|\\.)*")')

# What stands at the path when it is no regular file, as the WARNING names it.
_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))

# What a journal holds: the newest state handed of each order (by
# OrderSysID), and the trades handed.
Held = tuple[dict[str, Signature], set[TradeKey]]


class _NoJournal(Exception):
    """What stands at the path is no journal to read (no regular file, or
    larger than JOURNAL_LIMIT)."""


def _open(path: str) -> int:
    """A descriptor of the regular file at `path`, of at most JOURNAL_LIMIT
    bytes. Nothing here waits on another program: the file is opened without
    waiting (a FIFO's open waits for a writer, a read of it for its data),
    and its descriptor tells what it is before a byte is read."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        mode = os.fstat(descriptor)
        if not stat.S_ISREG(mode.st_mode):
            kind = next((name for test, name in _KINDS if test(mode.st_mode)), "no regular file")
            raise _NoJournal("not a regular file but %s" % kind)
        if mode.st_size > JOURNAL_LIMIT:
            raise _NoJournal("larger than %d bytes (%d)" % (JOURNAL_LIMIT, mode.st_size))
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


def _read_up_to(descriptor: int, size: int, before: bytes = b"") -> bytes:
    # `before`, then up to `size` bytes of a descriptor, fewer at its end (a
    # loop in a frame of its own: none stands in a frame with a `finally`,
    # which an exception at its jump-back would pass on some interpreters).
    parts = [before]
    while size > 0:
        part = os.read(descriptor, min(size, 1 << 20))
        if not part:
            break
        parts.append(part)
        size -= len(part)
    return b"".join(parts)


def _head(first: bytes) -> tuple[tuple[str, str] | None, dict[str, Any] | None]:
    """The (day, user) that a file's first bytes tell, and its header when
    it is in lines. (None, None) when they tell none: the whole file is
    parsed at the login, to say what it is."""
    end = first.find(b"\n")
    if end >= 0:
        try:
            header = json.loads(first[:end])
        except (ValueError, RecursionError):
            return None, None
        if type(header) is dict and header.get("form") == _FORM and type(header.get("day")) is str \
                and type(header.get("user")) is str:
            return (header["day"], header["user"]), header
        return None, None
    found = _OLD_HEAD.match(first)
    if found is None:
        return None, None
    try:
        day, user = json.loads(found[1]), json.loads(found[2])
    except ValueError:
        return None, None
    return (day, user), None


def _only(values: list[Any], kind: type) -> bool:
    # Whether every value is of the type `kind` itself (a bool is no int here).
    return set(map(type, values)) <= {kind}


def _take_line(row: Any, states: dict[str, Signature], trades: set[TradeKey]) -> None:
    # A line's entries, each kind checked a column at a time.
    if type(row) is list and row and row[0] == "states" and len(row) % 5 == 1:
        ids, status, submit, traded, canceled = (row[at::5] for at in range(1, 6))
        if _only(ids, str) and _only(status, str) and _only(submit, str) and _only(traded, int) \
                and _only(canceled, int):
            states.update(zip(ids, zip(status, submit, traded, canceled)))
            return
    elif type(row) is list and row and row[0] == "trades" and len(row) % 4 == 1:
        exchanges, trade_ids, directions, sys_ids = (row[at::4] for at in range(1, 5))
        if _only(exchanges, str) and _only(trade_ids, str) and _only(directions, str) and _only(sys_ids, str):
            trades.update(zip(exchanges, trade_ids, directions, sys_ids))
            return
    raise TypeError('a line is ["states", OrderSysID, status, submit status, traded, cancelled, ...] or '
                    '["trades", exchange, TradeID, direction, OrderSysID, ...]')


def _lines(data: bytes, header: dict[str, Any], unwanted: Callable[[], bool]) -> Held | None:
    """The order states and trades of a file in lines; None when stopped
    (`unwanted`: the login wants none of it). A line at a time, so that the
    interpreter's other threads run between two."""
    counts = header.get("states"), header.get("trades")
    if type(counts[0]) is not int or type(counts[1]) is not int:
        raise TypeError("its header counts no states and trades")
    if not data.endswith(b"\n"):
        raise ValueError("its last line has no end")
    states: dict[str, Signature] = {}
    trades: set[TradeKey] = set()
    start = data.index(b"\n") + 1
    while start < len(data):
        if unwanted():
            return None
        end = data.index(b"\n", start)
        _take_line(json.loads(data[start:end]), states, trades)
        start = end + 1
    if (len(states), len(trades)) != counts:
        raise ValueError("it holds %d order states and %d trades, its header says %d and %d"
                         % (len(states), len(trades), counts[0], counts[1]))
    return states, trades


def _state(value: Any) -> Signature:
    # An order state of the old form.
    status, submit, traded, canceled = value
    if not (type(status) is str and type(submit) is str and type(traded) is int and type(canceled) is int):
        raise TypeError("an order state is [status, submit status, traded, cancelled]")
    return status, submit, traded, canceled


def _trade(value: Any) -> TradeKey:
    # A trade of the old form.
    if type(value) is not list or len(value) != 4 or any(type(part) is not str for part in value):
        raise TypeError("a trade is [exchange, TradeID, direction, OrderSysID]")
    return value[0], value[1], value[2], value[3]


class _Reading:
    """One read of the file: its head first (`head`, then `headed` set),
    then, unless the head is of another user or day, the rest (`ended` set
    at the end). A file in lines is parsed here (`held`); one of the old
    form is kept for the login to parse (`content`); `warning` says why the
    file holds nothing, for the login to log. Run on a thread of its own
    from connect, the day not known yet (the login sets `day`, and a read
    of another day's file stops at its next step), or by the login itself."""

    def __init__(self, path: str, user: str, day: str | None) -> None:
        self.path, self.user, self.day = path, user, day
        self.head: tuple[str, str] | None = None
        self.headed = threading.Event()
        self.ended = threading.Event()
        self.held: Held | None = None
        self.content: bytes | None = None
        self.warning: tuple[str, tuple[str, ...]] | None = None

    def unwanted(self) -> bool:
        """Whether the head tells a file of another user, or of another day than the login's."""
        head = self.head
        return head is not None and (head[1] != self.user or (self.day is not None and head[0] != self.day))

    def run(self) -> None:
        try:
            self._read()
        except FileNotFoundError:
            pass
        except _NoJournal as why:
            self.warning = ("the journal %s is %s: ignored", (str(why),))
        except Exception as error:   # (its text only: the error's frames hold the file's bytes)
            self.warning = ("the journal %s cannot be read (%s: %s): ignored", (type(error).__name__, str(error)))
        finally:
            self.headed.set()
            self.ended.set()

    def _read(self) -> None:
        descriptor = _open(self.path)
        try:
            first = _read_up_to(descriptor, _HEAD_BYTES)
            self.head, header = _head(first)
            self.headed.set()
            if self.unwanted():
                return
            # At most JOURNAL_LIMIT + 1 bytes: a file that grows meanwhile (or
            # one that has no end) is refused too.
            data = _read_up_to(descriptor, JOURNAL_LIMIT + 1 - len(first), first)
        finally:
            os.close(descriptor)
        if len(data) > JOURNAL_LIMIT:
            raise _NoJournal("larger than %d bytes (it grew as it was read)" % JOURNAL_LIMIT)
        if header is None:
            self.content = data
            return
        try:
            self.held = _lines(data, header, self.unwanted)
        except Exception as error:   # (JSON nested deeper than the parser goes raises RecursionError)
            self.warning = ("the journal %s is damaged (%s: %s): ignored", (type(error).__name__, str(error)))


class HandedJournal:
    """The journal of one flow folder (see the module's text): `start()` at
    connect, `begin(day)` at each login, `add(states, trades)` with what a
    day's query handed."""

    def __init__(self, path: str, user: str, log: logging.Logger) -> None:
        self.path, self.user, self.log = path, user, log
        self.day: str | None = None
        self.states: dict[str, Signature] = {}     # the newest state handed, by OrderSysID
        self.trades: set[TradeKey] = set()
        self._reading: _Reading | None = None     # begun at connect, for the next login

    def start(self) -> None:
        """Begins reading the file for the first login, on a thread of its
        own (a daemon: it never keeps the program from ending)."""
        reading = _Reading(self.path, self.user, None)
        try:
            threading.Thread(target=reading.run, name="zephgate journal", daemon=True).start()
        except RuntimeError:   # no thread starts now (the interpreter is ending): the login reads it
            return
        self._reading = reading

    def begin(self, day: str) -> Held:
        """What the journal holds for the trading day of a login (read from
        the file when the day is new to this session)."""
        if day != self.day:
            self.day = day
            self.states, self.trades = self._read(day)
        return dict(self.states), set(self.trades)

    def add(self, states: list[Order], trades: list[Trade]) -> None:
        """Keeps order states and trades handed to the program (the newest
        state of each order), and writes the file."""
        for order in states:
            sys_id = order.OrderSysID
            kept = self.states.get(sys_id)
            if sys_id and (kept is None or progress_of_state(kept) <= progress_of(order)):
                status, submit, traded, canceled = signature_of(order)
                self.states[sys_id] = (str(status), str(submit), traded, canceled)
        self.trades.update(trade_key(trade) for trade in trades)
        self._write()

    def _read(self, day: str) -> Held:
        # What the read begun at connect has come to (waiting for the rest
        # unless its head tells another day or user: the book must hold it
        # before the flows bring anything), else a read now.
        # Either never waits on another program, and never reads more than
        # the limit; whatever the file holds, an exception reading it is a
        # damaged file: the login's work goes on without it.
        reading, self._reading = self._reading, None
        if reading is None:
            reading = _Reading(self.path, self.user, day)
            reading.run()
        else:
            reading.day = day
            reading.headed.wait()
            if not reading.unwanted():
                reading.ended.wait()
        if reading.unwanted():
            return {}, set()       # another day's, or another user's
        if reading.warning is not None:
            why, values = reading.warning
            self.log.warning(why, self.path, *values)
            return {}, set()
        if reading.held is not None:
            return reading.held
        if reading.content is not None:
            return self._old_form(reading.content, day)
        return {}, set()           # none there

    def _old_form(self, content: bytes, day: str) -> Held:
        # A file an earlier version wrote, of this day and user by its head
        # (or with no head to tell).
        try:
            data = json.loads(content.decode("utf-8"))
        except Exception as error:
            self.log.warning("the journal %s cannot be read (%s: %s): ignored", self.path, type(error).__name__,
                             error)
            return {}, set()
        try:
            if not isinstance(data["day"], str) or not isinstance(data["user"], str):
                raise TypeError("its day and user are no texts")
            if data["day"] != day or data["user"] != self.user:
                return {}, set()
            states = {sys_id: _state(value) for sys_id, value in data["states"].items()}
            return states, {_trade(value) for value in data["trades"]}
        except Exception as error:
            self.log.warning("the journal %s is damaged (%s: %s): ignored", self.path, type(error).__name__, error)
            return {}, set()

    def _text(self) -> str:
        # The file's lines (see the module's text).
        lines = [json.dumps({"day": self.day, "user": self.user, "form": _FORM, "states": len(self.states),
                             "trades": len(self.trades)})]
        states = list(self.states.items())
        for at in range(0, len(states), LINE_ENTRIES):
            lines.append(json.dumps(["states", *(part for sys_id, state in states[at:at + LINE_ENTRIES]
                                                 for part in (sys_id, *state))]))
        trades = list(self.trades)
        for at in range(0, len(trades), LINE_ENTRIES):
            lines.append(json.dumps(["trades", *(part for key in trades[at:at + LINE_ENTRIES] for part in key)]))
        lines.append("")
        return "\n".join(lines)

    def _write(self) -> None:
        data = self._text()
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

