#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "datastruct/vector.h"
#include "memmanage/memallocator.h"

namespace VeloBase {
namespace {

struct Element {
  char bytes[32];
};

TEST(Vector, ElementBlocksAndIndexBlocks) {
  Vector vector(sizeof(Element), 0, 0, nullptr);  // 1024 elements per block
  EXPECT_EQ(vector.node_per_block(), 1024);
  char* first = vector.locate(0);
  EXPECT_EQ(vector.locate(1023), first);  // element 1023 is in the first element block
  char* second = vector.locate(1024);
  EXPECT_NE(second, first);               // element 1024 starts the second
  EXPECT_EQ(vector.locate(2047), second);
  // One index block addresses 1024 x 1024 elements; the next one is chained then.
  vector.locate(1048575);
  EXPECT_EQ(vector.index_block_count(), 1);
  vector.locate(1048576);
  EXPECT_EQ(vector.index_block_count(), 2);
  vector.locate(3 * 1048576);
  EXPECT_EQ(vector.index_block_count(), 4);
}

TEST(Vector, SetPastTheEndOfAPointerVectorStoresNulls) {
  Vector vector(0, 0, 0, nullptr);
  int target = 0;
  vector.set(5, reinterpret_cast<const char*>(&target));
  EXPECT_EQ(vector.count(), 6);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(vector.get(i), nullptr) << i;
  EXPECT_EQ(vector.get(5), reinterpret_cast<char*>(&target));  // the pointer itself, not a copy
  EXPECT_EQ(vector.get(6), nullptr);
  EXPECT_EQ(vector.get(-1), nullptr);
  vector.set(2, reinterpret_cast<const char*>(&vector));  // overwrite inside the range
  EXPECT_EQ(vector.get(2), reinterpret_cast<char*>(&vector));
  EXPECT_EQ(vector.count(), 6);
}

TEST(Vector, ObjectVectorCopiesAndKeepsAddresses) {
  Vector vector(sizeof(Element), 4, 0, nullptr);  // small blocks: many of them
  vector.set(2, nullptr);  // a null value still extends the count, element stays zero
  EXPECT_EQ(vector.count(), 3);
  const char zero[sizeof(Element)] = {};
  EXPECT_EQ(std::memcmp(vector.get(2), zero, sizeof zero), 0);

  Element value{};
  std::strcpy(value.bytes, "tcp://127.0.0.1:6666");
  // Appending by put at the count, then raising the count.
  vector.put(vector.count(), value.bytes);
  vector.set_count(vector.count() + 1);
  ASSERT_NE(vector.get(3), nullptr);
  EXPECT_NE(vector.get(3), value.bytes);
  EXPECT_STREQ(vector.get(3), "tcp://127.0.0.1:6666");
  EXPECT_EQ(vector.get(4), nullptr);

  char* address = vector.get(3);
  for (int i = 4; i < 200; ++i) {
    value.bytes[0] = static_cast<char>('A' + i % 26);
    vector.set(i, value.bytes);
  }
  EXPECT_EQ(vector.count(), 200);
  EXPECT_EQ(vector.get(3), address);  // elements never move
  EXPECT_EQ(vector.get(199)[0], 'A' + 199 % 26);
}

TEST(Vector, WithAllocator) {
  MemAllocator allocator(4096);
  Vector vector(sizeof(Element), 8, 2, &allocator);
  Element value{};
  for (int i = 0; i < 100; ++i) {
    value.bytes[0] = static_cast<char>(i);
    vector.set(i, value.bytes);
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(vector.get(i)[0], static_cast<char>(i));
}

TEST(VectorDeathTest, ArgumentsAreChecked) {
  EXPECT_DEATH(Vector(-1, 0, 0, nullptr), "obj_size >= 0");
  EXPECT_DEATH(Vector(8, -1, 0, nullptr), "node_per_block >= 0");
  EXPECT_DEATH(Vector(8, 0, -1, nullptr), "init_block >= 0");
  EXPECT_DEATH(
      {
        Vector vector(8, 0, 0, nullptr);
        vector.set(-1, nullptr);
      },
      "index >= 0");
}

}  // namespace
}  // namespace VeloBase
