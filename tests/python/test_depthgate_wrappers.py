"""The API class and callback class of _depthgate: their places in the function
table, argument conversion and its error texts, and callbacks as dictionaries
end to end over TCP against the test front's level-2 role (l2feed)."""
import contextlib
import queue
import sys

import pytest

import _depthgate as m
import depthgate as dg
import l2feed
import waiting
from gatecheck import WAIT, module_functions, release_quietly, start_join
from l2feed import Level2Market, book_fields, pack

NS = "VELOLEV2API"
OVERLOAD = ("Wrong number or type of arguments for overloaded function "
            "'CVeloZephLev2MdApi_CreateZephLev2MdApi'.\n  Possible C/C++ prototypes are:\n"
            f"    {NS}::CVeloZephLev2MdApi::CreateZephLev2MdApi({NS}::TVeloZephMDSubModeType const &,bool)\n"
            f"    {NS}::CVeloZephLev2MdApi::CreateZephLev2MdApi({NS}::TVeloZephMDSubModeType const &)\n"
            f"    {NS}::CVeloZephLev2MdApi::CreateZephLev2MdApi()\n")
CALLBACKS = ["OnFrontConnected", "OnFrontDisconnected", "OnRspError", "OnRspUserLogin", "OnRspUserLogout"]
CALLBACKS += ["OnRsp%s%s" % (sub, kind) for kind in ("MarketData", "Index", "Transaction", "OrderDetail",
                                                       "PHMarketData", "PHTransaction", "ResendTransaction",
                                                       "ResendOrderDetail") for sub in ("Sub", "UnSub")]
CALLBACKS += ["OnRtnMarketData", "OnRtnIndex", "OnRtnTransaction", "OnRtnOrderDetail", "OnRtnPHMarketData",
              "OnRtnPHTransaction", "OnRtnResendTransaction", "OnRtnResendOrderDetail"]
LISTS = ["%s%s" % (sub, kind) for kind in ("MarketData", "Index", "Transaction", "OrderDetail", "PHMarketData",
                                           "PHTransaction", "ResendTransaction", "ResendOrderDetail")
         for sub in ("Subscribe", "UnSubscribe")]
OPERATIONS = ["Release", "Init", "Join", "RegisterFront", "RegisterNameServer", "RegisterMulticast",
              "RegisterSpi"] + LISTS + ["ReqUserLogin", "ReqUserLogout"]


def functions():
    return module_functions(m)


def test_table_positions_564_to_625():
    names = functions()
    assert len(names) == 625
    spi = ["CVeloZephLev2MdSpi_" + c for c in CALLBACKS]
    spi += ["new_CVeloZephLev2MdSpi", "delete_CVeloZephLev2MdSpi", "disown_CVeloZephLev2MdSpi",
            "CVeloZephLev2MdSpi_swigregister", "CVeloZephLev2MdSpi_swiginit"]
    api = ["CVeloZephLev2MdApi_CreateZephLev2MdApi", "CVeloZephLev2MdApi_GetApiVersion"]
    api += ["CVeloZephLev2MdApi_" + o for o in OPERATIONS] + ["CVeloZephLev2MdApi_swigregister"]
    assert len(spi) == 34 and len(api) == 28
    assert names[563:] == spi + api  # positions 564 to 625 counted from 1


@pytest.fixture
def api():
    api = dg.CVeloZephLev2MdApi.CreateZephLev2MdApi()
    yield api
    release_quietly(api)


@pytest.mark.parametrize("args", [(), ("1",), (49,), ("2", True), ("", False), (None, False)])
def test_factory_forms(args):
    api = m.CVeloZephLev2MdApi_CreateZephLev2MdApi(*args)
    assert isinstance(api, dg.CVeloZephLev2MdApi)
    assert api.SubscribeMarketData([b"600000"], "1") == -3  # not logged in
    api.Release()


def test_factory_refusals_and_version():
    for args in [("0", 1), ("00",), (1.5,)]:
        with pytest.raises(TypeError) as error:
            m.CVeloZephLev2MdApi_CreateZephLev2MdApi(*args)
        assert str(error.value) == OVERLOAD
    with pytest.raises(TypeError) as error:
        m.CVeloZephLev2MdApi_CreateZephLev2MdApi("0", True, 1)
    assert str(error.value) == ("CVeloZephLev2MdApi_CreateZephLev2MdApi expected at most 2 arguments, got 3"
                                "\nAdditional information:\n" + OVERLOAD)
    assert dg.CVeloZephLev2MdApi.GetApiVersion() == "4.0.0_20210426.11:30:00"


def test_argument_errors(api):
    login = dg.CVeloZephReqUserLoginField()

    def method(name):
        return "in method 'CVeloZephLev2MdApi_%s', " % name

    cases = [
        (lambda: api.SubscribeMarketData((b"600000",), "1"), TypeError, "not a list"),
        (lambda: api.SubscribeIndex([b"000300", "000001"], "1"), TypeError, "list must contain strings"),
        (lambda: api.SubscribeMarketData([b"600000"], 256), OverflowError,
         method("SubscribeMarketData") + f"argument 4 of type '{NS}::TVeloZephExchangeIDType'"),
        (lambda: api.UnSubscribeResendOrderDetail([], "12"), TypeError,
         method("UnSubscribeResendOrderDetail") + f"argument 4 of type '{NS}::TVeloZephExchangeIDType'"),
        (lambda: api.ReqUserLogin(login, 2 ** 31), OverflowError, method("ReqUserLogin") + "argument 3 of type 'int'"),
        (lambda: api.ReqUserLogin(login, 1.0), TypeError, method("ReqUserLogin") + "argument 3 of type 'int'"),
        (lambda: api.ReqUserLogout(login, 1), TypeError,
         method("ReqUserLogout") + f"argument 2 of type '{NS}::CVeloZephUserLogoutField *'"),
        (lambda: api.ReqUserLogin(None, 1), TypeError,
         method("ReqUserLogin") + f"argument 2 of type '{NS}::CVeloZephReqUserLoginField *'"),
        (lambda: api.RegisterFront(5), TypeError, method("RegisterFront") + "argument 2 of type 'char *'"),
        (lambda: api.RegisterMulticast("239.1.1.1", "10.0.0.1", 7), TypeError,
         method("RegisterMulticast") + "argument 4 of type 'char *'"),
        (lambda: api.RegisterSpi(login), TypeError,
         method("RegisterSpi") + f"argument 2 of type '{NS}::CVeloZephLev2MdSpi *'"),
        (lambda: m.CVeloZephLev2MdApi_Init(login), TypeError,
         method("Init") + f"argument 1 of type '{NS}::CVeloZephLev2MdApi *'"),
        (lambda: m.CVeloZephLev2MdApi_RegisterFront(api), TypeError,
         "CVeloZephLev2MdApi_RegisterFront expected 2 arguments, got 1"),
        (lambda: m.disown_CVeloZephLev2MdSpi(login), TypeError,
         f"in method 'disown_CVeloZephLev2MdSpi', argument 1 of type '{NS}::CVeloZephLev2MdSpi *'"),
    ]
    for call, error, text in cases:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == text
    # Not logged in: every list request and an empty list reach the API.
    assert [getattr(api, name)([b"600000", b"600001"], "1") for name in LISTS] == [-3] * 16
    assert api.SubscribeMarketData([], "2") == -3
    assert api.ReqUserLogin(login, 1) == -1  # before Init


def test_callback_class_functions_do_nothing():
    spi = dg.CVeloZephLev2MdSpi()
    assert m.CVeloZephLev2MdSpi_OnFrontConnected(42) is None
    for name in CALLBACKS[1:]:
        assert getattr(m, "CVeloZephLev2MdSpi_" + name)() is None
        assert getattr(m, "CVeloZephLev2MdSpi_" + name)(spi, None, 1, "x") is None
    assert m.delete_CVeloZephLev2MdSpi(None) is None

    class Mine(dg.CVeloZephLev2MdSpi):
        pass

    mine = Mine()
    before = sys.getrefcount(mine)
    m.disown_CVeloZephLev2MdSpi(mine)
    m.disown_CVeloZephLev2MdSpi(mine)
    assert sys.getrefcount(mine) == before + 1  # one reference, taken once


class Recorder(dg.CVeloZephLev2MdSpi):
    """Records every callback as (name, args); logs in on connection and
    subscribes from the login answer (calls on the API's thread)."""

    def __init__(self, api, codes=(b"600000",)):
        super().__init__()
        self.api, self.codes = api, list(codes)
        self.events = queue.Queue()

    def record(self, name, *args):
        self.events.put((name, args))

    def OnFrontConnected(self):
        self.record("OnFrontConnected")
        login = dg.CVeloZephReqUserLoginField()
        login.LogInAccount, login.Password = "user01", "secret"
        self.api.ReqUserLogin(login, 7)

    def OnRspUserLogin(self, *args):
        self.record("OnRspUserLogin", *args)
        self.record("subscribed", self.api.SubscribeMarketData(self.codes, "1"))

    def OnRspSubMarketData(self, *args):
        self.record("OnRspSubMarketData", *args)

    def OnRtnMarketData(self, *args):
        self.record("OnRtnMarketData", *args)

    def OnRtnTransaction(self, *args):
        self.record("OnRtnTransaction", *args)
        raise ValueError("raised by the callback")

    def OnRtnOrderDetail(self, *args):
        self.record("OnRtnOrderDetail", *args)

    def take(self, name):
        while True:
            got, args = waiting.get(self.events, name)
            if got == name:
                return args


class WithoutOrderDetail(Recorder):
    """A callback object that has no method OnRtnOrderDetail at all."""

    @property
    def OnRtnOrderDetail(self):
        raise AttributeError("OnRtnOrderDetail")


def start(market, mode="0", dispatch=False, spi_class=Recorder):
    api = dg.CVeloZephLev2MdApi.CreateZephLev2MdApi(mode, dispatch)
    spi = spi_class(api)
    api.RegisterSpi(spi)
    api.RegisterFront(market.address)
    api.Init()
    conn = market.front.wait_connection(timeout=WAIT)
    return api, spi, conn


@contextlib.contextmanager
def reporting():
    """The errors of callbacks, as the interpreter reports them (by default with
    their tracebacks to stderr)."""
    seen, hook = [], sys.unraisablehook
    sys.unraisablehook = lambda report: seen.append(
        (report.exc_type, str(report.exc_value), report.exc_traceback is not None))
    try:
        yield seen
    finally:
        sys.unraisablehook = hook


def test_callbacks_are_dictionaries_end_to_end():
    with reporting() as reported, Level2Market() as market:
        market.l2.login.update(sub_error_msg="\u8ba2\u9605\u6210\u529f")  # GB2312 on the wire
        api, spi, conn = start(market)
        try:
            login, info, request_id, last = spi.take("OnRspUserLogin")
            assert list(login) == l2feed.members("CVeloZephRspUserLoginField")
            assert (login["SessionID"], login["TradingDay"], login["UserType"]) == (5, "20240102", b"\x00")
            assert (info, request_id, last) == ({"ErrorID": 0, "ErrorMsg": ""}, 7, True)
            assert spi.take("subscribed") == (0,)
            assert spi.take("OnRspSubMarketData") == ({"ExchangeID": b"1", "SecurityID": "600000"},
                                                      {"ErrorID": 0, "ErrorMsg": "\u8ba2\u9605\u6210\u529f"},
                                                      0, True)
            # A book with three bid order volumes and an ask count beyond the 50 slots.
            conn.send(1, l2feed.MARKET_DATA_PUSH, book_fields(
                b"1", "600000", bids=[(10.5, 300)], asks=[(10.52, 2 ** 40)], bid_orders=[100, 200, 300],
                ask_orders=range(1, 51), ask_count=60, MDSecurityStat=b"2", Bid10NumOrders=-4))
            book, bid_count, bid_tuple, ask_count, ask_tuple = spi.take("OnRtnMarketData")
            assert list(book) == l2feed.members("CVeloZephLev2MarketDataField") and len(book) == 87
            assert (book["SecurityID"], book["ExchangeID"], book["MDSecurityStat"]) == ("600000", b"1", b"2")
            assert (book["BidPrice1"], book["BidVolume1"], book["AskVolume1"]) == (10.5, 300, 2 ** 40)
            assert (book["Bid10NumOrders"], book["IOPV"]) == (-4, 0.0)
            assert (bid_count, bid_tuple) == (3, (100, 200, 300) + (0,) * 47)
            assert (ask_count, ask_tuple) == (60, tuple(range(1, 51)))
            # An exception in a callback is printed; the API goes on with the next push.
            trade = pack("transaction", ExchangeID=b"1", SecurityID="600000", TradeVolume=2 ** 33 + 1,
                         BizIndex=-(2 ** 40), TradePrice=10.51, TradeBSFlag=b"B")
            conn.send(1, l2feed.level2.PUSHES["transaction"], [trade])
            conn.send(1, l2feed.level2.PUSHES["index"], [pack("index", SecurityID="000300")])
            conn.send(1, l2feed.level2.PUSHES["order_detail"], [pack(
                "order_detail", ExchangeID=b"2", SecurityID=b"\xd6\xd0\xff\xff\xce\xc4", OrderNO=2 ** 62)])
            (trade_dict,) = spi.take("OnRtnTransaction")
            assert list(trade_dict) == l2feed.members("CVeloZephLev2TransactionField")
            assert (trade_dict["TradeVolume"], trade_dict["BizIndex"]) == (2 ** 33 + 1, -(2 ** 40))
            (detail,) = spi.take("OnRtnOrderDetail")
            assert (detail["SecurityID"], detail["OrderNO"], detail["Side"]) == ("\u4e2d\u6587", 2 ** 62, b"\x00")
        finally:
            api.Release()
    # Only the raising method was reported; OnRtnIndex is the callback class's own.
    assert reported == [(ValueError, "raised by the callback", True)]


def test_dispatch_thread_gives_none_for_an_empty_side_and_a_missing_method_is_reported():
    with reporting() as reported, Level2Market() as market:
        api, spi, conn = start(market, "0", True, WithoutOrderDetail)
        try:
            spi.take("OnRspSubMarketData")
            conn.send(1, l2feed.level2.PUSHES["order_detail"], [pack("order_detail", SecurityID="1")])
            conn.send(1, l2feed.MARKET_DATA_PUSH, book_fields(b"1", "600000", bid_orders=[5, 6]))
            book, bid_count, bid_tuple, ask_count, ask_tuple = spi.take("OnRtnMarketData")
            assert (bid_count, bid_tuple[:3], ask_count, ask_tuple) == (2, (5, 6, 0), 0, None)
        finally:
            api.Release()
    assert [error for error, *_ in reported] == [AttributeError]


class ReleasingInside(Recorder):
    """Tries Release and Join inside its first OnRtnMarketData, which it has
    from the start: the pushes begin as soon as the automatic subscription is
    answered."""

    def __init__(self, api):
        super().__init__(api)
        self.outcome = {}

    def OnRtnMarketData(self, *args):
        if "release" not in self.outcome:
            try:
                self.api.Release()
            except RuntimeError as error:
                self.outcome["release"] = str(error)
            self.outcome["join"] = self.api.Join()
        super().OnRtnMarketData(*args)


def test_release_and_join_rules():
    with Level2Market(updates=200) as market:
        api, spi, conn = start(market, spi_class=ReleasingInside)
        joiner, joined = start_join(api)  # callbacks go on while a thread is inside Join
        spi.take("OnRtnMarketData")
        spi.take("OnRtnMarketData")
        assert spi.outcome == {"release": "CVeloZephLev2MdApi_Release: not allowed inside a callback, "
                                          "whose thread it would wait for", "join": -1}
        api.Release()  # from the program's thread while pushes are in flight
        waiting.join(joiner, "Join to return after Release")
        assert joined.get(timeout=0) == 0
        with pytest.raises(ReferenceError):
            api.SubscribeMarketData([b"600000"], "1")
