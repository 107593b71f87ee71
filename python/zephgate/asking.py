"""The queries a session makes for its own book (zephgate.trader: the
day's orders and trades after each login, the query that settles an insert
without an answer), asked again by the session itself until the query front
answers with rows: never left to the program's next query or the next login.
Any other outcome of a try means "not known yet": no answer, an error answer
(a refusal, as a query front not ready yet after its restart gives), the
API's refusal to send it (NotLoggedIn while the query connection is not up,
the rate).

`Asking` sends each try, waits, asks again, and tells the ask's end
(`ended(rows, error)`), all as the session's owner's work (zephgate.owner):
its timers run the tries that are due and the ends, and what comes (a try's
answer, an answer to a later request, a drop) is told to it there too.
"""
from __future__ import annotations

import time
import weakref
from typing import Any, Callable, Protocol

from .calls import Call
from .errors import ConnectionLost, RequestError, RequestRefused, SessionClosed
from .owner import Weakly

__all__ = ["Ask", "Asking", "Asker", "ASK_SHORTEST", "ASK_LONGEST", "ASK_KEPT"]

# Seconds a query of the session's own waits for its answer before it is
# asked again: the session's timeout (ASK_SHORTEST at least) for the first,
# doubled at each try up to ASK_LONGEST; a try the query front refuses is
# asked again when its wait is over. A try the API refuses to send (the
# query connection not up yet: NotLoggedIn; the rate) is asked again
# ASK_SHORTEST later, doubled at each refusal up to ASK_LONGEST (nothing
# went out: the query connection may be up again at any moment).
ASK_SHORTEST = 0.1
ASK_LONGEST = 4.0
# The tries of an ask kept waiting for their answer: its oldest try still
# waiting (what a query front that answers in order, however late, answers
# first) and its latest ones (what a front that dropped the others answers);
# the answer to a try let go is dropped. A front that refuses or stays silent
# for a day leaves no more than these.
ASK_KEPT = 10



def _let_go(calls: list[Call]) -> int:
    # Which of an ask's kept tries goes when one more went out: a refused
    # one first (nothing more comes for it), else the oldest but one; never
    # the oldest still waiting nor the latest.
    for index in range(len(calls) - 1):
        if calls[index].done:
            return index
    return 1


class Drops(Protocol):
    """What the asking reads of the session's book: its drops so far, and
    the last one's reason."""

    drops: int
    drop_reason: int


class Asker(Protocol):
    """What the asking needs of its session (zephgate.trader's Trader)."""

    timeout: float
    @property
    def closed(self) -> bool: ...
    log: Any

    @property
    def _book(self) -> Drops: ...
    _pending: dict[int, Call]

    _owner: Any

    def _start_call(self, operation: str, structure: Any, many: bool, name: str = "") -> Call: ...

    def next_request_id(self) -> int: ...


class Ask:
    """A query the session makes for its own book: asked again until it is
    answered, or a drop, the close or its end of use ends it."""

    __slots__ = ("name", "operation", "request", "needed", "ended", "drops", "calls", "tries", "mark", "due", "wait",
                 "waited", "retry", "why", "error", "done", "sending", "heard")

    def __init__(self, name: str, operation: str, request: Any, needed: Callable[[], bool] | None,
                 ended: Callable[[Any, BaseException | None], None], drops: int, due: float, wait: float) -> None:
        self.name, self.operation, self.request = name, operation, request
        self.needed, self.ended, self.drops = needed, ended, drops
        self.calls: list[Call] = []    # the calls of its kept tries (ASK_KEPT at most, _let_go), the latest last
        self.tries = 0                 # its tries so far
        self.mark = 0                  # a request id taken once the latest try had gone out
        self.due, self.wait, self.waited = due, wait, 0.0
        self.retry = ASK_SHORTEST      # the wait after the API's next refusal to send it
        self.why = ""                  # why it is asked again
        self.error: BaseException | None = None   # the last refusal (the front's or the API's), if any
        self.done = False
        self.sending = False           # a try is going out
        self.heard = 0                 # the newest request answered meanwhile

    def back_off(self) -> float:
        """After a try that did not go out (the API's
        refusal, or what the try raised): its next try is due `retry`
        seconds from now, and the wait after the next such try doubled, up
        to ASK_LONGEST. Returns that wait."""
        retry = self.retry
        self.due, self.retry = time.monotonic() + retry, min(retry * 2, ASK_LONGEST)
        return retry


class Asking:
    """The queries a Trader makes for its own book (the day's orders and
    trades after each login, the query that settles an insert without an
    answer). Each is asked again, by the session, while the connection is
    up and until it is answered with rows: after the wait of its try (the
    session's timeout for the first, doubled at each try up to
    ASK_LONGEST) when it got no answer or the query front refused it, at
    once when the query front answers a request sent after its latest try
    (the query front answers in order: it dropped that try), and after
    ASK_SHORTEST, doubled up to ASK_LONGEST, when the API refused to send
    it; no new try goes out while the query front answers requests sent
    before its latest (that one's turn has not come). ASK_KEPT of its tries
    stay open, its oldest still waiting and its latest among them, the
    first rows to any of them are the query's (the late answer of a try let
    go is dropped); each try is logged with why it was asked again. A drop, the
    close, or the ask's `needed()` turning False ends it. Everything here is
    the session's owner's work: a timer of the owner's (`_tick`) sends the
    tries that are due and runs what an ask's end calls for (`ended(rows,
    error)`: the rows, or None with the error that ended it, None when it
    was no longer needed)."""

    def __init__(self, session: Asker) -> None:
        # The session weakly (it holds the asking), and what the asks' ends
        # use of it (they run at the session's end too).
        self._session = weakref.ref(session)
        self.log, self.pending = session.log, session._pending
        self.asks: list[Ask] = []
        self.ends: list[tuple[Ask, Any, BaseException | None]] = []
        self.ticking = float("inf")   # when the owner's next tick is set for

    def ask(self, name: str, operation: str, request: Any, ended: Callable[[Any, BaseException | None], None],
            needed: Callable[[], bool] | None = None, delay: float = 0.0) -> Ask:
        """Asks a query, its structure made (its first try `delay` seconds from now)."""
        session = self.session
        if session is None:   # (freed: its end has ended every ask)
            raise SessionClosed("%s: the session was closed" % name)
        ask = Ask(name, operation, request, needed, ended, session._book.drops, time.monotonic() + delay,
                   min(max(session.timeout, ASK_SHORTEST), ASK_LONGEST))
        if delay:
            session.log.debug("%s: to be asked in %g s", name, delay)
        self.asks.append(ask)
        self._tick_at(ask.due)
        return ask

    @property
    def session(self) -> Asker | None:
        """The session (None once freed)."""
        return self._session()

    def _tick_at(self, due: float) -> None:
        # The owner's next tick no later than `due`.
        session = self.session
        if due < self.ticking and session is not None:
            self.ticking = due
            # (held weakly: a pending tick keeps no session alive that the
            # program has let go)
            session._owner.after(max(0.0, due - time.monotonic()), Weakly(self._tick))

    def cancel(self, ask: Ask) -> None:
        """Ends an ask that is no longer needed."""
        self._end(ask, None, None)

    def answered_after(self, request_id: int) -> None:
        """The query front answered `request_id` (API thread): every ask
        whose latest try went out before it and still waits was dropped. A
        request numbered after the try but before its mark may have been
        written along with it: the try is then asked again unless its own
        answer follows within ASK_SHORTEST."""
        for ask in self.asks:
            if ask.sending:   # its try is going out: judged once it is out (_try)
                ask.heard = max(ask.heard, request_id)
            elif ask.calls and not ask.calls[-1].done:
                self._heard(ask, request_id)

    def _heard(self, ask: Ask, request_id: int) -> None:
        # The query front answered request_id while the ask's latest try waits.
        latest = ask.calls[-1].request_id
        if request_id < latest:
            # The front is still answering what came before the latest try:
            # its turn has not come, and a new try would only queue behind
            # it. Held back while answers come (those to the ask's earlier
            # tries come as far apart as they went out: a wait at most).
            if not ask.why:   # (not when it is asked again for a reason already)
                ask.due = max(ask.due, time.monotonic() + 2 * ask.waited)
            return
        if request_id == latest:
            return
        now = time.monotonic()
        due = now if request_id > ask.mark else now + ASK_SHORTEST
        if due < ask.due:
            ask.due, ask.why = due, "the query front answered request %d, sent after request %d, first: it " \
                "dropped that one" % (request_id, latest)
            self._tick_at(due)

    def dropped(self, reason: int) -> None:
        """A drop ends every ask of before it (the next login asks its own)."""
        session = self.session
        if session is None:
            return
        drops = session._book.drops
        for ask in [ask for ask in self.asks if ask.drops != drops]:
            self._end(ask, None, ConnectionLost(reason, ask.name))

    def close(self) -> None:
        """The session closed (its end, once its owner has stopped): every
        ask ends, and what each end calls for is run now."""
        for ask in list(self.asks):
            self._end(ask, None, SessionClosed("%s: the session was closed" % ask.name))
        self._run_ends()

    def _end(self, ask: Ask, rows: Any, error: BaseException | None) -> None:
        if ask.done:
            return
        ask.done = True
        self.asks.remove(ask)
        self.ends.append((ask, rows, error))
        self._tick_at(0.0)
        pending = self.pending
        for call in ask.calls:   # a late answer to another try is dropped
            pending.pop(call.request_id, None)
        # Its tries let go (each holds the ask in its end until answered).
        ask.calls = []

    def _answered(self, ask: Ask, call: Call) -> None:
        # A try's call ended (API thread, or the drop's or the close's). An
        # error answer tells nothing of the book: not known yet, the ask
        # goes on (its latest try, refused, is asked again when its wait is
        # over; a refused earlier one leaves the latest waiting).
        error = call.error
        if isinstance(error, RequestError):
            if ask.done:
                return
            ask.error = error
            if ask.calls and ask.calls[-1] is call:
                ask.why = "the query front refused request %d (error %d %s)" % (
                    call.request_id, error.code, error.text)
            self.log.info("%s: the query front refused request %d (error %d %s): asked again", ask.name,
                                  call.request_id, error.code, error.text)
            return
        self._end(ask, None if error is not None else call.result, error)

    def lacking(self, ask: Ask) -> str:
        """What an ask under way has had so far, in words (for a time-out's message)."""
        error, calls = ask.error, list(ask.calls)   # (read on any thread: each one step)
        if isinstance(error, RequestError):
            return "the query front refused request %d: error %d %s" % (error.request_id, error.code, error.text)
        if isinstance(error, RequestRefused):
            return "the API did not send it: %s" % error
        if calls:
            return "no answer to request%s %s" % ("s" if len(calls) > 1 else "",
                                                 ", ".join(str(call.request_id) for call in calls)) + \
                ("" if len(calls) == ask.tries else " (%d of its %d tries kept)" % (len(calls), ask.tries))
        return "not asked yet"

    def _tick(self) -> None:
        # The owner's timer: the ends, then the tries that are due; the next
        # tick set for the earliest due.
        self.ticking = float("inf")
        self._run_ends()
        now = time.monotonic()
        for ask in [ask for ask in self.asks if ask.due <= now]:
            try:
                self._try(ask)
            except Exception:   # never an ask gone silent: it is tried again
                ask.sending = False
                retry = ask.back_off()
                self.log.exception("%s: its try failed: asked again in %g s", ask.name, retry)
        self._run_ends()
        if self.asks:
            self._tick_at(min(ask.due for ask in self.asks))

    def _run_ends(self) -> None:
        while self.ends:
            ask, rows, error = self.ends.pop(0)
            try:
                # How each ask ended, on the log: a settling that goes
                # silent tells whether its query ended, and how.
                self.log.debug("%s: ended (%s)", ask.name, "rows" if rows is not None else
                               error if error is not None else "no longer needed")
                ask.ended(rows, error)
            except Exception:   # the session's other queries go on whatever one does
                self.log.exception("%s: its end failed", ask.name)

    def _try(self, ask: Ask) -> None:
        session = self.session
        if session is None:
            return
        book = session._book
        if session.closed:
            self._end(ask, None, SessionClosed("%s: the session was closed" % ask.name))
            return
        if book.drops != ask.drops:
            self._end(ask, None, ConnectionLost(book.drop_reason, ask.name))
            return
        if ask.needed is not None and not ask.needed():
            self._end(ask, None, None)
            return
        ask.sending, ask.heard = True, 0
        try:
            try:
                call = session._start_call(ask.operation, ask.request, True, ask.name)
            except BaseException:   # not sent: nothing is going out
                ask.sending = False
                raise
        except SessionClosed as closed:
            self._end(ask, None, closed)
            return
        except RequestRefused as refused:   # the query connection not up yet (NotLoggedIn), or the rate
            retry, ask.error = ask.back_off(), refused
            ask.why = "the API did not send the last try (%s)" % refused
            session.log.info("%s: not sent (%s): asked again in %g s", ask.name, refused, retry)
            return
        mark = session.next_request_id()
        ask.sending = False
        if ask.done:   # ended meanwhile (a drop, the close)
            session._pending.pop(call.request_id, None)
            return
        why = ask.why or ("no answer to request %d within %g s" % (ask.calls[-1].request_id, ask.waited)
                          if ask.calls else "")
        ask.calls.append(call)
        ask.tries += 1
        tries = ask.tries
        if len(ask.calls) > ASK_KEPT:   # one let go: its late answer is dropped
            session._pending.pop(ask.calls.pop(_let_go(ask.calls)).request_id, None)
        ask.mark, ask.why = mark, ""
        ask.due, ask.waited = time.monotonic() + ask.wait, ask.wait
        ask.wait = min(ask.wait * 2, ASK_LONGEST)
        if ask.heard:   # a later request answered while the try went out
            self._heard(ask, ask.heard)
        if tries == 1:
            session.log.info("%s: asked (request %d)%s", ask.name, call.request_id, ": " + why if why else "")
        else:
            session.log.info("%s: asked again (request %d, try %d): %s", ask.name, call.request_id, tries, why)
        call.add_done(lambda done: self._answered(ask, done))
