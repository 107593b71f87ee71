"""A session's login: one the front takes and never answers is asked again
after the session's timeout, on the same connection, at the first connect and
after a reconnection alike, each try on the log and among the events, until
an answer comes; the first answer ends the login."""
import logging

import pytest

from front.level1 import LOGIN_REQUEST, Level1Front
from waiting import GUARD, wait_until
from zephgate.quotes import Quotes

TRY = 0.2   # the session's timeout: how long a try of the login waits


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


@pytest.mark.parametrize("when", ["connect", "after a drop"])
def test_a_login_never_answered_is_asked_again_until_answered(when, caplog):
    caplog.set_level(logging.INFO, logger="zephgate")
    with DroppingLogins() as front:
        front.dropped = 2 if when == "connect" else 0
        with Quotes.connect("tcp://127.0.0.1:%d" % front.port, user="user01", timeout=TRY,
                            connect_timeout=GUARD) as md:
            if when == "after a drop":
                assert events_until_logged_in(md) == [("connected", False, None), ("logged_in", False, None)]
                front.dropped = 2
                front.connection(0).close(reset=True)
            again = when != "connect"
            seen = events_until_logged_in(md)
            assert seen[-4:] == [("connected", False, None), ("login_timed_out", again, "TimedOut"),
                                 ("login_timed_out", again, "TimedOut"), ("logged_in", again, None)], seen
            last = front.connections[-1].index
            assert front.received[-3:] == [last] * 3      # three tries on the one connection
            assert md.logged_in
    asked = [r.getMessage() for r in caplog.records if "asked again" in r.getMessage()]
    assert len(asked) == 2 and all("no answer within %s s" % TRY in line for line in asked), asked
