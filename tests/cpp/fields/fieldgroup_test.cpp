// A module's group of fields as the engine registers it: rows in order, room sized to each
// field, members from the lists a lookup finds, and a list that disagrees with its row.
#include <gtest/gtest.h>

#include <string_view>

#include "fields/fielddictionary.h"
#include "support/member_table.h"

namespace VeloBase {
namespace {

// The sizes add up to 4 + 16 = 20, the size that the row of this field states.
constexpr MemberSpec kLogout[] = {{VT_INT32, 4, "ZephRequestIDType", "UserRequestID", false},
                                  {VT_STRING, 16, "ZephUserIDType", "UserID", true}};
void append_logout(FieldDescriptor& d) { add_members(d, kLogout, 2); }
// Appends only the first spec, one fewer than the row counts, to provoke the mismatch.
void append_one_member(FieldDescriptor& d) { add_members(d, kLogout, 1); }

// A null result means the field has no list; it is still registered, but without members.
MemberAppender lists(std::string_view field) { return field == "ZephUserLogoutField" ? &append_logout : nullptr; }
MemberAppender short_lists(std::string_view field) {
  return field == "ZephUserLogoutField" ? &append_one_member : nullptr;
}

// Each row gives id, size, name and the number of members to make room for.
constexpr FieldRow kRows[] = {{0x0106, 88, "ZephRspInfoField", 2},
                              {0x0109, 20, "ZephUserLogoutField", 2},
                              {0x1111, 1, "ZephSystemStatusField", 1}};
// Registration changes the group for the rest of the process, so the failing case has a group of
// its own.
VELO_DEFINE_FIELD_GROUP(g_group, kRows)
VELO_DEFINE_FIELD_GROUP(g_short_group, kRows)

TEST(FieldGroup, RegistersRowsInOrderWithTheirListsAndRoom) {
  // Needs a process in which g_group has not been registered yet.
  ASSERT_FALSE(g_group.registered());
  EXPECT_EQ(g_group.descriptor(1).member_count, 0);  // zero-filled before registration
  g_group.register_fields(&lists);
  ASSERT_TRUE(g_group.registered());
  // Three rows plus a closing entry whose descriptor is null.
  const auto table = g_group.table_with_end();
  ASSERT_EQ(table.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    const FieldDescriptor& d = g_group.descriptor(i);
    EXPECT_EQ(table[i].descriptor, &d);
    EXPECT_EQ(table[i].id, kRows[i].id);
    EXPECT_STREQ(d.name, kRows[i].name);
    EXPECT_EQ(d.size, kRows[i].size);
    // Capacity comes from the row even where no list was found and member_count stays 0.
    EXPECT_EQ(d.capacity, kRows[i].member_count);
  }
  EXPECT_EQ(table[3].descriptor, nullptr);
  EXPECT_EQ(g_group.descriptor(0).member_count, 0);  // no list yet
  const FieldDescriptor* logout = g_group.find("ZephUserLogoutField");
  ASSERT_EQ(logout, &g_group.descriptor(1));
  ASSERT_EQ(logout->member_count, 2);
  EXPECT_EQ(logout->members[1].offset, 4);
  EXPECT_EQ(logout->members[1].packed_offset, 4);
  EXPECT_EQ(logout->packed_size, 20);
  EXPECT_EQ(g_group.find("ZephNoSuchField"), nullptr);
}

// ZephRspInfoField comes first and has no list, which the test above shows to be accepted; the
// assertion fires for the logout field, with one member against a capacity of two.
TEST(FieldGroupDeathTest, AListMustHoldTheMembersItsRowCounts) {
  EXPECT_DEATH(g_short_group.register_fields(&short_lists), "member_count == d.capacity");
}

}  // namespace
}  // namespace VeloBase
