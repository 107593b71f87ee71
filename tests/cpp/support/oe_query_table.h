#pragma once
// The 46 queries as the protocol fixes them, transcribed by hand: slot, operation, the
// parameter field's id, size and member count, and the member that carries the InvestorID
// in place of the business unit. Tests use the code's own lists only to call the queries.

#include <cstdint>

namespace oetest {

struct QueryRow {
  int slot;
  const char* op;
  std::uint16_t param;
  std::uint32_t size, members;
  std::uint32_t replaced, from;  // PARAM<replaced> carries PARAM<from> (InvestorID); 0: none
};

// Parameter field id, size and member count, replaced member.
inline constexpr QueryRow kQueries[] = {
    {29, "ReqQryExchange", 0x1001, 1, 1, 0, 0},
    {30, "ReqQrySecurity", 0x1005, 33, 3, 0, 0},
    {31, "ReqQryIPOInfo", 0x100B, 32, 2, 0, 0},
    {32, "ReqQryUser", 0x1017, 17, 2, 0, 0},
    {33, "ReqQryInvestor", 0x101F, 16, 1, 0, 0},
    {34, "ReqQryShareholderAccount", 0x1023, 30, 5, 0, 0},
    {35, "ReqQryRationalInfo", 0x10DF, 32, 2, 0, 0},
    {36, "ReqQryOrder", 0x1035, 156, 11, 3, 2},
    {37, "ReqQryOrderAction", 0x1039, 108, 8, 3, 2},
    {38, "ReqQryTrade", 0x103B, 114, 8, 3, 2},
    {39, "ReqQryTradingAccount", 0x103F, 50, 5, 0, 0},
    {40, "ReqQryPosition", 0x1043, 75, 5, 3, 2},
    {41, "ReqQryTradingFee", 0x105F, 1, 1, 0, 0},
    {42, "ReqQryInvestorTradingFee", 0x1061, 28, 3, 0, 0},
    {43, "ReqQryIPOQuota", 0x1065, 29, 4, 0, 0},
    {44, "ReqQryOrderFundDetail", 0x1067, 85, 5, 3, 2},
    {45, "ReqQryFundTransferDetail", 0x1068, 50, 5, 0, 0},
    {46, "ReqQryPositionTransferDetail", 0x1069, 76, 6, 6, 2},
    {47, "ReqQryPeripheryPositionTransferDetail", 0x10B4, 76, 6, 6, 2},
    {48, "ReqQryPeripheryFundTransferDetail", 0x10E0, 50, 5, 0, 0},
    {49, "ReqQryBondConversionInfo", 0x10A4, 32, 2, 0, 0},
    {50, "ReqQryBondPutbackInfo", 0x10A5, 32, 2, 0, 0},
    {51, "ReqQryInvestorCondOrderLimitParam", 0x10B7, 16, 1, 0, 0},
    {52, "ReqQryConditionOrder", 0x10B9, 136, 10, 3, 2},
    {53, "ReqQryCondOrderAction", 0x10BB, 92, 8, 3, 2},
    {54, "ReqQryTradingNotice", 0x10C8, 52, 5, 0, 0},
    {55, "ReqQryIPONumberResult", 0x10CB, 59, 4, 0, 0},
    {56, "ReqQryIPOMatchNumberResult", 0x10CC, 90, 5, 0, 0},
    {57, "ReqQryShareholderSpecPrivilege", 0x10D8, 31, 6, 0, 0},
    {58, "ReqQryMarket", 0x1066, 2, 2, 0, 0},
    {59, "ReqQryETFFile", 0x1007, 63, 3, 0, 0},
    {60, "ReqQryETFBasket", 0x1009, 63, 3, 0, 0},
    {61, "ReqQryInvestorPositionLimit", 0x10DA, 48, 3, 0, 0},
    {62, "ReqQrySZSEImcParams", 0x10D5, 1, 1, 0, 0},
    {63, "ReqQrySZSEImcExchangeRate", 0x10D6, 2, 2, 0, 0},
    {64, "ReqQrySZSEHKPriceTickInfo", 0x10D7, 1, 1, 0, 0},
    {65, "ReqQryLofFundInfo", 0x10E3, 63, 3, 0, 0},
    {66, "ReqQryPledgePosition", 0x10A1, 76, 6, 6, 1},
    {67, "ReqQryPledgeInfo", 0x10A2, 32, 2, 0, 0},
    {68, "ReqQrySystemNodeInfo", 0x10E2, 4, 1, 0, 0},
    {69, "ReqQryStandardBondPosition", 0x10A6, 76, 6, 6, 1},
    {70, "ReqQryPrematurityRepoOrder", 0x10AD, 113, 11, 6, 1},
    {71, "ReqQryNegoOrder", 0x10E4, 152, 10, 3, 2},
    {72, "ReqQryNegoOrderAction", 0x10E6, 108, 8, 3, 2},
    {73, "ReqQryNegoTrade", 0x10E8, 114, 8, 3, 2},
    {74, "ReqQryNegotiationParam", 0x10EA, 32, 2, 0, 0},
};

}  // namespace oetest
