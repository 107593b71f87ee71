"""What the modules do natively with the records they push: a subscription
takes only its own exchange's records, whichever member of the record names
the exchange (the level-1 and level-2 sessions, every kind whose records name
one); and a coded member holding a byte above ASCII, which no code set knows,
reads as its raw code, as the records made in Python read it."""
import signal
import sys

import pytest

import high_codes
import l2feed
from clientforms import Blocking, take
from front import derive, level1, level2
from waiting import GUARD, run_program, wait_until
from zephgate.client import NotLoggedIn
from zephgate.depth import Depth
from zephgate.quotes import ExchangeID, Quotes

CODE = "000001"   # a code that both exchanges list
OWN, OTHER = ExchangeID.SSE, ExchangeID.SZSE


def exchange_kinds(session_class):
    """The subscription kinds of a session whose records name their exchange."""
    members = session_class.kinds.members
    return [kind.name for kind in session_class.subscription_kinds.values()
            if "ExchangeID" in members.get(kind.record, ())]


# kind -> (message, the fields of a record of a code on an exchange); the
# derived kinds come from a derive server.
DERIVED = {
    "rapid_market_data": (derive.RAPID_PUSH, lambda code, exchange: [
        (derive.RAPID_BASE.field_id, derive.RAPID_BASE.pack(SecurityID=code, ExchangeID=exchange))]),
    "funds_flow_market_data": (derive.FUNDS_PUSH, lambda code, exchange: [
        (derive.FUNDS_BASE.field_id, derive.FUNDS_BASE.pack(ExchangeID=exchange, SecurityID=code))]),
}


def level2_push(kind, code, exchange):
    if kind == "market_data":   # a book: the record and its order volumes
        return l2feed.book_fields(exchange, code)
    return [l2feed.pack(kind, ExchangeID=exchange, SecurityID=code)]


def only_own_exchange(subscription, conn, message, push):
    """`subscription` holds CODE on OWN; the front pushes OTHER's record of
    the code first, then OWN's: the subscription's first record is OWN's, and
    it holds no other (it is a queue, so that a record of the other exchange
    is not merely replaced by the newer one of the same code)."""
    for exchange in (OTHER, OWN):
        conn.send(1, message, push(CODE, exchange.value.encode()))
    record = take(subscription)
    assert (record.ExchangeID, record.SecurityID) == (OWN, CODE), "another exchange's record"
    assert subscription.drain() == []


# One session of each level for all the kinds (the level-2 API's connection
# takes a second): (session, the front's connection, the derive server's).
@pytest.fixture(scope="module")
def level2_session():
    with level2.Level2Front() as l2:
        session = Blocking().connect(Depth, "tcp://127.0.0.1:%d" % l2.port, user="user01", timeout=GUARD)
        try:
            yield session, l2.front.wait_connection(timeout=GUARD)
        finally:
            session.close()


@pytest.fixture(scope="module")
def level1_session():
    with level1.Level1Front() as front, derive.DeriveServer() as server:
        session = Blocking().connect(Quotes, "tcp://127.0.0.1:%d" % front.port, user="user01", timeout=GUARD,
                                     derive="tcp://127.0.0.1:%d" % server.port)
        try:
            yield session, front.wait_connection(timeout=GUARD), server.wait_connection(timeout=GUARD)
        finally:
            session.close()


@pytest.mark.parametrize("kind", exchange_kinds(Depth))
def test_a_level2_subscription_takes_only_its_own_exchanges_records(level2_session, kind):
    session, conn = level2_session
    with session.subscribe([CODE], OWN, kind=kind, maxsize=10) as subscription:
        only_own_exchange(subscription, conn, level2.PUSHES[kind],
                          lambda code, exchange: level2_push(kind, code, exchange))


@pytest.mark.parametrize("kind", exchange_kinds(Quotes))
def test_a_level1_subscription_takes_only_its_own_exchanges_records(level1_session, kind):
    session, front_conn, derive_conn = level1_session
    if kind in DERIVED:
        conn = derive_conn
        message, push = DERIVED[kind]
    else:
        conn, message = front_conn, level1.PUSHES[kind]

        def push(code, exchange):
            return level1.security_push(kind, code, exchange)

    def subscribed():   # a derived kind is refused until the derive session has logged in
        try:
            return [session.subscribe([CODE], OWN, kind=kind, maxsize=10)]
        except NotLoggedIn:
            return None
    subscription, = wait_until(subscribed, "a subscription the session takes")
    with subscription:
        only_own_exchange(subscription, conn, message, push)


# ---------------------------------------------------------------- coded members

@pytest.mark.parametrize("module_name", list(high_codes.SESSIONS))
def test_a_coded_member_of_a_byte_above_ascii_reads_as_its_raw_code(module_name):
    status, out, err = run_program([sys.executable, "-X", "faulthandler", high_codes.__file__, module_name],
                                   "the records of %s" % module_name)
    assert status == 0, "the program ended with %s:\n%s" % (
        "signal %s" % signal.Signals(-status).name if status < 0 else "status %d" % status, err[-2000:])
    lines = out.splitlines()
    assert [line for line in lines if line.startswith("wrong: ")] == [] and lines[-1:] == ["done"]
