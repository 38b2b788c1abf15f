// The U30 decoder and scaler plug-ins loaded by path on the card stand-in:
// a clip decoded into "HN12" (or "NV12") frames and scaled into a ladder with
// the source itself, a smaller full-rate rung and a half-rate rung, every
// rung compared bit for bit with libswscale applied to libavcodec's frames.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "u30_clips.h"
#include "u30sim/scaler_settings.h"

namespace {

using namespace u30clips;

// Pushes eight frames of a generated clip through the scaler plug-in and checks each output pixel
// for pixel. SetUp decodes the clip in software once and indexes those frames by timecode, so a
// decoder callback can find the reference for the record it receives. Two tests feed decoder
// output straight into the scaler, as device handles or as host planes, and a third copies the
// reference frames into a buffer the scaler allocated. The three share startScaler and
// checkRecords, and each destroys the scaler before it asks whether the card is idle.
struct ScalerPlugin : qarvo::host::U30ScalerExports {
  ScalerPlugin() : U30ScalerExports(U30_SCALER_PLUGIN) {}
};

// libswscale with the card's settings, from and to tightly packed NV12.
bytes swscale(const bytes& src, int w, int h, int ow, int oh) {
  SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_NV12, ow, oh, AV_PIX_FMT_NV12, U30SIM_SCALER_SWS_FLAGS, nullptr,
                                   nullptr, nullptr);
  // NV12 holds a full-size luma plane and a chroma plane of half the rows, hence 3/2: a 256x144
  // rung takes 36864 + 18432 = 55296 bytes.
  bytes out(static_cast<size_t>(ow) * oh * 3 / 2);
  // Chroma follows luma without a gap, so for 640x360 it starts at byte 230400.
  const uint8_t* s[4] = {src.data(), src.data() + static_cast<size_t>(w) * h, nullptr, nullptr};
  // Both strides equal the width, because a chroma row holds w/2 interleaved pairs of two bytes.
  const int ss[4] = {w, w, 0, 0};
  uint8_t* d[4] = {out.data(), out.data() + static_cast<size_t>(ow) * oh, nullptr, nullptr};
  const int ds[4] = {ow, ow, 0, 0};
  sws_scale(ctx, s, ss, 0, h, d, ds);
  sws_freeContext(ctx);
  return out;
}

struct Rung {
  int width, height;
  double fps;
};
// The source (640x360 at 25), a full-rate rung and a rung at exactly half the rate.
const std::vector<Rung> kLadder = {{640, 360, 25}, {320, 180, 25}, {256, 144, 12.5}};

class ScaleClip : public ::testing::Test {
 protected:
  void SetUp() override {
    u30t::reset_card();
    clip = demux(makeMp4("h264_640x360", false, "640x360", "bframes=0", 8));
    reference = referenceDecode(clip);
    ASSERT_EQ(reference.size(), 8u);
    for (const Frame& f : reference) referenceByPts[f.timecode] = &f;
  }
  // reservedFirst false: the first initialize comes before the reservation,
  // which vcu-scaler refuses before it starts; the host then sets it and
  // initializes again.
  void startScaler(PluginVideoFourCC fourcc, bool reservedFirst = true) {
    ASSERT_EQ(scaler.create(&h), 0);
    if (reservedFirst) {
      scaler.setGPUID(h, u30t::reservation);
    }
    scaler.setParameter(h, U30ScalerParameterId_FourCC, fourcc);
    scaler.setParameter(h, U30ScalerParameterId_BitsComponent, 8);
    scaler.setSource(h, 640, 360, 25);
    for (size_t k = 0; k < kLadder.size(); ++k)
      ASSERT_EQ(scaler.addScaling(h, kLadder[k].width, kLadder[k].height, kLadder[k].fps, static_cast<int32_t>(k), false), 0);
    if (!reservedFirst) {
      ASSERT_EQ(scaler.initialize(h), -1);
      u30t::expect_card_idle();
      scaler.setGPUID(h, u30t::reservation);
    }
    ASSERT_EQ(scaler.initialize(h), 0);
  }
  // The clip decoded into device frames and each one scaled into the ladder.
  void scaleDeviceFrames() {
    DecoderPlugin decoder;
    size_t frames = 0;
    decodeClip(decoder, clip, PLUGIN_VIDEO_FOURCC_HN12, {}, [&](const PluginVideoFrameBuffer& f) {
      PluginVideoFrameBuffer in = f, out[9]{};
      int32_t n = 0;
      ASSERT_EQ(scaler.scale(h, &in, out, &n), 0);
      EXPECT_EQ(in.handle, nullptr) << "the handle moved to the source record";
      checkRecords(out, n, *referenceByPts.at(f.timecode), frames++, true, f.handle, nullptr);
      freeDeviceRecords(decoder, out, n);
    });
    EXPECT_EQ(frames, reference.size());
    EXPECT_EQ(scaler.destroy(h), 0);
    u30t::expect_card_idle();
    expectTrackerClean(u30t::reservation);
  }
  // Checks one scale call's records against the reference frame: the source
  // first, then the full-rate rung, then on every second frame the half-rate rung.
  void checkRecords(const PluginVideoFrameBuffer* out, int32_t n, const Frame& ref, size_t frameIndex, bool device,
                    const void* sourceHandle, const uint8_t* sourcePlane) {
    ASSERT_EQ(n, frameIndex % 2 == 0 ? 2 : 3) << "frame " << frameIndex;
    for (int32_t k = 0; k < n; ++k) {
      SCOPED_TRACE("frame " + std::to_string(frameIndex) + " record " + std::to_string(k));
      EXPECT_EQ(out[k].width, kLadder[k].width);
      EXPECT_EQ(out[k].height, kLadder[k].height);
      EXPECT_EQ(out[k].fourcc, device ? PLUGIN_VIDEO_FOURCC_HN12 : PLUGIN_VIDEO_FOURCC_NV12);
      const bytes pixels = device ? deviceFramePixels(out[k].handle, out[k].width, out[k].height)
                                  : u30t::pack_nv12(out[k].planes[0], static_cast<size_t>(out[k].strides[0]),
                                                    out[k].planes[1], static_cast<size_t>(out[k].strides[1]),
                                                    out[k].width, out[k].height);
      const bytes want = k == 0 ? ref.nv12 : swscale(ref.nv12, 640, 360, out[k].width, out[k].height);
      EXPECT_TRUE(pixels == want) << "pixels differ";
    }
    if (device) {
      EXPECT_EQ(out[0].handle, sourceHandle) << "the source record is the decoded frame itself";
    } else {
      EXPECT_EQ(out[0].planes[0], sourcePlane);
    }
  }
  void freeDeviceRecords(DecoderPlugin& decoder, PluginVideoFrameBuffer* out, int32_t n) {
    for (int32_t k = 0; k < n; ++k) EXPECT_EQ(decoder.freeObject(nullptr, out[k].handle), 0);
  }

  Mp4Clip clip;
  std::vector<Frame> reference;
  std::map<int64_t, const Frame*> referenceByPts;
  ScalerPlugin scaler;
  PluginVideoHandle h = nullptr;
};

TEST_F(ScaleClip, DeviceFramesFromTheDecoderIntoTheLadder) {
  startScaler(PLUGIN_VIDEO_FOURCC_HN12);
  scaleDeviceFrames();
}

TEST_F(ScaleClip, StartRefusedForWantOfAReservationIsTriedAgain) {
  startScaler(PLUGIN_VIDEO_FOURCC_HN12, false);
  scaleDeviceFrames();
}

TEST_F(ScaleClip, HostFramesFromTheDecoderIntoTheLadder) {
  startScaler(PLUGIN_VIDEO_FOURCC_NV12);
  DecoderPlugin decoder;
  size_t frames = 0;
  decodeClip(decoder, clip, PLUGIN_VIDEO_FOURCC_NV12, {}, [&](const PluginVideoFrameBuffer& f) {
    PluginVideoFrameBuffer in = f, out[9]{};
    int32_t n = 0;
    ASSERT_EQ(scaler.scale(h, &in, out, &n), 0);
    // Nothing is freed here: the scaler holds its host-memory outputs until the next scale or
    // destroy, so they must be checked inside the callback.
    checkRecords(out, n, *referenceByPts.at(f.timecode), frames++, false, nullptr, f.planes[0]);
  });
  EXPECT_EQ(frames, reference.size());
  EXPECT_EQ(scaler.destroy(h), 0);
  u30t::expect_card_idle();
}

TEST_F(ScaleClip, HostFramesFromAllocFrameBuffers) {
  startScaler(PLUGIN_VIDEO_FOURCC_NV12);
  PluginVideoFrameBuffer buffer{};
  ASSERT_EQ(scaler.allocFrame(h, 640, 360, 0, &buffer), 0);
  ASSERT_GE(buffer.strides[0], 640);
  for (size_t i = 0; i < reference.size(); ++i) {
    const bytes& src = reference[i].nv12;
    // Rows are copied one at a time because the buffer's stride may exceed the 640 bytes of a
    // packed row.
    for (int y = 0; y < 360; ++y)
      std::copy_n(src.data() + static_cast<size_t>(y) * 640, 640, buffer.planes[0] + static_cast<size_t>(y) * buffer.strides[0]);
    for (int y = 0; y < 180; ++y)
      std::copy_n(src.data() + 640 * 360 + static_cast<size_t>(y) * 640, 640,
                  buffer.planes[1] + static_cast<size_t>(y) * buffer.strides[1]);
    // The copy leaves the handle in buffer intact for freeFrame after the loop. One buffer can
    // serve all frames because each is checked before the next overwrites it.
    PluginVideoFrameBuffer in = buffer, out[9]{};
    int32_t n = 0;
    ASSERT_EQ(scaler.scale(h, &in, out, &n), 0);
    checkRecords(out, n, reference[i], i, false, nullptr, buffer.planes[0]);
  }
  // The buffer goes back before destroy, while h is still valid.
  EXPECT_EQ(scaler.freeFrame(h, &buffer), 0);
  EXPECT_EQ(buffer.handle, nullptr);
  EXPECT_EQ(scaler.destroy(h), 0);
  u30t::expect_card_idle();
}

}  // namespace
