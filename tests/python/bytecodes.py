"""An exception at each bytecode the program's thread runs in a call of the
client, as a signal handler raises one there: the client's own frames and
the standard library's frames they call (threading's, asyncio's), where a
wait sleeps. A handler's exception is of the program's own classes as often
as not (a SIGTERM handler's `Terminated(Exception)`), which the client's
`except Exception` roads meet, or a KeyboardInterrupt.

`storm(prepare, cut, judge)` runs `prepare()` (the call, made ready: a live
order to cancel) and then the call, first once to count its bytecodes, then
again and again with the exception at the n-th, for n = 1, 2, ... until a
run ends before it reaches n (and n is past the count of the first run: a
run can take a shorter road than the counted one); after each run,
`judge(where)` checks the session. Only the calling thread is traced: the
API's threads and the session's own run as they would. A call of a thousand
bytecodes, each run a round of requests between threads, takes a minute on
a loaded machine: its storm runs as SPREAD tests, each every SPREAD-th
bytecode from a bytecode of its own (`storm(..., first=)`), which the
file's CTest shares run side by side.

Where no handler can run, nothing is raised. The interpreter runs pending
handlers at a function's start, at a jump back, after a call (and inside a
blocking call, which then raises as it returns); an exception raised at a
bytecode between two such places is what a handler raises at the place
before it, unless the two are covered by different handlers of the frame's
exception table: the end of a `with` block before its `__exit__` is called
(a lock's own, in C, lets the lock go there; no handler runs before it), the
first steps of an `except` block, a jump that the table leaves out because
it cannot raise. There the bytecode is skipped: the exception comes at the
next place where the handler is that of the place before (the trace's own
exception at a jump the table leaves out passes every `try` of its frame;
a handler's own, raised at the same jump, is caught on 3.11 and 3.12, and
passes them on 3.13.0, whose compiler leaves such jumps out: a fault of the
interpreter, not of the client).
"""
from __future__ import annotations

import bisect
import dis
import os
import sys
import sysconfig
import threading
from typing import Any, Callable

import zephgate
import zephgate.owner

PACKAGE = os.path.dirname(os.path.abspath(zephgate.__file__)) + os.sep
STDLIB = tuple({os.path.abspath(sysconfig.get_paths()[name]) + os.sep for name in ("stdlib", "platstdlib")})
_OTHERS = (os.sep + "site-packages" + os.sep, os.sep + "dist-packages" + os.sep)


# The tests a path of many runs is spread over (`storm`'s `first`; the
# lines of tests/python/injecting.py's `spread`).
SPREAD = 4


class ProgramError(Exception):
    """A handler's exception of the program's own class."""


class Interrupted(KeyboardInterrupt):
    """The test's Ctrl-C."""


_LOGGING = os.sep + "logging" + os.sep


def traced_file(filename: str) -> bool:
    """The client's files and the standard library's (not what is installed
    beside it, such as pytest), but logging's: a record the client makes on
    the program's thread is emitted there, and an exception in its handling
    is the handler's, which logging reports and ends (handleError), as it
    does for every program."""
    if filename.startswith(PACKAGE):
        return True
    return (filename.startswith(STDLIB) and not any(other in filename for other in _OTHERS)
            and _LOGGING not in filename)


# The callbacks of the standard library's weak sets and dictionaries, run
# where an object dies, wherever that is.
_WEAK_FILES = (os.sep + "weakref.py", os.sep + "_weakrefset.py")


def drops_exceptions(code: Any) -> bool:
    """Whether code is run where no exception comes out, the interpreter
    reporting and dropping it: a weak set's or dictionary's callback, the
    rule checks' own (the collector's phases they follow, their report). A
    handler's exception there cuts nothing short: no place of a wait or a
    put."""
    return code in zephgate.owner.CHECK_CODE or (
        "__init__.<locals>." in code.co_qualname and code.co_filename.endswith(_WEAK_FILES))


def collecting() -> bool:
    """Whether the collector runs on this thread now (the rule checks follow
    its phases): what it runs, a finalizer among it, is no step of the call
    it came in, and its exceptions are dropped too."""
    return threading.get_ident() in zephgate.owner._collecting


def no_collection_now() -> None:
    """Tells the rule checks that the collector does not run on this thread
    now: the caller knows it, about to start a traced run from a test's own
    code. A Ctrl-C of a storm that lands in the checks' phase callback as a
    collection ends cuts that callback short before it takes the thread's
    mark off; the mark would stay until the thread's next collection ends,
    and every step of a run before that would count as the collector's (a
    run with no step traced)."""
    zephgate.owner._collecting.discard(threading.get_ident())


# Bytecodes after which the interpreter runs pending handlers (or which call
# Python code that may raise one): a call, the enter of a `with`.
_CALLS = frozenset(name for name in dis.opname if name.startswith("CALL") or name in (
    "BEFORE_WITH", "BEFORE_ASYNC_WITH"))
_JUMPS_BACK = frozenset(name for name in dis.opname if name.startswith("JUMP_BACKWARD"))


class _Code:
    """What the tracer reads of a code object: each offset's opname and the
    handler that covers it (None: none)."""

    __slots__ = ("names", "starts", "entries")

    def __init__(self, code: Any) -> None:
        raw = code.co_code
        self.names = {offset: dis.opname[raw[offset]] for offset in range(0, len(raw), 2)}
        table = sorted((entry.start, entry.end, entry.target, entry.depth)
                       for entry in dis._parse_exception_table(code))   # type: ignore[attr-defined]
        self.starts = [entry[0] for entry in table]
        self.entries = table

    def handler(self, offset: int) -> Any:
        index = bisect.bisect_right(self.starts, offset) - 1
        if index >= 0:
            start, end, target, depth = self.entries[index]
            if start <= offset < end:
                return target, depth
        return None


_CODES: dict[Any, _Code] = {}


def _code(code: Any) -> _Code:
    found = _CODES.get(code)
    if found is None:
        found = _CODES[code] = _Code(code)
    return found


class _Frame:
    """A frame's run: the handler of the last place a pending handler ran at."""

    __slots__ = ("code", "previous", "place", "called", "within")

    def __init__(self, code: _Code, within: bool) -> None:
        self.code, self.within = code, within
        self.previous = -1      # the offset of the bytecode before, -1 at the frame's start or resumption
        self.place: Any = None  # the handler that covers the last place where a handler runs
        self.called = False     # the bytecode before called a traced frame

    def landing(self, offset: int) -> bool:
        """Whether an exception raised before the bytecode at `offset` is
        one a handler can raise."""
        here = self.code.handler(offset)
        previous, self.previous = self.previous, offset
        called, self.called = self.called, False
        if previous < 0:
            self.place = here
        else:
            name = self.code.names.get(previous, "")
            if called or name in _CALLS:
                self.place = self.code.handler(previous)
            elif name in _JUMPS_BACK:
                self.place = here
        return here == self.place


class Run:
    """One run of a call under the trace: counts the bytecodes where a
    handler's exception can come, and raises `error` at the n-th (0: none)."""

    def __init__(self, n: int = 0, error: type[BaseException] = ProgramError, within: str | None = None) -> None:
        self.n, self.error, self.within = n, error, within
        self.count = 0
        self.where: tuple[str, int, str, str] | None = None
        self.frames: dict[Any, _Frame] = {}

    def tracer(self, frame: Any, event: str, arg: Any) -> Any:
        if (self.where is not None or not traced_file(frame.f_code.co_filename)
                or drops_exceptions(frame.f_code) or collecting()):
            return None
        caller = self.frames.get(frame.f_back)
        if caller is not None:
            caller.called = True
        self.frames[frame] = _Frame(_code(frame.f_code), self._within(frame))
        frame.f_trace = self.local
        frame.f_trace_opcodes = True
        return self.local

    def _within(self, frame: Any) -> bool:
        # Whether the frame runs beneath the client's function `within` (or
        # `within` is None: everywhere).
        if self.within is None:
            return True
        frame = frame.f_back
        while frame is not None:
            code = frame.f_code
            if code.co_name == self.within and code.co_filename.startswith(PACKAGE):
                return True
            frame = frame.f_back
        return False

    def local(self, frame: Any, event: str, arg: Any) -> Any:
        if self.where is not None:
            return None
        if event == "opcode":
            state = self.frames.get(frame)
            if state is not None and state.landing(frame.f_lasti) and state.within:
                self.count += 1
                if self.count == self.n:
                    code = frame.f_code
                    self.where = (os.path.basename(code.co_filename), frame.f_lineno or 0, code.co_name,
                                  state.code.names.get(frame.f_lasti, "?"))
                    self.frames.clear()
                    raise self.error("raised at %s:%d (%s, %s)" % self.where)
        elif event == "return":
            self.frames.pop(frame, None)
        return self.local

    def run(self, call: Callable[[], Any]) -> Any:
        """call() under the trace: what it returned, or the exception it
        raised (the one raised here among them)."""
        previous = sys.gettrace()
        # (3.12 turns the opcode events on at settrace only once a frame has
        # asked for them)
        sys._getframe().f_trace_opcodes = True
        no_collection_now()
        sys.settrace(self.tracer)
        try:
            return call()
        except BaseException as error:   # (the outcome, judged by the caller)
            return error
        finally:
            sys.settrace(previous)
            self.frames.clear()


def storm(prepare: Callable[[], Callable[[], Any]], judge: Callable[[Any, Any], None],
          error: type[BaseException] = ProgramError, within: str | None = None, limit: int = 20000,
          first: int | None = None) -> int:
    """Runs the call that `prepare()` makes with `error` raised at each of
    its bytecodes in turn (see the module's text), then `judge(where,
    outcome)`; where is (file, line, function, opname), or None for a run
    that ended first. `within`: only the bytecodes of the frames beneath a
    function of the client of that name; `first` (1 to SPREAD): only every
    SPREAD-th bytecode from the first-th on, the share of one spread test.
    Returns the number of runs cut."""
    # A first run untraced: what the first call of a process does once (an
    # import, a cache filled) is no road of the call.
    judge(None, _untraced(prepare()))
    counted = Run(within=within)
    judge(None, counted.run(prepare()))
    assert counted.count > 0, "no bytecode of the call was traced"
    step = 1 if first is None else SPREAD
    n, runs = (first or 1), 0
    while True:
        assert n <= limit, "more than %d bytecodes: a call that never ends?" % limit
        run = Run(n, error, within)
        outcome = run.run(prepare())
        judge(run.where, outcome)
        if run.where is None and n > counted.count:
            return runs
        n, runs = n + step, runs + 1


def _untraced(call: Callable[[], Any]) -> Any:
    try:
        return call()
    except BaseException as error:   # (the outcome, judged by the caller)
        return error


class Bringer:
    """A door's helper: what its wait waits for, brought by a thread of the
    test's once the program's thread sleeps (never before: each run takes
    the same road); started before the call, so untraced (the trace follows
    the program's thread alone), and joined by `after()`."""

    bringer: Any = None
    over: Any = None

    def bring_when(self, asleep: Callable[[], Any], bring: Callable[[], Any]) -> None:
        import threading
        import waiting
        over = self.over = threading.Event()

        def run() -> None:
            waiting.wait_until(lambda: asleep() or over.is_set(), "the program's thread asleep")
            if not over.is_set():
                bring()
        self.bringer = threading.Thread(target=run, daemon=True)
        self.bringer.start()

    def after(self) -> None:
        import waiting
        if self.over is not None:
            self.over.set()
        if self.bringer is not None:
            waiting.join(self.bringer, "the thread that brings what the wait waits for")
            self.bringer = None
