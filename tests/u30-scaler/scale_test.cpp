// The scaler instance over the scripted scaler table: parameters, frame
// buffers, the order and count of output records, and who releases each frame.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "VideoScalerXilinxPlugin.h"
#include "fake_scaler.h"

namespace {

using u30_fake::FakeScaler;
using u30_fake::FrameRegistry;
using u30_fake::Scalers;

// Drives one scaler instance through its C entry points over a scripted scaler table and checks
// both sides: what the host gets back, and what reached the table. The fixture makes a fresh
// instance per test, and TearDown destroys it and checks the release and destroy counters. Most
// tests configure the source and ladder, initialize, feed frames through scale and then account
// for frame ownership, which depends on three things: device or host memory, stable rate, and
// whether the ladder has a rung of the source's own size. That rung is the pass-through and is not
// an output of the scripted scaler. A test that destroys the instance itself has to clear the
// handle afterwards.
class ScalerInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script and the frame registry outlive a single test, so both are emptied before create;
    // counters left by an earlier test would otherwise show up in TearDown's checks.
    Scalers::get().reset();
    FrameRegistry::get().reset();
    ASSERT_EQ(u30s_qarvoVideoScaler_create(&h), 0);
  }
  void TearDown() override {
    // The handle is null when create failed, since TearDown still runs after a fatal failure in
    // SetUp, or when the test destroyed the instance itself. Tests that expect destroy to fail
    // must take that second way, because 0 is demanded here.
    if (h) {
      EXPECT_EQ(u30s_qarvoVideoScaler_destroy(h), 0);
    }
    // Only double releases are counted here. A frame that is still live does not fail the test, so
    // tests that care about leaks check liveCount themselves.
    EXPECT_EQ(FrameRegistry::get().bad_releases, 0u) << "a frame handle was released twice";
    EXPECT_EQ(Scalers::get().aliveCount(), 0u);
    EXPECT_EQ(Scalers::get().bad_destroys, 0u);
  }
  // The host's opaque handle is the session itself, which lets tests read fields that no entry
  // point returns, such as is_initialized.
  U30ScalerSession* s() { return static_cast<U30ScalerSession*>(h); }
  FakeScaler* fake() { return Scalers::last(); }

  // 1920x1080 at 30 with the source, 1280x720 at 30 and 640x360 at 15.
  void startLadder(PluginVideoFourCC fourcc, bool stable, bool withPassThrough = true) {
    u30s_qarvoVideoScaler_setGPUID(h, 2);
    u30s_qarvoVideoScaler_setParameterValueLong(h, 1003, fourcc);
    u30s_qarvoVideoScaler_setParameterValueLong(h, 1004, 8);
    u30s_qarvoVideoScaler_setSource(h, 1920, 1080, 30);
    // The source-size rung is deliberately not added first: its record must still come out ahead
    // of the 1280x720 one. The fatal assertions here end only this helper, not the test that
    // called it.
    ASSERT_EQ(u30s_qarvoVideoScaler_addScaling(h, 1280, 720, 30, 0, stable), 0);
    if (withPassThrough) {
      ASSERT_EQ(u30s_qarvoVideoScaler_addScaling(h, 1920, 1080, 30, 1, stable), 0);
    }
    ASSERT_EQ(u30s_qarvoVideoScaler_addScaling(h, 640, 360, 15, 2, stable), 0);
    ASSERT_EQ(u30s_qarvoVideoScaler_initialize(h), 0);
  }
  // A device frame as the decoder hands it out.
  void* deviceFrame() {
    // Device frames have no host planes, so only the handle identifies them. Each call makes a new
    // frame, as a successful scale takes the handle out of the input record.
    uint8_t* planes[2] = {nullptr, nullptr};
    return FrameRegistry::get().make(false, 1920, 1080, 2048, planes);
  }
  std::vector<std::pair<int32_t, int32_t>> sizes(const PluginVideoFrameBuffer* out, int32_t n) {
    std::vector<std::pair<int32_t, int32_t>> v;
    for (int32_t k = 0; k < n; ++k) v.push_back({out[k].width, out[k].height});
    return v;
  }
  void freeAll(PluginVideoFrameBuffer* out, int32_t n) {
    // Records without a handle are skipped, such as host-memory outputs and the stable-rate
    // pass-through. The release works on a local copy, so the record keeps its old handle value;
    // calling this twice on the same records would release those frames twice.
    for (int32_t k = 0; k < n; ++k) {
      auto* obj = static_cast<xvcu_opaque_object*>(out[k].handle);
      if (obj) FrameRegistry::release(&obj);
    }
  }
  PluginVideoHandle h = nullptr;
};

using Sizes = std::vector<std::pair<int32_t, int32_t>>;

TEST_F(ScalerInstance, ParametersAfterCreate) {
  int64_t v = 0;
  // A value no call should produce: it is still -3 at the end, which shows that the type query
  // answers 0 for known and unknown ids alike without writing its output.
  int32_t type = -3;
  EXPECT_EQ(u30s_qarvoVideoScaler_getParameterValueLong(h, 1001, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(u30s_qarvoVideoScaler_getParameterValueLong(h, 1002, &v), 0);
  EXPECT_EQ(v, -1);
  // Ids 1003 and 1004 can be set but not read back. The 77 has to survive both refused reads, so a
  // failed getter leaves the caller's variable alone.
  v = 77;
  EXPECT_EQ(u30s_qarvoVideoScaler_getParameterValueLong(h, 1003, &v), -1);
  EXPECT_EQ(u30s_qarvoVideoScaler_getParameterValueLong(h, 1004, &v), -1);
  EXPECT_EQ(v, 77);
  // The reservation set here is the value read back as 1002, which was -1 until now.
  EXPECT_EQ(u30s_qarvoVideoScaler_setGPUID(h, 5), 0);
  EXPECT_EQ(u30s_qarvoVideoScaler_getParameterValueLong(h, 1002, &v), 0);
  EXPECT_EQ(v, 5);
  for (int32_t id : {1001, 1002, 1003, 1004, 0}) EXPECT_EQ(u30s_qarvoVideoScaler_getParameterValueType(h, id, &type), 0);
  EXPECT_EQ(type, -3);
  // 1005 and 1000 lie just outside the accepted ids 1001 to 1004 on either side.
  EXPECT_EQ(u30s_qarvoVideoScaler_setParameterValueLong(h, 1005, 1), -1);
  EXPECT_EQ(u30s_qarvoVideoScaler_setParameterValueLong(h, 1000, 1), -1);
  double d = 4.5;
  EXPECT_EQ(u30s_qarvoVideoScaler_setParameterValueDouble(h, 1001, 1.0), -1);
  EXPECT_EQ(u30s_qarvoVideoScaler_getParameterValueDouble(h, 1001, &d), -1);
  EXPECT_EQ(d, 4.5);
  EXPECT_EQ(u30s_qarvoVideoScaler_setDefaults(h, 1, 2), 0);
  char text[2] = {'x', 0};
  uint32_t major = 9, minor = 9;
  EXPECT_EQ(u30s_qarvoVideoEncoder_getVersion(text, 2, &major, &minor), 0);
  EXPECT_EQ(text[0], 0);
  // Folds both numbers into one check: major 0 and minor 5 give 0 * 100 + 5 = 5, while the
  // untouched 9 and 9 would give 909.
  EXPECT_EQ(major * 100 + minor, 5u);
}

TEST_F(ScalerInstance, ReservationIsForcedAtInitialize) {
  // 1001 already reads 1 after create, so 0 is written first; otherwise the 1 read after the start
  // would prove nothing.
  u30s_qarvoVideoScaler_setParameterValueLong(h, 1001, 0);
  startLadder(PLUGIN_VIDEO_FOURCC_HN12, false);
  int64_t v = 0;
  EXPECT_EQ(u30s_qarvoVideoScaler_getParameterValueLong(h, 1001, &v), 0);
  EXPECT_EQ(v, 1);
}

// Before 1003 and 1004 are set the scaler is 8-bit NV12 in host memory, so
// frames can be allocated right after create.
TEST_F(ScalerInstance, AllocFrameWorksFromCreateOn) {
  PluginVideoFrameBuffer f{};
  ASSERT_EQ(u30s_qarvoVideoScaler_allocFrame(h, 1280, 720, 0, &f), 0);
  ASSERT_EQ(fake()->alloc_requests.size(), 1u);
  EXPECT_EQ(fake()->alloc_requests[0].bits_component, 8);
  EXPECT_EQ(fake()->alloc_requests[0].format, yuv_nv12);
  EXPECT_EQ(f.width, 1280);
  EXPECT_EQ(f.height, 720);
  EXPECT_EQ(f.fourcc, PLUGIN_VIDEO_FOURCC_NV12);
  EXPECT_EQ(f.strides[0], 1280);
  ASSERT_NE(f.planes[0], nullptr);
  ASSERT_NE(f.handle, nullptr);
  EXPECT_EQ(u30s_qarvoVideoScaler_freeFrame(h, &f), 0);
  EXPECT_EQ(f.handle, nullptr);
  EXPECT_EQ(f.planes[0], nullptr);
  EXPECT_EQ(u30s_qarvoVideoScaler_freeFrame(h, &f), 0) << "a record without a frame is left alone";
  // Any non-null pointer the scaler did not hand out will do, and the record's own address is at
  // hand. The call fails, yet it still clears the handle, so the host cannot pass the bad pointer
  // again.
  f.handle = &f;  // not a frame of the scaler
  EXPECT_EQ(u30s_qarvoVideoScaler_freeFrame(h, &f), -1);
  EXPECT_EQ(f.handle, nullptr);
  EXPECT_EQ(u30s_qarvoVideoScaler_allocFrame(h, 0, 720, 0, &f), -1);
}

// Without parameters 1003 and 1004 the scaler runs 8-bit NV12 in host memory.
TEST_F(ScalerInstance, DefaultsAreEightBitNv12InHostMemory) {
  u30s_qarvoVideoScaler_setGPUID(h, 0);
  u30s_qarvoVideoScaler_setSource(h, 1920, 1080, 30);
  ASSERT_EQ(u30s_qarvoVideoScaler_addScaling(h, 1280, 720, 30, 0, false), 0);
  ASSERT_EQ(u30s_qarvoVideoScaler_initialize(h), 0);
  EXPECT_EQ(fake()->input.video_info.format, yuv_nv12);
  EXPECT_EQ(fake()->input.video_info.bits_component, 8);
  EXPECT_EQ(fake()->outputs.at(0).video_info.bits_component, 8);
  // NV12 chroma is interleaved at half the rows: 1080 / 2 = 540 rows of 1920 bytes, hence the same
  // stride for both planes.
  std::vector<uint8_t> luma(1920 * 1080), chroma(1920 * 540);
  PluginVideoFrameBuffer in{}, out[9]{};
  in.planes[0] = luma.data();
  in.planes[1] = chroma.data();
  in.strides[0] = in.strides[1] = 1920;
  int32_t n = 0;
  ASSERT_EQ(u30s_qarvoVideoScaler_scale(h, &in, out, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(out[0].fourcc, PLUGIN_VIDEO_FOURCC_NV12);
  // Pointer equality shows that the host's plane goes to the scaler without a copy, so the host's
  // buffer must stay valid during the call.
  EXPECT_EQ(fake()->calls.at(0).input.data[0], luma.data());
}

TEST_F(ScalerInstance, RecordsComeInLadderOrderWithTheHalfRateRungEveryOtherFrame) {
  startLadder(PLUGIN_VIDEO_FOURCC_HN12, false);
  for (int frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE(frame);
    PluginVideoFrameBuffer in{};
    in.fourcc = PLUGIN_VIDEO_FOURCC_HN12;
    in.handle = deviceFrame();
    void* source = in.handle;
    PluginVideoFrameBuffer out[9]{};
    int32_t n = -1;
    ASSERT_EQ(u30s_qarvoVideoScaler_scale(h, &in, out, &n), 0);
    // The 15 fps rung is due on every second frame of a 30 fps source, and the first frame is not
    // one of them: frames 0 and 2 give two records, frames 1 and 3 give three.
    const Sizes want = frame % 2 == 0 ? Sizes{{1920, 1080}, {1280, 720}} : Sizes{{1920, 1080}, {1280, 720}, {640, 360}};
    EXPECT_EQ(sizes(out, n), want);
    EXPECT_EQ(out[0].handle, source) << "the pass-through record carries the source frame";
    EXPECT_EQ(in.handle, nullptr);
    for (int32_t k = 0; k < n; ++k) {
      EXPECT_EQ(out[k].fourcc, PLUGIN_VIDEO_FOURCC_HN12);
      EXPECT_TRUE(FrameRegistry::get().isLive(out[k].handle));
    }
    freeAll(out, n);
  }
  // The source frames are covered too: each left scale in record 0, so freeAll released it with
  // the scaled ones.
  EXPECT_EQ(FrameRegistry::get().liveCount(), 0u);
  EXPECT_EQ(fake()->calls[0].input.pts, -1);
  // The input record's width was left at 0, so the 1920 comes from setSource and not from the
  // frame.
  EXPECT_EQ(fake()->calls[0].input.info.width, 1920);
}

TEST_F(ScalerInstance, Hn12InputIsReleasedByThePluginWithoutPassThrough) {
  startLadder(PLUGIN_VIDEO_FOURCC_HN12, false, false);
  PluginVideoFrameBuffer in{};
  in.handle = deviceFrame();
  void* source = in.handle;
  PluginVideoFrameBuffer out[9]{};
  int32_t n = 0;
  ASSERT_EQ(u30s_qarvoVideoScaler_scale(h, &in, out, &n), 0);
  // One record only, as this is the first frame and the 15 fps rung is not due. With no record to
  // carry the source back to the host, the plug-in has to release it.
  EXPECT_EQ(sizes(out, n), (Sizes{{1280, 720}}));
  EXPECT_FALSE(FrameRegistry::get().isLive(source));
  EXPECT_EQ(in.handle, nullptr) << "the record no longer holds the released frame";
  freeAll(out, n);
}

TEST_F(ScalerInstance, Hn12InputWithoutHandleIsRefusedOutsideStableRate) {
  startLadder(PLUGIN_VIDEO_FOURCC_HN12, false);
  PluginVideoFrameBuffer in{}, out[9]{};
  int32_t n = 42;
  EXPECT_EQ(u30s_qarvoVideoScaler_scale(h, &in, out, &n), -1);
  // This refusal leaves the count untouched, unlike a scale before initialize or a failure inside
  // vcu-scaler, which both set it to 0.
  EXPECT_EQ(n, 42);
  EXPECT_TRUE(fake()->calls.empty());
}

// Stable rate: a null handle repeats the frame vcu-scaler keeps, which needs
// one to have been given; the pass-through record carries no handle, as
// vcu-scaler owns every input frame.
TEST_F(ScalerInstance, StableRateRepeatsOnlyAKeptFrameAndKeepsOneOwner) {
  startLadder(PLUGIN_VIDEO_FOURCC_HN12, true);
  PluginVideoFrameBuffer in{}, out[9]{};
  int32_t n = 0;
  EXPECT_EQ(u30s_qarvoVideoScaler_scale(h, &in, out, &n), -1) << "nothing to repeat yet";
  EXPECT_TRUE(fake()->calls.empty());
  in.handle = deviceFrame();
  void* source = in.handle;
  ASSERT_EQ(u30s_qarvoVideoScaler_scale(h, &in, out, &n), 0);
  // The refused call above did not advance the frame count: this is still the first frame, so the
  // 15 fps rung is absent.
  EXPECT_EQ(sizes(out, n), (Sizes{{1920, 1080}, {1280, 720}}));
  EXPECT_EQ(out[0].handle, nullptr);
  EXPECT_TRUE(FrameRegistry::get().isLive(source)) << "vcu-scaler keeps it for repeats";
  EXPECT_EQ(in.handle, nullptr) << "the frame is vcu-scaler's now";
  freeAll(out, n);
  in.handle = nullptr;
  ASSERT_EQ(u30s_qarvoVideoScaler_scale(h, &in, out, &n), 0);
  // A repeat counts as a frame of its own, so the half-rate rung falls due here.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(fake()->calls.back().input.video_object, nullptr);
  freeAll(out, n);
}

TEST_F(ScalerInstance, Nv12OutputsAreHeldUntilTheNextScaleAndDestroy) {
  startLadder(PLUGIN_VIDEO_FOURCC_NV12, false);
  ASSERT_NE(s()->pass_through_frame, nullptr) << "a host-memory pass-through gets a source-size frame";
  std::vector<uint8_t> luma(1920 * 1080, 16), chroma(1920 * 540, 128);
  PluginVideoFrameBuffer in{};
  in.planes[0] = luma.data();
  in.planes[1] = chroma.data();
  in.strides[0] = in.strides[1] = 1920;
  PluginVideoFrameBuffer out[9]{};
  int32_t n = 0;
  ASSERT_EQ(u30s_qarvoVideoScaler_scale(h, &in, out, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(out[0].planes[0], luma.data()) << "the pass-through is the host's own frame";
  EXPECT_EQ(out[0].strides[0], 1920);
  EXPECT_EQ(out[1].fourcc, PLUGIN_VIDEO_FOURCC_NV12);
  EXPECT_EQ(out[1].handle, nullptr);
  EXPECT_EQ(out[1].strides[0], 1280);
  EXPECT_EQ(fake()->calls[0].input.data[0], luma.data());
  EXPECT_EQ(fake()->calls[0].input.linesize[0], 1920);
  // The one live frame is the 1280x720 output. Its record has no handle, so the host has nothing
  // to free and may read the planes only until the next scale or destroy.
  EXPECT_EQ(FrameRegistry::get().liveCount(), 1u);
  ASSERT_EQ(u30s_qarvoVideoScaler_scale(h, &in, out, &n), 0);
  EXPECT_EQ(n, 3);
  // The second call releases that one frame and makes two, 1280x720 and 640x360; without the
  // release the count would be 3.
  EXPECT_EQ(FrameRegistry::get().liveCount(), 2u) << "the previous outputs were released";
  EXPECT_EQ(u30s_qarvoVideoScaler_destroy(h), 0);
  h = nullptr;
  EXPECT_EQ(FrameRegistry::get().liveCount(), 0u);
  // The scripted table stays in the list after it is destroyed, so its counters can still be read.
  EXPECT_EQ(Scalers::last()->close_calls, 1u);
  EXPECT_TRUE(Scalers::last()->allocated.empty()) << "the pass-through frame was given back";
}

TEST_F(ScalerInstance, ScaleBeforeInitializeIsRefused) {
  PluginVideoFrameBuffer in{}, out[9]{};
  int32_t n = 7;
  EXPECT_EQ(u30s_qarvoVideoScaler_scale(h, &in, out, &n), -1);
  EXPECT_EQ(n, 0);
}

TEST_F(ScalerInstance, SecondInitializeTouchesNothing) {
  startLadder(PLUGIN_VIDEO_FOURCC_NV12, false);
  const xvcu_video_buffer* passThroughFrame = s()->pass_through_frame;
  const size_t allocs = fake()->allocated.size();
  // A rung is still accepted after the start, but it has no effect: the refused initialize below
  // stops before vcu-scaler and leaves the output count at 2, the two scaled rungs without the
  // pass-through.
  ASSERT_EQ(u30s_qarvoVideoScaler_addScaling(h, 320, 180, 15, 3, false), 0);
  EXPECT_EQ(u30s_qarvoVideoScaler_initialize(h), -1);
  EXPECT_EQ(fake()->init_calls, 1u);
  EXPECT_EQ(s()->scaler_param.num_output, 2u);
  EXPECT_EQ(s()->pass_through_frame, passThroughFrame);
  EXPECT_EQ(fake()->allocated.size(), allocs);
  EXPECT_TRUE(s()->is_initialized);
}

TEST_F(ScalerInstance, ScalerFailuresAreReported) {
  startLadder(PLUGIN_VIDEO_FOURCC_HN12, false, false);
  fake()->video_status = -1013;
  PluginVideoFrameBuffer in{}, out[9]{};
  in.handle = deviceFrame();
  int32_t n = 5;
  // scale hands vcu-scaler's own status to the host, whereas destroy below turns a failed close
  // into a plain -1.
  EXPECT_EQ(u30s_qarvoVideoScaler_scale(h, &in, out, &n), -1013);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(FrameRegistry::get().liveCount(), 0u) << "the input was still released";
  fake()->close_status = -1021;
  EXPECT_EQ(u30s_qarvoVideoScaler_destroy(h), -1);
  h = nullptr;
}

TEST_F(ScalerInstance, StartRefusedByTheScaler) {
  u30s_qarvoVideoScaler_setSource(h, 1920, 1080, 30);
  ASSERT_EQ(u30s_qarvoVideoScaler_addScaling(h, 1280, 720, 30, 0, false), 0);
  EXPECT_EQ(u30s_qarvoVideoScaler_initialize(h), -1) << "no reservation id";
  EXPECT_FALSE(s()->is_initialized);
  // vcu-scaler refused before it counted as started, so its close fails too.
  EXPECT_EQ(u30s_qarvoVideoScaler_destroy(h), -1);
  EXPECT_EQ(Scalers::last()->close_calls, 1u);
  h = nullptr;
}

// Only a start that succeeded is final. A start that vcu-scaler refused
// before it began can be tried again once the host mends what was wrong; one
// that it refused after it began is refused again by vcu-scaler itself.
struct RetryCase {
  // Becomes the last part of the test's name, so it must be unique and use only letters, digits
  // and underscores.
  const char* name;
  bool reservedFirst;      // the reservation is set before the first initialize
  int32_t firstStatus;     // what vcu-scaler's start answers the first time
  int32_t retryResult;     // initialize after the reservation is set
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

// The fixture derives from the plain Test class, so the parameter comes in through
// WithParamInterface and the same SetUp and TearDown serve both kinds of test.
class StartRetry : public ScalerInstance, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(StartRetry, OnlyAStartThatSucceededIsFinal) {
  const RetryCase& c = GetParam();
  if (c.reservedFirst) {
    u30s_qarvoVideoScaler_setGPUID(h, 2);
  }
  u30s_qarvoVideoScaler_setParameterValueLong(h, 1003, PLUGIN_VIDEO_FOURCC_HN12);
  u30s_qarvoVideoScaler_setSource(h, 1920, 1080, 30);
  ASSERT_EQ(u30s_qarvoVideoScaler_addScaling(h, 1280, 720, 30, 0, false), 0);
  ASSERT_EQ(u30s_qarvoVideoScaler_addScaling(h, 640, 360, 30, 1, false), 0);
  // In the first case this is 0 and the missing reservation alone causes the refusal; in the
  // second the reservation is there and the scripted status causes it.
  fake()->init_status = c.firstStatus;
  EXPECT_EQ(u30s_qarvoVideoScaler_initialize(h), -1);
  EXPECT_FALSE(s()->is_initialized);
  fake()->init_status = 0;
  // Both cases now have a good status and a reservation, so only what happened in the first
  // attempt can make their results differ.
  u30s_qarvoVideoScaler_setGPUID(h, 2);
  EXPECT_EQ(u30s_qarvoVideoScaler_initialize(h), c.retryResult);
  EXPECT_EQ(fake()->init_calls, 2u) << "the retry reached vcu-scaler";
  EXPECT_EQ(s()->is_initialized, c.retryResult == 0);
  if (c.retryResult == 0) {
    EXPECT_EQ(fake()->param.xrm_reserve_id, 2);
    // The ladder has two rungs, so a retry that appended its outputs to those of the failed
    // attempt would show four.
    EXPECT_EQ(fake()->outputs.size(), 2u);
    PluginVideoFrameBuffer in{}, out[9]{};
    in.handle = deviceFrame();
    int32_t n = 0;
    EXPECT_EQ(u30s_qarvoVideoScaler_scale(h, &in, out, &n), 0);
    // Both rungs run at the source's 30 fps, so both are due on the very first frame.
    EXPECT_EQ(n, 2);
    freeAll(out, n);
    EXPECT_EQ(u30s_qarvoVideoScaler_initialize(h), -1) << "a started scaler is not started again";
    EXPECT_EQ(fake()->init_calls, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scaler, StartRetry,
    ::testing::Values(RetryCase{"refused_before_it_began_no_reservation", false, 0, 0},
                      RetryCase{"refused_after_it_began", true, xvcu_err_scaler_xrm_cu, -1}),
    [](const ::testing::TestParamInfo<RetryCase>& i) { return i.param.name; });

TEST_F(ScalerInstance, DestroyWithoutOutputsClosesNothing) {
  EXPECT_EQ(u30s_qarvoVideoScaler_destroy(h), 0);
  // With no rungs and no attempt to initialize there is nothing to close, so destroy succeeds.
  // After a refused start, close is called and its failure is reported.
  EXPECT_EQ(Scalers::last()->close_calls, 0u);
  h = nullptr;
}

TEST_F(ScalerInstance, PassThroughOnlyScalesNothing) {
  u30s_qarvoVideoScaler_setGPUID(h, 0);
  u30s_qarvoVideoScaler_setParameterValueLong(h, 1003, PLUGIN_VIDEO_FOURCC_HN12);
  u30s_qarvoVideoScaler_setSource(h, 1280, 720, 30);
  // The stable flag is set on purpose: with scaled rungs it would make vcu-scaler the owner of the
  // input and leave the pass-through record without a handle.
  ASSERT_EQ(u30s_qarvoVideoScaler_addScaling(h, 1280, 720, 30, 0, true), 0);
  ASSERT_EQ(u30s_qarvoVideoScaler_initialize(h), 0);
  PluginVideoFrameBuffer in{}, out[9]{};
  in.handle = deviceFrame();
  void* source = in.handle;
  int32_t n = 0;
  ASSERT_EQ(u30s_qarvoVideoScaler_scale(h, &in, out, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(out[0].handle, source) << "without vcu-scaler the host keeps its frame, stable rate or not";
  freeAll(out, n);
  EXPECT_TRUE(fake()->calls.empty());
}

}  // namespace
