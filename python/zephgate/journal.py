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

The file (JOURNAL_NAME in the flow path's folder) is in lines. The first is
the header, a JSON object: {"day": the trading day, "user": the session's
user, "form": 4, "states": how many order states, "trades": how many
trades}; each other line holds up to LINE_ENTRIES entries of one kind,
sorted, each after those of the lines before: "s", the count, then each
order's OrderSysID and its state parted by U+001F (a state is its status,
submit status, volume traded and volume cancelled parted by U+001D), sorted
by OrderSysID; or "t", the count, then each trade's ExchangeID, TradeID,
Direction and OrderSysID parted by U+001F, sorted as these texts; the
count and the entries parted by U+001E. A file of this form is kept as it
stands: each line's text, and the first entry of each (_SortedStates,
_SortedTrades); a look-up finds the line by bisection and searches that one
text. So its read is a few splits and counts of each line, and what it
keeps takes about the file's size; the states of a day, few of them
different, are each made once. (A read into a dict and a set took seven
times the file, and a third of the time.) A block whose values hold a
separator or a line's end, or that is not ASCII, is written as a line of
JSON: ["states", OrderSysID, OrderStatus, OrderSubmitStatus, VolumeTraded,
VolumeCanceled, OrderSysID, ...] or ["trades", ExchangeID, TradeID,
Direction, OrderSysID, ExchangeID, ...], kept apart from the lines. The
forms before are read too, into a dict and a set: in columns ("form": 3:
"S", the count, the OrderSysIDs, the states; "T", the count, the
ExchangeIDs, TradeIDs, Directions, OrderSysIDs; the columns parted by
U+001E and the values of a column by U+001F), in lines of JSON alone
("form": 2), and the one JSON object an earlier version wrote ({"day":
..., "user": ..., "states": {OrderSysID: [...]}, "trades": [[...], ...]}),
a member at a time. Either way the day and the user come first: a file of
another day or user is told by its head, and its read goes no further. It
is written to a new file of the folder, flushed to the disk and renamed
over the old one: a crash leaves the old file or the new one, never a part
of either.

The read begins at connect (`start`, on the program's thread): what stands
at the path is told there at once (without waiting: see `_open`); a file
of at most READ_AT_ONCE bytes (some ten thousand orders) is read there
too, and a larger one on a thread of its own (a daemon, never waited for:
it reads and parses a block at a time, so that no step holds the
interpreter long, and stops at its next block when its read is no longer
wanted). The login (`begin`, on the API's thread, before the flows bring
anything) never waits for it: it takes the file when the read has ended
(the reader's last step), and otherwise goes on without it, with a WARNING
(what the file holds is then new to the program again: the flows bring it
on the streams, none lost) and the read stops. So does a read that a later
connect on the same flow path replaced, and one whose journal is gone.

A file that is missing (the first session of the day on these flows), or
of another trading day or user, holds nothing, and nothing is said of it.
One that is damaged (whatever the damage), that is no regular file (a
FIFO, a device, a directory: none is read, and none holds the login up),
or that is larger than JOURNAL_LIMIT (no day fills that) holds nothing
either, with a WARNING on the session's log naming the path and why (at
the login). The next write replaces whatever stood there (a directory
stays: the write fails with a WARNING, and the session goes on)."""
from __future__ import annotations

import bisect
import contextlib
import heapq
import itertools
import json
import logging
import operator
import os
import re
import stat
import threading
import weakref
from collections.abc import MutableMapping, MutableSet
from typing import Any, Callable, Iterable, Iterator

from .orderbook import Signature, TradeKey, progress_of, progress_of_state, signature_of, trade_key
from .ordergate_types import Order, Trade

__all__ = ["JOURNAL_NAME", "JOURNAL_LIMIT", "LINE_ENTRIES", "READ_AT_ONCE", "HandedJournal"]

JOURNAL_NAME = "zephgate-handed.json"
# The most bytes a journal is read of. Each order state and trade takes
# some thirty bytes: a heavy day of a million orders and two million trades
# writes about 90 MB. A larger file is no journal of ours.
JOURNAL_LIMIT = 256 << 20
# The entries of a line of the file: a line is what a look-up searches
# through (a few microseconds).
LINE_ENTRIES = 256
# The largest file that connect reads itself (a few milliseconds); a
# larger one is read on a thread of its own.
READ_AT_ONCE = 1 << 20
_FORM = 4
_FORMS = (2, 3, 4)   # the forms in lines read

# The first bytes read, where the head is looked for; the bytes read at a
# time after it; the longest line read (one of LINE_ENTRIES entries takes
# under a megabyte).
_HEAD_BYTES = 1 << 16
_BLOCK = 1 << 20
_LINE_LIMIT = 16 << 20
# The separators of the columns, of a column's values, and of a state's parts.
_COLUMNS, _VALUES, _PARTS = "\x1e", "\x1f", "\x1d"
_NUMBER = re.compile(r"-?[0-9]+")
# The head of the old form as json.dumps wrote it: its day and user, JSON texts.
_OLD_HEAD = re.compile(rb'\{"day": ("(?:[^"\\]|\\.)*"), "user": ("(?:[^"\\]|\\.)*")')
_SPACE = re.compile(r"[ \t\n\r]*")
_DECODE = json.JSONDecoder().raw_decode

# What stands at the path when it is no regular file, as the WARNING names it.
_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))

class _Sorted:
    """The entries of a file's sorted lines kept as the file has them: each
    line's text, its entries between two _COLUMNS (found by a search of
    that one text), and the first entry of each line (the line to search is
    found by bisection). Entries added later, and those of the file's lines
    of JSON, are kept apart, in `extra`."""

    def __init__(self) -> None:
        self.firsts: list[str] = []   # the first key of each line
        self.lines: list[str] = []    # each line's entries, each between two _COLUMNS
        self.last = ""                # the last entry of the last line
        self.in_lines = 0             # the entries in lines

    def _line(self, entries: list[str], text: str) -> None:
        # A line's entries: sorted, each once, after those of the line before.
        if not all(map(operator.lt, entries, entries[1:])) or (self.lines and entries[0] <= self.last):
            raise ValueError("a sorted line is out of order")
        self.firsts.append(entries[0])
        self.lines.append(_COLUMNS + text + _COLUMNS)
        self.last = entries[-1]
        self.in_lines += len(entries)

    def _found(self, key: str, probe: str) -> tuple[str, int]:
        # The line the key would be in, and where `probe` stands in it (-1: nowhere).
        at = bisect.bisect_right(self.firsts, key) - 1
        if at < 0:
            return "", -1
        line = self.lines[at]
        return line, line.find(probe)

    def _entries(self) -> Iterator[str]:
        for line in self.lines:
            yield from line[1:-1].split(_COLUMNS)


# A key that sorted lines may hold: ASCII, no separator, no line's end.
_PLAIN_KEY = re.compile("[\x00-\x09\x0b-\x1c\x20-\x7f]*")


class _SortedStates(_Sorted, MutableMapping[str, Signature]):
    """The newest state of each order (by OrderSysID), as a dict holds them:
    the file's sorted lines ("s"), each entry an OrderSysID, _VALUES and its
    state, and `extra`, which stands before them."""

    def __init__(self) -> None:
        super().__init__()
        self.known = _States()
        self.extra: dict[str, Signature] = {}
        self.count = 0

    def take(self, count: int, text: str) -> None:
        """A sorted line: `count` entries, in `text`."""
        # OrderSysIDs and states by turns (an entry without its _VALUES, or
        # with two, puts an OrderSysID where a state stands)
        parts = text.replace(_COLUMNS, _VALUES).split(_VALUES)
        if len(parts) != 2 * count or text.count(_VALUES) != count:
            raise ValueError("a sorted line of states is not what it counts")
        ids = parts[::2]
        for state in set(parts[1::2]):
            self.known[state]   # (each different state checked and made once)
        self._line(ids, text)
        self.count += count

    def _in_lines(self, sys_id: str) -> Signature | None:
        if not self.lines or _PLAIN_KEY.fullmatch(sys_id) is None:
            return None
        line, at = self._found(sys_id, _COLUMNS + sys_id + _VALUES)
        if at < 0:
            return None
        start = at + len(sys_id) + 2
        return self.known[line[start:line.index(_COLUMNS, start)]]

    def __getitem__(self, sys_id: str) -> Signature:
        found = self.extra.get(sys_id)
        if found is None:
            found = self._in_lines(sys_id) if type(sys_id) is str else None
            if found is None:
                raise KeyError(sys_id)
        return found

    def __setitem__(self, sys_id: str, state: Signature) -> None:
        if sys_id not in self.extra and (type(sys_id) is not str or self._in_lines(sys_id) is None):
            self.count += 1
        self.extra[sys_id] = state

    def __delitem__(self, sys_id: str) -> None:
        raise TypeError("an order's state handed is never taken back")

    def __len__(self) -> int:
        return self.count

    def __iter__(self) -> Iterator[str]:
        for sys_id, _ in self._line_items():
            yield sys_id
        yield from list(self.extra)

    def _line_items(self) -> Iterator[tuple[str, Signature]]:
        # The states of the lines, but those `extra` holds anew.
        extra, known = self.extra, self.known
        for entry in self._entries():
            sys_id, _, state = entry.partition(_VALUES)
            if sys_id not in extra:
                yield sys_id, known[state]

    def sorted_items(self) -> Iterator[tuple[str, Signature]]:
        """The states, sorted by OrderSysID."""
        return heapq.merge(self._line_items(), sorted(self.extra.items(), key=_first), key=_first)


class _SortedTrades(_Sorted, MutableSet[TradeKey]):
    """The trades handed, as a set holds them: the file's sorted lines
    ("t"), each entry a trade's ExchangeID, TradeID, Direction and
    OrderSysID parted by _VALUES, and `extra`."""

    def __init__(self) -> None:
        super().__init__()
        self.extra: set[TradeKey] = set()

    def take(self, count: int, text: str) -> None:
        """A sorted line: `count` entries, in `text`."""
        entries = text.split(_COLUMNS)
        if len(entries) != count or set(map(_count_values, entries)) != {3} or _PARTS in text:
            raise ValueError("a sorted line of trades is not what it counts")
        self._line(entries, text)

    def _in_lines(self, key: TradeKey) -> bool:
        if not self.lines or type(key) is not tuple or len(key) != 4 or \
                not all(type(part) is str and _PLAIN_KEY.fullmatch(part) for part in key):
            return False
        entry = _VALUES.join(key)
        return self._found(entry, _COLUMNS + entry + _COLUMNS)[1] >= 0

    def __contains__(self, key: object) -> bool:
        return key in self.extra or self._in_lines(key)  # type: ignore[arg-type]

    def add(self, key: TradeKey) -> None:
        if not self._in_lines(key):
            self.extra.add(key)

    def update(self, keys: Iterable[TradeKey]) -> None:
        for key in keys:
            self.add(key)

    def discard(self, key: TradeKey) -> None:
        raise TypeError("a trade handed is never taken back")

    def __len__(self) -> int:
        return self.in_lines + len(self.extra)

    def __iter__(self) -> Iterator[TradeKey]:
        for entry in self._entries():
            exchange, trade_id, direction, sys_id = entry.split(_VALUES)
            yield exchange, trade_id, direction, sys_id
        yield from list(self.extra)

    def sorted_keys(self) -> Iterator[TradeKey]:
        """The trades, sorted as their entries are."""
        lines = (tuple(entry.split(_VALUES)) for entry in self._entries())
        return heapq.merge(lines, sorted(self.extra, key=_VALUES.join), key=_VALUES.join)  # type: ignore[arg-type]


def _first(item: tuple[str, Any]) -> str:
    return item[0]


_count_values = operator.methodcaller("count", _VALUES)

# What a journal holds: the newest state handed of each order (by
# OrderSysID), and the trades handed: a dict and a set, or, read from a file
# in sorted lines, a _SortedStates and a _SortedTrades.
HeldStates = dict[str, Signature] | _SortedStates
HeldTrades = set[TradeKey] | _SortedTrades
Held = tuple[HeldStates, HeldTrades]


class _NoJournal(Exception):
    """What stands at the path is no journal to read (no regular file, or
    larger than JOURNAL_LIMIT)."""


def _open(path: str) -> tuple[int, int]:
    """A descriptor of the regular file at `path`, of at most JOURNAL_LIMIT
    bytes, and its size. Nothing here waits on another program: the file is
    opened without waiting (a FIFO's open waits for a writer, a read of it
    for its data), and its descriptor tells what it is before a byte is read."""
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
    return descriptor, mode.st_size


def _read_up_to(descriptor: int, size: int, stopping: Callable[[], bool], before: bytes = b"") -> bytes | None:
    # `before`, then up to `size` bytes of a descriptor, fewer at its end;
    # None when `stopping` says so between two blocks (a loop in a frame of
    # its own: none stands in a frame with a `finally`, which an exception
    # at its jump-back would pass on some interpreters).
    parts = [before]
    while size > 0:
        if stopping():
            return None
        part = os.read(descriptor, min(size, _BLOCK))
        if not part:
            break
        parts.append(part)
        size -= len(part)
    return b"".join(parts)


def _head(first: bytes) -> tuple[tuple[str, str] | None, dict[str, Any] | None]:
    """The (day, user) that a file's first bytes tell, and its header when
    it is in lines. (None, None) when they tell none: the whole file is
    parsed, to say what it is."""
    end = first.find(b"\n")
    if end >= 0:
        try:
            header = json.loads(first[:end])
        except (ValueError, RecursionError):
            return None, None
        if type(header) is dict and header.get("form") in _FORMS and type(header.get("day")) is str \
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


class _States(dict[str, Signature]):
    """The states of a file in columns, by their text: each is made once."""

    def __missing__(self, text: str) -> Signature:
        status, submit, traded, canceled = text.split(_PARTS)
        if not (_NUMBER.fullmatch(traded) and _NUMBER.fullmatch(canceled)):
            raise ValueError("a state's volumes are no numbers")
        state = self[text] = (status, submit, int(traded), int(canceled))
        return state


def _state_text(state: Signature) -> str:
    # A state in a column (its volumes numbers: another type raises TypeError).
    if type(state[2]) is not int or type(state[3]) is not int:
        raise TypeError("a state's volumes are no numbers")
    return "%s\x1d%s\x1d%d\x1d%d" % state


def _only(values: list[Any], kind: type) -> bool:
    # Whether every value is of the type `kind` itself (a bool is no int here).
    return set(map(type, values)) <= {kind}


def _take_row(row: Any, states: HeldStates, trades: HeldTrades) -> None:
    # A line of JSON's entries, each kind checked a column at a time.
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


def _take_line(line: bytes, states: HeldStates, trades: HeldTrades, known: _States) -> None:
    # A line's entries: in columns, sorted (a file of sorted lines only), or
    # a line of JSON.
    if line[:1] == b"[":
        _take_row(json.loads(line), states, trades)
        return
    if line[:2] in (b"s\x1e", b"t\x1e"):
        kind, count, text = line.decode("ascii").split(_COLUMNS, 2)
        into = states if kind == "s" else trades
        if not (isinstance(into, (_SortedStates, _SortedTrades)) and count.isdigit()):
            raise ValueError("a sorted line in a file of another form")
        into.take(int(count), text)
        return
    columns = line.decode("utf-8").split(_COLUMNS)
    count = columns[1] if len(columns) > 1 else ""
    if count.isascii() and count.isdigit():
        if columns[0] == "S" and len(columns) == 4:
            ids, texts = columns[2].split(_VALUES), columns[3].split(_VALUES)
            if len(ids) == len(texts) == int(count):
                states.update(zip(ids, map(known.__getitem__, texts)))
                return
        elif columns[0] == "T" and len(columns) == 6:
            values = [column.split(_VALUES) for column in columns[2:]]
            if all(len(column) == int(count) for column in values):
                trades.update(zip(*values))
                return
    raise ValueError("a line is no block of states or trades")


class _Walk:
    """A JSON text walked a member at a time (the old form, which may be as
    large as the limit: no step parses more than one state or trade)."""

    def __init__(self, text: str) -> None:
        self.text, self.at = text, 0

    def next(self) -> str:
        # The next character after white space ("" at the end).
        self.at = _SPACE.match(self.text, self.at).end()  # type: ignore[union-attr]
        return self.text[self.at:self.at + 1]

    def value(self) -> Any:
        self.next()
        value, self.at = _DECODE(self.text, self.at)
        return value

    def key(self) -> str:
        key = self.value()
        if type(key) is not str or self.next() != ":":
            raise ValueError("a member's key expected at %d" % self.at)
        self.at += 1
        return key

    def members(self, opening: str, closing: str) -> Iterator[int]:
        # Stops before each member of an object or array: their count so far.
        if self.next() != opening:
            raise ValueError("%r expected at %d" % (opening, self.at))
        self.at += 1
        if self.next() == closing:
            self.at += 1
            return
        count = 0
        while True:
            yield count
            count += 1
            found = self.next()
            self.at += 1
            if found == closing:
                return
            if found != ",":
                raise ValueError("',' or %r expected at %d" % (closing, self.at - 1))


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
    """One read of the file: its head first (`head`), then, unless the head
    is of another user or day, the rest (`held`), or why it holds nothing
    (`warning`, for the login to log). `ended` is the reader's last step:
    until then the others only look at it, and may set `stopped` (the read
    stops at its next block). Run by connect, or on a thread of its own from
    connect, the day not known yet (the login sets `day`), or by the login
    of a journal never started."""

    def __init__(self, path: str, user: str, day: str | None, journal: HandedJournal | None = None) -> None:
        self.path, self.user, self.day = path, user, day
        self.journal = None if journal is None else weakref.ref(journal)
        self.head: tuple[str, str] | None = None
        self.held: Held | None = None
        self.warning: tuple[str, tuple[str, ...]] | None = None
        self.size = self.done = 0          # the file's bytes, and those taken
        self.stopped = False
        self.ended = False

    def unwanted(self) -> bool:
        """Whether the head tells a file of another user, or of another day than the login's."""
        head = self.head
        return head is not None and (head[1] != self.user or (self.day is not None and head[0] != self.day))

    def stopping(self) -> bool:
        """Whether the read is no longer wanted: stopped, of another user or
        day, or its journal gone."""
        return self.stopped or self.unwanted() or (self.journal is not None and self.journal() is None)

    def open(self) -> int | None:
        # The file's descriptor; None when there is none to read (ended).
        try:
            descriptor, self.size = _open(self.path)
            return descriptor
        except FileNotFoundError:
            pass
        except _NoJournal as why:
            self.warning = ("the journal %s is %s: ignored", (str(why),))
        except Exception as error:   # (its text only: the error's frames hold the file's bytes)
            self.warning = ("the journal %s cannot be read (%s: %s): ignored", (type(error).__name__, str(error)))
        self.ended = True
        return None

    def run(self, descriptor: int) -> None:
        try:
            self._read(descriptor)
        except _NoJournal as why:
            self.warning = ("the journal %s is %s: ignored", (str(why),))
        except OSError as error:
            self.warning = ("the journal %s cannot be read (%s: %s): ignored", (type(error).__name__, str(error)))
        except Exception as error:   # (JSON nested deeper than the parser goes raises RecursionError)
            self.warning = ("the journal %s is damaged (%s: %s): ignored", (type(error).__name__, str(error)))
        finally:
            os.close(descriptor)
            self.ended = True

    def _read(self, descriptor: int) -> None:
        first = _read_up_to(descriptor, _HEAD_BYTES, self.stopping)
        if first is None:
            return
        self.head, header = _head(first)
        if self.stopping():
            return
        if header is not None:
            self.held = self._lines(descriptor, first, header)
            return
        # At most JOURNAL_LIMIT + 1 bytes: a file that grows meanwhile (or
        # one that has no end) is refused too.
        data = _read_up_to(descriptor, JOURNAL_LIMIT + 1 - len(first), self.stopping, first)
        del first
        if data is None:
            return
        if len(data) > JOURNAL_LIMIT:
            raise _NoJournal("larger than %d bytes (it grew as it was read)" % JOURNAL_LIMIT)
        text = data.decode("utf-8")
        del data
        self.held = self._old_form(text)

    def _lines(self, descriptor: int, first: bytes, header: dict[str, Any]) -> Held | None:
        """The order states and trades of a file in lines; None when stopped.
        A block at a time, so that the interpreter's other threads run
        between two, and the file's bytes are never all in memory."""
        counts = header.get("states"), header.get("trades")
        if type(counts[0]) is not int or type(counts[1]) is not int:
            raise TypeError("its header counts no states and trades")
        states: HeldStates
        trades: HeldTrades
        states, trades = (_SortedStates(), _SortedTrades()) if header["form"] == 4 else ({}, set())
        known = _States()
        read, self.done = len(first), first.index(b"\n") + 1
        pending = first[self.done:]
        while True:
            if self.stopping():
                return None
            block = os.read(descriptor, _BLOCK)
            read += len(block)
            if read > JOURNAL_LIMIT:
                raise _NoJournal("larger than %d bytes (it grew as it was read)" % JOURNAL_LIMIT)
            data = pending + block
            end = data.rfind(b"\n")
            if end >= 0:
                pending = data[end + 1:]
                for line in data[:end].split(b"\n"):
                    if self.stopping():
                        return None
                    _take_line(line, states, trades, known)
                    self.done += len(line) + 1
                del data
            else:
                pending = data
            if len(pending) > _LINE_LIMIT:
                raise ValueError("a line longer than %d bytes" % _LINE_LIMIT)
            if not block:
                break
        if pending:
            raise ValueError("its last line has no end")
        if (len(states), len(trades)) != counts:
            raise ValueError("it holds %d order states and %d trades, its header says %d and %d"
                             % (len(states), len(trades), counts[0], counts[1]))
        return states, trades

    def _old_form(self, text: str) -> Held | None:
        # A file an earlier version wrote (or one with no head to tell),
        # a state or trade at a time; its day and user as soon as both came.
        walk, found = _Walk(text), dict[str, Any]()
        for _ in walk.members("{", "}"):
            key = walk.key()
            if key == "states":
                states: dict[str, Signature] = {}
                for count in walk.members("{", "}"):
                    if count % 1000 == 999 and self.stopping():
                        return None
                    sys_id = walk.key()
                    states[sys_id] = _state(walk.value())
                found[key] = states
            elif key == "trades":
                trades: set[TradeKey] = set()
                for count in walk.members("[", "]"):
                    if count % 1000 == 999 and self.stopping():
                        return None
                    trades.add(_trade(walk.value()))
                found[key] = trades
            else:
                found[key] = walk.value()
                if type(found.get("day")) is str and type(found.get("user")) is str:
                    self.head = (found["day"], found["user"])
        if walk.next():
            raise ValueError("extra data at %d" % walk.at)
        if type(found["day"]) is not str or type(found["user"]) is not str:
            raise TypeError("its day and user are no texts")
        return found["states"], found["trades"]


# The read of each flow path's journal under way, if any: a later connect's
# read replaces it.
_reads: dict[str, Callable[[], _Reading | None]] = {}


class HandedJournal:
    """The journal of one flow folder (see the module's text): `start()` at
    connect, `begin(day)` at each login, `add(states, trades)` with what a
    day's query handed."""

    def __init__(self, path: str, user: str, log: logging.Logger) -> None:
        self.path, self.user, self.log = path, user, log
        self.day: str | None = None
        self.states: HeldStates = {}     # the newest state handed, by OrderSysID
        self.trades: HeldTrades = set()
        self._reading: _Reading | None = None     # begun at connect, for the next login

    def start(self) -> None:
        """Begins reading the file for the first login: a small one at once,
        a larger one on a thread of its own (a daemon, never waited for)."""
        reading = self._reading = _Reading(self.path, self.user, None, self)
        earlier = _reads.get(self.path)
        earlier_reading = None if earlier is None else earlier()
        if earlier_reading is not None:
            earlier_reading.stopped = True
        _reads[self.path] = weakref.ref(reading)
        descriptor = reading.open()
        if descriptor is None:
            return
        if reading.size <= READ_AT_ONCE:
            reading.run(descriptor)
            return
        try:
            threading.Thread(target=reading.run, args=(descriptor,), name="zephgate journal", daemon=True).start()
        except RuntimeError:   # no thread starts now (the interpreter is ending): nothing read
            os.close(descriptor)
            reading.ended = True

    def begin(self, day: str) -> Held:
        """What the journal holds for the trading day of a login (read from
        the file when the day is new to this session): its own states and
        trades, to be read and not changed (no copy: a day's may take
        hundreds of megabytes)."""
        if day != self.day:
            self.day = day
            self.states, self.trades = self._read(day)
        return self.states, self.trades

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
        # What the read begun at connect has come to, without waiting for
        # it: a read not ended yet is let go, and the login goes on without
        # it. A journal never started reads the file now.
        # Neither waits on another program, nor reads more than the limit;
        # whatever the file holds, an exception reading it is a damaged
        # file: the login's work goes on without it.
        reading, self._reading = self._reading, None
        if reading is None:
            reading = _Reading(self.path, self.user, day)
            descriptor = reading.open()
            if descriptor is not None:
                reading.run(descriptor)
        else:
            reading.day = day
            if not reading.ended:
                reading.stopped = True
                if not reading.unwanted():
                    self.log.warning("the journal %s was not read yet at the login (%d of its %d bytes): what "
                                     "it holds is taken as not handed, and may be handed again", self.path,
                                     reading.done, reading.size)
                return {}, set()
        held, reading.held = reading.held, None
        if reading.unwanted():
            return {}, set()       # another day's, or another user's
        if reading.warning is not None:
            why, values = reading.warning
            self.log.warning(why, self.path, *values)
            return {}, set()
        return held if held is not None else ({}, set())

    def _lines(self) -> Iterator[str]:
        # The file's lines (see the module's text): the states sorted by
        # OrderSysID, the trades by their entries, LINE_ENTRIES to a line.
        yield json.dumps({"day": self.day, "user": self.user, "form": _FORM, "states": len(self.states),
                          "trades": len(self.trades)})
        states = self.states
        sorted_states = states.sorted_items() if isinstance(states, _SortedStates) else \
            iter(sorted(states.items(), key=_first))
        while True:
            block = list(itertools.islice(sorted_states, LINE_ENTRIES))
            if not block:
                break
            count = len(block)
            try:
                line = "s\x1e%d\x1e%s" % (count, _COLUMNS.join(["%s\x1f%s" % (sys_id, _state_text(state))
                                                                  for sys_id, state in block]))
            except TypeError:   # a value of another type: JSON tells it
                line = ""
            if _plain(line, count + 1, count, 3 * count):
                yield line
            else:
                yield json.dumps(["states", *(part for sys_id, state in block for part in (sys_id, *state))])
        trades = self.trades
        sorted_trades = trades.sorted_keys() if isinstance(trades, _SortedTrades) else \
            iter(sorted(trades, key=_VALUES.join))
        while True:
            keys = list(itertools.islice(sorted_trades, LINE_ENTRIES))
            if not keys:
                break
            count = len(keys)
            line = "t\x1e%d\x1e%s" % (count, _COLUMNS.join(map(_VALUES.join, keys)))
            if _plain(line, count + 1, 3 * count, 0):
                yield line
            else:
                yield json.dumps(["trades", *(part for key in keys for part in key)])

    def _write(self) -> None:
        folder = os.path.dirname(self.path) or os.curdir
        try:
            descriptor, temporary = _new_file(folder)
            try:
                with os.fdopen(descriptor, "w", encoding="utf-8") as file:
                    for line in self._lines():
                        file.write(line)
                        file.write("\n")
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


_written = itertools.count()


def _new_file(folder: str) -> tuple[int, str]:
    # A new file of the folder, only the user's, for a write that replaces
    # the journal whole (made here, not by tempfile, whose names are made
    # under a lock of the module's: the session's own thread takes no lock
    # another thread may hold).
    while True:
        path = os.path.join(folder, ".zephgate-handed.%d.%d" % (os.getpid(), next(_written)))
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600), path
        except FileExistsError:   # (one left by an earlier process of the same number)
            continue


def _plain(line: str, columns: int, values: int, parts: int) -> bool:
    # Whether a line in columns says what it was made of: ASCII, and no
    # value holding a separator or a line's end.
    return line.isascii() and "\n" not in line and line.count(_COLUMNS) == columns \
        and line.count(_VALUES) == values and line.count(_PARTS) == parts
