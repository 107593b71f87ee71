// Layouts of the level-2 structures, wire fields and registered field dictionary against tables
// transcribed from their descriptions (struct_members.inc, dictionary_tables.inc), not from the
// member lists.

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "level2api/lev2_dictionary.h"
#include "level2api/lev2_wire_fields.h"

#include "level2api/data/dictionary_tables.inc"
#include "level2api/data/struct_members.inc"

namespace {

using namespace VELOLEV2API;
using VeloBase::meta::FieldInfo;
using VeloBase::meta::MemberInfo;

// Pairs what the transcribed table claims for a member (offset, size) with what the compiler gives
// it (the actual_ values and the type match), so that a test can compare them at run time and name
// the member that differs.
struct StructRow {
  const char* structure;
  const char* member;
  int offset, size;
  std::size_t actual_offset, actual_size;
  bool declared_type_matches;
};

// Takes one table row and lets the compiler measure the named member; a name the structure lacks
// stops the build. The exact type is compared too, since a 4-byte int and a 4-byte float would
// agree in offset and size.
#define L2_ROW(S, M, O, Z, T) \
  StructRow{#S, #M, O, Z, offsetof(S, M), sizeof(S::M), std::is_same_v<decltype(S::M), T>},
const StructRow kStructRows[] = {L2_STRUCT_MEMBER_TABLE(L2_ROW)};
#undef L2_ROW


TEST(Lev2Structures, EveryMemberAtItsOffsetWithItsSizeAndValueType) {
  std::map<std::string, std::vector<const StructRow*>> rows_per_struct;
  for (const StructRow& r : kStructRows) {
    SCOPED_TRACE(std::string(r.structure) + "::" + r.member);
    EXPECT_EQ(r.actual_offset, static_cast<std::size_t>(r.offset));
    EXPECT_EQ(r.actual_size, static_cast<std::size_t>(r.size));
    EXPECT_TRUE(r.declared_type_matches);
    // The pointers stay valid because kStructRows is a static array. Rows are appended in table
    // order, and the metadata comparison below relies on that order member by member.
    rows_per_struct[r.structure].push_back(&r);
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
  // The metadata lists the same members in the same order, in registry order.
  const char* const registry[] = {
      "CVeloZephFensUserInfoField",       "CVeloZephReqUserLoginField",         "CVeloZephRspUserLoginField",
      "CVeloZephRspInfoField",            "CVeloZephUserLogoutField",           "CVeloZephSpecificSecurityField",
      "CVeloZephLev2MarketDataField",     "CVeloZephLev2IndexField",            "CVeloZephLev2TransactionField",
      "CVeloZephLev2OrderDetailField",    "CVeloZephLev2PHMarketDataField",     "CVeloZephLev2PHTransactionField",
      "CVeloZephLev2ResendTransactionField", "CVeloZephLev2ResendOrderDetailField"};
  const auto structs = VELOLEV2API::meta::all_structs();
  // Fatal, because registry[i] below would run past its array if the metadata held more
  // structures.
  ASSERT_EQ(structs.size(), std::size(registry));
  std::size_t total = 0;
  for (std::size_t i = 0; i < structs.size(); ++i) {
    const VeloBase::meta::StructInfo& info = *structs[i];
    SCOPED_TRACE(registry[i]);
    EXPECT_STREQ(info.name, registry[i]);
    EXPECT_EQ(info.size, sizes.at(info.name));
    const auto& rows = rows_per_struct[info.name];
    // Fatal, because members and rows are walked with one index below. A structure without table
    // rows gets an empty list from the map and fails here.
    ASSERT_EQ(info.member_count, rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      EXPECT_STREQ(info.members[k].name, rows[k]->member);
      EXPECT_EQ(info.members[k].offset, static_cast<std::uint32_t>(rows[k]->offset));
    }
    total += rows.size();
  }
  // The fixed total catches a member dropped from both the table and the metadata, which would
  // still agree with each other.
  EXPECT_EQ(total, 252u);
}

TEST(Lev2Structures, ValueTypesAndTheNamesErrorsGiveThem) {
  static_assert(sizeof(TVeloZephTerminalInfoType) == 256 && sizeof(TVeloZephSecurityIDType) == 31);
  static_assert(std::is_same_v<TVeloZephLangType, char[17]>, "the level-2 language is a text");
  static_assert(std::is_same_v<TVeloZephLongSequenceType, long long>);
  static_assert(std::is_same_v<TVeloZephSequenceNoType, int>);
  static_assert(std::is_same_v<TVeloZephMDSubModeType, char>);
  // The order detail's SubSeq is 32-bit, the transactions' 64-bit.
  static_assert(sizeof(CVeloZephLev2OrderDetailField::SubSeq) == 4);
  static_assert(sizeof(CVeloZephLev2TransactionField::SubSeq) == 8);
  static_assert(offsetof(CVeloZephLev2PHTransactionField, SubSeq) == 72);
  // Error texts name a text member by its array, any other by its value type in the namespace.
  const struct {
    const char* structure;
    const char* member;
    const char* error_type;
  } named[] = {
      {"CVeloZephLev2IndexField", "SecurityID", "char [31]"},
      {"CVeloZephReqUserLoginField", "TerminalInfo", "char [256]"},
      {"CVeloZephRspUserLoginField", "LoginTime", "char [9]"},
      {"CVeloZephLev2OrderDetailField", "SubSeq", "VELOLEV2API::TVeloZephSequenceNoType"},
      {"CVeloZephLev2OrderDetailField", "Side", "VELOLEV2API::TVeloZephLSideType"},
      {"CVeloZephLev2MarketDataField", "PreClosePrice", "VELOLEV2API::TVeloZephPriceType"},
  };
  for (const auto& n : named) {
    const VeloBase::meta::StructInfo* info = VELOLEV2API::meta::find_struct(n.structure);
    ASSERT_NE(info, nullptr) << n.structure;
    const MemberInfo* m = info->find(n.member);
    ASSERT_NE(m, nullptr) << n.member;
    EXPECT_STREQ(m->error_type, n.error_type);
  }
}

// ---- Field dictionary

struct RegistrationRow {
  // Positions count from 1, so the row at index i must hold order i + 1. The size is the
  // registered one, gaps included. L2_REG turns the name into a string, so the compiler does not
  // check that such a field exists.
  int order;
  unsigned id;
  const char* name;
  int size, members;
};
#define L2_REG(O, Id, N, S, C) RegistrationRow{O, Id, #N, S, C},
const RegistrationRow kRegistration[] = {L2_REGISTRATION_TABLE(L2_REG)};
#undef L2_REG

// The code and size belong to the type name and repeat what kTypeRows gives for it; the members
// test holds the descriptor against both tables.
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

struct TypeRow {
  const char* name;
  int code, size;
};
#define L2_TYPE(N, C, S) TypeRow{#N, C, S},
const TypeRow kTypeRows[] = {L2_TYPE_NAME_TABLE(L2_TYPE)};
#undef L2_TYPE

const FieldInfo& field_named(std::string_view name) {
  const FieldInfo* f = wire::find_wire_field(name);
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // and the first field is handed back to keep the reference valid. The caller runs on, and its
  // later checks may fail as a consequence.
  if (f == nullptr) {
    ADD_FAILURE() << "no field " << name;
    return *wire::wire_fields()[0];
  }
  return *f;
}

// The table's rows of a field, with the rows of the records it repeats or extends.
std::vector<MemberRow> expected_members(std::string_view field) {
  // Filters without sorting, so the rows keep table order, which the members test matches by
  // index. A field without rows gives an empty list, and that test takes this as the sign of a
  // piece.
  auto rows_of = [](std::string_view f) {
    std::vector<MemberRow> rows;
    for (const MemberRow& r : kMemberRows)
      if (f == r.field) rows.push_back(r);
    return rows;
  };
  std::vector<MemberRow> rows;
  // A re-sent record has the same members as the original, so the table's rows for the original
  // serve both.
  if (field == "ZephLev2ResendTransactionField") return rows_of("ZephLev2TransactionField");
  if (field == "ZephLev2ResendOrderDetailField") return rows_of("ZephLev2OrderDetailField");
  if (field == "ZephLev2WholeMarketDataField") rows = rows_of("ZephLev2MarketDataField");
  if (field == "ZephLev2PHWholeMarketDataField") rows = rows_of("ZephLev2PHMarketDataField");
  // A whole record is the base record's rows followed by its own extra ones. For an ordinary field
  // the list is still empty here and receives just the field's own rows.
  for (const MemberRow& r : rows_of(field)) rows.push_back(r);
  return rows;
}

TEST(Lev2Dictionary, RegisteredAtLoadInOrderWithIdsNamesSizesAndCounts) {
  const VeloBase::FieldGroup& group = dictionary::fields();
  // Nothing in this test registers the group, so the check passes only if registration has already
  // happened by the time the test runs.
  ASSERT_TRUE(group.registered());
  ASSERT_EQ(group.size(), std::size(kRegistration));
  // The entries follow registration order, and one more entry, with id 0 and a null descriptor,
  // marks the end.
  const auto table = group.table_with_end();
  int total = 0;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const RegistrationRow& want = kRegistration[i];
    const VeloBase::FieldDescriptor& d = group.descriptor(i);
    SCOPED_TRACE(want.name);
    EXPECT_EQ(want.order, static_cast<int>(i) + 1);
    EXPECT_EQ(d.field_id, want.id);
    EXPECT_STREQ(d.name, want.name);
    EXPECT_EQ(d.size, want.size);
    EXPECT_EQ(d.member_count, want.members);
    EXPECT_EQ(table[i].id, want.id);
    // Compares addresses: the table has to refer to the group's own descriptors, not to equal
    // copies.
    EXPECT_EQ(table[i].descriptor, &d);
    total += d.member_count;
  }
  EXPECT_EQ(table.back().id, 0u);
  EXPECT_EQ(table.back().descriptor, nullptr);
  EXPECT_EQ(total, 505);
  for (unsigned absent : {0x714Eu, 0x714Fu, 0x715Cu}) EXPECT_EQ(wire::find_wire_field(absent), nullptr);
}

TEST(Lev2Dictionary, MembersAsTheMemberTablesGiveThem) {
  std::map<std::string, TypeRow> types;
  for (const TypeRow& t : kTypeRows) types.emplace(t.name, t);
  EXPECT_EQ(types.size(), 54u);
  const VeloBase::FieldGroup& group = dictionary::fields();
  for (std::size_t f = 0; f < group.size(); ++f) {
    const VeloBase::FieldDescriptor& d = group.descriptor(f);
    SCOPED_TRACE(d.name);
    const std::vector<MemberRow> rows = expected_members(d.name);
    // Running sum of the member sizes, with gaps left out. A member's packed offset must equal the
    // sum of the sizes before it, and the final sum must equal the field's packed size; the
    // ordinary offset can be larger because of alignment.
    int packed = 0;
    for (int i = 0; i < d.member_count; ++i) {
      const VeloBase::FieldMember& m = d.members[i];
      SCOPED_TRACE(m.member_name);
      // Every type name comes with its one code and size.
      auto t = types.find(m.type_name);
      ASSERT_NE(t, types.end()) << m.type_name;
      EXPECT_EQ(m.type, t->second.code);
      EXPECT_EQ(m.size, t->second.size);
      EXPECT_EQ(m.size2, m.size);
      EXPECT_EQ(m.count, 1);
      EXPECT_EQ(m.key, 0);
      EXPECT_EQ(m.packed_offset, packed);
      packed += m.size;
      if (rows.empty()) continue;  // a piece: checked against the piece table below
      // Fatal because rows[i] is read next, and a longer descriptor would run past the expected
      // rows.
      ASSERT_EQ(static_cast<std::size_t>(d.member_count), rows.size());
      EXPECT_STREQ(m.member_name, rows[i].member);
      EXPECT_STREQ(m.type_name, rows[i].type_name);
      EXPECT_EQ(m.type, rows[i].code);
      EXPECT_EQ(m.size, rows[i].size);
      EXPECT_EQ(m.offset, rows[i].offset);
    }
    EXPECT_EQ(d.packed_size, packed);
  }
}

TEST(Lev2Dictionary, PackedSizesBelowTheRegisteredSizesOfFieldsWithGaps) {
  // The fields whose members leave gaps. The values fit together: the whole market data packs to
  // 593 + 2 * 205 = 1003 bytes and the post-close one to 161 + 2 * 205 = 571, the base record plus
  // the bid and ask lists.
  const std::map<std::string, int> packed = {
      {"ZephRspInfoField", 85},           {"ZephReqUserLoginField", 868},
      {"ZephRspUserLoginField", 503},     {"ZephNtfDeviceAuthField", 403},
      {"ZephMarketDataBaseField", 58},    {"ZephLev2MarketDataField", 593},
      {"ZephLev2TransactionField", 102},  {"ZephLev2IndexField", 112},
      {"ZephLev2OrderDetailField", 91},   {"ZephLev2AppendInfo2Field", 129},
      {"ZephLev2WholeMarketDataField", 1003}, {"ZephLev2BidPriceOrderVolumesField", 205},
      {"ZephLev2AskPriceOrderVolumesField", 205}, {"ZephLev2PHMarketDataField", 161},
      {"ZephLev2PHTransactionField", 102}, {"ZephLev2ResendTransactionField", 102},
      {"ZephLev2PHWholeMarketDataField", 571}, {"ZephLev2ResendOrderDetailField", 91}};
  const VeloBase::FieldGroup& group = dictionary::fields();
  for (std::size_t f = 0; f < group.size(); ++f) {
    const VeloBase::FieldDescriptor& d = group.descriptor(f);
    auto gap = packed.find(d.name);
    EXPECT_EQ(d.packed_size, gap == packed.end() ? d.size : gap->second) << d.name;
  }
}

TEST(Lev2Dictionary, NoFieldHasAKeySoEveryTwoRecordsCompareEqual) {
  // The buffers differ in each byte, so a comparison result of 0 shows that no member took part as
  // a key.
  std::vector<unsigned char> a(1024, 0x11), b(1024, 0xEE);
  const VeloBase::FieldGroup& group = dictionary::fields();
  for (std::size_t f = 0; f < group.size(); ++f)
    EXPECT_EQ(VeloBase::compare_key(group.descriptor(f), a.data(), b.data()), 0) << group.descriptor(f).name;
}

struct PieceRow {
  int whole_offset;
  unsigned id;
  const char* field;
  int size;
};
#define L2_PIECE(W, Id, F, S) PieceRow{W, Id, #F, S},
const PieceRow kPieces[] = {L2_PIECE_TABLE(L2_PIECE)};
#undef L2_PIECE
struct PieceMemberRow {
  // The offset here is relative to the piece. Adding the piece's whole_offset gives the member's
  // place in the whole record, which is the relation the test below checks.
  const char* field;
  const char* member;
  int offset;
};
#define L2_PIECE_MEMBER(F, M, O) PieceMemberRow{#F, #M, O},
const PieceMemberRow kPieceMembers[] = {L2_PIECE_MEMBER_TABLE(L2_PIECE_MEMBER)};
#undef L2_PIECE_MEMBER

TEST(Lev2Dictionary, PiecesAtTheirPlacesReproduceTheWholeRecord) {
  const FieldInfo& whole = field_named("ZephLev2WholeMarketDataField");
  std::vector<int> owner(whole.size, -1);  // which piece covers each byte of the whole record
  std::set<std::string> covered;
  ASSERT_EQ(std::size(kPieces), 20u);
  for (std::size_t p = 0; p < std::size(kPieces); ++p) {
    const PieceRow& piece = kPieces[p];
    SCOPED_TRACE(piece.field);
    const FieldInfo& f = field_named(piece.field);
    EXPECT_EQ(f.id, piece.id);
    EXPECT_EQ(f.size, static_cast<std::uint32_t>(piece.size));
    // Index of the piece's next member. The rows of one piece must stand in member order, because
    // k rises with each matching row and picks the member to compare.
    std::uint32_t k = 0;
    for (const PieceMemberRow& pm : kPieceMembers) {
      if (std::string_view(pm.field) != piece.field) continue;
      ASSERT_LT(k, f.member_count);
      EXPECT_STREQ(f.members[k].name, pm.member);
      EXPECT_EQ(f.members[k].offset, static_cast<std::uint32_t>(pm.offset));
      // The same member, with the same type, at the piece's place in the whole record.
      bool found = false;
      for (const MemberInfo& w : whole.member_list()) {
        if (std::string_view(w.name) != pm.member) continue;
        found = true;
        EXPECT_EQ(w.offset, static_cast<std::uint32_t>(piece.whole_offset + pm.offset)) << pm.member;
        EXPECT_STREQ(w.dict_type, f.members[k].dict_type);
        EXPECT_EQ(w.size, f.members[k].size);
        EXPECT_TRUE(covered.insert(pm.member).second) << pm.member << " in two pieces";
      }
      EXPECT_TRUE(found) << pm.member;
      // at() throws if a piece reaches past the whole record, where plain indexing would write out
      // of bounds.
      for (std::uint32_t b = 0; b < f.members[k].size; ++b) owner.at(piece.whole_offset + pm.offset + b) = static_cast<int>(p);
      ++k;
    }
    EXPECT_EQ(k, f.member_count);
  }
  // Together with the check against a member in two pieces, equal counts mean that the pieces
  // share out the whole record's members with none left over.
  EXPECT_EQ(covered.size(), static_cast<std::size_t>(whole.member_count));
  // Two gaps of 4 bytes that no piece member covers, after which the record goes on at 40 and 472,
  // both multiples of 8. A member wrongly placed there would show up as an owner.
  for (int b : {36, 37, 38, 39, 468, 469, 470, 471}) EXPECT_EQ(owner[b], -1) << "byte " << b;
}

TEST(Lev2Dictionary, WireFieldsAndStructuresDifferOnlyByTheRequestId) {
  // The three session fields carry a request id the structure has not.
  static_assert(offsetof(wire::ZephReqUserLoginField, TerminalInfo) == 196);
  // TerminalInfo stands 5 bytes later in the wire field than in the structure, and TradingDay in
  // the login response 4 bytes later, so these records have to be converted member by member, not
  // copied as one block.
  static_assert(offsetof(CVeloZephReqUserLoginField, TerminalInfo) == 191);
  static_assert(offsetof(wire::ZephReqUserLoginField, OuterPort) == 868);
  static_assert(offsetof(wire::ZephRspUserLoginField, TradingDay) == 108);
  static_assert(offsetof(CVeloZephRspUserLoginField, TradingDay) == 104);
  static_assert(offsetof(wire::ZephLev2PHWholeMarketDataField, NumBidOrder) == 172);
  static_assert(offsetof(wire::ZephLev2PHWholeMarketDataField, NumAskOrder) == 380);
  static_assert(offsetof(wire::ZephLev2WholeMarketDataField, AskOrderVolumes) == 820);
  // Every other field named like a structure has its layout: same members at the same offsets.
  const std::pair<const char*, const char*> same[] = {
      {"ZephLev2MarketDataField", "CVeloZephLev2MarketDataField"},
      {"ZephLev2OrderDetailField", "CVeloZephLev2OrderDetailField"},
      {"ZephLev2PHTransactionField", "CVeloZephLev2PHTransactionField"}};
  for (const auto& [field, structure] : same) {
    const FieldInfo& f = field_named(field);
    std::uint32_t k = 0;
    for (const StructRow& r : kStructRows) {
      if (std::string_view(r.structure) != structure) continue;
      ASSERT_LT(k, f.member_count);
      EXPECT_STREQ(f.members[k].name, r.member);
      EXPECT_EQ(f.members[k].offset, static_cast<std::uint32_t>(r.offset));
      ++k;
    }
    // Catches further members at the end of the wire field, which the loop over the structure's
    // rows would not visit.
    EXPECT_EQ(k, f.member_count) << field;
  }
}

}  // namespace
