/*
 * Matches submitted frames with output packets: record appends a PTS, withdrawNewest undoes the
 * latest record, and prepare_out_timestamp hands out the oldest PTS, except for one B-frame start
 * value that leaves the queue as it is.
 */
#include "VideoEncoderTimestampQueue.h"

void VideoEncoderTimestampQueue::record(int64_t pts) {
  queue.push_back(pts);
  lastRecorded_ = 0;
  if (!firstRecorded) {
    first = pts;
    firstRecorded = true;
    lastRecorded_ = 1;
  } else if (!secondRecorded) {
    second = pts;
    secondRecorded = true;
    lastRecorded_ = 2;
  }
}

void VideoEncoderTimestampQueue::withdrawNewest() {
  if (queue.empty()) return;
  queue.pop_back();
  if (lastRecorded_ == 2) {
    secondRecorded = false;
    second = 0;
  } else if (lastRecorded_ == 1) {
    firstRecorded = false;
    first = 0;
  }
  lastRecorded_ = 0;
}

QARVO_EXPORT void prepare_out_timestamp(VideoEncoderTimestampQueue* q, int64_t bFrames, int64_t* dts) {
  if (q == nullptr || dts == nullptr) return;
  if (q->secondRecorded && bFrames >= 1 && q->pending) {
    q->pending = 0;
    int64_t interval, start;
    // With PTS 0 and 33 the start is 0 - 33 = -33. pending is already cleared, so an overflow here
    // is not tried again.
    if (!__builtin_sub_overflow(q->second, q->first, &interval) &&
        !__builtin_sub_overflow(q->first, interval, &start)) {
      *dts = start;
      return;
    }
  }
  if (!q->queue.empty()) {
    *dts = q->queue.front();
    q->queue.pop_front();
  }
}
