"""A session's login again: one the front takes and never answers is asked
again after the session's connect_timeout (LOGIN_RETRY_SHORTEST at the
least), on the same connection, each try on the log and among the events,
until an answer comes; the first answer ends the login. However short the
connect_timeout, a front is asked a few times, never in a storm."""
import logging
import time

import pytest

from front.level1 import LOGIN_REQUEST, Level1Front
from front.orderentry import LOGIN_REQUEST as ORDER_LOGIN_REQUEST
from waiting import GUARD, wait_until
from zephgate.client import LOGIN_RETRY_SHORTEST, TimedOut
from zephgate.quotes import Quotes
from zephgate.trader import Trader

TRY = 0.2   # the session's connect_timeout once connected: shorter than a try of the login waits at the least
WAITED = max(TRY, LOGIN_RETRY_SHORTEST)


class DroppingLogins(Level1Front):
    """A front that reads the next `dropped` logins and never answers them."""

    def __init__(self):
        super().__init__()
        self.dropped = 0
        self.received = []   # the connection of each login received
        self.on_message(LOGIN_REQUEST, self._drop_or_answer)

    def _drop_or_answer(self, conn, rec):
        self.received.append(conn.index)
        if self.dropped:
            self.dropped -= 1
            return
        self._on_login(conn, rec)


def events_until_logged_in(md):
    kinds = []
    while not kinds or kinds[-1][0] != "logged_in":
        event = md.events.get(timeout=GUARD)
        kinds.append((event.kind, event.again, type(event.error).__name__ if event.error else None))
    return kinds


def test_a_login_again_never_answered_is_asked_again_until_answered(caplog):
    caplog.set_level(logging.INFO, logger="zephgate")
    with DroppingLogins() as front:
        with Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="user01", connect_timeout=GUARD) as md:
            assert events_until_logged_in(md) == [("connected", False, None), ("logged_in", False, None)]
            md.connect_timeout = TRY
            front.dropped = 2
            front.connection(0).close(reset=True)
            seen = events_until_logged_in(md)
            assert seen[-4:] == [("connected", False, None), ("login_timed_out", True, "TimedOut"),
                                 ("login_timed_out", True, "TimedOut"), ("logged_in", True, None)], seen
            last = front.connections[-1].index
            assert front.received[-3:] == [last] * 3      # three tries on the one connection
            assert md.logged_in
    asked = [r.getMessage() for r in caplog.records if "asked again" in r.getMessage()]
    assert len(asked) == 2 and all("no answer within %s s" % WAITED in line for line in asked), asked


def counting_logins(exchange):
    """The times of the logins the exchange receives (each answered as before)."""
    received = []

    def received_login(conn, rec):
        received.append(time.monotonic())
        exchange._on_login(conn, rec)
    exchange.trading.on_message(ORDER_LOGIN_REQUEST, received_login)
    return received


# Where a tiny connect_timeout meets a login the exchange does not answer:
# the first login (connect raises TimedOut), and a login again after a drop
# (the session stays open, asking until an answer comes).
@pytest.mark.parametrize("road", ["connect", "login again"])
def test_a_tiny_connect_timeout_asks_the_front_a_few_times_not_in_a_storm(exchange, tmp_path, road):
    received = counting_logins(exchange)
    settings = dict(user="user01", password="pw", flow_path=str(tmp_path) + "/")
    if road == "connect":
        exchange.login["answer"] = False
        with pytest.raises(TimedOut):
            Trader.connect(exchange.address, connect_timeout=1e-6, **settings)
        first = 0   # the login may have gone before the close: any that come, come soon
    else:
        trader = Trader.connect(exchange.address, connect_timeout=GUARD, **settings)
        trader.connect_timeout = 1e-6
        exchange.login["answer"] = False
        exchange.trading.connections[0].close(reset=True)
        wait_until(lambda: len(received) >= 2, "the login on the new connection")
        first = 1
    # A window of two shortest waits: a storm sends thousands in it.
    time.sleep(2 * LOGIN_RETRY_SHORTEST)
    asked = len(received) - first
    if road == "login again":
        trader.close(timeout=0)
    assert asked <= 4, asked
