"""The client's checks of what a market session sends (zephgate.checks): a
subscription's or unsubscription's codes and exchange, at level 1 and level
2, in both forms, each wrong value refused before anything reaches the
front, as the front's own record of what it received shows. (The order-entry
session's are in test_client_trader.py.)"""
import pytest

from clientforms import form  # noqa: F401  (the fixture)
from front import level2
from front.level1 import LOGIN_REQUEST, Level1Front
from waiting import GUARD
from zephgate.depth import Depth, ExchangeID as DepthExchangeID
from zephgate.quotes import ExchangeID, MDSecurityStat, Quotes

NOT_ASCII = "\u6d66\u53d1"
SUBSCRIBE_L1 = 0x3000
SUBSCRIBE_L2 = level2.LIST_REQUESTS[0]


def mistakes(exchange_codes, other_set):
    """(method, codes, exchange, kind, what it raises, words of its message)."""
    return [
        ("subscribe_market_data", ["6" * 31], exchange_codes.SSE, None, ValueError, "at most 30 bytes"),
        ("subscribe_market_data", [NOT_ASCII], exchange_codes.SSE, None, ValueError, "ASCII"),
        ("subscribe_market_data", ["600000", None], exchange_codes.SSE, None, TypeError, "codes (SecurityID)"),
        ("subscribe_market_data", None, exchange_codes.SSE, None, TypeError, "codes"),
        # A code with a space anywhere, or given as bytes, is no code (never trimmed or decoded).
        ("subscribe_market_data", ["600 000"], exchange_codes.SSE, None, ValueError, "codes (SecurityID)"),
        ("subscribe_market_data", [" 600000"], exchange_codes.SSE, None, ValueError, "no spaces"),
        ("subscribe_market_data", ["600000\t"], exchange_codes.SSE, None, ValueError, "no spaces"),
        ("subscribe_market_data", [b"600000"], exchange_codes.SSE, None, TypeError, "codes (SecurityID)"),
        ("subscribe_market_data", b"600000", exchange_codes.SSE, None, TypeError, "takes a str, not bytes"),
        ("unsubscribe_market_data", ["600 000"], exchange_codes.SSE, None, ValueError, "no spaces"),
        # No exchange: never sent as none.
        ("subscribe_market_data", ["600000"], None, None, TypeError, "exchange is required"),
        ("subscribe", ["600000"], None, "security_status" if exchange_codes is ExchangeID else "transaction",
         TypeError, "exchange is required"),
        ("unsubscribe", ["600000"], None, "market_data", TypeError, "exchange is required"),
        ("subscribe_market_data", ["600000"], other_set, None, TypeError, "exchange"),
        ("subscribe_market_data", ["600000"], "9", None, ValueError, "exchange"),
        ("subscribe", ["600000"], other_set, "market_data", TypeError, "exchange"),
        ("unsubscribe_market_data", ["6" * 31], exchange_codes.SSE, None, ValueError, "unsubscribe market_data"),
    ]


def refuse_all(form, session, rows):
    for method, codes, exchange, kind, error, words in rows:
        keywords = {"kind": kind} if kind else {}
        with pytest.raises(error) as raised:
            form.do(session, method, codes, exchange, **keywords)
        assert words in str(raised.value) and "char [" not in str(raised.value), raised.value


def test_level1_subscriptions_refuse_wrong_codes_and_exchanges(form):
    with Level1Front() as front:
        md = form.connect(Quotes, "tcp://127.0.0.1:%d" % front.port, user="user01", password="pw")
        try:
            conn = front.wait_connection(timeout=GUARD)
            refuse_all(form, md, mistakes(ExchangeID, list(MDSecurityStat)[0]))   # a member of another set
            form.do(md, "subscribe_market_data", ["600000"], ExchangeID.SSE)   # what follows them
            assert [p.message_id for p in conn.select()] == [LOGIN_REQUEST, SUBSCRIBE_L1]
        finally:
            form.close(md)


def test_level2_subscriptions_refuse_wrong_codes_and_exchanges(form):
    with level2.Level2Front() as l2:
        depth = form.connect(Depth, "tcp://127.0.0.1:%d" % l2.port, user="user01", password="pw")
        try:
            conn = l2.front.wait_connection(timeout=GUARD)
            refuse_all(form, depth, mistakes(DepthExchangeID, ExchangeID.BSE))   # level 1's Beijing: no code here
            form.do(depth, "subscribe_market_data", ["600000"], DepthExchangeID.SSE)
            assert [p.message_id for p in conn.select()][1:] == [SUBSCRIBE_L2]
        finally:
            form.close(depth)
