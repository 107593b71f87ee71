"""The owner of a session (zephgate.owner): one thread at a time runs the
work queued for a session, in the order it was queued, whoever queued it
and however much; nothing is left queued with the token free; a send's
booking comes before anything queued after the send; waits refuse on the
owner's threads, a send's step among them; nothing goes out after the last
request; a call's answer that comes as its waiter lays its wake-up down
ends the wait."""
import asyncio
import gc
import threading
import time

import pytest

import waiting
from zephgate.calls import Call
from zephgate.errors import InsideSession
from zephgate.owner import Owner, inside, refuse_inside, start
from zephgate.streams import Stream


@pytest.fixture
def owner():
    made = Owner()
    assert start(made.serve, "test owner")
    yield made
    made.stop()
    waiting.wait_until(lambda: made.ended, "the owner's thread to end")


def settled(owner):
    # (A list, not an Event: the owner's threads take no lock of the program's.)
    done = []
    assert owner.hand(done.append, True)
    waiting.wait_until(lambda: done, "the owner to run what was handed")


def test_work_from_many_threads_runs_once_each_in_each_threads_order_one_at_a_time(owner):
    # Program threads hand over, "API threads" run: every piece runs once,
    # each thread's pieces in the order it gave them, never two at once.
    ran, running = [], [0]

    def piece(who, n):
        running[0] += 1
        assert running[0] == 1
        ran.append((who, n))
        time.sleep(0)   # lets another thread try to come in
        running[0] -= 1

    def handing(who):
        for n in range(2000):
            owner.hand(piece, who, n)

    def running_it(who):
        for n in range(2000):
            owner.run(piece, who, n)
    threads = [threading.Thread(target=handing, args=("hand%d" % i,)) for i in range(3)] + \
        [threading.Thread(target=running_it, args=("run%d" % i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        waiting.join(thread, "a thread handing work over")
    settled(owner)
    assert len(ran) == 5 * 2000 and owner.pending() == (0, 0, False)
    for who in {who for who, _ in ran}:
        assert [n for w, n in ran if w == who] == list(range(2000)), who


def test_a_sends_booking_comes_before_the_work_queued_after_it_and_carries_what_the_api_said(owner):
    seen = []
    owner.set_login((1, 7), 5)

    class Structure:
        OrderRef = 0

    asked = []

    def answering():
        # An API thread: what the front says of a request may come at once.
        for n in range(3):
            waiting.wait_until(lambda: len(asked) > n, "request %d sent" % n)
            owner.run(seen.append, ("answer", asked[n]))
    answers = threading.Thread(target=answering)
    answers.start()

    def api(structure, request_id):
        asked.append(request_id)   # (the send's step takes no lock of the program's: no thread started here)
        time.sleep(0.01)   # the answer's thread has had time to come to the owner
        return 0 if structure.OrderRef != 6 else -2
    requests = [owner.send_order(api, (Structure(),), lambda *booked: seen.append(("booked",) + booked), n)
                for n in range(3)]
    waiting.join(answers, "the answers handed to the owner")
    settled(owner)
    waiting.wait_until(lambda: len(seen) == 6, "the answers")
    assert [(rid, ref, code) for rid, ref, code in requests] == [(1, 5, 0), (2, 6, -2), (3, 7, 0)]
    assert len(seen) == 6
    for request_id, ref, code in requests:
        booked = seen.index(("booked", request_id, ref, (1, 7), code, request_id - 1))
        assert booked < seen.index(("answer", request_id))
    # An API that answers in place, before its send returns: the booking still first.
    in_place = owner.send_order(lambda structure, request_id: owner.run(seen.append, ("answer", request_id)) and 0,
                                (Structure(),), lambda *booked: seen.append(("booked", booked[0])))
    settled(owner)
    assert seen[-2:] == [("booked", in_place[0]), ("answer", in_place[0])]
    owner.set_login(None, 0)   # a drop: no order goes out, its ref not taken
    assert owner.send_order(api, (Structure(),), lambda *booked: None)[1:] == (0, -1)


def test_a_wait_on_the_owners_threads_is_refused_elsewhere_it_is_not(owner):
    found = []

    def look():
        found.append(inside())
        try:
            refuse_inside("a wait")
            found.append("waited")
        except InsideSession:
            found.append("refused")
    owner.hand(look)
    thread = threading.Thread(target=owner.run, args=(look,))
    thread.start()
    waiting.join(thread, "the run")
    settled(owner)
    assert found == [True, "refused", True, "refused"]
    assert not inside()
    refuse_inside("a wait on the program's thread")   # nothing raised


def test_after_the_close_nothing_more_runs_and_a_send_is_refused_but_the_last(owner):
    ran = []
    assert owner.begin_close(ran.append, "closing") is True and owner.begin_close(ran.append, "again") is False
    assert owner.send(lambda request_id: 0, (), lambda *booked: None)[2] == -100   # refused: not called
    rid, _, code = owner.send_last(lambda request_id: 0, (), lambda *booked: ran.append("logout"))
    assert code == 0
    settled(owner)
    assert ran == ["closing", "logout"] and owner.closing
    owner.stop()
    waiting.wait_until(lambda: owner.ended, "the owner's thread to end")
    assert owner.hand(ran.append, "late") is False and owner.run(ran.append, "late") is False
    assert ran == ["closing", "logout"]


def test_timers_run_in_their_order_on_the_owner(owner):
    ran = []
    for delay, name in ((0.06, "c"), (0.02, "a"), (0.04, "b")):
        owner.after(delay, ran.append, name)
    waiting.wait_until(lambda: len(ran) == 3, "the timers")
    assert ran == ["a", "b", "c"]


def test_a_booking_no_api_thread_runs_is_made_by_the_owners_own_thread(owner):
    # The front says nothing: the owner's own thread makes each booking on
    # its own, asleep or not, between timers and after them.
    booked = []
    owner.after(0.05, booked.append, "timer")
    for n in range(3):
        owner.send(lambda request_id: 0, (), lambda *args: booked.append(args[0]))
        waiting.wait_until(lambda: len([b for b in booked if b != "timer"]) == n + 1, "booking %d" % n)
        time.sleep(0.02)   # the owner's thread asleep again
    waiting.wait_until(lambda: "timer" in booked, "the timer")
    assert [b for b in booked if b != "timer"] == [1, 2, 3]


def test_hand_and_wait_hands_the_work_over_then_tells_the_owner_of_a_wait_that_raised(owner):
    seen = []

    def wait(outcome):
        waiting.wait_until(lambda: "work" in seen, "the work, handed before the wait")
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome
    assert owner.hand_and_wait(seen.append, ("work",), wait, (7,), seen.append, "left") == (True, 7)
    stop = KeyboardInterrupt()
    seen.clear()
    with pytest.raises(KeyboardInterrupt) as raised:
        owner.hand_and_wait(seen.append, ("work",), wait, (stop,), lambda *args: seen.append(args), "left")
    assert raised.value is stop
    settled(owner)
    assert seen == ["work", ("left", stop)]
    owner.stop()
    waiting.wait_until(lambda: owner.ended, "the owner's thread to end")
    assert owner.hand_and_wait(seen.append, ("late",), wait, (1,), seen.append) == (False, None)
    assert seen == ["work", ("left", stop)]


class Structure:
    OrderRef = 0


# A wait made where it must be refused: what it is given is only how long a
# wait that is not refused sleeps before the test sees its outcome.
def waits_for_nothing():
    call, stream = Call("query_investor", 9), Stream("records")
    return {"Call.wait": lambda: call.wait(1.0), "Stream.get": lambda: stream.get(1.0)}


def attempt(wait, outcome):
    try:
        wait()
        outcome.append("waited")
    except BaseException as exc:   # (a finalizer's: nothing leaves a __del__)
        outcome.append(exc)


class Finalized:
    """An object in a reference cycle whose finalizer waits: it runs on the
    thread that collects it, wherever that stands."""

    def __init__(self, wait, outcome):
        self.cycle, self.wait, self.outcome = self, wait, outcome

    def __del__(self):
        attempt(self.wait, self.outcome)


@pytest.mark.parametrize("how", ["called", "finalized"])
@pytest.mark.parametrize("door", ["Call.wait", "Stream.get"])
def test_a_wait_made_in_a_sends_step_is_refused(owner, door, how):
    # The API's request function runs inside the send's step (the owner's
    # mutex held): code it runs there, called or collected, may not wait,
    # as every thread of the session would wait with it.
    outcome, wait = [], waits_for_nothing()[door]

    def api(request_id):
        if how == "called":
            attempt(wait, outcome)
        else:
            gc.collect()
        return 0
    enabled = gc.isenabled()
    gc.collect()   # (others' garbage, collected before the test)
    gc.disable()   # the cycle collected in the API's function, not before it
    try:
        if how == "finalized":
            Finalized(wait, outcome)
        request_id, _, code = owner.send(api, (), lambda *booked: outcome.append(("booked", booked[0])))
    finally:
        if enabled:
            gc.enable()
    assert code == 0 and len(outcome) >= 1
    assert isinstance(outcome[0], InsideSession), outcome[0]
    settled(owner)   # the owner goes on: the booking made, nothing held
    assert outcome[1:] == [("booked", request_id)]


class AnsweredAsLaidDown(list):
    """A call's list of wake-ups whose call is answered as a waiter lays
    its wake-up down: after the waiter's first look, before the wake-up is
    there for the answer to find."""

    def __init__(self, call, answer):
        super().__init__()
        self.call, self.answer = call, answer

    def append(self, waiter):
        self.call.finish(self.answer)
        super().append(waiter)


@pytest.mark.parametrize("form", ["blocking", "asyncio"])
def test_an_answer_that_comes_as_the_waiter_lays_its_wake_up_down_ends_the_wait(form):
    # The wait looks again once its wake-up is down: the answer it missed
    # at its first look is not slept through for the whole time-out.
    call = Call("query_investor", 5)
    call._waiters = AnsweredAsLaidDown(call, "answer")
    started = time.monotonic()
    if form == "blocking":
        answer = call.wait(30.0)
    else:
        answer = asyncio.run(call.wait_async(30.0))
    took = time.monotonic() - started
    assert answer == "answer" and call.done
    assert took < 5.0, "the wait slept %.1f s of its 30 s though its answer had come" % took


@pytest.mark.parametrize("where", ["a handed piece", "a timer's piece", "an API thread's run",
                                   "the last request's booking", "a program thread"])
def test_nothing_goes_out_after_the_last_request_whoever_sends_it(owner, where):
    # The close sends the session's last request (the logout): every send
    # after it is refused and the API's function is not called, the sends
    # of the owner's own work (a timer's query, a booking's follow-up) as
    # a program's.
    owner.set_login((1, 7), 5)
    called, codes = [], []

    def api(*args):
        called.append(args)
        return 0

    def sends():
        codes.append(owner.send(api, (), lambda *booked: None)[2])
        codes.append(owner.send_order(api, (Structure(),), lambda *booked: None)[2])

    def logout(request_id):
        called.append("logout")
        return 0

    def logout_booked(*booked):
        if where == "the last request's booking":
            sends()
    assert owner.begin_close(owner.send_last, logout, (), logout_booked) is True
    settled(owner)
    assert owner.sends_ended and called == ["logout"]
    if where == "a handed piece":
        assert owner.hand(sends)
    elif where == "a timer's piece":
        assert owner.after(0.0, sends)
    elif where == "an API thread's run":
        thread = threading.Thread(target=owner.run, args=(sends,))
        thread.start()
        waiting.join(thread, "the API thread's run")
    elif where == "a program thread":
        sends()
    waiting.wait_until(lambda: len(codes) == 2, "the sends after the last request")
    assert codes == [-100, -100] and called == ["logout"]
