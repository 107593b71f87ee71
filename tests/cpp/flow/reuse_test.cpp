#include <gtest/gtest.h>

#include <vector>

#include "flow/cachedflow.h"
#include "flow_test_util.h"

namespace VeloBase {
namespace {

using flowtest::is_record;
using flowtest::is_sized;
using flowtest::write_record;
using flowtest::write_sized;

// Segments of 100 bytes hold two 40-byte records (40 + 40 + 2 x 2 <= 100).
class ReusingFlow : public ::testing::Test {
 protected:
  CachedFlow flow{{.first_segment_size = 100, .later_segment_size = 100, .reuse = true, .name = "requests"}};
  CachedFlow::Iterator reader{&flow, nullptr, nullptr};

  void write(int index) { write_sized(flow, index, 40); }
  bool read(int index) { return is_sized(reader.next(), index, 40); }
};

TEST_F(ReusingFlow, LeftHeadSegmentIsReusedAtTheTail) {
  const Segment* first = flow.head_segment();
  write(0);
  write(1);
  write(2);  // a second segment
  const Segment* second = flow.tail_segment();
  ASSERT_NE(second, first);
  ASSERT_TRUE(read(0));
  ASSERT_TRUE(read(1));
  ASSERT_TRUE(read(2));  // the reader crossed into the second segment
  EXPECT_EQ(reader.next(), nullptr);  // and asked again: the first one is left now
  EXPECT_TRUE(first->left.load());
  write(3);  // this reservation moves the left head behind the tail
  write(4);  // the second segment is full: the recycled one takes the record
  EXPECT_EQ(flow.segment_count(), 2);
  EXPECT_EQ(flow.head_segment(), second);
  EXPECT_EQ(flow.tail_segment(), first);
  EXPECT_EQ(flow.current_segment(), first);
  EXPECT_EQ(first->first_index.load(), 4);
  EXPECT_TRUE(read(3));
  EXPECT_TRUE(read(4));

  // A steady writer with a reader that keeps up needs no more segments.
  for (int i = 5; i < 20000; ++i) {
    write(i);
    ASSERT_TRUE(read(i)) << i;
  }
  EXPECT_LE(flow.segment_count(), 3);
}

TEST_F(ReusingFlow, RecordJustHandedOutIsNotOverwritten) {
  write(0);
  write(1);
  write(2);
  ASSERT_TRUE(read(0));
  const CachedFlow::Iterator::Record* last_of_first = reader.next();  // record 1, still in use
  ASSERT_TRUE(is_sized(last_of_first, 1, 40));
  const char* bytes = last_of_first->data;
  ASSERT_TRUE(read(2));  // crosses into the second segment while record 1 is still in use
  write(3);
  write(4);  // needs room: the first segment must not be taken yet
  write(5);
  const CachedFlow::Iterator::Record held{const_cast<char*>(bytes), 40};
  EXPECT_TRUE(is_sized(&held, 1, 40));
  EXPECT_EQ(flow.segment_count(), 3);
}

// A seek into records whose segment was recycled fails and changes nothing;
// the records still held are found.
TEST_F(ReusingFlow, SeekIntoRecycledRecordsFails) {
  for (int i = 0; i < 3; ++i) write(i);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(read(i));
  EXPECT_EQ(reader.next(), nullptr);
  write(3);
  write(4);  // records 0 and 1 are overwritten by 4 (and 5)
  write(5);
  ASSERT_EQ(flow.head_segment()->first_index.load(), 2);

  EXPECT_FALSE(reader.seek(0));  // the flow's start: its segment is gone
  EXPECT_FALSE(reader.seek(1));
  EXPECT_EQ(reader.sequence(), 3);  // unchanged
  EXPECT_TRUE(read(3));
  ASSERT_TRUE(reader.seek(2));
  EXPECT_TRUE(read(2));
  EXPECT_TRUE(read(3));
  ASSERT_TRUE(reader.seek(6));  // after the last record
  EXPECT_EQ(reader.next(), nullptr);
  write(6);
  EXPECT_TRUE(read(6));

  // A new iterator on such a flow cannot start at the flow's start: it reads
  // nothing until it seeks to a record the flow still holds.
  CachedFlow::Iterator late(&flow, nullptr, nullptr);
  EXPECT_EQ(late.next(), nullptr);
  EXPECT_TRUE(late.at_end());
  ASSERT_TRUE(late.seek(5));
  EXPECT_TRUE(is_sized(late.next(), 5, 40));
}

// A seek back into a segment that is left but not yet recycled takes it back:
// the writer does not reuse it while the reader is there again.
TEST_F(ReusingFlow, SeekBackKeepsTheSegment) {
  for (int i = 0; i < 3; ++i) write(i);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(read(i));
  EXPECT_EQ(reader.next(), nullptr);
  ASSERT_TRUE(flow.head_segment()->left.load());
  ASSERT_TRUE(reader.seek(0));
  EXPECT_FALSE(flow.head_segment()->left.load());
  for (int i = 3; i < 10; ++i) write(i);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(read(i)) << i;
}

// A seek forward leaves the skipped segments to the writer.
TEST_F(ReusingFlow, SeekForwardReleasesSkippedSegments) {
  for (int i = 0; i < 9; ++i) write(i);  // five segments
  ASSERT_TRUE(reader.seek(8));
  ASSERT_TRUE(read(8));
  for (int i = 9; i < 2000; ++i) {
    write(i);
    ASSERT_TRUE(read(i)) << i;
  }
  EXPECT_LE(flow.segment_count(), 6);
}

}  // namespace
}  // namespace VeloBase
