// The deliverable loaded by name or path through the reference host's loader,
// encoding with the NVENC stand-in's synthetic encoder: exact picture order,
// frame types and decode timestamps. The Windows build runs this under wine,
// where NVENC works asynchronously and the stand-in signals each slot's
// completion event from its own thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nvEncodeAPI.h>

#include "qarvo/host/plugin_library.h"
#include "qarvo/plugin_video_encoder.h"
#include "sim_cuda/control.h"
#include "sim_nvenc/control.h"
#include "test_frames.h"

namespace nvenc_test {
namespace {

using qarvo::host::PluginLibrary;

// The library object is a static inside a template, so each distinct signature Fn gets its own
// instance, opened on first use and kept until the process ends. Two names with the same signature
// share one. The cast to Fn is unchecked here, so the caller's signature has to match the export
// exactly.
template <class Fn>
Fn fn(const char* name) {
  static PluginLibrary lib(NVENC_PLUGIN_PATH);
  return lib.require<Fn>(name);
}

struct Result {
  std::vector<PluginVideoEncoderOutputFrame> entries;
  // Number of bitstream buffers created by the time the first frame has been added. The encoder
  // holds back ring - 1 frames, so tests derive the expected packet count from it.
  size_t ring = 0;
  uint32_t averageBitRate = 0, maxBitRate = 0;  // as NVENC was initialised
};

// Runs one whole session from context creation to teardown and returns the packets handed out on
// the way. Their data pointers belong to the caller, who must std::free them. Frames still inside
// the encoder at destroy yield no entry. A keyAt of -1 matches no index, so no key frame is
// requested.
Result encode(int codec, int64_t bFrames, int frames, int keyAt, std::vector<uint8_t>* sharedFrame = nullptr,
              uint32_t bitrate = 1000000, int64_t averageParameter = -1) {
  simnvenc_reset();
  simnvenc_set_backend(SIM_NVENC_BACKEND_SYNTHETIC);
  simcuda_reset();
  cuInit(0);
  CUdevice dev = 0;
  cuDeviceGet(&dev, 0);
  CUcontext ctx = nullptr;
  EXPECT_EQ(cuCtxCreate(&ctx, 0, dev), CUDA_SUCCESS);
  CUstream stream = nullptr;
  EXPECT_EQ(cuStreamCreate(&stream, 0), CUDA_SUCCESS);  // on the new context, still current
  CUcontext popped = nullptr;
  // Creating the context made it current; popping it means the encoder calls below start without
  // it on this thread.
  cuCtxPopCurrent(&popped);

  PluginVideoHandle h = nullptr;
  EXPECT_EQ(fn<int (*)(PluginVideoHandle*)>("qarvoVideoEncoder_create")(&h), 0);
  PluginVideoCUDAContext cc{ctx, stream, 0};
  fn<int (*)(PluginVideoHandle, const PluginVideoCUDAContext*)>("qarvoVideoEncoder_setCUDAContext")(h, &cc);
  fn<int (*)(PluginVideoHandle, uint32_t, uint32_t)>("qarvoVideoEncoder_setFrameSize")(h, 64, 32);
  fn<int (*)(PluginVideoHandle, double)>("qarvoVideoEncoder_setFrameRate")(h, 30);
  fn<int (*)(PluginVideoHandle, uint32_t)>("qarvoVideoEncoder_setBitrate")(h, bitrate);
  fn<int (*)(PluginVideoHandle, int32_t, int32_t)>("qarvoVideoEncoder_setCodecAndVersion")(h, codec, 0);
  fn<int (*)(PluginVideoHandle, int32_t, int64_t)>("qarvoVideoEncoder_setParameterValueLong")(h, 70017, bFrames);
  // Negative means leave 70004 unset, so the rate comes from setBitrate alone; when set, 70004
  // takes precedence over it.
  if (averageParameter >= 0)
    fn<int (*)(PluginVideoHandle, int32_t, int64_t)>("qarvoVideoEncoder_setParameterValueLong")(h, 70004, averageParameter);
  EXPECT_EQ(fn<int (*)(PluginVideoHandle)>("qarvoVideoEncoder_applyParameters")(h), 0);
  auto addFrame3 = fn<int (*)(PluginVideoHandle, const PluginVideoEncoderInput*, PluginVideoEncoderOutput*)>(
      "qarvoVideoEncoder_addFrame3");
  Result r;
  for (int i = 0; i < frames; ++i) {
    // This buffer dies at the end of the iteration, so the encoder cannot depend on the host's
    // pixels after addFrame3 returns.
    std::vector<uint8_t> own = hostFrame(makePicture(64, 32, i), 64);
    std::vector<uint8_t>& f = sharedFrame ? *sharedFrame : own;
    const std::vector<uint8_t> before = f;
    PluginVideoEncoderInput in{};
    in.data = f.data();
    in.stride = 64;
    in.width = 64;
    in.height = 32;
    in.pts = 1000 + i * 33;
    in.keyFrame = i == keyAt ? 1 : 0;
    PluginVideoEncoderOutput out{};
    out.capacity = 20;
    EXPECT_EQ(addFrame3(h, &in, &out), 0);
    EXPECT_EQ(f, before) << "the host frame was written";
    // A shallow copy: ownership of the data passes to r.entries, and out is rebuilt for the next
    // frame.
    for (uint32_t k = 0; k < out.count; ++k) r.entries.push_back(out.frames[k]);
    if (i == 0) {
      r.ring = simnvenc_journal_count("nvEncCreateBitstreamBuffer");
      // Walks backwards to take the latest initialisation that carries a config. The
      // test-and-decrement form keeps the unsigned index from wrapping at zero. With no match,
      // both rates stay 0.
      for (size_t j = simnvenc_journal_size(); j-- > 0;) {
        const SimNvencCall* call = simnvenc_journal_at(j);
        if (std::strcmp(call->entry, "nvEncInitializeEncoder") != 0 || call->config == nullptr) continue;
        const auto* cfg = static_cast<const NV_ENC_CONFIG*>(call->config);
        r.averageBitRate = cfg->rcParams.averageBitRate;
        r.maxBitRate = cfg->rcParams.maxBitRate;
        break;
      }
#ifdef _WIN32
      // Asynchronous mode: one completion event per slot of the ring.
      SimNvencCounters c{};
      simnvenc_counters(&c);
      EXPECT_EQ(size_t(c.events), r.ring);
      EXPECT_EQ(simnvenc_journal_count("nvEncRegisterAsyncEvent"), r.ring);
#endif
    }
  }
  EXPECT_EQ(fn<int (*)(PluginVideoHandle)>("qarvoVideoEncoder_destroy")(h), 0);
  // The stream is destroyed with its context current again, and only after the encoder that used
  // both is gone.
  cuCtxPushCurrent(ctx);
  cuStreamDestroy(stream);
  cuCtxPopCurrent(&popped);
  cuCtxDestroy(ctx);
  SimNvencCounters c{};
  simnvenc_counters(&c);
  EXPECT_EQ(c.sessions, 0);
  EXPECT_EQ(c.events, 0);
  EXPECT_EQ(c.leaksAtDestroy, 0);
  EXPECT_EQ(c.misuse, 0);
  return r;
}

class Synthetic : public ::testing::Test {
 protected:
  void SetUp() override {
    simnvenc_reset();
    simnvenc_set_backend(SIM_NVENC_BACKEND_SYNTHETIC);
    simcuda_reset();
  }
  // Also runs after a failed ASSERT. A test that calls encode again must free the old entries
  // first, since the assignment drops their pointers.
  void TearDown() override {
    for (auto& e : result.entries) std::free(e.data);
  }
  Result result;
};

TEST_F(Synthetic, WithoutBFramesOnePacketPerFrameAfterTheRing) {
  const int frames = 20;
  result = encode(7, 0, frames, 9);
  ASSERT_EQ(result.ring, 4u);
  // With a ring of 4, 20 frames give 17 packets: frame 0 comes out when frame 3 goes in, and the
  // last three never do.
  ASSERT_EQ(result.entries.size(), size_t(frames) - (result.ring - 1));
  EXPECT_EQ(result.entries[0].frameType, 1u);
  for (size_t i = 0; i < result.entries.size(); ++i) {
    const auto& e = result.entries[i];
    EXPECT_EQ(e.dts, 1000 + int64_t(i) * 33);
    EXPECT_EQ(e.ptsOffset, 0);
    EXPECT_GT(e.size, 8u);
    EXPECT_EQ(e.frameType, (i == 0 || i == 9) ? 1u : 2u) << i;
  }
}

TEST_F(Synthetic, BFramesGiveIncreasingDecodeTimestamps) {
  for (int codec : {7, 12}) {
    for (auto& e : result.entries) std::free(e.data);
    result = encode(codec, 2, 30, -1);
    ASSERT_GT(result.entries.size(), 10u);
    bool sawB = false;
    for (size_t i = 0; i < result.entries.size(); ++i) {
      const auto& e = result.entries[i];
      EXPECT_GE(e.ptsOffset, 0) << i;  // DTS never above PTS
      if (i) {
        EXPECT_LT(result.entries[i - 1].dts, e.dts) << i;
      }
      sawB |= e.frameType == 3;
    }
    EXPECT_TRUE(sawB);
    // The first packet moves back one frame interval, to 967, which leaves room for later
    // timestamps to rise strictly without passing their PTS.
    EXPECT_EQ(result.entries[0].dts, 1000 - 33);
  }
}

TEST_F(Synthetic, DefaultMaximumBitrateIsComputedIn64Bits) {
  // 110% of these averages needs more than 32 bits on the way.
  struct Case {
    uint32_t bitrate;
    int64_t parameter;  // 70004, -1: unset
    uint32_t average, max;
  } cases[] = {{20000000, -1, 20000000, 22000000}, {1000000, 3000000000, 3000000000u, 3300000000u}};
  for (const Case& c : cases) {
    for (auto& e : result.entries) std::free(e.data);
    // Two frames are enough, because the rates are read after the first.
    result = encode(7, 0, 2, -1, nullptr, c.bitrate, c.parameter);
    EXPECT_EQ(result.averageBitRate, c.average);
    EXPECT_EQ(result.maxBitRate, c.max);
  }
}

TEST_F(Synthetic, OneHostFrameTwiceIsNeverWritten) {
  std::vector<uint8_t> shared = hostFrame(makePicture(64, 32, 3), 64);
  // Every call gets the same buffer, and encode compares it before and after each one. Eight
  // frames less the three held back give five packets.
  result = encode(7, 0, 8, -1, &shared);
  EXPECT_EQ(result.entries.size(), 5u);
}

}  // namespace
}  // namespace nvenc_test
