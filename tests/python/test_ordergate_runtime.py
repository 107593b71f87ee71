"""The module _ordergate as a program sees it after import: its functions, cvar
with the null markers and the character constants, set_null and is_null."""
import re
import sys

import pytest

import _ordergate
import gatecheck
import ordergate
from gatecheck import (SET_NULL_PROTOTYPES, check_overload_refusals, named_codes, overload_message,
                       read_only_failures)

# The character constants, set by set in the order of registration: each set is
# VELO_ZEPH_<prefix>_ followed by "name character" pairs (_BLANK_ is ' ').
CHAR_CONSTANT_SETS = [
    ("LACT", "UserID 0 AccountID 1 SHAStock 2 SZAStock 3 SHBStock 4 SZBStock 5 ThreeNewBoardA 6 "
             "ThreeNewBoardB 7 HKStock 8 UnifiedUserID 9 BJAStock a"),
    ("AM", "Password 0 FingerPrint 1 CertInfo 2"),
    ("LGT", "ZHCN 0 ZHHK 1 ENUS 2"),
    ("DVT", "PC 0 Mobile 1"),
    ("UTYPE", "BrokerUser 0 SuperUser 1 Investor 2"),
    ("EXD", "COMM 0 SSE 1 SZSE 2 HK 3 BSE 4"),
    ("D", "Buy 0 Sell 1 ETFPur 2 ETFRed 3 IPO 4 Repurchase 5 ReverseRepur 6 OeFundPur 8 "
          "OeFundRed 9 CollateralIn a CollateralOut b PledgeIn d PledgeOut e Rationed f Split g "
          "Merge h CreditBuy i CreditSell j SellRepay k BuyRepay l RepayTransfer m "
          "SurplusTransfer n SourceTransfer o BondConvertStock t BondPutback u ETFOtPur v "
          "ETFOtRed w PutbackRelieve x IOIBuy A IOISell B TCRBuy C TCRSell D"),
    ("OPT", "AnyPrice 1 LimitPrice 2 BestPrice 3 FixPrice 4 FiveLevelPrice 5 HomeBestPrice 6"),
    ("TC", "IOC 1 GFS 2 GFD 3 GTD 4 GTC 5 GFA 6"),
    ("VC", "AV 1 MV 2 CV 3"),
    ("OPERW", "Non _BLANK_ Telephone 0 OTC 1 MobileClient 2 PCClient 3 TY 4 Channel 5"),
    ("LT", "OddLot 0 RoundLot 1"),
    ("CCT", "None 0 SelfDeal 1"),
    ("FCC", "NotForceClose 0 MoneyNotEnough 1 PositionOverFull 2 Other 3"),
    ("CQT", "Normal 0 Special 1"),
    ("OST", "Cached 0 Unknown 1 Accepted 2 PartTraded 3 AllTraded 4 PartTradeCanceled 5 "
            "AllCanceled 6 Rejected 7 SendTradeEngine #"),
    ("OSS", "InsertUnSubmit 0 InsertSubmitted 1 CancelUnSubmit 2 CancelSubmitted 3 "
            "CancelRejected 4 CancelDeleted 5"),
    ("CID", "CNY 1 HKD 2 USD 3"),
    ("ORDT", "Normal 0 DeriveFromQuote 1 DeriveFromCombination 2 Combination 3 "
             "ConditionalOrder 4 Swap 5 Cache 6 Night 7 Board 8"),
    ("AF", "Delete 0 Modify 3 ForceDelete 4"),
    ("TOVT", "CustomVol 1 RelativeVol 2"),
    ("TOPT", "CustomPrice 1 LastPrice 2 AskPrice1 3 BidPrice1 4 Relative 5"),
    ("CC", "TradeTouch 0 CancelTouch 1 TimeTouch 2 SegmentTouch 3 "
           "LastPriceGreaterThanStopPrice 4 LastPriceLesserThanStopPrice 5 "
           "AskPriceGreaterEqualStopPrice 6 AskPriceLesserEqualStopPrice 7 "
           "BidPriceGreaterEqualStopPrice 8 BidPriceLesserEqualStopPrice 9"),
    ("COST", "Initial # NotTouched 0 Touched 1 Finished 2 Cancel 3 Failed 4"),
    ("MKD", "COMMON 0 SHA 1 SZA 2 SHB 3 SZB 4 SZThreeA 5 SZThreeB 6 Foreign 7 SZHK 8 SHHK 9 "
            "BJMain a"),
    ("MST", "UnKnown # BeforeTrading 0 Continous 1 Closed 2 OpenCallAuction 3 SZSEHKUnopened a "
            "SZSEHKOpenCallAuctionInput b SZSEHKOpenCallAuctionBeforeMatch c "
            "SZSEHKOpenCallAuctionMatch d SZSEHKHalt e SZSEHKContinous f "
            "SZSEHKExchangeIntervention g SZSEHKCloseCallAuctionReferencePrice h "
            "SZSEHKCloseCallAuctionInput i SZSEHKCloseCallAuctionCannotCancel j "
            "SZSEHKCloseCallAuctionMatch k SZSEHKCloseCallAuctionRandomClosed l SZSEHKCancel m "
            "SZSEHKClosed n SZSEHKWholeClosed o"),
    ("TRNSD", "In 0 Out 1 MoveIn 2 MoveOut 3 Freeze 4 UnFreeze 5 StockToBank 6 BankToStock 7 "
              "NodeMoveIn c NodeMoveOut d CashRepay f CashRepayInterestFee g"),
    ("BKID", "CCB 1 ABC 2 ICBC 3 BOC 4 CMB 5 BC 6 SPDB 7 CIB 8 CEB 9 GDB a NJCB b SHCB c "
             "CITICB d HXB e CMBC f PACB g NBCB h BOB i PSBC j"),
    ("TRANST", "TranferHandling 0 TransferSuccess 1 TransferFail 2 RepealHandling 3 "
               "RepealSuccess 4 RepealFail 5 ExternalAccepted 6 SendTradeEngine #"),
    ("TPT", "ALL 0 History 1 TodayBS 2 TodayPR 3 TodaySM 4"),
    ("DS", "Asynchronous 1 Synchronizing 2 Synchronized 3 AllSynchronized 4 PreSync 5"),
    ("PID", "COMMON 0 SHStock 1 SHFund 3 SHBond 4 SHStandard 5 SHRepurchase 6 SZStock 7 "
            "SZFund 9 SZBond a SZStandard b SZRepurchase c SZSEHKMain d SZSEHKGEM e SZSEHKETS f "
            "SZSEHKNasdaqAMX g SHKC i BJStock j"),
    ("STP", "COMMON 0 SHAShares a SHSingleMarketStockETF b SHSingleMarketBondETF c SHGoldETF d "
            "SHTradableMonetaryFund e SHBondNation f SHBondCorporation g SHBondCompany h "
            "SHBondConversion i SHBondSeparation j SHStandard o SHRepo p SHCEFund q SHOEFund r "
            "SHCrossMarketStockETF s SHCrossBorderETF t SHMontherStructFund u SHSubStructFund v "
            "SHRealTimeMonetaryFund w SHExchangeableBond x SHLOF A SZMainAShares B SZSME C "
            "SZBondNation D SZBondCorporation E SZBondCompany F SZBondConversion G "
            "SZBondSeparation H SZGEMReg I SZGEMBondConversionReg J SZCrossBorderETF K "
            "SZGoldETF L SZCashBondETF M SZSingleMarketStockETF N SZSingleMarketBondETF O "
            "SZMonetaryFundETF P SZGEM Q SZGEMExchangeableBond R SZGEMExchangeableBondReg S "
            "SZStandard T SZRepo U SZCEFund V SZOEFund W SZCrossBorderOEFund X "
            "SZCrossMarketStockETF Y SZLOF Z SZCrossBorderLOF 1 SZMontherStructFund 2 "
            "SZSubStructFund 3 SZMontherCrossBorderStructFund 4 SZSubCrossBorderStructFund 5 "
            "SZExchangeableBond 6 SZGEMBondConversion 7 SZSEHKBond 8 SZSEHKBasketWarrant 9 "
            "SZSEHKEquity y SZSEHKTrust z SZSEHKWarrant # SHCDR + SHKC * SHKC1 ^ SHKCCDR - "
            "SZCDR k SZGEMCDR l SZGEMCDRReg m SZCommFuturesETF n SZInfrastructureFund = "
            "SHKCETF @ SHKCLOF % SHKCBondConversion $ SHOrientedConversionBond < "
            "SZOrientedConversionBond > SHInfrastructureFund ~ BJStock ["),
    ("OUT", "Shou 0 Gu 1 Fen 2 Zhang 3"),
    ("IMO", "ValueLimit 0 AddIssue 1 Credit 2 Fixed 3 Auction 4"),
    ("USTS", "Enabled 1 Disabled 2 Locked 4"),
    ("CT", "Person 0 Company 1 SelfOperate 5"),
    ("ICT", "EID 0 IDCard 1 OfficerIDCard 2 PoliceIDCard 3 SoldierIDCard 4 HouseholdRegister 5 "
            "Passport 6 TaiwanCompatriotIDCard 7 HomeComingCard 8 LicenseNo 9 TaxNo A "
            "HMMainlandTravelPermit B TwMainlandTravelPermit C DrivingLicense D SocialID F "
            "LocalID G BusinessRegistration H HKMCIDCard I AccountsPermits J OtherCard x"),
    ("TS", "Normal 1 ForceClosing 2 Exception 3"),
    ("PIT", "Normal 0 Professional 1"),
    ("PLTP", "Standard 0 Smart 1 Reserve1 2 Reserve2 3 Undefined 4"),
    ("SIDT", "Speculation 1 Arbitrage 2 Hedge 3 Normal a Credit b Derivatives c"),
    ("CORDS", "Cached 0 Submitted 1 Success 2 Rejected 3"),
    ("CORDT", "Normal 0 Force 1 Cache 2 Board 3"),
    ("FAT", "Normal 1 Credit 2 Derivatives 3"),
    ("BC", "Buy 0 Sell 1 ETFPur 2 ETFRed 3 SubscribingShares 4 Repurchase 5 ReverseRepur 6 "
           "OeFundPur 8 OeFundRed 9 CollateralIn a CollateralOut b PledgeIn d PledgeOut e "
           "Rationed f Split g Merge h CreditBuy i CreditSell j SellRepay k BuyRepay l "
           "RepayTransfer m SurplusTransfer n SourceTransfer o ForceSellRepay p ForceBuyRepay q "
           "DebtExtend r CustodyTransfer s BondConvertStock t BondPutback u ETFOtPur v "
           "ETFOtRed w PutbackRelieve x"),
    ("BT", "Gross 0 Net 1"),
    ("OPRTSRC", "DBCommand 0 SyncAPI 1 AutoTrigger 2 EmergencyAPI 3"),
    ("SPLT", "GEM 0 RiskWarning 1 Delisting 2 SZSEHK 3 SHKC 4 GEMRegistration 5 StructFund 6 "
             "ConvertBond 7 InfrastructureFund 8 OrientedConvertBond 9 BJStock a"),
    ("CRT", "IS 0 OS 1"),
    ("ETFCTSTAT", "Forbidden 0 Allow 1 Force 2 CBAllow 3 CBForce 4"),
    ("PTID", "Stock 0 Bond 1 Option 2"),
    ("PPT", "LimitPrice 0 PriceTick 1"),
    ("FUT", "Normal 0 Mother 1 Sub 2"),
    ("MST", "TCP 0 UDP 1 MCAST 2"),
]

NULL_MARKERS = [
    ("INT_NULL_VAL", 2147483647),
    ("FLOAT_NULL_VAL", 1.7976931348623157e308),
    ("CHAR_NULL_VAL", "\x00"),
    ("WORD_NULL_VAL", 32767),
    ("LONG_NULL_VAL", 9223372036854775807),
]


def char_constants():
    return named_codes(CHAR_CONSTANT_SETS, blank="_BLANK_")


def test_the_module_holds_445_character_constants_in_54_sets():
    names = [n for n in str(_ordergate.cvar).strip("()").split(", ") if n.startswith("VELO_ZEPH_")]
    assert len(names) == len(set(names)) == 445
    assert len({re.match(r"VELO_ZEPH_([A-Z]+)_", n).group(1) for n in names}) == 54
    assert sorted(names) == sorted(name for name, _ in char_constants())


def test_character_constants():
    expected = char_constants()
    read = [(name, getattr(_ordergate.cvar, name)) for name, _ in expected]
    assert read == expected
    assert all(type(value) is str for _, value in read)


def test_cvar_lists_every_variable_most_recent_first():
    names = [name for name, _ in NULL_MARKERS] + [name for name, _ in char_constants()]
    assert str(_ordergate.cvar) == "(" + ", ".join(reversed(names)) + ")"
    assert str(_ordergate.cvar).startswith("(VELO_ZEPH_MST_MCAST, VELO_ZEPH_MST_UDP, ")
    assert ordergate.cvar is _ordergate.cvar


def test_every_variable_is_read_only():
    cvar = _ordergate.cvar
    failures = []
    for name in [n for n, _ in NULL_MARKERS] + [n for n, _ in char_constants()]:
        before = getattr(cvar, name)
        failures += read_only_failures(cvar, name, ["9", before])
        if getattr(cvar, name) != before:
            failures.append((name, "changed"))
    assert failures == []


def test_unknown_variables_and_resume_types():
    cvar = _ordergate.cvar
    # The resume types are ordinary module attributes, not variables of cvar.
    assert (_ordergate.VELO_TERT_RESTART, _ordergate.VELO_TERT_RESUME,
            _ordergate.VELO_TERT_QUICK) == (0, 1, 2)
    assert (ordergate.VELO_TERT_RESTART, ordergate.VELO_TERT_RESUME,
            ordergate.VELO_TERT_QUICK) == (0, 1, 2)
    for name in ("VELO_TERT_QUICK", "VELO_ZEPH_EXD_NONE"):
        with pytest.raises(AttributeError, match=name):
            getattr(cvar, name)
        with pytest.raises(AttributeError, match=name):
            setattr(cvar, name, "1")


def test_null_markers():
    for name, value in NULL_MARKERS:
        read = getattr(_ordergate.cvar, name)
        assert type(read) is type(value) and read == value, name
    assert _ordergate.cvar.FLOAT_NULL_VAL == sys.float_info.max


# Function families in table order: each name belongs to exactly one family,
# and the families follow one another in this order.
FAMILIES = [
    r"VELO_PyInstanceMethod_New",
    r"set_null",
    r"is_null",
    r"(new_|delete_)?CVeloZeph(?!Trader)\w+Field(_\w+_(set|get)|_swigregister|_swiginit)?",
    r"(new_|delete_|disown_)?CVeloZephTraderSpi(_\w+)?",
    r"CVeloZephTraderApi_\w+",
]
STRUCTURES = 3
API = 5


def module_functions():
    return gatecheck.module_functions(_ordergate)


def test_function_families_in_table_order():
    names = module_functions()
    assert names[:3] == ["VELO_PyInstanceMethod_New", "set_null", "is_null"]
    family_of = []
    for name in names:
        matches = [i for i, pattern in enumerate(FAMILIES) if re.fullmatch(pattern, name)]
        assert len(matches) == 1, name
        family_of.append(matches[0])
    assert family_of == sorted(family_of)
    api = [n for n, f in zip(names, family_of) if f == API]
    assert "CVeloZephTraderApi_GetApiVersion" in api
    if "CVeloZephTraderApi_CreateZephTraderApi" in api:
        assert api[:2] == ["CVeloZephTraderApi_CreateZephTraderApi",
                           "CVeloZephTraderApi_GetApiVersion"]
        assert api[-1] == "CVeloZephTraderApi_swigregister"
    # The API class has no constructor or destructor function.
    assert not any(n.startswith(("new_CVeloZephTraderApi", "delete_CVeloZephTraderApi"))
                   for n in names)


def test_structure_functions_are_grouped_per_structure():
    # Per structure: a _set/_get pair per member, then new_, delete_,
    # _swigregister and _swiginit.
    rest = [n for n in module_functions() if re.fullmatch(FAMILIES[STRUCTURES], n)]
    while rest:
        i = next(i for i, n in enumerate(rest) if n.startswith("new_"))
        structure = rest[i][len("new_"):]
        expected = []
        for n in rest[:i:2]:
            member = re.fullmatch(re.escape(structure) + r"_(\w+)_set", n)
            assert member, n
            expected += [n, f"{structure}_{member.group(1)}_get"]
        expected += [f"new_{structure}", f"delete_{structure}", f"{structure}_swigregister",
                     f"{structure}_swiginit"]
        assert rest[:len(expected)] == expected
        rest = rest[len(expected):]


IS_NULL_CASES = [
    (32767, True), (2147483647, True), (9223372036854775807, True),
    (0, False), (-1, False), (True, False), (2147483648, False), (-32769, False),
    (1.7976931348623157e308, True), (int(1.7976931348623157e308), True),
    (float("nan"), False), (float("inf"), False), (1.0, False), (2 ** 70, False),
    ("", True), (None, True), ("  ", True), (" ", False), ("\x00", True), ("\t", False),
    ("ab", False), ("  x", False), ("中", False), ("中文", False),
]


@pytest.mark.parametrize("value,expected", IS_NULL_CASES)
def test_is_null(value, expected):
    assert _ordergate.is_null(value) is expected


IS_NULL_MESSAGE = overload_message(
    "is_null", ["int const &", "double const &", "char const &", "short const &",
                "long long const &", "char const *"], "ZIVOZUVUVERU")
SET_NULL_MESSAGE = overload_message("set_null", SET_NULL_PROTOTYPES, "ZIVOZUVUVERU")


@pytest.mark.parametrize("function,message", [(_ordergate.is_null, IS_NULL_MESSAGE),
                                              (_ordergate.set_null, SET_NULL_MESSAGE)])
def test_null_functions_refuse_what_fits_no_overload(function, message):
    refused = [(b"x",), ([],), (10 ** 400,), ("\udc80",), ()]
    if function is _ordergate.set_null:
        refused += [(5,), (1.0,), (None,), (True,)]
    check_overload_refusals(function, refused, message)


def test_set_null_on_a_str_changes_nothing_visible():
    text = "abc"
    assert _ordergate.set_null(text) is None
    assert text == "abc"
    assert ordergate.set_null("") is None


def test_api_version():
    assert _ordergate.CVeloZephTraderApi_GetApiVersion() == "4.0.3_20220222.17:32:44"
    assert ordergate.CVeloZephTraderApi.GetApiVersion() == "4.0.3_20220222.17:32:44"
    with pytest.raises(TypeError):
        _ordergate.CVeloZephTraderApi_GetApiVersion(None)


def test_instance_method_maker():
    class Holder:
        size = _ordergate.VELO_PyInstanceMethod_New(len)
    assert Holder.size is len
    assert Holder.__dict__["size"].__func__ is len


def test_type_table_is_published_for_the_interpreter():
    capsule = sys.modules["velo_runtime_data1"].type_pointer_capsule
    assert type(capsule).__name__ == "PyCapsule"
