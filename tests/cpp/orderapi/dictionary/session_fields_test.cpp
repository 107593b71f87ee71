// The session and trading-flow message fields as registered: spot layouts and keys, and key
// comparison on records of those fields for each kind of key member.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fields/fielddictionary.h"
#include "orderapi/dictionary/order_dictionary.h"

namespace VeloBase {
namespace {

// A miss is recorded with a non-fatal check, because the fatal gtest assertions work only in
// functions returning void. The fallback descriptor is static so that the returned reference stays
// valid after the call.
const FieldDescriptor& zeph(const char* name) {
  const FieldDescriptor* d = ZIVOZUVUVERU::dictionary::zeph_fields().find(name);
  EXPECT_NE(d, nullptr) << name;
  static const FieldDescriptor none{};
  return d ? *d : none;
}

// Scans the descriptor's members by name text and returns a pointer into its own member array. A
// miss records a failure and gives null, which the record writers below take as nothing to write.
const FieldMember* member(const FieldDescriptor& d, const char* name) {
  for (int i = 0; i < d.member_count; ++i)
    if (std::strcmp(d.members[i].member_name, name) == 0) return &d.members[i];
  ADD_FAILURE() << d.name << " has no member " << name;
  return nullptr;
}

// Registered size, packed size, member count, the key members in order with their offsets, and
// the last member's offset.
struct Spot {
  const char* field;
  // The size counts padding, the packed size does not: ZephCommPhaseSeqField takes 16 bytes for 12
  // bytes of members, which leaves 4 of padding.
  int size, packed, count;
  // Listed in member order, because the test collects the keys by walking the members. An empty
  // list is a check too: the field must have no key member.
  std::vector<std::pair<const char*, int>> keys;
  const char* last;
  int last_offset;
};

TEST(SessionFields, SpotLayoutsAndKeys) {
  const Spot spots[] = {
      {"ZephMeasureNodeField", 4, 4, 1, {}, "MeasureIndex", 0},
      {"ZephCommPhaseSeqField", 16, 12, 2, {}, "CommSeq", 8},
      {"ZephFensAddrInfoField", 634, 634, 6,
       {{"FensEnvID", 0}, {"FensNodeID", 13}, {"FensUserID", 24}, {"UserID", 40}, {"ClientInfo", 56}}, "AddrInfo", 121},
      {"ZephNtfExchRtnSeqField", 32, 28, 6, {{"TraderOfferID", 4}, {"PbuID", 8}, {"PartitionNo", 20}}, "MaxRecNum", 28},
      {"ZephHWSecurityField", 113, 113, 3, {{"SecurityID", 1}}, "Description", 32},
      {"ZephSZSEHKPriceTickInfoField", 40, 30, 6, {{"PriceTickID", 0}, {"PriceTickGroupID", 4}}, "PriceTick", 32},
      {"ZephUserLoginFailNumField", 20, 20, 2, {{"UserID", 0}}, "FailNum", 16},
      {"ZephUserSessionRefField", 8, 8, 2, {}, "SessionID", 4},
      {"ZephSSEPledgePositionField", 112, 109, 13,
       {{"InvestorID", 0}, {"BusinessUnitID", 16}, {"MarketID", 32}, {"ShareholderID", 33}, {"SecurityID", 54}},
       "PreAvailablePledgePos", 108},
      {"ZephMarketDataField", 464, 452, 47, {{"TradingDay", 0}, {"SecurityID", 9}, {"ExchangeID", 40}}, "IOPV", 456},
      {"ZephSimplifyMarketDataField", 216, 202, 14, {{"ExchangeID", 0}, {"SecurityID", 1}}, "UpdateTime", 200},
      {"ZephReqInquiryBankFundTransferDetailField", 1, 1, 1, {}, "TransferStatus", 0},
      {"ZephTransferLoginField", 1480, 1475, 11, {}, "RunID", 1476},
      {"ZephRtnExchangeCustodyTransferField", 200, 192, 17,
       {{"OrderLocalID", 1}, {"InsertDate", 165}, {"TraderOfferID", 188}, {"PartitionNo", 192}}, "SequenceNo", 196},
      {"ZephMaxSystemSerialField", 16, 14, 3, {{"OperateDate", 0}, {"SerialType", 9}}, "MaxSerial", 12},
      {"ZephGuardOrderField", 104, 100, 12, {}, "LotType", 103},
      {"ZephReportPositionField", 264, 250, 24,
       {{"InvestorID", 0}, {"BusinessUnitID", 16}, {"MarketID", 32}, {"ShareholderID", 33}, {"ExchangeID", 53},
        {"SecurityID", 54}},
       "SecurityName", 176},
      {"ZephSecurityEquityField", 48, 48, 4,
       {{"ExchangeID", 0}, {"SecurityID", 1}, {"TotalEquity", 32}, {"CirculationEquity", 40}}, "CirculationEquity", 40},
      {"ZephOrderStaticField", 56, 55, 6, {{"ExchangeID", 0}, {"ShareholderID", 1}, {"SecurityID", 12}},
       "TotalCancelVol", 52},
      {"ZephRspPeripheryInquiryPositionField", 160, 153, 21,
       {{"InvestorID", 0}, {"BusinessUnitID", 16}, {"MarketID", 32}, {"ShareholderID", 33}, {"ExchangeID", 53},
        {"SecurityID", 54}},
       "OpenPosCost", 152},
      {"ZephNtfDeviceAuthField", 408, 404, 16, {}, "DeviceType", 404},
      {"ZephSSEIPOMatchNumberResultField", 208, 202, 12,
       {{"SecurityID", 1}, {"ShareholderID", 32}, {"MarketID", 43}, {"MatchNumberID", 44}}, "InvestorID", 192},
  };
  for (const Spot& s : spots) {
    const FieldDescriptor& d = zeph(s.field);
    // Fatal, since the checks on the last member index with member_count - 1. Every count in the
    // table is at least 1, so that index is valid once the counts agree.
    ASSERT_EQ(d.member_count, s.count) << s.field;
    EXPECT_EQ(d.size, s.size) << s.field;
    EXPECT_EQ(d.packed_size, s.packed) << s.field;
    // Names are held as std::string so that the vectors compare by text; const char* pairs would
    // compare addresses. One comparison then catches a missing, extra, moved or reordered key.
    std::vector<std::pair<std::string, int>> keys, expected;
    for (int i = 0; i < d.member_count; ++i)
      if (d.members[i].key) keys.emplace_back(d.members[i].member_name, d.members[i].offset);
    for (const auto& [name, offset] : s.keys) expected.emplace_back(name, offset);
    EXPECT_EQ(keys, expected) << s.field;
    EXPECT_STREQ(d.members[d.member_count - 1].member_name, s.last) << s.field;
    EXPECT_EQ(d.members[d.member_count - 1].offset, s.last_offset) << s.field;
  }
  // The same two members in the other order.
  EXPECT_EQ(member(zeph("ZephForceUserLogoutField"), "UserRequestID")->offset, 16);
  EXPECT_EQ(member(zeph("ZephActivateUserField"), "UserRequestID")->offset, 16);
  EXPECT_EQ(member(zeph("ZephSSEBondConversionInfoField"), "ConvertPrice")->offset, 152);
  EXPECT_EQ(member(zeph("ZephRspNtfUploadTradeDataField"), "ErrorMsg")->offset, 28);
}

// A record of a registered field, written member by member by name.
class NamedRecord {
 public:
  // The buffer has the registered size and starts as zeros, so members never written are equal in
  // any two records of a field and text ends in a NUL. The descriptor is held by reference and
  // must outlive the record.
  explicit NamedRecord(const FieldDescriptor& d) : d_(d), bytes_(static_cast<std::size_t>(d.size), 0) {}
  // The length must stay below the member size, which leaves at least one zero byte after the
  // text. Only the given characters are copied, so a second value for the same member must not be
  // shorter than the first, as with P99 over P01.
  NamedRecord& text(const char* name, const std::string& s) {
    if (const FieldMember* m = member(d_, name)) {
      EXPECT_LT(s.size(), static_cast<std::size_t>(m->size)) << name;
      std::memcpy(bytes_.data() + m->offset, s.data(), s.size());
    }
    return *this;
  }
  // T must have exactly the member's width, hence the explicit int32_t and char at the calls; a
  // plain 9.0 deduces double. The bytes go in with memcpy because the buffer is raw bytes and is
  // not accessed through a T pointer.
  template <typename T>
  NamedRecord& set(const char* name, T v) {
    if (const FieldMember* m = member(d_, name)) {
      EXPECT_EQ(static_cast<std::size_t>(m->size), sizeof v) << name;
      std::memcpy(bytes_.data() + m->offset, &v, sizeof v);
    }
    return *this;
  }
  const unsigned char* data() const { return bytes_.data(); }

 private:
  const FieldDescriptor& d_;
  std::vector<unsigned char> bytes_;
};

// Checks the comparison both ways round and each first record against itself. Since the swapped
// call must give the exact negation, the results are pinned to -1, 0 and 1, not merely to a sign.
void expect_named_order(const FieldDescriptor& d, const NamedRecord& a, const NamedRecord& b, int expected) {
  EXPECT_EQ(compare_key(d, a.data(), b.data()), expected) << d.name;
  EXPECT_EQ(compare_key(d, b.data(), a.data()), -expected) << d.name;
  EXPECT_EQ(compare_key(d, a.data(), a.data()), 0) << d.name;
}

TEST(SessionFields, KeyKindsCompareAsSpecified) {
  // int: signed.
  const FieldDescriptor& gw = zeph("ZephGwLogoutField");
  // Read as unsigned, -1 would be the largest value and the result would turn to 1.
  expect_named_order(gw, NamedRecord(gw).set<int32_t>("FrontID", -1), NamedRecord(gw).set<int32_t>("FrontID", 1), -1);

  // char: signed, so 0x80 sorts before '1'; the second key member decides on a tie.
  const FieldDescriptor& rate = zeph("ZephSZSEImcExchangeRateField");
  // As a signed char 0x80 is -128, below '1' at 49. ToCurrency, '9' against '0', points the other
  // way, so a result of -1 shows that FromCurrency decided.
  expect_named_order(rate, NamedRecord(rate).set<char>("FromCurrency", static_cast<char>(0x80)).set<char>("ToCurrency", '9'),
               NamedRecord(rate).set<char>("FromCurrency", '1').set<char>("ToCurrency", '0'), -1);
  expect_named_order(rate, NamedRecord(rate).set<char>("FromCurrency", '1').set<char>("ToCurrency", '2').set("BidRate", 9.0),
               NamedRecord(rate).set<char>("FromCurrency", '1').set<char>("ToCurrency", '1').set("BidRate", 1.0), 1);

  // char array: unsigned bytes, a prefix first; ExchangeID is not a key here.
  const FieldDescriptor& hw = zeph("ZephHWSecurityField");
  // The last digit gives -1, while ExchangeID, '2' against '1', would give 1 if it counted.
  expect_named_order(hw, NamedRecord(hw).text("SecurityID", "600000").set<char>("ExchangeID", '2'),
               NamedRecord(hw).text("SecurityID", "600001").set<char>("ExchangeID", '1'), -1);
  // At the fifth byte the zero fill meets '0', so the shorter text sorts first.
  expect_named_order(hw, NamedRecord(hw).text("SecurityID", "6000"), NamedRecord(hw).text("SecurityID", "600000"), -1);
  // Here 0x80 counts as 128 against 48, the opposite of the single char case above.
  expect_named_order(hw, NamedRecord(hw).text("SecurityID", "\x80"), NamedRecord(hw).text("SecurityID", "0"), 1);

  // double: NaN on either side hands the decision on; -0.0 equals 0.0.
  const FieldDescriptor& equity = zeph("ZephSecurityEquityField");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The auto return type copies the record out; returning the chain's reference would leave it
  // pointing at a destroyed temporary. Exchange and security are the same in every record, which
  // leaves the decision to the two doubles.
  const auto eq = [&](double total, double circulation) {
    return NamedRecord(equity).set<char>("ExchangeID", '1').text("SecurityID", "600000").set("TotalEquity", total).set(
        "CirculationEquity", circulation);
  };
  expect_named_order(equity, eq(1.0, 5.0), eq(2.0, 1.0), -1);
  // The NaN total is passed over and 5.0 against 1.0 gives 1; with both members NaN, as next, no
  // key is left to decide and the result is 0.
  expect_named_order(equity, eq(nan, 5.0), eq(2.0, 1.0), 1);
  expect_named_order(equity, eq(nan, nan), eq(2.0, 1.0), 0);
  // The two zeros differ in their sign bit, so a bytewise comparison would not give 0.
  expect_named_order(equity, eq(-0.0, 3.0), eq(0.0, 3.0), 0);
}

TEST(SessionFields, OnlyKeyMembersDecideInKeyOrder) {
  const FieldDescriptor& seq = zeph("ZephNtfExchRtnSeqField");
  // Each call builds a fresh record with the three key members set, so a test can change one
  // without touching the other side.
  const auto rtn = [&] { return NamedRecord(seq).set<int32_t>("TraderOfferID", 7).text("PbuID", "P01").set<int32_t>("PartitionNo", 2); };
  expect_named_order(seq, rtn().set<char>("ExchangeID", '1').set<int32_t>("SequenceNo", 9).set<int32_t>("MaxRecNum", 1),
               rtn().set<char>("ExchangeID", '2').set<int32_t>("SequenceNo", 1).set<int32_t>("MaxRecNum", 5), 0);
  // TraderOfferID, 6 against 7, decides before PbuID, where P99 against P01 would give 1.
  expect_named_order(seq, rtn().set<int32_t>("TraderOfferID", 6).text("PbuID", "P99"), rtn(), -1);

  const FieldDescriptor& fens = zeph("ZephFensAddrInfoField");
  expect_named_order(fens, NamedRecord(fens).text("UserID", "u").text("AddrInfo", "10.0.0.1"),
               NamedRecord(fens).text("UserID", "u").text("AddrInfo", "10.0.0.2"), 0);

  // Pledge positions: MarketID, a signed char, decides before ShareholderID and SecurityID.
  const FieldDescriptor& pos = zeph("ZephSSEPledgePositionField");
  const auto pledge = [&](char market, const char* shareholder) {
    return NamedRecord(pos).text("InvestorID", "I1").text("BusinessUnitID", "B1").set("MarketID", market).text(
        "ShareholderID", shareholder);
  };
  expect_named_order(pos, pledge('2', "A").text("TradingDay", "20260101").set<int32_t>("HisPledgePos", 5),
               pledge('2', "A").text("TradingDay", "20260102"), 0);
  // 0x81 is -127 as a signed char and sorts before '1', although the shareholder, Z against A,
  // would give 1.
  expect_named_order(pos, pledge(static_cast<char>(0x81), "Z"), pledge('1', "A"), -1);

  // Frozen by orders: OrderLocalID, SecurityID, PbuID; InvestorID does not count.
  const FieldDescriptor& frozen = zeph("ZephSZSEOrderPledgePosFrozenField");
  const auto order = [&](const char* local, const char* security, const char* pbu) {
    return NamedRecord(frozen).text("OrderLocalID", local).text("SecurityID", security).text("PbuID", pbu);
  };
  expect_named_order(frozen, order("1", "600000", "P1").text("InvestorID", "Z"), order("1", "600000", "P1"), 0);
  // OrderLocalID ties and SecurityID gives 1; had PbuID come before it, P0 against P9 would give
  // -1.
  expect_named_order(frozen, order("1", "600001", "P0"), order("1", "600000", "P9"), 1);

  // Tables of the three exchanges key alike; a field without key members always gives 0.
  for (const char* name : {"ZephSSEPledgeInfoField", "ZephSZSEPledgeInfoField", "ZephBSEPledgeInfoField"}) {
    const FieldDescriptor& info = zeph(name);
    expect_named_order(info, NamedRecord(info).text("SecurityID", "1").set<char>("ExchangeID", '2'),
                 NamedRecord(info).text("SecurityID", "1").set<char>("ExchangeID", '1'), 0);
  }
  const FieldDescriptor& ref = zeph("ZephUserSessionRefField");
  // The records differ in both members, yet compare equal because the spot table above lists no
  // keys for this field.
  expect_named_order(ref, NamedRecord(ref).set<int32_t>("FrontID", 1), NamedRecord(ref).set<int32_t>("SessionID", 2), 0);
}

}  // namespace
}  // namespace VeloBase
