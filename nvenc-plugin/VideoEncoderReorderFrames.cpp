/*
 * Delays encoded output entries so that a held entry leaves with a decode timestamp borrowed from
 * the entry before it. reorderBFrames passes the very first entry straight through and parks the
 * later ones in held_; a non-B entry can make emitHeld write out the whole held run before that
 * entry is parked itself. lastDts_ carries the last timestamp from one run to the next, and
 * entries may stay held between calls. An entry that finds no room in the output or in held_ has
 * its data freed.
 */
#include "VideoEncoderReorderFrames.h"

#include <cstdlib>
#include <cstring>

namespace {
uint32_t roomOf(const PluginVideoEncoderOutput* out) {
  return out->capacity < PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES ? out->capacity : PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES;
}
}  // namespace

VideoEncoderReorderFrames::~VideoEncoderReorderFrames() {
  for (uint32_t i = 0; i < queued_; ++i) {
    if (held_[i].data != nullptr) {
      release(held_[i].data);
      held_[i].data = nullptr;
    }
  }
}

void VideoEncoderReorderFrames::release(uint8_t* data) {
  if (data == nullptr) return;
  if (free_)
    free_(opaque_, data);
  else
    std::free(data);
}

void VideoEncoderReorderFrames::append(PluginVideoEncoderOutput* out, const PluginVideoEncoderOutputFrame& e) {
  if (out->count < roomOf(out))
    out->frames[out->count++] = e;
  else
    release(e.data);
}

void VideoEncoderReorderFrames::hold(const PluginVideoEncoderOutputFrame& e) {
  if (queued_ < kMaxHeld)
    held_[queued_++] = e;
  else
    release(e.data);
}

// Shifts the timestamps of the run by one place. With lastDts_ 0 and held timestamps 33, 66 and
// 99, the entries leave with 0, 33 and 66 and with offsets 99, 33 and 33; lastDts_ then becomes
// 99.
void VideoEncoderReorderFrames::emitHeld(PluginVideoEncoderOutput* out) {
  if (queued_ == 0) return;
  const int64_t lastHeldDts = held_[queued_ - 1].dts;
  for (uint32_t k = 0; k < queued_; ++k) {
    PluginVideoEncoderOutputFrame e = held_[k];
    const int64_t dts = k == 0 ? lastDts_ : held_[k - 1].dts;
    const int64_t own = k == 0 ? lastHeldDts : held_[k].dts;
    e.dts = dts;
    e.ptsOffset = own - dts;
    append(out, e);
  }
  lastDts_ = lastHeldDts;
  queued_ = 0;
  run_ = 1;
}

int VideoEncoderReorderFrames::reorderBFrames(uint32_t bFrames, PluginVideoEncoderOutput* out) {
  if (out == nullptr) return 0;
  uint32_t n = out->count < PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES ? out->count : PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES;
  if (n == 0) return 0;
  PluginVideoEncoderOutputFrame in[PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES];
  // Copied first because append writes into out->frames from index 0 while the loop is still
  // reading the input.
  std::memcpy(in, out->frames, n * sizeof(in[0]));
  out->count = 0;
  uint32_t i = 0;
  if (first_) {
    PluginVideoEncoderOutputFrame e = in[0];
    const int64_t duration = static_cast<int64_t>(frameDuration_);
    // With a duration of 34, a timestamp of 100 becomes 66 with offset 34; a timestamp of 20 stays
    // as it is, so the result does not turn negative.
    if (e.dts < duration) {
      e.ptsOffset = 0;
    } else {
      e.dts -= duration;
      e.ptsOffset = duration;
    }
    append(out, e);
    lastDts_ = e.dts;
    first_ = false;
    run_ = 0;
    i = 1;
  }
  for (; i < n; ++i) {
    const PluginVideoEncoderOutputFrame& e = in[i];
    if (e.frameType == PluginVideoFrameType_B) {
      hold(e);
      continue;
    }
    ++run_;
    // Only the first non-B entry after the opening one can be parked without flushing, and only
    // while at most 2 * bFrames entries are held. emitHeld sets run_ to 1, so the next non-B entry
    // counts as 2 and flushes.
    if (!(run_ == 1 && queued_ <= 2 * static_cast<uint64_t>(bFrames))) emitHeld(out);
    hold(e);
  }
  return 0;
}

int VideoEncoderReorderFrames::reorderBFrames(uint32_t bFrames, void** data, uint32_t* sizes, uint32_t* types,
                                              uint64_t* dts, uint64_t* offsets, uint32_t* count, uint32_t capacity) {
  if (count == nullptr) return 0;
  PluginVideoEncoderOutput rec;
  std::memset(&rec, 0, sizeof rec);
  const uint32_t n = *count < PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES ? *count : PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES;
  for (uint32_t i = 0; i < n; ++i) {
    rec.frames[i].data = static_cast<uint8_t*>(data[i]);
    rec.frames[i].size = sizes[i];
    rec.frames[i].frameType = types[i];
    rec.frames[i].dts = static_cast<int64_t>(dts[i]);
    rec.frames[i].ptsOffset = static_cast<int64_t>(offsets[i]);
  }
  rec.count = n;
  rec.capacity = capacity < PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES ? capacity : PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES;
  reorderBFrames(bFrames, &rec);
  const uint32_t m = rec.count < rec.capacity ? rec.count : rec.capacity;
  for (uint32_t i = 0; i < m; ++i) {
    data[i] = rec.frames[i].data;
    sizes[i] = rec.frames[i].size;
    types[i] = rec.frames[i].frameType;
    dts[i] = static_cast<uint64_t>(rec.frames[i].dts);
    offsets[i] = static_cast<uint64_t>(rec.frames[i].ptsOffset);
  }
  *count = m;
  return 0;
}
