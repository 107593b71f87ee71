#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "datastruct/map.h"

namespace VeloBase {
namespace {

TEST(MapBuckets, CountFromHint) {
  const struct {
    unsigned hint;
    uint32_t count;
  } cases[] = {{0, 53},          {53, 53},         {54, 97},         {100, 193},
               {12289, 12289},   {12290, 24593},   {3221225473u, 3221225473u},
               {4294967291u, 4294967291u}, {4294967292u, 4294967292u}, {4294967295u, 4294967295u}};
  for (const auto& c : cases) EXPECT_EQ(Map::bucket_count_for(c.hint), c.count) << c.hint;

  Map small(VT_INT32, 54, 4, 0, 0, nullptr);
  EXPECT_EQ(small.bucket_count(), 97u);
}

// A text key padded to the 21 bytes the map copies.
struct Text21 {
  char bytes[21] = {};
  explicit Text21(const char* text) { std::strncpy(bytes, text, sizeof bytes - 1); }
};

TEST(MapHash, ByteHashOfTexts) {
  const MapHash hash = Map::builtin_hash(VT_STRING);
  const struct {
    const char* text;
    uint32_t hash;
  } cases[] = {{"", 0},
               {"a", 0x0001E6C0u},
               {"abc", 0xF547AD32u},
               {"abd", 0xD53B2AD8u},
               {"000001", 0xCE43B51Au},
               {"\xB2\xE2", 0x005F13DBu}};  // bytes above 0x7F are sign-extended
  for (const auto& c : cases) EXPECT_EQ(hash(c.text), c.hash) << c.text;

  Map map(VT_STRING, 53, 21, 0, 0, nullptr);
  EXPECT_EQ(map.bucket_of(Text21("abc").bytes), 9u);
  EXPECT_EQ(map.bucket_of(Text21("abd").bytes), 19u);
  Map large(VT_STRING, 12289, 21, 0, 0, nullptr);
  EXPECT_EQ(large.bucket_of(Text21("000001").bytes), 10526u);
}

TEST(MapHash, ScalarAndDoubleHashes) {
  const uint8_t u8 = 0;
  const uint16_t u16 = 1;
  const int32_t minus_one = -1, two = 2;
  const int64_t minus_one_64 = -1, big = int64_t{1} << 40;
  const int8_t minus_one_8 = -1;
  const double one_and_half = 1.5;
  const float one_and_half_f = 1.5f;
  EXPECT_EQ(Map::builtin_hash(VT_UINT8)(&u8), 0x10001u);
  EXPECT_EQ(Map::builtin_hash(VT_UINT16)(&u16), 0x10200u);
  EXPECT_EQ(Map::builtin_hash(VT_INT32)(&minus_one), 1u);
  EXPECT_EQ(Map::builtin_hash(VT_UINT32)(&minus_one), 1u);
  EXPECT_EQ(Map::builtin_hash(VT_INT32)(&two), 0x10405u);
  EXPECT_EQ(Map::builtin_hash(VT_INT64)(&minus_one_64), 1u);
  EXPECT_EQ(Map::builtin_hash(VT_INT64)(&big), 0x10001u);
  // Sign extension of 8-bit codes: -1 widens to 0xFFFFFFFF as for VT_INT32.
  EXPECT_EQ(Map::builtin_hash(VT_INT8)(&minus_one_8), 1u);
  EXPECT_EQ(Map::builtin_hash(VT_CHAR)(&minus_one_8), 1u);
  EXPECT_EQ(Map::builtin_hash(VT_DOUBLE)(&one_and_half), 0x0803F7C2u);
  EXPECT_EQ(Map::builtin_hash(VT_FLOAT)(&one_and_half_f), 0x0803F7C2u);  // hashed as the double
  EXPECT_EQ(Map::builtin_hash(0), nullptr);
  EXPECT_EQ(Map::builtin_hash(13), nullptr);
}

TEST(MapCompare, BuiltinOrders) {
  // Unsigned 32- and 64-bit codes order their keys as signed numbers.
  const uint32_t big32 = 0x80000000u, small32 = 1;
  EXPECT_EQ(Map::builtin_compare(VT_UINT32)(&big32, &small32), -1);
  const uint8_t big8 = 200, small8 = 1;
  EXPECT_EQ(Map::builtin_compare(VT_UINT8)(&big8, &small8), 1);
  const char low = static_cast<char>(0x80), high = 1;
  EXPECT_EQ(Map::builtin_compare(VT_CHAR)(&low, &high), -1);
  const double nan = std::numeric_limits<double>::quiet_NaN(), one = 1.0;
  EXPECT_EQ(Map::builtin_compare(VT_DOUBLE)(&nan, &one), 0);  // unordered compares equal
  EXPECT_EQ(Map::builtin_compare(VT_STRING)("abc", "abd"), -1);
  EXPECT_EQ(Map::builtin_compare(VT_STRING)("\xB2", "a"), 1);  // byte-wise unsigned
  EXPECT_EQ(Map::builtin_compare(VT_STRING)("abc", "abc"), 0);
}

TEST(MapInsert, ReturnsPreviousValueAndZeroStoresKeyAddress) {
  Map map(VT_STRING, 53, 21, 0, 0, nullptr);
  int first = 1, second = 7;
  Text21 abc("abc"), abd("abd");
  EXPECT_EQ(map.insert(abc.bytes, &first), nullptr);
  EXPECT_EQ(map.insert(abc.bytes, &second), &first);
  EXPECT_EQ(map.find(abc.bytes), &second);
  EXPECT_EQ(map.find(abd.bytes), nullptr);  // abc and abd are different keys

  // Value 0: the map stores the address of its own key copy (a set entry).
  EXPECT_EQ(map.insert(abd.bytes, nullptr), nullptr);
  auto* stored = static_cast<const char*>(map.find(abd.bytes));
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored, abd.bytes);
  EXPECT_STREQ(stored, "abd");
  // The key was copied: changing the caller's buffer does not change the entry.
  std::strcpy(abd.bytes, "zzz");
  EXPECT_EQ(map.find(Text21("abd").bytes), stored);
  EXPECT_EQ(map.insert(Text21("abd").bytes, nullptr), stored);  // again 0: value becomes the key address
  EXPECT_EQ(map.find(Text21("abd").bytes), stored);
}

TEST(MapInsert, TextKeyFillingItsSizeStaysTerminated) {
  Map map(VT_STRING, 53, 4, 0, 0, nullptr);
  map.insert("wxyz", nullptr);  // four characters fill the 4-byte key copy
  auto* stored = static_cast<const char*>(map.find("wxyz"));
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored, "wxyz");
  EXPECT_EQ(map.find("wxy"), nullptr);
}

// The channel keys its flows by the flow id itself, hashed by identity and
// compared on the low 16 bits, with key size 0.
uint32_t identity_hash(const void* key) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)); }
int low16_compare(const void* stored, const void* key) {
  const auto a = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(stored));
  const auto b = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(key));
  return a < b ? -1 : (a > b ? 1 : 0);
}

TEST(MapInsert, CallerPairWithOpaqueKeys) {
  Map map(identity_hash, low16_compare, 53, 0, 0, 0, nullptr);
  EXPECT_EQ(map.bucket_count(), 53u);
  auto key = [](uintptr_t id) { return reinterpret_cast<const void*>(id); };
  int a = 0, b = 0;
  EXPECT_EQ(map.insert(key(1), &a), nullptr);
  EXPECT_EQ(map.insert(key(54), &b), nullptr);  // same bucket as 1, chained
  EXPECT_EQ(map.find(key(1)), &a);
  EXPECT_EQ(map.find(key(54)), &b);
  EXPECT_EQ(map.find(key(2)), nullptr);
  EXPECT_EQ(map.insert(key(3), nullptr), nullptr);
  EXPECT_EQ(map.find(key(3)), key(3));  // value 0 stores the key argument itself
}

TEST(MapInsert, ManyKeysAcrossNodeBlocks) {
  Map map(VT_INT32, 97, 4, 16, 2, nullptr);  // small node blocks: many blocks
  std::vector<int> values(5000);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(map.insert(&i, &values[i]), nullptr);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(map.find(&i), &values[i]) << i;
  const int absent = 5000;
  EXPECT_EQ(map.find(&absent), nullptr);
}

// Every key in one bucket, so removal is seen at the head, inside and at the tail of a chain.
uint32_t one_bucket(const void*) { return 7; }
int int_compare(const void* stored, const void* key) {
  const int a = *static_cast<const int*>(stored), b = *static_cast<const int*>(key);
  return a < b ? -1 : (a > b ? 1 : 0);
}

TEST(MapRemove, UnlinksAtEveryPlaceOfAChainAndReturnsTheValueOnce) {
  // Inserted 0..4, the chain runs 4 3 2 1 0 (new keys go to the head).
  const struct {
    std::vector<int> removed;  // in this order
  } cases[] = {{{4}}, {{2}}, {{0}}, {{4, 0, 2}}, {{0, 1, 2, 3, 4}}};
  for (const auto& c : cases) {
    Map map(one_bucket, int_compare, 53, 4, 0, 0, nullptr);
    int values[5];
    for (int k = 0; k < 5; ++k) map.insert(&k, &values[k]);
    for (int k : c.removed) {
      EXPECT_EQ(map.remove(&k), &values[k]) << k;
      EXPECT_EQ(map.remove(&k), nullptr) << k << " removed twice";
    }
    for (int k = 0; k < 5; ++k) {
      const bool gone = std::find(c.removed.begin(), c.removed.end(), k) != c.removed.end();
      EXPECT_EQ(map.find(&k), gone ? nullptr : &values[k]) << k;
    }
    const int absent = 9;
    EXPECT_EQ(map.remove(&absent), nullptr);
  }
}

// The nodes of a walk over the whole map, in walk order.
std::vector<MapNode*> walk(Map& map) {
  std::vector<MapNode*> nodes;
  Map::Iterator it(&map, nullptr, true);
  while (!it.at_end()) nodes.push_back(static_cast<MapNode*>(it.next()));
  EXPECT_EQ(it.next(), nullptr);
  return nodes;
}

TEST(MapRemove, RemovedNodesStayUnusedUntilClearRewindsTheBlocks) {
  Map map(VT_STRING, 53, 64, 4, 1, nullptr);  // 4 nodes per block
  map.insert("1_600000", nullptr);
  MapNode* first = walk(map).at(0);
  map.remove("1_600000");
  std::vector<MapNode*> later;
  for (int i = 0; i < 9; ++i) {
    const std::string key = "2_" + std::to_string(i);
    map.insert(key.c_str(), nullptr);
    map.remove(key.c_str());
  }
  map.insert("1_600001", nullptr);
  EXPECT_NE(walk(map).at(0), first);  // removed nodes are not reused
  EXPECT_EQ(walk(map).size(), 1u);

  map.clear();
  EXPECT_TRUE(walk(map).empty());
  EXPECT_EQ(map.find("1_600001"), nullptr);
  // The next insert takes the first node of the first block, and a shorter key in
  // memory that held a longer one is still its own text.
  map.insert("3_6", nullptr);
  ASSERT_EQ(walk(map).size(), 1u);
  EXPECT_EQ(walk(map)[0], first);
  EXPECT_STREQ(static_cast<const char*>(first->key), "3_6");
  EXPECT_NE(map.find("3_6"), nullptr);
  EXPECT_EQ(map.find("1_600000"), nullptr);
  // Inserting across several blocks again works after the rewind.
  for (int i = 0; i < 20; ++i) map.insert(("4_" + std::to_string(i)).c_str(), nullptr);
  EXPECT_EQ(walk(map).size(), 21u);
}

TEST(MapIterator, WalksBucketsInOrderAndEachChainFromItsHead) {
  Map empty(VT_STRING, 53, 64, 0, 0, nullptr);
  Map::Iterator none(&empty, nullptr, true);
  EXPECT_TRUE(none.at_end());
  EXPECT_EQ(none.next(), nullptr);

  Map map(VT_STRING, 53, 64, 8, 1, nullptr);  // 53 buckets: 300 keys share chains
  std::vector<std::string> keys;
  std::vector<int> values(300);
  for (int i = 0; i < 300; ++i) {
    keys.push_back("1_" + std::to_string(600000 + i));
    map.insert(keys.back().c_str(), &values[i]);
  }
  // Expected: bucket by bucket; within a bucket the newest insert first.
  std::vector<std::string> expected;
  for (uint32_t b = 0; b < map.bucket_count(); ++b)
    for (int i = 299; i >= 0; --i)
      if (map.bucket_of(keys[i].c_str()) == b) expected.push_back(keys[i]);
  std::vector<std::string> seen;
  for (MapNode* node : walk(map)) seen.emplace_back(static_cast<const char*>(node->key));
  EXPECT_EQ(seen, expected);

  // Values instead of nodes; reset starts again.
  Map::Iterator values_walk(&map, nullptr, false);
  int count = 0;
  while (values_walk.next() != nullptr) ++count;
  EXPECT_EQ(count, 300);
  values_walk.reset();
  EXPECT_FALSE(values_walk.at_end());
  EXPECT_EQ(values_walk.next(), map.find(expected[0].c_str()));

  // Key mode: only the entries of that key, even in a shared chain.
  Map::Iterator one(&map, keys[17].c_str(), false);
  EXPECT_EQ(one.next(), &values[17]);
  EXPECT_EQ(one.next(), nullptr);
  EXPECT_TRUE(one.at_end());
  Map::Iterator absent(&map, "9_000000", true);
  EXPECT_EQ(absent.next(), nullptr);
}

TEST(MapDeathTest, ConstructionArgumentsAreChecked) {
  EXPECT_DEATH(Map(static_cast<ValueType>(13), 53, 4, 0, 0, nullptr), "Assertion failed: false, file .*map");
  EXPECT_DEATH(Map(VT_INT32, 53, 0, 0, 0, nullptr), "Assertion failed: key_size > 0, file .*map");
}

}  // namespace
}  // namespace VeloBase
