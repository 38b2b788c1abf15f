// Packages one encoded access unit (NAL units behind 4-byte start codes, as
// NVENC returns it) into length-prefixed form, in a buffer from the host's
// allocator, and appends it to the host's output record.
#pragma once

#include <cstdint>

#include "qarvo/plugin_video.h"
#include "qarvo/plugin_video_encoder.h"

class VideoEncoderProcessFrames {
 public:
  // Without an allocator (alloc null) each packet goes into a malloc'd buffer
  // that belongs to the host once appended (the host frees it with free()).
  void setAllocator(void* opaque, PluginVideoAllocFunc alloc, PluginVideoLockFunc lock,
                    PluginVideoReleaseFunc release);

  // codec: PluginVideoCodecId (12 H.265, anything else H.264).
  void processFrame(const uint8_t* data, uint32_t length, uint32_t codec, uint64_t pts, uint64_t dts,
                    uint32_t frameType, PluginVideoEncoderOutput* out);

  uint64_t multiUnitPackets() const { return multiUnitPackets_; }
  uint64_t packets() const { return packets_; }

 private:
  void* opaque_ = nullptr;
  PluginVideoAllocFunc alloc_ = nullptr;
  PluginVideoLockFunc lock_ = nullptr;
  PluginVideoReleaseFunc release_ = nullptr;
  uint64_t multiUnitPackets_ = 0;  // packets with more than one VCL unit
  uint64_t packets_ = 0;
};
