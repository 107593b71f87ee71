"""An exception at a line of the client's own code, as a signal handler
raises one (Ctrl-C, `sys.exit` in a SIGTERM handler): the interpreter runs
pending handlers between lines, so any line a call reaches may be the one.

`lines_reached(call)` runs `call()` once and counts the lines of the
package `zephgate` that it runs on the calling thread; `raise_at(n, call)`
runs it again with `Injected` (a KeyboardInterrupt) raised at the n-th such
line and tells where it was raised (None when the call ended first, as a
run can take another road than the counted one). A test runs every n of a
path and checks the session's invariants after each: the whole path, not a
sample. Only the calling thread is traced; the API's threads run as they
would. `raise_at(n, call, then)` raises a second one on the way out of the
first (Ctrl-C pressed twice), at the then-th place after it where the
interpreter runs pending handlers; `error=InjectedError` raises an
Exception instead (a handler's own class, such as a SIGTERM handler's
`Terminated(Exception)`), which the client must not take for what the API
or a repair of its own raised. A path whose run at each line costs much
(a new session, as a close ends the one it cuts short; an order inserted
for a cancel to cancel) runs as SPREAD tests, each every SPREAD-th line from
a line of its own (`spread`): together the whole path, each a few seconds of
processor, which the file's CTest shares run side by side.

A line where no handler can run is left out: a line that runs nothing
(`try:`, which the interpreter may leave outside the `try` it opens), and
the return to a `with` line as its block ends, where the trace sees a line
but the interpreter goes straight on to the context manager's `__exit__` (a
lock's own, in C, lets the lock go there: no pending handler runs before
it). On 3.12 and 3.13 a line seen again at once, as a loop within one line
jumps back (a comprehension), is left out too: the exception a trace
function raises there passes every `try` of its frame (a handler's own,
raised at the same jump, is caught as it should be; and the loop's first
pass is where a run raises it)."""
from __future__ import annotations

import dis
import os
import random
import sys
from typing import Any, Callable

import bytecodes

PACKAGE = bytecodes.PACKAGE
SPREAD = bytecodes.SPREAD


def spread(reached: int, first: int) -> range:
    """The lines of a path of `reached` lines that its test `first` (1 to
    SPREAD) runs: every SPREAD-th from `first` on."""
    return range(first, reached + 1, SPREAD)


def spread_name(first: int, unit: str = "lines") -> str:
    """The name of the test `first` of a spread path: the lines (or the
    bytecodes of a storm) it runs."""
    return "%s %d, %d, ..." % (unit, first, first + SPREAD)


class Injected(KeyboardInterrupt):
    """The exception a test raises inside the client."""


class InjectedError(Exception):
    """The exception a test raises inside the client as a handler's own
    class of Exception."""


def _ours(frame: Any) -> bool:
    return (frame.f_code.co_filename.startswith(PACKAGE) and not bytecodes.drops_exceptions(frame.f_code)
            and not bytecodes.collecting())


_QUIET: dict[Any, frozenset[int]] = {}


def _quiet(code: Any) -> frozenset[int]:
    """The offsets of the lines where no handler can run: a line that runs
    nothing (a NOP), the normal end of a `with` block, which calls
    `__exit__(None, None, None)`: three None loaded (after the value a
    `return` in the block keeps, moved under them), then the call; and its
    end by an exception, which calls `__exit__` with it at once."""
    found = _QUIET.get(code)
    if found is None:
        steps = list(dis.get_instructions(code))
        quiet = set()
        for index, step in enumerate(steps):
            start = index   # past the swaps that put a `return`'s value under them (one, or two from 3.14)
            while start < len(steps) and steps[start].opname in ("SWAP", "NOP"):
                start += 1
            ending = steps[start:start + 3]
            if step.opname == "NOP" or (len(ending) == 3 and all(
                    later.opname == "LOAD_CONST" and later.argval is None for later in ending)):
                quiet.add(step.offset)
            elif step.opname == "PUSH_EXC_INFO" and index + 1 < len(steps) and \
                    steps[index + 1].opname == "WITH_EXCEPT_START":
                quiet.add(step.offset)   # a `with` left by an exception: its `__exit__` called at once
        found = _QUIET[code] = frozenset(quiet)
    return found


# Where a trace function's exception at a line that jumps back to itself
# leaves its frame past every `try`.
_LOOP_LINES_PASS_TRY = sys.version_info[:2] in ((3, 12), (3, 13))


class _Lines:
    """A frame's line events: each call tells whether a handler's exception
    can be raised at this one (a line, but not one where no handler runs)."""

    def __init__(self) -> None:
        self.line = -1

    def landing(self, frame: Any, event: str) -> bool:
        if event != "line":
            return False
        line, self.line = self.line, frame.f_lineno
        if _LOOP_LINES_PASS_TRY and line == frame.f_lineno:
            return False
        return frame.f_lasti not in _quiet(frame.f_code)


def _traced(local: Callable[[_Lines, Any, str], bool]) -> Callable[[Any, str, Any], Any]:
    """A global trace function: each frame of the client gets a local one
    that calls local(its lines, frame, event) and goes on while it is true."""

    def tracer(frame: Any, event: str, arg: Any) -> Any:
        if not _ours(frame):
            return None
        lines = _Lines()

        def traced(frame: Any, event: str, arg: Any) -> Any:
            return traced if local(lines, frame, event) else None
        return traced
    return tracer


def lines_reached(call: Callable[[], Any]) -> int:
    """The lines of the client that call() runs on this thread."""
    count = 0

    def local(lines: _Lines, frame: Any, event: str) -> bool:
        nonlocal count
        if lines.landing(frame, event):
            count += 1
        return True

    tracer = _traced(local)

    previous = sys.gettrace()
    bytecodes.no_collection_now()
    sys.settrace(tracer)
    try:
        call()
    finally:
        sys.settrace(previous)
    return count


def every_line(prepare: Callable[[], Callable[[], Any]], judge: Callable[[str], Any],
               again: random.Random | None = None, first: int | None = None) -> int:
    """Runs a path once untouched, then with Injected at each line it
    reaches, and judge(where) after each run ("nowhere" after the untouched
    one): `prepare()` makes what one run needs and returns the call.
    `again`: a second exception, at a place drawn from it among the next 60
    where a handler runs (Ctrl-C pressed twice); `first`: the lines of the
    spread test `first` alone. Returns the lines reached."""
    lines = lines_reached(prepare())
    judge("nowhere")
    assert lines > 0, "the path reached no line of the client"
    runs = range(1, lines + 1) if first is None else spread(lines, first)
    for n in range(1, lines + 1):
        then = again.randint(1, 60) if again else 0   # drawn at every line: the same whichever test runs it
        if n not in runs:
            continue
        where = raise_at(n, prepare(), then)
        judge("%s%s" % (where, " and again %d places after" % then if then else ""))
    return lines


def raise_at(n: int, call: Callable[[], Any], then: int = 0,
             error: type[BaseException] = Injected) -> tuple[str, int, str] | None:
    """Runs call() with Injected raised at the n-th line of the client it
    reaches (1 the first), and with `then`, once more at the then-th place
    after it where a signal handler runs (a second Ctrl-C on the way out of
    the first: see `run_at`); returns (file, line, function) of the first,
    or None when the call ended before it. Injected (or `error`) is caught
    here; any other exception of the call goes on."""
    def handler(where: tuple[str, int, str]) -> None:
        raise error("injected at %s:%d (%s)" % where)
    return run_at(n, call, handler, then, error)


def run_at(n: int, call: Callable[[], Any], handler: Callable[[tuple[str, int, str]], Any],
           then: int = 0, error: type[BaseException] = Injected) -> tuple[str, int, str] | None:
    """Runs call() with handler(where) run at the n-th line of the client it
    reaches, as a signal handler runs there (what it raises, the call gets);
    returns where, or None when the call ended before it. Injected is caught
    here; any other exception of the call goes on.

    With `then`, Injected (or `error`) is raised again at the then-th place after it
    where the interpreter runs pending handlers: the start of a function
    of the client, and the return of a call of a C function from its code.
    (The trace function stops at its first exception, as the interpreter
    drops it there: the second is raised by a profile function.)"""
    count = 0
    where: tuple[str, int, str] | None = None
    later = 0

    def second(frame: Any, event: str, arg: Any) -> None:
        nonlocal later
        if event in ("call", "c_return") and _ours(frame):
            later += 1
            if later == then:
                sys.setprofile(None)
                code = frame.f_code
                # (f_lineno is None where an instruction has no line)
                raise error("injected again at %s:%s (%s)" % (
                    os.path.basename(code.co_filename), frame.f_lineno, code.co_name))

    def local(lines: _Lines, frame: Any, event: str) -> bool:
        nonlocal count, where
        if where is None and lines.landing(frame, event):
            count += 1
            if count == n:
                code = frame.f_code
                where = (os.path.basename(code.co_filename), frame.f_lineno, code.co_name)
                if then:
                    sys.setprofile(second)
                handler(where)
        return where is None

    traced = _traced(local)

    def tracer(frame: Any, event: str, arg: Any) -> Any:
        return traced(frame, event, arg) if where is None else None

    previous = sys.gettrace()
    bytecodes.no_collection_now()
    sys.settrace(tracer)
    try:
        call()
    except (Injected, error):
        pass
    finally:
        sys.settrace(previous)
        sys.setprofile(None)
    return where
