// Every allocation of a whole scaling session fails once in turn: no
// exception leaves an export, and no frame is released twice or left behind.
#include "alloc_failure.h"

#include <functional>
#include <vector>

#include "VideoScalerXilinxPlugin.h"
#include "fake_scaler.h"

namespace {

using u30_fake::FrameRegistry;

// Runs one session from create to destroy as a host would, going on after failed steps so that
// later calls meet a half-built instance. The input frames and the bookkeeping vectors are set up
// before arm(), so injected failures hit the session and not the preparation. With HN12 the inputs
// go in by handle and may change owner; with NV12 the test keeps and releases them itself.
// Whatever the host still owns is released after destroy, so the caller can expect no live frame.
void scaleSession(bool hn12, const std::function<void()>& arm) {
  std::vector<void*> hostFrames;
  // Three inputs add at most one handle plus nine outputs each, 30 in all, so the push_back calls
  // never allocate while failures are armed.
  hostFrames.reserve(64);
  std::vector<void*> inputs;
  for (int k = 0; k < 3; ++k) {
    uint8_t* planes[2];
    inputs.push_back(FrameRegistry::get().make(false, 1920, 1080, 2048, planes));
  }
  PluginVideoHandle h = nullptr;
  arm();
  // No instance exists after a failed create, so only the inputs need releasing and destroy is not
  // called.
  if (u30s_qarvoVideoScaler_create(&h) != 0) {
    for (void* in : inputs) {
      auto* obj = static_cast<xvcu_opaque_object*>(in);
      FrameRegistry::release(&obj);
    }
    return;
  }
  u30s_qarvoVideoScaler_setGPUID(h, 0);
  u30s_qarvoVideoScaler_setParameterValueLong(h, 1003, hn12 ? PLUGIN_VIDEO_FOURCC_HN12 : PLUGIN_VIDEO_FOURCC_NV12);
  u30s_qarvoVideoScaler_setSource(h, 1920, 1080, 30);
  u30s_qarvoVideoScaler_addScaling(h, 1920, 1080, 30, 0, false);
  u30s_qarvoVideoScaler_addScaling(h, 1280, 720, 30, 1, false);
  u30s_qarvoVideoScaler_addScaling(h, 640, 360, 15, 2, false);
  const bool started = u30s_qarvoVideoScaler_initialize(h) == 0;
  PluginVideoFrameBuffer buffer{};
  u30s_qarvoVideoScaler_allocFrame(h, 1920, 1080, 0, &buffer);
  for (void* in : inputs) {
    // Starts from the allocated buffer for its planes and size; only the handle decides whether a
    // device frame is passed in.
    PluginVideoFrameBuffer src = buffer, out[9]{};
    src.handle = hn12 ? in : nullptr;
    int32_t n = 0;
    const int32_t rc = u30s_qarvoVideoScaler_scale(h, &src, out, &n);
    if (hn12) {
      // The plug-in released the input, or gave it back in the pass-through
      // record; a call that failed before taking it leaves it with the host.
      if (!started || rc == -1) hostFrames.push_back(in);
      for (int32_t k = 0; k < n; ++k)
        if (out[k].handle) hostFrames.push_back(out[k].handle);
    } else {
      auto* obj = static_cast<xvcu_opaque_object*>(in);
      FrameRegistry::release(&obj);
    }
  }
  u30s_qarvoVideoScaler_freeFrame(h, &buffer);
  u30s_qarvoVideoScaler_destroy(h);
  for (void* obj : hostFrames) {
    auto* o = static_cast<xvcu_opaque_object*>(obj);
    // A handle can be listed twice, as an input and as a pass-through output, so the check keeps
    // the test from causing a double release itself.
    if (FrameRegistry::get().isLive(o)) FrameRegistry::release(&o);
  }
}

class ScalerAllocFailure : public ::testing::TestWithParam<bool> {};

TEST_P(ScalerAllocFailure, EveryAllocationFailsOnce) {
  const long runs = u30_alloc::at_every_allocation([](const std::function<void()>& arm) {
    u30_fake::Scalers::get().reset();
    FrameRegistry::get().reset();
    scaleSession(GetParam(), arm);
    // Read before the countdown is cleared. Clearing it disarms the injection, so the checks below
    // can allocate freely.
    const bool failedHere = u30_alloc::failed;
    u30_alloc::countdown = 0;
    EXPECT_EQ(FrameRegistry::get().liveCount(), 0u) << (failedHere ? "with a failed allocation" : "");
    EXPECT_EQ(FrameRegistry::get().bad_releases, 0u);
  });
  // Guards against an empty pass: if allocations were not being counted, the loop would end after
  // a few runs with nothing tested.
  EXPECT_GT(runs, 20);
}

INSTANTIATE_TEST_SUITE_P(Formats, ScalerAllocFailure, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "HN12" : "NV12"; });

}  // namespace
