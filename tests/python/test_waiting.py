"""The bounded waits of the Python tests themselves (waiting.py): a wait on a
piece of work that stands still gives up within its guard and says where the
work stood, instead of hanging its test until pytest's time-out."""
import itertools
import queue
import threading
import types

import waiting
from waiting import GaveUp


def test_join_progressing_gives_up_on_a_stalled_thread_saying_how_far_it_came():
    steps, go_on = [], threading.Event()

    def work():
        steps.extend(range(3))
        go_on.wait(2 * waiting.GUARD)       # stalls until the test lets it end

    worker = threading.Thread(target=work, daemon=True)
    worker.start()
    # The join runs on a thread of its own, so that a join that never gives up
    # fails here, bounded, instead of hanging this test.
    outcome = queue.Queue()

    def joining():
        try:
            waiting.join_progressing([worker], lambda: len(steps), "the worker's steps", guard=0.3)
            outcome.put(None)
        except GaveUp as exc:
            outcome.put(exc)

    joiner = threading.Thread(target=joining, daemon=True)
    joiner.start()
    try:
        gave_up = waiting.get(outcome, "join_progressing to give up on the stalled worker")
        assert worker.is_alive(), "join_progressing returned only once the worker had ended"
    finally:
        go_on.set()
        waiting.join(worker, "the worker to end")
        waiting.join(joiner, "join_progressing to return")
    assert isinstance(gave_up, GaveUp), "join_progressing returned without giving up"
    assert "without progress: the worker's steps stood at 3" in str(gave_up)


def test_join_progressing_waits_as_long_as_the_work_moves_on(monkeypatch):
    # On a clock of the test's own, each look at the work takes 0.3 s and
    # every other look finds a new step: each look that finds none comes
    # within the guard (0.5 s) of the last step, however slowly the machine
    # runs the looks. The work ends at the twentieth look, twelve guards on.
    clock, looks, done = itertools.count(0, 0.3), itertools.count(), threading.Event()

    def progress():
        look = next(looks)
        if look == 20:
            done.set()
        return look // 2

    worker = threading.Thread(target=done.wait, args=(waiting.GUARD,), daemon=True)
    worker.start()
    monkeypatch.setattr(waiting, "time", types.SimpleNamespace(monotonic=lambda: next(clock)))
    waiting.join_progressing([worker], progress, "the worker's steps", guard=0.5)
    assert done.is_set() and not worker.is_alive()
