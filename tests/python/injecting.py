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
would.

Two line events are no place for a handler, and are neither counted nor
raised at: the normal end of a `with` block, where the interpreter calls the
context manager's `__exit__` and runs no pending handler before that call
(a lock's own `with` lets it go there in C; the trace reports it as the
`with` line again), and a line that begins with an instruction that does
nothing (a `try:`), which no exception handler covers: an exception raised
at either would skip a `with`'s `__exit__` as no signal can."""
from __future__ import annotations

import dis
import os
import sys
from typing import Any, Callable

import zephgate

PACKAGE = os.path.dirname(os.path.abspath(zephgate.__file__)) + os.sep


class Injected(KeyboardInterrupt):
    """The exception a test raises inside the client."""


def _ours(frame: Any) -> bool:
    return frame.f_code.co_filename.startswith(PACKAGE)


_WITH_EXITS: dict[Any, frozenset[int]] = {}
_NOT_RUN = frozenset({"CACHE", "PRECALL", "NOP"})


def _with_exits(code: Any) -> frozenset[int]:
    # The offsets where a `with` block ends normally: its __exit__ called
    # with (None, None, None).
    exits = _WITH_EXITS.get(code)
    if exits is None:
        run = [ins for ins in dis.get_instructions(code) if ins.opname not in _NOT_RUN]
        exits = frozenset(
            run[i].offset for i in range(len(run) - 3)
            if all(ins.opname == "LOAD_CONST" and ins.argval is None for ins in run[i:i + 3])
            and run[i + 3].opname == "CALL" and run[i + 3].arg == 2)
        _WITH_EXITS[code] = exits
    return exits


_NOP = dis.opmap["NOP"]


def _a_line(frame: Any, event: str) -> bool:
    # A line where a handler may run (not a `with` block's normal end, nor a `try:`).
    if event != "line":
        return False
    code, offset = frame.f_code, frame.f_lasti
    return code.co_code[offset] != _NOP and offset not in _with_exits(code)


def lines_reached(call: Callable[[], Any]) -> int:
    """The lines of the client that call() runs on this thread."""
    count = 0

    def local(frame: Any, event: str, arg: Any) -> Any:
        nonlocal count
        if _a_line(frame, event):
            count += 1
        return local

    def tracer(frame: Any, event: str, arg: Any) -> Any:
        return local if _ours(frame) else None

    previous = sys.gettrace()
    sys.settrace(tracer)
    try:
        call()
    finally:
        sys.settrace(previous)
    return count


def raise_at(n: int, call: Callable[[], Any]) -> tuple[str, int, str] | None:
    """Runs call() with Injected raised at the n-th line of the client it
    reaches (1 the first); returns (file, line, function) of that line, or
    None when the call ended before it. Injected is caught here; any other
    exception of the call goes on."""
    count = 0
    where: tuple[str, int, str] | None = None

    def local(frame: Any, event: str, arg: Any) -> Any:
        nonlocal count, where
        if where is None and _a_line(frame, event):
            count += 1
            if count == n:
                code = frame.f_code
                where = (os.path.basename(code.co_filename), frame.f_lineno, code.co_name)
                raise Injected("injected at %s:%d (%s)" % where)
        return local

    def tracer(frame: Any, event: str, arg: Any) -> Any:
        return local if where is None and _ours(frame) else None

    previous = sys.gettrace()
    sys.settrace(tracer)
    try:
        call()
    except Injected:
        pass
    finally:
        sys.settrace(previous)
    return where
