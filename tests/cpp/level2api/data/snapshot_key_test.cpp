// The key of stored snapshots: hash and comparison of ExchangeID and SecurityID, and the map
// of snapshots they serve (the map itself, key size 0 included, has tests of its own).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "datastruct/map.h"
#include "level2api/lev2_bits.h"
#include "level2api/security_key.h"
#include "level2api/lev2_wire_fields.h"

namespace {

using namespace VELOLEV2API;
using Whole = wire::ZephLev2WholeMarketDataField;

// The zeroed record keeps equal keys equal byte for byte. At most one byte less than the array is
// copied, so a code that is too long is cut and a closing NUL remains.
Whole record(char exchange, const char* code) {
  Whole w{};
  w.ExchangeID = exchange;
  std::memcpy(w.SecurityID, code, std::min(std::strlen(code), sizeof w.SecurityID - 1));
  return w;
}

// The fourth case has a code but a NUL exchange, and its hash is 0 just as for the empty code. The
// hash cannot tell those two keys apart, so the comparison has to.
TEST(Lev2SnapshotKey, HashOfExchangeAndCode) {
  const struct {
    char exchange;
    const char* code;
    std::uint32_t hash;
  } cases[] = {{'1', "600000", 0x0C0ED159u}, {'1', "", 0x00016B60u}, {'\0', "", 0u}, {'\0', "600000", 0u}};
  for (const auto& c : cases) {
    const Whole w = record(c.exchange, c.code);
    EXPECT_EQ(hashSecurityKey(&w), c.hash) << c.exchange << c.code;
  }
}

// The results are checked as exactly -1, 0 or 1, not just by sign. The exchange decides first: '2'
// with 000001 comes after '1' with 600000. The shorter 60000 comes first because its NUL meets a
// '0', and 0xB0 counts as 176, above 'A' at 65.
TEST(Lev2SnapshotKey, ComparisonOrdersExchangeSignedThenCodeUnsigned) {
  const struct {
    char ea;
    const char* ca;
    char eb;
    const char* cb;
    int result;
  } cases[] = {
      {'1', "600000", '1', "600000", 0},   {'1', "600000", '2', "600000", -1},
      {'2', "000001", '1', "600000", 1},   {'\x80', "1", '1', "1", -1},   // -128 orders first
      {'1', "60000", '1', "600000", -1},   {'1', "\xB0", '1', "A", 1},    // bytes compare unsigned
  };
  for (const auto& c : cases) {
    const Whole a = record(c.ea, c.ca), b = record(c.eb, c.cb);
    EXPECT_EQ(compareSecurityKey(&a, &b), c.result) << c.ca << " / " << c.cb;
  }
}

TEST(Lev2SnapshotKey, ACodeFillingItsArrayIsReadNoFurther) {
  // 31 code bytes without a NUL: what follows (the time stamp) is no part of the key.
  Whole a = record('1', ""), b = record('1', "");
  std::memset(a.SecurityID, '7', sizeof a.SecurityID);
  std::memset(b.SecurityID, '7', sizeof b.SecurityID);
  // The stamps differ so that a hash or comparison running on past the full array would tell the
  // two records apart.
  a.DataTimeStamp = 93000000;
  b.DataTimeStamp = 93000003;
  EXPECT_EQ(compareSecurityKey(&a, &b), 0);
  EXPECT_EQ(hashSecurityKey(&a), hashSecurityKey(&b));
}

TEST(Lev2SnapshotKey, SnapshotMapFindsRecordsByTheirKeyAlone) {
  // The map is asked for 40960 and reports 49157 buckets, so the requested number is not used as
  // it stands.
  VeloBase::Map snapshots(hashSecurityKey, compareSecurityKey, 40960, sizeof(Whole), 0, 0, nullptr);
  EXPECT_EQ(snapshots.bucket_count(), 49157u);
  // The lookups are compared by address, so this vector must not grow once pointers to its
  // elements are in the map.
  std::vector<int> values = {1, 2, 3};
  Whole sse = record('1', "600000"), szse = record('2', "600000"), other = record('1', "600001");
  snapshots.insert(&sse, &values[0]);
  snapshots.insert(&szse, &values[1]);
  snapshots.insert(&other, &values[2]);
  // The probe is a separate object from the inserted record, so it can match only by content.
  Whole probe = record('1', "600000");
  probe.LastPrice = 9.5;  // members outside the key do not matter
  probe.NumBidOrder = 3;
  EXPECT_EQ(snapshots.find(&probe), &values[0]);
  probe.ExchangeID = '2';
  EXPECT_EQ(snapshots.find(&probe), &values[1]);
  probe.ExchangeID = '3';
  EXPECT_EQ(snapshots.find(&probe), nullptr);
}

}  // namespace

namespace {

// Setting 0x80000005 and clearing 0x4 leaves 0x80000001; the top bit is included to show that all
// 32 bits are usable.
TEST(Lev2Bits, ThirtyTwoBitFlagWords) {
  std::uint32_t flags = 0;
  VELOLEV2API::set_bits(0x80000005u, &flags);
  EXPECT_EQ(flags, 0x80000005u);
  VELOLEV2API::clear_bits(0x4u, &flags);
  EXPECT_EQ(flags, 0x80000001u);
  // A null word must be accepted by both calls; returning at all is the whole check here.
  VELOLEV2API::set_bits(0x2u, nullptr);
  VELOLEV2API::clear_bits(0x2u, nullptr);
  EXPECT_FALSE(VELOLEV2API::test_bits(0x5u, 0x2u));
  EXPECT_TRUE(VELOLEV2API::test_bits(0x5u, 0x4u));
  EXPECT_TRUE(VELOLEV2API::test_bits(flags, 0x80000000u));
}

}  // namespace
