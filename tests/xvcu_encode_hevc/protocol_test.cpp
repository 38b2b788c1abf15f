// The encode protocol of vcu-encoder against a scripted card: the
// lookahead filling, flushing, try-again, send and receive failures with
// the device buffers' references, decode timestamps of reordering GOPs,
// key frames, oversize units and the NAL-length rewrite.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <u30/xvbm.h>

#include "scripted_enc_plugin.h"
#include "session_support.h"
#include "xvcu_core_xma.h"

// The receive buffer's allocation can be made to fail: the next 4096-aligned
// allocation of exactly this many bytes.
static std::atomic<size_t> g_fail_aligned_size{0};

extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
  using fn = int (*)(void**, size_t, size_t);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "posix_memalign"));
  size_t armed = g_fail_aligned_size.load();
  if (armed != 0 && alignment == 4096 && size == armed && g_fail_aligned_size.compare_exchange_strong(armed, 0))
    return ENOMEM;
  return real(out, alignment, size);
}

namespace {

using namespace enc_test;

const std::string k_scripted = std::string(XVCU_ENC_SCRIPTED_ROOT) + "/xma_plugins/libvcu-xma-enc-plg.so";

class EncProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_card(XVCU_ENC_SCRIPTED_ROOT);
    u30sim_xvbm_reset();
    m_module = dlopen(k_scripted.c_str(), RTLD_NOW);
    ASSERT_NE(m_module, nullptr) << dlerror();
    m_set = reinterpret_cast<scripted_enc_set_fn>(dlsym(m_module, "scripted_enc_set"));
    m_get = reinterpret_cast<scripted_enc_get_fn>(dlsym(m_module, "scripted_enc_get"));
    ASSERT_TRUE(m_set && m_get);
    script(scripted_enc_script{});
  }
  void TearDown() override {
    use_root(U30SIM_ROOT);
    if (m_module) dlclose(m_module);
  }
  void script(const scripted_enc_script& s) { m_set(&s); }
  scripted_enc_record record() {
    scripted_enc_record r;
    m_get(&r);
    return r;
  }

  void* m_module = nullptr;
  scripted_enc_set_fn m_set = nullptr;
  scripted_enc_get_fn m_get = nullptr;
};

xvcu_encode_param small(int b_frames = 0, int lookahead = 0, bool device = false) {
  xvcu_encode_param p = valid_param(false, 64, 64);
  p.b_frames = b_frames;
  p.lookahead_depth = lookahead;
  p.pix_fmt = device ? yuv_xvcu_nv12 : yuv_nv12;
  return p;
}

// One encode step of picture `i`; the output in `nal`.
int32_t step(table& t, frame_source& src, int i, int64_t pts, xvcu_nal& nal) {
  xvcu_video_buffer buf;
  if (!src.make(i, pts, buf)) return -999;
  nal = xvcu_nal{};
  int32_t status = t.encode(&buf, &nal);
  frame_source::release(buf);
  return status;
}

// A lookahead of depth d holds the first d frames: those steps yield nothing.
// Flushing yields the held units one per step, then a step without a unit.
TEST_F(EncProtocol, LookaheadFillsAndFlushYieldsOneUnitPerStep) {
  table t;
  xvcu_encode_param p = small(0, 4);
  ASSERT_EQ(t.init(p), 0);
  frame_source src(64, 64, false);
  std::vector<int32_t> sizes;
  for (int i = 0; i < 10; ++i) {
    xvcu_nal nal;
    ASSERT_EQ(step(t, src, i, 40 * i, nal), 0);
    sizes.push_back(nal.size);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sizes[i], 0) << "step " << i << " while the lookahead fills";
  for (int i = 4; i < 10; ++i) EXPECT_GT(sizes[i], 0) << "step " << i;
  int flushed = 0;
  for (; flushed < 20; ++flushed) {
    xvcu_nal nal{};
    ASSERT_EQ(t.encode(nullptr, &nal), 0);
    if (nal.size == 0) break;
  }
  EXPECT_EQ(flushed, 4);
  EXPECT_EQ(record().frames, 10u);
}

// dts tables: the first units of a reordering GOP are extrapolated before
// the first pts, then every unit takes the input pts d frames back.
struct gop_case {
  const char* name;
  int gop_mode, b_frames, depth;
};
void PrintTo(const gop_case& g, std::ostream* os) { *os << g.name; }

class EncProtocolGop : public EncProtocol, public ::testing::WithParamInterface<gop_case> {};

TEST_P(EncProtocolGop, DecodeTimestamps) {
  const gop_case& g = GetParam();
  scripted_enc_script s;
  s.b_frames = g.b_frames;
  s.pyramid = g.gop_mode == 1;
  script(s);
  table t;
  xvcu_encode_param p = small(g.b_frames);
  p.gop_mode = g.gop_mode;
  ASSERT_EQ(t.init(p), 0);
  frame_source src(64, 64, false);
  const int frames = 2 * (g.b_frames + 1) + 1;
  std::vector<out_unit> units = encode_clip(t, src, frames, 1000);
  ASSERT_EQ(units.size(), static_cast<size_t>(frames));
  for (size_t k = 0; k < units.size(); ++k) {
    EXPECT_EQ(units[k].dts, 1000 + 40 * (static_cast<int64_t>(k) - g.depth)) << "unit " << k;
    EXPECT_LE(units[k].dts, units[k].pts) << "unit " << k;
    EXPECT_EQ(units[k].key, k == 0) << "unit " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Gops, EncProtocolGop,
                         ::testing::Values(gop_case{"no_b_frames", 0, 0, 0}, gop_case{"default_b2", 0, 2, 1},
                                           gop_case{"pyramid_b3", 1, 3, 2}, gop_case{"pyramid_b7", 1, 7, 3},
                                           gop_case{"pyramid_b15", 1, 15, 4}),
                         [](const ::testing::TestParamInfo<gop_case>& i) { return std::string(i.param.name); });

// The card reports 32 bits of the pts; the units carry the 64-bit ones.
TEST_F(EncProtocol, FullPtsBeyond32Bits) {
  scripted_enc_script s;
  s.b_frames = 2;
  script(s);
  table t;
  xvcu_encode_param p = small(2);
  ASSERT_EQ(t.init(p), 0);
  frame_source src(64, 64, false);
  const int64_t base = 5000000000LL;
  std::vector<out_unit> units = encode_clip(t, src, 7, base);
  ASSERT_EQ(units.size(), 7u);
  std::vector<int64_t> want = {base, base + 120, base + 40, base + 80, base + 240, base + 160, base + 200};
  // (the first picture, then groups of an anchor and its two B-frames)
  for (size_t k = 0; k < units.size(); ++k) {
    EXPECT_EQ(units[k].pts, want[k]) << "unit " << k;
    EXPECT_EQ(units[k].dts, base + 40 * (static_cast<int64_t>(k) - 1)) << "unit " << k;
  }
}

// A timestamp of 0 is recorded; a new initialisation starts with an empty queue.
TEST_F(EncProtocol, ZeroPtsAndReinitialisation) {
  scripted_enc_script s;
  s.b_frames = 2;
  script(s);
  table t;
  xvcu_encode_param p = small(2);
  ASSERT_EQ(t.init(p), 0);
  frame_source src(64, 64, false);
  std::vector<out_unit> units = encode_clip(t, src, 4, 0);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0].dts, -40);
  EXPECT_EQ(units[1].dts, 0);
  EXPECT_EQ(t.ctx().pts_queue.size(), 1u) << "the one the lead never takes";
  ASSERT_EQ(t.close(), 0);
  ASSERT_EQ(t.init(p), 0);
  EXPECT_TRUE(t.ctx().pts_queue.empty());
  units = encode_clip(t, src, 4, 4000);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0].dts, 3960);
  EXPECT_EQ(units[1].dts, 4000);
}

// Inputs without planes are refused before anything is recorded.
TEST_F(EncProtocol, InputsWithoutPlanesAreRefused) {
  for (bool device : {false, true}) {
    table t;
    xvcu_encode_param p = small(0, 0, device);
    ASSERT_EQ(t.init(p), 0);
    frame_source src(64, 64, false);
    xvcu_video_buffer buf;
    ASSERT_TRUE(src.make(0, 100, buf));
    std::vector<std::function<void(xvcu_video_buffer&)>> spoil;
    if (device) {
      spoil = {[](xvcu_video_buffer& b) { b.video_object = nullptr; }};
    } else {
      spoil = {[](xvcu_video_buffer& b) { b.info.format = yuv_420p; },
               [](xvcu_video_buffer& b) { b.info.format = yuv_undefined; },
               [](xvcu_video_buffer& b) { b.data[1] = nullptr; }, [](xvcu_video_buffer& b) { b.data[0] = nullptr; }};
    }
    for (size_t i = 0; i < spoil.size(); ++i) {
      xvcu_video_buffer bad = buf;
      spoil[i](bad);
      xvcu_nal nal{};
      nal.size = 77;
      EXPECT_EQ(t.encode(&bad, &nal), -1) << (device ? "device " : "host ") << i;
      EXPECT_EQ(nal.size, 0);
      EXPECT_TRUE(t.ctx().pts_queue.empty());
      EXPECT_TRUE(t.ctx().pts_inflight.empty());
      EXPECT_FALSE(t.ctx().pts_0_set);
    }
    EXPECT_EQ(record().frames, 0u);
  }
}

// The card refusing a device frame: the reference taken for the card comes
// back, exactly once, whatever the refusal; the caller's own reference is
// untouched until it releases its handle.
TEST_F(EncProtocol, RefusedDeviceFramesGiveTheirReferenceBack) {
  for (int64_t refusal : {-1, -2, 4}) {
    table t;
    xvcu_encode_param p = small(0, 0, true);
    ASSERT_EQ(t.init(p), 0);
    frame_source src(64, 64, true);
    u30sim_xma_fail("xma_enc_session_send_frame", 2, refusal, 0);
    xvcu_nal nal;
    EXPECT_EQ(step(t, src, 0, 0, nal), 0);
    xvcu_video_buffer buf;
    ASSERT_TRUE(src.make(1, 40, buf));
    void* device = static_cast<xvcu_xma_buffer_opaque*>(buf.video_object)->get_object()->data[0].buffer;
    nal = xvcu_nal{};
    EXPECT_EQ(t.encode(&buf, &nal), xvcu_err_enc_send_frame) << refusal;
    EXPECT_EQ(u30sim_xvbm_buffer_refcount(device), 1) << "the caller's reference only, refusal " << refusal;
    frame_source::release(buf);
    EXPECT_EQ(u30sim_xvbm_buffer_refcount(device), 0);
    EXPECT_EQ(step(t, src, 2, 80, nal), 0);
    EXPECT_EQ(t.close(), 0);
    EXPECT_EQ(u30sim_xvbm_outstanding(src.pool()), 0u);
    EXPECT_EQ(u30sim_xvbm_misuse_count(), 0u);
  }
}

// While the lookahead holds a device frame, its reference stays with it.
TEST_F(EncProtocol, LookaheadKeepsTheReferenceOfAFrameItHolds) {
  table t;
  xvcu_encode_param p = small(0, 3, true);
  ASSERT_EQ(t.init(p), 0);
  frame_source src(64, 64, true);
  xvcu_video_buffer buf;
  ASSERT_TRUE(src.make(0, 0, buf));
  void* device = static_cast<xvcu_xma_buffer_opaque*>(buf.video_object)->get_object()->data[0].buffer;
  xvcu_nal nal{};
  EXPECT_EQ(t.encode(&buf, &nal), 0);
  frame_source::release(buf);
  EXPECT_EQ(u30sim_xvbm_buffer_refcount(device), 1) << "held by the lookahead";
  std::vector<out_unit> rest = encode_clip(t, src, 5, 40);
  EXPECT_EQ(rest.size() + (nal.size > 0 ? 1 : 0), 6u);
  EXPECT_EQ(u30sim_xvbm_buffer_refcount(device), 0);
  EXPECT_EQ(t.close(), 0);
  EXPECT_EQ(u30sim_xvbm_outstanding(src.pool()), 0u);
  EXPECT_EQ(u30sim_xvbm_misuse_count(), 0u);
}

// A lookahead failure on a real frame: the lookahead's status, the frame's
// timestamps taken back, the encoder not flushed; the stream goes on.
TEST_F(EncProtocol, LookaheadFailureOnAFrame) {
  table t;
  xvcu_encode_param p = small(0, 2);
  ASSERT_EQ(t.init(p), 0);
  frame_source src(64, 64, false);
  xvcu_nal nal;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(step(t, src, i, 40 * i, nal), 0);
  const size_t queued = t.ctx().pts_queue.size();
  u30sim_xma_fail("xma_filter_session_send_frame", 1, -1, 0);
  EXPECT_EQ(step(t, src, 3, 120, nal), xvcu_err_enc_la_send_recv_frame);
  EXPECT_EQ(t.ctx().pts_queue.size(), queued);
  EXPECT_EQ(record().end_frames, 0u) << "the encoder was not flushed";
  std::vector<out_unit> units = encode_clip(t, src, 3, 160);
  // The units of frames 0 .. 2 and of the three sent after the failure.
  ASSERT_EQ(units.size() + 1, 6u);
  EXPECT_EQ(units.back().pts, 240);
  for (size_t k = 1; k < units.size(); ++k) EXPECT_GT(units[k].dts, units[k - 1].dts);
}

// A failure of the first frames' lookahead takes back pts_0 as well.
TEST_F(EncProtocol, LookaheadFailureOnTheFirstFrameTakesBackItsRecords) {
  table t;
  xvcu_encode_param p = small(0, 2);
  ASSERT_EQ(t.init(p), 0);
  frame_source src(64, 64, false);
  u30sim_xma_fail("xma_filter_session_send_frame", 1, -1, 0);
  xvcu_nal nal;
  EXPECT_EQ(step(t, src, 0, 500, nal), xvcu_err_enc_la_send_recv_frame);
  EXPECT_FALSE(t.ctx().pts_0_set);
  EXPECT_TRUE(t.ctx().pts_queue.empty());
}

// "Try again" from the lookahead mid-stream is retried: no flush, no lost input.
TEST_F(EncProtocol, LookaheadTryAgainMidStream) {
  table t;
  xvcu_encode_param p = small(0, 2);
  ASSERT_EQ(t.init(p), 0);
  frame_source src(64, 64, false);
  xvcu_nal nal;
  std::vector<out_unit> units;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) u30sim_xma_fail("la.full", 1, 1, 0);
    ASSERT_EQ(step(t, src, i, 40 * i, nal), 0) << i;
    if (nal.size > 0) units.push_back({{}, nal.pts, nal.dts, nal.is_key_frame});
  }
  EXPECT_EQ(record().end_frames, 0u);
  EXPECT_EQ(u30sim_xma_call_count("la.full"), 9u) << "eight frames and one retry";
  std::vector<out_unit> tail = encode_clip(t, src, 0);
  EXPECT_EQ(units.size() + tail.size(), 8u);
}

// A lookahead frame handed out without a buffer goes back to the lookahead.
TEST_F(EncProtocol, LookaheadFrameWithoutBufferIsReleased) {
  table t;
  xvcu_encode_param p = small(0, 1);
  ASSERT_EQ(t.init(p), 0);
  frame_source src(64, 64, false);
  xvcu_nal nal;
  ASSERT_EQ(step(t, src, 0, 0, nal), 0);
  u30sim_xma_fail("la.empty", 1, 1, 0);
  EXPECT_EQ(step(t, src, 1, 40, nal), 0);
  EXPECT_EQ(nal.size, 0);
  // The lookahead has its spare record again: the next frames pass.
  EXPECT_EQ(step(t, src, 2, 80, nal), 0);
  EXPECT_EQ(step(t, src, 3, 120, nal), 0);
  EXPECT_GT(nal.size, 0);
  EXPECT_EQ(record().end_frames, 0u) << "not flushed mid-stream";
}

// The end frame answered "need more data" is sent again: the tail is not lost.
TEST_F(EncProtocol, EndFrameNotTakenIsSentAgain) {
  scripted_enc_script s;
  s.b_frames = 2;
  s.end_refusals = 3;
  script(s);
  table t;
  xvcu_encode_param p = small(2);
  ASSERT_EQ(t.init(p), 0);
  frame_source src(64, 64, false);
  std::vector<out_unit> units = encode_clip(t, src, 6);
  EXPECT_EQ(units.size(), 6u);
  EXPECT_GE(record().end_frames, 4u);
}

// A receive error while flushing ends the flush at once; a card that says
// "try again" for ever ends it within a bound.
TEST_F(EncProtocol, FlushEndsOnAReceiveErrorAndWithinABound) {
  for (int32_t drained : {XMA_ERROR, XMA_TRY_AGAIN}) {
    scripted_enc_script s;
    s.drained_status = drained;
    script(s);
    table t;
    xvcu_encode_param p = small();
    ASSERT_EQ(t.init(p), 0);
    frame_source src(64, 64, false);
    std::vector<out_unit> units = encode_clip(t, src, 3, 0, 0);
    EXPECT_EQ(units.size(), 3u);
    auto start = std::chrono::steady_clock::now();
    xvcu_nal nal{};
    EXPECT_EQ(t.encode(nullptr, &nal), 0);
    EXPECT_EQ(nal.size, 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0);
    const uint64_t receives = record().receives;
    if (drained == XMA_ERROR) {
      EXPECT_LT(seconds, 0.5);
      EXPECT_LE(receives, 8u);
    }
  }
}

// A unit whose reported size exceeds the receive buffer is a receive failure.
TEST_F(EncProtocol, ReportedSizeBeyondTheBufferIsRefused) {
  scripted_enc_script s;
  s.report_size = 64 * 64 * 3 / 2 + 1;
  script(s);
  table t;
  xvcu_encode_param p = small();
  ASSERT_EQ(t.init(p), 0);
  frame_source src(64, 64, false);
  xvcu_nal nal;
  EXPECT_EQ(step(t, src, 0, 0, nal), 0);
  EXPECT_EQ(nal.size, 0);
  s.report_size = 0;
  script(s);
  EXPECT_EQ(step(t, src, 1, 40, nal), 0);
  EXPECT_GT(nal.size, 0);
}

// Units with a 3-byte start code cannot carry NAL lengths in place: the step
// fails and hands nothing out. With 4-byte start codes every unit is rewritten.
TEST_F(EncProtocol, NalLengthRewrite) {
  for (bool three : {false, true}) {
    scripted_enc_script s;
    s.three_byte_start_code = three;
    s.unit_size = 40;
    script(s);
    table t;
    xvcu_encode_param p = small();
    p.is_store_nal_length = 1;
    ASSERT_EQ(t.init(p), 0);
    frame_source src(64, 64, false);
    for (int i = 0; i < 3; ++i) {
      xvcu_nal nal;
      int32_t status = step(t, src, i, 40 * i, nal);
      if (three) {
        EXPECT_EQ(status, -1);
        EXPECT_EQ(nal.size, 0);
        continue;
      }
      ASSERT_EQ(status, 0);
      ASSERT_EQ(nal.size, 40);
      std::vector<uint8_t> bytes(nal.data, nal.data + nal.size);
      EXPECT_EQ(lengths_to_start_codes(bytes).size(), bytes.size()) << "unit " << i << " walks as NAL lengths";
    }
  }
}

// Without its receive buffer the encoder counts as initialised, but every
// step refuses; close still releases everything.
TEST_F(EncProtocol, NoReceiveBuffer) {
  table t;
  xvcu_encode_param p = small();
  g_fail_aligned_size = 64 * 64 * 3 / 2;
  EXPECT_EQ(t.init(p), -1);
  g_fail_aligned_size = 0;
  EXPECT_TRUE(static_cast<xvcu_encoder*>(t.api)->m_initalized);
  frame_source src(64, 64, false);
  xvcu_nal nal;
  EXPECT_EQ(step(t, src, 0, 0, nal), -1);
  nal = xvcu_nal{};
  EXPECT_EQ(t.encode(nullptr, &nal), -1);
  EXPECT_EQ(record().frames, 0u);
  EXPECT_EQ(t.close(), 0);
  expect_nothing_outstanding("after close");
}

// The lookahead's own calls: the out-parameter cleared on entry, a frame
// received around "try again" reported, the pass-through's rules.
TEST_F(EncProtocol, LookaheadInterface) {
  xlnx_la_cfg_t cfg{};
  cfg.width = 64;
  cfg.height = 64;
  cfg.stride = 256;
  cfg.bits_per_pixel = 8;
  cfg.gop_size = 120;
  cfg.xrm_reserve_id = 1;
  cfg.fmt_type = XMA_VCU_NV12_FMT_TYPE;
  cfg.framerate = {25, 1};
  EXPECT_EQ(create_xlnx_la(nullptr), nullptr);
  cfg.temporal_aq_mode = 1;
  EXPECT_EQ(create_xlnx_la(&cfg), nullptr) << "temporal AQ needs a depth";
  cfg.temporal_aq_mode = 0;

  xlnx_la_ctx* pass = create_xlnx_la(&cfg);
  ASSERT_NE(pass, nullptr);
  EXPECT_EQ(xlnx_la_in_bypass_mode(pass), 1);
  XmaFrame frame{};
  XmaFrame* out = reinterpret_cast<XmaFrame*>(0x1);
  EXPECT_EQ(xvcu_la_send_recv_frame(pass, &frame, &out), 0);
  EXPECT_EQ(out, &frame);
  EXPECT_EQ(xlnx_la_release_frame(pass, out), 0);
  EXPECT_EQ(destroy_xlnx_la(pass), 0);
  EXPECT_EQ(u30sim_xma_sessions_created(3), 0u);
  EXPECT_EQ(xlnx_la_in_bypass_mode(nullptr), -1);
  EXPECT_EQ(destroy_xlnx_la(nullptr), -1);

  // The encoder's set-up starts the device before it makes its lookahead.
  XmaXclbinParameter image{U30SIM_XCLBIN, 0};
  ASSERT_EQ(xvcu_xma_initialize(&image, 1, 1), 0);
  cfg.lookahead_depth = 1;
  xlnx_la_ctx* la = create_xlnx_la(&cfg);
  ASSERT_NE(la, nullptr);
  EXPECT_EQ(xlnx_la_in_bypass_mode(la), 0);
  frame_source src(64, 64, false);
  auto send = [&](int i, int64_t pts, XmaFrame** got) {
    xvcu_video_buffer buf;
    src.make(i, pts, buf);
    XmaFrame f{};
    f.frame_props.format = XMA_VCU_NV12_FMT_TYPE;
    f.frame_props.width = 64;
    f.frame_props.height = 64;
    f.frame_props.linesize[0] = f.frame_props.linesize[1] = buf.linesize[0];
    f.frame_props.bits_per_pixel = 8;
    for (int k = 0; k < 2; ++k) {
      f.data[k].refcount = 1;
      f.data[k].buffer_type = XMA_HOST_BUFFER_TYPE;
      f.data[k].buffer = buf.data[k];
      f.data[k].is_clone = 1;
    }
    f.pts = static_cast<uint64_t>(pts);
    *got = reinterpret_cast<XmaFrame*>(0x1);
    return xvcu_la_send_recv_frame(la, &f, got);
  };
  XmaFrame* got = nullptr;
  EXPECT_EQ(send(0, 0, &got), 1);
  EXPECT_EQ(got, nullptr) << "cleared on entry";
  // The filter's next receive says "try again": the frame stays inside.
  u30sim_xma_fail("xma_filter_session_recv_frame", 1, XMA_TRY_AGAIN, 0);
  EXPECT_EQ(send(1, 40, &got), 1);
  // Full now: the frame comes out around "try again", and the resend answered
  // "need more data" still reports it.
  u30sim_xma_fail("xma_filter_session_send_frame", 2, XMA_SEND_MORE_DATA, 0);
  EXPECT_EQ(send(2, 80, &got), 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->pts, 0u);
  XmaFrame* second = nullptr;
  EXPECT_EQ(send(3, 120, &second), -1) << "the last frame is still held";
  EXPECT_EQ(second, nullptr);
  // The frame's reference would go to the card with the frame; here it goes back.
  xvbm_buffer_pool_entry_free(got->data[0].buffer);
  EXPECT_EQ(xlnx_la_release_frame(la, got), 0);
  EXPECT_EQ(xlnx_la_release_frame(la, got), -1) << "released twice";
  // A frame marked not to be encoded is not sent; its device buffer goes back
  // and the receive still runs.
  {
    frame_source dev(64, 64, true);
    xvcu_video_buffer buf;
    ASSERT_TRUE(dev.make(0, 0, buf));
    XmaFrame skip = *static_cast<xvcu_xma_buffer_opaque*>(buf.video_object)->get_object();
    void* device = skip.data[0].buffer;
    xvbm_buffer_refcnt_inc(device);  // the reference that would go to the card
    skip.do_not_encode = 1;
    const uint64_t sends = u30sim_xma_call_count("xma_filter_session_send_frame");
    const uint64_t receives = u30sim_xma_call_count("xma_filter_session_recv_frame");
    XmaFrame* none = reinterpret_cast<XmaFrame*>(0x1);
    EXPECT_EQ(xvcu_la_send_recv_frame(la, &skip, &none), 1) << "nothing ready in the filter";
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(u30sim_xma_call_count("xma_filter_session_send_frame"), sends);
    EXPECT_EQ(u30sim_xma_call_count("xma_filter_session_recv_frame"), receives + 1);
    EXPECT_EQ(u30sim_xvbm_buffer_refcount(device), 1) << "only the caller's reference is left";
    frame_source::release(buf);
  }
  EXPECT_EQ(destroy_xlnx_la(la), 0);
  expect_nothing_outstanding("after the lookahead");
}

}  // namespace
