"""A session's login again: one the front takes and never answers is asked
again after the session's connect_timeout, on the same connection, each try on
the log and among the events, until an answer comes; the first answer ends
the login."""
import logging

from front.level1 import LOGIN_REQUEST, Level1Front
from waiting import GUARD, wait_until
from zephgate.quotes import Quotes

TRY = 0.2   # the session's connect_timeout once connected: how long a try of the login waits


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
    assert len(asked) == 2 and all("no answer within %s s" % TRY in line for line in asked), asked
