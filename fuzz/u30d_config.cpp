// Decoder configuration records through the U30 decoder's decodeCodecConfig
// (the record readers and vcu-core's parameter-set parsers) over the scripted
// decoder table. The first byte picks the codec (bit 0: H.265) and the format
// (bit 1: "HN12"); the rest is the record, given twice (before and after the
// decoder starts).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "VideoDecoderH26XU30Plugin.h"
#include "fake_decoder.h"

namespace {
void checkStored(u30_decode_session* s) {
  uint8_t* p = nullptr;
  uint64_t n = 0;
  for (int k = 0; k < 3; ++k) {
    if (k == 0) s->assembler.getSPSBufferPtr(&p, &n);
    if (k == 1) s->assembler.getPPSBufferPtr(&p, &n);
    if (k == 2) s->assembler.getVPSBufferPtr(&p, &n);
    if (p && (n < 4 || p[0] || p[1] || p[2] || p[3] != 1)) std::abort();
  }
  if (s->assembler.getNalLengthSize() > 4) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  u30_fake::Decoders::get().reset();
  const bool hevc = data[0] & 1;
  std::vector<uint8_t> record(data + 1, data + size);
  PluginVideoHandle h = nullptr;
  if (u30d_qarvoVideoDecoder_create(&h) != 0) return 0;
  auto* s = static_cast<u30_decode_session*>(h);
  s->logger.set_console(false);  // the messages stay in the logger's history
  u30d_qarvoVideoDecoder_setGPUID(h, 0);
  u30d_qarvoVideoDecoder_setParameterValueLong(h, 30004, hevc ? 12 : 7);
  u30d_qarvoVideoDecoder_setParameterValueLong(h, 30005, data[0] & 2 ? PLUGIN_VIDEO_FOURCC_HN12 : PLUGIN_VIDEO_FOURCC_NV12);
  for (int pass = 0; pass < 2; ++pass) {
    const int32_t rc = u30d_qarvoVideoDecoder_decodeCodecConfig(h, record.data(), 0, static_cast<uint32_t>(record.size()));
    checkStored(s);
    if (rc == 0) {
      const xvcu_decode_param& p = u30_fake::Decoders::last()->param;
      if (p.width <= 0 || p.height <= 0 || p.width > 3840 || p.height > 3840 ||
          int64_t{p.width} * p.height > 8294400 || p.width % 2 || p.height % 2 || p.framerate.den <= 0)
        std::abort();
    }
  }
  u30d_qarvoVideoDecoder_destroy(h);
  if (u30_fake::Decoders::get().aliveCount() != 0) std::abort();
  return 0;
}
