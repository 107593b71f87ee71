// The API class and the callback class declare their operations in slot order: each
// operation's position in the virtual table against a list transcribed separately, one name
// per slot. (Itanium C++ ABI: a pointer to a virtual member function holds 1 + the byte
// offset of its entry in the virtual table.)

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "orderapi/VeloZephTraderApi.h"

namespace {

using Api = ZIVOZUVUVERU::CVeloZephTraderApi;
using Spi = ZIVOZUVUVERU::CVeloZephTraderSpi;

// Turns a pointer to member into the index of its virtual table entry by reading the pointer's own
// bytes. With 8-byte pointers the fourth entry lies at byte 24 and is stored as 25, so (25 - 1) /
// 8 gives 3. A non-virtual member gives -1, which can equal no list index, so a lost virtual
// keyword fails the tests below just as a moved operation does.
template <class F>
long slot_of(F member) {
  // The ABI's pointer to member function is two words, the function part and an adjustment to
  // this. Where it has another shape, the build stops here instead of the arithmetic below
  // yielding meaningless slots.
  static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t words[2];
  // The language has no cast from a pointer to member to an integer, so the bytes are copied. Only
  // the first word is used; the adjustment in words[1] has no bearing on the slot.
  std::memcpy(words, &member, sizeof(words));
  // Entry offsets are multiples of the pointer size, so adding 1 makes a virtual member's word
  // odd, while a plain function address is even.
  if ((words[0] & 1) == 0) return -1;  // not virtual
  return static_cast<long>((words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

// One checked operation: the name serves the failure message, the slot is what slot_of measured,
// -1 included, which is why it is signed.
struct Slot {
  const char* name;
  long slot;
};
// Name and member pointer come from the same token, so a message cannot name a different operation
// from the one measured. Op must not be overloaded, or the type F could not be deduced.
#define SLOT(C, Op) Slot{#Op, slot_of(&C::Op)}

}  // namespace

// A compiled caller reaches a virtual operation by its slot number and not by its name, so moving
// a declaration breaks existing binaries although everything still compiles. Release at slot 0
// also rules out a virtual destructor declared ahead of it: that would take two entries under this
// ABI and push Release to slot 2.
TEST(TraderApiDeclaration, SeventyFiveOperationsInSlotOrder) {
  // The position of a row is its expected slot, so rows must not be sorted or regrouped.
  // ReqUserLogin, the eleventh row, has to sit in slot 10.
  const Slot slots[] = {
      SLOT(Api, Release),
      SLOT(Api, Init),
      SLOT(Api, Join),
      SLOT(Api, RegisterFront),
      SLOT(Api, RegisterNameServer),
      SLOT(Api, RegisterFensUserInfo),
      SLOT(Api, RegisterSpi),
      SLOT(Api, SubscribePrivateTopic),
      SLOT(Api, SubscribePublicTopic),
      SLOT(Api, ReqGetConnectionInfo),
      SLOT(Api, ReqUserLogin),
      SLOT(Api, ReqUserLogout),
      SLOT(Api, ReqUserPasswordUpdate),
      SLOT(Api, ReqInputDeviceSerial),
      SLOT(Api, ReqOrderInsert),
      SLOT(Api, ReqOrderAction),
      SLOT(Api, ReqCondOrderInsert),
      SLOT(Api, ReqCondOrderAction),
      SLOT(Api, ReqNegoOrderInsert),
      SLOT(Api, ReqNegoOrderAction),
      SLOT(Api, ReqTransferFund),
      SLOT(Api, ReqTransferPosition),
      SLOT(Api, ReqInquiryJZFund),
      SLOT(Api, ReqInquiryBankAccountFund),
      SLOT(Api, ReqInquiryMaxOrderVolume),
      SLOT(Api, ReqInquiryTradeConcentration),
      SLOT(Api, ReqModifyOpenPosCost),
      SLOT(Api, ReqInputNodeFundAssignment),
      SLOT(Api, ReqInquiryNodeFundAssignment),
      SLOT(Api, ReqQryExchange),
      SLOT(Api, ReqQrySecurity),
      SLOT(Api, ReqQryIPOInfo),
      SLOT(Api, ReqQryUser),
      SLOT(Api, ReqQryInvestor),
      SLOT(Api, ReqQryShareholderAccount),
      SLOT(Api, ReqQryRationalInfo),
      SLOT(Api, ReqQryOrder),
      SLOT(Api, ReqQryOrderAction),
      SLOT(Api, ReqQryTrade),
      SLOT(Api, ReqQryTradingAccount),
      SLOT(Api, ReqQryPosition),
      SLOT(Api, ReqQryTradingFee),
      SLOT(Api, ReqQryInvestorTradingFee),
      SLOT(Api, ReqQryIPOQuota),
      SLOT(Api, ReqQryOrderFundDetail),
      SLOT(Api, ReqQryFundTransferDetail),
      SLOT(Api, ReqQryPositionTransferDetail),
      SLOT(Api, ReqQryPeripheryPositionTransferDetail),
      SLOT(Api, ReqQryPeripheryFundTransferDetail),
      SLOT(Api, ReqQryBondConversionInfo),
      SLOT(Api, ReqQryBondPutbackInfo),
      SLOT(Api, ReqQryInvestorCondOrderLimitParam),
      SLOT(Api, ReqQryConditionOrder),
      SLOT(Api, ReqQryCondOrderAction),
      SLOT(Api, ReqQryTradingNotice),
      SLOT(Api, ReqQryIPONumberResult),
      SLOT(Api, ReqQryIPOMatchNumberResult),
      SLOT(Api, ReqQryShareholderSpecPrivilege),
      SLOT(Api, ReqQryMarket),
      SLOT(Api, ReqQryETFFile),
      SLOT(Api, ReqQryETFBasket),
      SLOT(Api, ReqQryInvestorPositionLimit),
      SLOT(Api, ReqQrySZSEImcParams),
      SLOT(Api, ReqQrySZSEImcExchangeRate),
      SLOT(Api, ReqQrySZSEHKPriceTickInfo),
      SLOT(Api, ReqQryLofFundInfo),
      SLOT(Api, ReqQryPledgePosition),
      SLOT(Api, ReqQryPledgeInfo),
      SLOT(Api, ReqQrySystemNodeInfo),
      SLOT(Api, ReqQryStandardBondPosition),
      SLOT(Api, ReqQryPrematurityRepoOrder),
      SLOT(Api, ReqQryNegoOrder),
      SLOT(Api, ReqQryNegoOrderAction),
      SLOT(Api, ReqQryNegoTrade),
      SLOT(Api, ReqQryNegotiationParam),
  };
  // The loop below takes its bound from the list itself, so a row lost from the end would pass
  // unnoticed without this fixed number. Adding an operation means a new row and a new count.
  ASSERT_EQ(std::size(slots), 75u);
  // EXPECT lets the loop go on after a mismatch. One operation inserted in the class shifts all
  // that follow it, so the first name reported marks the spot.
  for (std::size_t i = 0; i < std::size(slots); ++i)
    EXPECT_EQ(slots[i].slot, static_cast<long>(i)) << slots[i].name;
}

// The same check for the class that the application overrides and the API calls into. Here a
// shifted slot would make a call land in a different callback, with arguments meant for another.
TEST(TraderSpiDeclaration, EightyEightCallbacksInSlotOrder) {
  // Replies, returns and error returns are interleaved and follow no pattern to rely on:
  // OnRspOrderInsert, OnRtnOrder and OnErrRtnOrderInsert take slots 8, 9 and 10, and
  // OnRtnTradingNotice stands between two inquiry replies.
  const Slot slots[] = {
      SLOT(Spi, OnFrontConnected),
      SLOT(Spi, OnFrontDisconnected),
      SLOT(Spi, OnRspError),
      SLOT(Spi, OnRspGetConnectionInfo),
      SLOT(Spi, OnRspUserLogin),
      SLOT(Spi, OnRspUserLogout),
      SLOT(Spi, OnRspUserPasswordUpdate),
      SLOT(Spi, OnRspInputDeviceSerial),
      SLOT(Spi, OnRspOrderInsert),
      SLOT(Spi, OnRtnOrder),
      SLOT(Spi, OnErrRtnOrderInsert),
      SLOT(Spi, OnRtnTrade),
      SLOT(Spi, OnRspOrderAction),
      SLOT(Spi, OnErrRtnOrderAction),
      SLOT(Spi, OnRspCondOrderInsert),
      SLOT(Spi, OnRtnCondOrder),
      SLOT(Spi, OnErrRtnCondOrderInsert),
      SLOT(Spi, OnRspCondOrderAction),
      SLOT(Spi, OnErrRtnCondOrderAction),
      SLOT(Spi, OnRspNegoOrderInsert),
      SLOT(Spi, OnRtnNegoOrder),
      SLOT(Spi, OnErrRtnNegoOrderInsert),
      SLOT(Spi, OnRtnNegoTrade),
      SLOT(Spi, OnRspNegoOrderAction),
      SLOT(Spi, OnErrRtnNegoOrderAction),
      SLOT(Spi, OnRtnMarketStatus),
      SLOT(Spi, OnRspTransferFund),
      SLOT(Spi, OnErrRtnTransferFund),
      SLOT(Spi, OnRtnTransferFund),
      SLOT(Spi, OnRspTransferPosition),
      SLOT(Spi, OnErrRtnTransferPosition),
      SLOT(Spi, OnRtnTransferPosition),
      SLOT(Spi, OnRtnPeripheryTransferPosition),
      SLOT(Spi, OnRtnPeripheryTransferFund),
      SLOT(Spi, OnRspInquiryJZFund),
      SLOT(Spi, OnRspInquiryBankAccountFund),
      SLOT(Spi, OnRtnTradingNotice),
      SLOT(Spi, OnRspInquiryMaxOrderVolume),
      SLOT(Spi, OnRspInquiryTradeConcentration),
      SLOT(Spi, OnRspModifyOpenPosCost),
      SLOT(Spi, OnRspInputNodeFundAssignment),
      SLOT(Spi, OnRspInquiryNodeFundAssignment),
      SLOT(Spi, OnRspQryExchange),
      SLOT(Spi, OnRspQrySecurity),
      SLOT(Spi, OnRspQryIPOInfo),
      SLOT(Spi, OnRspQryUser),
      SLOT(Spi, OnRspQryInvestor),
      SLOT(Spi, OnRspQryShareholderAccount),
      SLOT(Spi, OnRspQryRationalInfo),
      SLOT(Spi, OnRspQryOrder),
      SLOT(Spi, OnRspQryOrderAction),
      SLOT(Spi, OnRspQryTrade),
      SLOT(Spi, OnRspQryTradingAccount),
      SLOT(Spi, OnRspQryPosition),
      SLOT(Spi, OnRspQryTradingFee),
      SLOT(Spi, OnRspQryInvestorTradingFee),
      SLOT(Spi, OnRspQryIPOQuota),
      SLOT(Spi, OnRspQryOrderFundDetail),
      SLOT(Spi, OnRspQryFundTransferDetail),
      SLOT(Spi, OnRspQryPositionTransferDetail),
      SLOT(Spi, OnRspQryPeripheryPositionTransferDetail),
      SLOT(Spi, OnRspQryPeripheryFundTransferDetail),
      SLOT(Spi, OnRspQryBondConversionInfo),
      SLOT(Spi, OnRspQryBondPutbackInfo),
      SLOT(Spi, OnRspQryInvestorCondOrderLimitParam),
      SLOT(Spi, OnRspQryConditionOrder),
      SLOT(Spi, OnRspQryCondOrderAction),
      SLOT(Spi, OnRspQryTradingNotice),
      SLOT(Spi, OnRspQryIPONumberResult),
      SLOT(Spi, OnRspQryIPOMatchNumberResult),
      SLOT(Spi, OnRspQryShareholderSpecPrivilege),
      SLOT(Spi, OnRspQryMarket),
      SLOT(Spi, OnRspQryETFFile),
      SLOT(Spi, OnRspQryETFBasket),
      SLOT(Spi, OnRspQryInvestorPositionLimit),
      SLOT(Spi, OnRspQrySZSEImcParams),
      SLOT(Spi, OnRspQrySZSEImcExchangeRate),
      SLOT(Spi, OnRspQrySZSEHKPriceTickInfo),
      SLOT(Spi, OnRspQryLofFundInfo),
      SLOT(Spi, OnRspQryPledgePosition),
      SLOT(Spi, OnRspQryPledgeInfo),
      SLOT(Spi, OnRspQrySystemNodeInfo),
      SLOT(Spi, OnRspQryStandardBondPosition),
      SLOT(Spi, OnRspQryPrematurityRepoOrder),
      SLOT(Spi, OnRspQryNegoOrder),
      SLOT(Spi, OnRspQryNegoOrderAction),
      SLOT(Spi, OnRspQryNegoTrade),
      SLOT(Spi, OnRspQryNegotiationParam),
  };
  ASSERT_EQ(std::size(slots), 88u);
  for (std::size_t i = 0; i < std::size(slots); ++i)
    EXPECT_EQ(slots[i].slot, static_cast<long>(i)) << slots[i].name;
}

// An application overrides just the callbacks it wants, so the inherited ones have to accept a
// call and return. A sample is called directly, with null data pointers among the arguments.
TEST(TraderSpiDeclaration, DefaultCallbacksDoNothing) {
  // Creating the class itself compiles only while no callback is pure virtual.
  Spi spi;
  ZIVOZUVUVERU::CVeloZephRspInfoField info{};
  spi.OnFrontConnected();
  spi.OnFrontDisconnected(-15);
  spi.OnRspError(&info, 1, true);
  // A null first argument shows that the default body does not read through it.
  spi.OnRspOrderInsert(nullptr, &info, 2);
  spi.OnRtnOrder(nullptr);
  spi.OnRspQryNegotiationParam(nullptr, &info, 3, true);
  // The structure was zeroed and then handed to three callbacks; a zero here shows that none of
  // them wrote an error code into it.
  EXPECT_EQ(info.ErrorID, 0);
}
