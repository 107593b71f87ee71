// The order-entry API structures and wire fields against a separately transcribed list of
// names, kinds, widths, ids, sizes and offsets (expected_layout.txt), and the sample byte
// offsets of the login, order insert, order action and connection-information fields.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "orderapi/wire/order_wire_meta.h"
#include "orderapi/VeloZephTraderApiStructMeta.h"
#include "support/layout_check.h"
#include "support/layout_table.h"

namespace {

using namespace ZIVOZUVUVERU;
using meta::Kind;

using ExpectedRecord = velotest::LayoutRecord;

// __FILE__ expands to the path of this source, so the lookup follows this file's location. Moving
// the function to another directory changes where the list is looked for.
const velotest::LayoutTable& expected() { return velotest::layout_table_beside(__FILE__); }

std::string kind_text(Kind k) { return meta::kind_name(k); }

TEST(OrderApiData, EveryStructureMatchesTheTranscribedTables) {
  const auto& exp = expected().structs;
  // An exact count, asserted first: a list that was cut short or only partly read stops the test
  // here instead of passing with fewer comparisons.
  ASSERT_EQ(exp.size(), 126u);
  // The lambda adds checks on a listed record and its registered structure to those of the shared
  // helper. The helper's return value is kept because the total is checked at the end.
  const unsigned total = velotest::expect_structures_as_listed(
      exp, meta::all_structs(), [](const ExpectedRecord& e, const meta::StructInfo& s) {
        // Compares addresses, not contents: looking the structure up by name has to yield the very
        // object that all_structs() lists. An equal copy elsewhere would fail.
        EXPECT_EQ(meta::find_struct(e.name), &s);
        for (const meta::MemberInfo& mi : s.member_list()) {
          if (mi.kind == Kind::Text) {
            // For texts the error type is spelled from the width, so a member of 256 bytes must
            // give "char [256]".
            EXPECT_EQ(std::string(mi.error_type), "char [" + std::to_string(mi.size) + "]") << mi.name;
          } else {
            // Other kinds carry the namespace in error_type but not in type_name: LimitPrice has
            // type_name "TVeloZephPriceType" and must have error_type
            // "ZIVOZUVUVERU::TVeloZephPriceType".
            EXPECT_EQ(std::string(mi.error_type), std::string("ZIVOZUVUVERU::") + mi.type_name) << mi.name;
          }
        }
      });
  // Together with the structure count this pins the amount compared, so a walk that skipped
  // entries could not pass unnoticed.
  EXPECT_EQ(total, 1406u);
}

TEST(OrderApiData, EveryWireFieldMatchesTheTranscribedDictionary) {
  const auto& exp = expected().fields;
  // The sum is 139 and is left as three terms, so a change in the number of listed fields means
  // adjusting one of them.
  ASSERT_EQ(exp.size(), 43u + 4u + 92u);
  // The loop below goes from the list to the dictionary only. Equal sizes cover the other
  // direction: with distinct names in the list, an extra dictionary entry would show up here.
  EXPECT_EQ(wire::all_wire_fields().size(), exp.size());
  for (const ExpectedRecord& e : exp) {
    SCOPED_TRACE(e.name);
    const wire::FieldInfo* f = wire::find_wire_field(e.name);
    // Has to be an ASSERT because f is dereferenced from here on. It also ends the test, so fields
    // listed after a missing one are not compared in that run.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->id, e.id);
    EXPECT_EQ(f->size, static_cast<unsigned>(e.size));
    // Both counts are asserted before the loop because one index m walks f->wire_names, f->members
    // and e.members. With unequal counts the loop could read past the end of the listed members.
    ASSERT_EQ(f->member_count, e.count);
    ASSERT_EQ(e.members.size(), e.count) << "every member's offset is typed";
    for (unsigned m = 0; m < f->member_count; ++m) {
      // The wire spelling comes from wire_names, an array parallel to members: entry m of both
      // describes the same member.
      EXPECT_EQ(f->wire_names[m], e.members[m].name) << "member " << m;
      EXPECT_EQ(kind_text(f->members[m].kind), e.members[m].kind) << f->wire_names[m];
      EXPECT_EQ(f->members[m].size, e.members[m].bytes) << f->wire_names[m];
      EXPECT_EQ(static_cast<long>(f->members[m].offset), e.members[m].offset) << f->wire_names[m];
    }
  }
}

// Byte offsets of the login, order insert, order action and connection-information requests
// (natural alignment, UserRequestID first) and of the login and error answers.
TEST(OrderApiData, SampleByteOffsetsOfRequestFields) {
  struct Case {
    const char* field;
    const char* member;
    unsigned offset;
  };
  // Offsets follow from widths and alignment. In ZephInputOrderField the one-byte CreditQuotaType
  // sits at 154, so the next free byte is 155, and the int DiscountCouponID moves up to 156.
  // LogInAccountType at 25 needs no such gap, since text and char members align to one byte.
  const Case cases[] = {
      {"ZephReqUserLoginField", "UserRequestID", 0}, {"ZephReqUserLoginField", "LogInAccount", 4},
      {"ZephReqUserLoginField", "LogInAccountType", 25}, {"ZephReqUserLoginField", "DepartmentID", 26},
      {"ZephReqUserLoginField", "AuthMode", 37}, {"ZephReqUserLoginField", "Password", 38},
      {"ZephReqUserLoginField", "UserProductInfo", 79}, {"ZephReqUserLoginField", "InterfaceProductInfo", 90},
      {"ZephReqUserLoginField", "TerminalInfo", 123}, {"ZephReqUserLoginField", "InnerIPAddress", 379},
      {"ZephReqUserLoginField", "OuterIPAddress", 395}, {"ZephReqUserLoginField", "MacAddress", 411},
      {"ZephReqUserLoginField", "Lang", 432}, {"ZephReqUserLoginField", "DynamicPassword", 433},
      {"ZephReqUserLoginField", "DeviceID", 474}, {"ZephReqUserLoginField", "CertSerial", 603},
      {"ZephReqUserLoginField", "DeviceType", 732},
      {"ZephInputOrderField", "UserRequestID", 0}, {"ZephInputOrderField", "ExchangeID", 4},
      {"ZephInputOrderField", "InvestorID", 5}, {"ZephInputOrderField", "BusinessUnitID", 21},
      {"ZephInputOrderField", "ShareholderID", 37}, {"ZephInputOrderField", "SecurityID", 48},
      {"ZephInputOrderField", "Direction", 79}, {"ZephInputOrderField", "LimitPrice", 80},
      {"ZephInputOrderField", "VolumeTotalOriginal", 88}, {"ZephInputOrderField", "OrderPriceType", 92},
      {"ZephInputOrderField", "TimeCondition", 93}, {"ZephInputOrderField", "VolumeCondition", 94},
      {"ZephInputOrderField", "Operway", 95}, {"ZephInputOrderField", "OrderRef", 96},
      {"ZephInputOrderField", "LotType", 100}, {"ZephInputOrderField", "OrderSysID", 101},
      {"ZephInputOrderField", "CondCheck", 122}, {"ZephInputOrderField", "GTDate", 123},
      {"ZephInputOrderField", "ForceCloseReason", 132}, {"ZephInputOrderField", "CreditDebtID", 133},
      {"ZephInputOrderField", "CreditQuotaType", 154}, {"ZephInputOrderField", "DiscountCouponID", 156},
      {"ZephInputOrderField", "SInfo", 160}, {"ZephInputOrderField", "IInfo", 196},
      {"ZephInputOrderActionField", "UserRequestID", 0}, {"ZephInputOrderActionField", "ExchangeID", 4},
      {"ZephInputOrderActionField", "FrontID", 8}, {"ZephInputOrderActionField", "SessionID", 12},
      {"ZephInputOrderActionField", "OrderRef", 16}, {"ZephInputOrderActionField", "OrderSysID", 20},
      {"ZephInputOrderActionField", "ActionFlag", 41}, {"ZephInputOrderActionField", "OrderActionRef", 44},
      {"ZephInputOrderActionField", "CancelOrderSysID", 48}, {"ZephInputOrderActionField", "Operway", 69},
      {"ZephInputOrderActionField", "SInfo", 70}, {"ZephInputOrderActionField", "IInfo", 104},
      {"ZephConnectionInfoField", "UserRequestID", 0}, {"ZephConnectionInfoField", "InnerIPAddress", 4},
      {"ZephConnectionInfoField", "InnerPort", 20}, {"ZephConnectionInfoField", "OuterIPAddress", 24},
      {"ZephConnectionInfoField", "OuterPort", 40}, {"ZephConnectionInfoField", "MacAddress", 44},
      // The login answer and the error answer, whose members drive the session.
      {"ZephRspUserLoginField", "LogInAccountType", 36}, {"ZephRspUserLoginField", "FrontID", 40},
      {"ZephRspUserLoginField", "SessionID", 44}, {"ZephRspUserLoginField", "PrivateFlowCount", 52},
      {"ZephRspUserLoginField", "PublicFlowCount", 56}, {"ZephRspUserLoginField", "TradingDay", 110},
      {"ZephRspUserLoginField", "UserID", 119}, {"ZephRspUserLoginField", "OrderInsertCommFlux", 220},
      {"ZephRspUserLoginField", "OrderActionCommFlux", 224}, {"ZephRspUserLoginField", "NeedUpdatePassword", 240},
      {"ZephRspUserLoginField", "MacAddress", 405}, {"ZephGwRspInfoField", "UserRequestID", 88},
  };
  for (const Case& c : cases) {
    const wire::FieldInfo* f = wire::find_wire_field(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    const meta::MemberInfo* found = nullptr;
    // Matches on the member's own name, not on wire_names. The loop variable is a reference, so
    // found points into the field's member list and stays valid after the loop.
    for (const meta::MemberInfo& m : f->member_list())
      if (std::string(m.name) == c.member) found = &m;
    ASSERT_NE(found, nullptr) << c.field << "::" << c.member;
    EXPECT_EQ(found->offset, c.offset) << c.field << "::" << c.member;
  }
  // These lookups are dereferenced without a check of their own. That relies on the loop above,
  // which names all four fields and leaves the test if one is missing. Sizes include tail padding:
  // in ZephConnectionInfoField the 21-byte MacAddress starts at 44 and ends at 65, and the int
  // UserRequestID rounds the size up to 68.
  EXPECT_EQ(wire::find_wire_field("ZephReqUserLoginField")->size, 736u);
  EXPECT_EQ(wire::find_wire_field("ZephInputOrderField")->size, 200u);
  EXPECT_EQ(wire::find_wire_field("ZephInputOrderActionField")->size, 108u);
  EXPECT_EQ(wire::find_wire_field("ZephConnectionInfoField")->size, 68u);
}

// A query Param and another query's Set share an id; the role picks the right one.
TEST(OrderApiData, SharedIdsAreToldApartByRole) {
  EXPECT_STREQ(wire::find_wire_field(0x1066, wire::Role::QueryParam)->name, "QrySearchMarketParam");
  EXPECT_STREQ(wire::find_wire_field(0x1066, wire::Role::QuerySet)->name, "QrySearchIPOQuotaSet");
  EXPECT_STREQ(wire::find_wire_field(0x0400, wire::Role::Message)->name, "ZephInputOrderField");
  // An id known in one role must not be found in another: 0x0400 is a message, so asking for it as
  // a query set gives null and not the message field.
  EXPECT_EQ(wire::find_wire_field(0x0400, wire::Role::QuerySet), nullptr);
}

// Declared types that error texts name, where the type is not the obvious one.
TEST(OrderApiData, DeclaredTypesOfNotableMembers) {
  struct Case {
    const char* structure;
    const char* member;
    Kind kind;
    const char* type_name;
  };
  // Kind is the storage and type_name the declared type, and neither follows from the other:
  // PriceTicks is declared with a volume type, and the bool type is stored as an int. For texts
  // type_name holds the array spelling itself.
  const Case cases[] = {
      {"CVeloZephInputCondOrderField", "PriceTicks", Kind::Int, "TVeloZephVolumeType"},
      {"CVeloZephRspUserLoginField", "NeedUpdatePassword", Kind::Int, "TVeloZephBoolType"},
      {"CVeloZephFensUserInfoField", "FensVer", Kind::Short, "TVeloZephFensVerType"},
      {"CVeloZephSecurityField", "SecurityStatus", Kind::Int64, "TVeloZephSecurityStatusType"},
      {"CVeloZephInputOrderField", "LimitPrice", Kind::Double, "TVeloZephPriceType"},
      {"CVeloZephReqUserLoginField", "TerminalInfo", Kind::Text, "char [256]"},
  };
  for (const Case& c : cases) {
    const meta::StructInfo* s = meta::find_struct(c.structure);
    ASSERT_NE(s, nullptr) << c.structure;
    const meta::MemberInfo* m = s->find(c.member);
    ASSERT_NE(m, nullptr) << c.structure << "::" << c.member;
    EXPECT_EQ(m->kind, c.kind) << c.member;
    EXPECT_STREQ(m->type_name, c.type_name) << c.member;
  }
  // The spelling of the source is kept.
  bool amout = false;
  // One structure with a member of exactly this spelling is enough. Once amout is true, the ||
  // skips the remaining lookups.
  for (const meta::StructInfo* s : meta::all_structs()) amout = amout || s->find("Amout") != nullptr;
  EXPECT_TRUE(amout);
}

}  // namespace
