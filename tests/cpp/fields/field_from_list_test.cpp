// Descriptors and structure metadata produced from member lists: the order-entry wire lists,
// and a small API of its own namespace declared the way every API core declares its lists.
#include <gtest/gtest.h>

#include <string>

#include "fields/fielddescriptor.h"
#include "fields/member_meta.h"
#include "orderapi/wire/order_wire_meta.h"

// ---- A second API, declared with the generic grammar only.
namespace SAMPLEAPI {
// Each alias has a different underlying type, because the expected kinds further down (Char, Int,
// Double, Int64, Short) follow from it.
typedef char TSampleFlagType;
typedef int TSampleVolumeType;
typedef double TSamplePriceType;
typedef long long TSampleSeqType;
typedef short TSampleVerType;
}  // namespace SAMPLEAPI

// The same name list drives both the structure definitions and their metadata, so a new structure
// needs an entry here and a member list named after it.
#define SAMPLE_STRUCTS(X) X(CSampleQuoteField) X(CSampleTickField)
// V takes a scalar with its alias, T a text with its size in bytes. The order fixes the layout:
// SecurityID fills bytes 0 to 8, Flag takes byte 9, Price is aligned up from 10 to 16 and Volume
// follows at 24.
#define VELO_MEMBERS_CSampleQuoteField(S, V, T) \
  T(S, SecurityID, 9)                           \
  V(S, Flag, TSampleFlagType)                   \
  V(S, Price, TSamplePriceType)                 \
  V(S, Volume, TSampleVolumeType)
#define VELO_MEMBERS_CSampleTickField(S, V, T) \
  V(S, Version, TSampleVerType)                \
  V(S, Seq, TSampleSeqType)

namespace SAMPLEAPI {
VELO_DEFINE_STRUCTS(SAMPLE_STRUCTS)
}
// The namespace is passed as text and shows up in error_type only; type_name keeps the bare alias.
#define SAMPLE_DESCRIBE_SCALAR(S, M, Type) VELO_DESCRIBE_QUALIFIED("SAMPLEAPI", S, M, Type)
#define SAMPLE_META(S) VELO_DEFINE_STRUCT_META(SAMPLEAPI, S, SAMPLE_DESCRIBE_SCALAR)
SAMPLE_STRUCTS(SAMPLE_META)

namespace SAMPLEAPI {
// Natural and packed layouts differ only at the end: 4 + 2 + 7 = 13 bytes, rounded up to 16 for
// the alignment of the int.
struct SampleWireField {
  int RequestID;
  unsigned short FieldID;
  char Code[7];
};
}  // namespace SAMPLEAPI
// U takes no type, since it stands for an unsigned 16-bit member, described as "UINT16".
#define SAMPLE_WIRE_MEMBERS(S, V, T, U) \
  V(S, RequestID, int)                  \
  U(S, FieldID)                         \
  T(S, Code, 7)
// Role, StructMeta and Naming stand unqualified at global scope, so they resolve only where the
// macro places them; the sample's own types therefore carry a leading ::. With Naming::Param the
// members are named by position instead of by their declared names.
VELO_DEFINE_FIELD_META(::SAMPLEAPI::SampleWireField, "SampleWireField", 0x7001, 16,
                       Role::Message, &StructMeta<::SAMPLEAPI::CSampleQuoteField>::info, Naming::Param,
                       SAMPLE_WIRE_MEMBERS(::SAMPLEAPI::SampleWireField, VELO_DESCRIBE_AS_DECLARED,
                                           VELO_DESCRIBE_TEXT, VELO_DESCRIBE_U16))

namespace VeloBase {
namespace {

using meta::FieldInfo;
using meta::Kind;
using meta::StructMeta;

// The expected rows are literals, not offsetof or sizeof, so a reordered list or a changed alias
// fails here.
TEST(MemberLists, AnotherApiDescribesItsStructuresInItsOwnNamespace) {
  const meta::StructInfo& quote = StructMeta<SAMPLEAPI::CSampleQuoteField>::info;
  EXPECT_STREQ(quote.name, "CSampleQuoteField");
  EXPECT_EQ(quote.size, sizeof(SAMPLEAPI::CSampleQuoteField));
  ASSERT_EQ(quote.member_count, 4u);
  struct Row {
    const char* name;
    Kind kind;
    unsigned offset, size;
    const char* type_name;
    const char* error_type;
  } rows[] = {
      {"SecurityID", Kind::Text, 0, 9, "char [9]", "char [9]"},
      {"Flag", Kind::Char, 9, 1, "TSampleFlagType", "SAMPLEAPI::TSampleFlagType"},
      {"Price", Kind::Double, 16, 8, "TSamplePriceType", "SAMPLEAPI::TSamplePriceType"},
      {"Volume", Kind::Int, 24, 4, "TSampleVolumeType", "SAMPLEAPI::TSampleVolumeType"},
  };
  for (unsigned i = 0; i < 4; ++i) {
    const meta::MemberInfo& m = quote.members[i];
    EXPECT_STREQ(m.name, rows[i].name);
    EXPECT_EQ(m.kind, rows[i].kind) << m.name;
    EXPECT_EQ(m.offset, rows[i].offset) << m.name;
    EXPECT_EQ(m.size, rows[i].size) << m.name;
    EXPECT_STREQ(m.type_name, rows[i].type_name);
    EXPECT_STREQ(m.error_type, rows[i].error_type);
  }
  const meta::StructInfo& tick = StructMeta<SAMPLEAPI::CSampleTickField>::info;
  EXPECT_EQ(tick.members[0].kind, Kind::Short);
  EXPECT_EQ(tick.members[1].kind, Kind::Int64);
  // find returns a pointer into the members array itself, hence the comparison by address.
  EXPECT_EQ(tick.find("Seq"), &tick.members[1]);
}

// Value type, size, offset, packed offset and dictionary name of every member of a field come
// from its member list alone.
TEST(MemberLists, DescriptorOfAFieldComesFromItsList) {
  using Sample = RegisteredField<&meta::FieldMeta<SAMPLEAPI::SampleWireField>::info>;
  // The descriptor belongs to the type instantiated for this info address, so no registration call
  // is needed before reading it.
  const FieldDescriptor& d = Sample::descriptor;
  EXPECT_EQ(d.field_id, 0x7001);
  EXPECT_STREQ(d.name, "SampleWireField");
  EXPECT_EQ(d.size, 16);
  EXPECT_EQ(d.packed_size, 13);
  ASSERT_EQ(d.member_count, 3);
  EXPECT_EQ(d.members[0].type, VT_INT32);
  EXPECT_EQ(d.members[1].type, VT_UINT16);
  EXPECT_STREQ(d.members[1].type_name, "UINT16");
  EXPECT_EQ(d.members[2].type, VT_STRING);
  // Code needs no alignment, so both offsets are 4 + 2 = 6.
  EXPECT_EQ(d.members[2].offset, 6);
  EXPECT_EQ(d.members[2].packed_offset, 6);
  // Third in the list, so PARAM3 replaces the declared name Code.
  EXPECT_STREQ(d.members[2].member_name, "PARAM3");
  EXPECT_STREQ(d.members[2].type_name, "ZephCodeType");  // a text member's default type name
}

// The lookup by name runs at compile time, as its result is a template argument.
TEST(MemberLists, OrderEntryEnvelopesAndOrdersFromTheirLists) {
  using Envelope = RegisteredField<ZIVOZUVUVERU::wire::find_wire_field("QryByPageRspInfoField")>;
  const FieldDescriptor& e = Envelope::descriptor;
  EXPECT_EQ(e.field_id, 0xFF04);
  EXPECT_EQ(e.size, 20);
  EXPECT_EQ(e.packed_size, 16);
  ASSERT_EQ(e.member_count, 6);
  const int types[] = {VT_INT32, VT_INT32, VT_UINT16, VT_INT32, VT_CHAR, VT_CHAR};
  // After the 16-bit member at 8 the natural offset skips to 12, while the packed one goes on at
  // 10. The two chars end at 18, rounded up to 20; packed they end at 16.
  const int offsets[] = {0, 4, 8, 12, 16, 17};
  const int packed[] = {0, 4, 8, 10, 14, 15};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(e.members[i].type, types[i]) << i;
    EXPECT_EQ(e.members[i].offset, offsets[i]) << i;
    EXPECT_EQ(e.members[i].packed_offset, packed[i]) << i;
    EXPECT_EQ(e.members[i].key, 1);
  }
  EXPECT_STREQ(e.members[0].type_name, "ZephRequestIDType");
  // An envelope keeps its declared member names, unlike the query parameter below, whose first
  // member becomes PARAM1.
  EXPECT_STREQ(e.members[1].member_name, "PageLocate");

  using Order = RegisteredField<ZIVOZUVUVERU::wire::find_wire_field("ZephInputOrderField")>;
  EXPECT_EQ(Order::descriptor.size, 200);
  EXPECT_EQ(Order::descriptor.packed_size, 196);
  using Param = RegisteredField<ZIVOZUVUVERU::wire::find_wire_field("QrySearchOrderParam")>;
  EXPECT_STREQ(Param::descriptor.members[0].member_name, "PARAM1");
}

}  // namespace
}  // namespace VeloBase
