"""The API class and callback class of _ordergate: argument conversion and its
error texts, the callback director and its upcall guard, object lifetimes,
and the API object driven against the order-entry test front."""
import gc
import queue
import re
import subprocess
import sys
import threading
import weakref

import pytest

import _ordergate as m
import ordergate as og
import waiting
from front.orderentry import OrderEntryFront
from gatecheck import (WAIT, Recording, check_callback_argument_error, check_release_ends_join,
                       refusing_inside, release_quietly, start_refusing_inside, type_error_text)
from gatecheck import connect as start
from gatecheck import login as log_in

API_T = "ZIVOZUVUVERU::CVeloZephTraderApi *"
SPI_T = "ZIVOZUVUVERU::CVeloZephTraderSpi *"


@pytest.fixture
def api(tmp_path):
    api = og.CVeloZephTraderApi.CreateZephTraderApi(str(tmp_path) + "/")
    yield api
    release_quietly(api)


class Recorder(Recording, og.CVeloZephTraderSpi):
    """Records each callback it defines as (name, args); OnRtnTrade is left to the base."""
    structure_type = og._Structure

    def OnFrontConnected(self):
        self.record("OnFrontConnected")

    def OnFrontDisconnected(self, reason):
        self.record("OnFrontDisconnected", reason)

    def OnRspError(self, info, request_id, last):
        self.record("OnRspError", info, request_id, last)

    def OnRspUserLogin(self, login, info, request_id):
        self.record("OnRspUserLogin", login.TradingDay, login.FrontID, login.UserID, info.ErrorID,
                    request_id, login, info)

    def OnRtnOrder(self, order):
        self.record("OnRtnOrder", order.OrderStatus, order)

    def OnRtnMarketStatus(self, status):
        self.record("OnRtnMarketStatus", status.MarketID, status.MarketStatus, status)

    def OnRspQryExchange(self, exchange, info, request_id, last):
        self.record("OnRspQryExchange", exchange, info, request_id, last)


# ------------------------------------------------------------------ argument conversion

def request_functions():
    """(operation, structure class) of the 65 requests, the structure named by
    the function's own error text for a wrong argument 2."""
    api = og.CVeloZephTraderApi.CreateZephTraderApi()
    try:
        found = []
        for name in vars(m):
            if not name.startswith("CVeloZephTraderApi_Req") or name.endswith("ConnectionInfo"):
                continue
            with pytest.raises(TypeError) as e:
                getattr(m, name)(api, object(), 1)
            structure = re.fullmatch(r".*'ZIVOZUVUVERU::(\w+) \*'", str(e.value)).group(1)
            found.append((name[len("CVeloZephTraderApi_"):], getattr(og, structure)))
        return found
    finally:
        api.Release()


REQUESTS = request_functions()


def test_the_api_class_functions_in_slot_order():
    names = [n for n in vars(m) if n.startswith("CVeloZephTraderApi_")]
    assert names[:5] == ["CVeloZephTraderApi_CreateZephTraderApi", "CVeloZephTraderApi_GetApiVersion",
                         "CVeloZephTraderApi_Release", "CVeloZephTraderApi_Init", "CVeloZephTraderApi_Join"]
    assert names[-2:] == ["CVeloZephTraderApi_ReqQryNegotiationParam", "CVeloZephTraderApi_swigregister"]
    assert len(names) == 78 and len(REQUESTS) == 65
    spi = [n for n in vars(m) if n.startswith(("CVeloZephTraderSpi_", "new_CVeloZephTraderSpi",
                                                "delete_CVeloZephTraderSpi", "disown_CVeloZephTraderSpi"))]
    assert spi[0] == "CVeloZephTraderSpi_OnFrontConnected" and spi[87] == "CVeloZephTraderSpi_OnRspQryNegotiationParam"
    assert spi[88:] == ["new_CVeloZephTraderSpi", "delete_CVeloZephTraderSpi", "disown_CVeloZephTraderSpi",
                        "CVeloZephTraderSpi_swigregister", "CVeloZephTraderSpi_swiginit"]
    every = [n for n, v in vars(m).items() if type(v).__name__ == "builtin_function_or_method"]
    assert len(every) == 3490 and every.index(spi[0]) == 3319 and every.index(names[0]) == 3412
    # Release, Init, Join and OnFrontConnected take their one object directly.
    for one in (m.CVeloZephTraderApi_Release, m.CVeloZephTraderApi_Init, m.CVeloZephTraderApi_Join,
                m.CVeloZephTraderSpi_OnFrontConnected, m.new_CVeloZephTraderSpi):
        with pytest.raises(TypeError, match="takes exactly one argument"):
            one()


def test_every_request_reaches_the_api_and_returns_its_code(api):
    # Not started, so every request is refused with -1; True is taken as 1.
    assert [getattr(api, op)(cls(), True) for op, cls in REQUESTS] == [-1] * 65
    assert api.ReqGetConnectionInfo(2) == -1
    assert api.SubscribePrivateTopic(7) is None and api.SubscribePublicTopic(og.VELO_TERT_QUICK) is None
    assert api.RegisterFront("tcp://127.0.0.1:1") is None and api.RegisterSpi(None) is None


ORDER, LOGIN = og.CVeloZephInputOrderField, og.CVeloZephReqUserLoginField
ARGUMENT_ERRORS = [
    # (function, arguments after the API object, error, text)
    ("ReqOrderInsert", lambda: (ORDER(),), TypeError,
     "CVeloZephTraderApi_ReqOrderInsert expected 3 arguments, got 2"),
    ("ReqOrderInsert", lambda: (ORDER(), 1, 2), TypeError,
     "CVeloZephTraderApi_ReqOrderInsert expected 3 arguments, got 4"),
    ("ReqOrderInsert", lambda: (LOGIN(), 1), TypeError,
     type_error_text("CVeloZephTraderApi_ReqOrderInsert", 2, "ZIVOZUVUVERU::CVeloZephInputOrderField *")),
    ("ReqOrderInsert", lambda: (None, 1), TypeError,
     type_error_text("CVeloZephTraderApi_ReqOrderInsert", 2, "ZIVOZUVUVERU::CVeloZephInputOrderField *")),
    ("ReqOrderInsert", lambda: (ORDER(), 2 ** 31), OverflowError,
     type_error_text("CVeloZephTraderApi_ReqOrderInsert", 3, "int")),
    ("ReqOrderInsert", lambda: (ORDER(), -2 ** 31 - 1), OverflowError,
     type_error_text("CVeloZephTraderApi_ReqOrderInsert", 3, "int")),
    ("ReqOrderInsert", lambda: (ORDER(), 1.0), TypeError,
     type_error_text("CVeloZephTraderApi_ReqOrderInsert", 3, "int")),
    ("ReqQryPosition", lambda: (og.CVeloZephQryPositionField(), "1"), TypeError,
     type_error_text("CVeloZephTraderApi_ReqQryPosition", 3, "int")),
    ("RegisterFront", lambda: (b"tcp://127.0.0.1:1",), TypeError,
     type_error_text("CVeloZephTraderApi_RegisterFront", 2, "char *")),
    ("RegisterNameServer", lambda: (None,), TypeError,
     type_error_text("CVeloZephTraderApi_RegisterNameServer", 2, "char *")),
    ("RegisterFront", lambda: ("\udc80",), TypeError,
     type_error_text("CVeloZephTraderApi_RegisterFront", 2, "char *")),
    ("RegisterFensUserInfo", lambda: (None,), TypeError,
     type_error_text("CVeloZephTraderApi_RegisterFensUserInfo", 2, "ZIVOZUVUVERU::CVeloZephFensUserInfoField *")),
    ("SubscribePrivateTopic", lambda: (2 ** 31,), OverflowError,
     type_error_text("CVeloZephTraderApi_SubscribePrivateTopic", 2, "ZIVOZUVUVERU::VELO_TE_RESUME_TYPE")),
    ("RegisterSpi", lambda: (ORDER(),), TypeError, type_error_text("CVeloZephTraderApi_RegisterSpi", 2, SPI_T)),
]


@pytest.mark.parametrize("op, args, error, text", ARGUMENT_ERRORS)
def test_api_argument_errors(api, op, args, error, text):
    with pytest.raises(error) as e:
        getattr(m, "CVeloZephTraderApi_" + op)(api, *args())
    assert str(e.value) == text and type(e.value) is error


@pytest.mark.parametrize("op", ["Init", "Join", "Release", "ReqUserLogin"])
@pytest.mark.parametrize("wrong", [None, object(), og.CVeloZephRspInfoField])
def test_anything_but_an_api_object_is_refused(op, wrong):
    function = getattr(m, "CVeloZephTraderApi_" + op)
    with pytest.raises(TypeError) as e:
        function(wrong) if op in ("Init", "Join", "Release") else function(wrong, LOGIN(), 1)
    assert str(e.value) == type_error_text("CVeloZephTraderApi_" + op, 1, API_T)


OVERLOADS = ("Wrong number or type of arguments for overloaded function "
             "'CVeloZephTraderApi_CreateZephTraderApi'.\n  Possible C/C++ prototypes are:\n"
             "    ZIVOZUVUVERU::CVeloZephTraderApi::CreateZephTraderApi(char const *,bool)\n"
             "    ZIVOZUVUVERU::CVeloZephTraderApi::CreateZephTraderApi(char const *)\n"
             "    ZIVOZUVUVERU::CVeloZephTraderApi::CreateZephTraderApi()\n")


@pytest.mark.parametrize("args, text", [
    (("d", 1), OVERLOADS), ((b"d",), OVERLOADS), ((1,), OVERLOADS),
    (("d", True, 3), "CVeloZephTraderApi_CreateZephTraderApi expected at most 2 arguments, got 3\n"
                     "Additional information:\n" + OVERLOADS),
])
def test_factory_overload_errors(args, text):
    with pytest.raises(TypeError) as e:
        og.CVeloZephTraderApi.CreateZephTraderApi(*args)
    assert str(e.value) == text


@pytest.mark.parametrize("args", [(), ("flows",), ("flows", True), (None,), (None, False)])
def test_factory_makes_instances_of_the_registered_class(args):
    api = og.CVeloZephTraderApi.CreateZephTraderApi(*args)
    assert type(api) is og.CVeloZephTraderApi and api.this.own() is False
    api.Release()
    with pytest.raises(AttributeError):
        og.CVeloZephTraderApi()
    assert og.CVeloZephTraderApi.GetApiVersion() == "4.0.3_20220222.17:32:44"


def test_calls_after_release_raise():
    api = og.CVeloZephTraderApi.CreateZephTraderApi()
    spi = Recorder()
    api.RegisterSpi(spi)
    api.Release()
    for call in (api.Init, api.Join, api.Release, lambda: api.ReqOrderInsert(ORDER(), 1),
                 lambda: api.RegisterFront("tcp://127.0.0.1:1"),
                 lambda: m.CVeloZephTraderApi_Init(api.this)):
        with pytest.raises(ReferenceError, match="the API object was released"):
            call()
    # Released: the callback object is no longer kept and goes with the program's reference.
    kept = weakref.ref(spi)
    del spi
    gc.collect()
    assert kept() is None


# ------------------------------------------------------------------ callback class functions

def test_callback_shapes_through_the_callback_functions():
    spi = Recorder()
    info, order = og.CVeloZephRspInfoField(), og.CVeloZephOrderField()
    info.ErrorID, order.OrderStatus = 5, "3"
    # The pointer object instead of the instance: the director forwards to the instance.
    assert m.CVeloZephTraderSpi_OnFrontConnected(spi.this) is None
    m.CVeloZephTraderSpi_OnFrontDisconnected(spi.this, -15)
    m.CVeloZephTraderSpi_OnRspError(spi.this, info, 3, True)
    m.CVeloZephTraderSpi_OnRtnOrder(spi.this, order)
    m.CVeloZephTraderSpi_OnRspQryExchange(spi.this, None, None, 7, True)
    assert spi.next("OnFrontConnected", 0) == ()
    assert spi.next("OnFrontDisconnected", 0) == (-15,)
    lent_info, request_id, last = spi.next("OnRspError", 0)
    assert type(lent_info) is og.CVeloZephRspInfoField and (request_id, last) == (3, True)
    status, lent_order = spi.next("OnRtnOrder", 0)
    assert status == "3" and lent_order.this.own() is False
    assert spi.next("OnRspQryExchange", 0) == (None, None, 7, True)
    # What was lent is detached after the call; the program's own structures are untouched.
    with pytest.raises(ReferenceError):
        lent_info.ErrorID
    with pytest.raises(ReferenceError):
        lent_order.OrderStatus = "4"
    assert (info.ErrorID, order.OrderStatus) == (5, "3")


class Freeing:
    """A structure argument whose "this" lookup first runs `free`, the way a
    class's own attribute lookup may run any Python code."""

    def __init__(self, structure, free):
        self.structure, self.free = structure, free

    @property
    def this(self):
        self.free()
        return self.structure.this


@pytest.mark.parametrize("freed", ["the callback object", "an earlier structure"])
def test_a_callback_function_checks_again_after_its_conversions(freed):
    spi, login = Recorder(), og.CVeloZephRspUserLoginField()
    free = {"the callback object": lambda: m.delete_CVeloZephTraderSpi(spi),
            "an earlier structure": lambda: m.delete_CVeloZephRspUserLoginField(login)}[freed]
    with pytest.raises(ReferenceError, match="deleted" if freed == "the callback object" else "freed"):
        m.CVeloZephTraderSpi_OnRspUserLogin(spi.this, login, Freeing(og.CVeloZephRspInfoField(), free), 1)
    assert spi.events.empty()


def test_upcall_guard_ends_a_callback_the_subclass_does_not_define():
    spi = Recorder()
    # Through the director to the class's own OnRtnTrade, which must not call the director again.
    assert m.CVeloZephTraderSpi_OnRtnTrade(spi.this, og.CVeloZephTradeField()) is None
    assert spi.OnRtnTrade(None) is None and spi.OnRspQryTrade(None, None, 1, True) is None
    # The instance itself as argument 1: the guard calls nothing, not even the override.
    m.CVeloZephTraderSpi_OnRtnOrder(spi, None)
    plain = og.CVeloZephTraderSpi()
    assert m.CVeloZephTraderSpi_OnRtnOrder(plain, og.CVeloZephOrderField()) is None
    assert spi.events.empty()


def test_callback_errors_reach_a_python_caller():
    class Failing(og.CVeloZephTraderSpi):
        def OnRtnOrder(self, order):
            raise ValueError("from the callback")

        def OnFrontConnected(self):
            return 42  # ignored

    spi = Failing()
    with pytest.raises(ValueError, match="from the callback"):
        m.CVeloZephTraderSpi_OnRtnOrder(spi.this, None)
    assert m.CVeloZephTraderSpi_OnFrontConnected(spi.this) is None


CALLBACK_ERRORS = [
    ("OnRspQryExchange", lambda: (None, None, 1, 1), TypeError, 5, "bool"),
    ("OnRspOrderInsert", lambda: (None, None, 2 ** 31), OverflowError, 4, "int"),
    ("OnRspOrderInsert", lambda: (None, None, 1.0), TypeError, 4, "int"),
    ("OnRspError", lambda: (ORDER(), 1, True), TypeError, 2, "ZIVOZUVUVERU::CVeloZephRspInfoField *"),
    ("OnFrontDisconnected", lambda: ("1",), TypeError, 2, "int"),
]


@pytest.mark.parametrize("callback, args, error, position, type_text", CALLBACK_ERRORS)
def test_callback_argument_errors(callback, args, error, position, type_text):
    check_callback_argument_error(m, "CVeloZephTraderSpi_" + callback, Recorder(), args(), error, position,
                                  type_text)


def test_callback_count_and_instance_errors():
    with pytest.raises(TypeError, match=r"^CVeloZephTraderSpi_OnRtnOrder expected 2 arguments, got 3$"):
        m.CVeloZephTraderSpi_OnRtnOrder(Recorder(), None, None)
    for wrong in (None, object(), og.CVeloZephOrderField()):
        with pytest.raises(TypeError) as e:
            m.CVeloZephTraderSpi_OnRtnOrder(wrong, None)
        assert str(e.value) == type_error_text("CVeloZephTraderSpi_OnRtnOrder", 1, SPI_T)
    with pytest.raises(TypeError, match="^swigregister expected 1 arguments, got 2$"):
        m.CVeloZephTraderSpi_swigregister((og.CVeloZephTraderSpi, og.CVeloZephTraderSpi))


def test_disown_once_and_delete_once():
    spi = Recorder()
    before = sys.getrefcount(spi)
    m.disown_CVeloZephTraderSpi(spi)
    m.disown_CVeloZephTraderSpi(spi.this)
    assert sys.getrefcount(spi) == before + 1
    other = Recorder()
    m.delete_CVeloZephTraderSpi(other)
    m.delete_CVeloZephTraderSpi(other.this)  # frees once
    with pytest.raises(ReferenceError, match="the callback object was deleted"):
        m.CVeloZephTraderSpi_OnRtnOrder(other.this, None)
    del other  # its pointer object no longer owns anything
    gc.collect()


def test_a_registered_callback_object_outlives_the_program_reference(api):
    spi = Recorder()
    before = sys.getrefcount(spi)
    api.RegisterSpi(spi)
    api.RegisterSpi(spi)  # kept once
    assert sys.getrefcount(spi) == before + 1
    with pytest.raises(RuntimeError, match="registered"):
        m.delete_CVeloZephTraderSpi(spi)
    kept = weakref.ref(spi)
    del spi
    gc.collect()
    assert kept() is not None  # the API object keeps it, until it is released
    api.Release()
    gc.collect()
    assert kept() is None


# ------------------------------------------------------------------ companion class paths

def test_disown_hands_the_instance_to_its_native_object():
    spi = Recorder()
    assert spi.thisown is True
    before = sys.getrefcount(spi)
    proxy = spi.__disown__()
    assert spi.thisown is False and spi.this.own() is False
    assert sys.getrefcount(spi) == before + 1  # now kept by the native object
    gone = []
    weakref.finalize(spi, gone.append, True)
    del spi
    gc.collect()
    assert gone == []  # still alive without a program reference
    m.CVeloZephTraderSpi_OnRtnOrder(proxy.this, og.CVeloZephOrderField())
    assert proxy.events.get(timeout=0)[0] == "OnRtnOrder"
    # Its pointer object no longer owns the native object: deleting through it destroys nothing.
    m.delete_CVeloZephTraderSpi(proxy.this)
    gc.collect()
    assert gone == [] and proxy.thisown is False


def test_thisown_reads_and_sets_the_ownership_and_repr_names_class_and_type():
    order = og.CVeloZephOrderField()
    assert order.thisown is True
    order.thisown = False
    assert order.this.own() is False and order.thisown is False
    order.thisown = 1
    assert order.this.own() is True
    text = repr(order)
    assert re.fullmatch(r"<ordergate\.CVeloZephOrderField; proxy of <Swig Object of type "
                        r"'ZIVOZUVUVERU::CVeloZephOrderField \*' at 0x[0-9a-f]+> >", text), text
    spi = Recorder()
    assert re.fullmatch(r"<test_ordergate_wrappers\.Recorder; proxy of <Swig Object of type "
                        r"'ZIVOZUVUVERU::CVeloZephTraderSpi \*' at 0x[0-9a-f]+> >", repr(spi)), repr(spi)
    api = og.CVeloZephTraderApi.CreateZephTraderApi()
    try:
        assert "<ordergate.CVeloZephTraderApi; proxy of <Swig Object of type " \
               "'ZIVOZUVUVERU::CVeloZephTraderApi *' at 0x" in repr(api)
    finally:
        api.Release()


# Every callback in slot order: its argument shape (r record, n result info, i request id or
# reason, b last flag) and the class of its record.
CALLBACKS = [
    ("OnFrontConnected", "", None),
    ("OnFrontDisconnected", "i", None),
    ("OnRspError", "nib", None),
    ("OnRspGetConnectionInfo", "rni", "CVeloZephConnectionInfoField"),
    ("OnRspUserLogin", "rni", "CVeloZephRspUserLoginField"),
    ("OnRspUserLogout", "rni", "CVeloZephUserLogoutField"),
    ("OnRspUserPasswordUpdate", "rni", "CVeloZephUserPasswordUpdateField"),
    ("OnRspInputDeviceSerial", "rni", "CVeloZephRspInputDeviceSerialField"),
    ("OnRspOrderInsert", "rni", "CVeloZephInputOrderField"),
    ("OnRtnOrder", "r", "CVeloZephOrderField"),
    ("OnErrRtnOrderInsert", "rni", "CVeloZephInputOrderField"),
    ("OnRtnTrade", "r", "CVeloZephTradeField"),
    ("OnRspOrderAction", "rni", "CVeloZephInputOrderActionField"),
    ("OnErrRtnOrderAction", "rni", "CVeloZephInputOrderActionField"),
    ("OnRspCondOrderInsert", "rni", "CVeloZephInputCondOrderField"),
    ("OnRtnCondOrder", "r", "CVeloZephConditionOrderField"),
    ("OnErrRtnCondOrderInsert", "rni", "CVeloZephInputCondOrderField"),
    ("OnRspCondOrderAction", "rni", "CVeloZephInputCondOrderActionField"),
    ("OnErrRtnCondOrderAction", "rni", "CVeloZephInputCondOrderActionField"),
    ("OnRspNegoOrderInsert", "rni", "CVeloZephInputNegoOrderField"),
    ("OnRtnNegoOrder", "r", "CVeloZephNegoOrderField"),
    ("OnErrRtnNegoOrderInsert", "rni", "CVeloZephInputNegoOrderField"),
    ("OnRtnNegoTrade", "r", "CVeloZephNegoTradeField"),
    ("OnRspNegoOrderAction", "rni", "CVeloZephInputNegoOrderActionField"),
    ("OnErrRtnNegoOrderAction", "rni", "CVeloZephInputNegoOrderActionField"),
    ("OnRtnMarketStatus", "r", "CVeloZephMarketStatusField"),
    ("OnRspTransferFund", "rni", "CVeloZephInputTransferFundField"),
    ("OnErrRtnTransferFund", "rni", "CVeloZephInputTransferFundField"),
    ("OnRtnTransferFund", "r", "CVeloZephTransferFundField"),
    ("OnRspTransferPosition", "rni", "CVeloZephInputTransferPositionField"),
    ("OnErrRtnTransferPosition", "rni", "CVeloZephInputTransferPositionField"),
    ("OnRtnTransferPosition", "r", "CVeloZephTransferPositionField"),
    ("OnRtnPeripheryTransferPosition", "r", "CVeloZephPeripheryTransferPositionField"),
    ("OnRtnPeripheryTransferFund", "r", "CVeloZephPeripheryTransferFundField"),
    ("OnRspInquiryJZFund", "rni", "CVeloZephRspInquiryJZFundField"),
    ("OnRspInquiryBankAccountFund", "rni", "CVeloZephRspInquiryBankAccountFundField"),
    ("OnRtnTradingNotice", "r", "CVeloZephTradingNoticeField"),
    ("OnRspInquiryMaxOrderVolume", "rni", "CVeloZephRspInquiryMaxOrderVolumeField"),
    ("OnRspInquiryTradeConcentration", "rni", "CVeloZephInquiryTradeConcentrationField"),
    ("OnRspModifyOpenPosCost", "rni", "CVeloZephReqModifyOpenPosCostField"),
    ("OnRspInputNodeFundAssignment", "rni", "CVeloZephInputNodeFundAssignmentField"),
    ("OnRspInquiryNodeFundAssignment", "rni", "CVeloZephRspInquiryNodeFundAssignmentField"),
    ("OnRspQryExchange", "rnib", "CVeloZephExchangeField"),
    ("OnRspQrySecurity", "rnib", "CVeloZephSecurityField"),
    ("OnRspQryIPOInfo", "rnib", "CVeloZephIPOInfoField"),
    ("OnRspQryUser", "rnib", "CVeloZephUserField"),
    ("OnRspQryInvestor", "rnib", "CVeloZephInvestorField"),
    ("OnRspQryShareholderAccount", "rnib", "CVeloZephShareholderAccountField"),
    ("OnRspQryRationalInfo", "rnib", "CVeloZephRationalInfoField"),
    ("OnRspQryOrder", "rnib", "CVeloZephOrderField"),
    ("OnRspQryOrderAction", "rnib", "CVeloZephOrderActionField"),
    ("OnRspQryTrade", "rnib", "CVeloZephTradeField"),
    ("OnRspQryTradingAccount", "rnib", "CVeloZephTradingAccountField"),
    ("OnRspQryPosition", "rnib", "CVeloZephPositionField"),
    ("OnRspQryTradingFee", "rnib", "CVeloZephTradingFeeField"),
    ("OnRspQryInvestorTradingFee", "rnib", "CVeloZephInvestorTradingFeeField"),
    ("OnRspQryIPOQuota", "rnib", "CVeloZephIPOQuotaField"),
    ("OnRspQryOrderFundDetail", "rnib", "CVeloZephOrderFundDetailField"),
    ("OnRspQryFundTransferDetail", "rnib", "CVeloZephFundTransferDetailField"),
    ("OnRspQryPositionTransferDetail", "rnib", "CVeloZephPositionTransferDetailField"),
    ("OnRspQryPeripheryPositionTransferDetail", "rnib", "CVeloZephPeripheryPositionTransferDetailField"),
    ("OnRspQryPeripheryFundTransferDetail", "rnib", "CVeloZephPeripheryFundTransferDetailField"),
    ("OnRspQryBondConversionInfo", "rnib", "CVeloZephBondConversionInfoField"),
    ("OnRspQryBondPutbackInfo", "rnib", "CVeloZephBondPutbackInfoField"),
    ("OnRspQryInvestorCondOrderLimitParam", "rnib", "CVeloZephInvestorCondOrderLimitParamField"),
    ("OnRspQryConditionOrder", "rnib", "CVeloZephConditionOrderField"),
    ("OnRspQryCondOrderAction", "rnib", "CVeloZephCondOrderActionField"),
    ("OnRspQryTradingNotice", "rnib", "CVeloZephTradingNoticeField"),
    ("OnRspQryIPONumberResult", "rnib", "CVeloZephIPONumberResultField"),
    ("OnRspQryIPOMatchNumberResult", "rnib", "CVeloZephIPOMatchNumberResultField"),
    ("OnRspQryShareholderSpecPrivilege", "rnib", "CVeloZephShareholderSpecPrivilegeField"),
    ("OnRspQryMarket", "rnib", "CVeloZephMarketField"),
    ("OnRspQryETFFile", "rnib", "CVeloZephETFFileField"),
    ("OnRspQryETFBasket", "rnib", "CVeloZephETFBasketField"),
    ("OnRspQryInvestorPositionLimit", "rnib", "CVeloZephInvestorPositionLimitField"),
    ("OnRspQrySZSEImcParams", "rnib", "CVeloZephSZSEImcParamsField"),
    ("OnRspQrySZSEImcExchangeRate", "rnib", "CVeloZephSZSEImcExchangeRateField"),
    ("OnRspQrySZSEHKPriceTickInfo", "rnib", "CVeloZephSZSEHKPriceTickInfoField"),
    ("OnRspQryLofFundInfo", "rnib", "CVeloZephLofFundInfoField"),
    ("OnRspQryPledgePosition", "rnib", "CVeloZephPledgePositionField"),
    ("OnRspQryPledgeInfo", "rnib", "CVeloZephPledgeInfoField"),
    ("OnRspQrySystemNodeInfo", "rnib", "CVeloZephSystemNodeInfoField"),
    ("OnRspQryStandardBondPosition", "rnib", "CVeloZephStandardBondPositionField"),
    ("OnRspQryPrematurityRepoOrder", "rnib", "CVeloZephPrematurityRepoOrderField"),
    ("OnRspQryNegoOrder", "rnib", "CVeloZephNegoOrderField"),
    ("OnRspQryNegoOrderAction", "rnib", "CVeloZephNegoOrderActionField"),
    ("OnRspQryNegoTrade", "rnib", "CVeloZephNegoTradeField"),
    ("OnRspQryNegotiationParam", "rnib", "CVeloZephNegotiationParamField"),
]


def test_every_callback_reaches_a_subclass_override_with_its_structure_classes():
    # The module's own callback functions, in its table order, are those of the list.
    names = [n[len("CVeloZephTraderSpi_"):] for n in vars(m)
             if n.startswith("CVeloZephTraderSpi_On")]
    assert names == [name for name, _, _ in CALLBACKS]
    for name, shape, record in CALLBACKS:
        received = []

        def override(self, *args):
            received.append([(type(a), a.this.own()) if isinstance(a, og._Structure) else a for a in args])

        spi = type("Override" + name, (og.CVeloZephTraderSpi,), {name: override})()
        given = {"r": lambda: getattr(og, record)(), "n": og.CVeloZephRspInfoField,
                 "i": lambda: -7, "b": lambda: True}
        getattr(m, "CVeloZephTraderSpi_" + name)(spi.this, *[given[k]() for k in shape])
        want = {"r": lambda: (getattr(og, record), False), "n": lambda: (og.CVeloZephRspInfoField, False),
                "i": lambda: -7, "b": lambda: True}
        assert received == [[want[k]() for k in shape]], name


# ------------------------------------------------------------------ against the test front

@pytest.fixture
def front():
    with OrderEntryFront() as oe:
        yield oe


def login(api, spi, request_id=11):
    return log_in(api, spi, og.CVeloZephReqUserLoginField, request_id)


def test_connect_login_push_and_disconnect(api, front):
    spi = Recorder()
    api.SubscribePublicTopic(og.VELO_TERT_RESTART)
    start(api, front, spi)
    day, front_id, user, error, request_id, answer, info = login(api, spi)
    assert (day, front_id, user, error, request_id) == ("20240102", 1, "user01", 0, 11)
    front.trading.publish(3, 0x4007, [(0x801A, b"13")])  # a market status on the public flow
    market, status, pushed = spi.next("OnRtnMarketStatus")
    assert (market, status) == (og.cvar.VELO_ZEPH_MKD_SHA, og.cvar.VELO_ZEPH_MST_OpenCallAuction)
    # Kept past the callback, the lent structures are detached.
    for lent, member in ((answer, "TradingDay"), (info, "ErrorID"), (pushed, "MarketStatus")):
        with pytest.raises(ReferenceError):
            getattr(lent, member)
    with pytest.raises(ReferenceError):
        info.ErrorID = 1
    assert api.ReqOrderInsert(ORDER(), 12) == 0
    conn = front.trading.connection(0)
    conn.wait_packages(1, message_id=0x2000, timeout=WAIT)
    conn.close()
    assert isinstance(spi.next("OnFrontDisconnected")[0], int)


def test_exceptions_in_callbacks_are_reported_and_the_api_goes_on(api, front, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append((u.exc_type, u.object)))

    class Faulty(Recorder):
        def OnFrontConnected(self):
            super().OnFrontConnected()
            raise ValueError("connected badly")

    spi = Faulty()
    start(api, front, spi)
    assert login(api, spi)[3] == 0  # the next callbacks still arrive
    assert reported and reported[0][0] is ValueError and "OnFrontConnected" in repr(reported[0][1])


def test_callbacks_keep_their_thread_state(api, front):
    # Callbacks run on the API thread one after another; what a callback keeps in
    # thread-local storage is still there for the next one.
    local = threading.local()
    seen = queue.Queue()

    class Keeping(Recorder):
        def OnFrontConnected(self):
            local.mark = "connected"
            super().OnFrontConnected()

        def OnRspUserLogin(self, login, info, request_id):
            seen.put(getattr(local, "mark", None))
            super().OnRspUserLogin(login, info, request_id)

    spi = Keeping()
    start(api, front, spi)
    login(api, spi)
    assert waiting.get(seen, "OnFrontConnected") == "connected"


def test_dropped_callback_object_keeps_receiving(api, front):
    events = queue.Queue()

    class Forwarding(og.CVeloZephTraderSpi):
        def OnFrontConnected(self):
            events.put("connected")

        def OnRspUserLogin(self, login, info, request_id):
            events.put(request_id)

    api.RegisterSpi(Forwarding())  # the program keeps no reference
    gc.collect()
    api.RegisterFront(f"tcp://127.0.0.1:{front.port}")
    api.Init()
    assert waiting.get(events, "OnFrontConnected") == "connected"
    request = og.CVeloZephReqUserLoginField()
    assert api.ReqUserLogin(request, 5) == 0
    assert waiting.get(events, "OnRspUserLogin") == 5


def test_release_and_join_inside_a_callback_are_refused(api, front):
    outcome = queue.Queue()
    inside = refusing_inside(og.CVeloZephTraderSpi, api, outcome)
    start_refusing_inside(api, front, inside, outcome)
    assert api.ReqGetConnectionInfo(1) == 0  # still alive


def test_release_from_another_thread_ends_a_join(api, front):
    spi = Recorder()
    start(api, front, spi)
    check_release_ends_join(api)


def test_several_threads_send_requests(api, front):
    spi = Recorder()
    start(api, front, spi)
    login(api, spi)
    results, threads, per_thread = queue.Queue(), [], 50

    def send(first):
        order, query = ORDER(), og.CVeloZephQryOrderField()
        order.SecurityID = "600000"
        for i in range(per_thread):
            results.put(api.ReqOrderInsert(order, first + i))
            results.put(api.ReqQryOrder(query, first + i))

    for t in range(4):
        threads.append(threading.Thread(target=send, args=(1000 * (t + 1),), daemon=True))
        threads[-1].start()
    for thread in threads:
        waiting.join(thread, "a sending thread")
    assert [results.get(timeout=0) for _ in range(8 * per_thread)] == [0] * (8 * per_thread)
    orders = front.trading.connection(0).wait_packages(4 * per_thread, message_id=0x2000, timeout=WAIT)
    ids = sorted(OrderEntryFront.request_id(p) for p in orders)
    assert ids == sorted(1000 * (t + 1) + i for t in range(4) for i in range(per_thread))
    front.query.wait_connection(0, timeout=WAIT).wait_packages(4 * per_thread, message_id=0xFFEE, timeout=WAIT)


def test_release_waits_for_a_running_callback(api, front):
    inside, finished = threading.Event(), threading.Event()

    class Slow(Recorder):
        def OnRspUserLogin(self, login, info, request_id):
            inside.set()
            threading.Event().wait(0.3)  # the interpreter lock is free meanwhile
            finished.set()

    spi = Slow()
    start(api, front, spi)
    assert api.ReqUserLogin(og.CVeloZephReqUserLoginField(), 1) == 0
    waiting.wait_event(inside, "OnRspUserLogin")
    releaser = threading.Thread(target=api.Release, daemon=True)
    releaser.start()
    waiting.join(releaser, "Release to return")
    assert finished.is_set()


def test_requests_from_other_threads_while_release_runs(api, front):
    busy, released, late = threading.Event(), threading.Event(), []

    class Busy(Recorder):
        def OnRtnMarketStatus(self, status):
            if released.is_set():
                late.append(status)
            busy.set()
            threading.Event().wait(0.002)  # pushes keep queueing behind the callbacks

    spi = Busy()
    api.SubscribePublicTopic(og.VELO_TERT_RESTART)
    start(api, front, spi)
    login(api, spi)
    for _ in range(100):
        front.trading.publish(3, 0x4007, [(0x801A, b"13")])
    waiting.wait_event(busy, "the first OnRtnMarketStatus")
    go, outcomes = threading.Barrier(5), queue.Queue()

    def send(first):
        order, query, codes = ORDER(), og.CVeloZephQryOrderField(), set()
        go.wait(WAIT)
        for i in range(1000000):
            try:
                codes.add(api.ReqOrderInsert(order, first + i))
                codes.add(api.ReqQryOrder(query, first + i))
            except ReferenceError:
                outcomes.put(codes)
                return
        outcomes.put(None)

    senders = [threading.Thread(target=send, args=(1000000 * (t + 1),), daemon=True) for t in range(4)]
    for sender in senders:
        sender.start()
    go.wait(WAIT)
    releaser = threading.Thread(target=api.Release, daemon=True)
    releaser.start()
    waiting.join(releaser, "Release to return")
    released.set()
    for sender in senders:
        waiting.join(sender, "a sending thread to meet the released API")
    codes = [outcomes.get(timeout=0) for _ in senders]
    assert all(c is not None and c <= {0, -1, -2} for c in codes), codes
    assert late == []


def test_an_api_left_running_is_released_at_exit(front, tmp_path):
    script = tmp_path / "left_running.py"
    script.write_text(
        "import sys, threading, time, ordergate as og\n"
        "WAIT = float(sys.argv[3])\n"
        "class Spi(og.CVeloZephTraderSpi):\n"
        "    def OnFrontConnected(self):\n"
        "        connected.set()\n"
        "        exiting.wait(4 * WAIT)  # the main thread has printed, however late\n"
        "        time.sleep(0.5)  # still inside when the main thread ends\n"
        "        print('callback ended')\n"
        "    def OnFrontDisconnected(self, reason):\n"
        "        print('disconnected')\n"
        "connected, exiting = threading.Event(), threading.Event()\n"
        "api = og.CVeloZephTraderApi.CreateZephTraderApi(sys.argv[2])\n"
        "api.RegisterSpi(Spi())\n"
        "api.RegisterFront('tcp://127.0.0.1:' + sys.argv[1])\n"
        "api.Init()\n"
        "assert connected.wait(WAIT)\n"
        "print('exiting')\n"
        "exiting.set()\n")
    done = subprocess.run([sys.executable, str(script), str(front.port), str(tmp_path) + "/", str(waiting.GUARD)],
                          capture_output=True, text=True, timeout=4 * waiting.GUARD)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\ncallback ended\n"
    assert "Traceback" not in done.stderr
