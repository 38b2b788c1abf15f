#include "VideoEncoderProcessFrames.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytescan/zero_pairs.h"

namespace {

constexpr uint32_t kSpareBytes = 256;
constexpr uint32_t kH265 = PluginVideoCodecId_H265;

// Types 1 and 5 for H.264; 0, 1, 19 and 20 for H.265 (types below 64). A bit
// set rather than a chain of tests: units of all kinds alternate in a packet.
constexpr uint64_t kVclH264 = (1u << 1) | (1u << 5);
constexpr uint64_t kVclH265 = (1u << 0) | (1u << 1) | (1u << 19) | (1u << 20);

uint32_t isVcl(uint32_t codec, uint32_t type) {
  return static_cast<uint32_t>(((codec == kH265 ? kVclH265 : kVclH264) >> type) & 1);
}

}  // namespace

void VideoEncoderProcessFrames::setAllocator(void* opaque, PluginVideoAllocFunc alloc, PluginVideoLockFunc lock,
                                             PluginVideoReleaseFunc release) {
  opaque_ = opaque;
  alloc_ = alloc;
  lock_ = lock;
  release_ = release;
}

void VideoEncoderProcessFrames::processFrame(const uint8_t* data, uint32_t length, uint32_t codec, uint64_t pts,
                                             uint64_t dts, uint32_t frameType, PluginVideoEncoderOutput* out) {
  const uint32_t bufferSize = length + kSpareBytes;  // wraps like the host's 32-bit sizes
  uint64_t handle = 0;
  uint8_t* buffer = nullptr;
  if (alloc_) {
    handle = alloc_(opaque_, bufferSize);
    buffer = lock_ ? lock_(opaque_, handle) : nullptr;
  } else {
    buffer = static_cast<uint8_t*>(std::malloc(bufferSize ? bufferSize : 1));
  }
  if (buffer == nullptr) return;

  // 64-bit so the fit test cannot wrap; a unit is written only while the whole
  // of it fits below the buffer's size.
  uint64_t written = 0;
  uint32_t vclUnits = 0;
  auto putLength = [&](uint64_t payload) {
    uint8_t* w = buffer + written;
    w[0] = static_cast<uint8_t>(payload >> 24);
    w[1] = static_cast<uint8_t>(payload >> 16);
    w[2] = static_cast<uint8_t>(payload >> 8);
    w[3] = static_cast<uint8_t>(payload);
  };
  auto emit = [&](uint32_t unitStart, uint32_t unitEnd) {
    const uint64_t payload = unitEnd - unitStart;
    if (written + 4 + payload >= bufferSize) return;
    putLength(payload);
    std::memcpy(buffer + written + 4, data + unitStart, payload);
    written += 4 + payload;
  };

  // Packets of 5 bytes or fewer hold no complete unit: the scan needs a start
  // code, a header byte and at least one byte beyond.
  if (data != nullptr && length > 5) {
    // Start codes 00 00 00 01 at positions i < length - 5.
    const uint32_t end = length - 5;
    // The units, from the first code on, take at most length bytes with their
    // lengths: all of them fit below the buffer's size unless that wrapped.
    // Then each unit is copied while its end is looked for; else it is looked
    // for first and written only if it fits.
    const bool roomy = bufferSize > length;
    uint32_t i = static_cast<uint32_t>(bytescan::findFourByteStartCode(data, end, 0));
    while (i < end) {
      const uint32_t unitStart = i + 4;  // first payload byte, the header
      const uint8_t header = data[unitStart];
      const uint32_t type = codec == kH265 ? (header >> 1) & 63 : header & 31;
      vclUnits += isVcl(codec, type);
      uint32_t next;
      if (roomy) {
        uint8_t* payload = buffer + written + 4;
        payload[0] = header;
        next = static_cast<uint32_t>(bytescan::copyToFourByteStartCode(payload + 1, data, end, unitStart + 1));
        // The last unit runs to the packet's end: the bytes past the last
        // position a code may take are copied here.
        const uint32_t copied = next > unitStart + 1 ? next : unitStart + 1;
        const uint32_t unitEnd = next < end ? next : length;
        if (unitEnd > copied) std::memcpy(payload + (copied - unitStart), data + copied, unitEnd - copied);
        putLength(unitEnd - unitStart);
        written += 4 + (unitEnd - unitStart);
      } else {
        next = static_cast<uint32_t>(bytescan::findFourByteStartCode(data, end, unitStart + 1));
        emit(unitStart, next < end ? next : length);
      }
      i = next;
    }
    if (vclUnits > 1) ++multiUnitPackets_;
  }
  ++packets_;

  if (written >= bufferSize)
    std::printf("WARN: PluginUtils.processBlock.BUFFEROVERRUN: pos:%d len:%d frameSize:%d\n",
                static_cast<int>(written), static_cast<int>(length), static_cast<int>(bufferSize));

  bool appended = false;
  if (out != nullptr) {
    const uint32_t capacity =
        out->capacity < PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES ? out->capacity : PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES;
    if (out->count < capacity) {
      PluginVideoEncoderOutputFrame& f = out->frames[out->count];
      f.data = buffer;
      f.size = static_cast<uint32_t>(written);
      f.frameType = frameType;
      f.dts = static_cast<int64_t>(dts);
      f.ptsOffset = static_cast<int64_t>(pts - dts);
      ++out->count;
      appended = true;
    }
  }
  if (handle != 0) {
    if (release_) release_(opaque_, handle, buffer);
  } else if (!alloc_ && !appended) {
    std::free(buffer);
  }
}
