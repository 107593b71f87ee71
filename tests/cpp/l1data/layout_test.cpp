// The level-1 records and wire fields against a separately transcribed list of names, kinds,
// widths, offsets, ids, sizes and dictionary types (expected_layout.txt).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "level1api/VeloZephXMdApiStructMeta.h"
#include "level1api/lev1_wire_meta.h"

namespace {

using namespace VELOLEV1API;
using VeloBase::meta::kind_name;

// One member line of the expected file. Both line kinds fill it: an M line puts the kind's name in
// kind_or_type, an F line the dictionary type. M lines give no value_type or packed, so those stay
// 0 for structs.
struct ExpectedMember {
  std::string name, kind_or_type;
  unsigned value_type = 0, bytes = 0, offset = 0, packed = 0;
};
// count is the number the record's own line states, kept apart from members.size(). The tests
// compare the two, so a member line lost from the text file shows up. For S lines id stays 0.
struct ExpectedRecord {
  std::string name;
  unsigned id = 0, size = 0, count = 0;
  std::vector<ExpectedMember> members;
};
struct Expected {
  std::vector<ExpectedRecord> structs, fields;
};

// Parses the text file on the first call and keeps the result in a static, so both tests that use
// it read the same data.
const Expected& expected() {
  static const Expected data = [] {
    Expected e;
    // The path comes from where the compiler saw this source, not from the working directory, so
    // the text file has to stay beside it when the test runs.
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "expected_layout.txt");
    // EXPECT rather than ASSERT, because ASSERT returns void and this lambda returns a value. With
    // no file the lists stay empty and the tests stop at their size checks.
    EXPECT_TRUE(in) << "expected_layout.txt not found";
    std::string line;
    // Points at the record whose members are being read. Growing a vector may move its records,
    // but each S or W line sets cur anew and member lines grow just cur->members. A member line
    // must therefore follow an S or W line.
    ExpectedRecord* cur = nullptr;
    while (std::getline(in, line)) {
      std::istringstream is(line);
      std::string tag;
      is >> tag;
      if (tag == "S") {
        cur = &e.structs.emplace_back();
        is >> cur->name >> cur->count >> cur->size;
      } else if (tag == "W") {
        // W lines give size before count, S lines count before size.
        cur = &e.fields.emplace_back();
        std::string id;
        is >> cur->name >> id >> cur->size >> cur->count;
        // The id is hexadecimal, with or without 0x: "10" becomes 16. Streaming straight into an
        // unsigned would read it as decimal.
        cur->id = static_cast<unsigned>(std::stoul(id, nullptr, 16));
      } else if (tag == "M") {
        ExpectedMember& m = cur->members.emplace_back();
        is >> m.name >> m.kind_or_type >> m.bytes >> m.offset;
      } else if (tag == "F") {
        ExpectedMember& m = cur->members.emplace_back();
        is >> m.name >> m.kind_or_type >> m.value_type >> m.bytes >> m.offset >> m.packed;
      }
    }
    return e;
  }();
  return data;
}

TEST(Lev1Layout, EveryRecordMatchesTheTranscribedTables) {
  const auto& exp = expected().structs;
  const auto structs = meta::all_structs();
  // A fixed number, so that an empty or cut-off file can't pass by giving the loop nothing to do.
  ASSERT_EQ(exp.size(), 20u);
  ASSERT_EQ(structs.size(), exp.size());
  unsigned total = 0;
  for (std::size_t i = 0; i < exp.size(); ++i) {
    const ExpectedRecord& e = exp[i];
    const meta::StructInfo& s = *structs[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(s.name, e.name) << "declaration order";
    EXPECT_EQ(s.size, e.size);
    ASSERT_EQ(s.member_count, e.count);
    // These two checks are ASSERTs because the loop below indexes both member lists up to e.count.
    ASSERT_EQ(e.members.size(), e.count);
    for (unsigned k = 0; k < e.count; ++k) {
      const meta::MemberInfo& m = s.members[k];
      EXPECT_EQ(m.name, e.members[k].name) << k;
      EXPECT_EQ(kind_name(m.kind), e.members[k].kind_or_type) << m.name;
      EXPECT_EQ(m.size, e.members[k].bytes) << m.name;
      EXPECT_EQ(m.offset, e.members[k].offset) << m.name;
    }
    total += s.member_count;
  }
  EXPECT_EQ(total, 282u);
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
  ASSERT_EQ(fields.size(), exp.size());
  unsigned total = 0;
  for (std::size_t i = 0; i < exp.size(); ++i) {
    const ExpectedRecord& e = exp[i];
    const VeloBase::meta::FieldInfo& f = *fields[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(f.name, e.name) << "ascending id";
    EXPECT_EQ(f.id, e.id);
    EXPECT_EQ(f.size, e.size);
    // Compares addresses: the lookup by id must return the very object in the list, not an equal
    // copy.
    EXPECT_EQ(wire::find_wire_field(static_cast<std::uint16_t>(e.id)), &f);
    ASSERT_EQ(f.member_count, e.count);
    ASSERT_EQ(e.members.size(), e.count);
    // Sum of the sizes of the members before this one, without alignment gaps. For a 1-byte member
    // followed by a 4-byte integer, the second has offset 4 but packed 1. It is compared before
    // the member's own size is added.
    unsigned packed = 0;
    for (unsigned k = 0; k < e.count; ++k) {
      const meta::MemberInfo& m = f.members[k];
      const ExpectedMember& x = e.members[k];
      EXPECT_EQ(m.name, x.name) << k;
      EXPECT_STREQ(f.wire_names[k], x.name.c_str());
      EXPECT_EQ(m.dict_type, x.kind_or_type) << m.name;
      EXPECT_FALSE(m.key) << m.name;
      EXPECT_EQ(static_cast<unsigned>(VeloBase::meta::value_type_of(m.kind)), x.value_type) << m.name;
      EXPECT_EQ(m.size, x.bytes) << m.name;
      EXPECT_EQ(m.offset, x.offset) << m.name;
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
    if (f->api == nullptr) continue;
    SCOPED_TRACE(f->name);
    EXPECT_EQ(std::string("CVelo") + f->name, f->api->name);
    // The request id takes member index 0, so record member k is then compared with wire member k
    // + 1.
    const bool request_id = std::string(f->members[0].name) == "UserRequestID";
    ASSERT_EQ(f->member_count, f->api->member_count + (request_id ? 1 : 0));
    for (unsigned k = 0; k < f->api->member_count; ++k) {
      const meta::MemberInfo& a = f->api->members[k];
      const meta::MemberInfo& w = f->members[k + (request_id ? 1 : 0)];
      EXPECT_STREQ(a.name, w.name);
      EXPECT_EQ(a.kind, w.kind) << a.name;
      EXPECT_EQ(a.size, w.size) << a.name;
      // With a request id the offsets differ, so names, kinds and sizes are compared but not
      // offsets or the total size.
      if (!request_id) {
        EXPECT_EQ(a.offset, w.offset) << a.name;
      }
    }
    if (!request_id) {
      EXPECT_EQ(f->size, f->api->size);
    }
  }
  // Counts the fields with a record, since the loop above would also pass if it skipped them all.
  int with_records = 0;
  for (const VeloBase::meta::FieldInfo* f : wire::all_wire_fields()) with_records += f->api != nullptr;
  EXPECT_EQ(with_records, 20);
}

}  // namespace
