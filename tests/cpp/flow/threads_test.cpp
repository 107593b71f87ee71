#include <gtest/gtest.h>

#include <thread>

#include "flow/cachedflow.h"
#include "flow_test_util.h"
#include "support/wait.h"

namespace VeloBase {
namespace {

using flowtest::is_record;
using flowtest::write_record;

constexpr int kRecords = 1000000;

// Polls the reader until it stands at `count` (or has not moved for the
// guard's time, however long the whole count takes), checking that each record is the one of its index, byte for byte.
// after_each(position) may move the reader; the position it returns is the
// one the reader stands at then. Returns the first wrong index, or -1.
template <typename AfterEach>
int poll_records(CachedFlow::Iterator& reader, int count, AfterEach after_each) {
  int wrong = -1;
  int position = reader.sequence();
  velotest::ProgressGuard guard("the reader's position", count);
  while (guard.going(position)) {
    const CachedFlow::Iterator::Record* record = reader.next();
    if (record == nullptr) {
      std::this_thread::yield();
      continue;
    }
    if (wrong < 0 && !is_record(record, position)) wrong = position;
    position = after_each(position + 1);
  }
  EXPECT_TRUE(guard.result());
  EXPECT_EQ(position, count);
  return wrong;
}

// One writer thread commits records of varied size while the reader polls:
// every record arrives once, in order, byte-identical.
void writer_and_polling_reader(int first_size, int later_size, bool reuse) {
  CachedFlow flow(
      {.first_segment_size = first_size, .later_segment_size = later_size, .reuse = reuse, .name = "cross-thread"});
  flowtest::CountingInform inform;
  CachedFlow::Iterator reader(&flow, &inform, nullptr);
  std::thread writer([&] {
    for (int i = 0; i < kRecords; ++i) write_record(flow, i);
  });
  const int wrong = poll_records(reader, kRecords, [](int position) { return position; });
  writer.join();
  EXPECT_EQ(wrong, -1) << "first wrong record";
  EXPECT_EQ(reader.next(), nullptr);
  EXPECT_EQ(inform.wakes.load(), kRecords);
}

TEST(CachedFlowThreads, MillionRecordsThroughLargeSegments) { writer_and_polling_reader(2 << 20, 10 << 20, false); }

TEST(CachedFlowThreads, MillionRecordsThroughRecycledSegments) { writer_and_polling_reader(64 << 10, 64 << 10, true); }

// The reader of a reusing flow keeps seeking backwards while the writer
// recycles segments: a seek either fails (the records are gone) or lands on
// intact records, never on recycled bytes.
TEST(CachedFlowThreads, SeeksAgreeWithRecycling) {
  constexpr int kCount = 200000;
  CachedFlow flow({.first_segment_size = 16 << 10, .later_segment_size = 16 << 10, .reuse = true, .name = "seeking"});
  CachedFlow::Iterator reader(&flow, nullptr, nullptr);
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) write_record(flow, i);
  });
  int last_seek_at = 0;  // seeks happen at ever later positions, so reading ends
  int seeks = 0;
  const int wrong = poll_records(reader, kCount, [&](int position) {
    if (position < last_seek_at + 97) return position;
    last_seek_at = position;
    ++seeks;
    const int back = position - 1 - (position * 7919) % 400;
    if (back >= 0 && reader.seek(back)) return back;
    EXPECT_EQ(reader.sequence(), position);  // a refused seek changes nothing
    return position;
  });
  writer.join();
  EXPECT_EQ(wrong, -1) << "first wrong record";
  EXPECT_GT(seeks, 0);
}

// The writer renews the flow by generations while the reader polls: the
// reader passes to each new generation once it has read the older one out.
TEST(CachedFlowThreads, ReaderFollowsGenerationsChainedByTheWriter) {
  constexpr int kGenerations = 20, kPerGeneration = 5000;
  CachedFlow first({.first_segment_size = 8 << 10, .later_segment_size = 8 << 10, .name = "renewed"});
  flowtest::CountingInform inform;
  CachedFlow::Iterator reader(&first, &inform, nullptr);
  std::thread writer([&] {
    CachedFlow* flow = &first;
    for (int g = 0; g < kGenerations; ++g) {
      if (g > 0) {
        auto* next = new CachedFlow(
            VeloBase::FlowOptions{.first_segment_size = 8 << 10, .later_segment_size = 8 << 10, .name = "renewed"});
        flow->chain_next(next);
        flow = next;
      }
      for (int i = 0; i < kPerGeneration; ++i) write_record(*flow, g * kPerGeneration + i);
    }
  });
  int read = 0, wrong = -1;
  velotest::ProgressGuard guard("the records read", kGenerations * kPerGeneration);
  while (guard.going(read)) {
    const CachedFlow::Iterator::Record* record = reader.next();
    if (record == nullptr) {
      std::this_thread::yield();
      continue;
    }
    if (wrong < 0 && (!is_record(record, read) || reader.sequence() != read % kPerGeneration + 1)) wrong = read;
    ++read;
  }
  writer.join();
  EXPECT_TRUE(guard.result());
  EXPECT_EQ(read, kGenerations * kPerGeneration);
  EXPECT_EQ(wrong, -1) << "first wrong record";
  EXPECT_EQ(reader.flow(), first.newest_generation());
  EXPECT_EQ(reader.flow()->producer().consumer_count(), 1);
  EXPECT_EQ(first.producer().consumer_count(), 0);
}

}  // namespace
}  // namespace VeloBase
