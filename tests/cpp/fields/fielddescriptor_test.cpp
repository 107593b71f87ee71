/*
 * Checks how a field descriptor records its members: natural offsets, packed offsets, names, key
 * flags and capacity. For the query envelopes, one macro list produces the record struct, the
 * member specs and the compiler's own offsets, and the tests compare these with the descriptor
 * that was filled while the program loaded. The remaining tests build descriptors on the heap and
 * call addMember themselves, to reach explicit offsets, overlong names and a full member table.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fields/fielddescriptor.h"
#include "support/member_table.h"

namespace VeloBase {
namespace {

// The query envelopes, each declared once: the record struct, its member
// table and its registration all come from these lists.
#define QRY_REQ_INFO_MEMBERS(X)                          \
  X(VT_INT32, int32_t, RequestID, "ZephRequestIDType", 1) \
  X(VT_UINT16, uint16_t, QueryID, "UINT16", 1)

// The 16-bit FieldID ends at 6, so ErrorID moves to 8 in the record but stays at 6 when packed.
#define QRY_RSP_INFO_MEMBERS(X)                          \
  X(VT_INT32, int32_t, RequestID, "ZephRequestIDType", 1) \
  X(VT_UINT16, uint16_t, FieldID, "UINT16", 1)            \
  X(VT_INT32, int32_t, ErrorID, "ZephErrorIDType", 1)     \
  X(VT_CHAR, char, EndFlag, "ZephEndFlagType", 1)

// Two chars close the list at 16 and 17, sharing one run of tail padding.
#define QRY_BY_PAGE_RSP_INFO_MEMBERS(X)                    \
  X(VT_INT32, int32_t, RequestID, "ZephRequestIDType", 1)   \
  X(VT_INT32, int32_t, PageLocate, "ZephPageLocateType", 1) \
  X(VT_UINT16, uint16_t, FieldID, "UINT16", 1)              \
  X(VT_INT32, int32_t, ErrorID, "ZephErrorIDType", 1)       \
  X(VT_CHAR, char, PageEndFlag, "ZephEndFlagType", 1)       \
  X(VT_CHAR, char, TotalEndFlag, "ZephEndFlagType", 1)

// The three row macros take the same five arguments, so that any of them can be passed to a list
// as X; each uses only those it needs.
#define STRUCT_MEMBER(type, ctype, name, type_name, key) ctype name;
// The size comes from the C++ type, not from the VT_ code, so a row whose code and type disagree
// would still compile.
#define SPEC_ROW(type, ctype, name, type_name, key) {type, sizeof(ctype), type_name, #name, key != 0},
// Record is looked up where the macro expands, so this works only inside a struct that has such an
// alias.
#define OFFSET_ROW(type, ctype, name, type_name, key) offsetof(Record, name),

// kCount, taken from the list, is also the descriptor's capacity, so the room matches the members
// exactly. The specs are constexpr and thus ready before the descriptor is constructed during
// dynamic initialisation. The describe function is handed to the constructor; no test calls it,
// yet the members are expected to be there.
#define DECLARE_FIELD(Name, id, MEMBERS)                                                \
  struct Name {                                                                         \
    using Record = struct Name##Record { MEMBERS(STRUCT_MEMBER) };                      \
    static constexpr uint16_t kId = id;                                                 \
    static constexpr MemberSpec kSpecs[] = {MEMBERS(SPEC_ROW)};                         \
    static constexpr size_t kOffsets[] = {MEMBERS(OFFSET_ROW)};                         \
    static constexpr int kCount = sizeof kSpecs / sizeof kSpecs[0];                     \
    static SizedFieldDescriptor<kCount> descriptor;                                                  \
    static void describe() { add_members(descriptor, kSpecs, kCount); }                 \
  };                                                                                    \
  SizedFieldDescriptor<Name::kCount> Name::descriptor(Name::kId, sizeof(Name::Record), #Name, Name::describe);

DECLARE_FIELD(QryReqInfoField, 0xFF01, QRY_REQ_INFO_MEMBERS)
DECLARE_FIELD(QryRspInfoField, 0xFF02, QRY_RSP_INFO_MEMBERS)
DECLARE_FIELD(QryByPageRspInfoField, 0xFF04, QRY_BY_PAGE_RSP_INFO_MEMBERS)

static_assert(sizeof(QryReqInfoField::Record) == 8);
// 4 + 2, two bytes of padding, 4 + 1, then three bytes to reach a multiple of 4.
static_assert(sizeof(QryRspInfoField::Record) == 16);
static_assert(sizeof(QryByPageRspInfoField::Record) == 20);

// Compares three sources for each offset: the literal from the caller, natural_layout over the
// specs, and offsetof on the record. Both lists must have one entry per member, because
// packed_offsets is walked in step with offsets and its own length is not checked.
template <typename Field>
void expect_layout(const char* name, int size, int packed_size, std::initializer_list<int> offsets,
                   std::initializer_list<int> packed_offsets) {
  const FieldDescriptor& d = Field::descriptor;
  EXPECT_EQ(d.field_id, Field::kId);
  EXPECT_STREQ(d.name, name);
  EXPECT_EQ(d.size, size);
  EXPECT_EQ(d.packed_size, packed_size);
  // A wrong count must stop here, since the loop indexes members and kOffsets by position. The
  // assertion leaves this helper only; the calling test goes on.
  ASSERT_EQ(d.member_count, static_cast<int>(offsets.size()));
  // The natural layout the table implies is the compiler's layout of the record.
  int natural[FieldDescriptor::kMaxMembers];
  EXPECT_EQ(natural_layout(Field::kSpecs, Field::kCount, natural), size);
  int i = 0;
  auto packed = packed_offsets.begin();
  for (int offset : offsets) {
    const FieldMember& m = d.members[i];
    EXPECT_EQ(m.offset, offset) << m.member_name;
    EXPECT_EQ(natural[i], offset) << m.member_name;
    EXPECT_EQ(static_cast<size_t>(m.offset), Field::kOffsets[i]) << m.member_name;
    EXPECT_EQ(m.packed_offset, *packed++) << m.member_name;
    EXPECT_EQ(m.size2, m.size);
    EXPECT_EQ(m.count, 1);
    // Holds because every row of the three envelope lists passes 1 as its key.
    EXPECT_EQ(m.key, 1);
    ++i;
  }
}

TEST(FieldDescriptor, QueryEnvelopesAtLoad) {
  expect_layout<QryReqInfoField>("QryReqInfoField", 8, 6, {0, 4}, {0, 4});
  // The packed size is 4 + 2 + 4 + 1 = 11, against 16 with padding.
  expect_layout<QryRspInfoField>("QryRspInfoField", 16, 11, {0, 4, 8, 12}, {0, 4, 6, 10});
  expect_layout<QryByPageRspInfoField>("QryByPageRspInfoField", 20, 16, {0, 4, 8, 12, 16, 17},
                                       {0, 4, 8, 10, 14, 15});
  const FieldMember& page_locate = QryByPageRspInfoField::descriptor.members[1];
  EXPECT_EQ(page_locate.type, VT_INT32);
  EXPECT_STREQ(page_locate.type_name, "ZephPageLocateType");
  EXPECT_STREQ(page_locate.member_name, "PageLocate");
  EXPECT_EQ(QryByPageRspInfoField::descriptor.members[2].type, VT_UINT16);
  EXPECT_EQ(QryByPageRspInfoField::descriptor.members[5].type, VT_CHAR);
}

// Members added directly with explicit offsets, as a dictionary entry does.
TEST(FieldDescriptor, PackedOffsetsSumSizesWhateverTheOffsets) {
  // With a null describe function the descriptor starts empty, and the template argument leaves
  // room for four members.
  auto d = std::make_unique<SizedFieldDescriptor<4>>(0x1234, 40, "MixedField", nullptr);
  EXPECT_EQ(d->member_count, 0);  // a field without members
  EXPECT_EQ(d->packed_size, 0);
  // The fifth argument is the natural offset, stored as given; the packed offset is derived from
  // the sizes added so far.
  d->addMember(VT_CHAR, 1, 1, 1, 0, "ZephExchangeIDType", "ExchangeID", true);
  d->addMember(VT_DOUBLE, 8, 8, 1, 8, "ZephPriceType", "LimitPrice", false);
  d->addMember(VT_STRING, 13, 13, 1, 16, "ZephSecurityIDType", "SecurityID", false);
  d->addMember(VT_INT64, 8, 8, 1, 32, "ZephVolumeType", "Volume", false);
  EXPECT_EQ(d->member_count, 4);
  // Adding members leaves size at the constructor's 40, while packed_size grows to 1 + 8 + 13 + 8
  // = 30.
  EXPECT_EQ(d->size, 40);
  EXPECT_EQ(d->packed_size, 30);
  const int packed[] = {0, 1, 9, 22};
  const int offsets[] = {0, 8, 16, 32};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d->members[i].packed_offset, packed[i]);
    EXPECT_EQ(d->members[i].offset, offsets[i]);
  }
  EXPECT_EQ(d->members[0].key, 1);
  EXPECT_EQ(d->members[1].key, 0);
}

// The limits differ: a field name keeps 65 characters, a type name 64. The 64-character member
// name shows that a text of exactly that length survives whole.
TEST(FieldDescriptor, LongNamesAreCutToTheirBuffers) {
  const std::string long_name(100, 'n');
  auto d = std::make_unique<SizedFieldDescriptor<1>>(0x0001, 4, long_name.c_str(), nullptr);
  EXPECT_EQ(std::string(d->name), long_name.substr(0, 65));
  d->addMember(VT_INT32, 4, 4, 1, 0, long_name.c_str(), std::string(64, 'm').c_str(), false);
  EXPECT_EQ(std::string(d->members[0].type_name), long_name.substr(0, 64));
  EXPECT_EQ(std::string(d->members[0].member_name), std::string(64, 'm'));
}

// The limit enforced is the capacity from the template argument. One-byte members make the packed
// offset equal the index, so the last one sits at 511.
TEST(FieldDescriptorDeathTest, AtMost512Members) {
  auto d = std::make_unique<SizedFieldDescriptor<512>>(0x0002, 512, "Wide", nullptr);
  for (int i = 0; i < 512; ++i) {
    d->addMember(VT_CHAR, 1, 1, 1, i, "ZephCharType", "C", false);
  }
  EXPECT_EQ(d->member_count, 512);
  EXPECT_EQ(d->packed_size, 512);
  EXPECT_EQ(d->members[511].packed_offset, 511);
  // The 513th call runs in the death test's child process, so the descriptor here stays as it was.
  EXPECT_DEATH(d->addMember(VT_CHAR, 1, 1, 1, 512, "ZephCharType", "C", false), "member_count < capacity");
}

}  // namespace
}  // namespace VeloBase
