"""The client's checks of what a session sends (zephgate.checks): a
subscription's or unsubscription's codes and exchange, at level 1 and level
2; an order's and a transfer's values through every door (the limit order,
the generated requests with keywords, a structure the program built, and
one that another thread changes as it is sent: the request's own copy is
what is checked and sent); the settings of the three sessions. Each wrong value is refused before anything
reaches the front, as the front's own record of what it received shows.
(More of the order-entry session's are in test_client_trader.py.)"""
import contextlib
import enum
import gc
import math
from decimal import Decimal
from fractions import Fraction
import os
import subprocess
import sys
import threading
import time

import ordergate
import pytest
try:
    import numpy
except ImportError:   # numpy's cases are left out (and its own test: conftest.py)
    numpy = None

import clientforms
from clientforms import form  # noqa: F401  (the fixture)
from front import level2
from front.level1 import LOGIN_REQUEST, Level1Front
from waiting import GUARD
from front.exchange import INPUT_ORDER, INPUT_ORDER_ACTION, ORDER_ACTION, ORDER_INSERT, QRY_POSITION, QUERY
from zephgate.checks import checks_of
from zephgate.client import ClientError, TimedOut
from zephgate.errors import FlowPathNotFound, FlowPathNotWritable, RequestError
from zephgate.depth import Depth, ExchangeID as DepthExchangeID
from zephgate.depthgate_types import KINDS as DEPTH_KINDS
from zephgate.quotegate_types import KINDS as QUOTE_KINDS
from zephgate.quotes import ExchangeID as QuoteExchangeID, MDSecurityStat, Quotes
from zephgate.ordergate_types import KINDS as ORDER_KINDS
from zephgate.trader import (ActionFlag, Direction, ExchangeID, OrderConnectionLost, OrderPriceType,
                             OrderRejected, OrderStatus, OrderTimeout, TimeCondition, Trader, VolumeCondition)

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
        ("subscribe_market_data", [" 600000"], exchange_codes.SSE, None, ValueError, "without spaces"),
        ("subscribe_market_data", ["600000\t"], exchange_codes.SSE, None, ValueError, "without spaces"),
        ("subscribe_market_data", [b"600000"], exchange_codes.SSE, None, TypeError, "codes (SecurityID)"),
        ("subscribe_market_data", b"600000", exchange_codes.SSE, None, TypeError, "takes a str, not bytes"),
        ("unsubscribe_market_data", ["600 000"], exchange_codes.SSE, None, ValueError, "without spaces"),
        # No exchange: never sent as none.
        ("subscribe_market_data", ["600000"], None, None, TypeError, "exchange is required"),
        ("subscribe", ["600000"], None, "security_status" if exchange_codes is QuoteExchangeID else "transaction",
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
            refuse_all(form, md, mistakes(QuoteExchangeID, list(MDSecurityStat)[0]))   # a member of another set
            form.do(md, "subscribe_market_data", ["600000"], QuoteExchangeID.SSE)   # what follows them
            assert [p.message_id for p in conn.select()] == [LOGIN_REQUEST, SUBSCRIBE_L1]
        finally:
            form.close(md)


def test_level2_subscriptions_refuse_wrong_codes_and_exchanges(form):
    with level2.Level2Front() as l2:
        depth = form.connect(Depth, "tcp://127.0.0.1:%d" % l2.port, user="user01", password="pw")
        try:
            conn = l2.front.wait_connection(timeout=GUARD)
            refuse_all(form, depth, mistakes(DepthExchangeID, QuoteExchangeID.BSE))   # level 1's Beijing: no code here
            form.do(depth, "subscribe_market_data", ["600000"], DepthExchangeID.SSE)
            assert [p.message_id for p in conn.select()][1:] == [SUBSCRIBE_L2]
        finally:
            form.close(depth)


# ------------------------------------------------------------ order entry: every door

def trading_data(exchange):
    """The data messages the trading front received, in order (its own record)."""
    return [p.message_id for conn in exchange.trading.connections for p in conn.select()]


def inserts_received(exchange):
    return [INPUT_ORDER.unpack(p.field(INPUT_ORDER.field_id))
            for conn in exchange.trading.connections for p in conn.select(message_id=ORDER_INSERT)]


@pytest.fixture
def trader(form, exchange, tmp_path):
    session = form.connect(Trader, exchange.address, user="user01", password="pw", flow_path=str(tmp_path))
    yield session
    session.close()


ORDER = {"ExchangeID": ExchangeID.SSE, "InvestorID": "user01", "SecurityID": "600000", "Direction": Direction.Buy,
         "OrderPriceType": OrderPriceType.LimitPrice, "TimeCondition": TimeCondition.GFD,
         "VolumeCondition": VolumeCondition.AV, "LimitPrice": 10.5, "VolumeTotalOriginal": 100}


def built_order(*, raw=False, **changed):
    """An order structure as a program builds it: a valid one, then each
    change set; raw: its coded members set as their wire codes ("0", not
    Direction.Buy), which its bytes tell, so the module's checker alone
    judges them."""
    order = ordergate.CVeloZephInputOrderField()
    for member, value in {**ORDER, **changed}.items():
        setattr(order, member, value.value if raw and member not in changed and isinstance(value, enum.Enum)
                else value)
    return order


# A structure's wrong values the binding takes when they are set (converting
# them to something else, or cutting them) and the exchange would receive as
# another order: (member, value).
STRUCTURE_MISTAKES = [
    ("Direction", 0), ("Direction", None), ("Direction", ExchangeID.SZSE), ("Direction", OrderStatus.AllTraded),
    ("SecurityID", None), ("SecurityID", ""), ("SecurityID", "600\x00000"), ("SecurityID", "6000\U0001F60000"),
    ("SecurityID", NOT_ASCII), ("SecurityID", "600 000"),
    ("LimitPrice", True), ("LimitPrice", -1.0), ("LimitPrice", float("nan")), ("LimitPrice", float("inf")),
    ("LimitPrice", float("-inf")),
    ("VolumeTotalOriginal", True), ("VolumeTotalOriginal", 0), ("VolumeTotalOriginal", -100),
    ("OrderPriceType", Direction.Buy), ("TimeCondition", TimeCondition.GTD),   # good till a date, none given
    # Wire codes, as a program that sets them raw: one outside its member's set is no code.
    ("Direction", "Z"), ("Direction", "7"), ("OrderPriceType", "9"), ("TimeCondition", "Z"),
    ("VolumeCondition", "4"),
]


def test_a_structure_the_program_built_is_refused_as_its_values_given_as_keywords_are(form, trader, exchange):
    for member, value in STRUCTURE_MISTAKES:
        with pytest.raises((TypeError, ValueError)) as by_structure:
            form.do(trader, "order_insert", built_order(**{member: value}))
        with pytest.raises(type(by_structure.value)) as by_keywords:
            form.do(trader, "order_insert", **{**ORDER, member: value})
        with pytest.raises(type(by_structure.value)) as by_wire_codes:
            form.do(trader, "order_insert", built_order(raw=True, **{member: value}))
        message = str(by_structure.value)
        assert message == str(by_keywords.value) == str(by_wire_codes.value) and member in message, \
            (member, value, message)
        assert "char [" not in message and "argument 2" not in message, message
    assert ORDER_INSERT not in trading_data(exchange)   # the exchange received none of them
    form.do(trader, "order_insert", built_order(raw=True))   # a structure of wire codes goes as it is
    # A member set right after a wrong value goes as set right, whole.
    order = built_order(Direction=ExchangeID.SZSE, SecurityID="600\x00000", LimitPrice=True)
    order.Direction, order.SecurityID, order.LimitPrice = Direction.Sell, "600036", 9.5
    form.do(trader, "order_insert", order)
    assert [(o["SecurityID"], o["Direction"], o["LimitPrice"]) for o in inserts_received(exchange)] == \
        [(b"600000", b"0", 10.5), (b"600036", b"1", 9.5)]


def float_members():
    """(module's kinds, structure, member) of every floating-point member of the three modules."""
    return [(kinds, structure, member) for kinds in (ORDER_KINDS, QUOTE_KINDS, DEPTH_KINDS)
            for structure, members in kinds.members.items()
            for member, kind in zip(members, kinds.kinds[structure]) if kind == "double"]


def test_true_and_false_are_no_number_for_any_floating_point_member():
    rows = float_members()
    assert rows
    for kinds, structure, member in rows:
        check = checks_of(kinds).structure(structure)
        for flag in (True, False):
            with pytest.raises(TypeError, match="not bool"):
                check.values({member: flag}, "request")
            built = check.cls()
            setattr(built, member, flag)
            for sent in (built, check.taken(built, "request")):   # the program's, the request's copy
                with pytest.raises(TypeError, match="not bool"):
                    check.given(sent, "request")


@pytest.mark.needs_module("numpy")
def test_numpy_s_bool_is_no_number_and_its_numbers_are_read_as_theirs_for_every_member():
    # Where numpy is at hand (the client never imports it); the tables of the
    # doors below hold numpy's cases then too.
    rows = [(kinds, structure, member, kind, declared) for kinds in (ORDER_KINDS, QUOTE_KINDS, DEPTH_KINDS)
            for structure, members in kinds.members.items()
            for member, kind, declared in zip(members, kinds.kinds[structure], kinds.types.get(structure, ()))
            if kind in ("double", "short", "int", "int64")]
    assert {row[3] for row in rows} == {"double", "short", "int", "int64"} and \
        "TVeloZephBoolType" in {row[4] for row in rows}
    for kinds, structure, member, kind, declared in rows:
        check = checks_of(kinds).structure(structure).values
        if declared == "TVeloZephBoolType":   # a flag: numpy's bool is a bool
            assert check({member: numpy.bool_(True)}, "request") == {member: 1}
        else:
            with pytest.raises(TypeError, match="not bool"):
                check({member: numpy.bool_(True)}, "request")
        number, expected = (numpy.float32(1.5), 1.5) if kind == "double" else (numpy.int16(1), 1)
        assert check({member: number}, "request") == {member: expected}, (structure, member)


# A value of each member kind whose bytes tell it, and one the setter takes but
# converts (which the structure keeps as given).
TOLD_AND_CONVERTED = {"text": ("A", None), "char": ("1", 49), "short": (7, True), "int": (7, True),
                      "int64": (7, True), "double": (1.5, True)}


def test_a_structure_keeps_as_given_only_the_values_its_bytes_do_not_tell():
    # Structures of more members than the proxy marks one by one (64) too.
    for kinds, structure in [(ORDER_KINDS, "CVeloZephInputOrderField"),
                             (QUOTE_KINDS, "CVeloZephRapidMarketDataField"),
                             (DEPTH_KINDS, "CVeloZephLev2MarketDataField")]:
        given_values, members = kinds.table["given_values"], kinds.members[structure]
        taken = checks_of(kinds).structure(structure).taken
        built = getattr(kinds.module, structure)()
        assert given_values(built) is None and given_values(taken(built, "request")) is None
        for index in sorted({0, 5, 63, 64, len(members) - 1} & set(range(len(members)))):
            member = members[index]
            told, converted = TOLD_AND_CONVERTED[kinds.kinds[structure][index]]
            setattr(built, member, converted)
            assert given_values(built)[member] is converted, (structure, member)
            copy = taken(built, "request")   # a request's copy keeps them as the structure does
            assert given_values(copy) == given_values(built) and getattr(copy, member) == getattr(built, member)
            setattr(copy, member, told)
            assert member not in (given_values(copy) or {}) and given_values(built)[member] is converted
            setattr(built, member, told)
            assert member not in (given_values(built) or {}), (structure, member)
        setattr(built, members[-1], converted)   # kept until set again
        assert list(given_values(built)) == [members[-1]]


def text_members():
    """(structure's checks, member, its limit in bytes) of every text member of order entry."""
    return [(checks_of(ORDER_KINDS).structure(structure), member, int(declared[len("char ["):-1]) - 1)
            for structure, members in ORDER_KINDS.members.items()
            for member, declared in zip(members, ORDER_KINDS.types[structure]) if declared.startswith("char [")]


def test_a_text_of_exactly_its_limit_is_taken_and_one_byte_more_refused():
    for check, member, limit in text_members():
        texts = ["A" * limit]
        if not member.endswith("ID"):   # a text that is no code: in UTF-8 bytes, as the binding counts them
            texts.append("\u4e2d" * (limit // 3) + "A" * (limit % 3))
        for text in texts:
            assert check.values({member: text}, "request") == {member: text}
            with pytest.raises(ValueError, match="at most %d bytes, not %d" % (limit, limit + 1)):
                check.values({member: text + "A"}, "request")


def test_a_security_code_of_exactly_its_limit_is_sent_whole(form, trader, exchange):
    code = "6" * 30   # SecurityID: char [31]
    form.do(trader, "order_insert", built_order(SecurityID=code))
    form.do(trader, "insert_order", code, 100, 10.5, Direction.Buy)
    assert [o["SecurityID"] for o in inserts_received(exchange)] == [code.encode()] * 2


# What insert_order, the limit order, refuses, and what a transfer refuses:
# (method, arguments, keywords, what it raises, words of its message).
ORDER_MISTAKES = [
    ("insert_order", ("600000", 100, 10.5, "B"), {}, ValueError, "Direction.Buy or Direction.Sell"),
    ("insert_order", ("600000", 100, 10.5, Direction.ETFPur), {}, ValueError, "Direction.Buy or Direction.Sell"),
    ("insert_order", ("600000", 100, 10.5, Direction.IOIBuy), {}, ValueError, "Direction.Buy or Direction.Sell"),
    ("insert_order", ("600000", 100, 0.0, Direction.Buy), {}, ValueError, "price (LimitPrice) takes a number above 0"),
    ("insert_order", ("600000", 100, 10.5, Direction.Buy), {"OrderPriceType": OrderPriceType.AnyPrice}, ValueError,
     "OrderPriceType.LimitPrice only"),
    ("insert_order", ("600 000", 100, 10.5, Direction.Buy), {}, ValueError, "without spaces"),
    ("insert_order", ("600000\t", 100, 10.5, Direction.Buy), {}, ValueError, "without spaces"),
    ("insert_order", (b"600000", 100, 10.5, Direction.Buy), {}, TypeError, "security (SecurityID)"),
    ("insert_order", ("600000", 100, 10.5, Direction.Buy), {"InvestorID": b"user01"}, TypeError, "InvestorID"),
    ("insert_order", ("600000", 100, 10.5, b"0"), {}, TypeError, "direction"),
    ("insert_order", ("600000", 100, 10.5, Direction.Buy), {"TimeCondition": TimeCondition.GTD}, ValueError,
     "needs its GTDate"),
    ("order_insert", (), {**ORDER, "TimeCondition": "4"}, ValueError, "needs its GTDate"),
    ("order_insert", (), {key: value for key, value in ORDER.items() if key != "SecurityID"}, ValueError,
     "SecurityID needs a value"),
    ("transfer_fund", (), {"Amount": -100.0}, ValueError, "Amount takes a number above 0"),
    ("transfer_fund", (), {"Amount": 0}, ValueError, "Amount takes a number above 0"),
    ("transfer_fund", (), {}, ValueError, "Amount needs a value"),
    ("transfer_position", (), {"SecurityID": "600000", "Volume": 0}, ValueError, "Volume takes an int from 1"),
]


def test_insert_order_is_the_limit_order_and_a_transfer_moves_something(form, trader, exchange):
    before = trading_data(exchange)
    for method, args, kwargs, error, words in ORDER_MISTAKES:
        with pytest.raises(error) as raised:
            form.do(trader, method, *args, **kwargs)
        assert words in str(raised.value) and method in str(raised.value), raised.value
    assert trading_data(exchange) == before   # nothing reached the exchange
    # What they may take: a sell, a good-till-date order with its date.
    form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Sell, TimeCondition=TimeCondition.GTD,
            GTDate="20261231")
    assert [(o["Direction"], o["TimeCondition"], o["GTDate"]) for o in inserts_received(exchange)] == \
        [(b"1", b"4", b"20261231")]


class Volume:
    """An integer of another kind (as numpy's are): operator.index takes it."""

    def __index__(self):
        return 300


class ComplexKind:
    """A complex number of another library: its __float__ gives its real part."""

    def __complex__(self):
        return 10.5 + 7j

    def __float__(self):
        return 10.5


# Codes of an account or an investor with a character that makes them
# another's: (code, the character as the message names it).
STRAY_NAMED = {" user01": "a blank at its start", "user01 ": "a blank at its end",
               "user01\n": "a line feed at its end", "user01\t": "a tab at its end",
               "user\r01": "a carriage return inside", "user01\x7f": "the character '\\x7f' at its end"}
STRAY = list(STRAY_NAMED)
# Settings refused when the session is made, naming the setting:
# (session class, settings, what it raises, the setting named).
WRONG_SETTINGS = [
    (session, settings, error, named)
    for session in (Trader, Quotes, Depth)
    for settings, error, named in [
        ({"timeout": True}, TypeError, "timeout"), ({"timeout": "1"}, TypeError, "timeout"),
        ({"timeout": -1}, ValueError, "timeout"), ({"connect_timeout": "3"}, TypeError, "connect_timeout"),
        ({"connect_timeout": float("nan")}, ValueError, "connect_timeout"), ({"user": None}, TypeError, "user"),
        ({"timeout": 1j}, TypeError, "timeout"), ({"connect_timeout": ComplexKind()}, TypeError, "connect_timeout"),
        ({"password": 123}, TypeError, "password"),
        # An address the API cannot connect to, refused at once (not after the whole connect_timeout).
        ({"fronts": "localhost:6001"}, ValueError, "fronts"), ({"fronts": "127.0.0.1:6001"}, ValueError, "fronts"),
        ({"fronts": ["tcp://127.0.0.1:1", "tcp://127.0.0.1"]}, ValueError, "fronts"),
        ({"fronts": "tcp://127.0.0.1:1,127.0.0.1:2"}, ValueError, "fronts"),
        ({"fronts": "tcp://:6001"}, ValueError, "fronts"), ({"fronts": b"tcp://127.0.0.1:1"}, TypeError, "fronts"),
        ({"name_servers": "localhost:7001"}, ValueError, "name_servers"),
        # A host the API cannot connect to (it takes a dotted IPv4 address), a port of other digits.
        ({"fronts": "tcp://localhost:6001"}, ValueError, "fronts"), ({"fronts": "tcp://127.1:6001"}, ValueError, "fronts"),
        ({"fronts": "tcp://127.0.0.010:6001"}, ValueError, "fronts"),
        # A part with a leading zero (octal to one parser, decimal to another), a port out of 1 to 65535.
        ({"fronts": "tcp://127.0.0.09:6001"}, ValueError, "fronts"),
        ({"fronts": "tcp://127.0.0.01:6001"}, ValueError, "fronts"),
        ({"fronts": "tcp://127.00.0.1:6001"}, ValueError, "fronts"),
        ({"fronts": "tcp://127.0.0.1:0"}, ValueError, "fronts"),
        ({"fronts": "tcp://127.0.0.1:65536"}, ValueError, "fronts"),
        ({"name_servers": "tcp://127.0.0.1:0"}, ValueError, "name_servers"),
        ({"name_servers": "tcp://127.0.0.1:65536"}, ValueError, "name_servers"),
        ({"fronts": "tcp://256.0.0.1:6001"}, ValueError, "fronts"),
        ({"fronts": "tcp://127.0.0.1:\uff16\uff10\uff10\uff11"}, ValueError, "fronts"),
        ({"name_servers": "tcp://localhost:7001"}, ValueError, "name_servers"),
        ({"name_servers": "tcp://127.0.0.1:\u0667\u0660\u0660\u0661"}, ValueError, "name_servers"),
        # An account of blanks: no session logs in with it.
        ({"user": " "}, ValueError, "user"), ({"user": "\t"}, ValueError, "user"),
        ({"user": "", "login": {"LogInAccount": " "}}, ValueError, "login['LogInAccount']"),
        # An account with a blank at an end or a control character (a line read from a file) is another one.
        *[({"user": account}, ValueError, "user") for account in STRAY],
        ({"user": "", "login": {"LogInAccount": "user01\n"}}, ValueError, "login['LogInAccount']"),
        # A login member given as a setting and in `login` too: the two named.
        ({"password": "pw", "login": {"Password": "other"}}, TypeError, "password and login['Password']"),
        ({"login": {"LogInAccount": "user02"}}, TypeError, "user and login['LogInAccount']")]
] + [(Trader, {"flow_path": 123}, TypeError, "flow_path"), (Trader, {"investor": 5}, TypeError, "investor"),
     # An order-entry front's query front is at the port after its own.
     (Trader, {"fronts": "tcp://127.0.0.1:65535"}, ValueError, "fronts"),
     (Trader, {"wait_rate": 1}, TypeError, "wait_rate"), (Trader, {"investor": ""}, ValueError, "investor"),
     (Trader, {"user": "u" * 40}, ValueError, "user (InvestorID)"),
     # Order entry logs in with an account (the orders' investor by default), never blank.
     (Trader, {"user": ""}, ValueError, "user"), (Trader, {"investor": " "}, ValueError, "investor"),
     (Trader, {"investor": "\t"}, ValueError, "investor"),
     *[(Trader, {"investor": investor}, ValueError, "investor") for investor in STRAY],
     (Trader, {"user": "", "login": {"LogInAccount": ""}}, ValueError, "login['LogInAccount']")] + \
    [(session, {setting: value}, TypeError, setting) for session in (Trader, Quotes, Depth)
     for setting in ("timeout", "connect_timeout") if numpy is not None
     for value in (numpy.bool_(True), numpy.complex128(1))]


@pytest.mark.parametrize("session, settings, error, named", WRONG_SETTINGS)
def test_a_wrong_setting_is_refused_when_the_session_is_made(session, settings, error, named):
    with pytest.raises(error) as raised:
        session(**{"fronts": "tcp://127.0.0.1:1", "user": "user01", "password": "pw", **settings})
    message = str(raised.value)
    assert message.startswith("%s: %s " % (session.__name__, named)), message
    if "password" in named:
        assert "123" not in message and "other" not in message   # a password is never shown


def test_a_blank_account_or_an_address_the_api_cannot_use_is_refused_before_anything_is_sent(form, exchange,
                                                                                             tmp_path):
    full_width_port = "".join(chr(0xFF10 + int(digit)) for digit in str(exchange.port))
    for settings, named, words in [
            ({"user": ""}, "user", "not ''"), ({"user": " "}, "user", "not ' '"), ({"user": "\t"}, "user", "not '\\t'"),
            ({"investor": " "}, "investor", "not ' '"),
            ({"user": "user01\n"}, "user", "not 'user01\\n': a line feed at its end"),
            ({"investor": "user01 "}, "investor", "not 'user01 ': a blank at its end"),
            ({"user": "", "login": {"LogInAccount": "\t"}}, "login['LogInAccount']", "account"),
            ({"fronts": "tcp://localhost:%d" % exchange.port}, "fronts", "the host a dotted IPv4 address"),
            ({"fronts": "tcp://127.0.0.1:%s" % full_width_port}, "fronts", "the port ASCII digits")]:
        with pytest.raises(ValueError) as raised:   # at once: no wait for the connection (connect_timeout)
            form.connect(Trader, **{"fronts": exchange.address, "user": "user01", "password": "pw",
                                    "flow_path": str(tmp_path), **settings})
        message = str(raised.value)
        assert message.startswith("Trader: %s takes" % named) and words in message, (settings, message)
    assert exchange.trading.connections == [] and exchange.query.connections == []
    # The account given in `login` is the orders' investor, as the user is.
    session = form.connect(Trader, exchange.address, login={"LogInAccount": "user01"}, flow_path=str(tmp_path))
    try:
        form.do(session, "insert_order", "600000", 100, 10.5, Direction.Buy)
    finally:
        form.close(session)
    assert [o["InvestorID"] for o in inserts_received(exchange)] == [b"user01"]
    # A market session may log in without an account (a front decides).
    assert Quotes("tcp://127.0.0.1:1").user == Depth("tcp://127.0.0.1:1").user == ""


def position_queries(exchange):
    """The position queries the query front received (its own record)."""
    return [QRY_POSITION.unpack(p.field(QRY_POSITION.field_id))
            for conn in exchange.query.connections for p in conn.select(message_id=QUERY)
            if p.field(QRY_POSITION.field_id) is not None]


def positions_queried(exchange):
    """The InvestorID of each position query the query front received (its own record)."""
    return [query["InvestorID"] for query in position_queries(exchange)]


def query_structure(**members):
    made = ordergate.CVeloZephQryPositionField()
    for member, value in members.items():
        setattr(made, member, value)
    return made


# The doors of an InvestorID: (name, call(form, trader, investor)).
INVESTOR_DOORS = [
    ("insert_order", lambda form, trader, investor: form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy,
                                                            InvestorID=investor)),
    ("order_insert", lambda form, trader, investor: form.do(trader, "order_insert",
                                                            **{**ORDER, "InvestorID": investor})),
    ("order_insert structure", lambda form, trader, investor: form.do(trader, "order_insert",
                                                                      built_order(InvestorID=investor))),
    ("query_position", lambda form, trader, investor: form.do(trader, "query_position", InvestorID=investor)),
    ("query_position structure", lambda form, trader, investor: form.do(trader, "query_position",
                                                                        query_structure(InvestorID=investor))),
]


def test_an_empty_or_blank_investor_is_refused_on_every_door_and_an_empty_one_in_a_structure_is_the_session_s(
        form, trader, exchange):
    before = received_all(exchange)
    for door, call in INVESTOR_DOORS:
        for investor in ["", " ", "\t", " \t "]:
            if investor == "" and door.endswith("structure"):
                continue   # unset: the session's own (below)
            with pytest.raises(ValueError) as raised:
                call(form, trader, investor)
            assert "InvestorID takes an investor, not %r" % investor in str(raised.value), (door, raised.value)
    assert received_all(exchange) == before   # nothing reached the exchange
    queried = len(positions_queried(exchange))
    for door, call in INVESTOR_DOORS:
        if door.endswith("structure"):
            call(form, trader, "")
    assert [o["InvestorID"] for o in inserts_received(exchange)] == [b"user01"]
    assert positions_queried(exchange)[queried:] == [b"user01"]


def test_an_investor_with_a_stray_character_is_refused_naming_it_on_every_door(form, trader, exchange):
    before = received_all(exchange)
    for door, call in INVESTOR_DOORS:
        for investor, named in STRAY_NAMED.items():
            with pytest.raises(ValueError) as raised:
                call(form, trader, investor)
            assert "InvestorID takes an investor, not %r: %s" % (investor, named) in str(raised.value), (
                door, raised.value)
    assert received_all(exchange) == before   # nothing reached the exchange


# ------------------------------------------------------------ a structure another thread changes

RACE_SECONDS = 1.5   # of sends, each case
# A thread switch this often (the interpreter's default is 5 ms): the flips
# fall anywhere in a send, between its check and the bytes going out too.
RACE_SWITCH = 1e-5


def actions_received(exchange):
    """The order actions the trading front received (its own record)."""
    return [INPUT_ORDER_ACTION.unpack(p.field(INPUT_ORDER_ACTION.field_id))
            for conn in exchange.trading.connections for p in conn.select(message_id=ORDER_ACTION)]


def action_structure():
    """A cancel of the session's first order (00000001), as a program builds it."""
    made = ordergate.CVeloZephInputOrderActionField()
    made.ExchangeID, made.OrderSysID, made.ActionFlag = ExchangeID.SSE, "00000001", ActionFlag.Delete
    return made


def on_the_wire(value):
    return (value.value if isinstance(value, enum.Enum) else value).encode()


# The doors that take a structure the program built: (door, the structure,
# a member, a value the checks take, one they refuse, what the exchange
# received through the door: its own record).
RACED = [
    pytest.param("order_insert", built_order, "SecurityID", "600000", "600000\n", inserts_received,
                 id="order_insert-SecurityID"),
    pytest.param("order_insert", built_order, "InvestorID", "user01", "us\x7fer", inserts_received,
                 id="order_insert-InvestorID"),
    pytest.param("order_insert", built_order, "OrderPriceType", OrderPriceType.LimitPrice, "x", inserts_received,
                 id="order_insert-OrderPriceType"),
    pytest.param("order_action", action_structure, "ActionFlag", ActionFlag.Delete, "9", actions_received,
                 id="order_action-ActionFlag"),
    pytest.param("order_action", action_structure, "ExchangeID", ExchangeID.SSE, "z", actions_received,
                 id="order_action-ExchangeID"),
    pytest.param("query_position", lambda: query_structure(InvestorID="user01"), "InvestorID", "user01", "user01 ",
                 position_queries, id="query_position-InvestorID"),
]


@pytest.mark.parametrize("door, made, member, taken, refused, received", RACED)
def test_what_another_thread_sets_on_a_structure_being_sent_never_goes_out_unchecked(
        form, trader, exchange, door, made, member, taken, refused, received):
    # A thread flips a member of the program's structure between a value
    # the checks take and one they refuse while the structure is sent again
    # and again: each send goes out with the value taken or raises, and the
    # refused one never reaches the exchange.
    if door == "order_action":
        form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy)   # the order cancelled (then finished)
    structure = made()
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            setattr(structure, member, refused)
            setattr(structure, member, taken)

    flipper = threading.Thread(target=flip)
    switch = sys.getswitchinterval()
    sent = refusals = 0
    sys.setswitchinterval(RACE_SWITCH)
    try:
        flipper.start()
        # RACE_SECONDS of sends, and on until a send has gone out and one has
        # met the refused value (a loaded machine makes few in that time),
        # within the guard.
        start = time.monotonic()
        while time.monotonic() < start + RACE_SECONDS or not (sent and refusals) and \
                time.monotonic() < start + GUARD:
            error = clientforms.raised(form.do, trader, door, structure)
            if error is None or isinstance(error, RequestError):   # sent (a cancel of a finished order: refused)
                sent += 1
            else:
                assert isinstance(error, (TypeError, ValueError)), error
                refusals += 1
    finally:
        stop.set()
        sys.setswitchinterval(switch)
        flipper.join(GUARD)
    assert not flipper.is_alive()
    values = [row[member] for row in received(exchange)]
    assert sent and refusals and len(values) == sent, (sent, refusals, len(values))
    assert values.count(on_the_wire(refused)) == 0 and set(values) == {on_the_wire(taken)}, \
        (values.count(on_the_wire(refused)), sorted(set(values)))


def test_a_request_sends_its_own_copy_of_the_program_s_structure(form, trader, exchange):
    given_values = ORDER_KINDS.table["given_values"]
    check = checks_of(ORDER_KINDS).structure("CVeloZephInputOrderField")
    order = built_order(raw=True, InvestorID="")   # the session's investor fills the copy
    form.do(trader, "order_insert", order)
    assert (order.InvestorID, order.OrderRef, given_values(order)) == ("", 0, {"InvestorID": ""})
    assert [(o["InvestorID"], o["OrderRef"] > 0) for o in inserts_received(exchange)] == [(b"user01", True)]
    # The copy holds the bytes and the values kept as given, apart from the program's own.
    order.LimitPrice = True
    copy = check.taken(order, "order_insert")
    assert type(copy) is type(order) and copy.this != order.this
    assert (copy.LimitPrice, given_values(copy)) == (1.0, {"InvestorID": "", "LimitPrice": True})
    with pytest.raises(TypeError, match="LimitPrice takes a finite number at or above 0, not bool True"):
        form.do(trader, "order_insert", order)
    copy.LimitPrice = 9.5
    assert (order.LimitPrice, given_values(order)["LimitPrice"], given_values(copy)) == (1.0, True,
                                                                                      {"InvestorID": ""})
    # What holds no structure to copy.
    freed = built_order()
    ordergate._ordergate.delete_CVeloZephInputOrderField(freed.this)
    with pytest.raises(ReferenceError, match="order_insert: the structure given was freed"):
        form.do(trader, "order_insert", freed)
    with pytest.raises(TypeError, match="order_insert takes a structure"):
        form.do(trader, "order_insert", ordergate.CVeloZephOrderField())
    assert len(inserts_received(exchange)) == 1


# A value the proxy keeps as given, set on a structure that keeps none yet:
# (member, value).
KEPT_FIRST = [("LimitPrice", True), ("Direction", Direction.Sell), ("SecurityID", "600\x00000")]


@contextlib.contextmanager
def collected_in(finalizer):
    """Runs the block with a collection due as its next object is made
    (before 3.12 the interpreter collects there), which runs finalizer();
    the collection made at the end at the latest."""
    class Collected:
        def __del__(self):
            finalizer()

    threshold = gc.get_threshold()
    gc.collect()
    cycle = Collected()
    cycle.itself = cycle
    del cycle
    gc.set_threshold(1)
    try:
        yield
    finally:
        gc.set_threshold(*threshold)
        gc.collect()


@pytest.mark.parametrize("member, value", KEPT_FIRST)
def test_a_copy_taken_while_a_setter_runs_holds_the_member_whole(member, value):
    # The setter makes the proxy's dictionary of kept values after the
    # member's bytes: a collection there (before 3.12, the interpreter
    # collects as an object is made) runs finalizers, and they, or another
    # thread given the lock, may take a copy; it holds the member as it was,
    # nothing kept, or as set, its value kept.
    check = checks_of(ORDER_KINDS).structure("CVeloZephInputOrderField")
    given_values = ORDER_KINDS.table["given_values"]
    order = check.cls()
    copies = []
    with collected_in(lambda: copies.append(check.taken(order, "request"))):
        setattr(order, member, value)
    [copy] = copies
    assert (getattr(copy, member), given_values(copy)) in [
        (getattr(check.cls(), member), None), (getattr(order, member), {member: value})]


def test_a_structure_freed_by_a_finalizer_while_its_copy_is_taken_is_never_read():
    # A collection as the copy makes its objects runs a finalizer that frees
    # the program's structure: the copy is whole (taken before) or refused
    # (ReferenceError), never made of freed memory.
    check = checks_of(ORDER_KINDS).structure("CVeloZephInputOrderField")
    outcomes = set()
    for _ in range(20):
        order = built_order()
        whole = (order.SecurityID, order.LimitPrice, order.VolumeTotalOriginal)

        try:
            with collected_in(lambda order=order: ordergate._ordergate.delete_CVeloZephInputOrderField(order.this)):
                copy = check.taken(order, "order_insert")
        except ReferenceError as error:
            outcomes.add("refused")
            assert "freed" in str(error)
        else:
            outcomes.add("whole")
            assert (copy.SecurityID, copy.LimitPrice, copy.VolumeTotalOriginal) == whole
    assert outcomes


# Addresses the sessions take: any protocol the system itself writes (a level-2
# name server's answer gives udp:// and ssl://), a path, a comma-separated list,
# ports 1 to 65535 (to 65534 for an order-entry front: its query front is at
# the port after its own).
@pytest.mark.parametrize("session, highest", [(Trader, 65534), (Quotes, 65535), (Depth, 65535)])
def test_the_address_forms_the_api_reads_are_taken(session, highest):
    fronts = ["tcp://127.0.0.1:1,udp://10.0.0.1:2", "ssl://192.168.255.250:%d/x" % highest, "tcp://10.0.0.1:6001"]
    made = session(fronts, name_servers="tcp://127.0.0.1:4,tcp://127.0.0.1:65535", user="user01")
    assert made.fronts == fronts


def every_text(value):
    """The texts an object holds, through its attributes, dicts, lists and tuples."""
    seen, found, todo = set(), [], [value]
    while todo:
        item = todo.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        if isinstance(item, str):
            found.append(item)
        elif isinstance(item, dict):
            todo.extend(item.keys())
            todo.extend(item.values())
        elif isinstance(item, (list, tuple, set)):
            todo.extend(item)
        elif hasattr(item, "__dict__") and not isinstance(item, type):
            todo.extend(vars(item).values())
    return found


def test_a_closed_session_keeps_no_secret(form, exchange, tmp_path):
    session = form.connect(Trader, exchange.address, user="user01", password="pw-secret-1",
                           login={"DynamicPassword": "code-secret-2"}, flow_path=str(tmp_path))
    held = every_text(session)
    assert "pw-secret-1" in held and "code-secret-2" in held   # what a reconnection logs in with
    form.close(session)
    held = every_text(session)
    assert not [text for text in held if "secret" in text], held


@pytest.mark.parametrize("folder, error", [("missing", FlowPathNotFound), ("/proc/", FlowPathNotWritable)])
def test_a_flow_path_that_cannot_be_used_raises_a_client_error(form, exchange, tmp_path, folder, error):
    path = str(tmp_path / folder) if folder == "missing" else folder
    with pytest.raises(ClientError) as refused:
        form.connect(Trader, exchange.address, user="user01", flow_path=path)
    assert isinstance(refused.value, error) and isinstance(refused.value, OSError), refused.value
    assert exchange.trading.connections == []


def test_the_small_ones(form, trader, exchange):
    # An integer of another kind is an int, a bool still none.
    form.do(trader, "insert_order", "600000", Volume(), 10.5, Direction.Buy)
    assert [o["VolumeTotalOriginal"] for o in inserts_received(exchange)] == [300]
    with pytest.raises(TypeError, match="volume"):
        form.do(trader, "insert_order", "600000", True, 10.5, Direction.Buy)
    # One tree of the client's exceptions, the standard bases kept.
    assert issubclass(OrderTimeout, ClientError) and issubclass(OrderTimeout, TimeoutError)
    assert issubclass(OrderConnectionLost, ClientError) and issubclass(OrderConnectionLost, ConnectionError)
    assert issubclass(OrderRejected, ClientError)


def test_a_trading_program_loads_neither_difflib_nor_numpy():
    # numpy's kinds are known without numpy (a program that has none runs).
    program = ("import sys, zephgate.trader\n"
               "from zephgate.checks import float_of, int_of\n"
               "class Number(int): pass\n"
               "assert (float_of(Number(2)), int_of(Number(2))) == (2.0, 2)\n"
               "print(sorted({'difflib', 'numpy'} & set(sys.modules)))")
    loaded = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=GUARD, check=True)
    assert loaded.stdout.strip() == "[]", loaded


# ------------------------------------------------------------ a number is checked as the value it is

def lying(kind, stored, told=10.5):
    """A number of a subclass of `kind` whose own value (what its type's
    conversion reads, what a structure holds) is `stored`, and whose
    __float__ and __index__ say `told`."""
    class Lying(kind):
        def __float__(self):
            return float(told)

        def __index__(self):
            return int(told)
    return Lying(stored)


NUMPY_BOOL = [(numpy.bool_(True), TypeError)] if numpy is not None else []   # no number, as True is none
# A complex number is no number, whatever its real part (numpy's __float__ gives it with a warning only).
COMPLEX = [(value, TypeError) for value in [10.5 + 7j, complex(100, 0), ComplexKind()] +
           ([numpy.complex128(10.5 + 7j), numpy.complex64(100 + 5j), numpy.complex128(100)]
            if numpy is not None else [])]
# What no door takes as a price or an amount, whatever it says of itself:
# (value, what it raises).
NO_PRICES = [(lying(float, "nan"), ValueError), (lying(float, "inf"), ValueError), (lying(float, -1.0), ValueError),
             (lying(Decimal, "NaN"), ValueError), (lying(Decimal, "-1"), ValueError),
             (lying(Decimal, "Infinity"), ValueError), (Decimal("sNaN"), ValueError),
             (lying(Fraction, -1), ValueError), (lying(int, -3, told=5), ValueError),
             (bytearray(b"10.5"), TypeError), (memoryview(b"10.5"), TypeError), ("10.5", TypeError),
             ("nan", TypeError)] + NUMPY_BOOL + COMPLEX
# ... as a volume: a Decimal or a float is no integer, whatever its __index__ says.
NO_VOLUMES = [(lying(int, -3, told=5), ValueError), (lying(int, 0, told=100), ValueError),
              (lying(Decimal, "100.5", told=100), TypeError), (lying(float, 100.0, told=100), TypeError)] + \
    NUMPY_BOOL + COMPLEX
# Numbers of other kinds, each sent as the value it is: 12 as a price, 300 as a volume.
PRICES_TAKEN = [lying(float, 12.0), lying(int, 12, told=5), lying(Decimal, "12"), lying(Fraction, 12)] + \
    ([numpy.float32(12), numpy.int64(12)] if numpy is not None else [])
VOLUMES_TAKEN = [lying(int, 300, told=5), Volume()] + ([numpy.int64(300)] if numpy is not None else [])
# The doors of a price, an amount or a volume: (name, which, call(form, trader,
# value)); the structure door takes only what a structure's member can be set
# to (a float or an int as a price, an int as a volume: settable).
NUMBER_DOORS = [
    ("insert_order", "price", lambda form, trader, value: form.do(trader, "insert_order", "600000", 100, value,
                                                                  Direction.Buy)),
    ("order_insert", "price", lambda form, trader, value: form.do(trader, "order_insert",
                                                                   **{**ORDER, "LimitPrice": value})),
    ("order_insert structure", "price", lambda form, trader, value: form.do(trader, "order_insert",
                                                                             built_order(LimitPrice=value))),
    ("transfer_fund", "price", lambda form, trader, value: form.do(trader, "transfer_fund", Amount=value)),
    ("insert_order", "volume", lambda form, trader, value: form.do(trader, "insert_order", "600000", value, 10.5,
                                                                   Direction.Buy)),
    ("order_insert", "volume", lambda form, trader, value: form.do(trader, "order_insert",
                                                                    **{**ORDER, "VolumeTotalOriginal": value})),
    ("order_insert structure", "volume", lambda form, trader, value: form.do(
        trader, "order_insert", built_order(VolumeTotalOriginal=value))),
    ("transfer_position", "volume", lambda form, trader, value: form.do(trader, "transfer_position",
                                                                         SecurityID="600000", Volume=value)),
]


def settable(door, which, value):
    return door != "order_insert structure" or isinstance(value, (float, int) if which == "price" else int)


def test_a_number_is_checked_as_the_value_it_is_on_every_door(form, trader, exchange):
    refused = [(door, which, value, error) for door, which, call in NUMBER_DOORS
               for value, error in (NO_PRICES if which == "price" else NO_VOLUMES) if settable(door, which, value)]
    refused += [(door, "price", lying(float, 0.0), ValueError)   # 0: a market order's price only
                for door in ("insert_order", "transfer_fund")]
    doors = {(door, which): call for door, which, call in NUMBER_DOORS}
    before = trading_data(exchange)
    for door, which, value, error in refused:
        got = clientforms.raised(doors[door, which], form, trader, value)
        assert type(got) is error, (door, which, value, got)   # the case, when it went out
        message = str(got)
        named = {"transfer_fund": "Amount", "transfer_position": "Volume"}.get(
            door, "LimitPrice" if which == "price" else "VolumeTotalOriginal")
        assert named in message, (door, value, message)
        assert "not supported" not in message and "argument 2" not in message, (door, message)
    assert trading_data(exchange) == before   # nothing reached the exchange
    # A good value goes as the value it is, not as its __float__ or __index__ says.
    expected = []
    for door in ("insert_order", "order_insert", "order_insert structure"):
        for which, taken, sent in [("price", PRICES_TAKEN, (12.0, 100)), ("volume", VOLUMES_TAKEN, (10.5, 300))]:
            for value in taken:
                if settable(door, which, value):
                    doors[door, which](form, trader, value)
                    expected.append((door, value, sent))
    received = [(o["LimitPrice"], o["VolumeTotalOriginal"]) for o in inserts_received(exchange)]
    assert received == [sent for _, _, sent in expected], list(zip(expected, received))


# ------------------------------------------------------------ time-outs: one rule on every door

LATE = 0.2   # seconds the exchange takes to answer below
NO_LIMIT = [math.inf, 1e10, 1e300, 10 ** 400]
# What no time-out door takes: no number (TypeError), and NaN or a negative
# number whatever it says of itself (a 1 s wait; ValueError).
REFUSED_TIMEOUTS = [(timeout, TypeError) for timeout in [True, "1", b"1", bytearray(b"1")] +
                    ([numpy.bool_(True)] if numpy is not None else [])] + COMPLEX + \
    [(timeout, ValueError) for timeout in [float("nan"), lying(float, -1.0, told=1), lying(int, -3, told=1),
                                           lying(Decimal, "NaN", told=1), lying(Fraction, -1, told=1)]]


def received_all(exchange):
    """The orders, cancels and queries the exchange's two fronts received (their own record)."""
    return [p.message_id for front in (exchange.trading, exchange.query) for conn in front.connections
            for p in conn.select() if p.message_id in (ORDER_INSERT, ORDER_ACTION, QUERY)]


def answered_late(exchange):
    """The exchange answers orders, cancels and queries LATE seconds late."""
    for message, handler in [(ORDER_INSERT, exchange._on_order_insert), (ORDER_ACTION, exchange._on_order_action)]:
        exchange.trading.on_message(message, lambda conn, rec, handler=handler: (time.sleep(LATE),
                                                                                 handler(conn, rec)))
    exchange.on_query = lambda conn, request_id, query_id, rows: (time.sleep(LATE), rows)[1]


def get(form, stream, timeout):
    return form.run(stream.get_async(timeout=timeout)) if form.name == "asyncio" else stream.get(timeout=timeout)


def later(function, *args):
    timer = threading.Timer(LATE, function, args)
    timer.start()
    return timer


def fill(exchange, order):
    """The exchange fills what is left of an order."""
    exchange.trade(order.sys_id.encode(), 100 - exchange.orders[order.sys_id.encode()]["VolumeTraded"])


def timeout_doors(form, trader, exchange):
    """(door, prepare() -> what it needs, call(what, timeout)), each answered
    LATE seconds after it is asked."""
    def live_order():
        return trader.insert_order("600000", 100, 10.5, Direction.Buy)
    return [
        ("query_position", lambda: None, lambda _, t: form.do(trader, "query_position", timeout=t)),
        ("insert_order", lambda: None, lambda _, t: form.do(trader, "insert_order", "600000", 100, 10.5, Direction.Buy,
                                                            timeout=t)),
        ("order_insert", lambda: None, lambda _, t: form.do(trader, "order_insert", timeout=t, **ORDER)),
        ("order_insert structure", lambda: None, lambda _, t: form.do(trader, "order_insert", built_order(),
                                                                      timeout=t)),
        ("cancel_order", live_order, lambda order, t: form.do(trader, "cancel_order", order, timeout=t)),
        ("OrderHandle.wait", live_order, lambda order, t: (later(fill, exchange, order),
                                                           form.wait(order, "done", timeout=t))),
        ("Stream.get", trader.notices.drain, lambda _, t: (later(trader.notices.put, "late"),
                                                   get(form, trader.notices, t))),
    ]


def test_every_door_waits_without_a_limit_for_a_huge_time_out_and_refuses_what_is_no_time_out(form, trader,
                                                                                               exchange):
    answered_late(exchange)
    for door, prepare, call in timeout_doors(form, trader, exchange):
        for timeout in NO_LIMIT:   # never an OverflowError, before or after the request is sent
            call(prepare(), timeout)
        needed = prepare()   # what a refused call leaves as it was
        before = received_all(exchange)
        for timeout, error in REFUSED_TIMEOUTS:
            with pytest.raises(error) as raised:
                call(needed, timeout)
            assert "timeout takes None or a number of seconds" in str(raised.value), (door, raised.value)
        assert received_all(exchange) == before, door   # nothing sent
    assert not [handle for handle in trader.orders if handle.error is not None]


def test_a_wait_that_runs_out_is_timed_out_naming_what_waited(form, trader, exchange):
    # What would end each wait never comes (a timer started before the wait
    # could end it before a wait begun late on a loaded machine): the query
    # is held unanswered, the order rests part traded, and the stream's one
    # record, the day's notice, is taken first.
    exchange.on_query = lambda conn, request_id, query_id, rows: False
    order = trader.insert_order("600000", 100, 10.5, Direction.Buy)
    form.next(trader.notices)
    for door, named, call in [
            ("query_position", "query_position", lambda t: form.do(trader, "query_position", timeout=t)),
            ("OrderHandle.wait", "did not reach done", lambda t: form.wait(order, "done", timeout=t)),
            ("Stream.get", "trading notices", lambda t: get(form, trader.notices, t))]:
        with pytest.raises(ClientError) as raised:
            call(LATE / 4)
        assert isinstance(raised.value, TimedOut) and isinstance(raised.value, TimeoutError), (door, raised.value)
        assert named in str(raised.value), (door, raised.value)


@pytest.mark.parametrize("setting", ["timeout", "connect_timeout"])
def test_a_session_s_huge_time_out_is_no_limit(form, exchange, tmp_path, setting):
    for timeout in NO_LIMIT + [None]:
        session = form.connect(Trader, exchange.address, user="user01", flow_path=str(tmp_path),
                               **{setting: timeout})
        try:
            assert getattr(session, setting) == math.inf
            answered_late(exchange)
            form.do(session, "insert_order", "600000", 100, 10.5, Direction.Buy)
            form.do(session, "query_position")
        finally:
            form.close(session)
            exchange.on_query = None
    for timeout, error in REFUSED_TIMEOUTS:
        with pytest.raises(error, match="Trader: %s takes" % setting):
            form.connect(Trader, exchange.address, user="user01", flow_path=str(tmp_path), **{setting: timeout})


@pytest.mark.parametrize("session", [Quotes, Depth])
def test_a_market_session_s_doors_take_the_same_time_outs(form, session):
    exchange = QuoteExchangeID.SSE if session is Quotes else DepthExchangeID.SSE
    with (Level1Front() if session is Quotes else level2.Level2Front()) as front:
        address = "tcp://127.0.0.1:%d" % front.port
        for timeout in NO_LIMIT:
            md = form.connect(session, address, user="user01", password="pw", connect_timeout=timeout)
            try:
                form.do(md, "subscribe_market_data", ["600000"], exchange, timeout=timeout)
                form.do(md, "unsubscribe_market_data", ["600000"], exchange, timeout=timeout)
            finally:
                form.close(md)
        md = form.connect(session, address, user="user01", password="pw")
        try:
            subscribed = set(md.subscribed)
            for timeout, error in REFUSED_TIMEOUTS:
                with pytest.raises(error, match="subscribe: timeout takes"):
                    form.do(md, "subscribe_market_data", ["600000"], exchange, timeout=timeout)
            assert set(md.subscribed) == subscribed   # nothing subscribed, nothing sent
        finally:
            form.close(md)
