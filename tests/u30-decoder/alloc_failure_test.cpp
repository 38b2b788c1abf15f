// Every allocation of a whole decode session fails once in turn: no exception
// leaves an export, and no frame is released twice or left behind.
#include "alloc_failure.h"

#include <vector>

#include "u30d_support.h"

namespace {

using namespace u30d_test;
using u30_fake::FrameRegistry;

// Most results are ignored on purpose: one call may fail in a run and the session must still get
// to its end. A failed create stops it, for want of a handle.
void decodeSession(PluginVideoFourCC fourcc, const std::function<void()>& arm) {
  const bytes record = avcRecord(4, {h264Sps(4, 3, 0, 1, 50)}, {kPps});
  std::vector<bytes> units;
  for (int k = 0; k < 6; ++k) units.push_back(lp(4, {{static_cast<uint8_t>(k == 0 ? 0x65 : 0x41), 0x9A, 0x11}}));
  std::vector<void*> hostFrames;
  // Room for the at most nine handles, taken before arm(): a push_back that had to grow could
  // otherwise meet the planned failure and throw out of the scenario.
  hostFrames.reserve(32);
  PluginVideoHandle h = nullptr;
  arm();
  if (u30d_qarvoVideoDecoder_create(&h) != 0) return;
  u30d_qarvoVideoDecoder_setGPUID(h, 0);
  u30d_qarvoVideoDecoder_setParameterValueLong(h, 30004, 7);
  u30d_qarvoVideoDecoder_setParameterValueLong(h, 30005, fourcc);
  u30d_qarvoVideoDecoder_decodeCodecConfig(h, record.data(), 0, static_cast<uint32_t>(record.size()));
  u30d_qarvoVideoDecoder_initialize(h);  // retries a start that failed
  uint32_t flags = 0;
  PluginVideoFrameBuffer f{};
  // Six rounds feed a unit each; three more add nothing and pass true to decode2.
  for (size_t k = 0; k < units.size() + 3; ++k) {
    if (k < units.size()) {
      u30d_qarvoVideoDecoder_addFrame(h, units[k].data(), 0, static_cast<uint32_t>(units[k].size()),
                                      static_cast<int64_t>(k) * 40, k == 0 ? 1 : 2);
    }
    u30d_qarvoVideoDecoder_decode2(h, &flags, k >= units.size());
    if ((flags & 0x04) && u30d_qarvoVideoDecoder_getFrameBuffer(h, &f) == 0 && f.handle) hostFrames.push_back(f.handle);
  }
  u30d_qarvoVideoDecoder_destroy(h);
  // Released after destroy, so frames the host still holds must outlive their decoder.
  for (void* obj : hostFrames) u30d_qarvoVideoDecoder_freeObject(nullptr, static_cast<xvcu_opaque_object*>(obj));
}

class DecoderAllocFailure : public ::testing::TestWithParam<PluginVideoFourCC> {};

TEST_P(DecoderAllocFailure, EveryAllocationFailsOnce) {
  const long runs = u30_alloc::at_every_allocation([](const std::function<void()>& arm) {
    u30_fake::Decoders::get().reset();
    FrameRegistry::get().reset();
    decodeSession(GetParam(), arm);
    // Disarmed before the checks, whose own allocations would otherwise go on counting down in a
    // run that did not reach its nth.
    u30_alloc::countdown = 0;
    EXPECT_EQ(FrameRegistry::get().liveCount(), 0u);
    EXPECT_EQ(FrameRegistry::get().bad_releases, 0u);
  });
  // The result is the number of the run that ended without a failure, so 51 means that 50
  // allocations failed in turn.
  EXPECT_GT(runs, 50) << "the session allocates; each allocation must have failed once";
}

INSTANTIATE_TEST_SUITE_P(Formats, DecoderAllocFailure,
                         ::testing::Values(PLUGIN_VIDEO_FOURCC_NV12, PLUGIN_VIDEO_FOURCC_HN12),
                         [](const ::testing::TestParamInfo<PluginVideoFourCC>& i) {
                           return i.param == PLUGIN_VIDEO_FOURCC_NV12 ? "NV12" : "HN12";
                         });

}  // namespace
