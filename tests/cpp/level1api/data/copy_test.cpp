// Member-by-member copies between the level-1 records and their wire fields, and the merge of a
// part into a whole record: every member of every pair, checked through the member metadata.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "level1api/VeloZephXMdApiStructMeta.h"
#include "level1api/lev1_copy.h"
#include "level1api/lev1_wire_meta.h"

namespace {

using namespace VELOLEV1API;
using VeloBase::meta::FieldMeta;
using VeloBase::meta::Kind;
using VeloBase::meta::MemberInfo;
using VeloBase::meta::StructInfo;
using VeloBase::meta::StructMeta;

template <class T>
const unsigned char* bytes(const T& record) {
  return reinterpret_cast<const unsigned char*>(&record);
}
template <class T>
unsigned char* bytes(T& record) {
  return reinterpret_cast<unsigned char*>(&record);
}

// Fills a record with bytes that are never 0, so that no text holds a NUL.
template <class T>
void fill_pattern(T& record, unsigned char seed) {
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes(record)[i] = static_cast<unsigned char>(1 + (seed + i * 7) % 250);
}

const MemberInfo* member_named(std::span<const MemberInfo> members, const char* name) {
  for (const MemberInfo& m : members)
    if (std::strcmp(m.name, name) == 0) return &m;
  return nullptr;
}

// Bytes of a record that no member covers.
std::vector<bool> padding_of(std::span<const MemberInfo> members, std::size_t size) {
  std::vector<bool> pad(size, true);
  for (const MemberInfo& m : members)
    for (std::uint32_t i = 0; i < m.size; ++i) pad[m.offset + i] = false;
  return pad;
}

// `to` after a copy from `from`: each member of `copied` (to's names) holds from's member of the
// same name, texts cut to their width - 1 and zero-filled behind their NUL; everything else in
// `to` is zero.
void expect_copied(const unsigned char* to, std::span<const MemberInfo> to_members, std::size_t to_size,
                   const unsigned char* from, std::span<const MemberInfo> from_members) {
  const std::vector<bool> pad = padding_of(to_members, to_size);
  for (std::size_t i = 0; i < to_size; ++i)
    if (pad[i]) {
      EXPECT_EQ(to[i], 0) << "padding byte " << i;
    }
  for (const MemberInfo& t : to_members) {
    const MemberInfo* f = member_named(from_members, t.name);
    if (f == nullptr) {
      for (std::uint32_t i = 0; i < t.size; ++i) EXPECT_EQ(to[t.offset + i], 0) << t.name;
      continue;
    }
    ASSERT_EQ(f->size, t.size) << t.name;
    if (t.kind != Kind::Text) {
      EXPECT_EQ(std::memcmp(to + t.offset, from + f->offset, t.size), 0) << t.name;
      continue;
    }
    const std::size_t n = strnlen(reinterpret_cast<const char*>(from + f->offset), f->size - 1);
    EXPECT_EQ(std::memcmp(to + t.offset, from + f->offset, n), 0) << t.name;
    for (std::size_t i = n; i < t.size; ++i) EXPECT_EQ(to[t.offset + i], 0) << t.name << " byte " << i;
  }
}

template <class Wire, class Api>
void check_pair() {
  const auto& w_info = FieldMeta<Wire>::info;
  const StructInfo& a_info = StructMeta<Api>::info;
  SCOPED_TRACE(w_info.name);

  // Wire to record: every text fills its width without a NUL; the record arrives dirty.
  Wire wire;
  fill_pattern(wire, 3);
  Api api;
  std::memset(&api, 0xEE, sizeof api);
  to_api(api, wire);
  expect_copied(bytes(api), a_info.member_list(), sizeof api, bytes(wire), w_info.member_list());

  // A short text leaves nothing of the wire's bytes behind its NUL.
  for (const MemberInfo& m : w_info.member_list()) {
    if (m.kind != Kind::Text) continue;
    std::memcpy(bytes(wire) + m.offset, "AB", 3);
  }
  to_api(api, wire);
  expect_copied(bytes(api), a_info.member_list(), sizeof api, bytes(wire), w_info.member_list());

  // Record to wire: texts of the record that fill their width are cut; the request id and the
  // padding of the wire field are zero.
  fill_pattern(api, 11);
  std::memset(&wire, 0xEE, sizeof wire);
  to_wire(wire, api);
  expect_copied(bytes(wire), w_info.member_list(), sizeof wire, bytes(api), a_info.member_list());
  if constexpr (requires { wire.UserRequestID; }) {
    EXPECT_EQ(wire.UserRequestID, 0);
  }
}

template <class Part, class Whole>
void check_merge() {
  const auto& p_info = FieldMeta<Part>::info;
  const StructInfo& w_info = StructMeta<Whole>::info;
  SCOPED_TRACE(p_info.name);
  Whole whole, before;
  std::memset(&whole, 0x11, sizeof whole);
  before = whole;
  Part part;
  fill_pattern(part, 5);
  merge(whole, part);
  // Exactly the part's members change; texts cut to width - 1.
  std::vector<bool> touched(sizeof whole, false);
  for (const MemberInfo& pm : p_info.member_list()) {
    const MemberInfo* wm = member_named(w_info.member_list(), pm.name);
    ASSERT_NE(wm, nullptr) << pm.name;
    for (std::uint32_t i = 0; i < wm->size; ++i) touched[wm->offset + i] = true;
    if (pm.kind == Kind::Text) {
      EXPECT_EQ(std::memcmp(bytes(whole) + wm->offset, bytes(part) + pm.offset, pm.size - 1), 0) << pm.name;
      EXPECT_EQ(bytes(whole)[wm->offset + wm->size - 1], 0) << pm.name;
    } else {
      EXPECT_EQ(std::memcmp(bytes(whole) + wm->offset, bytes(part) + pm.offset, pm.size), 0) << pm.name;
    }
  }
  for (std::size_t i = 0; i < sizeof whole; ++i)
    if (!touched[i]) {
      EXPECT_EQ(bytes(whole)[i], bytes(before)[i]) << "byte " << i;
    }
}

TEST(Lev1Copy, EveryRecordToAndFromItsWireFieldWithBoundedTexts) {
  int pairs = 0;
#define VELO_TEST_PAIR(F, Id, Size, A) \
  check_pair<wire::F, A>();            \
  ++pairs;
#define VELO_TEST_SKIP(...)
  VELO_LEV1_FIELDS(VELO_TEST_PAIR, VELO_TEST_PAIR, VELO_TEST_SKIP, VELO_TEST_SKIP)
  EXPECT_EQ(pairs, 20);
}

TEST(Lev1Copy, EveryPartMergesExactlyItsMembers) {
  int parts = 0;
#define VELO_TEST_MERGE(F, Id, Size, Full) \
  check_merge<wire::F, Full>();            \
  ++parts;
  VELO_LEV1_FIELDS(VELO_TEST_SKIP, VELO_TEST_SKIP, VELO_TEST_MERGE, VELO_TEST_SKIP)
  EXPECT_EQ(parts, 45);
#undef VELO_TEST_MERGE
#undef VELO_TEST_PAIR
#undef VELO_TEST_SKIP
}

TEST(Lev1Copy, ThirtyOneByteCodeArrivesAsThirtyCharacters) {
  wire::ZephMarketDataField w{};
  std::memset(w.SecurityID, '6', sizeof w.SecurityID);  // no NUL in 31 bytes
  w.ExchangeID = '1';
  w.Volume = 5000000000LL;
  w.LastPrice = 10.5;
  CVeloZephMarketDataField a;
  to_api(a, w);
  EXPECT_EQ(std::string(a.SecurityID), std::string(30, '6'));
  EXPECT_EQ(a.ExchangeID, '1');
  EXPECT_EQ(a.Volume, 5000000000LL);
  EXPECT_EQ(a.LastPrice, 10.5);

  wire::ZephReqUserLoginField login;
  CVeloZephReqUserLoginField req{};
  std::strcpy(req.LogInAccount, "acct01");
  req.LogInAccountType = '1';
  to_wire(login, req);
  login.UserRequestID = 7;
  EXPECT_STREQ(login.LogInAccount, "acct01");
  EXPECT_EQ(login.LogInAccountType, '1');
  CVeloZephReqUserLoginField back;
  to_api(back, login);
  EXPECT_EQ(std::memcmp(&back, &req, sizeof req), 0);  // the request id is not a record member
}

}  // namespace
