"""The module _depthgate as a program sees it after import: its function table,
the constants as plain module attributes, set_null and is_null, and the
functions of the 14 level-2 structures with the companion classes.

The structures and members expected come from the separately transcribed table
tests/cpp/level2api/data/struct_members.inc (member, offset, size and value type)."""
import ctypes
import re
import struct
from pathlib import Path

import pytest

import _depthgate as m
import depthgate
from gatecheck import (SET_NULL_PROTOTYPES, check_class_table, check_freed_once, check_member,
                       check_overload_refusals, check_set_null_changes_nothing_visible,
                       check_table_order, expect_errors, named_codes, overload_message, raw,
                       structure_entries, text_cases)

NS = "VELOLEV2API"
MEMBER_TABLE = Path(__file__).resolve().parent.parent / "cpp" / "level2api" / "data" / "struct_members.inc"

# Value types by base type; every other value type is a character array.
SCALAR_KINDS = {
    "char": "TVeloZephAuthModeType TVeloZephExchangeIDType TVeloZephExecTypeType "
            "TVeloZephLOrderStatusType TVeloZephLOrderTypeType TVeloZephLSideType "
            "TVeloZephLogInAccountTypeType TVeloZephMDSecurityStatType TVeloZephTradeBSFlagType "
            "TVeloZephUserTypeType",
    "int": "TVeloZephBoolType TVeloZephCommFluxType TVeloZephCountType TVeloZephErrorIDType "
           "TVeloZephFrontIDType TVeloZephIntInfoType TVeloZephPortType TVeloZephSequenceNoType "
           "TVeloZephSessionIDType TVeloZephTimeStampType TVeloZephVolumeType",
    "double": "TVeloZephMoneyType TVeloZephPriceType",
    "int64": "TVeloZephLongSequenceType TVeloZephLongVolumeType",
}
KIND_OF = {t: kind for kind, types in SCALAR_KINDS.items() for t in types.split()}

SIZES = {"CVeloZephFensUserInfoField": 22, "CVeloZephReqUserLoginField": 864,
         "CVeloZephRspUserLoginField": 504, "CVeloZephRspInfoField": 88,
         "CVeloZephUserLogoutField": 16, "CVeloZephSpecificSecurityField": 32,
         "CVeloZephLev2MarketDataField": 608, "CVeloZephLev2IndexField": 120,
         "CVeloZephLev2TransactionField": 112, "CVeloZephLev2OrderDetailField": 104,
         "CVeloZephLev2PHMarketDataField": 176, "CVeloZephLev2PHTransactionField": 112,
         "CVeloZephLev2ResendTransactionField": 112, "CVeloZephLev2ResendOrderDetailField": 104}


def read_structures():
    structures = {}  # name -> [(member, kind, bytes, offset, declared type)]
    rows = re.findall(r"R\((\w+), (\w+), (\d+), (\d+), (\w+)\)", MEMBER_TABLE.read_text())
    for name, member, offset, size, value_type in rows:
        kind = KIND_OF.get(value_type, "text")
        declared = f"char [{size}]" if kind == "text" else f"{NS}::{value_type}"
        structures.setdefault(name, []).append((member, kind, int(size), int(offset), declared))
    return [(name, SIZES[name], members) for name, members in structures.items()]


STRUCTURES = read_structures()


# ---------------------------------------------------------------- function table

def test_function_table_order():
    assert [(name, len(members)) for name, _, members in STRUCTURES] == list(zip(SIZES, [
        2, 22, 26, 2, 1, 2, 87, 14, 15, 15, 21, 15, 15, 15]))
    kinds = [kind for _, _, members in STRUCTURES for _, kind, *_ in members]
    assert [kinds.count(k) for k in ("text", "char", "int", "double", "int64")] == [45, 28, 75, 47, 57]
    head = ["SWIG_PyInstanceMethod_New", "set_null", "is_null"]
    head += [e for name, _, members in STRUCTURES for e in structure_entries(name, members)]
    assert len(head) == 3 + 560
    # After the structures: the callback class, then the API class, which ends
    # with its registration.
    check_table_order(m, head, "CVeloZephLev2MdSpi", "CVeloZephLev2MdApi")


def test_calling_conventions():
    cases = [(lambda: m.new_CVeloZephRspInfoField(1), "takes no arguments"),
             (lambda: m.CVeloZephRspInfoField_ErrorID_get(), "takes exactly one argument"),
             (lambda: m.delete_CVeloZephRspInfoField(None, None), "takes exactly one argument"),
             (lambda: m.CVeloZephLev2MdApi_GetApiVersion(None), "takes no arguments"),
             (lambda: m.SWIG_PyInstanceMethod_New(), "takes exactly one argument"),
             (lambda: m.CVeloZephRspInfoField_ErrorID_set(None),
              "^CVeloZephRspInfoField_ErrorID_set expected 2 arguments, got 1$")]
    for call, text in cases:
        with pytest.raises(TypeError, match=text):
            call()
    assert m.CVeloZephLev2MdApi_GetApiVersion() == "4.0.0_20210426.11:30:00"
    assert depthgate.CVeloZephLev2MdApi.GetApiVersion() == "4.0.0_20210426.11:30:00"


# ---------------------------------------------------------------- constants

# The code constants, group by group in the order of registration: each group is
# VELO_ZEPH_<group>_ followed by "name character" pairs.
CODE_GROUPS = [
    ("EXD", "COMM 0 SSE 1 SZSE 2 HK 3"),
    ("AM", "Password 0 FingerPrint 1 CertInfo 2"),
    ("MST", "TCP 0 UDP 1 MCAST 2"),
    ("UTYPE", "BrokerUser 0 SuperUser 1 Investor 2"),
    ("LACT", "UserID 0 AccountID 1 SHAStock 2 SZAStock 3 SHBStock 4 SZBStock 5 ThreeNewBoardA 6 "
             "ThreeNewBoardB 7 HKStock 8 UnifiedUserID 9"),
    ("LOT", "Market 1 Limit 2 HomeBest 3"),
    ("LSD", "Buy 1 Sell 2 Borrow 3 Lend 4"),
    ("ECT", "Fill 1 Cancel 2 Unknown N"),
    ("LOS", "Add A Delete D"),
    ("MSST", "PreOpen 0 CallAuction 1 Continous 2 Pause 3 Suspend 4 LongSuspend 5 UndulationInt 6 "
             "CircuitBreak 7 CircuitBreakU 8 Close 9 Other a CloseCallAuction b CallMatch c "
             "PostContinous d PostClose e PrePostOpen f"),
    ("TBSF", "Buy B Sell S Unknown N"),
]


def code_constants():
    return named_codes(CODE_GROUPS)


def test_constants_are_plain_module_attributes_in_registration_order():
    expected = [("CHAR_NULL_VAL", 0)] + code_constants()
    assert len(expected) == 55
    others = [(name, value) for name, value in vars(m).items()
              if type(value).__name__ != "builtin_function_or_method" and not name.startswith("__")
              and name != "_classes"]
    assert others == expected
    assert all(type(value) is type(want) for (_, value), (_, want) in zip(others, expected))
    for absent in ("cvar", "INT_NULL_VAL", "FLOAT_NULL_VAL", "WORD_NULL_VAL", "LONG_NULL_VAL",
                   "VELO_TERT_QUICK", "VELO_ZEPH_MSST_Continuous"):
        assert not hasattr(m, absent) and not hasattr(depthgate, absent), absent
    # The companion module re-exports them.
    assert [(name, getattr(depthgate, name)) for name, _ in expected] == expected


# ---------------------------------------------------------------- null markers

IS_NULL_CASES = [
    (2147483647, True), (32767, True), (9223372036854775807, True), (1.7976931348623157e308, True),
    ("", True), (None, True), ("\x00", True), ("   ", True),
    (0, False), (2147483646, False), (float("nan"), False), (" ", False), ("a", False), ("ab", False),
    (True, False), (2 ** 70, False), (2 ** 32 + 32767, False), (-1, False),
]


@pytest.mark.parametrize("value,expected", IS_NULL_CASES)
def test_is_null(value, expected):
    assert m.is_null(value) is expected


@pytest.mark.parametrize("function,refused,prototypes", [
    (m.is_null, [(10 ** 400,), ([],), (b"x",), ("\udc80",), ()],
     ["int", "double", "char", "short", "long long", "char const *"]),
    (m.set_null, [(5,), (1.0,), (True,), ([],), ("\udc80",), ()], SET_NULL_PROTOTYPES),
])
def test_null_functions_refuse_what_fits_no_overload(function, refused, prototypes):
    check_overload_refusals(function, refused, overload_message(function.__name__, prototypes, NS))


def test_set_null_changes_nothing_visible():
    check_set_null_changes_nothing_visible(m, depthgate)


# ---------------------------------------------------------------- structures

KIND_CASES = {
    "char": ([("A", "A"), (65, "A"), (-1, "\udcff"), (127, "\x7f"), ("", "\x00"), (None, "\x00")],
             [(128, OverflowError), (-129, OverflowError), (2 ** 40, OverflowError),
              ("AB", TypeError), ("é", TypeError), (b"a", TypeError), (1.0, TypeError)]),
    "int": ([(2 ** 31 - 1, 2 ** 31 - 1), (-2 ** 31, -2 ** 31), (True, 1)],
            [(2 ** 31, OverflowError), (-2 ** 31 - 1, OverflowError), (2 ** 40, OverflowError),
             (1.5, TypeError), ("1", TypeError), (None, TypeError)]),
    "int64": ([(2 ** 40, 2 ** 40), (2 ** 63 - 1, 2 ** 63 - 1), (-2 ** 63, -2 ** 63)],
              [(2 ** 63, OverflowError), (-2 ** 63 - 1, OverflowError), (1.0, TypeError),
               (None, TypeError)]),
    "double": ([(3, 3.0), (-0.25, -0.25), (True, 1.0), (1.7976931348623157e308, 1.7976931348623157e308)],
               [(10 ** 400, TypeError), ("1.0", TypeError), (None, TypeError)]),
}
ZERO = {"text": "", "char": "\x00", "int": 0, "int64": 0, "double": 0.0}
# A value per kind and the bytes it is stored as.
STORED = {"text": ("中文a", b"\xd6\xd0\xce\xc4a"), "char": (-2, b"\xfe"),
          "int": (-2, b"\xfe\xff\xff\xff"),
          "int64": (2 ** 40 + 1, (2 ** 40 + 1).to_bytes(8, "little")),
          "double": (2.5, struct.pack("<d", 2.5))}


@pytest.mark.parametrize("name,size,members", STRUCTURES, ids=[s[0] for s in STRUCTURES])
def test_structure_members_read_zero_store_in_place_round_trip_and_refuse(name, size, members):
    p = getattr(m, "new_" + name)()
    assert raw(p, 0, size) == bytes(size)
    for member, kind, width, offset, declared in members:
        cases = text_cases(width, "€") if kind == "text" else KIND_CASES[kind]
        check_member(m, p, name, member, (offset, width), ZERO[kind], STORED[kind], cases, declared)
        # A shorter text leaves zeros behind its end.
        if kind == "text":
            getattr(m, f"{name}_{member}_set")(p, "b")
            assert raw(p, offset, width) == b"b".ljust(width, b"\x00"), member
    # Nothing was written outside the members: the padding stays zero.
    covered = bytearray(size)
    for _, _, width, offset, _ in members:
        covered[offset:offset + width] = b"\x01" * width
    assert all(b == 0 for b, c in zip(raw(p, 0, size), covered) if not c)
    assert getattr(m, "delete_" + name)(p) is None


def test_text_getter_decodes_at_most_the_member_size():
    p = m.new_CVeloZephSpecificSecurityField()
    # Fifteen characters fill the 31-byte member in GB2312; their UTF-8 form is
    # 45 bytes, of which the first 31 are decoded.
    ctypes.memmove(int(p) + 1, ("中" * 15).encode("gb2312") + b"\x00", 31)
    assert m.CVeloZephSpecificSecurityField_SecurityID_get(p) == "中" * 10 + "\udce4"
    # Bytes that are no GB2312 are dropped.
    ctypes.memmove(int(p) + 1, b"\xd6\xd0\xff\x41\xce\xc4\x00", 7)
    text = m.CVeloZephSpecificSecurityField_SecurityID_get(p)
    assert text.startswith("中") and text.endswith("文") and "\ufffd" not in text


def test_argument_one_and_counts():
    info, logout = m.new_CVeloZephRspInfoField(), m.new_CVeloZephUserLogoutField()
    cases = [
        (lambda: m.CVeloZephUserLogoutField_UserID_get(info), TypeError,
         f"in method 'CVeloZephUserLogoutField_UserID_get', argument 1 of type "
         f"'{NS}::CVeloZephUserLogoutField *'"),
        (lambda: m.CVeloZephRspInfoField_ErrorID_get(None), TypeError,
         f"in method 'CVeloZephRspInfoField_ErrorID_get', argument 1 of type "
         f"'{NS}::CVeloZephRspInfoField *'"),
        # Both arguments wrong: argument 1 is reported.
        (lambda: m.CVeloZephRspInfoField_ErrorMsg_set(logout, 5), TypeError,
         f"in method 'CVeloZephRspInfoField_ErrorMsg_set', argument 1 of type "
         f"'{NS}::CVeloZephRspInfoField *'"),
        (lambda: m.delete_CVeloZephRspInfoField(logout), TypeError,
         f"in method 'delete_CVeloZephRspInfoField', argument 1 of type "
         f"'{NS}::CVeloZephRspInfoField *'"),
        (lambda: m.CVeloZephRspInfoField_ErrorID_set(info), TypeError,
         "CVeloZephRspInfoField_ErrorID_set expected 2 arguments, got 1"),
        (lambda: m.CVeloZephRspInfoField_swiginit(info, info, info), TypeError,
         "swiginit expected 2 arguments, got 3"),
        (lambda: m.CVeloZephRspInfoField_swigregister((int, int)), TypeError,
         "swigregister expected 1 arguments, got 2"),
        (lambda: m.CVeloZephRspInfoField_ErrorID_set(None, None), TypeError,
         f"in method 'CVeloZephRspInfoField_ErrorID_set', argument 2 of type "
         f"'{NS}::TVeloZephErrorIDType'"),
    ]
    expect_errors(cases)
    # None as the structure: the value is converted, nothing is stored.
    assert m.CVeloZephRspInfoField_ErrorID_set(None, 5) is None
    assert m.CVeloZephRspInfoField_ErrorMsg_set(None, "x") is None


def test_structures_of_other_modules_are_other_types():
    import _ordergate
    import _quotegate
    p = m.new_CVeloZephRspInfoField()
    for other in (_ordergate, _quotegate):
        q = other.new_CVeloZephRspInfoField()
        with pytest.raises(TypeError) as caught:
            m.CVeloZephRspInfoField_ErrorID_get(q)
        assert str(caught.value) == (f"in method 'CVeloZephRspInfoField_ErrorID_get', argument 1 of "
                                     f"type '{NS}::CVeloZephRspInfoField *'")
        with pytest.raises(TypeError):
            other.CVeloZephRspInfoField_ErrorID_get(p)
        other.delete_CVeloZephRspInfoField(q)
    m.delete_CVeloZephRspInfoField(p)


def test_structure_lifecycle():
    p = m.new_CVeloZephFensUserInfoField()
    check_freed_once(m, p, NS, "CVeloZephFensUserInfoField", "LogInAccount")


# ---------------------------------------------------------------- companion classes

def test_companion_classes_come_from_the_class_table():
    check_class_table(m, depthgate, STRUCTURES, {
        "api": ("CVeloZephLev2MdApi", ("CreateZephLev2MdApi", "GetApiVersion")),
        "callback": "CVeloZephLev2MdSpi",
        "constants": ("CHAR_NULL_VAL",) + tuple(name for name, _ in code_constants()),
        "instance_method": "SWIG_PyInstanceMethod_New"})
    login = depthgate.CVeloZephReqUserLoginField()
    assert (login.LogInAccountType, login.AuthMode, login.OuterPort, login.Password) == \
        ("\x00", "\x00", 0, "")
    login.LogInAccount, login.AuthMode = "账户", depthgate.VELO_ZEPH_AM_CertInfo
    assert (login.LogInAccount, login.AuthMode) == ("账户", "2")
    with pytest.raises(AttributeError):
        login.Passwd = "x"  # no such member
    assert login.thisown is True
    del login
