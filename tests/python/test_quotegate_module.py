"""The module _quotegate as a program sees it after import: its function table,
cvar with the null markers and the level-1 character constants, set_null and
is_null, and the functions of the 20 level-1 records with the companion classes.

The records and members expected come from the separately transcribed list
tests/cpp/level1api/data/expected_layout.txt (name, kind, bytes and offset per member)."""
import ctypes
import struct
from pathlib import Path

import pytest

import _quotegate as m
import quotegate
from gatecheck import (SET_NULL_PROTOTYPES, check_class_table, check_freed_once, check_member,
                       check_overload_refusals, check_set_null_changes_nothing_visible,
                       check_table_order, expect_errors, named_codes, overload_message, raw,
                       read_only_failures, structure_entries, text_cases, type_tables)

NS = "VELOLEV1API"
LAYOUT = Path(__file__).resolve().parent.parent / "cpp" / "level1api" / "data" / "expected_layout.txt"


def read_records():
    records = []  # (name, size, [(member, kind, bytes, offset)])
    for line in LAYOUT.read_text().splitlines():
        fields = line.split()
        if fields and fields[0] == "S":
            records.append((fields[1], int(fields[3]), []))
        elif fields and fields[0] == "M":
            records[-1][2].append((fields[1], fields[2], int(fields[3]), int(fields[4])))
        elif fields and fields[0] == "W":
            break
    return records


RECORDS = read_records()


# ---------------------------------------------------------------- function table

def test_function_table_order():
    assert [len(members) for _, _, members in RECORDS] == \
        [16, 22, 2, 1, 2, 1, 2, 47, 3, 15, 2, 8, 14, 23, 2, 5, 78, 28, 6, 5]
    head = ["SWIG_PyInstanceMethod_New", "set_null", "is_null"]
    head += [e for name, _, members in RECORDS for e in structure_entries(name, members)]
    assert len(head) == 3 + 644
    # After the records: the callback class, then the API class, which ends
    # with its registration and has no constructor or destructor.
    names = check_table_order(m, head, "CVeloZephXMdSpi", "CVeloZephXMdApi")
    assert not any(n.startswith(("new_CVeloZephXMdApi", "delete_CVeloZephXMdApi")) for n in names)


def test_module_dictionary_holds_functions_cvar_integers_and_the_class_table():
    others = {name for name, value in vars(m).items()
              if type(value).__name__ != "builtin_function_or_method" and not name.startswith("__")}
    assert others == {"cvar", "VELO_TERT_RESTART", "VELO_TERT_RESUME", "VELO_TERT_QUICK", "_classes"}
    assert (m.VELO_TERT_RESTART, m.VELO_TERT_RESUME, m.VELO_TERT_QUICK) == (0, 1, 2)
    assert (quotegate.VELO_TERT_RESTART, quotegate.VELO_TERT_RESUME,
            quotegate.VELO_TERT_QUICK) == (0, 1, 2)
    assert not hasattr(m, "VELO_ZEPH_EXD_SSE")  # the constants live in cvar only


def test_calling_conventions():
    # new_ takes nothing, _get, delete_ and _swigregister one object, the others a tuple.
    cases = [(lambda: m.new_CVeloZephRspInfoField(1), "takes no arguments"),
             (lambda: m.CVeloZephRspInfoField_ErrorID_get(), "takes exactly one argument"),
             (lambda: m.delete_CVeloZephRspInfoField(None, None), "takes exactly one argument"),
             (lambda: m.CVeloZephXMdApi_GetApiVersion(None), "takes no arguments"),
             (lambda: m.SWIG_PyInstanceMethod_New(), "takes exactly one argument"),
             (lambda: m.CVeloZephRspInfoField_ErrorID_set(None), "ErrorID_set expected 2 arguments, got 1")]
    for call, text in cases:
        with pytest.raises(TypeError, match=text):
            call()

    class Holder:
        size = m.SWIG_PyInstanceMethod_New(len)
    assert Holder.__dict__["size"].__func__ is len


def test_api_version():
    assert m.CVeloZephXMdApi_GetApiVersion() == "1.0.3_20220303.14:00:00"
    assert quotegate.CVeloZephXMdApi.GetApiVersion() == "1.0.3_20220303.14:00:00"


# ---------------------------------------------------------------- cvar

NULL_MARKERS = [
    ("INT_NULL_VAL", 2147483647),
    ("FLOAT_NULL_VAL", 1.7976931348623157e308),
    ("CHAR_NULL_VAL", "\x00"),
    ("WORD_NULL_VAL", 32767),
    ("LONG_NULL_VAL", 9223372036854775807),
]

# The character constants, group by group in the order of registration: each
# group is VELO_ZEPH_<prefix>_ followed by "name character" pairs.
CHAR_CONSTANT_GROUPS = [
    ("LACT", "UserID 0 AccountID 1 SHAStock 2 SZAStock 3 SHBStock 4 SZBStock 5 ThreeNewBoardA 6 "
             "ThreeNewBoardB 7 HKStock 8 UnifiedUserID 9"),
    ("AM", "Password 0 FingerPrint 1 CertInfo 2"),
    ("LGT", "ZHCN 0 ZHHK 1 ENUS 2"),
    ("DT", "PC 0 Mobile 1"),
    ("UTYPE", "BrokerUser 0 SuperUser 1 Investor 2"),
    ("EXD", "SSE 1 SZSE 2 HK 3 BSE 4"),
    ("MKD", "SHA 1 SZA 2 SHB 3 SZB 4 SZThreeA 5 SZThreeB 6 Foreign 7 SZHK 8 SHHK 9 BJMain a"),
    ("MSST", "PreOpen 0 CallAuction 1 Continous 2 Pause 3 Suspend 4 LongSuspend 5 UndulationInt 6 "
             "CircuitBreak 7 CircuitBreakU 8 Close 9 Other a CloseCallAuction b CallMatch c "
             "PostContinous d PostClose e PrePostOpen f"),
    ("EF", "ToBeContinued 1 BatchEnd 2 Completed 3 NOP 4"),
    ("MST", "UnKnown # BeforeTrading 0 Continous 1 Closed 2 OpenCallAuction 3 SZSEHKUnopened a "
            "SZSEHKOpenCallAuctionInput b SZSEHKOpenCallAuctionBeforeMatch c "
            "SZSEHKOpenCallAuctionMatch d SZSEHKHalt e SZSEHKContinous f "
            "SZSEHKExchangeIntervention g SZSEHKCloseCallAuctionReferencePrice h "
            "SZSEHKCloseCallAuctionInput i SZSEHKCloseCallAuctionCannotCancel j "
            "SZSEHKCloseCallAuctionMatch k SZSEHKCloseCallAuctionRandomClosed l SZSEHKCancel m "
            "SZSEHKClosed n SZSEHKWholeClosed o"),
    ("MST", "TCP 0 UDP 1 MCAST 2"),
]


def char_constants():
    return named_codes(CHAR_CONSTANT_GROUPS)


def test_cvar_holds_the_null_markers_and_78_character_constants():
    cvar = m.cvar
    expected = NULL_MARKERS + char_constants()
    assert len(expected) == 83
    read = [(name, getattr(cvar, name)) for name, _ in expected]
    assert read == expected
    assert all(type(value) is type(want) for (_, value), (_, want) in zip(read, expected))
    # Listed newest first: the null markers were added first.
    assert str(cvar) == "(" + ", ".join(name for name, _ in reversed(expected)) + ")"
    assert repr(cvar) == "<Swig global variables>" and type(cvar).__name__ == "swigvarlink"
    assert quotegate.cvar is cvar


def test_cvar_is_read_only_and_knows_only_its_own_names():
    cvar = m.cvar
    failures = []
    for name, value in NULL_MARKERS + char_constants():
        failures += read_only_failures(cvar, name, ["9"])
        if getattr(cvar, name) != value:
            failures.append((name, "changed"))
    assert failures == []
    # Names of the order-entry module's constants are not this module's.
    for name in ("VELO_ZEPH_EXD_COMM", "VELO_ZEPH_DVT_PC", "VELO_ZEPH_LACT_BJAStock",
                 "VELO_ZEPH_MKD_COMMON", "VELO_TERT_QUICK"):
        for attempt in (lambda: getattr(cvar, name), lambda: setattr(cvar, name, "1")):
            with pytest.raises(AttributeError) as error:
                attempt()
            assert str(error.value) == f"Unknown C global variable '{name}'"


# ---------------------------------------------------------------- null markers

IS_NULL_CASES = [
    (32767, True), (2147483647, True), (9223372036854775807, True), (1.7976931348623157e308, True),
    (0, False), (-1, False), (True, False), (2147483648, False), (1.5, False), (2 ** 70, False),
    # Beyond 32 bits: never cut down to a short or an int marker.
    (6442450943, False), (2 ** 32 + 32767, False), (-2 ** 32 + 2147483647, False),
    (float("nan"), False), ("", True), (None, True), (" ", False), ("  ", True), ("ab", False),
    ("中", False),
]


@pytest.mark.parametrize("value,expected", IS_NULL_CASES)
def test_is_null(value, expected):
    assert m.is_null(value) is expected


@pytest.mark.parametrize("function,refused,prototypes", [
    (m.is_null, [([],), (10 ** 400,), (b"x",), ("\udc80",), ()],
     ["int const &", "double const &", "char const &", "short const &", "long long const &",
      "char const *"]),
    (m.set_null, [(5,), (1.0,), (True,), ([],), ("\udc80",), ()], SET_NULL_PROTOTYPES),
])
def test_null_functions_refuse_what_fits_no_overload(function, refused, prototypes):
    check_overload_refusals(function, refused, overload_message(function.__name__, prototypes, NS))


def test_set_null_changes_nothing_visible():
    check_set_null_changes_nothing_visible(m, quotegate)


# ---------------------------------------------------------------- records

KIND_CASES = {
    "char": ([("A", "A"), (-1, "\udcff"), (127, "\x7f"), ("", "\x00"), (None, "\x00"), (51, "3")],
             [(128, OverflowError), (-129, OverflowError), (2 ** 40, OverflowError),
              ("ab", TypeError), ("é", TypeError), (b"a", TypeError), (1.0, TypeError)]),
    "int": ([(2 ** 31 - 1, 2 ** 31 - 1), (-2 ** 31, -2 ** 31), (True, 1)],
            [(2 ** 31, OverflowError), (-2 ** 31 - 1, OverflowError), (2 ** 40, OverflowError),
             (1.0, TypeError), ("1", TypeError), (None, TypeError)]),
    "short": ([(32767, 32767), (-32768, -32768), (True, 1)],
              [(32768, OverflowError), (-32769, OverflowError), (2 ** 32 + 1, OverflowError),
               (1.0, TypeError), ("1", TypeError)]),
    "int64": ([(2 ** 40, 2 ** 40), (2 ** 63 - 1, 2 ** 63 - 1), (-2 ** 63, -2 ** 63)],
              [(2 ** 63, OverflowError), (-2 ** 63 - 1, OverflowError), (1.0, TypeError),
               (None, TypeError)]),
    "double": ([(3, 3.0), (-0.25, -0.25), (1.7976931348623157e308, 1.7976931348623157e308)],
               [(10 ** 400, TypeError), ("1.0", TypeError), (None, TypeError)]),
}
ZERO = {"text": "", "char": "\x00", "short": 0, "int": 0, "int64": 0, "double": 0.0}
# A value per kind and the bytes it is stored as.
STORED = {"text": ("中文a", "中文a".encode("gb2312")), "char": (-2, b"\xfe"),
          "short": (-2, b"\xfe\xff"), "int": (-2, b"\xfe\xff\xff\xff"),
          "int64": (2 ** 40 + 1, (2 ** 40 + 1).to_bytes(8, "little")),
          "double": (2.5, struct.pack("<d", 2.5))}


@pytest.mark.parametrize("name,size,members", RECORDS, ids=[r[0] for r in RECORDS])
def test_record_members_read_zero_store_in_place_round_trip_and_refuse(name, size, members):
    p = getattr(m, "new_" + name)()
    assert raw(p, 0, size) == bytes(size)
    for member, kind, width, offset in members:
        cases = text_cases(width, "😀") if kind == "text" else KIND_CASES[kind]
        declared = f"char [{width}]" if kind == "text" else None
        check_member(m, p, name, member, (offset, width), ZERO[kind], STORED[kind], cases, declared, NS)
    assert getattr(m, "delete_" + name)(p) is None


# Declared value types as the error texts of setters name them.
DECLARED_TYPES = [
    ("CVeloZephRspUserLoginField", "FrontID", "TVeloZephFrontIDType"),
    ("CVeloZephQryRspInfoField", "EndFlag", "TVeloZephEndFlagType"),
    ("CVeloZephPHMarketDataField", "Volume", "TVeloZephLongVolumeType"),
    ("CVeloZephSecurityStatusField", "IsSuspend", "TVeloZephBoolType"),
    ("CVeloZephRapidMarketDataField", "BidVolume1", "TVeloZephLongVolumeType"),
    ("CVeloZephRapidMarketDataField", "BidCount1", "TVeloZephVolumeType"),
    ("CVeloZephSpecialMarketDataField", "MovingAvgPriceSamplingNum", "TVeloZephVolumeType"),
    ("CVeloZephConnectionInfoField", "InnerPort", "TVeloZephPortType"),
    ("CVeloZephFensUserInfoField", "FensVer", "TVeloZephFensVerType"),
    ("CVeloZephImcParamsField", "ThresholdAmount", "TVeloZephMoneyType"),
    ("CVeloZephReqUserLoginField", "LogInAccountType", "TVeloZephLogInAccountTypeType"),
]


@pytest.mark.parametrize("name,member,declared", DECLARED_TYPES)
def test_setter_errors_name_the_declared_type(name, member, declared):
    with pytest.raises(TypeError) as caught:
        getattr(m, f"{name}_{member}_set")(None, "xx")
    assert str(caught.value) == f"in method '{name}_{member}_set', argument 2 of type '{NS}::{declared}'"


def test_text_member_filled_by_the_api_reads_back_whole():
    p = m.new_CVeloZephMarketDataField()
    offset = next(o for member, _, _, o in RECORDS[7][2] if member == "SecurityName")
    ctypes.memmove(int(p) + offset, "中".encode("gb2312") * 40 + b"\x00", 81)
    assert m.CVeloZephMarketDataField_SecurityName_get(p) == "中" * 40
    # Bytes that are no GB2312 are dropped.
    ctypes.memmove(int(p) + offset, b"\xd6\xd0\xff\x41\xce\xc4\x00", 7)
    text = m.CVeloZephMarketDataField_SecurityName_get(p)
    assert text.startswith("中") and text.endswith("文") and "\ufffd" not in text


def test_argument_one_and_counts():
    login, logout = m.new_CVeloZephReqUserLoginField(), m.new_CVeloZephUserLogoutField()
    cases = [
        (lambda: m.CVeloZephMarketDataField_LastPrice_get(login), TypeError,
         f"in method 'CVeloZephMarketDataField_LastPrice_get', argument 1 of type "
         f"'{NS}::CVeloZephMarketDataField *'"),
        (lambda: m.CVeloZephImcParamsField_OpenFlag_get(None), TypeError,
         f"in method 'CVeloZephImcParamsField_OpenFlag_get', argument 1 of type "
         f"'{NS}::CVeloZephImcParamsField *'"),
        (lambda: m.CVeloZephReqUserLoginField_LogInAccount_set(logout, "a"), TypeError,
         f"in method 'CVeloZephReqUserLoginField_LogInAccount_set', argument 1 of type "
         f"'{NS}::CVeloZephReqUserLoginField *'"),
        (lambda: m.delete_CVeloZephFensUserInfoField(login), TypeError,
         f"in method 'delete_CVeloZephFensUserInfoField', argument 1 of type "
         f"'{NS}::CVeloZephFensUserInfoField *'"),
        (lambda: m.CVeloZephRspInfoField_ErrorID_set(login), TypeError,
         "CVeloZephRspInfoField_ErrorID_set expected 2 arguments, got 1"),
        (lambda: m.CVeloZephRspInfoField_swiginit(login, login, login), TypeError,
         "swiginit expected 2 arguments, got 3"),
        (lambda: m.CVeloZephRspInfoField_swigregister((int, int)), TypeError,
         "swigregister expected 1 arguments, got 2"),
    ]
    expect_errors(cases)
    # None as the record: a scalar setter stores nothing.
    assert m.CVeloZephRspInfoField_ErrorID_set(None, 5) is None


def test_record_lifecycle():
    p = m.new_CVeloZephFensUserInfoField()
    assert type(p).__name__ == "SwigPyObject"
    check_freed_once(m, p, NS, "CVeloZephFensUserInfoField", "FensVer")
    # A record held by a class instance is freed with the instance.
    record = quotegate.CVeloZephFensUserInfoField()
    record.FensVer, record.ClientInfo = -32768, "客户端"
    assert (record.FensVer, record.ClientInfo) == (-32768, "客户端")
    assert record.thisown is True
    del record


# ---------------------------------------------------------------- companion classes and types

def test_companion_classes_come_from_the_class_table():
    check_class_table(m, quotegate, RECORDS, {
        "api": ("CVeloZephXMdApi", ("CreateZephXMdApi", "GetApiVersion")),
        "callback": "CVeloZephXMdSpi",
        "constants": ("VELO_TERT_RESTART", "VELO_TERT_RESUME", "VELO_TERT_QUICK"),
        "instance_method": "SWIG_PyInstanceMethod_New"})
    status = quotegate.CVeloZephMarketStatusField()
    assert (status.MarketID, status.MarketStatus) == ("\x00", "\x00")
    status.MarketStatus = m.cvar.VELO_ZEPH_MST_UnKnown
    assert m.CVeloZephMarketStatusField_MarketStatus_get(status) == "#"
    with pytest.raises(AttributeError):
        status.MarketStaus = "1"  # no attributes besides the members


def test_the_module_declares_40_pointer_types():
    tables = [dict(t) for t in type_tables()]
    own = [t for t in tables if f"_p_{NS}__CVeloZephXMdApi" in t]
    assert len(own) == 1
    expected = {f"_p_{NS}__{name}": f"{NS}::{name} *"
                for name in [r[0] for r in RECORDS] + ["CVeloZephXMdApi", "CVeloZephXMdSpi"]}
    expected.update({f"_p_a_{n}__char": f"char (*)[{n}]"
                     for n in (9, 11, 13, 16, 21, 31, 33, 41, 65, 81, 129, 256)})
    expected.update({"_p_char": "char *", "_p_double": "double *", "_p_int": "int *",
                     "_p_long_long": "long long *", "_p_p_char": "char **", "_p_short": "short *"})
    assert len(expected) == 40 and own[0] == expected
