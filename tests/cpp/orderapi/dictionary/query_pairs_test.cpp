// The search fields of the API's queries against the API structures that fill and read them:
// a parameter field is its query structure member for member (PARAM<k> the k-th member, same
// value type, size and offset); a result field holds the record structure's members under
// their upper-case names, with their value types and sizes, at the record's offsets except
// where the field orders its columns otherwise.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

#include "fields/fielddescriptor.h"
#include "orderapi/dictionary/order_dictionary.h"
#include "orderapi/wire/order_wire_meta.h"

namespace {

using VeloBase::FieldDescriptor;
using VeloBase::FieldMember;
namespace meta = VeloBase::meta;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(QuerySearchFields, EachPairMatchesItsApiStructures) {
  int params = 0, sets = 0;
  for (const meta::FieldInfo* f : ZIVOZUVUVERU::wire::all_wire_fields()) {
    if (f->role != meta::Role::QueryParam && f->role != meta::Role::QuerySet) continue;
    SCOPED_TRACE(f->name);
    ASSERT_NE(f->api, nullptr);
    const meta::StructInfo& api = *f->api;
    const FieldDescriptor* d = ZIVOZUVUVERU::dictionary::query_fields().find(f->name);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->member_count, static_cast<int>(api.member_count));
    if (f->role == meta::Role::QueryParam) {
      ++params;
      EXPECT_EQ(d->size, static_cast<int>(api.size));
      for (int k = 0; k < d->member_count; ++k) {
        const FieldMember& m = d->members[k];
        const meta::MemberInfo& a = api.members[k];
        SCOPED_TRACE(a.name);
        EXPECT_EQ(m.member_name, "PARAM" + std::to_string(k + 1));
        EXPECT_EQ(m.type, meta::value_type_of(a.kind));
        EXPECT_EQ(m.size, static_cast<int>(a.size));
        EXPECT_EQ(m.offset, static_cast<int>(a.offset));
      }
      continue;
    }
    ++sets;
    std::map<std::string, const meta::MemberInfo*> by_column;
    for (const meta::MemberInfo& a : api.member_list()) by_column[upper(a.name)] = &a;
    const std::string name = f->name;
    const bool reordered = name == "QrySearchTradeSet" || name == "QrySearchConditionOrderSet";
    if (!reordered) {
      EXPECT_EQ(d->size, static_cast<int>(api.size));
    }
    for (int k = 0; k < d->member_count; ++k) {
      const FieldMember& m = d->members[k];
      SCOPED_TRACE(m.member_name);
      const auto it = by_column.find(m.member_name);
      ASSERT_NE(it, by_column.end());
      const meta::MemberInfo& a = *it->second;
      EXPECT_EQ(m.type, meta::value_type_of(a.kind));
      EXPECT_EQ(m.size, static_cast<int>(a.size));
      if (!reordered) {
        EXPECT_EQ(m.offset, static_cast<int>(a.offset));
      }
      by_column.erase(it);
    }
    EXPECT_TRUE(by_column.empty());
  }
  EXPECT_EQ(params, 46);
  EXPECT_EQ(sets, 46);

  // A reordered result: the trade record's PbuID travels as column 10, PBUID at 129.
  const FieldDescriptor* trade = ZIVOZUVUVERU::dictionary::query_fields().find("QrySearchTradeSet");
  ASSERT_NE(trade, nullptr);
  EXPECT_STREQ(trade->members[9].member_name, "PBUID");
  EXPECT_EQ(trade->members[9].offset, 129);
}

}  // namespace
