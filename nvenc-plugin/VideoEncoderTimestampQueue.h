// Presentation timestamps of the frames given to NVENC and not yet matched to
// an output packet, and the rule that turns them into decode timestamps.
#pragma once

#include <cstdint>
#include <deque>

#include "qarvo/export.h"

struct VideoEncoderTimestampQueue {
  // The first two recorded PTS of the stream. The flags say whether each was
  // recorded, so a stream may start at PTS 0.
  int64_t first = 0;
  int64_t second = 0;
  bool firstRecorded = false;
  bool secondRecorded = false;
  std::deque<int64_t> queue;  // oldest first
  uint32_t pending = 1;       // the B-frame start rule has not been taken yet

  // Queues the PTS of a frame given to NVENC.
  void record(int64_t pts);
  // Takes back the PTS of the newest frame, which NVENC did not accept.
  void withdrawNewest();

 private:
  int lastRecorded_ = 0;  // which of first/second the newest frame filled
};

// Writes the decode timestamp of the next output packet. On entry *dts holds
// the packet's own PTS, which is kept when nothing is queued. With B-frames the
// first packet gets one frame interval before the first PTS (or, when that
// cannot be computed in 64 bits, the oldest queued PTS); every other packet
// takes the oldest queued PTS, which is removed.
QARVO_EXPORT void prepare_out_timestamp(VideoEncoderTimestampQueue* q, int64_t bFrames, int64_t* dts);
