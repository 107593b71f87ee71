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
would."""
from __future__ import annotations

import os
import sys
from typing import Any, Callable

import zephgate

PACKAGE = os.path.dirname(os.path.abspath(zephgate.__file__)) + os.sep


class Injected(KeyboardInterrupt):
    """The exception a test raises inside the client."""


def _ours(frame: Any) -> bool:
    return frame.f_code.co_filename.startswith(PACKAGE)


def lines_reached(call: Callable[[], Any]) -> int:
    """The lines of the client that call() runs on this thread."""
    count = 0

    def local(frame: Any, event: str, arg: Any) -> Any:
        nonlocal count
        if event == "line":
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
        if event == "line" and where is None:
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
