// The management-command fields: the form layouts and keys stated for them, and the relations
// between the forms of one table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fields/fielddictionary.h"
#include "orderapi/dictionary/order_dictionary.h"

namespace VeloBase {
namespace {

// Gives null for a name the group does not hold. The tests below rely on that: some assert a
// descriptor is there, others read null as "this table has no such form".
const FieldDescriptor* zeph(const std::string& name) { return ZIVOZUVUVERU::dictionary::zeph_fields().find(name.c_str()); }

// One expected member. The key value is compared as a number with the descriptor's own flag: 1 for
// a key member, 0 for any other.
struct At {
  const char* member;
  int offset;
  int key;
  const char* type_name = nullptr;  // checked where given
};
// The count covers the whole descriptor while the members are a sample, so ZephReqInsSecurityField
// lists 6 of its 47. A change in an unlisted member shows only if it moves the size, the count or
// a listed offset.
struct Form {
  const char* field;
  int id, size, count;
  std::vector<At> members;  // the first is at index 0; the others anywhere
};

TEST(CommandForms, StatedLayoutsAndKeys) {
  // Offsets follow from the sizes before them. In ZephReqDelSecurityField the 4-byte UserRequestID
  // puts SecurityID at 4, its 31 bytes put ExchangeID at 35, and that one byte ends the record at
  // 36.
  const Form forms[] = {
      {"ZephDelSecurityField", 0x3003, 32, 2, {{"SecurityID", 0, 1, "ZephSecurityIDType"}, {"ExchangeID", 31, 0}}},
      {"ZephReqDelSecurityField", 0x3102, 36, 3, {{"UserRequestID", 0, 0, "ZephRequestIDType"}, {"SecurityID", 4, 1}, {"ExchangeID", 35, 0}}},
      {"ZephReqInsSecurityField", 0x3100, 448, 47,
       {{"UserRequestID", 0, 0}, {"TradingDay", 4, 0}, {"ExchangeID", 13, 1}, {"SecurityID", 14, 1}, {"VolumeMultiple", 316, 0}, {"PriceTick", 320, 0}}},
      {"ZephDelUserField", 0x300f, 16, 1, {{"UserID", 0, 0}}},
      {"ZephReqDelUserField", 0x310e, 20, 2, {{"UserRequestID", 0, 0}, {"UserID", 4, 0}}},
      {"ZephDelETFFileField", 0x301f, 42, 4, {{"TradingDay", 0, 0}, {"ETFCreRedSecurityID", 9, 1}, {"ExchangeID", 40, 0}, {"ETFCreRedType", 41, 0}}},
      {"ZephReqDelETFBasketField", 0x311c, 80, 6,
       {{"UserRequestID", 0, 0}, {"TradingDay", 4, 0}, {"ETFSecurityID", 13, 1}, {"ExchangeID", 44, 1}, {"SecurityID", 45, 1}, {"ETFCreRedType", 76, 1}}},
      {"ZephDelPledgeInfoField", 0x3025, 32, 2, {{"ExchangeID", 0, 1}, {"SecurityID", 1, 1}}},
      {"ZephDelBUProxyField", 0x3084, 64, 5,
       {{"UserID", 0, 1}, {"DepartmentID", 16, 1}, {"InvestorID", 27, 1}, {"BusinessUnitID", 43, 1}, {"EnablePrivateFlow", 60, 0}}},
      {"ZephReqDelAppInfoField", 0x316a, 48, 2, {{"UserRequestID", 0, 0}, {"AppName", 4, 1}}},
      {"ZephDelTradingAccountField", 0x30bc, 33, 3, {{"DepartmentID", 0, 1}, {"AccountID", 11, 1}, {"CurrencyID", 32, 1}}},
      {"ZephDelNegotiationParamField", 0x30dc, 32, 2, {{"ExchangeID", 0, 0}, {"SecurityID", 1, 1}}},
      {"ZephReqDelXMdServerField", 0x31db, 8, 2, {{"UserRequestID", 0, 0}, {"MdServerID", 4, 1, "ZephTraderOfferIDType"}}},
      {"ZephInsXMdServerField", 0x30dd, 1260, 17, {{"MdServerID", 0, 1, "ZephMdServerIDType"}}},
      {"ZephReqInsShareholderAssociationField", 0x3115, 32, 6,
       {{"UserRequestID", 0, 0}, {"ExchangeID", 4, 0}, {"ShareholderID", 5, 1}, {"MarketID", 16, 1}, {"ShareholderIDType", 17, 1}, {"AssociatID", 18, 1}}},
      {"ZephReqUpdSystemStatusField", 0x31c2, 8, 2, {{"UserRequestID", 0, 0}, {"SystemStatus", 4, 1}}},
      {"ZephDelSystemParamField", 0x3060, 1, 1, {}},
      {"ZephReqInsTraderOfferField", 0x3156, 1540, 21, {{"UserRequestID", 0, 0}, {"TraderOfferID", 4, 1}, {"ExchangeID", 8, 0}}},
      {"ZephReqUpdInvestorTradingFeeField", 0x3145, 464, 58,
       {{"UserRequestID", 0, 0}, {"ExchangeID", 4, 0}, {"DepartmentID", 5, 1}, {"BuyRatioByAmt", 72, 0}}},
      {"ZephReqDelAppUserField", 0x3167, 48, 3, {{"UserRequestID", 0, 0}, {"AppName", 4, 1}, {"RunID", 46, 1}}},
      {"ZephDelBrokerUserFunctionField", 0x30d0, 19, 2, {{"UserID", 0, 1}, {"FunctionID", 16, 1}}},
      {"ZephDelSZSEHKPriceTickInfoField", 0x30b0, 8, 2, {{"PriceTickID", 0, 1}, {"PriceTickGroupID", 4, 1}}},
      {"ZephDelIPOMatchNumberResultField", 0x307b, 75, 5,
       {{"ExchangeID", 0, 0}, {"SecurityID", 1, 1}, {"ShareholderID", 32, 1}, {"MarketID", 43, 1}, {"MatchNumberID", 44, 1}}},
      {"ZephReqDelShareholderAccountField", 0x3188, 20, 5,
       {{"UserRequestID", 0, 0}, {"ExchangeID", 4, 0}, {"ShareholderID", 5, 1}, {"MarketID", 16, 1}, {"ShareholderIDType", 17, 1}}},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.field);
    const FieldDescriptor* d = zeph(f.field);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->field_id, f.id);
    EXPECT_EQ(d->size, f.size);
    ASSERT_EQ(d->member_count, f.count);
    // ZephDelSystemParamField lists no members, and indexing an empty vector is undefined. Its row
    // still pins the id, size and count.
    if (!f.members.empty()) {
      EXPECT_STREQ(d->members[0].member_name, f.members[0].member);
    }
    for (const At& at : f.members) {
      // Reset for each expected member, so a name that is not found stays null instead of keeping
      // the previous match.
      const FieldMember* m = nullptr;
      for (int i = 0; i < d->member_count; ++i)
        if (std::strcmp(d->members[i].member_name, at.member) == 0) m = &d->members[i];
      // A fatal failure leaves the whole test, so the forms after this one go unchecked. It has to
      // be fatal because the next lines dereference the pointer.
      ASSERT_NE(m, nullptr) << at.member;
      EXPECT_EQ(m->offset, at.offset) << at.member;
      EXPECT_EQ(m->key, at.key) << at.member;
      // MdServerID shows why types are pinned per form: the delete request has
      // ZephTraderOfferIDType, the insert form ZephMdServerIDType.
      if (at.type_name) {
        EXPECT_STREQ(m->type_name, at.type_name) << at.member;
      }
    }
  }
}

// Offsets are left out because a leading UserRequestID moves the members, and not by one fixed
// amount once alignment padding absorbs part of it. Callers that need equal offsets compare them
// separately.
bool same_member(const FieldMember& a, const FieldMember& b) {
  return std::strcmp(a.member_name, b.member_name) == 0 && std::strcmp(a.type_name, b.type_name) == 0 &&
         a.type == b.type && a.size == b.size && a.key == b.key;
}

// Upd repeats Ins to the offset; a request form is UserRequestID, then its plain form's members.
TEST(CommandForms, UpdateAndRequestFormsFollowTheirPlainForms) {
  int tables = 0, requests = 0;
  // The loop variable is a std::string, not a const char*, so that a literal plus t concatenates.
  for (const std::string t : {"Security", "User", "ShareholderAssociation", "ETFBasket", "BUProxy", "AppUser",
                              "TradingAccount", "XMdServer", "SystemStatus", "InvestorTradingFee", "TraderOffer"}) {
    SCOPED_TRACE(t);
    const FieldDescriptor* ins = zeph("ZephIns" + t + "Field");
    ASSERT_NE(ins, nullptr);
    ASSERT_GT(ins->member_count, 0);
    ++tables;
    // A missing Upd form is passed over here; the count and the two null checks at the end of the
    // test settle which tables may lack one.
    if (const FieldDescriptor* upd = zeph("ZephUpd" + t + "Field")) {
      // Fatal, because the loop indexes both member arrays by the insert form's count.
      ASSERT_EQ(upd->member_count, ins->member_count);
      EXPECT_EQ(upd->size, ins->size);
      for (int i = 0; i < ins->member_count; ++i) {
        EXPECT_TRUE(same_member(upd->members[i], ins->members[i])) << i;
        EXPECT_EQ(upd->members[i].offset, ins->members[i].offset) << i;
      }
    }
    for (const char* form : {"Ins", "Upd", "Del"}) {
      const FieldDescriptor* plain = zeph(std::string("Zeph") + form + t + "Field");
      const FieldDescriptor* req = zeph(std::string("ZephReq") + form + t + "Field");
      // Forms come in pairs: where the plain form is absent, its request form must be absent too,
      // and nothing is counted.
      if (!plain) {
        EXPECT_EQ(req, nullptr) << form;
        continue;
      }
      ASSERT_NE(req, nullptr) << form;
      ++requests;
      // The extra member is UserRequestID. Equal counts apart from it keep the i + 1 index below
      // within the request form.
      ASSERT_EQ(req->member_count, plain->member_count + 1) << form;
      const FieldMember& id = req->members[0];
      EXPECT_STREQ(id.member_name, "UserRequestID");
      EXPECT_STREQ(id.type_name, "ZephRequestIDType");
      EXPECT_EQ(id.type, VT_INT32);
      EXPECT_EQ(id.offset, 0);
      // With UserRequestID outside the key and the other members' key flags matched below, a
      // request form has the same key members in the same order as its plain form.
      EXPECT_EQ(id.key, 0);
      for (int i = 0; i < plain->member_count; ++i) EXPECT_TRUE(same_member(req->members[i + 1], plain->members[i])) << form << i;
    }
  }
  EXPECT_EQ(tables, 11);
  EXPECT_EQ(requests, 31);  // 9 tables with three request forms, two with two
  // Eleven tables with three forms would give 33 requests. Every Ins form is asserted above, so
  // these two absent Upd forms account for the whole gap to 31, and every Del form must exist.
  EXPECT_EQ(zeph("ZephUpdShareholderAssociationField"), nullptr);
  EXPECT_EQ(zeph("ZephUpdBUProxyField"), nullptr);
}

// The forms without a key member, and the ids no field holds.
TEST(CommandForms, KeylessFormsAndUnassignedIds) {
  // Without a key member, compare_key gives 0 for any two records of a form, so giving one of
  // these a key changes how its records compare.
  for (const char* name : {"ZephDelUserField", "ZephReqDelUserField", "ZephInsTransferFundField",
                           "ZephInsTransferPositionField", "ZephUpdCacheOrderSeatChannelField",
                           "ZephUpdCacheCancelOrderSeatChannelField"}) {
    const FieldDescriptor* d = zeph(name);
    ASSERT_NE(d, nullptr) << name;
    // Without this, a form registered with no members would pass the key loop unchecked.
    ASSERT_GT(d->member_count, 0) << name;
    for (int i = 0; i < d->member_count; ++i) EXPECT_EQ(d->members[i].key, 0) << name;
  }
  const auto& fields = ZIVOZUVUVERU::dictionary::zeph_fields();
  // Each id is looked for in every row of the zeph group; the query group is not searched.
  for (int id : {0x3000, 0x3004, 0x300c, 0x303b, 0x3083, 0x3181, 0x319e, 0x319f})
    for (std::size_t i = 0; i < fields.size(); ++i) EXPECT_NE(fields.rows()[i].id, id) << std::hex << id;
}

// With the command fields, every field of the dictionary holds its registered members.
TEST(CommandForms, EveryFieldOfTheDictionaryIsDescribed) {
  int fields = 0;
  // The index restarts for each group while the field counter runs on across both.
  for (const FieldGroup* g : {&ZIVOZUVUVERU::dictionary::query_fields(), &ZIVOZUVUVERU::dictionary::zeph_fields()})
    for (std::size_t i = 0; i < g->size(); ++i, ++fields) {
      // Needed beside the equality check, which would also hold if descriptor and row both said 0.
      EXPECT_GT(g->descriptor(i).member_count, 0) << g->descriptor(i).name;
      EXPECT_EQ(g->descriptor(i).member_count, g->rows()[i].member_count) << g->descriptor(i).name;
    }
  // The total of both groups, so registering or removing a field means changing this number.
  EXPECT_EQ(fields, 963);
}

}  // namespace
}  // namespace VeloBase
