// One encoder instance of the plug-in on a CUDA context of the stand-in, with
// the NVENC stand-in's synthetic backend, for tests that call the plug-in's
// exports directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "VideoEncoderH26XNVENC12Plugin.h"
#include "sim_cuda/control.h"
#include "sim_nvenc/control.h"
#include "host_context.h"
#include "test_frames.h"

namespace nvenc_test {

struct HostOutput {
  PluginVideoEncoderOutput out{};
  std::vector<PluginVideoEncoderOutputFrame> all;  // every entry since the start
  void reset() {
    out.count = 0;
    out.capacity = PLUGIN_VIDEO_ENCODER_OUTPUT_FRAMES;
  }
  void collect() {
    for (uint32_t i = 0; i < out.count; ++i) all.push_back(out.frames[i]);
  }
  ~HostOutput() {
    for (auto& f : all) std::free(f.data);  // no allocator: the buffers are ours
  }
};

class PluginTest : public ::testing::Test {
 protected:
  static CUcontext sharedContext() { return hostCudaContext(); }

  void SetUp() override {
    simnvenc_reset();
    simnvenc_set_backend(SIM_NVENC_BACKEND_SYNTHETIC);
    simcuda_reset();
    ctx = sharedContext();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(qarvoVideoEncoder_create(&h), 0);
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override {
    if (h) qarvoVideoEncoder_destroy(h);
    SimNvencCounters c{};
    simnvenc_counters(&c);
    EXPECT_EQ(c.sessions, 0);
    EXPECT_EQ(c.leaksAtDestroy, 0);
    EXPECT_EQ(c.misuse, 0);
    SimCudaCounters cc{};
    simcuda_counters(&cc);
    EXPECT_EQ(cc.allocations, 0);
    EXPECT_EQ(cc.stackDepth, 0);
  }

  VideoEncoderNVENCInstance* instance() { return static_cast<VideoEncoderNVENCInstance*>(h); }

  void configure(int codec = 7, uint32_t w = 64, uint32_t hgt = 32, double fps = 30, uint32_t bitrate = 2000000) {
    PluginVideoCUDAContext c{ctx, nullptr, 0};
    qarvoVideoEncoder_setCUDAContext(h, &c);
    qarvoVideoEncoder_setFrameSize(h, w, hgt);
    qarvoVideoEncoder_setFrameRate(h, fps);
    qarvoVideoEncoder_setBitrate(h, bitrate);
    qarvoVideoEncoder_setCodecAndVersion(h, codec, 0);
    width = w;
    height = hgt;
  }

  // One host frame with this PTS; the entries go to `host`.
  void feed(int64_t pts, int index, uint32_t keyFrame = 0) {
    Picture p = makePicture(int(width), int(height), index);
    std::vector<uint8_t> f = hostFrame(p, int(width));
    PluginVideoEncoderInput in{};
    in.data = f.data();
    in.stride = width;
    in.width = width;
    in.height = height;
    in.keyFrame = keyFrame;
    in.pts = pts;
    host.reset();
    qarvoVideoEncoder_addFrame3(h, &in, &host.out);
    host.collect();
  }

  // The last record NVENC received for the named entry.
  const SimNvencCall* lastCall(const char* entry) {
    for (size_t i = simnvenc_journal_size(); i-- > 0;) {
      const SimNvencCall* c = simnvenc_journal_at(i);
      if (std::string(c->entry) == entry) return c;
    }
    return nullptr;
  }

  PluginVideoHandle h = nullptr;
  CUcontext ctx = nullptr;
  uint32_t width = 64, height = 32;
  HostOutput host;
};

}  // namespace nvenc_test
