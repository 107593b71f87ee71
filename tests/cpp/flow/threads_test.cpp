#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "flow/cachedflow.h"
#include "flow_test_util.h"

namespace VeloBase {
namespace {

using flowtest::is_record;
using flowtest::write_record;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 1000000;
constexpr auto kPatience = std::chrono::seconds(120);

// One writer thread commits records of varied size while the reader polls:
// every record arrives once, in order, byte-identical.
void writer_and_polling_reader(int first_size, int later_size, bool reuse) {
  CachedFlow flow(first_size, later_size, nullptr, nullptr, 0, reuse, "cross-thread");
  flowtest::CountingInform inform;
  CachedFlow::Iterator reader(&flow, &inform, nullptr);
  std::thread writer([&] {
    for (int i = 0; i < kRecords; ++i) write_record(flow, i);
  });
  int expected = 0;
  int wrong = -1;
  const auto deadline = Clock::now() + kPatience;
  while (expected < kRecords && Clock::now() < deadline) {
    const CachedFlow::Iterator::Record* record = reader.next();
    if (record == nullptr) {
      std::this_thread::yield();
      continue;
    }
    if (wrong < 0 && !is_record(record, expected)) wrong = expected;
    ++expected;
  }
  writer.join();
  EXPECT_EQ(expected, kRecords);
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
  CachedFlow flow(16 << 10, 16 << 10, nullptr, nullptr, 0, true, "seeking");
  CachedFlow::Iterator reader(&flow, nullptr, nullptr);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) write_record(flow, i);
    done.store(true);
  });
  int next_index = 0;
  int last_seek_at = 0;  // seeks happen at ever later positions, so reading ends
  int wrong = -1;
  int seeks = 0;
  const auto deadline = Clock::now() + kPatience;
  while (next_index < kCount && Clock::now() < deadline) {
    const CachedFlow::Iterator::Record* record = reader.next();
    if (record == nullptr) {
      std::this_thread::yield();
      continue;
    }
    if (wrong < 0 && !is_record(record, next_index)) wrong = next_index;
    ++next_index;
    if (next_index >= last_seek_at + 97) {
      last_seek_at = next_index;
      const int back = next_index - 1 - (next_index * 7919) % 400;
      ++seeks;
      if (back >= 0 && reader.seek(back)) {
        next_index = back;
      } else {
        ASSERT_EQ(reader.sequence(), next_index);  // a refused seek changes nothing
      }
    }
  }
  writer.join();
  EXPECT_EQ(next_index, kCount);
  EXPECT_EQ(wrong, -1) << "first wrong record";
  EXPECT_GT(seeks, 0);
}

}  // namespace
}  // namespace VeloBase
