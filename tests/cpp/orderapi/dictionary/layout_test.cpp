// What the registered descriptors hold: which fields have their members yet, the layout rule
// and packed offsets over all of them, the type table, and the stated examples.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fields/field_types.h"
#include "fields/fielddescriptor.h"
#include "support/layout_rule.h"
#include "support/member_table.h"
#include "orderapi/dictionary/member_manifest.h"
#include "orderapi/dictionary/order_dictionary.h"

namespace VeloBase {
namespace {

using ZIVOZUVUVERU::dictionary::query_fields;
using ZIVOZUVUVERU::dictionary::zeph_fields;

// The fields described so far are those of the member manifests; every other field registers
// with its id, name and size and no members until its list is declared.
const std::set<std::string> kFieldsWithMembers = [] {
  std::set<std::string> names;
  for (const auto& [name, members] : fdtest::member_manifest()) names.insert(name);
  return names;
}();

template <typename F>
void each_field(F&& f) {
  for (const FieldGroup* g : {&query_fields(), &zeph_fields()})
    for (std::size_t i = 0; i < g->size(); ++i) f(g->descriptor(i), g->rows()[i]);
}

TEST(DictionaryMembers, FieldsWithoutADeclaredListRegisterWithoutMembers) {
  ASSERT_GE(kFieldsWithMembers.size(), 139u);  // at least the fields the core declares
  int without = 0;
  each_field([&](const FieldDescriptor& d, const FieldRow& row) {
    if (kFieldsWithMembers.count(d.name) != 0) {
      EXPECT_EQ(d.member_count, row.member_count) << d.name;
    } else {
      ++without;
      EXPECT_EQ(d.member_count, 0) << d.name << " has members: add it to the list above";
      EXPECT_EQ(d.packed_size, 0) << d.name;
    }
  });
  EXPECT_EQ(without, 963 - static_cast<int>(kFieldsWithMembers.size()));
  // Every query field, super-user and unused search fields included, is described.
  int super_user = 0, unused = 0;
  for (std::size_t i = 0; i < query_fields().size(); ++i) {
    const FieldDescriptor& d = query_fields().descriptor(i);
    if (d.member_count > 0) continue;
    ++(std::string(d.name).find("SuperUser") != std::string::npos ? super_user : unused);
  }
  EXPECT_EQ(super_user, 0);
  EXPECT_EQ(unused, 0);
}

// Every described field follows the layout rule: members in order at their natural alignment,
// the size the aligned end; packed offsets the running sum of sizes; a type name stands for one
// value type and size everywhere, the type table's where it has the name.
TEST(DictionaryMembers, LayoutPackedOffsetsAndTypeNamesHoldForEveryDescribedField) {
  TypeNameUse types;
  each_field([&](const FieldDescriptor& d, const FieldRow&) { expect_layout_by_the_rule(d, types, kFieldTypes); });
}

struct Expected {
  const char* field;
  int size;
  int packed;
  std::vector<std::pair<const char*, int>> members;  // name and offset
  std::vector<const char*> key;                      // key members in order
};

const FieldDescriptor* find(const std::string& name) {
  if (const FieldDescriptor* d = zeph_fields().find(name)) return d;
  return query_fields().find(name);
}

// Sizes, packed sizes, offsets and keys as the registries and field lists state them.
TEST(DictionaryMembers, StatedLayoutsAndKeys) {
  const Expected cases[] = {
      {"QryReqInfoField", 8, 6, {{"RequestID", 0}, {"QueryID", 4}}, {"RequestID", "QueryID"}},
      {"QryRspInfoField", 16, 11, {{"FieldID", 4}, {"ErrorID", 8}, {"EndFlag", 12}}, {}},
      {"QrySearchExchangeParam", 1, 1, {{"PARAM1", 0}}, {"PARAM1"}},
      {"ZephInputOrderField", 200, 196,
       {{"CreditDebtID", 133}, {"DiscountCouponID", 156}, {"SInfo", 160}, {"IInfo", 196}}, {"CreditDebtID"}},
      {"ZephOrderField", 552, 527, {{"OrderLocalID", 160}, {"TradingDay", 288}, {"RtnFloatInfo2", 544}},
       {"ExchangeID", "OrderLocalID", "TradingDay"}},
      {"ZephTradeField", 224, 218, {{"TradeID", 86}, {"CurrencyID", 221}}, {"ExchangeID", "TradeID"}},
      {"ZephRspInfoField", 88, 85, {{"ErrorMsg", 4}}, {}},
      {"ZephReqUserLoginField", 736, 733, {{"TerminalInfo", 123}, {"InnerIPAddress", 379}, {"DeviceType", 732}}, {}},
      {"ZephRspUserLoginField", 428, 417, {{"MacAddress", 405}}, {}},
      {"ZephReqInquiryNodeFundAssignmentField", 44, 41,
       {{"DepartmentID", 0}, {"AccountID", 11}, {"CurrencyID", 32}, {"NodeID", 36}, {"UserRequestID", 40}},
       {"DepartmentID", "AccountID", "CurrencyID", "NodeID"}},
      {"ZephInputCondOrderField", 296, 285, {{"CreditQuotaType", 134}, {"CondOrderID", 144}, {"AppendRelativeParam", 264}},
       {"CreditDebtID", "CreditQuotaType", "CondOrderID"}},
      {"ZephConditionOrderField", 528, 520, {{"CreditDebtID", 105}, {"CondOrderID", 136}, {"MacAddress", 506}},
       {"CreditDebtID", "CondOrderID"}},
      {"ZephFensUserInfoField", 124, 123, {{"FensVer", 0}, {"FensEnvID", 2}, {"ClientInfo", 58}}, {}},
      {"ZephUserLogoutField", 20, 20, {{"UserRequestID", 0}, {"UserID", 4}}, {}},
      {"ZephMarketStatusField", 2, 2, {{"MarketID", 0}}, {"MarketID"}},
      {"QrySearchMarketSet", 64, 64, {{"MARKETID", 0}, {"MARKETNAME", 1}, {"EXCHANGEID", 62}, {"MARKETSTATUS", 63}},
       {"MARKETID", "MARKETNAME", "EXCHANGEID", "MARKETSTATUS"}},
      // Search fields no operation uses, and the one super-user field narrower than its plain field.
      {"QrySearchIPONumberResultParam", 59, 59, {{"PARAM2", 16}, {"PARAM3", 47}, {"PARAM4", 48}}, {}},
      {"QrySearchIPONumberResultSuperUserParam", 41, 41, {{"PARAM2", 16}, {"PARAM3", 29}, {"PARAM4", 30}},
       {"PARAM1", "PARAM2", "PARAM3", "PARAM4"}},
      {"QrySearchBrokerUserRoleParam", 4, 4, {{"PARAM1", 0}}, {"PARAM1"}},
      {"QrySearchMarketDataSet", 464, 452, {{"SECURITYNAME", 41}, {"PRECLOSEPRICE", 128}, {"IOPV", 456}}, {}},
      {"QrySearchBrokerUserRoleSet", 680, 678, {{"ROLEDESCRIPTION", 4}, {"FUNCTIONS", 165}}, {}},
      {"QrySearchBrokerUserRoleAssignmentSet", 184, 181, {{"ROLEDESCRIPTION", 20}}, {}},
      {"QrySearchCustodyTransferSet", 340, 336,
       {{"VOLUMETOTALORIGINAL", 76}, {"ORIGNALORDERLOCALID", 91}, {"ORDERLOCALID", 104}, {"MACADDRESS", 316}}, {}},
  };
  for (const Expected& e : cases) {
    SCOPED_TRACE(e.field);
    const FieldDescriptor* d = find(e.field);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, e.size);
    EXPECT_EQ(d->packed_size, e.packed);
    std::map<std::string, const FieldMember*> by_name;
    std::vector<std::string> key;
    for (int i = 0; i < d->member_count; ++i) {
      by_name[d->members[i].member_name] = &d->members[i];
      if (d->members[i].key) key.emplace_back(d->members[i].member_name);
    }
    for (const auto& [name, offset] : e.members) {
      ASSERT_TRUE(by_name.count(name)) << name;
      EXPECT_EQ(by_name[name]->offset, offset) << name;
    }
    if (!e.key.empty() || std::string(e.field).starts_with("Zeph")) {
      EXPECT_EQ(key, std::vector<std::string>(e.key.begin(), e.key.end()));
    }
  }
}

// A super-user search field is its plain field under another name and id: the same members at
// the same offsets, sizes and value types, all key. Only type names differ: PARAM<k> is typed
// ZephSearch<E>SuperUserParam<k>Type, and a result column the plain field types with the search
// type ZephSearch<E>Param<k>Type takes ZephSearch<E>SuperUserParam<k-1>Type. The IPO number
// result parameter alone has a narrower PARAM2.
TEST(DictionaryMembers, SuperUserFieldsFollowTheirPlainFields) {
  int fields = 0, renumbered = 0;
  for (std::size_t i = 0; i < query_fields().size(); ++i) {
    const FieldDescriptor& su = query_fields().descriptor(i);
    const std::string name = su.name;
    const std::size_t at = name.find("SuperUser");
    if (at == std::string::npos) continue;
    SCOPED_TRACE(name);
    ++fields;
    const std::string entity = name.substr(9, at - 9);  // after "QrySearch"
    const bool param = name.ends_with("Param");
    const FieldDescriptor* plain = query_fields().find("QrySearch" + entity + (param ? "Param" : "Set"));
    ASSERT_NE(plain, nullptr);
    ASSERT_GT(su.member_count, 0);
    ASSERT_EQ(su.member_count, plain->member_count);
    const bool narrower = name == "QrySearchIPONumberResultSuperUserParam";
    EXPECT_EQ(su.size, narrower ? 41 : plain->size);
    const std::string search = "ZephSearch" + entity + "Param";
    for (int k = 0; k < su.member_count; ++k) {
      const FieldMember& m = su.members[k];
      const FieldMember& p = plain->members[k];
      SCOPED_TRACE(m.member_name);
      EXPECT_STREQ(m.member_name, p.member_name);
      EXPECT_EQ(m.type, p.type);
      EXPECT_EQ(m.key, 1);
      if (!narrower) {
        EXPECT_EQ(m.size, p.size);
        EXPECT_EQ(m.offset, p.offset);
      }
      std::string expected = p.type_name;
      if (param) {
        expected = "ZephSearch" + entity + "SuperUserParam" + std::to_string(k + 1) + "Type";
      } else if (expected.starts_with(search) && expected.ends_with("Type")) {
        const int number = std::stoi(expected.substr(search.size()));
        expected = "ZephSearch" + entity + "SuperUserParam" + std::to_string(number - 1) + "Type";
        ++renumbered;
      }
      EXPECT_EQ(m.type_name, expected);
    }
  }
  EXPECT_EQ(fields, 76);
  EXPECT_EQ(renumbered, 49);

  // The stated examples.
  const struct {
    const char* field;
    int member;  // from 0
    const char* name;
    const char* type_name;
  } examples[] = {
      {"QrySearchPositionSuperUserSet", 21, "OPENPOSCOST", "ZephMoneyType"},
      {"QrySearchPositionSuperUserSet", 22, "CREDITBUYPOS", "ZephSearchPositionSuperUserParam8Type"},
      {"QrySearchPositionSuperUserSet", 44, "TODAYTOTALOPENVOLUME", "ZephSearchPositionSuperUserParam30Type"},
      {"QrySearchInvestorSuperUserSet", 16, "PLANTYPE", "ZephSearchInvestorSuperUserParam3Type"},
      {"QrySearchShareholderAccountSuperUserSet", 5, "BSWHITELISTCTL", "ZephSearchShareholderAccountSuperUserParam7Type"},
      {"QrySearchShareholderParamSuperUserParam", 7, "PARAM8", "ZephSearchShareholderParamSuperUserParam8Type"},
      {"QrySearchInvestorCondOrderLimitParamSuperUserParam", 0, "PARAM1",
       "ZephSearchInvestorCondOrderLimitParamSuperUserParam1Type"},
      {"QrySearchOrderSuperUserParam", 6, "PARAM7", "ZephSearchOrderSuperUserParam7Type"},
  };
  for (const auto& e : examples) {
    const FieldDescriptor* d = query_fields().find(e.field);
    ASSERT_NE(d, nullptr) << e.field;
    ASSERT_GT(d->member_count, e.member) << e.field;
    EXPECT_STREQ(d->members[e.member].member_name, e.name) << e.field;
    EXPECT_STREQ(d->members[e.member].type_name, e.type_name) << e.field;
  }
}

// The query fields together: 2,129 members, each value type its share of them.
TEST(DictionaryMembers, QueryFieldsHoldTheirMembersByValueType) {
  std::map<int, int> by_type;
  int members = 0;
  for (std::size_t i = 0; i < query_fields().size(); ++i) {
    const FieldDescriptor& d = query_fields().descriptor(i);
    members += d.member_count;
    for (int k = 0; k < d.member_count; ++k) ++by_type[d.members[k].type];
  }
  EXPECT_EQ(members, 2129);
  EXPECT_EQ(by_type, (std::map<int, int>{{VT_UINT16, 4}, {VT_INT32, 395}, {VT_INT64, 20}, {VT_DOUBLE, 252},
                                         {VT_CHAR, 448}, {VT_STRING, 1010}}));
}

// The stated member-by-member example: the paged answer envelope.
TEST(DictionaryMembers, PagedAnswerEnvelopeMemberByMember) {
  const FieldDescriptor* d = query_fields().find("QryByPageRspInfoField");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->field_id, 0xFF04);
  EXPECT_EQ(d->size, 20);
  EXPECT_EQ(d->packed_size, 16);
  const struct {
    int type, size, offset, packed;
    const char* type_name;
    const char* name;
  } rows[] = {
      {VT_INT32, 4, 0, 0, "ZephRequestIDType", "RequestID"},   {VT_INT32, 4, 4, 4, "ZephPageLocateType", "PageLocate"},
      {VT_UINT16, 2, 8, 8, "UINT16", "FieldID"},               {VT_INT32, 4, 12, 10, "ZephErrorIDType", "ErrorID"},
      {VT_CHAR, 1, 16, 14, "ZephEndFlagType", "PageEndFlag"},  {VT_CHAR, 1, 17, 15, "ZephEndFlagType", "TotalEndFlag"},
  };
  ASSERT_EQ(d->member_count, 6);
  for (int i = 0; i < 6; ++i) {
    const FieldMember& m = d->members[i];
    EXPECT_EQ(m.type, rows[i].type);
    EXPECT_EQ(m.size, rows[i].size);
    EXPECT_EQ(m.offset, rows[i].offset);
    EXPECT_EQ(m.packed_offset, rows[i].packed);
    EXPECT_STREQ(m.type_name, rows[i].type_name);
    EXPECT_STREQ(m.member_name, rows[i].name);
    EXPECT_EQ(m.key, 1);
  }
}

// The layout rule on the stated examples of fields whose lists come later: offsets, size and
// packed offsets from the members alone.
TEST(DictionaryMembers, LayoutRuleOnTheStatedExamples) {
  const struct {
    const char* field;
    std::vector<MemberSpec> specs;
    std::vector<int> offsets;
    std::vector<int> packed;
    int size;
  } cases[] = {
      {"ZephAppUserLoginField",
       {{VT_STRING, 41, "ZephAppNameType", "AppName", true},
        {VT_INT16, 2, "ZephRunIDType", "RunID", false},
        {VT_STRING, 41, "ZephPasswordType", "Password", false},
        {VT_INT32, 4, "ZephRequestIDType", "UserRequestID", false}},
       {0, 42, 44, 88},
       {0, 41, 43, 84},
       92},
      {"ZephCommPhaseSeqField",
       {{VT_INT64, 8, "ZephBigTimeStampType", "CommSubject", false},
        {VT_INT32, 4, "ZephSequenceNoType", "CommSeq", false}},
       {0, 8},
       {0, 8},
       16},
      {"ZephTBCommandRecordField",
       {{VT_INT32, 4, "ZephCommandNoType", "CommandNo", false},
        {VT_INT32, 4, "ZephCommandIDType", "CommandID", false},
        {VT_STRING, 2049, "ZephFieldContentType", "FieldContent", false},
        {VT_STRING, 16, "ZephUserIDType", "OperatorID", false},
        {VT_STRING, 9, "ZephDateType", "CommandDate", false},
        {VT_STRING, 9, "ZephTimeType", "CommandTime", false}},
       {0, 4, 8, 2057, 2073, 2082},
       {0, 4, 8, 2057, 2073, 2082},
       2092},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const int n = static_cast<int>(c.specs.size());
    std::vector<int> offsets(c.specs.size());
    EXPECT_EQ(natural_layout(c.specs.data(), n, offsets.data()), c.size);
    EXPECT_EQ(offsets, c.offsets);
    SizedFieldDescriptor<8> d(0, c.size, c.field, nullptr);
    add_members(d, c.specs.data(), n);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(d.members[i].offset, c.offsets[i]);
      EXPECT_EQ(d.members[i].packed_offset, c.packed[i]);
    }
  }
}

}  // namespace
}  // namespace VeloBase
