// The U30 decoder's exports in arbitrary order over a scripted decoder table
// whose answers come from the input too. Each byte is an operation; frames the
// host receives as "HN12" handles are freed by a later operation or at the end.
// Afterwards no frame may be left, none released twice, no table left open.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "VideoDecoderH26XU30Plugin.h"
#include "fake_decoder.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size, pos = 0;
  uint8_t next() { return pos < size ? data[pos++] : 0; }
  bool more() const { return pos < size; }
};

// A 64x48 baseline SPS with 25 fps timing and a PPS, 4-byte lengths.
const uint8_t kAvc[] = {1, 0x42, 0xC0, 0x28, 0xFF, 0xE1, 0, 17, 0x67, 0x42, 0xC0, 0x28, 0xDA, 0x11, 0xE8, 0x40, 0x00,
                        0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0C, 0xA1, 1, 0, 4, 0x68, 0xCE, 0x3C, 0x80};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using u30_fake::DecodeAnswer;
  u30_fake::Decoders::get().reset();
  u30_fake::FrameRegistry::get().reset();
  Input in{data, size};
  std::vector<void*> hostFrames;
  std::vector<std::vector<uint8_t>> units;  // kept until the next addFrame, as the host must
  PluginVideoHandle h = nullptr;
  if (u30d_qarvoVideoDecoder_create(&h) != 0) return 0;
  static_cast<u30_decode_session*>(h)->logger.set_console(false);  // the messages stay in its history
  const bool hevc = in.next() & 1;
  u30d_qarvoVideoDecoder_setGPUID(h, 0);
  u30d_qarvoVideoDecoder_setParameterValueLong(h, 30004, hevc ? 12 : 7);
  u30d_qarvoVideoDecoder_setParameterValueLong(h, 30005, in.next() & 1 ? PLUGIN_VIDEO_FOURCC_HN12 : PLUGIN_VIDEO_FOURCC_NV12);
  u30_fake::Decoders::get().configure = [&in](u30_fake::FakeDecoder& d) {
    d.width = 8;  // small frames: the fuzzer is after the bookkeeping, not the pixels
    d.height = 2;
    d.fallback = [&in](const u30_fake::DecodeCall& c) {
      const uint8_t b = in.next();
      DecodeAnswer a;
      a.status = b & 0x80 ? -3000 - (b & 0x1F) : static_cast<int32_t>(c.bytes.size());
      a.frame = b & 0x40;
      a.pts = b & 0x20 ? c.pts : (b & 0x1F) * 40;
      return a;
    };
  };
  uint32_t flags = 0;
  int64_t timecode = 0;
  while (in.more()) {
    const uint8_t op = in.next();
    switch (op % 8) {
      case 0: u30d_qarvoVideoDecoder_decodeCodecConfig(h, kAvc, 0, sizeof kAvc); break;
      case 1: u30d_qarvoVideoDecoder_initialize(h); break;
      case 2: {
        const size_t n = in.next() % 24;
        std::vector<uint8_t> unit;
        for (size_t k = 0; k < n; ++k) unit.push_back(in.next());
        units.assign(1, unit);
        u30d_qarvoVideoDecoder_addFrame(h, units[0].data(), 0, static_cast<uint32_t>(n), timecode += 40, op >> 6);
        break;
      }
      case 3:
      case 4: u30d_qarvoVideoDecoder_decode2(h, &flags, op % 8 == 4); break;
      case 5: {
        PluginVideoFrameBuffer f{};
        if (u30d_qarvoVideoDecoder_getFrameBuffer(h, &f) == 0 && f.handle) hostFrames.push_back(f.handle);
        break;
      }
      case 6:
        if (!hostFrames.empty()) {
          u30d_qarvoVideoDecoder_freeObject(h, static_cast<xvcu_opaque_object*>(hostFrames.back()));
          hostFrames.pop_back();
        }
        break;
      case 7: u30d_qarvoVideoDecoder_setParameterValueLong(h, 30000 + (op >> 5), op); break;
    }
  }
  u30d_qarvoVideoDecoder_destroy(h);
  for (void* f : hostFrames) u30d_qarvoVideoDecoder_freeObject(nullptr, static_cast<xvcu_opaque_object*>(f));
  if (u30_fake::FrameRegistry::get().liveCount() != 0) std::abort();
  if (u30_fake::FrameRegistry::get().bad_releases != 0) std::abort();
  if (u30_fake::Decoders::get().aliveCount() != 0 || u30_fake::Decoders::get().bad_destroys != 0) std::abort();
  u30_fake::Decoders::get().configure = nullptr;
  return 0;
}
