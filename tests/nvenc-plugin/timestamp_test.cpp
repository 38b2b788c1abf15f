// Decode timestamps from the queue of presentation timestamps.
#include <gtest/gtest.h>

#include <limits>

#include "VideoEncoderTimestampQueue.h"

namespace {

// dts goes in holding the packet's own pts, so a call that leaves it untouched shows up as that
// pts coming back.
int64_t next(VideoEncoderTimestampQueue& q, int64_t bFrames, int64_t packetPts) {
  int64_t dts = packetPts;
  prepare_out_timestamp(&q, bFrames, &dts);
  return dts;
}

TEST(TimestampQueue, WithoutBFramesEveryPacketTakesTheOldestPts) {
  VideoEncoderTimestampQueue q;
  for (int64_t pts : {100, 133, 166}) q.record(pts);
  EXPECT_EQ(next(q, 0, 100), 100);
  EXPECT_EQ(next(q, 0, 133), 133);
  EXPECT_EQ(next(q, 0, 166), 166);
  EXPECT_TRUE(q.queue.empty());
}

TEST(TimestampQueue, WithBFramesTheFirstPacketStartsOneIntervalEarly) {
  VideoEncoderTimestampQueue q;
  for (int64_t pts : {100, 133, 166, 200}) q.record(pts);
  // One interval before the first pts: 100 - (133 - 100) = 67. Nothing is popped for it, so the
  // queue still holds four entries and the packets 166 and 133, in coding order, get 100 and 133:
  // dts rises and stays at or below each pts.
  EXPECT_EQ(next(q, 1, 100), 67);
  EXPECT_EQ(q.queue.size(), 4u);
  EXPECT_EQ(next(q, 1, 166), 100);
  EXPECT_EQ(next(q, 1, 133), 133);
}

TEST(TimestampQueue, AStreamStartingAtZeroRecordsZero) {
  // 0 is a timestamp like any other: the interval is 0 -> 33, not 33 -> 67.
  VideoEncoderTimestampQueue q;
  for (int64_t pts : {0, 33, 67}) q.record(pts);
  // Two B frames still move the start by a single interval: 0 - 33, not 0 - 66.
  EXPECT_EQ(next(q, 2, 0), -33);
  EXPECT_EQ(next(q, 2, 67), 0);
}

TEST(TimestampQueue, OverflowingStartRuleStillWritesADts) {
  VideoEncoderTimestampQueue q;
  q.record(std::numeric_limits<int64_t>::min() + 5);
  q.record(std::numeric_limits<int64_t>::max() - 5);
  // 42 is neither recorded pts, so the check below proves that dts was written. The interval does
  // not fit in int64_t, and the oldest pts is popped instead, leaving one of two entries.
  int64_t dts = 42;
  prepare_out_timestamp(&q, 1, &dts);
  EXPECT_EQ(dts, std::numeric_limits<int64_t>::min() + 5);
  EXPECT_EQ(q.pending, 0u);
  EXPECT_EQ(q.queue.size(), 1u);
}

TEST(TimestampQueue, EmptyQueueKeepsThePacketsOwnPts) {
  VideoEncoderTimestampQueue q;
  EXPECT_EQ(next(q, 0, 500), 500);
  EXPECT_EQ(next(q, 3, 501), 501);
}

TEST(TimestampQueue, WithdrawnFrameLeavesNoTrace) {
  VideoEncoderTimestampQueue q;
  q.record(100);
  q.record(133);  // not accepted by the encoder
  q.withdrawNewest();
  q.record(166);
  // Withdrawing 133 also clears it as the second pts, so 166 takes that place and the interval
  // becomes 66, giving 34 for the first packet.
  EXPECT_EQ(q.second, 166);
  EXPECT_EQ(next(q, 1, 100), 100 - 66);
  EXPECT_EQ(next(q, 1, 100), 100);
  EXPECT_EQ(next(q, 1, 166), 166);
}

}  // namespace
