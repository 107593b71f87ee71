// Key comparison over the members of a descriptor: each kind of key member, key order,
// members that are not keys, and the bounds of a text key.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fields/fielddictionary.h"
#include "orderapi/dictionary/order_dictionary.h"

namespace VeloBase {
namespace {

struct Member {
  int type;
  int size;
  int offset;
  bool key;
  const char* name;
};

// A descriptor holding the members of a field that take part in the cases (its key members in
// order and some members that are not keys), at their offsets in the field's record.
std::unique_ptr<SizedFieldDescriptor<16>> field(const char* name, int size, std::initializer_list<Member> members) {
  auto d = std::make_unique<SizedFieldDescriptor<16>>(0, size, name, nullptr);
  for (const Member& m : members) d->addMember(m.type, m.size, m.size, 1, m.offset, "T", m.name, m.key);
  return d;
}

// A record of a field, written member by member.
struct Record {
  explicit Record(int size) : bytes(static_cast<std::size_t>(size), 0) {}
  Record& text(int offset, const std::string& s) {
    std::memcpy(bytes.data() + offset, s.data(), s.size());
    return *this;
  }
  Record& byte(int offset, int value) {
    bytes[static_cast<std::size_t>(offset)] = static_cast<unsigned char>(value);
    return *this;
  }
  template <typename T>
  Record& value(int offset, T v) {
    std::memcpy(bytes.data() + offset, &v, sizeof v);
    return *this;
  }
  std::vector<unsigned char> bytes;
};

// compare_key(a, b) as expected, and the opposite sign for (b, a); each record equals itself.
void expect_order(const FieldDescriptor& d, const Record& a, const Record& b, int expected) {
  EXPECT_EQ(compare_key(d, a.bytes.data(), b.bytes.data()), expected) << d.name;
  EXPECT_EQ(compare_key(d, b.bytes.data(), a.bytes.data()), -expected) << d.name;
  EXPECT_EQ(compare_key(d, a.bytes.data(), a.bytes.data()), 0) << d.name;
}

TEST(CompareKey, MembersThatAreNotKeysNeverDecide) {
  // TraderOfferID, PbuID and PartitionNo are the key; ExchangeID before them and the members
  // after them are not.
  const auto rtn_seq = field("ZephNtfExchRtnSeqField", 32,
                             {{VT_CHAR, 1, 0, false, "ExchangeID"}, {VT_INT32, 4, 4, true, "TraderOfferID"},
                              {VT_STRING, 11, 8, true, "PbuID"}, {VT_INT32, 4, 20, true, "PartitionNo"},
                              {VT_INT32, 4, 24, false, "SequenceNo"}, {VT_INT32, 4, 28, false, "MaxRecNum"}});
  const auto base = [] { return Record(32).value<int32_t>(4, 7).text(8, "P01").value<int32_t>(20, 2); };
  expect_order(*rtn_seq, base().byte(0, '1').value<int32_t>(24, 9).value<int32_t>(28, 1),
               base().byte(0, '2').value<int32_t>(24, 1).value<int32_t>(28, 5), 0);
  expect_order(*rtn_seq, base(), base().text(8, "P02"), -1);
  expect_order(*rtn_seq, base().value<int32_t>(20, 3).byte(0, 0), base().byte(0, 0x7f), 1);

  // A field without key members compares 0 whatever its records hold.
  const auto no_key = field("ZephDelUserField", 16, {{VT_STRING, 16, 0, false, "UserID"}});
  expect_order(*no_key, Record(16).text(0, "alice"), Record(16).text(0, "bob"), 0);

  // The delete form of a security keys SecurityID alone: ExchangeID does not decide.
  const auto del_security = field("ZephDelSecurityField", 32,
                                  {{VT_STRING, 31, 0, true, "SecurityID"}, {VT_CHAR, 1, 31, false, "ExchangeID"}});
  expect_order(*del_security, Record(32).text(0, "600000").byte(31, '1'), Record(32).text(0, "600000").byte(31, '2'),
               0);
}

TEST(CompareKey, TheFirstDifferingKeyMemberDecidesInKeyOrder) {
  // The insert form keys ExchangeID, then SecurityID: the smaller ExchangeID sorts first
  // whatever the SecurityID.
  const auto ins_security = field("ZephInsSecurityField", 448,
                                  {{VT_STRING, 9, 0, false, "TradingDay"}, {VT_CHAR, 1, 9, true, "ExchangeID"},
                                   {VT_STRING, 31, 10, true, "SecurityID"}});
  expect_order(*ins_security, Record(448).byte(9, '1').text(10, "900000"), Record(448).byte(9, '2').text(10, "000001"),
               -1);

  // The trading account's insert form keys AccountID, CurrencyID, DepartmentID; its delete
  // form DepartmentID, AccountID, CurrencyID. The same values order the other way round.
  const auto ins_account =
      field("ZephInsTradingAccountField", 192,
            {{VT_STRING, 21, 0, true, "AccountID"}, {VT_CHAR, 1, 21, true, "CurrencyID"},
             {VT_STRING, 16, 120, false, "AccountOwner"}, {VT_STRING, 11, 136, true, "DepartmentID"}});
  const auto del_account = field("ZephDelTradingAccountField", 33,
                                 {{VT_STRING, 11, 0, true, "DepartmentID"}, {VT_STRING, 21, 11, true, "AccountID"},
                                  {VT_CHAR, 1, 32, true, "CurrencyID"}});
  expect_order(*ins_account, Record(192).text(0, "A1").byte(21, '1').text(136, "D9"),
               Record(192).text(0, "A2").byte(21, '1').text(136, "D1"), -1);
  expect_order(*del_account, Record(33).text(0, "D9").text(11, "A1").byte(32, '1'),
               Record(33).text(0, "D1").text(11, "A2").byte(32, '1'), 1);
}

TEST(CompareKey, ConditionOrdersAsRegisteredInTheDictionary) {
  // The condition-order input keys CreditDebtID, CreditQuotaType, CondOrderID; the condition
  // order itself CreditDebtID and CondOrderID only.
  const FieldGroup& zeph = ZIVOZUVUVERU::dictionary::zeph_fields();
  const FieldDescriptor* input = zeph.find("ZephInputCondOrderField");
  const FieldDescriptor* order = zeph.find("ZephConditionOrderField");
  ASSERT_TRUE(input && order);
  ASSERT_EQ(input->member_count, 38);
  ASSERT_EQ(order->member_count, 54);
  const FieldMember* quota_type = nullptr;
  for (int i = 0; i < order->member_count; ++i)
    if (std::string(order->members[i].member_name) == "CreditQuotaType") quota_type = &order->members[i];
  ASSERT_NE(quota_type, nullptr);
  EXPECT_EQ(quota_type->key, 0);

  const auto input_record = [](int quota, int32_t cond_order) {
    return Record(296).text(113, "DEBT1").byte(134, quota).value<int32_t>(144, cond_order);
  };
  expect_order(*input, input_record('1', 900), input_record('2', 1), -1);  // the quota type wins
  expect_order(*input, input_record('1', 5), input_record('1', 6), -1);

  const auto order_record = [&](int quota, int32_t cond_order) {
    return Record(528).text(105, "DEBT1").byte(quota_type->offset, quota).value<int32_t>(136, cond_order);
  };
  expect_order(*order, order_record('1', 900), order_record('2', 1), 1);  // the quota type is no key
  expect_order(*order, order_record('1', 7), order_record('9', 7), 0);
}

TEST(CompareKey, EachKindOrdersByItsOwnRule) {
  // Characters are signed: 0x80 and above sort before '0' and before NUL. Texts are unsigned
  // bytes: a first byte of 0x80 or above sorts after '0'.
  const auto position = field("ZephSZSEPositionField", 176,
                              {{VT_STRING, 16, 0, true, "InvestorID"}, {VT_CHAR, 1, 32, true, "MarketID"}});
  expect_order(*position, Record(176).byte(32, 0x80), Record(176).byte(32, '0'), -1);
  expect_order(*position, Record(176).byte(32, 0xC1), Record(176).byte(32, 0), -1);
  expect_order(*position, Record(176).text(0, "\x80"), Record(176).text(0, "0"), 1);
  expect_order(*position, Record(176).text(0, "A"), Record(176).text(0, "AB"), -1);  // a prefix sorts first
  expect_order(*position, Record(176).text(0, "A").text(2, "xyz"), Record(176).text(0, "A").text(2, "abc"), 0);

  // Shorts and ints are signed.
  const auto app = field("ZephAppRunningInfoField", 92,
                         {{VT_STRING, 41, 0, true, "AppName"}, {VT_INT16, 2, 42, true, "RunID"},
                          {VT_INT32, 4, 44, true, "NodeID"}});
  expect_order(*app, Record(92).value<int16_t>(42, -1), Record(92).value<int16_t>(42, 1), -1);
  expect_order(*app, Record(92).value<int32_t>(44, -1), Record(92).value<int32_t>(44, 0), -1);

  // Doubles: a NaN equals anything, so the next key member decides; -0.0 equals 0.0.
  const auto equity = field("ZephSecurityEquityField", 48,
                            {{VT_CHAR, 1, 0, true, "ExchangeID"}, {VT_STRING, 31, 1, true, "SecurityID"},
                             {VT_DOUBLE, 8, 32, true, "TotalEquity"}, {VT_DOUBLE, 8, 40, true, "CirculationEquity"}});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto eq = [](double total, double circulation) {
    return Record(48).byte(0, '1').text(1, "600000").value(32, total).value(40, circulation);
  };
  expect_order(*equity, eq(nan, 1.0), eq(5.0, 2.0), -1);
  expect_order(*equity, eq(1.0, nan), eq(nan, 3.0), 0);
  expect_order(*equity, eq(-0.0, 1.0), eq(0.0, 1.0), 0);
  expect_order(*equity, eq(1.0, 1.0), eq(std::nextafter(1.0, 2.0), 0.0), -1);
}

// A text that fills its array without a NUL ends at the array's end: the bytes behind it (here
// the end of the buffer) are never read.
TEST(CompareKey, ATextWithoutItsNulStopsAtItsArray) {
  const auto d = field("Tight", 4, {{VT_STRING, 4, 0, true, "Code"}});
  const auto a = std::make_unique<char[]>(4);
  const auto b = std::make_unique<char[]>(4);
  std::memcpy(a.get(), "ABCD", 4);
  std::memcpy(b.get(), "ABCD", 4);
  EXPECT_EQ(compare_key(*d, a.get(), b.get()), 0);
  b[3] = 'E';
  EXPECT_EQ(compare_key(*d, a.get(), b.get()), -1);
}

}  // namespace
}  // namespace VeloBase
