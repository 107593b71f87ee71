"""The client's core: a session over one API object of a companion module,
shared by the order-entry, level-1 and level-2 sessions. Its pieces stand in
files of their own and are re-exported here: errors.py (the exceptions),
calls.py (a request waiting for its answer), operations.py (the requests
made from the operation table), callbacks.py (the callback class made from
the signatures), records.py (records and code sets), streams.py.

Convention (the three modules alike)
------------------------------------
- A session connects and logs in when it is made by its class's `connect`
  (blocking) or `connect_async` (awaitable, and an async context manager),
  which take the arguments of the class's own __init__ (its settings:
  fronts, user, password, timeout, connect_timeout, login, and the
  module's own: the order-entry session's wait_rate, flow_path, ...);
  it is a context manager (`with`, `async with`) and `close()` /
  `await close_async()` log out where the module has a logout, then release.
- Every request has a blocking form `name(...)` and an asyncio form
  `name_async(...)` with the same arguments; the names are the operation's
  in snake case without `Req`, `Qry` read as `query` (`ReqQryOrder` ->
  `query_order`, `ReqOrderInsert` -> `order_insert`). A request takes its
  structure's members as keyword arguments under their own names
  (`query_order(InvestorID="u1")`), or a structure made beforehand, and
  `timeout=` (default: the session's `timeout`, DEFAULT_TIMEOUT seconds).
  An answer is a record; a query's answer is the list of its records after
  the last page ([] for none).
- Records are immutable named tuples, code sets `str` enumerations
  (`zephgate.records`); streams are blocking and async iterators
  (`zephgate.streams`).
- Failures are exceptions: `RequestError` (an answer with ErrorID != 0: code,
  text), `LoginError`, `NotLoggedIn` (-1) and `RateLimited` (-2) (both
  `RequestRefused`), `ConnectionLost` (the connection dropped while the
  request waited; the disconnect reason), `SessionClosed`, `TimedOut` (a
  TimeoutError: no answer in time; a late answer is dropped: request ids are
  never used twice), `BlockingInLoopError` (a blocking form in a thread that
  runs an event loop).
- Every time-out follows one rule (`streams.check_timeout`), checked before
  anything is sent: None or seconds, 0 or more; None, an infinity or a huge
  one is no limit (a session keeps it as math.inf); a str or a bool raises
  TypeError, NaN or a negative number ValueError, naming the parameter.
- Settings: fronts and name servers are addresses protocol://host:port
  (comma-separated in one str, or a list) whose host is a dotted IPv4
  address and whose port is ASCII digits, refused at once otherwise (the
  APIs connect to no other host; a host name is refused, not resolved); the
  account (user, or the login's LogInAccount) is never only blanks, and
  never empty where the session needs one (`account_needed`: order entry);
  a login member given as a setting and in `login` too (password= and
  login={"Password": ...}) raises TypeError naming both; the password and
  the login's other secrets are dropped when the session closes.
- In a process forked from one with sessions open, those sessions are the
  parent's: any use raises RuntimeError at once, close() does nothing, and
  the child's exit leaves them alone (zephgate.forking).

Building a session class on the core
------------------------------------
A module's session stands on two files (zephgate/trader.py and
zephgate/ordergate_types.py are the example):

1. `zephgate/<companion>_types.py`, made at run time from the class table,
   whose type information the build writes (add the module's name to
   `velo_client_generated` in CMakeLists.txt):

       import quotegate
       from zephgate import client as _client, records as _records
       KINDS = _records.RecordKinds(quotegate, __name__)
       __all__ = _records.publish(KINDS, globals()) + ["QuoteRequests"]
       QuoteRequests = _client.request_class("QuoteRequests", quotegate, KINDS)

   (the records, the code sets, and a Session subclass with a method pair
   per request operation that takes a request id; `skip=` leaves some out).
2. `zephgate/<session>.py`, written by hand and clean under mypy --strict,
   re-exporting the first (`__all__ = [...]; __all__ += _types.__all__`):
   the session class over the generated one, its streams, and the
   operations that take no request id (subscriptions) as methods of its own.

A session class fills a few hooks:

    class Trader(TraderRequests):               # the generated base
        logout_operation = "ReqUserLogout"      # None where there is none
        login_operation = "ReqUserLogin"

        def _create_api(self): ...              # the factory and its settings
        def _register(self, api): ...           # fronts (default: RegisterFront / RegisterNameServer)
        def _after_login(self, login, again):   # API thread, after each login:
            ...                                 # re-subscribe here (market sessions)
        def _on_OnRtnOrder(self, order): ...    # a callback the default does not do

Callbacks: the core makes the callback class from the module's signatures
(`_classes["signatures"]`); each callback copies its lent structures (or its
dictionaries) into records and hands them to the session's handler on the
API's thread, which must only hand over (never wait on the program). The
handler of a callback `OnX` is the session's method `_on_OnX` when the
subclass has one, else the default by the callback's shape (the answer's
information, `info`, reaches a handler as its code and its text):

- `OnFrontConnected()`            -> `_connected()`: sends the login (again
  while it has no answer);
- `OnFrontDisconnected(reason)`   -> `_disconnected(reason)`: every request
  in flight fails at once with ConnectionLost;
- `(record, info, request_id)`    -> `_answer(request_id, record, code, text)`:
  ends the request of that id (`_on_OnX(record, code, text, request_id)`);
- `(record|None, info, request_id, last)` -> `_page(request_id, record,
  code, text, last)`: adds a query's page, the last ends it; a request that
  waits for one record ends on the first (`_on_OnX(record, code, text,
  request_id, last)`);
- `(info, request_id, last)`      -> `_answer` with an error (OnRspError);
- `(record)` (a push)             -> `_push(callback, record)`: put on
  `self.streams[callback]` when there is one, else on `other_pushes` as
  (callback, record) (`_on_OnX(record)`);
- any other shape                 -> `_on_OnX(*values)` or
  `_unhandled(callback, *values)` (nothing), the values being the records,
  `info`'s code and text, and the other arguments as they came.

Requests are matched by request id: `_start_call(operation, structure,
many, name)` takes a new id, records a `Call` under it before the operation
is called (an answer may come before the call returns), and raises
RequestRefused for -1 and -2 (`_send` / `_send_async` wait out the order rate
when the session's `wait_rate` says so); `_request` / `_request_async` send
and wait (`sent=function(call)` runs once it is sent, before the wait;
`call.add_done(function)` runs on the session's owner when the answer comes,
before any waiter sees it). A timed-out or cancelled call is taken out of
the table, so a late answer finds nothing and is dropped. A session may
record several ids for one thing (a subscription of several codes):
`next_request_id()` and `_expect(request_id, call)`.

Nothing a session holds holds the session: what its tables keep of it (a
call's end, a timer of its owner's, its parts' calls) holds it weakly
(`zephgate.owner.Weakly`), and its parts reach it weakly or are handed it.
A session the program lets go is so freed as its last reference goes (closed
first, when it was not), with all it held, by reference counting alone; an
object the program may hold that keeps its session alive (an order's
handle, a subscription) is a view the session's tables do not hold, over a
state of its own that they do (zephgate.orderbook, zephgate.market).

Streams (`zephgate.streams.Stream`): `self.streams[callback]` made by the
subclass in its __init__ with its policy ("every" for returns that must not
be lost, "latest" with a key or "bounded" for market data), e.g.
`self.streams["OnRtnMarketData"] = Stream("quotes", "latest",
key=operator.attrgetter("SecurityID"))`: the default push handler puts each
record of that callback there; the session closes them when it closes.

Answers without a request id (a subscription's answer per code,
`(record, info)`) reach `_on_<Callback>(record, info_code, info_text)`
when the subclass has it (else `_unhandled`); the subclass matches them to
a `Call` of its own (`Call(name)`, `call.finish(result)` or
`call.finish(error=...)`, then `_wait(call, timeout)` or
`await _wait_async(call, timeout)`). Callbacks whose structures come as
dictionaries (level 2: `_classes["records"] == "dict"`) are read with
`kinds.dict_reader`, one-byte codes (bytes) decoded to the same enumerations.

Reconnection: when the native API connects again by itself
(OnFrontConnected after a disconnect), the session logs in again with the
same fields and, on success, calls `_after_login(login, again=True)`, where a
market session subscribes again to what it had. A login that has no
answer within the session's `connect_timeout` (DEFAULT_CONNECT_TIMEOUT when
that is without a limit) is asked again on the same connection, until an
answer comes or the connection drops: a session connected is never left for
good without its login (at the first login, connect raises TimedOut then).
`events` (a stream of `SessionEvent`) shows connected, disconnected,
logged_in, login_timed_out, login_failed and closed to the program.

Generated requests: `request_class(name, module, kinds)` makes a base class
with the blocking and asyncio form of every request operation of the
module's API class (`(structure, int) -> int` or `(int) -> int`), whose
answer callback is `OnRsp` + the operation's name without `Req`; the build
writes its typed stub from the same table (tools/clientstubs.py).
"""
from __future__ import annotations

import asyncio
import atexit
import functools
import itertools
import logging
import math
import os
import re
import sys
import threading
import time
import warnings
import weakref
import _thread
from types import ModuleType
from typing import (Any, Callable, ClassVar, Generator, Generic, Iterable, Mapping, NamedTuple, ParamSpec,
                    Sequence, TypeVar)

from . import checks as _checks, records as _records
from .callbacks import callback_class as _callback_class
from .calls import Call
from .errors import (REFUSALS, ClientError, ConnectionLost, FlowPathNotFound, FlowPathNotWritable, InsideSession,
                     LoginError, NotLoggedIn, RateLimited, RequestError, RequestRefused, TimedOut, SessionClosed)
from .forking import Refusing, in_child, parents_error
from .operations import Operation, fill, python_name, request_methods, request_operations
from .streams import (LONGEST_TIMEOUT, BlockingInLoopError, Stream, StreamClosed, blocking_refused, check_timeout,
                      refuse_in_running_loop)
from . import logs, owner as _owner
from .waits import new_token, pause, settle_soon, sleep, wait_on, wake

__all__ = ["DEFAULT_TIMEOUT", "ClientError", "RequestError", "LoginError", "RequestRefused",
           "NotLoggedIn", "RateLimited", "InsideSession", "TimedOut", "ConnectionLost", "SessionClosed",
           "BlockingInLoopError",
           "StreamClosed", "FlowPathNotFound", "FlowPathNotWritable", "check_timeout", "check_addresses",
           "LONGEST_TIMEOUT",
           "SessionEvent", "Call", "Session", "Connecting", "request_class", "python_name", "fill",
           "refuse_in_running_loop", "Operation", "request_operations", "REFUSALS", "Stream", "close_all",
           "check_settings", "login_account"]

# The code of a send refused after the session's last request (the logout).
_SENDS_ENDED = -100


DEFAULT_TIMEOUT = 10.0          # seconds a request waits for its answer
DEFAULT_CONNECT_TIMEOUT = 10.0  # seconds connect() waits for the login's answer
CLOSE_TIMEOUT = 2.0             # seconds close() waits for the logout's answer
CLOSE_SLACK = 5.0               # seconds more a close waits for the API's release after that
LOGIN_RETRY_SHORTEST = 1.0      # seconds a try of the login waits at the least before it is asked again
OWNER_GRACE = 1.0               # seconds a request ended without its answer waits for the owner to know it
RATE_RETRY = 0.01               # seconds between tries of a request held by the order rate
OTHER_PUSHES_KEPT = 10000       # pushes without a stream of their own kept for the program

# What each setting of a session takes: (the types, as a message says it).
# Checked when the session is made, so that a wrong one names itself there
# instead of failing later in a request or on the API's thread. A time-out
# (timeout, connect_timeout) follows the one rule of every time-out
# (streams.check_timeout).
_SECONDS = "a number of seconds >= 0"
SETTINGS: dict[str, tuple[tuple[type, ...], str]] = {
    "user": ((str,), "a str"),
    "password": ((str,), "a str"),
    "investor": ((str, type(None)), "a str that is neither empty nor blank, without a blank at either end "
                 "or a control character, or None for the user"),
    "flow_path": ((str, type(None)), "a folder's path (a str), or None for the working folder"),
    "timeout": ((), _SECONDS),
    "connect_timeout": ((), _SECONDS),
    "wait_rate": ((bool,), "True or False"),
    "login": ((Mapping, type(None)), "a mapping of the login's members, or None"),
}
# The settings that give a member of the login request: one of them and the
# same member in `login` is a value given twice.
LOGIN_SETTINGS = {"user": "LogInAccount", "password": "Password"}
# An address as the APIs read it: protocol://host:port, with a path after it
# at most (only the host and the port are used); the protocols are the
# ones the system writes itself (a level-2 name server's answer: udp, ssl).
# The APIs connect to a dotted IPv4 address only (four parts of ASCII digits,
# 0 to 255, none with a leading zero, which one parser would read as octal
# and another as decimal); a host name is no address to them, and the
# client resolves none (a lookup may block, and the address it gives may
# change): a program resolves it itself. A port is ASCII digits, 1 to 65535
# (to 65534 for an order-entry front: Session.highest_front_port).
ADDRESS = re.compile(r"(?:tcp|udp|ssl)://([^\s:/,]+):([0-9]{1,5})(?:/[^\s,]*)?\Z", re.ASCII)
_IPV4_PART = r"(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])"
DOTTED_IPV4 = re.compile(r"%s(?:\.%s){3}\Z" % (_IPV4_PART, _IPV4_PART), re.ASCII)
HIGHEST_PORT = 65535
ADDRESS_FORM = "addresses protocol://host:port (tcp://127.0.0.1:6001: the host a dotted IPv4 address, the port " \
    "ASCII digits, 1 to %d)"
# Login members whose values are secrets: dropped when the session closes.
SECRETS = ("Password",)


def __getattr__(name: str) -> Any:
    # The exceptions of a session's own module (OrderRejected, ...), importable
    # from here as from zephgate.errors.
    from . import errors
    return getattr(errors, name)


def check_settings(session: str, **settings: Any) -> None:
    """Refuses a session's setting of the wrong type (TypeError) or a
    time-out that is NaN or negative (ValueError), naming the setting; an
    investor that is empty or only blanks, or with a blank at either end or
    a control character (ValueError)."""
    for name, value in settings.items():
        types, what = SETTINGS[name]
        if what is _SECONDS:
            check_timeout(value, "%s: %s" % (session, name))
            continue
        if not isinstance(value, types) or (value.__class__ is bool and bool not in types):
            shown = "" if name == "password" else " %r" % (value,)   # a password is never shown
            raise TypeError("%s: %s takes %s, not %s%s" % (session, name, what, type(value).__name__, shown))
        if name == "investor" and isinstance(value, str):
            stray = _checks.stray_character(value) if value.strip() else "empty or blank"
            if stray:
                raise ValueError("%s: investor takes %s, not %r: %s" % (session, what, value, stray))


def login_account(session: str, user: str, login: Mapping[str, Any] | None, needed: bool) -> Any:
    """The account a session logs in with: `user`, or the `login`'s
    LogInAccount when user is empty (the settings' types checked already).
    ValueError naming the setting for an account of only blanks, or with a
    blank at either end or a control character (checks.stray_character), and
    for an empty one where the session needs one (`needed`: order entry, whose
    account is the orders' investor by default); a market session may log
    in without one."""
    named, account = "user", user
    if not user and login is not None and "LogInAccount" in login:
        named, account = "login['LogInAccount']", login["LogInAccount"]
    blank = account.__class__ is str and not account.strip()
    if blank and (account or needed):
        raise ValueError("%s: %s takes the account to log in with, not %r%s" % (
            session, named, account, " (order entry needs one)" if not account else ""))
    stray = _checks.stray_character(account) if account.__class__ is str else ""
    if stray:   # " user01", "user01\n" as read from a file: another account than the one meant
        raise ValueError("%s: %s takes the account to log in with, not %r: %s (an account is never trimmed)"
                         % (session, named, account, stray))
    return account


def _wrong_timeout(timeout: Any, what: str) -> BaseException | None:
    """What check_timeout raises of a time-out, None when it takes it."""
    try:
        check_timeout(timeout, what)
    except (TypeError, ValueError) as error:
        return error
    return None


def seconds_of(timeout: Any, what: str) -> float:
    """A time-out by the one rule, as the seconds a session keeps: math.inf
    for no limit (None, an infinity, a huge one)."""
    checked = check_timeout(timeout, what)
    return math.inf if checked is None else checked


def check_addresses(session: str, setting: str, addresses: Any, highest_port: int = HIGHEST_PORT) -> list[str]:
    """The addresses of a setting (fronts, name servers) as a list: a str
    (comma-separated addresses, as the API splits them) or a sequence of
    them; TypeError for another type, ValueError for an address that is not
    protocol://host:port with a dotted IPv4 host and a port of ASCII digits,
    1 to `highest_port` (the API would wait for a connection it can never
    make), naming the setting and what it takes."""
    form = ADDRESS_FORM % highest_port
    listed = [addresses] if isinstance(addresses, str) else None
    if listed is None:
        if isinstance(addresses, (bytes, bytearray, memoryview)) or not hasattr(addresses, "__iter__"):
            raise TypeError("%s: %s takes %s (a str or a list of them), not %s %r"
                            % (session, setting, form, type(addresses).__name__, addresses))
        listed = list(addresses)
    for address in listed:
        if address.__class__ is not str:
            raise TypeError("%s: %s takes %s (a str or a list of them), not %s %r"
                            % (session, setting, form, type(address).__name__, address))
        for piece in address.split(","):
            found = ADDRESS.match(piece)
            if found is None or not 0 < int(found.group(2)) <= highest_port:
                raise ValueError("%s: %s takes %s, not %r" % (session, setting, form, piece))
            if DOTTED_IPV4.match(found.group(1)) is None:
                raise ValueError("%s: %s takes %s, not %r: the API connects to no other host (resolve a host name "
                                 "first: socket.gethostbyname)" % (session, setting, form, piece))
    return listed


# The client's logger and its children, one per kind of session
# ("zephgate.trader", "zephgate.quotes", "zephgate.depth"); silent until
# the program configures logging. Their records are emitted on a thread of
# their own (zephgate.logs).
logs.logger("zephgate").addHandler(logging.NullHandler())

S = TypeVar("S", bound="Session")
P = ParamSpec("P")


class SessionEvent(NamedTuple):
    """Something that happened to the session's connection: `kind` is one of
    "connected", "disconnected" (reason set), "logged_in" (record: the login
    answer; again: after a reconnection), "login_timed_out" (error: the
    TimedOut of a try of the login that had no answer; the login is asked
    again), "login_failed" (error set), "closed"."""

    kind: str
    reason: int = 0
    record: Any = None
    error: BaseException | None = None
    again: bool = False
    time: float = 0.0


# ------------------------------------------------------------------ sessions

_open_sessions: "weakref.WeakSet[Session]" = weakref.WeakSet()
_exit_hooked = False


def _close_at_exit() -> None:
    """Closes every session still open, all together: their logouts leave
    at once and are waited for within one CLOSE_TIMEOUT in all."""
    close_all(list(_open_sessions))


def close_all(sessions: Iterable[Session], timeout: float | None = None) -> None:
    """Closes sessions together: every close is handed over first, then
    their ends are awaited within one `timeout` in all (CLOSE_TIMEOUT by
    default). On a session's own thread or in a thread that runs an event
    loop it returns at once, as close() does."""
    check_timeout(timeout, "close_all")
    limit = CLOSE_TIMEOUT if timeout is None else timeout
    started = []
    for session in sessions:
        try:
            if session._begin_close(limit):
                started.append(session)
        except Exception:  # the exit goes on whatever one session does
            continue
    if _owner.inside() or blocking_refused():   # no waiting here: as close() does
        return
    deadline = time.monotonic() + limit + CLOSE_SLACK
    for session in started:
        try:
            session._finished.wait(max(0.0, deadline - time.monotonic()))
        except Exception:  # closing goes on whatever the logout's answer
            pass


def _hook_exit() -> None:
    # The sessions are closed at the program's end before Python joins its
    # ordinary threads (threading's exit hooks run first): a thread that
    # reads a stream or waits for an answer then ends, instead of holding
    # the program for ever. The interpreter's exit functions close them too
    # (a session opened later, or where threading has no such hook),
    # registered again after each factory's first call has registered its
    # module's exit handler, so that the sessions log out before any module
    # releases its objects (exit functions run last registered first).
    global _exit_hooked
    if not _exit_hooked:
        hook = getattr(threading, "_register_atexit", None)
        if hook is not None:
            try:
                hook(_close_at_exit)
                _exit_hooked = True
            except RuntimeError:  # the interpreter is ending already
                pass
    atexit.unregister(_close_at_exit)
    atexit.register(_close_at_exit)


def _forked_child() -> list[Callable[[], None]]:
    # os.fork()'s child: the sessions open in the parent are the parent's
    # (zephgate.forking), and its exit closes none of them. Each a step of
    # its own (run whole: a step that raised runs again, and the others all
    # the same), the list let go last.
    return [*(functools.partial(_parents_in_child, session) for session in list(_open_sessions)),
            _open_sessions.clear]


def _parents_in_child(session: Session) -> None:
    session._after_fork(functools.partial(Refusing, type(session).__name__))


in_child(_forked_child)


def _end_call(call: Call, error: BaseException) -> None:
    # Ends a call with an error (the owner's).
    call.finish(error=error)


def _on_api_thread() -> bool:
    # A session's own thread (an API's, the session's own, or one running a
    # session's work): zephgate.owner.
    return _owner.inside()


def _logger_name(cls: type) -> str:
    # "zephgate.quotes" for Quotes and its subclasses: the module of the
    # nearest session class of the package that is not its core.
    for klass in cls.__mro__:
        module = klass.__module__
        if module.startswith("zephgate.") and not module.endswith("_types") and \
                module not in ("zephgate.client", "zephgate.market"):
            return module
    return "zephgate.session"


class Connecting(Generic[S]):
    """What `Session.connect_async` returns: await it for the session, or use
    it as `async with` (closing the session at the end)."""

    def __init__(self, session: S, timeout: float | None) -> None:
        self._session, self._timeout = session, timeout

    def __await__(self) -> Generator[Any, None, S]:
        return self._open().__await__()

    async def _open(self) -> S:
        await self._session._open_async(self._timeout)
        return self._session

    async def __aenter__(self) -> S:
        return await self._open()

    async def __aexit__(self, *exc: object) -> None:
        await self._session.close_async()


class Session:
    """The core of a session (see the module's text). A subclass sets
    `module`, `kinds` and the hooks; programs make sessions with the
    subclass's `connect` or `connect_async`."""

    module: ClassVar[ModuleType]
    kinds: ClassVar[_records.RecordKinds]
    login_operation: ClassVar[str] = "ReqUserLogin"
    logout_operation: ClassVar[str | None] = "ReqUserLogout"
    login_defaults: ClassVar[Mapping[str, Any]] = {}  # members of every login request
    account_needed: ClassVar[bool] = False   # whether the login needs an account (login_account)
    highest_front_port: ClassVar[int] = HIGHEST_PORT   # the highest port a front's address takes
    _callbacks_class: ClassVar[type | None] = None

    def __init__(self, fronts: str | Sequence[str] = (), *, name_servers: str | Sequence[str] = (),
                 user: str = "", password: str = "", timeout: float = DEFAULT_TIMEOUT,
                 connect_timeout: float = DEFAULT_CONNECT_TIMEOUT, wait_rate: bool = False,
                 login: Mapping[str, Any] | None = None) -> None:
        kind = type(self).__name__
        self.fronts = check_addresses(kind, "fronts", fronts, self.highest_front_port)
        self.name_servers = check_addresses(kind, "name_servers", name_servers)
        if not self.fronts and not self.name_servers:
            raise ValueError("give a front address (tcp://host:port) or a name server")
        check_settings(kind, user=user, password=password, timeout=timeout,
                       connect_timeout=connect_timeout, wait_rate=wait_rate, login=login)
        login_account(kind, user, login, self.account_needed)
        # The time-outs in seconds, math.inf for no limit (the one rule:
        # None, an infinity or a huge time-out waits without a limit).
        self.user, self.wait_rate = user, wait_rate
        self.timeout = seconds_of(timeout, "%s: timeout" % kind)
        self.connect_timeout = seconds_of(connect_timeout, "%s: connect_timeout" % kind)
        # The session's logger (a child of "zephgate" named after its kind);
        # it never sees a password or a request's contents.
        self.log = logs.logger(_logger_name(type(self)))
        self._password = password
        self._login_fields = dict(login or {})
        # The login's values are checked now, before anything is started: a
        # wrong one raises here rather than on the API's thread.
        self._login_values = self._checked_login()
        # The account logged in with, however given (user=, or the login's
        # LogInAccount): the log's and the logout's.
        self.user = self._login_values.get("LogInAccount") or user
        self._events: Stream[SessionEvent] = Stream("session events")
        self.streams: dict[str, Stream[Any]] = {}
        # The pushes of the callbacks that have no stream of their own, as
        # (callback, record): the newest OTHER_PUSHES_KEPT wait for the program.
        self.other_pushes: Stream[tuple[str, Any]] = Stream("other pushes", "bounded",
                                                            maxsize=OTHER_PUSHES_KEPT, logger=self.log)
        self.login: Any = None          # the login answer's record, once logged in
        self.logged_in = False
        self.connected = False
        self._parents = False           # a session of the parent process, in a forked child
        self._connection = 0            # connections made so far (the API's own reconnections among them)
        self._pending: dict[int, Call] = {}
        # Who changes the session: its own threads, one at a time (zephgate.owner).
        self._owner: Any = _owner.Owner()
        self._ready = Call("connect and log in to %s" % ", ".join(self.fronts + self.name_servers))
        self._done = False              # the close's end made (once)
        self._finished = Call("close")  # ends with it
        self._api: Any = None
        self._spi: Any = None

    @property
    def closed(self) -> bool:
        """Whether the session is closed (its close asked, from any thread)."""
        return self._owner.closing  # type: ignore[no-any-return]

    def __repr__(self) -> str:
        state = "closed" if self.closed else "logged in" if self.logged_in else \
            "connected" if self.connected else "connecting"
        return "<%s %s, %s>" % (type(self).__name__, ", ".join(self.fronts + self.name_servers), state)

    # -------------------------------------------------------------- opening

    # connect and connect_async take the arguments of the class's own
    # __init__ (a checker sees them through the ParamSpec).
    @classmethod
    def connect(cls: Callable[P, S], *args: P.args, **kwargs: P.kwargs) -> S:
        """Connects, logs in and returns the ready session (blocking);
        LoginError, ConnectionLost, or TimedOut after connect_timeout."""
        refuse_in_running_loop("%s.connect" % getattr(cls, "__name__", "Session"))
        session = cls(*args, **kwargs)
        try:
            session._start()
            session._ready.wait(session.connect_timeout)
        except BaseException:
            session.close(timeout=0)
            raise
        return session

    @classmethod
    def connect_async(cls: Callable[P, S], *args: P.args, **kwargs: P.kwargs) -> Connecting[S]:
        """`await Cls.connect_async(...)` or `async with Cls.connect_async(...) as s`."""
        session = cls(*args, **kwargs)
        return Connecting(session, session.connect_timeout)

    async def _open_async(self, timeout: float | None) -> None:
        try:
            self._start()
            await self._ready.wait_async(timeout)
        except BaseException:
            self.close(timeout=0)
            raise

    def _start(self) -> None:
        if self._api is not None:  # started already (a second await of connect_async)
            return
        cls = type(self)
        if cls.__dict__.get("_callbacks_class") is None:
            cls._callbacks_class = _callback_class(cls)
        # The callback object (which the API keeps) and the session's own
        # thread reach the session weakly: a session the program lets go is
        # closed as its last reference goes (__del__).
        self._spi = cls._callbacks_class()  # type: ignore[misc]
        self._spi._session = weakref.ref(self)
        router = getattr(self, "_router", None)
        if router is not None and getattr(cls._callbacks_class, "_native_pushes", None):
            # (weakly too: the session holds it)
            self._spi._router = weakref.ref(router)
        self._api = self._create_api()
        self._api.RegisterSpi(self._spi)
        self._register(self._api)
        _hook_exit()
        logs.start()   # (here, on the program's thread: a session's own thread starts none)
        _open_sessions.add(self)
        _owner.start(functools.partial(_own_thread, self._owner, self._spi), "zephgate %s" % type(self).__name__,
                     self._owner)
        self._api.Init()

    # -------------------------------------------------------------- hooks

    def _create_api(self) -> Any:
        """The API object (the module's factory with the session's settings)."""
        raise NotImplementedError

    def _register(self, api: Any) -> None:
        """Registers the fronts or name servers (before Init)."""
        for front in self.fronts:
            api.RegisterFront(front)
        for server in self.name_servers:
            api.RegisterNameServer(server)

    def _checked_login(self) -> dict[str, Any]:
        """The login request's values (user, password, the defaults and the
        `login` fields), each checked (zephgate.checks)."""
        given = {"user": self.user, "password": self._password}
        for setting, member in LOGIN_SETTINGS.items():
            if given[setting] and member in self._login_fields:
                raise TypeError("%s: %s and login[%r] give the same value twice: give one of them"
                                % (type(self).__name__, setting, member))
        fields = {"LogInAccount": self.user, "Password": self._password}
        fields.update(self.login_defaults)
        fields.update(self._login_fields)
        kinds = getattr(self, "kinds", None)
        if kinds is None:
            return fields
        names = {"LogInAccount": "user", "Password": "password"}
        return _checks.checks_of(kinds).structure("CVeloZephReqUserLoginField").values(fields, "login", names)

    def _login_structure(self) -> Any:
        """The login request: user, password and the `login` fields."""
        return fill(self.module.CVeloZephReqUserLoginField(), self._login_values)

    def _after_login(self, login: Any, again: bool) -> Call | None:
        """API thread, after each login that succeeded (again: after a
        reconnection): a market session subscribes again here. A call
        returned (never waited for here) is what the session waits for
        before it is ready: connect returns once it has ended (the trader's
        query of the day's orders and trades)."""
        return None

    def _push(self, callback: str, record: Any) -> None:
        stream = self.streams.get(callback)
        if stream is not None:
            stream.put(record)
        else:
            self.other_pushes.put((callback, record))

    def _unhandled(self, callback: str, *values: Any) -> None:
        pass

    def _after_fork(self, lock: Callable[[], Any]) -> None:
        """In a forked child, for a session the parent had open
        (zephgate.forking): the session is the parent's, and its locks and
        its streams' are made anew by lock() (locks that refuse). A subclass
        with locks or streams of its own makes them anew too."""
        self._parents = True
        streams: list[Stream[Any]] = [self._events, self.other_pushes, *self.streams.values()]
        for stream in streams:
            stream._after_fork(lock)

    # -------------------------------------------------------------- connection (API thread)

    @property
    def events(self) -> Stream[SessionEvent]:
        """The session's events (SessionEvent): connected, disconnected,
        logged_in, login_timed_out, login_failed, closed (a session kind
        may add its own)."""
        return self._events

    def _connected(self) -> None:
        self.connected = True
        self._connection += 1
        self.log.info("connected to %s", ", ".join(self.fronts + self.name_servers))
        self.events.put(SessionEvent("connected", time=time.monotonic()))
        if self.closed:
            return
        again = self._ready.done
        call = Call(self.login_operation)
        call.add_done(_owner.Weakly(self._login_answered, again))
        self._ask_login(call, again, self._connection)

    def _ask_login(self, call: Call, again: bool, connection: int) -> None:
        # One try of the login on this connection, under a new request id:
        # the answer of any try ends the call. A try that has no answer
        # within the login's wait is followed by another, until the login is
        # answered or the connection drops: a session connected is never
        # left for good without its login.
        try:
            self._start_call(self.login_operation, self._login_structure(), False, call=call)
        except Exception as refused:  # RequestRefused; SessionClosed, or the API gone, closed meanwhile
            call.finish(error=refused)
            return
        self._owner.after(self._login_wait(), _login_unanswered, weakref.ref(self), weakref.ref(call), again,
                          connection)

    def _login_wait(self) -> float:
        # Seconds a try of the login waits for its answer: the session's
        # connect_timeout (the wait for a login's answer; connect ends with
        # it at the first login), or DEFAULT_CONNECT_TIMEOUT when it is
        # without a limit; LOGIN_RETRY_SHORTEST at the least, so that a tiny
        # connect_timeout asks a front a few times, not once per timer's turn.
        wait = self.connect_timeout
        return max(wait, LOGIN_RETRY_SHORTEST) if wait < LONGEST_TIMEOUT else DEFAULT_CONNECT_TIMEOUT

    def _login_unanswered(self, call: Call, again: bool, connection: int) -> None:
        # The owner's timer: the try has had no answer within the login's wait.
        if call.done or self.closed or connection != self._connection:
            return   # answered, closed, or the connection dropped since (the next one logs in anew)
        waited = self._login_wait()
        self.log.warning("login%s (request %d): no answer within %s s: asked again", " again" if again else "",
                         call.request_id, waited)
        self.events.put(SessionEvent("login_timed_out", error=call._timed_out(waited), again=again,
                                     time=time.monotonic()))
        self._ask_login(call, again, connection)

    def _login_answered(self, again: bool, call: Call) -> None:
        if call.error is not None:
            error = call.error
            if isinstance(error, RequestError) and not isinstance(error, LoginError):
                error = LoginError(error.code, error.text, "login", error.request_id)
            self._login_failed(error, again)
            return
        self.login, self.logged_in = call.result, True
        # The session is ready once what _after_login began (a call) has
        # ended: connect returns then, or raises its error.
        caught_up: Call | None = None
        self.log.info("logged in%s as %s", " again" if again else "", self.user)
        try:
            caught_up = self._after_login(call.result, again)
        finally:
            self.events.put(SessionEvent("logged_in", record=call.result, again=again, time=time.monotonic()))
            if caught_up is None:
                self._ready.finish(call.result)
            else:
                caught_up.add_done(_owner.Weakly(self._ready_after, call.result))

    def _ready_after(self, login: Any, caught_up: Call) -> None:
        self._ready.finish(login, caught_up.error)

    def _login_failed(self, error: BaseException, again: bool) -> None:
        self.log.error("login%s failed: %s", " again" if again else "", error)
        self.events.put(SessionEvent("login_failed", error=error, again=again, time=time.monotonic()))
        self._ready.finish(error=error)

    def _disconnected(self, reason: int) -> None:
        self.connected = self.logged_in = False
        if not self.closed:
            self.log.warning("connection lost (reason %d)%s", reason,
                             ": the API connects again by itself" if self._ready.done else "")
        self.events.put(SessionEvent("disconnected", reason=reason, time=time.monotonic()))
        self._ready.finish(error=ConnectionLost(reason, "connect and log in"))
        self._fail_pending(lambda call: ConnectionLost(reason, call.name))

    def _fail_pending(self, error_of: Callable[[Call], BaseException]) -> None:
        # Each call leaves the table once ended: an exception (a signal
        # handler's) between two leaves the rest for the next ending.
        for request_id, call in list(self._pending.items()):
            _end_call(call, error_of(call))
            if self._pending.get(request_id) is call:
                del self._pending[request_id]

    # -------------------------------------------------------------- answers (API thread)

    def _answer(self, request_id: int, record: Any, code: int, text: str) -> bool:
        """Ends the call of the answer's request; False when none waits for it."""
        call = self._pending.pop(request_id, None)
        if call is None:  # a late answer (timed out or cancelled), or none of ours
            self.log.debug("an answer to request %d dropped: no request waits for it", request_id)
            return False
        if code:
            call.finish(error=RequestError(code, text, call.name, request_id))
        elif call.many:
            call.finish([*call.rows, record] if record is not None else list(call.rows))
        else:
            call.finish(record)
        return True

    def _page(self, request_id: int, record: Any, code: int, text: str, last: bool) -> None:
        call = self._pending.get(request_id)
        if call is None:  # a late answer: one line for it, at its last page
            if last:
                self.log.debug("an answer to request %d dropped: no request waits for it", request_id)
            return
        if code:
            self._pending.pop(request_id, None)
            call.finish(error=RequestError(code, text, call.name, request_id))
            return
        if not call.many:
            self._pending.pop(request_id, None)
            call.finish(record)
            return
        if record is not None:
            if call.rows:
                call.rows.append(record)
            else:
                call.rows = [record]
        if last:
            self._pending.pop(request_id, None)
            call.finish(call.rows or [])

    def _expect(self, request_id: int, call: Call) -> None:
        """Records a call under a request id (one the session took itself),
        before its request is handed to the API, which happens only while
        the session is not closed (looked at on the line of the API's call):
        a close's end, which comes after, finds it and ends it."""
        self._pending[request_id] = call

    def next_request_id(self) -> int:
        """A request id never used before by this session (the RuntimeError
        of a parent's session in a forked child, whose ids are the parent's)."""
        if self._parents:
            raise parents_error("next_request_id")
        return self._owner.next_id()  # type: ignore[no-any-return]

    # -------------------------------------------------------------- requests

    def _start_call(self, operation: str, structure: Any, many: bool, name: str = "",
                    call: Call | None = None) -> Call:
        """Sends a request under a new id and returns its call (a new one,
        or `call` sent again, its answer to any of its ids ending it);
        RequestRefused for -1 / -2 (and SessionClosed). The id, the API's
        send and the call's booking are one step of the session's owner:
        the booking comes before anything the front answers, and nothing
        goes out after the close's logout."""
        what = name or operation
        if self._parents:   # a forked child's: its owner is the parent's
            raise parents_error(what)
        if self.closed:
            raise SessionClosed("%s: the session is closed" % what)
        if call is None:
            call = Call(what, 0, many)
        request_id, _ref, code = self._owner.send(
            getattr(self._api, operation), () if structure is None else (structure,),
            self._booked if operation != self.logout_operation else self._booked_logout, call)
        call.request_id = request_id
        if code != 0:
            if code == _SENDS_ENDED:
                raise SessionClosed("%s: the session is closed" % what)
            raise REFUSALS.get(code, RequestRefused)(code, what)
        return call

    def _booked(self, request_id: int, _ref: int, _login: Any, code: int, call: Call) -> None:
        # The owner: a request the API took waits for its answer (a call
        # ended meanwhile, by its waiter's time-out, waits for none).
        if code == 0 and not call.done:
            self._pending[request_id] = call

    def _booked_logout(self, request_id: int, ref: int, login: Any, code: int, call: Call) -> None:
        # The owner: a logout the program asked for; once answered, the
        # session is logged out (close() has no logout left to do).
        self._booked(request_id, ref, login, code, call)
        call.add_done(_owner.Weakly(self._logged_out))

    def _logged_out(self, call: Call) -> None:
        if call.error is None:
            self.logged_in = False

    def _forget_call(self, call: Call) -> None:
        # The owner: a call whose waiter has gone takes no late answer.
        if self._pending.get(call.request_id) is call:
            del self._pending[call.request_id]

    def _owner_caught_up(self) -> None:
        """Waits (at most OWNER_GRACE seconds) until the owner has run what
        was handed to it so far: a request that ends without its answer
        returns once the session is told (its call let go, an order's
        booking made)."""
        # The owner only releases the waiter's token (a release never
        # blocks): it never takes a lock this thread may hold.
        token = new_token()
        if self._owner.hand(wake, token):
            sleep(token, OWNER_GRACE)

    async def _owner_caught_up_async(self) -> None:
        loop = asyncio.get_running_loop()
        future: asyncio.Future[None] = loop.create_future()
        if self._owner.hand(settle_soon, loop, future):
            await wait_on(future, OWNER_GRACE)

    def _try_send(self, operation: str, structure: Any, many: bool, name: str, deadline: float) -> Call | None:
        # The call; None when the order rate holds it and the session waits
        # the rate out (until the deadline).
        try:
            return self._start_call(operation, structure, many, name)
        except RateLimited:
            if not self.wait_rate or time.monotonic() + RATE_RETRY > deadline:
                raise
        return None

    def _send(self, operation: str, structure: Any, many: bool, name: str, deadline: float) -> Call:
        while (call := self._try_send(operation, structure, many, name, deadline)) is None:
            time.sleep(RATE_RETRY)
        return call

    async def _send_async(self, operation: str, structure: Any, many: bool, name: str, deadline: float) -> Call:
        while (call := self._try_send(operation, structure, many, name, deadline)) is None:
            await pause(RATE_RETRY)
        return call

    def _request(self, operation: str, structure: Any, many: bool = False, name: str = "",
                 timeout: float | None = None, sent: Callable[[Call], None] | None = None) -> Any:
        """Sends a request and waits for its answer (blocking); `sent(call)`
        is called once it is sent, before the wait. The caller's door has
        refused a session's own thread already (InsideSession)."""
        refuse_in_running_loop(name or operation)
        timeout = self.timeout if timeout is None else self._timeout_of(timeout, name or operation)
        call = self._send(operation, structure, many, name, time.monotonic() + timeout)
        if sent is not None:
            sent(call)
        try:
            answer = call.wait_outside(timeout)  # (refused at the door)
        except BaseException as error:
            self._owner.hand(self._forget_call, call)
            if isinstance(error, Exception):
                self._owner_caught_up()
            self._log_time_out(call, error, timeout)
            raise
        return answer

    async def _request_async(self, operation: str, structure: Any, many: bool = False, name: str = "",
                             timeout: float | None = None, sent: Callable[[Call], None] | None = None) -> Any:
        """Sends a request and awaits its answer (`sent` as for _request)."""
        _owner.refuse_inside(name or operation)
        timeout = self.timeout if timeout is None else self._timeout_of(timeout, name or operation)
        call = await self._send_async(operation, structure, many, name, time.monotonic() + timeout)
        if sent is not None:
            sent(call)
        try:
            answer = await call.wait_async(timeout)
        except BaseException as error:  # time-out or cancel: a late answer is dropped
            self._owner.hand(self._forget_call, call)
            if isinstance(error, Exception):
                await self._owner_caught_up_async()
            self._log_time_out(call, error, timeout)
            raise
        return answer

    def _wait(self, call: Call, timeout: float | None = None) -> Any:
        """Waits for a call the subclass made itself (blocking)."""
        if self._parents:
            raise parents_error(call.name)
        refuse_in_running_loop(call.name)
        return call.wait(self._timeout_of(timeout, call.name))

    async def _wait_async(self, call: Call, timeout: float | None = None) -> Any:
        """Awaits a call the subclass made itself."""
        if self._parents:
            raise parents_error(call.name)
        return await call.wait_async(self._timeout_of(timeout, call.name))

    def _timeout_of(self, timeout: float | None, what: str) -> float:
        """A request's time-out by the one rule (streams.check_timeout): the
        one given, else the session's; math.inf for no limit. TypeError or
        ValueError naming the request's `timeout` (before anything is sent)."""
        if timeout is None:
            return self.timeout
        return seconds_of(timeout, "%s: timeout" % what)

    def _log_time_out(self, call: Call, error: BaseException, timeout: float) -> None:
        if isinstance(error, TimeoutError) and not call.done:
            self.log.warning("%s (request %d): no answer within %s s", call.name, call.request_id, timeout)

    # -------------------------------------------------------------- closing

    def close(self, timeout: float | None = None) -> None:
        """Logs out (where the module has a logout, waiting at most `timeout`
        seconds for its answer, CLOSE_TIMEOUT by default), then releases the
        API. Safe from any thread, more than once, and at the interpreter's
        exit. The close is handed to the session's own thread in one step:
        an exception (a signal handler's) before it leaves the session open,
        one after it ends the session all the same. Where the caller cannot
        wait (a session's own thread, a thread that runs an event loop) it
        returns at once (`close_async` awaits the end)."""
        wrong = _wrong_timeout(timeout, "close")
        if wrong is not None:
            raise wrong
        limit = CLOSE_TIMEOUT if timeout is None else timeout
        if not self._begin_close(limit) or _owner.inside() or blocking_refused():
            return
        try:
            self._finished.wait(limit + CLOSE_SLACK)
        except TimedOut:
            pass   # the session's own thread ends it

    async def close_async(self, timeout: float | None = None) -> None:
        """The asyncio form of close()."""
        wrong = _wrong_timeout(timeout, "close_async")
        if wrong is not None:
            raise wrong
        limit = CLOSE_TIMEOUT if timeout is None else timeout
        if not self._begin_close(limit) or _owner.inside():
            return
        try:
            await self._finished.wait_async(limit + CLOSE_SLACK)
        except TimedOut:
            pass

    def _begin_close(self, limit: float) -> bool:
        # Hands the close over (one step; the first alone counts): whether
        # the session has an end to wait for. A session that never started
        # (or the parent's, in a forked child) is ended here.
        if self._parents:
            return False
        self._keep()
        begun = self._owner.begin_close(self._closing, limit)
        if begun is None:
            self._drop_secrets()
            self._end_close()
            return False
        return not self._finished.done

    def _closing(self, limit: float) -> None:
        # The owner: the session closed, its logout its last request; the
        # owner stops at the logout's answer, or `limit` seconds on, and the
        # session's own thread ends the session (_own_thread).
        self._drop_secrets()
        stop = self._owner.stop
        call = self._send_logout()
        if call is None or limit <= 0:
            stop()
            return
        call.add_done(lambda _call: stop())
        self._owner.after(limit, stop)

    def _drop_secrets(self) -> None:
        # A closed session logs in no more: its password and the login's
        # other secrets (a dynamic password) are not kept.
        self._password = ""
        for fields in (self._login_fields, self._login_values):
            for member in [member for member in fields if any(secret in member for secret in SECRETS)]:
                fields[member] = ""

    def _send_logout(self) -> Call | None:
        # The last request of the session: nothing goes out after it.
        if self.logout_operation is None or not self.logged_in or self._api is None:
            self._owner.refuse()
            return None
        call = Call("logout")
        try:
            request_id, _ref, code = self._owner.send_last(
                getattr(self._api, self.logout_operation), (self._logout_structure(),), self._booked, call)
        except Exception:
            self._owner.refuse()
            return None
        call.request_id = request_id
        return call if code == 0 else None

    def _logout_structure(self) -> Any:
        logout = self.module.CVeloZephUserLogoutField()
        user = getattr(self.login, "UserID", None) if self.login is not None else None
        logout.UserID = user or self.user
        return logout

    def _keep(self) -> None:
        # From the close on, the session's own threads hold the session
        # (through the callback object), whoever else lets it go: its close's
        # work and its end need it. Let go again at the end (_end_close).
        spi = self._spi
        if spi is None:
            return
        spi._session = _Kept(self)
        if self._done:   # ended meanwhile: nothing more needs it
            spi._session = weakref.ref(self)

    def _end_close(self) -> None:
        # Once: nothing of the owner runs any more (or never ran).
        if self._done:
            return
        self._done = True
        try:
            self._ending()
        finally:
            try:
                self._finished.finish(None)
            finally:
                if self._spi is not None:
                    self._spi._session = weakref.ref(self)

    def __del__(self) -> None:
        # A session the program let go without closing it is closed now,
        # with a ResourceWarning, as an unclosed file is. This may run on any
        # thread, a session's own among them: the close is handed over and
        # never waited for, and the session lives on until its end.
        if self.__dict__.get("_api") is None or self._parents or self._owner.closing or sys.is_finalizing():
            return   # never started, the parent's, or closed already
        text = "unclosed %r" % (self,)
        try:
            self._begin_close(CLOSE_TIMEOUT)
        finally:
            _warn_unclosed(text, self)

    def _ending(self) -> None:
        self._fail_pending(lambda call: SessionClosed("%s: the session was closed" % call.name))
        _end_call(self._ready, SessionClosed("the session was closed"))
        api = self._api
        if api is not None:
            try:
                api.Release()
            except Exception:  # already released (at the exit)
                pass
            self._api = None
        self.logged_in = self.connected = False
        _open_sessions.discard(self)
        self.log.info("closed")
        self.events.put(SessionEvent("closed", time=time.monotonic()))
        streams: list[Stream[Any]] = [self.events, self.other_pushes, *self.streams.values()]
        for stream in streams:
            stream.close()

    def __enter__(self: S) -> S:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self: S) -> S:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close_async()


class _Kept:
    """A strong reference with a weak one's call: what the callback object
    holds of its session from the close on (the session's _keep)."""

    __slots__ = ("session",)

    def __init__(self, session: Session) -> None:
        self.session = session

    def __call__(self) -> Session:
        return self.session


def _own_thread(owner: Any, spi: Any) -> None:
    # The session's own thread: the work handed over and the timers, until
    # the close stops the owner; then the session's end. It reaches the
    # session through the callback object only (weakly while the session
    # is open, strongly from its close on), so that it never keeps alive a
    # session the program has let go.
    owner.serve()
    session = spi._session()
    if session is not None:
        session._end_close()


def _login_unanswered(session_ref: Callable[[], Session | None], call_ref: Callable[[], Call | None],
                      again: bool, connection: int) -> None:
    # The owner's timer for a try of the login: held weakly, it keeps
    # neither the session nor the login's call alive. A call gone has been
    # answered or let go (a waiting call is in the session's table).
    session, call = session_ref(), call_ref()
    if session is not None and call is not None:
        session._login_unanswered(call, again, connection)


def _warn_unclosed(text: str, session: Session) -> None:
    # The ResourceWarning of a session let go unclosed, issued where its
    # finalizer ran; on a session's own thread, on a short
    # thread of its own instead, so that the program's handling of warnings
    # never runs where a session's progress depends on it.
    if not _owner.inside():
        warnings.warn(text, ResourceWarning, source=session)
        return
    try:
        _thread.start_new_thread(_warn_later, (text, session))
    except RuntimeError:   # no thread now (the interpreter is ending)
        pass


def _warn_later(text: str, session: Session) -> None:
    try:
        warnings.warn(text, ResourceWarning, source=session)
    except Exception:   # (warnings made errors: told as a finalizer's exception is)
        sys.excepthook(*sys.exc_info())


def request_class(name: str, module: ModuleType, kinds: _records.RecordKinds,
                  skip: Iterable[str] = ()) -> type[Session]:
    """A Session subclass with the blocking and asyncio method of every
    request operation of the module (but those named in skip); its
    `__operations__` lists them (for the stubs)."""
    namespace: dict[str, Any] = {"module": module, "kinds": kinds}
    operations = [op for op in request_operations(kinds.table) if op.name not in set(skip)]
    for operation in operations:
        blocking, awaitable = request_methods(kinds, operation)
        namespace[operation.method] = blocking
        namespace[operation.method + "_async"] = awaitable
    namespace["__operations__"] = tuple(operations)
    namespace["__module__"] = kinds.namespace
    return type(name, (Session,), namespace)
