#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "datastruct/itemlist.h"
#include "memmanage/blocklist.h"
#include "memmanage/memallocator.h"

namespace VeloBase {
namespace {

bool all_zero(const char* data, uint32_t size) {
  return std::all_of(data, data + size, [](char c) { return c == 0; });
}

TEST(BlockList, BumpsAndGrows) {
  BlockList list(100, 64, nullptr);
  list.start();
  ASSERT_NE(list.head(), nullptr);
  EXPECT_EQ(list.head()->size, 100u);
  char* a = list.allocate(40);
  char* b = list.allocate(60);
  EXPECT_EQ(b, a + 40);  // exactly fills the first block
  EXPECT_TRUE(all_zero(a, 100));
  char* c = list.allocate(10);  // a later block of the minimum size
  EXPECT_EQ(list.tail()->size, 64u);
  EXPECT_EQ(c, list.tail()->data);
  list.allocate(200);  // larger than the later size: a block of exactly its size
  EXPECT_EQ(list.tail()->size, 200u);
  EXPECT_EQ(list.tail()->used, 200u);
  EXPECT_EQ(list.current(), list.tail());
}

TEST(BlockList, RecyclesALeftHeadBlock) {
  BlockList list(32, 32, nullptr, true);
  list.start();
  BlockList::Block* first = list.head();
  list.allocate(32);
  list.allocate(32);  // second block becomes current
  first->left = true;
  char* piece = list.allocate(8);  // the left head moves behind the tail
  EXPECT_EQ(list.tail(), first);
  EXPECT_NE(list.head(), first);
  EXPECT_FALSE(first->left);
  EXPECT_EQ(piece, first->data);  // the current block was full: the recycled one serves
}

TEST(BlockList, TakesBlocksFromAnAllocator) {
  MemAllocator allocator(1024);
  {
    BlockList list(100, 100, &allocator);
    list.start();
    EXPECT_EQ(list.head()->data, reinterpret_cast<char*>(list.head()) + sizeof(BlockList::Block));
    list.allocate(100);
    list.allocate(50);
    EXPECT_EQ(list.tail()->size, 100u);
  }  // the allocator owns the blocks: the list frees nothing
  EXPECT_EQ(allocator.total_size(), 1024);
}

TEST(MemAllocator, CarvesAndStartsSegments) {
  MemAllocator allocator(256);
  EXPECT_EQ(allocator.total_size(), 256);
  char* a = allocator.allocate(100);
  char* b = allocator.allocate(100);
  EXPECT_EQ(b, a + 112);  // pieces keep a 16-byte alignment
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % MemAllocator::kAlignment, 0u);
  EXPECT_EQ(allocator.retired_size(), 0);
  char* c = allocator.allocate(100);  // does not fit: a new segment of the minimum size
  EXPECT_EQ(allocator.newest_segment()->data, c);
  EXPECT_EQ(allocator.newest_segment()->size, 256u);
  EXPECT_EQ(allocator.retired_size(), 256);
  char* d = allocator.allocate(1000);  // larger than the minimum: a segment of its own size
  EXPECT_EQ(allocator.newest_segment()->data, d);
  EXPECT_EQ(allocator.newest_segment()->size, 1008u);
  EXPECT_EQ(allocator.total_size(), 256 + 256 + 1008);
  EXPECT_EQ(allocator.retired_size(), 512);
  EXPECT_TRUE(all_zero(d, 1000));
}

TEST(MemAllocator, ConcurrentPiecesNeverOverlap) {
  MemAllocator allocator(4096);
  constexpr int kThreads = 8, kPieces = 2000;
  std::vector<std::vector<char*>> pieces(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPieces; ++i) {
        const uint32_t size = 1 + static_cast<uint32_t>((t * 7 + i) % 300);
        char* piece = allocator.allocate(size);
        std::fill(piece, piece + size, static_cast<char>(t + 1));
        pieces[t].push_back(piece);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPieces; ++i) {
      const uint32_t size = 1 + static_cast<uint32_t>((t * 7 + i) % 300);
      const char* piece = pieces[t][i];
      ASSERT_TRUE(std::all_of(piece, piece + size, [&](char c) { return c == t + 1; })) << t << " " << i;
    }
  }
}

TEST(MemAllocatorDeathTest, AllocatingWithoutASegmentStops) {
  // A fresh process for the child: a fork of this one can leave the sanitizer's
  // runtime locked for the threads of the tests that follow.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MemAllocator allocator(0);
        allocator.allocate(8);
      },
      "segment != NULL");
}

TEST(ItemList, PushBackLinksBothWays) {
  ItemList list;
  int a = 0, b = 0, c = 0;
  ItemNode* first = list.push_back(&a);
  EXPECT_EQ(list.head(), first);
  EXPECT_EQ(list.tail(), first);
  EXPECT_EQ(first->prev, nullptr);
  EXPECT_EQ(first->next, nullptr);
  ItemNode* second = list.push_back(&b);
  EXPECT_EQ(first->next, second);
  EXPECT_EQ(second->prev, first);
  EXPECT_EQ(list.tail(), second);
  list.push_back(&c);
  EXPECT_EQ(list.count(), 3);
  std::vector<void*> items;
  for (ItemNode* node = list.head(); node != nullptr; node = node->next) items.push_back(node->item);
  EXPECT_EQ(items, (std::vector<void*>{&a, &b, &c}));
}  // the destructor frees the nodes (checked by the sanitizer build)

}  // namespace
}  // namespace VeloBase
