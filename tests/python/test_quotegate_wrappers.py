"""The API class and callback class of _quotegate: the function table, the
factory's overloads, argument conversion (code lists of bytes) and its error
texts, the callback director and its upcall guard, and the API object driven
against the level-1 role of the test front over TCP."""
import gc
import queue
import sys
import threading
import weakref

import pytest

import _quotegate as m
import quotegate as qg
import waiting
from front.level1 import Level1Front, SPECIFIC_MARKET, SPECIFIC_SECURITY
from front.zeph import Record
from gatecheck import (WAIT, Recording, check_callback_argument_error, check_release_ends_join,
                       connect, module_functions, refusing_inside, release_quietly,
                       start_refusing_inside, type_error_text)
from gatecheck import login as log_in

NS = "VELOLEV1API"
API_T, SPI_T = f"{NS}::CVeloZephXMdApi *", f"{NS}::CVeloZephXMdSpi *"
EXCHANGE_T, MARKET_T = f"{NS}::TVeloZephExchangeIDType", f"{NS}::TVeloZephMarketIDType"
C = qg.cvar

# Wire fields of the pushes and mirror answers the tests send, from their byte layouts.
MD_BASE = Record("ZephMarketDataBaseField", 0x100C,
                 [("ExchangeID", "char"), ("SecurityID", "char", 31), ("SecurityName", "char", 81)])
MD_LAST_MATCH = Record("ZephMarketDataLastMatchField", 0x100E, [
    ("LastPrice", "double"), ("Volume", "long"), ("Turnover", "double"), ("TradingCount", "long"),
    ("PERatio1", "double"), ("PERatio2", "double"), ("PriceUpDown1", "double"), ("PriceUpDown2", "double"),
    ("OpenInterest", "long"), ("HighestPrice", "double"), ("LowestPrice", "double"), ("IOPV", "double")])
MD_BEST_PRICE = Record("ZephMarketDataBestPriceField", 0x100F, [
    ("BidPrice1", "double"), ("BidVolume1", "long"), ("AskPrice1", "double"), ("AskVolume1", "long")])
QRY_RSP_INFO = Record("ZephQryRspInfoField", 0x101C, [
    ("UserRequestID", "int"), ("EndFlag", "char"), ("ErrorID", "int"), ("ErrorMsg", "char", 81)])
MARKET_DATA_ID, MARKET_DATA_SIZE = 0x1006, 464  # SecurityID at 9, ExchangeID at 40


def full_market_data(code, exchange):
    record = bytearray(MARKET_DATA_SIZE)
    record[9:9 + len(code)] = code
    record[40:41] = exchange
    return bytes(record)


# Every callback in slot order: its argument shape (r record, n result, i request id or
# reason, b last flag) and the class of its record.
SEC, MKT = "CVeloZephSpecificSecurityField", "CVeloZephSpecificMarketField"
MD, PH, SPECIAL = "CVeloZephMarketDataField", "CVeloZephPHMarketDataField", "CVeloZephSpecialMarketDataField"
SIMPLIFY, SEC_STATUS, MKT_STATUS = ("CVeloZephSimplifyMarketDataField", "CVeloZephSecurityStatusField",
                                    "CVeloZephMarketStatusField")


def answers(record, *kinds):
    return [(f"OnRsp{way}{kind}", "rn", record) for kind in kinds for way in ("Sub", "UnSub")]


CALLBACKS = (
    [("OnFrontConnected", "", None), ("OnFrontDisconnected", "i", None),
     ("OnRspGetConnectionInfo", "rni", "CVeloZephConnectionInfoField"),
     ("OnRspUserLogin", "rni", "CVeloZephRspUserLoginField"),
     ("OnRspUserLogout", "rni", "CVeloZephUserLogoutField")]
    + answers(SEC, "MarketData", "PHMarketData", "SpecialMarketData", "SimplifyMarketData", "SecurityStatus")
    + answers(MKT, "MarketStatus", "ImcParams")
    + [("OnRspInquiryMarketDataMirror", "rnib", MD), ("OnRspInquiryPHMarketDataMirror", "rnib", PH),
       ("OnRspInquirySpecialMarketDataMirror", "rnib", SPECIAL)]
    + answers(SEC, "SPMarketData", "SPSimplifyMarketData", "SPSecurityStatus") + answers(MKT, "SPMarketStatus")
    + [("OnRspInquirySPMarketDataMirror", "rnib", MD)]
    + [("OnRtn" + kind, "r", record) for kind, record in (
        ("MarketData", MD), ("PHMarketData", PH), ("SpecialMarketData", SPECIAL),
        ("SimplifyMarketData", SIMPLIFY), ("SecurityStatus", SEC_STATUS), ("MarketStatus", MKT_STATUS),
        ("ImcParams", "CVeloZephImcParamsField"), ("SPMarketData", MD), ("SPSimplifyMarketData", SIMPLIFY),
        ("SPSecurityStatus", SEC_STATUS), ("SPMarketStatus", MKT_STATUS))]
    + answers(SEC, "RapidMarketData") + [("OnRtnRapidMarketData", "r", "CVeloZephRapidMarketDataField")]
    + answers(SEC, "FundsFlowMarketData") + [("OnRtnFundsFlowMarketData", "r", "CVeloZephFundsFlowMarketDataField")])

# Every operation in slot order with its arguments after the API object: t text,
# c code list + exchange, k market, i request id, or a structure class name.
CODE_OPS = [f"{way}{kind}" for kind in ("MarketData", "PHMarketData", "SpecialMarketData",
                                         "SimplifyMarketData", "SecurityStatus")
            for way in ("Subscribe", "UnSubscribe")]
OPERATIONS = (
    [("Release", ""), ("Init", ""), ("Join", ""), ("RegisterFront", "t"), ("RegisterNameServer", "t"),
     ("RegisterFensUserInfo", "CVeloZephFensUserInfoField"), ("RegisterMulticast", "ttt"),
     ("RegisterDeriveServer", "t"), ("RegisterDeriveMulticast", "ttt"), ("RegisterSpi", "spi"),
     ("ReqGetConnectionInfo", "i"), ("ReqUserLogin", "CVeloZephReqUserLoginField"),
     ("ReqUserLogout", "CVeloZephUserLogoutField")]
    + [(op, "c") for op in CODE_OPS]
    + [(f"{way}{kind}", "k") for kind in ("MarketStatus", "ImcParams") for way in ("Subscribe", "UnSubscribe")]
    + [("ReqInquiryMarketDataMirror", "CVeloZephInquiryMarketDataField"),
       ("ReqInquiryPHMarketDataMirror", "CVeloZephInquiryMarketDataField"),
       ("ReqInquirySpecialMarketDataMirror", "CVeloZephInquirySpecialMarketDataField")]
    + [(f"{way}{kind}", "c") for kind in ("SPMarketData", "SPSimplifyMarketData", "SPSecurityStatus")
       for way in ("Subscribe", "UnSubscribe")]
    + [(f"{way}SPMarketStatus", "k") for way in ("Subscribe", "UnSubscribe")]
    + [("ReqInquirySPMarketDataMirror", "CVeloZephInquiryMarketDataField")]
    + [(f"{way}{kind}", "c") for kind in ("RapidMarketData", "FundsFlowMarketData")
       for way in ("Subscribe", "UnSubscribe")])


@pytest.fixture
def api():
    api = qg.CVeloZephXMdApi.CreateZephXMdApi()
    yield api
    release_quietly(api)


class Recorder(Recording, qg.CVeloZephXMdSpi):
    """Puts each callback it defines on a queue as (name, args); market data is
    copied inside the callback, since the record is lent for the call only."""
    structure_type = qg._Structure

    def OnFrontConnected(self):
        self.record("OnFrontConnected")

    def OnFrontDisconnected(self, reason):
        self.record("OnFrontDisconnected", reason)

    def OnRspUserLogin(self, login, info, request_id):
        self.record("OnRspUserLogin", login.UserID, login.TradingDay, info.ErrorID, info.ErrorMsg, request_id)

    def OnRspSubMarketData(self, security, info):
        self.record("OnRspSubMarketData", security.ExchangeID, security.SecurityID, info.ErrorID)

    def OnRspSubMarketStatus(self, market, info):
        self.record("OnRspSubMarketStatus", market.MarketID)

    def OnRtnMarketData(self, data):
        self.record("OnRtnMarketData", data.SecurityID, data.SecurityName, data.LastPrice, data.Volume,
                    data.BidPrice1, data.AskVolume1, data)

    def OnRspInquiryMarketDataMirror(self, data, info, request_id, last):
        self.record("OnRspInquiryMarketDataMirror", None if data is None else data.SecurityID,
                    info.ErrorID, request_id, last)


# ------------------------------------------------------------------ function table

def functions():
    return module_functions(m)


def test_callback_and_api_class_functions_end_the_table_in_slot_order():
    names = functions()
    assert len(names) == 746
    spi = ["CVeloZephXMdSpi_" + name for name, _, _ in CALLBACKS] + [
        "new_CVeloZephXMdSpi", "delete_CVeloZephXMdSpi", "disown_CVeloZephXMdSpi",
        "CVeloZephXMdSpi_swigregister", "CVeloZephXMdSpi_swiginit"]
    api = ["CVeloZephXMdApi_CreateZephXMdApi", "CVeloZephXMdApi_GetApiVersion"] + \
          ["CVeloZephXMdApi_" + op for op, _ in OPERATIONS] + ["CVeloZephXMdApi_swigregister"]
    assert (len(CALLBACKS), len(OPERATIONS)) == (48, 43)
    assert names[-(53 + 46):] == spi + api
    # Release, Init, Join, OnFrontConnected and new_ take their one object directly.
    for one in (m.CVeloZephXMdApi_Release, m.CVeloZephXMdApi_Init, m.CVeloZephXMdApi_Join,
                m.CVeloZephXMdSpi_OnFrontConnected, m.new_CVeloZephXMdSpi):
        with pytest.raises(TypeError, match="takes exactly one argument"):
            one()
    with pytest.raises(TypeError, match="takes no arguments"):
        m.CVeloZephXMdApi_GetApiVersion(1)
    assert qg.CVeloZephXMdApi.GetApiVersion() == "1.0.3_20220303.14:00:00"


def argument(op, kind):
    return {"t": lambda: ["tcp://127.0.0.1:1"], "ttt": lambda: ["239.255.0.1:7000", "127.0.0.1", ""],
            "spi": lambda: [None], "i": lambda: [3], "c": lambda: [[b"600000", b"000001"], "1"],
            "k": lambda: ["1"]}.get(kind, lambda: [getattr(qg, kind)()] + ([] if op.startswith("Register") else [5]))()


def test_every_operation_reaches_the_api_and_returns_its_result(api):
    # Not started and not logged in: every request is refused with -1.
    results = {op: getattr(api, op)(*argument(op, kind)) for op, kind in OPERATIONS[3:]}
    assert {op for op, r in results.items() if r is not None} == {op for op, _ in OPERATIONS[10:]}
    assert set(results[op] for op, _ in OPERATIONS[10:]) == {-1}
    assert api.Init() is None and api.Release() is None


# ------------------------------------------------------------------ the factory

OVERLOADS = ("Wrong number or type of arguments for overloaded function "
             "'CVeloZephXMdApi_CreateZephXMdApi'.\n  Possible C/C++ prototypes are:\n"
             f"    {NS}::CVeloZephXMdApi::CreateZephXMdApi({NS}::TVeloZephMDSubModeType const &,"
             f"{NS}::TVeloZephMDSubModeType const &)\n"
             f"    {NS}::CVeloZephXMdApi::CreateZephXMdApi({NS}::TVeloZephMDSubModeType const &)\n"
             f"    {NS}::CVeloZephXMdApi::CreateZephXMdApi()\n")


@pytest.mark.parametrize("args, text", [
    (("22",), OVERLOADS), ((b"2",), OVERLOADS), ((2.0,), OVERLOADS), ((300,), OVERLOADS),
    (("0", "\u00e9"), OVERLOADS), (("0", -129), OVERLOADS),
    (("2", "2", "2"), "CVeloZephXMdApi_CreateZephXMdApi expected at most 2 arguments, got 3\n"
                      "Additional information:\n" + OVERLOADS),
])
def test_factory_overload_errors(args, text):
    with pytest.raises(TypeError) as e:
        qg.CVeloZephXMdApi.CreateZephXMdApi(*args)
    assert str(e.value) == text and type(e.value) is TypeError


@pytest.fixture(scope="module")
def shared_front():
    with Level1Front() as front:
        yield front


# The modes shown by the API: a login goes out at once over TCP (0) but not in
# multicast mode before the group speaks (-1); after a TCP login a rapid
# subscription without derive server gives -2 in TCP derive mode and -3 in
# multicast derive mode without a group.
@pytest.mark.parametrize("args, login, rapid", [
    ((), 0, -2), (("2",), -1, None), ((50,), -1, None), (("0", "2"), 0, -3), ((48, "2"), 0, -3),
    (("", None), 0, -2), (("1", 48), 0, -2),
])
def test_factory_modes(shared_front, args, login, rapid):
    api = qg.CVeloZephXMdApi.CreateZephXMdApi(*args)
    assert type(api) is qg.CVeloZephXMdApi and api.this.own() is False
    spi = Recorder()
    try:
        api.RegisterSpi(spi)
        api.RegisterFront(f"tcp://127.0.0.1:{shared_front.port}")
        api.Init()
        if login == 0:
            spi.next("OnFrontConnected")
        assert api.ReqUserLogin(qg.CVeloZephReqUserLoginField(), 1) == login
        if rapid is not None:
            spi.next("OnRspUserLogin")
            assert api.SubscribeRapidMarketData([b"600000"], "1") == rapid
    finally:
        api.Release()
    with pytest.raises(AttributeError):
        qg.CVeloZephXMdApi()


# ------------------------------------------------------------------ argument conversion

class Code(bytes):
    pass


LOGIN, LOGOUT = qg.CVeloZephReqUserLoginField, qg.CVeloZephUserLogoutField
SUB = "CVeloZephXMdApi_SubscribeMarketData"
ARGUMENT_ERRORS = [
    # (function, arguments after the API object, error, text)
    ("SubscribeMarketData", lambda: (["600000"], "1"), TypeError, "list must contain strings"),
    ("SubscribeMarketData", lambda: ([b"600000", bytearray(b"000001")], "1"), TypeError,
     "list must contain strings"),
    ("SubscribeMarketData", lambda: ((b"600000",), "1"), TypeError, "not a list"),
    ("SubscribeMarketData", lambda: (b"600000", "1"), TypeError, "not a list"),
    ("UnSubscribeFundsFlowMarketData", lambda: (None, "1"), TypeError, "not a list"),
    ("SubscribeMarketData", lambda: ([b"600000"], "SH"), TypeError, type_error_text(SUB, 4, EXCHANGE_T)),
    ("SubscribeMarketData", lambda: ([b"600000"], 128), OverflowError, type_error_text(SUB, 4, EXCHANGE_T)),
    ("SubscribeMarketData", lambda: ([b"600000"],), TypeError, f"{SUB} expected 3 arguments, got 2"),
    ("SubscribeMarketData", lambda: ([], "1", 1), TypeError, f"{SUB} expected 3 arguments, got 4"),
    ("SubscribeMarketStatus", lambda: ("12",), TypeError,
     type_error_text("CVeloZephXMdApi_SubscribeMarketStatus", 2, MARKET_T)),
    ("UnSubscribeSPMarketStatus", lambda: (b"1",), TypeError,
     type_error_text("CVeloZephXMdApi_UnSubscribeSPMarketStatus", 2, MARKET_T)),
    ("ReqUserLogin", lambda: (LOGIN(), 2 ** 31), OverflowError,
     type_error_text("CVeloZephXMdApi_ReqUserLogin", 3, "int")),
    ("ReqUserLogin", lambda: (LOGIN(), 1.0), TypeError, type_error_text("CVeloZephXMdApi_ReqUserLogin", 3, "int")),
    ("ReqUserLogin", lambda: (LOGOUT(), 1), TypeError,
     type_error_text("CVeloZephXMdApi_ReqUserLogin", 2, f"{NS}::CVeloZephReqUserLoginField *")),
    ("ReqUserLogin", lambda: (None, 1), TypeError,
     type_error_text("CVeloZephXMdApi_ReqUserLogin", 2, f"{NS}::CVeloZephReqUserLoginField *")),
    ("RegisterFront", lambda: (b"tcp://127.0.0.1:1",), TypeError,
     type_error_text("CVeloZephXMdApi_RegisterFront", 2, "char *")),
    ("RegisterMulticast", lambda: ("239.255.0.1:7000", "127.0.0.1", 5), TypeError,
     type_error_text("CVeloZephXMdApi_RegisterMulticast", 4, "char *")),
    ("RegisterSpi", lambda: (LOGIN(),), TypeError, type_error_text("CVeloZephXMdApi_RegisterSpi", 2, SPI_T)),
]


def fresh_copy(value):
    if isinstance(value, bytes):
        return bytes(bytearray(value))
    if isinstance(value, str):
        return "".join(list(value))
    return value


@pytest.mark.parametrize("op, args, error, text", ARGUMENT_ERRORS)
def test_api_argument_errors(api, op, args, error, text):
    # Codes of this call alone: a constant shared with other objects could lose
    # references to a collection during the call and hide one the call keeps.
    given = tuple([fresh_copy(c) for c in a] if isinstance(a, list) else a for a in args())
    codes = [c for a in given if isinstance(a, list) for c in a]
    before = [sys.getrefcount(c) for c in codes]
    with pytest.raises(error) as e:
        getattr(m, "CVeloZephXMdApi_" + op)(api, *given)
    assert str(e.value) == text and type(e.value) is error
    assert [sys.getrefcount(c) for c in codes] == before  # nothing held past the call


@pytest.mark.parametrize("wrong", [None, object(), qg.CVeloZephRspInfoField])
def test_anything_but_an_api_object_is_refused(wrong):
    for op, args in (("Init", None), ("SubscribeMarketData", ([b"1"], "1")), ("SubscribeImcParams", ("1",))):
        function = getattr(m, "CVeloZephXMdApi_" + op)
        with pytest.raises(TypeError) as e:
            function(wrong) if args is None else function(wrong, *args)
        assert str(e.value) == type_error_text("CVeloZephXMdApi_" + op, 1, API_T)


def test_calls_after_release_raise():
    api = qg.CVeloZephXMdApi.CreateZephXMdApi()
    spi = Recorder()
    api.RegisterSpi(spi)
    api.Release()
    for call in (api.Init, api.Join, api.Release, lambda: api.SubscribeMarketData([b"600000"], "1"),
                 lambda: api.SubscribeMarketStatus("1"), lambda: api.ReqUserLogin(LOGIN(), 1),
                 lambda: m.CVeloZephXMdApi_Init(api.this)):
        with pytest.raises(ReferenceError, match="the API object was released"):
            call()
    # Released: the callback object is no longer kept and goes with the program's reference.
    kept = weakref.ref(spi)
    del spi
    gc.collect()
    assert kept() is None


# ------------------------------------------------------------------ callback class functions

def test_every_callback_reaches_a_subclass_override_with_its_structure_classes():
    for name, shape, record in CALLBACKS:
        received = []

        def override(self, *args):
            received.append([(type(a), a.this.own()) if isinstance(a, qg._Structure) else a for a in args])

        spi = type("Override" + name, (qg.CVeloZephXMdSpi,), {name: override})()
        given = {"r": lambda: getattr(qg, record)(), "n": qg.CVeloZephRspInfoField,
                 "i": lambda: -7, "b": lambda: True}
        # The pointer object instead of the instance: the director forwards to the instance.
        assert getattr(m, "CVeloZephXMdSpi_" + name)(spi.this, *[given[k]() for k in shape]) is None
        want = {"r": lambda: (getattr(qg, record), False), "n": lambda: (qg.CVeloZephRspInfoField, False),
                "i": lambda: -7, "b": lambda: True}
        assert received == [[want[k]() for k in shape]], name


def test_upcalls_do_not_recurse_and_errors_reach_a_python_caller():
    calls = []

    class Sub(qg.CVeloZephXMdSpi):
        def OnRtnMarketData(self, data):
            calls.append(data)
            return super().OnRtnMarketData(data)  # the class's own method: does nothing

        def OnRspInquiryMarketDataMirror(self, data, info, request_id, last):
            raise ValueError("from the callback")

    spi = Sub()
    assert spi.OnRtnMarketData(None) is None and calls == [None]
    # The instance itself as argument 1: the guard calls nothing, not even the override.
    assert m.CVeloZephXMdSpi_OnRtnMarketData(spi, qg.CVeloZephMarketDataField()) is None and len(calls) == 1
    with pytest.raises(ValueError, match="from the callback"):
        m.CVeloZephXMdSpi_OnRspInquiryMarketDataMirror(spi.this, None, None, 7, True)
    plain = qg.CVeloZephXMdSpi()
    assert plain.OnRspInquiryMarketDataMirror(None, None, 7, False) is None
    assert m.CVeloZephXMdSpi_OnFrontConnected(plain.this) is None


CALLBACK_ERRORS = [
    ("OnRspInquiryMarketDataMirror", lambda: (None, None, 1, 1), TypeError, 5, "bool"),
    ("OnRspInquiryMarketDataMirror", lambda: (None, None, 1, None), TypeError, 5, "bool"),
    ("OnFrontDisconnected", lambda: (2 ** 31,), OverflowError, 2, "int"),
    ("OnRspSubMarketData", lambda: (qg.CVeloZephSpecificMarketField(), None), TypeError, 2,
     f"{NS}::CVeloZephSpecificSecurityField *"),
    ("OnRspUserLogin", lambda: (None, qg.CVeloZephQryRspInfoField(), 1), TypeError, 3,
     f"{NS}::CVeloZephRspInfoField *"),
]


@pytest.mark.parametrize("callback, args, error, position, type_text", CALLBACK_ERRORS)
def test_callback_argument_errors(callback, args, error, position, type_text):
    check_callback_argument_error(m, "CVeloZephXMdSpi_" + callback, Recorder(), args(), error, position,
                                  type_text)


def test_callback_count_instance_and_class_function_errors():
    with pytest.raises(TypeError, match=r"^CVeloZephXMdSpi_OnRtnMarketData expected 2 arguments, got 3$"):
        m.CVeloZephXMdSpi_OnRtnMarketData(Recorder(), None, None)
    for wrong in (None, object(), qg.CVeloZephMarketDataField()):
        with pytest.raises(TypeError) as e:
            m.CVeloZephXMdSpi_OnRtnMarketData(wrong, None)
        assert str(e.value) == type_error_text("CVeloZephXMdSpi_OnRtnMarketData", 1, SPI_T)
    with pytest.raises(TypeError, match="^swiginit expected 2 arguments, got 3$"):
        m.CVeloZephXMdSpi_swiginit(Recorder(), None, None)
    with pytest.raises(TypeError, match="^swigregister expected 1 arguments, got 2$"):
        m.CVeloZephXMdSpi_swigregister((qg.CVeloZephXMdSpi, qg.CVeloZephXMdSpi))


def test_disown_once_and_delete_once(api):
    spi = Recorder()
    before = sys.getrefcount(spi)
    m.disown_CVeloZephXMdSpi(spi)
    m.disown_CVeloZephXMdSpi(spi.this)
    assert sys.getrefcount(spi) == before + 1
    other = Recorder()
    m.delete_CVeloZephXMdSpi(other)
    m.delete_CVeloZephXMdSpi(other.this)  # frees once
    with pytest.raises(ReferenceError, match="the callback object was deleted"):
        m.CVeloZephXMdSpi_OnRtnMarketData(other.this, None)
    registered = Recorder()
    api.RegisterSpi(registered)
    with pytest.raises(RuntimeError, match="registered"):
        m.delete_CVeloZephXMdSpi(registered)


# ------------------------------------------------------------------ against the test front

@pytest.fixture
def front():
    with Level1Front() as front:
        front.mirror["answer"] = False  # the test sends the mirror answers itself
        yield front


def start(api, front, spi):
    connect(api, front, spi)
    return front.wait_connection(timeout=WAIT)


def login(api, spi, request_id=11):
    return log_in(api, spi, qg.CVeloZephReqUserLoginField, request_id)


def test_login_subscribe_merged_market_data_mirror_and_disconnect(api, front):
    spi = Recorder()
    conn = start(api, front, spi)
    assert login(api, spi) == ("user01", "20240102", 0, "", 11)

    codes = [b"600000", Code(b"600036")]
    assert api.SubscribeMarketData(codes, "1") == 0
    assert [spi.next("OnRspSubMarketData") for _ in codes] == [("1", "600000", 0), ("1", "600036", 0)]
    leaves = conn.wait_packages(1, message_id=0x3000, timeout=WAIT)[0].fields
    assert [SPECIFIC_SECURITY.unpack(data)["SecurityID"] for _, data in leaves] == [b"600000", b"600036"]
    assert api.SubscribeMarketData([], "1") == 0  # an empty list: a request without codes
    assert conn.wait_packages(2, message_id=0x3000, timeout=WAIT)[1].fields == []
    assert api.SubscribeMarketStatus(1) == 0  # the character with code 1, not '1'
    assert spi.next("OnRspSubMarketStatus") == ("\x01",)
    sent = conn.wait_packages(1, message_id=0x600A, timeout=WAIT)[0].fields
    assert SPECIFIC_MARKET.unpack(sent[0][1][:1])["MarketID"] == b"\x01"

    # Partial market data merges into one snapshot per security.
    base = (MD_BASE.field_id, MD_BASE.pack(ExchangeID=b"1", SecurityID="600000", SecurityName="NAME-A"))
    conn.send(1, 0x3004, [base, (MD_LAST_MATCH.field_id, MD_LAST_MATCH.pack(LastPrice=10.5, Volume=1000))])
    conn.send(1, 0x3004, [base, (MD_BEST_PRICE.field_id, MD_BEST_PRICE.pack(BidPrice1=10.49, AskVolume1=300))])
    first = spi.next("OnRtnMarketData")
    assert first[:6] == ("600000", "NAME-A", 10.5, 1000, 0.0, 0)
    second = spi.next("OnRtnMarketData")
    assert second[:6] == ("600000", "NAME-A", 10.5, 1000, 10.49, 300)
    with pytest.raises(ReferenceError):  # lent for the callback only
        second[6].LastPrice

    assert api.ReqInquiryMarketDataMirror(qg.CVeloZephInquiryMarketDataField(), 7) == 0
    conn.send(1, 0x3010, [(QRY_RSP_INFO.field_id, QRY_RSP_INFO.pack(UserRequestID=7, EndFlag=b"1")),
                          (MARKET_DATA_ID, full_market_data(b"600000", b"1"))])
    conn.send(1, 0x3010, [(QRY_RSP_INFO.field_id, QRY_RSP_INFO.pack(UserRequestID=7, EndFlag=b"3"))])
    assert spi.next("OnRspInquiryMarketDataMirror") == ("600000", 0, 7, False)
    assert spi.next("OnRspInquiryMarketDataMirror") == (None, 0, 7, True)

    conn.close()
    reason, = spi.next("OnFrontDisconnected")
    assert isinstance(reason, int) and reason != 0
    assert api.SubscribeMarketData([b"600000"], "1") == -1  # the gate shut with the connection


def test_exceptions_in_callbacks_are_reported_and_the_api_goes_on(api, front, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append((u.exc_type, repr(u.object))))

    class Faulty(Recorder):
        def OnFrontConnected(self):
            super().OnFrontConnected()
            raise ValueError("connected badly")

        def OnRtnMarketData(self, data):
            super().OnRtnMarketData(data)
            raise KeyError("market data")

    spi = Faulty()
    conn = start(api, front, spi)
    assert login(api, spi)[2] == 0  # the next callbacks still arrive
    api.SubscribeMarketData([b"600000"], "1")
    base = (MD_BASE.field_id, MD_BASE.pack(ExchangeID=b"1", SecurityID="600000"))
    for price in (1.0, 2.0):
        conn.send(1, 0x3004, [base, (MD_LAST_MATCH.field_id, MD_LAST_MATCH.pack(LastPrice=price))])
    assert [spi.next("OnRtnMarketData")[2] for _ in range(2)] == [1.0, 2.0]
    # The recorder sees the second push before its callback raises: its report may come later.
    waiting.wait_until(lambda: len(reported) >= 3, "the second push's exception reported")
    assert [r[0] for r in reported] == [ValueError, KeyError, KeyError]
    assert "OnFrontConnected" in reported[0][1] and "OnRtnMarketData" in reported[1][1]


def test_release_and_join_inside_a_callback_are_refused_and_a_dropped_callback_object_is_kept(api, front):
    outcome = queue.Queue()

    class Inside(refusing_inside(qg.CVeloZephXMdSpi, api, outcome)):
        def OnRspUserLogin(self, login, info, request_id):
            outcome.put(("login", request_id))

    start_refusing_inside(api, front, Inside, outcome, registered=gc.collect)
    assert api.ReqUserLogin(LOGIN(), 4) == 0  # still alive
    assert waiting.get(outcome, "the login answer") == ("login", 4)


def test_release_from_another_thread_ends_a_join_while_callbacks_are_pending(api, front):
    inside, go_on = threading.Event(), threading.Event()

    class Slow(Recorder):
        def OnRtnMarketData(self, data):
            inside.set()
            go_on.wait(WAIT)

    spi = Slow()
    conn = start(api, front, spi)
    login(api, spi)
    api.SubscribeMarketData([b"600000"], "1")
    base = (MD_BASE.field_id, MD_BASE.pack(ExchangeID=b"1", SecurityID="600000"))
    for _ in range(50):
        conn.send(1, 0x3004, [base])

    def joining():
        waiting.wait_event(inside, "the callback")  # the API thread waits in a callback, a Python thread in Join

    # This thread still runs once Release is started: Join and Release hold no interpreter lock.
    check_release_ends_join(api, joining=joining, releasing=go_on.set)
