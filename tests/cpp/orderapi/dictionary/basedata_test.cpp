// The base-data and system-table fields as registered: the per-exchange tables, the stated
// layouts, and key comparison on the registered descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fields/fielddictionary.h"
#include "orderapi/dictionary/order_dictionary.h"

namespace VeloBase {
namespace {

using ZIVOZUVUVERU::dictionary::zeph_fields;

// (By value: a reference to a temporary name would look to the compiler like
// the reference returned.)
const FieldDescriptor& field(std::string_view name) {
  // Looks a field up by name. A missing one is recorded as a failure and replaced by an empty
  // descriptor, so that the caller gets a valid reference and the remaining checks still run.
  const FieldDescriptor* d = zeph_fields().find(name);
  if (d == nullptr) ADD_FAILURE() << name << " is not registered";
  // Static, because a reference to it leaves the function.
  static const FieldDescriptor none;
  return d != nullptr ? *d : none;
}

// Searches the members in order and returns a pointer into the descriptor, or null if no member
// has the name. Callers have to test for null before they use it.
const FieldMember* member(const FieldDescriptor& d, const std::string& name) {
  for (int i = 0; i < d.member_count; ++i)
    if (name == d.members[i].member_name) return &d.members[i];
  return nullptr;
}

// The three fields of a per-exchange table of blocks 0x10 and 0x11, by table name.
std::map<std::string, std::map<std::string, const FieldDescriptor*>> exchange_tables() {
  // The outer key is the table, the inner key the exchange. The values are addresses of registered
  // descriptors, so nothing is copied.
  std::map<std::string, std::map<std::string, const FieldDescriptor*>> tables;
  // A name Zeph<exchange><table>Field, the table a word.
  const auto table_of = [](std::string_view name, std::string_view exchange) {
    const std::string_view head = "Zeph", tail = "Field";
    if (!name.starts_with(head) || !name.substr(head.size()).starts_with(exchange) || !name.ends_with(tail))
      return std::string_view();
    const std::size_t from = head.size() + exchange.size();
    // Rejects a name with nothing between exchange and tail, such as ZephSSEField with 12
    // characters against 7 + 5. It also keeps the subtraction below from wrapping around, as the
    // sizes are unsigned.
    if (name.size() <= from + tail.size()) return std::string_view();
    // For ZephSSETradeField, 17 characters long, the table starts at 7 and has 17 - 7 - 5 = 5
    // characters, which gives Trade.
    const std::string_view table = name.substr(from, name.size() - from - tail.size());
    // The cast is needed because isalnum is undefined for negative values other than EOF, and a
    // plain char may be negative.
    const bool word = std::all_of(table.begin(), table.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    return word ? table : std::string_view();
  };
  for (std::size_t i = 0; i < zeph_fields().size(); ++i) {
    const FieldDescriptor& d = zeph_fields().descriptor(i);
    // Keeps the ids 0x1000 to 0x11ff. A field outside is skipped even if its name has the right
    // form.
    if (d.field_id < 0x1000 || d.field_id >= 0x1200) continue;
    // A name can match only one of the three, because none of them is the beginning of another:
    // SSE and SZSE already differ in their second letter.
    for (const char* exchange : {"SSE", "SZSE", "BSE"}) {
      const std::string_view table = table_of(d.name, exchange);
      if (!table.empty()) tables[std::string(table)][exchange] = &d;
    }
  }
  return tables;
}

// Takes the SSE field of each table as the model and compares the SZSE and BSE fields with it,
// member by member. Afterwards it checks the ids, which follow one rule for SZSE and another for
// BSE.
TEST(BaseDataFields, ThePerExchangeFieldsOfATableDifferOnlyInNameAndId) {
  const auto tables = exchange_tables();
  ASSERT_EQ(tables.size(), 43u);
  std::vector<std::pair<int, int>> sse_and_bse;
  for (const auto& [table, fields] : tables) {
    SCOPED_TRACE(table);
    // This has to stop the test on failure, since the at() calls below throw if an exchange is
    // missing.
    ASSERT_EQ(fields.size(), 3u);
    const FieldDescriptor& sse = *fields.at("SSE");
    ASSERT_GT(sse.member_count, 0);
    for (const char* exchange : {"SZSE", "BSE"}) {
      const FieldDescriptor& other = *fields.at(exchange);
      EXPECT_EQ(other.size, sse.size);
      EXPECT_EQ(other.packed_size, sse.packed_size);
      // An ASSERT, because the loop below uses the SSE count to index the members of the other
      // field.
      ASSERT_EQ(other.member_count, sse.member_count);
      for (int i = 0; i < sse.member_count; ++i) {
        const FieldMember& a = sse.members[i];
        const FieldMember& b = other.members[i];
        // Wrapping one side in a string compares the characters; two plain pointers would be
        // compared by address.
        EXPECT_EQ(std::string(a.member_name), b.member_name);
        EXPECT_EQ(std::string(a.type_name), b.type_name);
        EXPECT_EQ((std::vector<int>{a.type, a.size, a.offset, a.packed_offset, a.key}),
                  (std::vector<int>{b.type, b.size, b.offset, b.packed_offset, b.key}))
            << a.member_name;
      }
    }
    const int szse = fields.at("SZSE")->field_id;
    // The one table whose SZSE id does not follow its SSE id directly: 0x108d stands where the
    // rule would give 0x1053. Both ids are therefore fixed by number.
    if (table == "RationalInfo") {
      EXPECT_EQ(sse.field_id, 0x1052);
      EXPECT_EQ(szse, 0x108d);
    } else {
      EXPECT_EQ(szse, sse.field_id + 1);
    }
    sse_and_bse.emplace_back(sse.field_id, fields.at("BSE")->field_id);
  }
  // The BSE fields fill two runs of ids, in the order of their tables' SSE ids.
  std::sort(sse_and_bse.begin(), sse_and_bse.end());
  std::vector<int> bse, runs;
  for (const auto& [sse, b] : sse_and_bse) bse.push_back(b);
  // The first run has 17 ids and the second 26, together the 43 tables counted above. The 17th
  // table in SSE order gets 0x10b0 and the 18th goes on at 0x1187.
  for (int id = 0x10a0; id <= 0x10b0; ++id) runs.push_back(id);
  for (int id = 0x1187; id <= 0x11a0; ++id) runs.push_back(id);
  EXPECT_EQ(bse, runs);
}

// Holds chosen fields against fixed numbers. The comparison between exchanges cannot notice a
// mistake that all three share, but a fixed size or offset can.
TEST(BaseDataFields, StatedSizesOffsetsAndKeys) {
  const struct {
    const char* field;
    // The packed size leaves out alignment padding. In ZephSystemNodeInfoField the last member
    // bCurrent is at 40, so 41 bytes are used, and the size is 44.
    int size, packed, count;  // packed -1: not stated
    // Only a selection: the other members are covered just by the count and the sizes.
    std::vector<std::pair<const char*, int>> members;  // name and offset
    // The complete key, in the order of the members in the field. An empty list states that no
    // member is marked as key.
    std::vector<const char*> key;
  } cases[] = {
      {"ZephBSEOrderField", 544, 519, 55,
       {{"ExchangeID", 0}, {"OrderLocalID", 160}, {"TradingDay", 288}, {"TraderOfferID", 536}},
       {"ExchangeID", "OrderLocalID", "TradingDay"}},
      {"ZephSSETradeField", 232, 221, 20, {{"ExchangeDirection", 222}}, {"ExchangeID", "TradeID", "ExchangeDirection"}},
      {"ZephSZSECancelOrderField", 384, 373, 33, {{"FrontID", 4}}, {"CancelOrderLocalID", "PbuID"}},
      {"ZephSZSEPositionTransferDetailField", 296, 289, 28, {{"UserRequestID", 236}, {"TodaySMVolume", 292}},
       {"PositionSerial"}},
      {"ZephSZSERationalInfoField", 264, 257, 13, {{"SecurityID", 10}, {"Price", 48}, {"VolumeUnit", 260}},
       {"SecurityID"}},
      {"ZephSZSEMarketDataField", 464, 452, 47, {{"PreClosePrice", 128}, {"IOPV", 456}},
       {"TradingDay", "SecurityID", "ExchangeID"}},
      {"ZephBSETradingFeeLimitTemplateField", 184, 184, 22,
       {{"TemplateID", 1}, {"ProductID", 22}, {"SecurityType", 23}, {"SecurityID", 24}, {"OrderType", 55},
        {"BuyFeeMin", 56}, {"OtRedFeeMax", 176}},
       {"TemplateID", "ProductID", "SecurityType", "SecurityID", "OrderType"}},
      {"ZephSSETraderOfferField", 1536, -1, 20, {{"RunID", 1466}, {"FrontID", 1472}, {"OfferOwner", 1517}},
       {"TraderOfferID"}},
      {"ZephBSEInvestorTradingFeeField", 456, -1, 57, {{"BuyRatioByAmt", 64}, {"RangeMode", 448}},
       {"DepartmentID", "InvestorID", "ProductID", "SecurityType", "SecurityID", "OrderType"}},
      {"ZephSZSEPositionParamField", 63, 63, 33, {{"SMPosToMerge", 62}}, {"SecurityType", "SecurityID"}},
      {"ZephAppRunningInfoField", 92, 88, 10, {{"AppName", 0}, {"RunID", 42}, {"ConnectRequestTime", 81}},
       {"AppName", "RunID"}},
      {"ZephTBCommandRecordField", 2092, 2091, 6, {{"FieldContent", 8}, {"CommandTime", 2082}}, {}},
      {"ZephSystemStatusField", 1, 1, 1, {{"SystemStatus", 0}}, {"SystemStatus"}},
      {"ZephXMdServerField", 1260, 1255, 17, {{"MdServerID", 0}, {"ExchangeID", 4}, {"ConnectTime", 1248}},
       {"MdServerID", "ExchangeID"}},
      {"ZephTransferOfferField", 1516, 1511, 17, {{"ConnectType", 4}}, {"TransferOfferID"}},
      {"ZephBASESyncTablesField", 92, 87, 8, {{"TableName", 1}}, {"TableName"}},
      {"ZephLoadDataRefField", 76, 71, 4, {{"TableName", 1}, {"SequenceNo", 68}, {"EndFlag", 72}},
       {"ExchangeID", "TableName", "SequenceNo", "EndFlag"}},
      {"ZephCmdLoadDataField", 76, 74, 4, {{"NextSeq", 68}, {"LoadCnt", 72}},
       {"ExchangeID", "TableName", "NextSeq", "LoadCnt"}},
      {"ZephSystemNodeInfoField", 44, 41, 3, {{"NodeInfo", 4}, {"bCurrent", 40}}, {"NodeID"}},
      {"ZephTerminalFloatingCommissionField", 40, -1, 4, {{"CommissionRatio", 16}}, {"UserProductInfo"}},
      {"ZephUserIPLimitField", 69, 69, 4, {{"MacAddress", 48}}, {"UserID", "IPAddress", "IPMask", "MacAddress"}},
      {"ZephFrontReportField", 4, 4, 1, {{"FrontID", 0}}, {"FrontID"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const FieldDescriptor& d = field(c.field);
    EXPECT_EQ(d.size, c.size);
    if (c.packed >= 0) {
      EXPECT_EQ(d.packed_size, c.packed);
    }
    // A wrong count ends the whole test here, so the fields listed after this one are not checked
    // in that run.
    ASSERT_EQ(d.member_count, c.count);
    for (const auto& [name, offset] : c.members) {
      const FieldMember* m = member(d, name);
      ASSERT_NE(m, nullptr) << name;
      EXPECT_EQ(m->offset, offset) << name;
    }
    // Collected by walking the members, so the comparison covers which members are keys, that no
    // further one is marked, and their order.
    std::vector<std::string> key;
    for (int i = 0; i < d.member_count; ++i)
      if (d.members[i].key) key.emplace_back(d.members[i].member_name);
    EXPECT_EQ(key, std::vector<std::string>(c.key.begin(), c.key.end()));
  }
}

// A member's value in a record: text for a character array, its first byte for a character,
// the number otherwise.
struct Value {
  const char* member;
  // Null for members given by number. A character array needs a text here, because it is copied
  // with strncpy.
  const char* text;
  long long number;
};

// Builds the raw bytes of a field from a list of values, each placed at its registered offset.
// Members not listed stay zero and are therefore equal in any two records, so a case names only
// what matters to it.
std::vector<unsigned char> record(const FieldDescriptor& d, const std::vector<Value>& values) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(d.size), 0);
  for (const Value& v : values) {
    const FieldMember* m = member(d, v.member);
    // A misspelt member is reported and left out, as going on without it could let a case pass for
    // the wrong reason.
    if (m == nullptr) {
      ADD_FAILURE() << d.name << " has no member " << v.member;
      continue;
    }
    unsigned char* at = bytes.data() + m->offset;
    if (m->type == VT_STRING) {
      // strncpy fills the rest of the member with zeros and writes no NUL if the text takes the
      // whole width.
      std::strncpy(reinterpret_cast<char*>(at), v.text, static_cast<std::size_t>(m->size));
    } else if (m->type == VT_CHAR) {
      *at = v.text != nullptr ? static_cast<unsigned char>(v.text[0]) : static_cast<unsigned char>(v.number);
    } else if (m->type == VT_INT16) {
      // The number is first brought to the width of the member, so the copy writes two bytes and
      // leaves the neighbours alone. memcpy also works at an address that is not aligned.
      const auto n = static_cast<std::int16_t>(v.number);
      std::memcpy(at, &n, sizeof n);
    } else if (m->type == VT_INT32) {
      const auto n = static_cast<std::int32_t>(v.number);
      std::memcpy(at, &n, sizeof n);
    } else {
      // Any other kind counts as a failure; otherwise the member would stay zero without notice.
      ADD_FAILURE() << v.member << ": kind not used here";
    }
  }
  return bytes;
}

// Key comparison on the registered descriptors: what decides, in which order, by which kind's
// rule, and what is passed over. Each case holds for a, b and the opposite for b, a.
TEST(BaseDataFields, KeysCompareAsRegistered) {
  const struct {
    std::vector<std::string> fields;  // the same records under each
    // Several cases give a non-key member a difference that points the other way, or any
    // difference where 0 is expected. A comparison that looked at such a member would then give
    // the wrong answer.
    std::vector<Value> a, b;
    // The exact value, not just its sign. The byte 0x80 shows both rules: as a single character it
    // is -128 and sorts below '0', which is 48, giving -1; in a text it counts as 128 and sorts
    // above, giving 1.
    int expected;
  } cases[] = {
      // Single characters are signed, texts unsigned bytes.
      {{"ZephSSEPositionField", "ZephSZSEPositionField", "ZephBSEPositionField"},
       {{"InvestorID", "I1", 0}, {"MarketID", "\x80", 0}},
       {{"InvestorID", "I1", 0}, {"MarketID", "0", 0}},
       -1},
      {{"ZephSZSEPositionField"}, {{"InvestorID", "\x80", 0}}, {{"InvestorID", "0", 0}}, 1},
      {{"ZephSZSEPositionField"},
       {{"SecurityID", "600000", 0}, {"TradingDay", "20260101", 0}, {"HistoryPos", nullptr, 5}},
       {{"SecurityID", "600000", 0}, {"TradingDay", "20260102", 0}, {"HistoryPos", nullptr, 9}},
       0},
      {{"ZephSystemStatusField"}, {{"SystemStatus", "\xc1", 0}}, {{"SystemStatus", "0", 0}}, -1},
      // Members outside the key, before or between key members, are passed over.
      {{"ZephSSECancelOrderField", "ZephBSECancelOrderField"},
       {{"ExchangeID", "1", 0}, {"FrontID", nullptr, 1}, {"OrderLocalID", "9", 0}, {"CancelOrderLocalID", "C1", 0}},
       {{"ExchangeID", "2", 0}, {"FrontID", nullptr, 7}, {"OrderLocalID", "1", 0}, {"CancelOrderLocalID", "C1", 0}},
       0},
      {{"ZephSSECancelOrderField"},
       {{"CancelOrderLocalID", "C1", 0}, {"PbuID", "12", 0}},
       {{"CancelOrderLocalID", "C1", 0}, {"PbuID", "123", 0}},
       -1},
      {{"ZephBSEExchRtnSeqField"},
       {{"ExchangeID", "9", 0}, {"TraderOfferID", nullptr, -1}, {"PbuID", "P9", 0}},
       {{"ExchangeID", "1", 0}, {"TraderOfferID", nullptr, 0}, {"PbuID", "P1", 0}},
       -1},
      {{"ZephSSEExchRtnSeqField"},
       {{"ExchangeID", "1", 0}, {"SequenceNo", nullptr, 5}, {"MaxRecNum", nullptr, 1}},
       {{"ExchangeID", "2", 0}, {"SequenceNo", nullptr, 1}, {"MaxRecNum", nullptr, 5}},
       0},
      {{"ZephBASESyncTablesField"}, {{"ExchangeID", "2", 0}, {"TableName", "t_a", 0}},
       {{"ExchangeID", "1", 0}, {"TableName", "t_a", 0}}, 0},
      {{"ZephSSESyncTablesField"}, {{"TableName", "t_a", 0}}, {{"TableName", "t_ab", 0}}, -1},
      {{"ZephOrderLocalSeqPrefixField"}, {{"ExchangeID", "1", 0}, {"Prefix", "A", 0}},
       {{"ExchangeID", "2", 0}, {"Prefix", "B", 0}}, 0},
      {{"ZephSSEInvestorPositionLimitField"}, {{"ExchangeID", "1", 0}, {"InvestorID", "I2", 0}},
       {{"ExchangeID", "2", 0}, {"InvestorID", "I1", 0}}, -1},
      {{"ZephSZSEBusinessUnitAccountField"}, {{"ExchangeID", "2", 0}, {"AccountID", "A2", 0}, {"MarketID", "1", 0}},
       {{"ExchangeID", "1", 0}, {"AccountID", "A1", 0}, {"MarketID", "2", 0}}, -1},
      {{"ZephSSEShareholderTradingRightField"}, {{"MarketID", "1", 0}, {"ShareholderID", "B", 0}},
       {{"MarketID", "2", 0}, {"ShareholderID", "A", 0}}, -1},
      {{"ZephSSEShareholderAccountField"}, {{"MarketID", "2", 0}, {"ShareholderID", "A", 0}},
       {{"MarketID", "1", 0}, {"ShareholderID", "B", 0}}, -1},
      // Shorts and ints are signed.
      {{"ZephAppRunningInfoField"}, {{"AppName", "app", 0}, {"RunID", nullptr, -1}, {"FrontID", nullptr, 9}},
       {{"AppName", "app", 0}, {"RunID", nullptr, 0}, {"FrontID", nullptr, 1}}, -1},
      {{"ZephAppRunningInfoField"}, {{"RunID", nullptr, 0}}, {{"RunID", nullptr, 32767}}, -1},
      {{"ZephSSEMdServerField", "ZephXMdServerField"}, {{"MdServerID", nullptr, -1}, {"ExchangeID", "2", 0}},
       {{"MdServerID", nullptr, 0}, {"ExchangeID", "1", 0}}, -1},
      {{"ZephSZSETraderOfferField"}, {{"TraderOfferID", nullptr, -1}}, {{"TraderOfferID", nullptr, 0}}, -1},
      {{"ZephSessionOrderRefField", "ZephUserLoginInfoField"}, {{"FrontID", nullptr, 1}, {"SessionID", nullptr, -5}},
       {{"FrontID", nullptr, 1}, {"SessionID", nullptr, 3}}, -1},
      // The last of four key members decides, of a different kind in each of the two fields.
      {{"ZephLoadDataRefField"}, {{"TableName", "t", 0}, {"EndFlag", "0", 0}}, {{"TableName", "t", 0}, {"EndFlag", "1", 0}},
       -1},
      {{"ZephCmdLoadDataField"}, {{"TableName", "t", 0}, {"LoadCnt", nullptr, 2}},
       {{"TableName", "t", 0}, {"LoadCnt", nullptr, -2}}, 1},
      // Fields without key members compare 0.
      {{"ZephTBCommandRecordField", "ZephExchangeTradingDayField", "ZephCmdLoadDbmtField"}, {}, {}, 0},
      {{"ZephExchangeTradingDayField"}, {{"ExchangeID", "1", 0}}, {{"ExchangeID", "2", 0}}, 0},
  };
  for (const auto& c : cases) {
    for (const std::string& name : c.fields) {
      const FieldDescriptor& d = field(name);
      SCOPED_TRACE(name);
      // Built anew for each field name, because the same members may lie at other offsets in
      // another field.
      const auto a = record(d, c.a);
      const auto b = record(d, c.b);
      EXPECT_EQ(compare_key(d, a.data(), b.data()), c.expected);
      // Swapping the records must turn the sign around; an expected 0 stays 0.
      EXPECT_EQ(compare_key(d, b.data(), a.data()), -c.expected);
      // A record compared with itself must give 0, also in the cases where a and b differ.
      EXPECT_EQ(compare_key(d, a.data(), a.data()), 0);
    }
  }
}

}  // namespace
}  // namespace VeloBase
