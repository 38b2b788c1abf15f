// vcu-encoder over the card stand-in: set-up and what the card was given,
// every set-up failure leaving nothing behind, and whole clips coded by
// x264 and x265 behind the stand-in and decoded again by libavcodec.
#include <gtest/gtest.h>

#include <ostream>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "session_support.h"

namespace {

using namespace enc_test;

// Every test starts from the same card: one reservation with id 1 on device 0 and empty journals.
// The root lives in the process environment, so a test that points it elsewhere would carry over
// to the next one if TearDown did not put it back.
class EncSession : public ::testing::Test {
 protected:
  void SetUp() override { reset_card(); }
  void TearDown() override { use_root(U30SIM_ROOT); }
};

// ---- set-up

TEST_F(EncSession, WhatTheCardIsGiven) {
  table t;
  xvcu_encode_param p = valid_param();
  // The answer holds one load per number. The encoder uses the first and asks for 3 << 8 = 768,
  // which the resource manager's journal must show below.
  u30sim_xrm_set_plugin_answer("xrmU30EncPlugin", "3 7 12", 0);
  ASSERT_EQ(t.init(p), 0);
  XmaEncoderProperties props{};
  // Session type 0 is the encoder and 3 the lookahead filter, as in card_outstanding. The call
  // returns the bytes it filled in, so any result but the full size ends the test before a field
  // is read.
  ASSERT_EQ(u30sim_xma_session_props(0, -1, &props, sizeof props), sizeof props);
  EXPECT_EQ(props.hwencoder_type, 7);
  EXPECT_STREQ(props.hwvendor_string, "MPSoC");
  EXPECT_EQ(props.format, XMA_VCU_NV12_FMT_TYPE);
  EXPECT_EQ(props.width, 320);
  EXPECT_EQ(props.height, 240);
  EXPECT_EQ(props.framerate.numerator, 25);
  EXPECT_EQ(props.param_cnt, 3u);  // enc_options, latency_logging, enable_hw_in_buf
  EXPECT_EQ(props.ddr_bank_index, -1);
  // 99 is a value the parameter cannot have here, so a query that leaves it unwritten is not taken
  // for the expected 0.
  uint64_t value = 99;
  ASSERT_EQ(u30sim_xma_session_param(0, -1, "enable_hw_in_buf", &value), 0);
  EXPECT_EQ(value, 0u);
  char plugin[512];
  u30sim_xma_session_plugin(0, -1, plugin, sizeof plugin);
  EXPECT_EQ(std::string(plugin), std::string(U30SIM_ROOT) + "/xma_plugins/libvcu-xma-enc-plg.so");
  std::string journal = xma_journal();
  // The doubled backslashes are meant: the journal writes a line break inside the options as a
  // backslash and an n.
  EXPECT_NE(journal.find("enc.options [INPUT]\\nWidth = 320\\nHeight = 240\\n"), std::string::npos) << journal;
  // The device, unit and channel are handed out at run time, so the journal is compared with the
  // properties of this session and not with fixed numbers.
  EXPECT_NE(journal.find("device=" + std::to_string(props.dev_index) + " cu=" + std::to_string(props.cu_index) +
                         " channel=" + std::to_string(props.channel_id)),
            std::string::npos);
  std::string xrm = xrm_journal();
  EXPECT_NE(xrm.find("768"), std::string::npos) << xrm;        // 3 << 8 for "encoder"
  EXPECT_NE(xrm.find("256000000"), std::string::npos) << xrm;  // the whole second unit
  EXPECT_EQ(u30sim_xma_sessions_open(3), 0u) << "no lookahead session in pass-through";
  EXPECT_EQ(t.close(), 0);
  // The second close must be refused with its own status and not release anything twice. The
  // destructor of the table then finds no open session and only destroys it.
  EXPECT_EQ(t.close(), xvcu_err_enc_close_no_initialization);
  expect_nothing_outstanding("after close");
}

TEST_F(EncSession, LookaheadIsGivenItsPortsAndParameters) {
  table t;
  xvcu_encode_param p = valid_param(false, 1920, 1080);
  p.lookahead_depth = 8;
  p.spatial_aq = 1;
  p.temporal_aq = 1;
  p.spatial_aq_gain = 50;
  p.b_frames = 2;
  u30sim_xrm_set_plugin_answer("xrmU30EncPlugin", "3 7 12", 0);
  ASSERT_EQ(t.init(p), 0);
  XmaFilterProperties la{};
  ASSERT_EQ(u30sim_xma_session_props(3, -1, &la, sizeof la), sizeof la);
  EXPECT_EQ(la.hwfilter_type, XMA_2D_FILTER_TYPE);
  EXPECT_STREQ(la.hwvendor_string, "Xilinx");
  // 1920 is 7.5 times 256, so the input stride is rounded up to 8 * 256 = 2048.
  EXPECT_EQ(la.input.stride, 2048);
  // The output is a quarter of the picture each way: 1920 / 4 = 480. For the height, 1080 / 4
  // would be 270, and the expected 272 includes rounding up for alignment.
  EXPECT_EQ(la.output.width, 480);
  EXPECT_EQ(la.output.height, 272);
  // This equals the number of names in the list below, so a parameter added to the filter without
  // an entry there fails the test.
  EXPECT_EQ(la.param_cnt, 11u);
  struct want {
    const char* name;
    uint64_t value;
  };
  for (want w : {want{"ip", 30}, want{"lookahead_depth", 8}, want{"enable_hw_in_buf", 0}, want{"spatial_aq_mode", 1},
                 want{"temporal_aq_mode", 1}, want{"spatial_aq_gain", 50}, want{"num_b_frames", 2},
                 want{"rate_control_mode", 1}, want{"codec_type", 0}, want{"latency_logging", 0},
                 want{"dynamic_gop", 0}}) {
    uint64_t v = 99;
    ASSERT_EQ(u30sim_xma_session_param(3, -1, w.name, &v), 0) << w.name;
    EXPECT_EQ(v, w.value) << w.name;
  }
  uint64_t hw = 0;
  u30sim_xma_session_param(0, -1, "enable_hw_in_buf", &hw);
  EXPECT_EQ(hw, 1u) << "frames reach the encoder from the lookahead in device memory";
  char plugin[512];
  u30sim_xma_session_plugin(3, -1, plugin, sizeof plugin);
  EXPECT_EQ(std::string(plugin), std::string(U30SIM_ROOT) + "/xma_plugins/libvcu-xma-la-plg.so");
  EXPECT_NE(xrm_journal().find("3072"), std::string::npos) << "the lookahead asks for the third number, 12 << 8";
  EXPECT_EQ(t.close(), 0);
  expect_nothing_outstanding("after close");
}

// One way for set-up to fail: `arrange` changes the parameters or the card just before init, and
// `status` is what init must then return.
struct setup_failure {
  const char* name;
  std::function<void(xvcu_encode_param&)> arrange;
  int32_t status;
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const setup_failure& c, std::ostream* os) { *os << c.name; }


class EncSetupFailure : public EncSession, public ::testing::WithParamInterface<setup_failure> {};

// Each failure has its status and gives back what set-up had taken.
TEST_P(EncSetupFailure, StatusAndNothingLeft) {
  const setup_failure& f = GetParam();
  xvcu_encode_param p = valid_param();
  // Set before `arrange` runs, so that a case can turn the lookahead off again with depth 0 to
  // reach the encoder's own steps.
  p.lookahead_depth = 4;
  f.arrange(p);
  {
    table t;
    EXPECT_EQ(t.init(p), f.status);
    // Checked while the table still exists, so that init itself must have given everything back
    // and the destructor cannot hide a leftover.
    expect_nothing_outstanding(f.name);
    // The table stays usable: a second init after the failure succeeds.
    use_root(U30SIM_ROOT);
    // Whatever a case may have changed is undone here: armed failures, the plug-in's answer, the
    // reservation and, above, the root. Skipping one would make the second init fail for the old
    // reason.
    u30sim_xma_clear_failures();
    u30sim_xrm_clear_failures();
    u30sim_xrm_set_plugin_answer("xrmU30EncPlugin", "250000 250000 250000", 0);
    u30sim_xrm_define_reservation(1, U30SIM_XCLBIN, 0);
    xvcu_encode_param good = valid_param();
    EXPECT_EQ(t.init(good), 0);
    EXPECT_EQ(t.close(), 0);
  }
  expect_nothing_outstanding("after the retry");
}

// Builds an install tree from pairs of a path below the root and the file it links to. An empty
// target writes a text file instead, which is present but cannot be loaded as a library. Files
// that are not listed are missing from the tree.
std::string temp_root(const std::vector<std::pair<std::string, std::string>>& files) {
  // A new name each time: the loader knows a path it has loaded once.
  static int count = 0;
  std::string dir = std::filesystem::temp_directory_path() /
                    ("u30enc-root-" + std::to_string(getpid()) + "-" + std::to_string(++count));
  std::filesystem::remove_all(dir);
  for (auto& [path, from] : files) {
    // The paths are joined as strings because each begins with a slash: the path operator / would
    // take it as absolute and drop `dir`.
    std::filesystem::create_directories(std::filesystem::path(dir + path).parent_path());
    if (from.empty())
      std::ofstream(dir + path) << "not a library";
    else
      std::filesystem::create_symlink(from, dir + path);
  }
  return dir;
}

// Link targets for the temporary roots. At namespace scope the lambdas of the table below can name
// them without a capture. The encoder plug-in also serves as a converter that loads but lacks the
// expected function.
const std::string k_enc = std::string(U30SIM_ROOT) + "/xma_plugins/libvcu-xma-enc-plg.so";
const std::string k_dec = std::string(U30SIM_ROOT) + "/xma_plugins/libvcu-xma-dec-plg.so";
const std::string k_json = std::string(U30SIM_ROOT) + "/xrm/plugin/libxmaPropsTOjson.so";

// Wraps the statements in a function, so that they run inside the test, after SetUp has reset the
// card, and not while the table is built at program start.
#define ARRANGE(...) [](xvcu_encode_param& p) { (void)p; __VA_ARGS__; }
// The lookahead is set up before the encoder's own units, so one fault can give two statuses: an
// unloadable converter is -2011 with the lookahead and -2001 at depth 0. The number after a
// failing call's name says which call fails: the first xrmCuListAllocV2 is the lookahead's, the
// second the encoder's. The overflowing load is 2^24 + 1, and shifted left by 8 it is 2^32 + 256,
// which 32 bits would cut to a harmless-looking 256.
const setup_failure k_setup_failures[] = {
    {"encoder_plugin_missing", ARRANGE(use_root(temp_root({{"/xrm/plugin/libxmaPropsTOjson.so", k_json}}))), -2004},
    {"converter_missing", ARRANGE(use_root(temp_root({{"/xma_plugins/libvcu-xma-enc-plg.so", k_enc}}))), -2005},
    {"converter_unloadable",
     ARRANGE(use_root(temp_root({{"/xma_plugins/libvcu-xma-enc-plg.so", k_enc},
                                 {"/xma_plugins/libvcu-xma-dec-plg.so", k_dec},
                                 {"/xrm/plugin/libxmaPropsTOjson.so", ""}}))),
     -2011},  // the lookahead opens the converter first and fails
    {"converter_without_function",
     ARRANGE(p.lookahead_depth = 0; use_root(temp_root({{"/xma_plugins/libvcu-xma-enc-plg.so", k_enc},
                                                          {"/xma_plugins/libvcu-xma-dec-plg.so", k_dec},
                                                          {"/xrm/plugin/libxmaPropsTOjson.so", k_enc}}))),
     -2002},
    {"converter_unopenable",
     ARRANGE(p.lookahead_depth = 0; use_root(temp_root({{"/xma_plugins/libvcu-xma-enc-plg.so", k_enc},
                                                          {"/xma_plugins/libvcu-xma-dec-plg.so", k_dec},
                                                          {"/xrm/plugin/libxmaPropsTOjson.so", ""}}))),
     -2001},
    {"lookahead_needs_decoder_plugin",
     ARRANGE(use_root(temp_root({{"/xma_plugins/libvcu-xma-enc-plg.so", k_enc},
                                 {"/xrm/plugin/libxmaPropsTOjson.so", k_json}}))),
     -2011},
    {"negative_reservation", ARRANGE(p.xrm_reserve_id = -1; p.is_force_xrm = 0), -2009},
    {"forced_without_reservation", ARRANGE(p.xrm_reserve_id = -1; p.is_force_xrm = 1), -2016},
    {"no_context", ARRANGE(u30sim_xrm_fail("xrmCreateContext", 1, 0, 0)), -2006},
    {"reservation_query", ARRANGE(u30sim_xrm_fail("xrmReservationQuery", 1, -1, 0)), -2007},
    {"unknown_reservation", ARRANGE(p.xrm_reserve_id = 2), -2007},
    {"lookahead_context", ARRANGE(u30sim_xrm_fail("xrmCreateContext", 2, 0, 0)), -2011},
    {"lookahead_unit", ARRANGE(u30sim_xrm_fail("xrmCuListAllocV2", 1, -1, 0)), -2011},
    {"lookahead_filter", ARRANGE(u30sim_xma_fail("xma_filter_session_create", 1, 0, 0)), -2011},
    {"lookahead_load_missing", ARRANGE(u30sim_xrm_set_plugin_answer("xrmU30EncPlugin", "5 5", 0)), -2011},
    {"plugin_call", ARRANGE(p.lookahead_depth = 0; u30sim_xrm_fail("xrmExecPluginFunc", 1, -1, 0)), -2019},
    {"load_not_a_number", ARRANGE(p.lookahead_depth = 0; u30sim_xrm_set_plugin_answer("xrmU30EncPlugin", "abc", 0)),
     -2003},
    {"load_empty", ARRANGE(p.lookahead_depth = 0; u30sim_xrm_set_plugin_answer("xrmU30EncPlugin", "", 0)), -2003},
    {"load_overflows_the_request",
     ARRANGE(p.lookahead_depth = 0; u30sim_xrm_set_plugin_answer("xrmU30EncPlugin", "16777217 1 1", 0)), -2003},  // 256 once wrapped
    {"units_refused", ARRANGE(u30sim_xrm_fail("xrmCuListAllocV2", 2, -1, 0)), -2003},
    {"encoder_session", ARRANGE(u30sim_xma_fail("xma_enc_session_create", 1, 0, 0)), -2000},
    {"invalid_parameter", ARRANGE(p.cores = 9), -1},
    {"invalid_codec", ARRANGE(p.profile = h264_high; p.level = hevc_level_4), -2028},
    {"extradata_negative", ARRANGE(p.extradata_size = -1), -2027},
    {"extradata_oversized", ARRANGE(p.extradata_size = 2049), -2027},
};
#undef ARRANGE

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, EncSetupFailure, ::testing::ValuesIn(k_setup_failures),
                         [](const ::testing::TestParamInfo<setup_failure>& i) { return std::string(i.param.name); });

// The device start failing (the first start of a process, so in a child of its own).
TEST_F(EncSession, DeviceStartFailure) {
  // Once the device has started in this process, a forked child inherits that state and init would
  // not start it again, so the armed failure would never be met.
  if (u30sim_xma_started()) GTEST_SKIP() << "the device was started earlier in this process";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    u30sim_xma_fail("xma_initialize", 1, -1, 0);
    // Expectations that fail in the child would not reach the parent's result, so each check sets
    // a bit of the exit code: 5 means a wrong status and no start afterwards.
    int code = 0;
    {
      table t;
      xvcu_encode_param p = valid_param();
      p.lookahead_depth = 4;
      if (t.init(p) != xvcu_err_enc_xma_initialization) code |= 1;
      outstanding o = card_outstanding();
      if (o.contexts || o.units || o.encoders || o.filters) code |= 2;
      // The next set-up starts the device.
      if (t.init(p) != 0) code |= 4;
    }
    // Leaves without running the exit handlers and buffered output copied from the parent. It runs
    // no destructors either, hence the block above that ends the table first.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so a crash is caught here and not read as a
  // result.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong status, 2: something left, 4: no start afterwards";
}

// A unit larger than the receive buffer never reaches it: the card drops it.
TEST_F(EncSession, UnitsLargerThanTheBufferAreDropped) {
  table t;
  xvcu_encode_param p = valid_param(false, 64, 64);
  // With rate control off and both limits equal to the slice QP, the encoder cannot raise the QP
  // to make the units smaller.
  p.control_rate = 0;
  p.slice_qp = 1;  // QP 0 is lossless, which the high profile does not allow
  p.min_qp = 1;
  p.max_qp = 1;
  ASSERT_EQ(t.init(p), 0) << xma_journal();
  const int32_t capacity = t.ctx().xma_nal_data.alloc_size;
  // The buffer holds exactly one raw NV12 picture: 4096 bytes of luma and 2048 of chroma, 6144 in
  // all.
  EXPECT_EQ(capacity, 64 * 64 * 3 / 2);
  // Noise at QP 1 codes larger than the raw picture.
  uint32_t seed = 1;
  std::vector<uint8_t> luma(64 * 64), chroma(64 * 32);
  for (int i = 0; i < 4; ++i) {
    // Takes the top 8 bits of each step, since the low bits of such a generator repeat after a few
    // steps and would compress well.
    for (auto* plane : {&luma, &chroma})
      for (auto& b : *plane) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    xvcu_video_buffer buf{};
    buf.info = {64, 64, 8, yuv_nv12, {25, 1}};
    buf.pts = i;
    buf.data[0] = luma.data();
    buf.data[1] = chroma.data();
    buf.linesize[0] = buf.linesize[1] = 64;
    xvcu_nal nal{};
    // A dropped unit is no error for the caller: the status stays 0 and no size beyond the buffer
    // is reported.
    EXPECT_EQ(t.encode(&buf, &nal), 0);
    EXPECT_LE(nal.size, capacity);
  }
  // Proves that a unit really was too large; without it the loop would also pass if all of them
  // had fitted.
  EXPECT_NE(xma_journal().find("enc.recv dropped a unit of"), std::string::npos);
  EXPECT_EQ(t.close(), 0);
}

TEST_F(EncSession, InitTwiceAndWorkBeforeInit) {
  table t;
  xvcu_nal nal{};
  EXPECT_EQ(t.encode(nullptr, &nal), -1);
  EXPECT_EQ(t.close(), xvcu_err_enc_close_no_initialization);
  xvcu_encode_param p = valid_param();
  ASSERT_EQ(t.init(p), 0);
  EXPECT_EQ(t.init(p), xvcu_err_enc_already_initialized);
  // The refused second init must leave the first session alone and open no other.
  EXPECT_EQ(u30sim_xma_sessions_open(0), 1u);
  EXPECT_EQ(t.close(), 0);
}

// ---- whole clips

struct clip {
  // The fields are given by position in the list at the end, so a new one belongs after the last
  // or every entry changes its meaning.
  const char* name;
  bool hevc;
  int width, height, b_frames, lookahead;
  bool device, nal_lengths;
};
// The case's name in test output, instead of a byte dump.
void PrintTo(const clip& c, std::ostream* os) { *os << c.name; }


class EncClip : public EncSession, public ::testing::WithParamInterface<clip> {};

TEST_P(EncClip, DecodesWithOneUnitPerFrame) {
  const clip& c = GetParam();
  const int frames = 20;
  std::vector<out_unit> units;
  std::vector<nv12> sources;
  {
    // The block ends the source, with its device pool, and then the table before the card is
    // checked. The pictures are copied out first because the decoder compares against them later.
    table t;
    xvcu_encode_param p = valid_param(c.hevc, c.width, c.height);
    p.b_frames = c.b_frames;
    p.lookahead_depth = c.lookahead;
    p.pix_fmt = c.device ? yuv_xvcu_nv12 : yuv_nv12;
    p.is_store_nal_length = c.nal_lengths ? 1 : 0;
    p.bit_rate = 2000000;
    p.max_bitrate = 4000000;
    ASSERT_EQ(t.init(p), 0);
    frame_source src(c.width, c.height, c.device);
    // The times run 1000, 1040 and so on to 1760; starting above 0 shows that an offset is kept.
    units = encode_clip(t, src, frames, 1000);
    sources = src.pictures;
    EXPECT_EQ(t.close(), 0);
  }
  expect_nothing_outstanding("after close and destroy");
  ASSERT_EQ(units.size(), static_cast<size_t>(frames));

  decoder dec(c.hevc);
  std::vector<nv12> by_pts;
  dec.sources = &sources;
  std::set<int64_t> pts_seen;
  for (size_t k = 0; k < units.size(); ++k) {
    const out_unit& u = units[k];
    // The decoder is fed start codes, so length-prefixed units are converted. The conversion
    // returns nothing if the lengths do not end exactly at the end of the unit.
    std::vector<uint8_t> annexb = c.nal_lengths ? lengths_to_start_codes(u.bytes) : u.bytes;
    ASSERT_FALSE(annexb.empty()) << "unit " << k << " does not walk as NAL lengths";
    if (k == 0) {
      EXPECT_TRUE(u.key);
      auto nals = nal_units(annexb.data(), annexb.size(), c.hevc);
      std::set<int> types;
      for (auto& n : nals) types.insert(n.type);
      // Decoding can only start if the first unit brings the parameter sets: types 32, 33 and 34
      // (VPS, SPS, PPS) in HEVC, 7 and 8 (SPS, PPS) in H.264.
      EXPECT_TRUE(c.hevc ? (types.count(32) && types.count(33) && types.count(34)) : (types.count(7) && types.count(8)));
    }
    // Decode times must never pass the presentation time and must rise strictly, even where
    // B-frames make the presentation times jump back.
    EXPECT_LE(u.dts, u.pts) << "unit " << k;
    if (k > 0) {
      EXPECT_GT(u.dts, units[k - 1].dts) << "unit " << k;
    }
    // The insertion fails on a repeated time. With 20 units for 20 frames, this catches one frame
    // coming out twice in place of another.
    EXPECT_TRUE(pts_seen.insert(u.pts).second);
    EXPECT_EQ((u.pts - 1000) % 40, 0);
    // The decoder takes the picture index as pts, to find its source.
    ASSERT_TRUE(dec.send(annexb.data(), annexb.size(), (u.pts - 1000) / 40, u.dts));
  }
  ASSERT_TRUE(dec.finish());
  ASSERT_EQ(dec.pictures.size(), static_cast<size_t>(frames));
  for (auto& pic : dec.pictures) EXPECT_GT(pic.psnr, 30.0) << "picture " << pic.pts;
  if (c.b_frames > 0) {
    // With B-frames the first unit is decoded one frame interval before it is shown, at 960,
    // whether there are 1, 2 or 3 of them between anchors.
    EXPECT_EQ(units[0].dts, 1000 - 40);
  }
}

// A card that drops units: the times of their frames do not stay in flight
// for good. The unit of frame 0 (pts 0) is dropped; much later a frame whose
// pts has the same low 32 bits (2^32) must come out with its own pts, not
// the stale one, and the list of times in flight stays within the card's
// pipeline and the lookahead.
TEST_F(EncSession, DroppedUnitsLeaveNoStaleTimes) {
  for (int32_t depth : {0, 8}) {
    SCOPED_TRACE(depth);
    table t;
    xvcu_encode_param p = valid_param(false, 64, 64);
    p.lookahead_depth = depth;
    // Longer than the 80 frames sent, so that the clip does not reach the length of a second GOP.
    p.gop_size = 120;
    ASSERT_EQ(t.init(p), 0);
    frame_source src(64, 64, false);
    u30sim_xma_fail("enc.drop", 1, 0, 0);
    const int frames = 80;
    // The low 32 bits of 2^32 are 0, the same as for frame 0, so a lookup by those bits alone
    // would find the stale entry first if it were still listed.
    const int64_t late = int64_t{1} << 32;
    std::vector<int64_t> out_pts;
    size_t most_in_flight = 0;
    auto keep = [&](const xvcu_nal& nal) {
      if (nal.size > 0) out_pts.push_back(nal.pts);
      // Sampled after each call, with or without output, so the peak is seen during both encoding
      // and flushing.
      most_in_flight = std::max(most_in_flight, t.ctx().pts_inflight.size());
    };
    for (int i = 0; i < frames; ++i) {
      xvcu_video_buffer buf;
      // Only the last picture, index 79, gets the late time; the others run from 0 to 3120 in
      // steps of 40.
      ASSERT_TRUE(src.make(i, i == frames - 1 ? late : 40 * i, buf));
      xvcu_nal nal{};
      EXPECT_EQ(t.encode(&buf, &nal), 0) << "frame " << i;
      keep(nal);
    }
    // The limit only keeps a flush that never runs dry from looping for good; normally the first
    // empty result ends it.
    for (int i = 0; i < 200; ++i) {
      xvcu_nal nal{};
      EXPECT_EQ(t.encode(nullptr, &nal), 0);
      if (nal.size == 0) break;
      keep(nal);
    }
    // Must stop the test here, as back() below is undefined on an empty vector.
    ASSERT_FALSE(out_pts.empty());
    EXPECT_EQ(std::count(out_pts.begin(), out_pts.end(), 0), 0) << "the dropped frame's time came out";
    EXPECT_EQ(out_pts.back(), late);
    // The bound is 32 without lookahead and 40 with depth 8, both well under 80, so a list that
    // grew with every frame would exceed it.
    EXPECT_LE(most_in_flight, 32u + static_cast<size_t>(depth));
    EXPECT_EQ(t.close(), 0);
  }
  expect_nothing_outstanding("after close");
}

// The values follow the field order of `clip`: the last entry is HEVC at 320x240 with 3 B-frames,
// lookahead depth 6, device frames and start codes. Each name should state what its entry sets, as
// it is all that a failure shows of the case.
INSTANTIATE_TEST_SUITE_P(
    Clips, EncClip,
    ::testing::Values(clip{"h264_64x64", false, 64, 64, 0, 0, false, false},
                      clip{"h264_320x240_b2", false, 320, 240, 2, 0, false, false},
                      clip{"h264_320x240_b2_lookahead", false, 320, 240, 2, 8, false, false},
                      clip{"h264_320x240_device", false, 320, 240, 0, 0, true, false},
                      clip{"h264_320x240_device_lookahead_lengths", false, 320, 240, 2, 8, true, true},
                      clip{"h264_64x64_lengths", false, 64, 64, 1, 0, false, true},
                      clip{"hevc_64x64", true, 64, 64, 0, 0, false, false},
                      clip{"hevc_320x240_b2_lookahead", true, 320, 240, 2, 4, false, false},
                      clip{"hevc_320x240_device_lengths", true, 320, 240, 0, 0, true, true},
                      clip{"hevc_320x240_b3_device_lookahead", true, 320, 240, 3, 6, true, false}),
    [](const ::testing::TestParamInfo<clip>& i) { return std::string(i.param.name); });

}  // namespace
