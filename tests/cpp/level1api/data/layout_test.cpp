// The level-1 records and wire fields against a separately transcribed list of names, kinds,
// widths, offsets, ids, sizes and dictionary types (expected_layout.txt).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "level1api/VeloZephXMdApiStructMeta.h"
#include "level1api/lev1_wire_meta.h"
#include "support/layout_check.h"
#include "support/layout_table.h"

namespace {

using namespace VELOLEV1API;
using VeloBase::meta::kind_name;

using ExpectedMember = velotest::LayoutMember;
using ExpectedRecord = velotest::LayoutRecord;

// Hands out the table by reference, so the tests here rely on it outliving the call.
const velotest::LayoutTable& expected() { return velotest::layout_table_beside(__FILE__); }

TEST(Lev1Layout, EveryRecordMatchesTheTranscribedTables) {
  const auto& exp = expected().structs;
  ASSERT_EQ(exp.size(), 20u);
  EXPECT_EQ(velotest::expect_structures_as_listed(exp, meta::all_structs()), 282u);
  // Error texts name scalar types within the namespace, texts by their width.
  const meta::StructInfo* login = meta::find_struct("CVeloZephRspUserLoginField");
  ASSERT_NE(login, nullptr);
  EXPECT_STREQ(login->find("FrontID")->error_type, "VELOLEV1API::TVeloZephFrontIDType");
  EXPECT_STREQ(meta::find_struct("CVeloZephReqUserLoginField")->find("LogInAccount")->error_type, "char [21]");
  EXPECT_STREQ(meta::find_struct("CVeloZephFensUserInfoField")->find("FensVer")->type_name, "TVeloZephFensVerType");
}

TEST(Lev1Layout, EveryWireFieldMatchesTheTranscribedList) {
  const auto& exp = expected().fields;
  const auto fields = wire::all_wire_fields();
  ASSERT_EQ(exp.size(), 66u);
  // Both lists are walked with the same index, so equal length and equal order, ascending id, are
  // needed for the pairs to match.
  ASSERT_EQ(fields.size(), exp.size());
  unsigned total = 0;
  for (std::size_t i = 0; i < exp.size(); ++i) {
    const ExpectedRecord& e = exp[i];
    const VeloBase::meta::FieldInfo& f = *fields[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(f.name, e.name) << "ascending id";
    EXPECT_EQ(f.id, e.id);
    EXPECT_EQ(static_cast<long>(f.size), e.size);
    // The lookup by id must return the same object as the walk; two fields sharing an id would
    // fail here for at least one of them.
    EXPECT_EQ(wire::find_wire_field(static_cast<std::uint16_t>(e.id)), &f);
    // The listed count bounds the loop below, which indexes the field's members, its wire names
    // and the expected members, so all must be long enough.
    ASSERT_EQ(f.member_count, e.count);
    ASSERT_EQ(e.members.size(), e.count);
    long packed = 0;
    for (unsigned k = 0; k < e.count; ++k) {
      const meta::MemberInfo& m = f.members[k];
      const ExpectedMember& x = e.members[k];
      EXPECT_EQ(m.name, x.name) << k;
      EXPECT_STREQ(f.wire_names[k], x.name.c_str());
      EXPECT_EQ(m.dict_type, x.kind) << m.name;
      EXPECT_FALSE(m.key) << m.name;
      EXPECT_EQ(static_cast<unsigned>(VeloBase::meta::value_type_of(m.kind)), x.value_type) << m.name;
      EXPECT_EQ(m.size, x.bytes) << m.name;
      EXPECT_EQ(static_cast<long>(m.offset), x.offset) << m.name;
      // Before the addition, the running sum is this member's offset without padding: 0 for the
      // first, and 31 for a second member that follows one of 31 bytes. The aligned offset is
      // compared separately above.
      EXPECT_EQ(packed, x.packed) << m.name;
      packed += m.size;
    }
    total += f.member_count;
  }
  EXPECT_EQ(total, 446u);
}

TEST(Lev1Layout, WireFieldsCarryTheirRecordsMembers) {
  // A field that names a record carries its members at the same offsets, or (with a leading
  // request id) shifted by the id's 4 bytes plus the alignment of the first member.
  for (const VeloBase::meta::FieldInfo* f : wire::all_wire_fields()) {
    // Fields that name no record have nothing to compare; the count at the end keeps this skip
    // from hiding a lost link.
    if (f->api == nullptr) continue;
    SCOPED_TRACE(f->name);
    // A wire field's name is its record's name without the leading CVelo: ZephRspUserLoginField
    // goes with CVeloZephRspUserLoginField.
    EXPECT_EQ(std::string("CVelo") + f->name, f->api->name);
    const bool request_id = std::string(f->members[0].name) == "UserRequestID";
    // The leading request id is the one member the record lacks. From here on, record member k is
    // compared with wire member k + 1 when it is present, and with k otherwise.
    ASSERT_EQ(f->member_count, f->api->member_count + (request_id ? 1 : 0));
    for (unsigned k = 0; k < f->api->member_count; ++k) {
      const meta::MemberInfo& a = f->api->members[k];
      const meta::MemberInfo& w = f->members[k + (request_id ? 1 : 0)];
      EXPECT_STREQ(a.name, w.name);
      EXPECT_EQ(a.kind, w.kind) << a.name;
      EXPECT_EQ(a.size, w.size) << a.name;
      // Behind a request id the shift depends on the first member's alignment: a char can start at
      // 4, while a double aligned to 8 starts at 8. Offsets are therefore compared only without
      // one, and so is the total size.
      if (!request_id) {
        EXPECT_EQ(a.offset, w.offset) << a.name;
      }
    }
    if (!request_id) {
      EXPECT_EQ(f->size, f->api->size);
    }
  }
  int with_records = 0;
  // The comparison adds 1 for each field that names a record.
  for (const VeloBase::meta::FieldInfo* f : wire::all_wire_fields()) with_records += f->api != nullptr;
  EXPECT_EQ(with_records, 20);
}

}  // namespace
