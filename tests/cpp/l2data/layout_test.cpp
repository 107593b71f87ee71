// Layouts of the level-2 structures and wire fields against tables transcribed from their
// descriptions (struct_members.inc, dictionary_tables.inc), not from the member lists.

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "level2api/lev2_wire_fields.h"

#include "l2data/dictionary_tables.inc"
#include "l2data/struct_members.inc"

namespace {

using namespace VELOLEV2API;
using wire::WireFieldInfo;

// One member of one structure: offset and size are the transcribed values, the actual_ ones come
// from the compiler. Keeping both in the row lets the test report a mismatch by name instead of
// failing the build.
struct StructRow {
  const char* structure;
  const char* member;
  int offset, size;
  std::size_t actual_offset, actual_size;
  bool declared_type_matches;
};

// Turns a table row into a StructRow. S and M serve both as text and as code, so a row naming a
// member that doesn't exist won't compile. is_same_v wants the exact type: char[31] and char[32]
// differ.
#define L2_ROW(S, M, O, Z, T) \
  StructRow{#S, #M, O, Z, offsetof(S, M), sizeof(S::M), std::is_same_v<decltype(S::M), T>},
const StructRow kStructRows[] = {L2_STRUCT_MEMBER_TABLE(L2_ROW)};
#undef L2_ROW

// Counts members in the preprocessor: each one expands to +1 behind the leading 0, so three
// members give 0 +1 +1 +1 = 3.
#define L2_COUNT_MEMBER(S, M, T) +1
// Pastes the structure's name onto VELO_L2_MEMBERS_ to reach its member list. The list takes two
// macros, and both get the counter, so no member is missed whichever one it uses.
#define L2_STRUCT_FACTS(S, Size) \
  {#S, {sizeof(S), 0 VELO_L2_MEMBERS_##S(S, L2_COUNT_MEMBER, L2_COUNT_MEMBER)}},
// Structure name to its sizeof and declared member count. This comes from the declarations, the
// rows above from the transcribed table, which makes the comparison below independent.
const std::map<std::string, std::pair<std::size_t, int>> kStructFacts = {VELO_L2_STRUCTS(L2_STRUCT_FACTS)};
#undef L2_STRUCT_FACTS
#undef L2_COUNT_MEMBER

TEST(Lev2Structures, EveryMemberAtItsOffsetWithItsSizeAndValueType) {
  std::map<std::string, int> rows_per_struct;
  for (const StructRow& r : kStructRows) {
    SCOPED_TRACE(std::string(r.structure) + "::" + r.member);
    EXPECT_EQ(r.actual_offset, static_cast<std::size_t>(r.offset));
    EXPECT_EQ(r.actual_size, static_cast<std::size_t>(r.size));
    EXPECT_TRUE(r.declared_type_matches);
    // Tallies the table's rows, to be held against the declared member counts below.
    ++rows_per_struct[r.structure];
  }
  // Every member of every structure is in the table: nothing declared beyond it.
  const std::map<std::string, std::size_t> sizes = {
      {"CVeloZephFensUserInfoField", 22},          {"CVeloZephReqUserLoginField", 864},
      {"CVeloZephRspUserLoginField", 504},         {"CVeloZephRspInfoField", 88},
      {"CVeloZephUserLogoutField", 16},            {"CVeloZephSpecificSecurityField", 32},
      {"CVeloZephLev2MarketDataField", 608},       {"CVeloZephLev2IndexField", 120},
      {"CVeloZephLev2TransactionField", 112},      {"CVeloZephLev2OrderDetailField", 104},
      {"CVeloZephLev2PHMarketDataField", 176},     {"CVeloZephLev2PHTransactionField", 112},
      {"CVeloZephLev2ResendTransactionField", 112}, {"CVeloZephLev2ResendOrderDetailField", 104}};
  // Equal counts, plus sizes.at() finding each name below (it throws for an unknown one), mean
  // both maps hold the same structures.
  ASSERT_EQ(kStructFacts.size(), sizes.size());
  int total = 0;
  for (const auto& [name, facts] : kStructFacts) {
    SCOPED_TRACE(name);
    EXPECT_EQ(facts.first, sizes.at(name));
    // A structure without rows gets 0 from operator[], so declared members that the table lacks
    // fail here.
    EXPECT_EQ(facts.second, rows_per_struct[name]);
    total += facts.second;
  }
  EXPECT_EQ(total, 252);
}

TEST(Lev2Structures, ValueTypesHaveTheirBaseTypes) {
  // These are compile-time checks: a wrong type stops the build, and the test body itself has
  // nothing left to do at run time.
  static_assert(sizeof(TVeloZephTerminalInfoType) == 256 && sizeof(TVeloZephSecurityIDType) == 31);
  static_assert(std::is_same_v<TVeloZephLangType, char[17]>, "the level-2 language is a text");
  static_assert(std::is_same_v<TVeloZephLongSequenceType, long long>);
  static_assert(std::is_same_v<TVeloZephSequenceNoType, int>);
  static_assert(std::is_same_v<TVeloZephMDSubModeType, char>);
  // The order detail's SubSeq is 32-bit, the transactions' 64-bit.
  static_assert(sizeof(CVeloZephLev2OrderDetailField::SubSeq) == 4);
  static_assert(sizeof(CVeloZephLev2TransactionField::SubSeq) == 8);
  static_assert(offsetof(CVeloZephLev2PHTransactionField, SubSeq) == 72);
  SUCCEED();
}

// ---- Field dictionary

struct RegistrationRow {
  // Position in the dictionary, counted from 1.
  int order;
  unsigned id;
  const char* name;
  int size, members;
};
#define L2_REG(O, Id, N, S, C) RegistrationRow{O, Id, #N, S, C},
const RegistrationRow kRegistration[] = {L2_REGISTRATION_TABLE(L2_REG)};
#undef L2_REG

// A member as the dictionary table gives it. The type is kept as text, because the wire metadata
// also names its types by text.
struct MemberRow {
  const char* field;
  int offset;
  const char* member;
  const char* type_name;
  int code, size;
};
#define L2_MEM(F, O, M, T, C, S) MemberRow{#F, O, #M, #T, C, S},
const MemberRow kMemberRows[] = {L2_MEMBER_TABLE(L2_MEM)};
#undef L2_MEM

// The one code and size that belong to a type name, wherever a member uses it.
struct TypeRow {
  const char* name;
  int code, size;
};
#define L2_TYPE(N, C, S) TypeRow{#N, C, S},
const TypeRow kTypeRows[] = {L2_TYPE_NAME_TABLE(L2_TYPE)};
#undef L2_TYPE

// Finds a field by its text. It returns a reference, so a miss records a failure and hands back
// the first field; the caller runs on, but the test has already failed.
const WireFieldInfo& field_named(std::string_view name) {
  for (const WireFieldInfo& f : wire::wire_fields())
    if (name == f.name) return f;
  ADD_FAILURE() << "no field " << name;
  return wire::wire_fields()[0];
}

// The table's rows of a field, with the rows of the records it repeats or extends.
std::vector<MemberRow> expected_members(std::string_view field) {
  // Keeps the table's order, which matters because the tests compare members by index.
  auto rows_of = [](std::string_view f) {
    std::vector<MemberRow> rows;
    for (const MemberRow& r : kMemberRows)
      if (f == r.field) rows.push_back(r);
    return rows;
  };
  std::vector<MemberRow> rows;
  // The two resend fields have the members of the field they repeat, so those rows are the whole
  // answer.
  if (field == "ZephLev2ResendTransactionField") return rows_of("ZephLev2TransactionField");
  if (field == "ZephLev2ResendOrderDetailField") return rows_of("ZephLev2OrderDetailField");
  // The whole records begin with the members of the plain market data; their own rows are appended
  // below. A field without rows in the table gives an empty list.
  if (field == "ZephLev2WholeMarketDataField") rows = rows_of("ZephLev2MarketDataField");
  if (field == "ZephLev2PHWholeMarketDataField") rows = rows_of("ZephLev2PHMarketDataField");
  for (const MemberRow& r : rows_of(field)) rows.push_back(r);
  return rows;
}

TEST(Lev2Dictionary, FieldsInRegistrationOrderWithIdsNamesSizesAndCounts) {
  const auto fields = wire::wire_fields();
  ASSERT_EQ(fields.size(), std::size(kRegistration));
  int total = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const RegistrationRow& want = kRegistration[i];
    SCOPED_TRACE(want.name);
    // The table counts from 1: the field at index 0 must have order 1.
    EXPECT_EQ(want.order, static_cast<int>(i) + 1);
    EXPECT_EQ(fields[i].id, want.id);
    EXPECT_STREQ(fields[i].name, want.name);
    EXPECT_EQ(fields[i].size, want.size);
    EXPECT_EQ(fields[i].member_count, want.members);
    total += fields[i].member_count;
    for (const auto& m : fields[i].member_list()) EXPECT_FALSE(m.key) << m.member_name;
  }
  EXPECT_EQ(total, 505);
  // Ids that must not be registered: the lookup has to return null for them.
  for (unsigned absent : {0x714Eu, 0x714Fu, 0x715Cu}) EXPECT_EQ(wire::find_wire_field(absent), nullptr);
}

TEST(Lev2Dictionary, MembersAsTheMemberTablesGiveThem) {
  // emplace keeps the first row of a name, so the size check below counts distinct names.
  std::map<std::string, TypeRow> types;
  for (const TypeRow& t : kTypeRows) types.emplace(t.name, t);
  EXPECT_EQ(types.size(), 54u);
  for (const WireFieldInfo& f : wire::wire_fields()) {
    SCOPED_TRACE(f.name);
    // Every member's type name comes with its one code and size.
    for (int i = 0; i < f.member_count; ++i) {
      const auto& m = f.members[i];
      auto t = types.find(m.type_name);
      ASSERT_NE(t, types.end()) << m.member_name << " " << m.type_name;
      EXPECT_EQ(m.type, t->second.code) << m.member_name;
      EXPECT_EQ(m.size, t->second.size) << m.member_name;
    }
    const std::vector<MemberRow> rows = expected_members(f.name);
    if (rows.empty()) continue;  // a piece: checked against the piece table below
    // Checked before the loop, which indexes rows by the field's member count.
    ASSERT_EQ(static_cast<std::size_t>(f.member_count), rows.size());
    for (int i = 0; i < f.member_count; ++i) {
      SCOPED_TRACE(rows[i].member);
      EXPECT_STREQ(f.members[i].member_name, rows[i].member);
      EXPECT_STREQ(f.members[i].type_name, rows[i].type_name);
      EXPECT_EQ(f.members[i].type, rows[i].code);
      EXPECT_EQ(f.members[i].size, rows[i].size);
      EXPECT_EQ(f.offsets[i], rows[i].offset);
    }
  }
}

// whole_offset is where the piece starts within the whole market data record; size is the piece's
// own.
struct PieceRow {
  int whole_offset;
  unsigned id;
  const char* field;
  int size;
};
#define L2_PIECE(W, Id, F, S) PieceRow{W, Id, #F, S},
const PieceRow kPieces[] = {L2_PIECE_TABLE(L2_PIECE)};
#undef L2_PIECE
// offset counts from the start of the piece, not of the whole record.
struct PieceMemberRow {
  const char* field;
  const char* member;
  int offset;
};
#define L2_PIECE_MEMBER(F, M, O) PieceMemberRow{#F, #M, O},
const PieceMemberRow kPieceMembers[] = {L2_PIECE_MEMBER_TABLE(L2_PIECE_MEMBER)};
#undef L2_PIECE_MEMBER

TEST(Lev2Dictionary, PiecesAtTheirPlacesReproduceTheWholeRecord) {
  const WireFieldInfo& whole = field_named("ZephLev2WholeMarketDataField");
  std::vector<int> owner(whole.size, -1);  // which piece covers each byte of the whole record
  std::set<std::string> covered;
  ASSERT_EQ(std::size(kPieces), 20u);
  for (std::size_t p = 0; p < std::size(kPieces); ++p) {
    const PieceRow& piece = kPieces[p];
    SCOPED_TRACE(piece.field);
    const WireFieldInfo& f = field_named(piece.field);
    EXPECT_EQ(f.id, piece.id);
    EXPECT_EQ(f.size, piece.size);
    // Index of the next member of the piece. The table's rows must come in the piece's member
    // order; the check after the loop catches members without a row.
    int k = 0;
    for (const PieceMemberRow& pm : kPieceMembers) {
      if (std::string_view(pm.field) != piece.field) continue;
      ASSERT_LT(k, f.member_count);
      EXPECT_STREQ(f.members[k].member_name, pm.member);
      EXPECT_EQ(f.offsets[k], pm.offset);
      // The same member, with the same type, at the piece's place in the whole record.
      bool found = false;
      // Runs on after a match, so a name occurring twice in the whole record would fail the insert
      // below.
      for (int w = 0; w < whole.member_count; ++w) {
        if (std::string_view(whole.members[w].member_name) != pm.member) continue;
        found = true;
        // For example, a member at 8 in a piece placed at 40 must be at 48 in the whole record.
        EXPECT_EQ(whole.offsets[w], piece.whole_offset + pm.offset) << pm.member;
        EXPECT_STREQ(whole.members[w].type_name, f.members[k].type_name);
        EXPECT_EQ(whole.members[w].size, f.members[k].size);
        EXPECT_TRUE(covered.insert(pm.member).second) << pm.member << " in two pieces";
      }
      EXPECT_TRUE(found) << pm.member;
      // Marks the member's bytes with the piece's index. at() throws if a piece reaches past the
      // end of the whole record.
      for (int b = 0; b < f.members[k].size; ++b) owner.at(piece.whole_offset + pm.offset + b) = static_cast<int>(p);
      ++k;
    }
    EXPECT_EQ(k, f.member_count);
  }
  // No name was inserted twice, so equal counts mean the pieces together carry all members of the
  // whole record.
  EXPECT_EQ(covered.size(), static_cast<std::size_t>(whole.member_count));
  // Two gaps of four bytes that no piece may fill.
  for (int b : {36, 37, 38, 39, 468, 469, 470, 471}) EXPECT_EQ(owner[b], -1) << "byte " << b;
}

TEST(Lev2Dictionary, WireFieldsAndStructuresDifferOnlyByTheRequestId) {
  // The three session fields carry a request id the structure has not.
  static_assert(offsetof(wire::ZephReqUserLoginField, TerminalInfo) == 196);
  static_assert(offsetof(CVeloZephReqUserLoginField, TerminalInfo) == 191);
  static_assert(offsetof(wire::ZephReqUserLoginField, OuterPort) == 868);
  static_assert(offsetof(wire::ZephRspUserLoginField, TradingDay) == 108);
  // The request id moves TradingDay by 4 bytes, 104 to 108, but TerminalInfo above by 5, 191 to
  // 196. One structure can't be copied onto the other with a fixed shift.
  static_assert(offsetof(CVeloZephRspUserLoginField, TradingDay) == 104);
  // 172 lies inside the 176 bytes of CVeloZephLev2PHMarketDataField, so the whole record is not
  // that structure with more members put behind it.
  static_assert(offsetof(wire::ZephLev2PHWholeMarketDataField, NumBidOrder) == 172);
  static_assert(offsetof(wire::ZephLev2PHWholeMarketDataField, NumAskOrder) == 380);
  static_assert(offsetof(wire::ZephLev2WholeMarketDataField, AskOrderVolumes) == 820);
  // Every other field named like a structure has its layout: same members at the same offsets.
  const std::pair<const char*, const char*> same[] = {
      {"ZephLev2MarketDataField", "CVeloZephLev2MarketDataField"},
      {"ZephLev2OrderDetailField", "CVeloZephLev2OrderDetailField"},
      {"ZephLev2PHTransactionField", "CVeloZephLev2PHTransactionField"}};
  for (const auto& [field, structure] : same) {
    const WireFieldInfo& f = field_named(field);
    int k = 0;
    // Relies on the rows of a structure standing in member order, as k walks the wire field
    // alongside them.
    for (const StructRow& r : kStructRows) {
      if (std::string_view(r.structure) != structure) continue;
      ASSERT_LT(k, f.member_count);
      EXPECT_STREQ(f.members[k].member_name, r.member);
      EXPECT_EQ(f.offsets[k], r.offset);
      ++k;
    }
    EXPECT_EQ(k, f.member_count) << field;
  }
}

}  // namespace
