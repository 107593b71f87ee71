#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "flow/cachedflow.h"
#include "flow_test_util.h"
#include "memmanage/memallocator.h"

namespace VeloBase {
namespace {

using flowtest::CountingInform;
using flowtest::is_record;
using flowtest::write_record;
using Record = CachedFlow::Iterator::Record;

TEST(CachedFlow, NumberingFromTheStartAndAfterReset) {
  CachedFlow flow({.first_segment_size = 4096, .later_segment_size = 4096, .name = "numbering"});
  EXPECT_STREQ(flow.name(), "numbering");
  EXPECT_EQ(flow.count(), 0);
  EXPECT_EQ(write_record(flow, 0), 0);
  EXPECT_EQ(flow.count(), 1);
  EXPECT_EQ(write_record(flow, 1), 1);

  flow.reset(100);
  EXPECT_EQ(flow.count(), 100);
  EXPECT_EQ(flow.segment_count(), 1);
  EXPECT_EQ(write_record(flow, 100), 100);
  EXPECT_EQ(flow.count(), 101);
  CachedFlow::Iterator reader(&flow, nullptr, nullptr);
  EXPECT_EQ(reader.sequence(), 100);
  EXPECT_TRUE(is_record(reader.next(), 100));
  EXPECT_EQ(reader.next(), nullptr);
}

TEST(CachedFlow, SeekOnEmptyAndFullFlows) {
  CachedFlow flow({.first_segment_size = 4096, .later_segment_size = 4096, .start = 10});
  CachedFlow::Iterator reader(&flow, nullptr, nullptr);
  EXPECT_TRUE(reader.seek(10));  // the start of an empty flow
  EXPECT_EQ(reader.next(), nullptr);
  EXPECT_TRUE(reader.at_end());
  EXPECT_FALSE(reader.seek(11));
  EXPECT_FALSE(reader.seek(9));

  for (int i = 10; i < 13; ++i) write_record(flow, i);
  EXPECT_TRUE(reader.seek(13));  // after the last record
  EXPECT_EQ(reader.sequence(), 13);
  EXPECT_EQ(reader.next(), nullptr);
  write_record(flow, 13);
  EXPECT_TRUE(is_record(reader.next(), 13));

  EXPECT_TRUE(reader.seek(11));
  EXPECT_TRUE(is_record(reader.next(), 11));
  EXPECT_FALSE(reader.seek(15));  // refused: nothing changes
  EXPECT_TRUE(is_record(reader.next(), 12));
}

// Small segments: records spread over many of them; every position is found.
TEST(CachedFlow, SeekAcrossSegments) {
  CachedFlow flow({.first_segment_size = 700, .later_segment_size = 500});
  constexpr int kRecords = 400;
  for (int i = 0; i < kRecords; ++i) write_record(flow, i);
  EXPECT_GT(flow.segment_count(), 50);
  CachedFlow::Iterator reader(&flow, nullptr, nullptr);
  for (int i = 0; i <= kRecords; i += 7) {
    ASSERT_TRUE(reader.seek(i)) << i;
    for (int j = i; j < std::min(i + 10, kRecords); ++j) ASSERT_TRUE(is_record(reader.next(), j)) << i << " " << j;
  }
  ASSERT_TRUE(reader.seek(kRecords));
  EXPECT_EQ(reader.next(), nullptr);
}

TEST(CachedFlow, RecordsGoToSiblingOrNewSegments) {
  CachedFlow flow({.first_segment_size = 100, .later_segment_size = 200});
  const Segment* head = flow.head_segment();
  char* a = flow.reserve(60);
  flow.append(60);  // 60 bytes + 2 length bytes
  char* b = flow.reserve(40);  // 60 + 40 + 4 > 100: a new segment of the later size
  EXPECT_EQ(head->count.load(), 1);
  EXPECT_NE(b, a + 60);
  EXPECT_EQ(flow.current_segment()->size, 200u);
  EXPECT_EQ(flow.current_segment()->first_index.load(), 1);
  flow.append(40);
  flow.reserve(1000);  // larger than later size - 2: exactly its length + 2
  EXPECT_EQ(flow.current_segment()->size, 1002u);
  flow.append(1000);
  EXPECT_EQ(flow.segment_count(), 3);

  // One reservation committed as two records.
  char* room = flow.reserve(300);
  std::memset(room, 'x', 300);
  EXPECT_EQ(flow.append(100), 3);
  EXPECT_EQ(flow.append(150), 4);
  CachedFlow::Iterator reader(&flow, nullptr, nullptr);
  ASSERT_TRUE(reader.seek(3));
  const Record* r3 = reader.next();
  ASSERT_NE(r3, nullptr);
  EXPECT_EQ(r3->data, room);
  EXPECT_EQ(r3->length, 100);
  const Record* r4 = reader.next();
  EXPECT_EQ(r4->data, room + 100);
  EXPECT_EQ(r4->length, 150);
}

// After a reset the segments are reused in chain order; a record too large
// for one leaves it empty, even in the middle of the chain. Readers and seeks
// pass over empty segments.
TEST(CachedFlow, EmptySegmentsAreSkipped) {
  CachedFlow flow({.first_segment_size = 200, .later_segment_size = 64});
  flow.reserve(100);
  flow.append(100);  // head (200 bytes)
  flow.reserve(100);
  flow.append(100);  // a segment of 102 bytes
  flow.reserve(10);
  flow.append(10);   // a segment of 64 bytes
  ASSERT_EQ(flow.segment_count(), 3);
  flow.reset(0);
  using flowtest::is_sized;
  using flowtest::write_sized;
  const uint16_t lengths[] = {150, 150, 20, 30, 5};  // the second skips the 102- and 64-byte segments
  for (int i = 0; i < 5; ++i) write_sized(flow, i, lengths[i]);
  ASSERT_EQ(flow.segment_count(), 5);  // head, two empty ones, 152 and 64 bytes
  const Segment* middle = flow.head_segment()->get_sibling();
  EXPECT_EQ(middle->count.load(), 0);
  EXPECT_EQ(middle->get_sibling()->count.load(), 0);

  CachedFlow::Iterator reader(&flow, nullptr, nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(is_sized(reader.next(), i, lengths[i])) << i;
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(reader.seek(i)) << i;
    if (i < 5) {
      ASSERT_TRUE(is_sized(reader.next(), i, lengths[i])) << i;
    }
  }
}

class RecordingListener : public FlowListener {
 public:
  void on_record(const int& index, char* data, const uint16_t& length) override {
    indexes.push_back(index);
    lengths.push_back(length);
    (void)data;
  }
  std::vector<int> indexes;
  std::vector<int> lengths;
};

TEST(CachedFlow, ListenersHearAppendsAndReads) {
  RecordingListener appended, read;
  CachedFlow flow({.first_segment_size = 4096, .later_segment_size = 4096, .listener = &appended, .start = 5});
  CachedFlow::Iterator reader(&flow, nullptr, &read);
  for (int i = 5; i < 8; ++i) write_record(flow, i);
  EXPECT_EQ(appended.indexes, (std::vector<int>{5, 6, 7}));
  while (reader.next() != nullptr) {
  }
  EXPECT_EQ(read.indexes, (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(read.lengths, appended.lengths);
  // Seeking after the last record reads that record again internally.
  EXPECT_TRUE(reader.seek(8));
  EXPECT_EQ(read.indexes.back(), 7);
  EXPECT_EQ(read.indexes.size(), 4u);
}

TEST(Producer, ConsumerSlotsAndLimit) {
  CachedFlow flow({.first_segment_size = 4096, .later_segment_size = 4096});
  Producer& producer = flow.producer();
  CountingInform informs[3];
  Consumer* c0 = producer.add_consumer(&informs[0]);
  Consumer* c1 = producer.add_consumer(&informs[1]);
  Consumer* c2 = producer.add_consumer(&informs[2]);
  EXPECT_EQ(c0->m_index, 0);
  EXPECT_EQ(c2->m_index, 2);
  write_record(flow, 0);
  write_record(flow, 1);
  for (auto& inform : informs) EXPECT_EQ(inform.wakes.load(), 2);  // every append wakes every reader

  producer.remove_consumer(c0);  // the last slot moves into the freed one
  EXPECT_EQ(producer.consumer_count(), 2);
  EXPECT_EQ(producer.consumer_at(0), c2);
  EXPECT_EQ(c2->m_index, 0);
  EXPECT_EQ(producer.consumer_at(1), c1);
  producer.remove_consumer(c1);  // the last slot itself
  EXPECT_EQ(producer.consumer_count(), 1);
  write_record(flow, 2);
  EXPECT_EQ(informs[0].wakes.load(), 2);
  EXPECT_EQ(informs[2].wakes.load(), 3);

  CountingInform more;
  std::vector<Consumer*> added;
  while (Consumer* c = producer.add_consumer(&more)) added.push_back(c);
  EXPECT_EQ(producer.consumer_count(), 128);  // the 129th registration was refused
  EXPECT_EQ(added.size(), 127u);
  // A reader whose registration is refused still reads, but is never woken.
  CachedFlow::Iterator unwoken(&flow, &more, nullptr);
  EXPECT_EQ(unwoken.consumer(), nullptr);
  EXPECT_TRUE(is_record(unwoken.next(), 0));
}  // the flow deletes the consumers still registered

TEST(Producer, IteratorRegistersAndRemovesItsConsumer) {
  CachedFlow flow({.first_segment_size = 4096, .later_segment_size = 4096});
  CountingInform inform;
  {
    CachedFlow::Iterator reader(&flow, &inform, nullptr);
    EXPECT_EQ(flow.producer().consumer_count(), 1);
    write_record(flow, 0);
    EXPECT_EQ(inform.wakes.load(), 1);
  }
  EXPECT_EQ(flow.producer().consumer_count(), 0);
  write_record(flow, 1);
  EXPECT_EQ(inform.wakes.load(), 1);
}

TEST(CachedFlow, GenerationsAreFollowedByReaders) {
  CachedFlow first({.first_segment_size = 4096, .later_segment_size = 4096, .name = "dialogue"});
  CountingInform inform;
  CachedFlow::Iterator drained(&first, &inform, nullptr);
  CachedFlow::Iterator behind(&first, nullptr, nullptr);
  write_record(first, 0);
  write_record(first, 1);
  ASSERT_TRUE(is_record(drained.next(), 0));
  ASSERT_TRUE(is_record(drained.next(), 1));

  auto* second =
      new CachedFlow(VeloBase::FlowOptions{.first_segment_size = 4096, .later_segment_size = 4096, .name = "dialogue"});
  first.chain_next(second);  // owned by the first generation from now on
  EXPECT_EQ(first.newest_generation(), second);
  write_record(*second, 1000);
  EXPECT_EQ(second->count(), 1);  // numbering restarts in every generation

  // The drained reader hops on its next call, registers there and reads record 0.
  const Record* record = drained.next();
  EXPECT_EQ(drained.flow(), second);
  EXPECT_EQ(first.producer().consumer_count(), 0);
  EXPECT_EQ(second->producer().consumer_count(), 1);
  EXPECT_TRUE(is_record(record, 1000));
  write_record(*second, 1001);
  EXPECT_EQ(inform.wakes.load(), 3);  // two appends in the first generation, one here

  // A reader still behind gets the old records first, one hop per call.
  EXPECT_TRUE(is_record(behind.next(), 0));
  EXPECT_TRUE(is_record(behind.next(), 1));
  EXPECT_EQ(behind.flow(), &first);
  EXPECT_FALSE(behind.at_end());  // hops and finds the second generation's records
  EXPECT_EQ(behind.flow(), second);
  EXPECT_TRUE(is_record(behind.next(), 1000));
  EXPECT_TRUE(is_record(behind.next(), 1001));
  EXPECT_TRUE(behind.at_end());
}

TEST(CachedFlow, ResetAsksReadersToSeekAgain) {
  CachedFlow flow({.first_segment_size = 4096, .later_segment_size = 4096});
  CachedFlow::Iterator reader(&flow, nullptr, nullptr);
  for (int i = 0; i < 5; ++i) write_record(flow, i);
  ASSERT_TRUE(is_record(reader.next(), 0));
  flow.reset(50);
  for (int i = 50; i < 60; ++i) write_record(flow, i);
  EXPECT_EQ(reader.next(), nullptr);  // its old position means nothing now
  EXPECT_TRUE(reader.at_end());
  ASSERT_TRUE(reader.seek(50));
  for (int i = 50; i < 60; ++i) ASSERT_TRUE(is_record(reader.next(), i));
}

TEST(CachedFlow, SegmentsFromAnAllocator) {
  MemAllocator allocator(1 << 16);
  CachedFlow flow({.first_segment_size = 1000, .later_segment_size = 1000, .allocator = &allocator});
  for (int i = 0; i < 200; ++i) write_record(flow, i);
  CachedFlow::Iterator reader(&flow, nullptr, nullptr);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(is_record(reader.next(), i));
  EXPECT_EQ(reinterpret_cast<const char*>(flow.head_segment()) + 40, flow.head_segment()->data);
}

TEST(CachedFlowDeathTest, ReservationRules) {
  EXPECT_DEATH(
      {
        CachedFlow flow({.first_segment_size = 4096, .later_segment_size = 4096});
        flow.reserve(0);
      },
      "length > 0");
  EXPECT_DEATH(
      {
        CachedFlow flow({.first_segment_size = 4096, .later_segment_size = 4096});
        flow.reserve(10);
        flow.append(11);
      },
      "m_cur_node_size >= length && length > 0");
  EXPECT_DEATH(
      {
        CachedFlow flow({.first_segment_size = 4096, .later_segment_size = 4096});
        flow.reserve(10);
        flow.append(0);
      },
      "m_cur_node_size >= length && length > 0");
  EXPECT_DEATH(
      {
        CachedFlow flow({.first_segment_size = 4096, .later_segment_size = 4096});
        flow.reserve(10);
        flow.append(6);
        flow.append(5);  // the reservation had 4 bytes left
      },
      "m_cur_node_size >= length && length > 0");
}

}  // namespace
}  // namespace VeloBase
