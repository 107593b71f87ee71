"""Bounded waits of the Python tests. A test waits for something it can
observe (a callback recorded, a counter reaching a value, a front's answer),
never for a length of time. The one deadline, GUARD, is no measurement: it
only ends a test whose awaited event never comes, and is long enough for a
two-core machine under full load (30 s, times VELO_TEST_WAIT_SCALE when that
is set: the sanitizer trees' tests run with their time-out factor there). A
wait that gives up names what it waited for. A long piece of work
(a count of records, cycles or messages) has no deadline of its own: its
guard runs from its last step (join_progressing, run_program)."""
import os
import queue
import subprocess
import threading
import time

GUARD = 30 * (float(os.environ.get("VELO_TEST_WAIT_SCALE") or 1) or 1)
# A session's wait for a login's answer once connected (its connect_timeout)
# where a test waits for that login by the guard: a login lost on its way is
# asked again well within the wait for it.
LOGIN_RETRY = GUARD / 4


class GaveUp(AssertionError):
    pass


def gave_up(what, guard=GUARD):
    return GaveUp(f"gave up after {guard:g} s waiting for: {what}")


def wait_until(condition, what, guard=GUARD):
    """Polls condition() every millisecond until it is true (returned), or
    fails naming `what` once the guard runs out."""
    deadline = time.monotonic() + guard
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise gave_up(what, guard)
        time.sleep(0.001)


def within(condition, seconds):
    """Polls condition() every millisecond for at most `seconds`: its value
    once true, else its last (false). For a wait whose length is what a test
    asserts: the test says how long it waited, and for what."""
    deadline = time.monotonic() + seconds
    while True:
        result = condition()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(0.001)


def get(q, what, guard=GUARD):
    """The next item of a queue.Queue, or a failure naming `what`."""
    try:
        return q.get(timeout=guard)
    except queue.Empty:
        raise gave_up(what, guard) from None


def wait_event(event, what, guard=GUARD):
    """Waits for a threading.Event to be set."""
    if not event.wait(guard):
        raise gave_up(what, guard)


def join(thread, what, guard=GUARD):
    """Joins a thread, or fails naming `what` while it is still running."""
    thread.join(guard)
    if thread.is_alive():
        raise gave_up(what, guard)


def join_progressing(threads, progress, what, guard=GUARD):
    """Joins the threads of a long piece of work whose progress() counts the
    steps done: fails, saying how far it came, only once progress() has not
    moved for the guard's time while a thread still runs."""
    reached, moved = progress(), time.monotonic()
    for thread in threads:
        while thread.is_alive():
            thread.join(0.05)
            now = progress()
            if now != reached:
                reached, moved = now, time.monotonic()
            elif time.monotonic() - moved > guard:
                raise GaveUp(f"gave up after {guard:g} s without progress: {what} stood at {reached}")


def run_program(args, what, guard=GUARD, **popen):
    """Runs a program to its end; returns its exit status, output and error
    output (text). A program that writes a line for each of its steps is a
    piece of work like any other: it is ended, and the test fails saying
    where it stood, only once it has written nothing for the guard's time."""
    program = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)
    out, err = [], []
    readers = [threading.Thread(target=lambda stream=stream, lines=lines: lines.extend(stream), daemon=True)
               for stream, lines in ((program.stdout, out), (program.stderr, err))]
    for reader in readers:
        reader.start()
    try:
        join_progressing(readers, lambda: len(out) + len(err), f"the lines written by {what}", guard)
        program.wait(guard)
    except (GaveUp, subprocess.TimeoutExpired):
        program.kill()
        program.wait()
        raise GaveUp(f"{what} stood still for {guard:g} s after: {''.join(out[-3:] + err[-3:])!r}") from None
    return program.returncode, "".join(out), "".join(err)
