// Holds back runs of output entries around B pictures and emits them with
// decode timestamps taken from their neighbours. Every encoder instance owns
// one; the encoder's own decode timestamps come from prepare_out_timestamp.
#pragma once

#include <cstdint>

#include "qarvo/plugin_video.h"
#include "qarvo/plugin_video_encoder.h"

class VideoEncoderReorderFrames {
 public:
  static constexpr uint32_t kMaxHeld = 100;

  VideoEncoderReorderFrames() = default;
  // Frees every held entry's data through the host's free callback (or free()).
  ~VideoEncoderReorderFrames();
  VideoEncoderReorderFrames(const VideoEncoderReorderFrames&) = delete;
  VideoEncoderReorderFrames& operator=(const VideoEncoderReorderFrames&) = delete;

  void setFree(void* opaque, PluginVideoFreeFunc free) {
    opaque_ = opaque;
    free_ = free;
  }
  void setFrameDuration(uint64_t ms) { frameDuration_ = ms; }
  uint64_t frameDuration() const { return frameDuration_; }
  uint32_t queued() const { return queued_; }

  // Takes out's entries, empties it and appends the entries that are ready.
  int reorderBFrames(uint32_t bFrames, PluginVideoEncoderOutput* out);

  // The same on parallel arrays of *count elements; writes back at most
  // `capacity` emitted entries and stores their number in *count.
  int reorderBFrames(uint32_t bFrames, void** data, uint32_t* sizes, uint32_t* types, uint64_t* dts,
                     uint64_t* offsets, uint32_t* count, uint32_t capacity);

 private:
  void hold(const PluginVideoEncoderOutputFrame& e);
  void emitHeld(PluginVideoEncoderOutput* out);
  // Appends e to out when it has room; otherwise frees e's data (nothing else
  // would ever free it).
  void append(PluginVideoEncoderOutput* out, const PluginVideoEncoderOutputFrame& e);
  void release(uint8_t* data);

  uint32_t queued_ = 0;
  bool first_ = true;
  uint32_t run_ = 0;
  uint64_t frameDuration_ = 34;
  int64_t lastDts_ = 0;
  void* opaque_ = nullptr;
  PluginVideoFreeFunc free_ = nullptr;
  PluginVideoEncoderOutputFrame held_[kMaxHeld] = {};
};
