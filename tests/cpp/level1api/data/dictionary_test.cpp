// The level-1 field dictionary as registered at load: 66 descriptors in ascending id, each
// with its transcribed members, and no key member.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "level1api/dictionary/lev1_dictionary.h"
#include "level1api/lev1_wire_fields.h"
#include "support/layout_table.h"

namespace {

using VeloBase::FieldDescriptor;

using Field = velotest::LayoutRecord;
using Member = velotest::LayoutMember;

// Reads the expected side from the table beside this source file. The path comes from __FILE__, so
// the list must still be where it lay at compile time when the test runs.
std::vector<Field> transcribed_fields() { return velotest::layout_table_beside(__FILE__).fields; }

TEST(Lev1Dictionary, SixtySixDescriptorsRegisteredAtLoadAsTranscribed) {
  const VeloBase::FieldGroup& group = VELOLEV1API::dictionary::fields();
  ASSERT_TRUE(group.registered());
  const std::vector<Field> expected = transcribed_fields();
  // These are assertions that stop the test, because the loop below uses one index for the
  // expected list, the group and the table; unequal sizes would read past an end.
  ASSERT_EQ(expected.size(), 66u);
  ASSERT_EQ(group.size(), expected.size());
  const auto table = group.table_with_end();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Field& e = expected[i];
    const FieldDescriptor& d = group.descriptor(i);
    SCOPED_TRACE(e.name);
    EXPECT_EQ(d.field_id, e.id);
    EXPECT_STREQ(d.name, e.name.c_str());
    EXPECT_EQ(d.size, e.size);
    EXPECT_EQ(table[i].id, e.id);
    // Compares addresses: the table entry has to point at the very descriptor the group hands out,
    // not at an equal copy.
    EXPECT_EQ(table[i].descriptor, &d);
    // The inner loop runs to the descriptor's own count and indexes the expected members with it,
    // so the counts must agree first.
    ASSERT_EQ(d.member_count, static_cast<int>(e.count));
    int packed = 0;
    for (int k = 0; k < d.member_count; ++k) {
      const VeloBase::FieldMember& m = d.members[k];
      const Member& x = e.members[static_cast<std::size_t>(k)];
      EXPECT_STREQ(m.member_name, x.name.c_str());
      EXPECT_STREQ(m.type_name, x.kind.c_str()) << x.name;
      EXPECT_EQ(m.type, static_cast<int>(x.value_type)) << x.name;
      EXPECT_EQ(m.size, static_cast<int>(x.bytes)) << x.name;
      EXPECT_EQ(m.size2, static_cast<int>(x.bytes)) << x.name;
      EXPECT_EQ(m.count, 1) << x.name;
      EXPECT_EQ(m.offset, x.offset) << x.name;
      EXPECT_EQ(m.packed_offset, x.packed) << x.name;
      EXPECT_EQ(m.key, 0) << x.name;
      packed += m.size;
    }
    // Only the sum of the member sizes is compared here, without padding; size, checked above,
    // includes it. ZephImcParamsField, for example, sums to 25 bytes but has size 32.
    EXPECT_EQ(d.packed_size, packed);
  }
  // One entry follows the 66 descriptors, at index 66: id 0 with a null descriptor marks the end
  // of the table.
  EXPECT_EQ(table[66].id, 0u);
  EXPECT_EQ(table[66].descriptor, nullptr);
}

// The difference between the two sizes is alignment padding: 464 - 452 leaves 12 bytes in
// ZephMarketDataField, while ZephMarketDataBaseField has 113 both ways and so none.
TEST(Lev1Dictionary, RegisteredSizeIsTheAlignedRecordNotThePackedSum) {
  const VeloBase::FieldGroup& group = VELOLEV1API::dictionary::fields();
  const struct {
    const char* name;
    int size, packed, members;
  } cases[] = {
      {"ZephMarketDataBaseField", 113, 113, 3}, {"ZephMarketDataField", 464, 452, 47},
      {"ZephRspUserLoginField", 428, 417, 23},  {"ZephImcParamsField", 32, 25, 5},
      {"ZephRapidMarketDataField", 560, 549, 78}, {"ZephFundsFlowMarketDataField", 240, 237, 28},
      {"ZephSpecificMarketField", 1, 1, 1},
  };
  for (const auto& c : cases) {
    const FieldDescriptor* d = group.find(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->size, c.size) << c.name;
    EXPECT_EQ(d->packed_size, c.packed) << c.name;
    EXPECT_EQ(d->member_count, c.members) << c.name;
  }
}

// The records differ in code, exchange and price, yet compare as 0 because no member is marked as
// key. Both argument orders are tried, so a result that depended on which record comes first would
// show.
TEST(Lev1Dictionary, KeyComparisonFindsEveryTwoRecordsEqual) {
  const FieldDescriptor* d = VELOLEV1API::dictionary::fields().find("ZephMarketDataField");
  ASSERT_NE(d, nullptr);
  VELOLEV1API::wire::ZephMarketDataField a{}, b{};
  std::strcpy(a.SecurityID, "600000");
  std::strcpy(b.SecurityID, "000001");
  a.ExchangeID = '1';
  b.ExchangeID = '2';
  b.LastPrice = 3.5;
  EXPECT_EQ(VeloBase::compare_key(*d, &a, &b), 0);
  EXPECT_EQ(VeloBase::compare_key(*d, &b, &a), 0);
}

}  // namespace
