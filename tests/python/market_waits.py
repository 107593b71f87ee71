"""The waits of a market session (Quotes, Depth) that
tests/python/test_client_market_interrupts.py cuts at each bytecode
(tests/python/bytecodes.py): each door makes its call ready (`prepare`)
and judges the session after a run (`judge`): the next call, from another
thread, is answered, the owner runs what is handed to it, and the codes the
front holds are the session's, whatever the cut request did (a subscription
asked before the cut is made whole, one cut before it asks nothing)."""
import threading

import waiting
from bytecodes import Bringer
import zephgate.waits
from front.level1 import MARKET_DATA_PUSH, market_data_push

CODES = ["600000", "600001"]
PROBE = "600009"


class Door(Bringer):
    """A call of a market session; `market` is the test file's Market."""

    within = None   # the client's function whose wait alone is cut (None: the whole call)

    def __init__(self, market, md):
        self.market, self.md = market, md
        self.returned = []          # what the calls returned: subscriptions, streams

    def call(self, function, *args):
        return lambda: self.returned.append(function(*args))

    def let_go(self):
        """Nothing subscribed at either end."""
        self.md.unsubscribe(CODES, "1")
        waiting.wait_until(lambda: not self.market.held() and not self.md.subscribed,
                           "the front and the session holding nothing")

    def judge(self, where, outcome, error):
        self.after()
        if where is None:
            assert not isinstance(outcome, BaseException), outcome
        else:
            assert isinstance(outcome, error), "cut at %s, the call ended with %r" % (where, outcome)
        md = self.md
        token = zephgate.waits.new_token()
        assert md._owner.hand(zephgate.waits.wake, token) and zephgate.waits.sleep(token, waiting.GUARD), \
            "after a cut at %s the owner did not run a wake handed to it" % (where,)
        probe = in_thread(md.subscribe, [PROBE], "1")   # the next call: after every request sent before it
        in_thread(probe.unsubscribe)
        front = self.market.held()
        session = {(exchange, code) for (_, exchange), codes in md.subscribed.items() for code in codes}
        opened = {(made.exchange, code) for made in self.returned if hasattr(made, "codes") and not made.closed
                  for code in made.codes}
        assert front == session and opened <= session, \
            "after a cut at %s: the front holds %s, the session %s, the subscriptions returned %s" % (
                where, sorted(front), sorted(session), sorted(opened))


def in_thread(function, *args):
    """function(*args) on another thread, bounded: what it returned."""
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(function(*args)), daemon=True)
    thread.start()
    waiting.join(thread, "%s from another thread (a lock left held?)" % getattr(function, "__name__", function))
    return outcome[0]


class NewStream(Door):
    # md.stream() waits for the owner to take the stream in.
    def prepare(self):
        return self.call(self.md.stream)


class InsideNewStream(NewStream):
    within = "_owner_caught_up"


class Subscribe(Door):
    def prepare(self):
        self.let_go()
        return self.call(self.md.subscribe, CODES, "1")


class Unsubscribe(Door):
    def prepare(self):
        subscription = self.md.subscribe(CODES, "1")
        self.returned.append(subscription)
        return subscription.unsubscribe


class Get(Door):
    # A quote comes once the program sleeps on its subscription's stream.
    def prepare(self):
        if not self.returned:
            self.returned.append(self.md.subscribe(CODES, "1"))
        subscription = self.returned[0]
        subscription.drain()
        connection = self.market.connections()[-1]
        self.bring_when(lambda: subscription.sleeping,
                        lambda: connection.send(1, MARKET_DATA_PUSH, market_data_push(CODES[0], 10.5)))
        return lambda: subscription.get(waiting.GUARD)
