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

The journal is an SQLite database, JOURNAL_NAME in the flow path's folder
(WAL, synchronous=FULL): `head`, the trading day and the user its rows are
of; `states`, the newest state handed of each order, by OrderSysID;
`trades`, the trades handed, by their key. Each hand (`add`, on the
session's owner) is one transaction that writes what the hand adds, an
order's state only over one not further on: a crash leaves the database as
it was before the transaction or after it. Nothing is read whole: the
session opens the database at connect (`open`, on the program's thread), and
its login (`begin`) takes look-up objects, a Mapping of the states and a set
of the trades, that ask the database one key at a time; the session's memory
does not grow with the day.

Nothing of a session waits for another process: the database is used with
no busy wait. A hand that finds it locked (another process writes) keeps
what it carried, with a WARNING, and writes it with the next hand (or at the
session's end). A database of another trading day is the first session of a
new day: it holds nothing for the day, and its rows go at the day's first
hand; one of another user holds nothing either, with a WARNING, and is
emptied the same way. One that is damaged, or holds tables of another kind,
is set aside beside it (renamed `<name>.damaged`, never deleted) with a
WARNING, and a new one is made at the next hand. What stands at the path
and is no regular file (a FIFO, a directory, a device) is never opened: a
WARNING, and the session keeps nothing. A look-up that fails takes its key
as not handed (a WARNING, once), and so does one that finds a row not well
formed. The file that earlier versions wrote is imported when the database
is made (zephgate.handed_import). A forked child never uses nor closes its
parent's connections (`_forked_child`)."""
from __future__ import annotations

import logging
import os
import sqlite3
import stat
import weakref
from collections.abc import Iterator, Mapping, Set as AbstractSet
from typing import Any

from . import handed_import
from .forking import in_child
from .orderbook import Signature, TradeKey, progress_of, progress_of_state, signature_of, trade_key
from .ordergate_types import Order, Trade

__all__ = ["JOURNAL_NAME", "HandedJournal"]

JOURNAL_NAME = "zephgate-handed.sqlite3"

# The tables as sqlite_master keeps them: a database that holds others is
# no journal of ours.
_TABLES = {
    "head": "CREATE TABLE head (one INTEGER PRIMARY KEY CHECK (one = 1), day TEXT NOT NULL, user TEXT NOT NULL)",
    "states": "CREATE TABLE states (sys_id TEXT PRIMARY KEY, status TEXT NOT NULL, submit TEXT NOT NULL, "
              "traded INTEGER NOT NULL, canceled INTEGER NOT NULL) WITHOUT ROWID",
    "trades": "CREATE TABLE trades (exchange TEXT, trade_id TEXT, direction TEXT, sys_id TEXT, "
              "PRIMARY KEY (exchange, trade_id, direction, sys_id)) WITHOUT ROWID",
}
_SCHEMA = "SELECT name, sql FROM sqlite_master"
_HEAD = "SELECT day, user FROM head"
_STATE = "SELECT status, submit, traded, canceled FROM states WHERE sys_id = ?"
_TRADE = "SELECT 1 FROM trades WHERE exchange = ? AND trade_id = ? AND direction = ? AND sys_id = ?"
_PUT_HEAD = "INSERT OR REPLACE INTO head VALUES (1, ?, ?)"
_PUT_STATE = "INSERT OR REPLACE INTO states VALUES (?, ?, ?, ?, ?)"
_PUT_TRADE = "INSERT OR IGNORE INTO trades VALUES (?, ?, ?, ?)"

# SQLite's primary result codes: another connection holds the database
# (SQLITE_BUSY, SQLITE_LOCKED); the file is no good database (SQLITE_CORRUPT,
# SQLITE_NOTADB).
_LOCKED, _DAMAGED = {5, 6}, {11, 26}

# What stands at the path when it is no regular file, as the WARNING names it.
_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


class _NotOurs(sqlite3.DatabaseError):
    """A database whose tables are not the journal's."""

    sqlite_errorcode = 26


def _code(error: Exception) -> int:
    return getattr(error, "sqlite_errorcode", 0) & 0xff


def _storable(*texts: str) -> bool:
    # Whether the database takes these texts: a record's byte that is no
    # UTF-8 stands there as a lone surrogate, which no SQLite text holds (a
    # state or trade with one is not kept).
    try:
        "".join(texts).encode()
    except UnicodeEncodeError:
        return False
    return True


def _state_of(row: Any) -> Signature | None:
    # A row of `states` as a state, when it is one: whatever a damaged or
    # hand-edited database holds, no other value is ever taken.
    if row is not None and len(row) == 4 and type(row[0]) is str and type(row[1]) is str \
            and type(row[2]) is int and type(row[3]) is int:
        return row  # type: ignore[no-any-return]
    return None


class _HandedStates(Mapping[str, Signature]):
    """The newest state of each order that earlier sessions of the day
    handed, by OrderSysID: a look-up of the journal per key."""

    __slots__ = ("_journal", "_day")

    def __init__(self, journal: HandedJournal, day: str) -> None:
        self._journal, self._day = journal, day

    def __getitem__(self, sys_id: str) -> Signature:
        state = self._journal.state(sys_id, self._day)
        if state is None:
            raise KeyError(sys_id)
        return state

    def get(self, sys_id: str, default: Any = None) -> Any:
        state = self._journal.state(sys_id, self._day)
        return default if state is None else state

    def __iter__(self) -> Iterator[str]:
        return (row[0] for row in self._journal.rows("SELECT * FROM states", self._day)
                if type(row[0]) is str and _state_of(row[1:]) is not None)

    def __len__(self) -> int:
        return sum(1 for _ in self)


class _HandedTrades(AbstractSet[TradeKey]):
    """The trades that earlier sessions of the day handed: a look-up of the
    journal per key."""

    __slots__ = ("_journal", "_day")

    def __init__(self, journal: HandedJournal, day: str) -> None:
        self._journal, self._day = journal, day

    def __contains__(self, key: object) -> bool:
        return self._journal.has_trade(key, self._day)

    def __iter__(self) -> Iterator[TradeKey]:
        return (row for row in self._journal.rows("SELECT * FROM trades", self._day)
                if all(type(part) is str for part in row))

    def __len__(self) -> int:
        return sum(1 for _ in self)


class HandedJournal:
    """The journal of one flow folder (see the module's text): `open()` at
    connect, `begin(day)` at each login, `add(states, trades)` with what a
    day's query hands, `close()` at the session's end."""

    def __init__(self, path: str, user: str, log: logging.Logger) -> None:
        self.path, self.user, self.log = path, user, log
        self.day: str | None = None
        self._db: sqlite3.Connection | None = None
        self._off = False                       # no regular file at the path: nothing kept
        # The day the database's rows were of, for this user, at the login:
        # None, and the look-ups ask nothing (those of a day the session's
        # own hands began hold nothing an earlier session handed).
        self._rows_day: str | None = None
        self._told = False                      # a look-up's failure told
        # What the hands carried that is not written yet.
        self._states: dict[str, Signature] = {}
        self._trades: set[TradeKey] = set()

    def open(self) -> None:
        """At connect, on the program's thread: the database opened, or made
        (what an earlier version's file holds imported into it)."""
        self._db = self._connect(importing=True)

    def begin(self, day: str) -> tuple[Mapping[str, Signature], AbstractSet[TradeKey]]:
        """What the journal holds for the trading day of a login: look-up
        objects, read only."""
        if day != self.day:
            self.day = day
            self._states.clear()    # (another day's)
            self._trades.clear()
        head = list(self.rows(_HEAD, None))
        self._rows_day = day if head == [(day, self.user)] else None
        if head and head[0][1] != self.user:
            self.log.warning("the journal %s is of another user (%r): it holds nothing for this session, and "
                             "its rows are replaced at the first hand", self.path, head[0][1])
        if self._rows_day is None:
            return {}, frozenset()   # (nothing to ask)
        return _HandedStates(self, day), _HandedTrades(self, day)

    def add(self, states: list[Order], trades: list[Trade]) -> None:
        """Keeps order states and trades handed to the program (the newest
        state of each order), written in one transaction with what earlier
        hands could not write."""
        kept = self._states
        for order in states:
            sys_id = order.OrderSysID
            held = kept.get(sys_id)
            if sys_id and (held is None or progress_of_state(held) <= progress_of(order)):
                status, submit, traded, canceled = signature_of(order)
                state = (str(status), str(submit), traded, canceled)
                if _storable(sys_id, state[0], state[1]):
                    kept[sys_id] = state
        self._trades.update(key for key in map(trade_key, trades) if _storable(*key))
        self._write()

    def close(self) -> None:
        """At the session's end: what is not written yet written, the database closed."""
        if self._states or self._trades:
            self._write()
        db, self._db, self._off = self._db, None, True
        _open_journals.discard(self)
        if db is not None:
            _held.discard(db)
            db.close()

    # ------------------------------------------------------------ look-ups

    def state(self, sys_id: str, day: str) -> Signature | None:
        """The newest state of an order handed on `day`, if any."""
        row = self._look_up(_STATE, (sys_id,), day)
        state = _state_of(row)
        if row is not None and state is None:
            self._failed("a state of %r is not well formed" % (sys_id,))
        return state

    def has_trade(self, key: object, day: str) -> bool:
        """Whether a trade was handed on `day`."""
        return isinstance(key, tuple) and len(key) == 4 and self._look_up(_TRADE, key, day) is not None

    def _look_up(self, query: str, values: tuple[Any, ...], day: str) -> Any:
        # One row, or None: nothing a look-up meets (the database damaged or
        # gone under it, a value it cannot take) raises into the session's work.
        db = self._db
        if db is None or day != self._rows_day:
            return None
        try:
            return db.execute(query, values).fetchone()
        except UnicodeEncodeError:   # (never stored: _storable)
            return None
        except Exception as error:
            self._failed("%s: %s" % (type(error).__name__, error))
            return None

    def rows(self, query: str, day: str | None) -> Iterator[Any]:
        """Each row of a query, as it comes (of `day`'s rows: None, whatever their day)."""
        db = self._db
        if db is None or (day is not None and day != self._rows_day):
            return
        try:
            yield from db.execute(query)
        except Exception as error:
            self._failed("%s: %s" % (type(error).__name__, error))

    def _failed(self, why: str) -> None:
        if not self._told:
            self._told = True
            self.log.warning("the journal %s cannot be looked up (%s): what it holds is taken as not handed, and "
                             "may be handed again", self.path, why)

    # ------------------------------------------------------------ writing

    def _write(self) -> None:
        # One transaction: the day's head (the rows of another day or user
        # go), the states that are further on than those kept, the trades.
        if self._db is None and not self._off:
            self._db = self._connect(importing=False)
        db = self._db
        if db is None:
            return
        try:
            db.execute("BEGIN IMMEDIATE")
            try:
                fresh = db.execute(_HEAD).fetchall() != [(self.day, self.user)]
                if fresh:
                    db.execute("DELETE FROM states")
                    db.execute("DELETE FROM trades")
                    db.execute(_PUT_HEAD, (self.day, self.user))
                news = []
                for sys_id, state in self._states.items():
                    kept = None if fresh else _state_of(db.execute(_STATE, (sys_id,)).fetchone())
                    if kept is None or progress_of_state(kept) <= progress_of_state(state):
                        news.append((sys_id, *state))
                db.executemany(_PUT_STATE, sorted(news))   # (in the keys' order: each page written once)
                db.executemany(_PUT_TRADE, sorted(self._trades))
                db.execute("COMMIT")
            finally:
                if db.in_transaction:
                    db.execute("ROLLBACK")
        except Exception as error:   # (whatever it meets, the session's work goes on)
            if _code(error) in _LOCKED:
                self.log.warning("the journal %s is locked by another process: what this hand carried is written "
                                 "with the next one", self.path)
            elif _code(error) in _DAMAGED:
                self._set_aside(str(error))
            else:
                self.log.warning("the journal %s cannot be written (%s): what this hand carried is written with "
                                 "the next one", self.path, error)
            return
        self._states.clear()
        self._trades.clear()

    def _connect(self, importing: bool) -> sqlite3.Connection | None:
        # The database at the path, made when it has no tables (with what an
        # earlier version's file holds, when `importing`); None (said) when
        # there is none to use now.
        try:
            mode = os.stat(self.path).st_mode
        except FileNotFoundError:
            mode = stat.S_IFREG
        except OSError as error:
            self.log.warning("the journal %s cannot be opened (%s): it is tried again at the next hand",
                             self.path, error)
            return None
        if not stat.S_ISREG(mode):
            self._off = True
            kind = next((name for test, name in _KINDS if test(mode)), "no regular file")
            self.log.warning("the journal %s is not a regular file but %s: nothing is kept there", self.path, kind)
            return None
        db = None
        try:
            db = sqlite3.connect(self.path, timeout=0, isolation_level=None, check_same_thread=False)
            tables = dict(db.execute(_SCHEMA).fetchall())
            if tables and tables != _TABLES:
                raise _NotOurs("its tables are not a journal's")
            db.execute("PRAGMA journal_mode = WAL")
            db.execute("PRAGMA synchronous = FULL")
            # (A day's rows deleted at the next day's first hand are not
            # overwritten with zeros too, as Debian's SQLite does by default:
            # a day of a million orders took a second so, a tenth without.)
            db.execute("PRAGMA secure_delete = FAST")
            if not tables:
                db.execute("BEGIN IMMEDIATE")
                try:
                    for table in _TABLES.values():
                        db.execute(table)
                    if importing:
                        self._import(db)
                    db.execute("COMMIT")
                finally:
                    if db.in_transaction:
                        db.execute("ROLLBACK")
        except Exception as error:
            if db is not None:
                db.close()
            if _code(error) in _DAMAGED:
                self._set_aside(str(error))
            else:
                self.log.warning("the journal %s cannot be opened (%s): it is tried again at the next hand",
                                 self.path, error)
            return None
        _open_journals.add(self)
        _held.add(db)
        return db

    def _set_aside(self, why: str) -> None:
        # A damaged database (and its WAL and shared memory), renamed beside
        # its path; a new one is made at the next hand.
        db, self._db = self._db, None
        if db is not None:
            _held.discard(db)
            db.close()
        aside = self.path + ".damaged"
        number = 1
        while os.path.lexists(aside):
            number += 1
            aside = "%s.damaged-%d" % (self.path, number)
        try:
            for suffix in ("-wal", "-shm", ""):
                if os.path.lexists(self.path + suffix):
                    os.rename(self.path + suffix, aside + suffix)
        except OSError as error:
            self.log.warning("the journal %s is damaged (%s) and cannot be set aside (%s): nothing is kept there",
                             self.path, why, error)
            self._off = True
            return
        self.log.warning("the journal %s is damaged (%s): set aside as %s, a new one is made at the next hand",
                         self.path, why, aside)

    def _import(self, db: sqlite3.Connection) -> None:
        # What the file of an earlier version holds, into a database just
        # made (in its transaction); the file is left where it is.
        old = os.path.join(os.path.dirname(self.path), handed_import.OLD_NAME)
        try:
            found = handed_import.read(old)
        except Exception as error:   # (whatever the damage)
            self.log.warning("the file %s of an earlier version cannot be imported (%s: %s): nothing of it is "
                             "taken", old, type(error).__name__, error)
            return
        if found is not None:
            day, user, states, trades = found
            db.execute(_PUT_HEAD, (day, user))
            db.executemany(_PUT_STATE, ((sys_id, *state) for sys_id, state in states.items()
                                        if _storable(sys_id, state[0], state[1])))
            db.executemany(_PUT_TRADE, (key for key in trades if _storable(*key)))


# The journals with a connection open.
_open_journals: weakref.WeakSet[HandedJournal] = weakref.WeakSet()
# Their connections, held here until closed: a journal let go in a cycle of
# its session's is closed by the session's end, which the collector's
# finalizing of that cycle comes before (where a connection finalized
# unclosed is warned of, 3.13 on).
_held: set[sqlite3.Connection] = set()
# The connections a forked child has from its parent: kept for good, never
# used nor closed there (SQLite's connections do not cross a fork: a close
# in the child could take the parent's database for its own).
_parents: list[sqlite3.Connection] = []


def _forked_child() -> None:
    for journal in list(_open_journals):
        journal._db, journal._off = None, True
    _open_journals.clear()
    _parents.extend(_held)
    _held.clear()


in_child(lambda: [_forked_child])
