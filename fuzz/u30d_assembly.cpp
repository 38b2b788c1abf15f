// Access-unit assembly of the U30 decoder over arbitrary units. The first
// byte gives the NAL length size (bits 0-1, plus one), the codec (bit 2:
// H.265) and the frame type (bits 3-4); the rest is the unit. Parameter sets
// are stored first, so key frames get them inserted.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "VideoDecoderHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned lengthSize = (data[0] & 3) + 1;
  const bool hevc = data[0] & 4;
  const uint32_t frameType = (data[0] >> 3) & 3;
  u30d::VideoDecoderHelper h;
  static const uint8_t avc[] = {1, 0x42, 0xC0, 0x1E, 0xFC, 0xE1, 0, 3, 0x67, 0x42, 0xC0, 1, 0, 2, 0x68, 0xCE};
  static const uint8_t hvc[] = {1, 1, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 0x5D, 0xF0, 0, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F,
                                3, 0xA0, 0, 1, 0, 2, 0x40, 1, 0xA1, 0, 1, 0, 2, 0x42, 1, 0xA2, 0, 1, 0, 2, 0x44, 1};
  if (hevc) {
    h.loadH265CodecConfig(hvc, 0, sizeof hvc);
  } else {
    h.loadH264CodecConfig(avc, 0, sizeof avc);
  }
  h.setNalLengthSize(lengthSize);
  // The unit in a heap buffer of exactly its size, so an overread shows.
  const size_t n = size - 1;
  std::vector<uint8_t> unit(data + 1, data + size);
  for (int pass = 0; pass < 2; ++pass) {
    const uint32_t count = hevc ? h.loadH265Frame(unit.data(), 0, static_cast<uint32_t>(n), 7, frameType)
                                : h.loadH264Frame(unit.data(), 0, static_cast<uint32_t>(n), 7, frameType);
    uint8_t* flat = nullptr;
    uint64_t flatSize = 0;
    const int32_t rc = h.getLoadedFrame(&flat, &flatSize, nullptr, nullptr);
    if ((rc == 0) != (count > 0) || (rc == 0 && flatSize != count)) std::abort();
    if (rc == 0 && (!flat || flatSize < 4 || std::memcmp(flat, "\0\0\0\1", 4) != 0)) std::abort();
    // Every byte of the flattened unit is either a start code, an inserted
    // unit, or a byte of the host's unit: never more host bytes than it has.
    if (rc == 0 && flatSize > 64 + 3 * static_cast<uint64_t>(n) + 64) std::abort();
  }
  return 0;
}
