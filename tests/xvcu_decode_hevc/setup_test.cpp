// The decoder's set-up, its binding to the card, its refusals and their
// codes, the receive attempts per frame rate, the input dump, the debug
// variable and the closing report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "decoder_support.h"

namespace {

using namespace u30t;
namespace fs = std::filesystem;

// The tests index its units up to 13 and count on a frame straight after the first one, which a
// stream without B-frames allows because no frame waits for a later unit.
clip small_clip() { return make_clip("h264_nob", false, 352, 288, 24, "bframes=0"); }

// A device software tree of symbolic links into the build's, with files
// left out or replaced.
class tree {
 public:
  // mkdtemp fills in the X's in place, so the pattern must be a writable array. root_ takes its
  // own copy before that array goes out of scope.
  tree() {
    char pattern[] = "/tmp/u30-root-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  // remove_all deletes the links themselves and does not follow them, so the build's files stay.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~tree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Without a target the link points at the same relative path in the build's tree; with one, a
  // different file appears under the expected name. Both strings are appended straight to a root,
  // so they must begin with a slash.
  void link(const std::string& relative, const std::string& target = "") {
    fs::path p = root_ + relative;
    // create_symlink makes no parent directories, so they have to exist first.
    fs::create_directories(p.parent_path());
    fs::create_symlink(std::string(U30SIM_ROOT) + (target.empty() ? relative : target), p);
  }
  void write(const std::string& relative, const std::string& text) {
    fs::path p = root_ + relative;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // later init opens the file.
    std::ofstream(p) << text;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Both paths are relative to the software root and keep their leading slash, because link and
// write join them by plain concatenation.
constexpr const char* card_plugin = "/xma_plugins/libvcu-xma-dec-plg.so";
constexpr const char* converter = "/xrm/plugin/libxmaPropsTOjson.so";

// One way for init to be refused. The test starts from a record that would be accepted and an
// empty tree, and arrange spoils one thing; the tree has no effect unless arrange calls use_tree.
struct setup_case {
  const char* name;
  int32_t expected;
  std::function<void(xvcu_decode_param&, tree&)> arrange;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of its raw bytes.
void PrintTo(const setup_case& c, std::ostream* os) { *os << c.name; }

class SetupRefusal : public ::testing::TestWithParam<setup_case> {
 protected:
  void SetUp() override { reset_card(); }
};

// Each refusal gives its code, leaves the table not initialised and leaves
// nothing on the card: a context or units obtained before it are given back.
TEST_P(SetupRefusal, GivesItsCodeAndLeavesNothingBehind) {
  const setup_case& param = GetParam();
  // The device starts once per process, so a failure set on the start call could not be reached
  // after an earlier test had started it. The case runs only if it comes first or in a process of
  // its own.
  if (std::string(param.name) == "device_start_fails" && u30sim_xma_started())
    GTEST_SKIP() << "the device was started earlier in this process";
  // Declared outside the decoder's scope so that the files outlive the table that may have loaded
  // or looked for them.
  tree t;
  xvcu_decode_param p = params_for(small_clip(), yuv_nv12);
  param.arrange(p, t);
  {
    // The inner scope destroys the table before the card is checked, so anything still held after
    // destruction would show up in expect_card_idle.
    decoder d;
    EXPECT_EQ(d.init(p), param.expected);
    EXPECT_EQ(d.close(), -1) << "a refused set-up leaves the table not initialised";
    xvcu_video_buffer out;
    int32_t got = 0;
    const bytes unit = small_clip().units[0];
    EXPECT_EQ(d.decode(&unit, 0, out, got), xvcu_err_dec_not_initialized);
  }
  u30sim_xma_clear_failures();
  u30sim_xrm_clear_failures();
  expect_card_idle();
}

void use_tree(tree& t) { setenv("XILINX_ROOT_DIR", t.root().c_str(), 1); }

// To reach the step it is about, a case must satisfy the steps before it. The file cases therefore
// supply the other file: converter_missing still links the card plugin, so the code can only come
// from the converter.
const setup_case setup_cases[] = {
    {"card_plugin_missing", xvcu_err_dec_xma_plugin, [](xvcu_decode_param&, tree& t) {
       t.link(converter);
       use_tree(t);
     }},
    {"converter_missing", xvcu_err_dec_xmr_json_plugin, [](xvcu_decode_param&, tree& t) {
       t.link(card_plugin);
       use_tree(t);
     }},
    {"converter_not_a_library", xvcu_err_dec_xrm_file, [](xvcu_decode_param&, tree& t) {
       t.link(card_plugin);
       // The file exists, so the check for a missing converter passes, and loading it is what
       // fails.
       t.write(converter, "not a library");
       use_tree(t);
     }},
    {"converter_without_function", xvcu_err_dec_xma_sym_json, [](xvcu_decode_param&, tree& t) {
       t.link(card_plugin);
       // The card plugin is a real library placed under the converter's name: it loads, but the
       // function looked up in it is not there.
       t.link(converter, card_plugin);
       use_tree(t);
     }},
    {"negative_reservation", xvcu_err_dec_invalid_xrm_reserve_id, [](xvcu_decode_param& p, tree&) { p.xrm_reserve_id = -1; }},
    {"forced_without_reservation", xvcu_err_dec_xrm_undefined_id, [](xvcu_decode_param& p, tree&) {
       // The same id as in negative_reservation; the force flag alone changes the code that is
       // expected.
       p.xrm_reserve_id = -1;
       p.is_force_xrm = 1;
     }},
    {"no_context", xvcu_err_dec_xmr_context, [](xvcu_decode_param&, tree&) { u30sim_xrm_fail("xrmCreateContext", 1, 0, 0); }},
    {"unknown_reservation", xvcu_err_dec_xmr_reservation, [](xvcu_decode_param& p, tree&) { p.xrm_reserve_id = 9; }},
    {"device_start_fails", xvcu_err_dec_xma_initialization, [](xvcu_decode_param&, tree&) {
       u30sim_xma_fail("xma_initialize", 1, -5, 0);
     }},
    {"bit_depth_0", xvcu_err_dec_bit_depth, [](xvcu_decode_param& p, tree&) { p.bits_per_raw_sample = 0; }},
    {"format_420p", xvcu_err_dec_video_fmt, [](xvcu_decode_param& p, tree&) { p.vid_fmt = yuv_420p; }},
    {"format_undefined", xvcu_err_dec_video_fmt, [](xvcu_decode_param& p, tree&) { p.vid_fmt = yuv_undefined; }},
    {"ten_bit_host_frames", xvcu_err_dec_video_fmt, [](xvcu_decode_param& p, tree&) { p.bits_per_raw_sample = 10; }},
    {"device_plugin_call_fails", xvcu_err_dec_xrm_convert_json,
     [](xvcu_decode_param&, tree&) { u30sim_xrm_fail("xrmExecPluginFunc", 1, -1, 0); }},
    {"load_answer_not_a_number", xvcu_err_dec_xrm_cu,
     [](xvcu_decode_param&, tree&) { u30sim_xrm_set_plugin_answer("xrmU30DecPlugin", "abc 1 2", 0); }},
    {"load_answer_empty", xvcu_err_dec_xrm_cu,
     [](xvcu_decode_param&, tree&) { u30sim_xrm_set_plugin_answer("xrmU30DecPlugin", "", 0); }},
    {"load_beyond_capacity", xvcu_err_dec_xrm_cu,
     [](xvcu_decode_param&, tree&) { u30sim_xrm_set_plugin_answer("xrmU30DecPlugin", "1000001", 0); }},
    // Asked for shifted left by 8: 2^24 + 1 would wrap to a request of 256.
    {"load_wraps_past_32_bits", xvcu_err_dec_xrm_cu,
     [](xvcu_decode_param&, tree&) { u30sim_xrm_set_plugin_answer("xrmU30DecPlugin", "16777217 1 1", 0); }},
    {"load_negative", xvcu_err_dec_xrm_cu,
     [](xvcu_decode_param&, tree&) { u30sim_xrm_set_plugin_answer("xrmU30DecPlugin", "-1", 0); }},
    {"units_refused", xvcu_err_dec_xrm_cu, [](xvcu_decode_param&, tree&) { u30sim_xrm_fail("xrmCuListAllocV2", 1, -1, 0); }},
    {"session_refused", xvcu_err_dec_xma_decoder_create,
     [](xvcu_decode_param&, tree&) { u30sim_xma_fail("xma_dec_session_create", 1, 0, 0); }},
    {"size_beyond_the_card", xvcu_err_dec_xma_decoder_create, [](xvcu_decode_param& p, tree&) {
       // One more than the 3840 used in the next case. The picture is only 3841 * 1080 = 4,148,280
       // pixels, so the width is what gets it refused.
       p.width = 3841;
       p.height = 1080;
     }},
    {"pixels_beyond_the_card", xvcu_err_dec_xma_decoder_create, [](xvcu_decode_param& p, tree&) {
       // The width is back to 3840, but 3840 * 2176 = 8,355,840 pixels, about twice the total of
       // the case above.
       p.width = 3840;
       p.height = 2176;
     }},
};

// The case name becomes part of the test name, so names must be unique and use only letters,
// digits and underscores. SetupRefusal also compares one of them to decide whether to skip.
INSTANTIATE_TEST_SUITE_P(Cases, SetupRefusal, ::testing::ValuesIn(setup_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// GoogleTest builds a new fixture for each test, so the clip and the reset card are never shared
// between tests.
class DecoderTable : public ::testing::Test {
 protected:
  void SetUp() override { reset_card(); }
  clip c = small_clip();
};

TEST_F(DecoderTable, CallsOutOfOrderAreRefusedWithTheirCodes) {
  // Destroying a null table has to return without doing anything; a crash here would end the test
  // program.
  xvcu_dec_destroy_api(nullptr);
  decoder d;
  xvcu_video_buffer out;
  int32_t got = 0;
  EXPECT_EQ(d.decode(&c.units[0], 0, out, got), xvcu_err_dec_not_initialized);
  EXPECT_EQ(d.close(), -1);
  ASSERT_EQ(d.init(params_for(c, yuv_nv12)), 0);
  EXPECT_EQ(d.init(params_for(c, yuv_nv12)), xvcu_err_dec_already_initialized);
  EXPECT_EQ(u30sim_xma_sessions_created(U30SIM_DECODER), 1u) << "the running session is left alone";
  // With a null record the state is still checked first: a running table answers "already
  // initialised", and only the closed table below gets as far as the generic -1.
  EXPECT_EQ(d.api->xvcu_decode_init(d.api, nullptr), xvcu_err_dec_already_initialized);
  EXPECT_EQ(d.close(), 0);
  EXPECT_EQ(d.close(), -1);
  EXPECT_EQ(d.api->xvcu_decode_init(d.api, nullptr), -1);
  expect_card_idle();
}

// Null records give the generic failure or the code the interface names, and
// the unit is neither dropped, sent nor queued.
TEST_F(DecoderTable, NullRecordsAreRefusedBeforeAnythingIsSent) {
  // The calls go through the raw table because the decoder helper always passes valid pointers.
  // Only the missing output buffer has a code of its own; a missing unit or frame flag gives -1.
  decoder d;
  ASSERT_EQ(d.init(params_for(c, yuv_nv12)), 0);
  xvcu_nal nal = {};
  nal.data = const_cast<uint8_t*>(c.units[0].data());
  nal.size = static_cast<int32_t>(c.units[0].size());
  xvcu_video_buffer out = {};
  int32_t got = 0;
  EXPECT_EQ(d.api->xvcu_decode(d.api, nullptr, &got, &nal), xvcu_err_video_out);
  EXPECT_EQ(d.api->xvcu_decode(d.api, &out, &got, nullptr), -1);
  EXPECT_EQ(d.api->xvcu_decode(d.api, &out, nullptr, &nal), -1);
  EXPECT_EQ(u30sim_xma_call_count("xma_dec_session_send_data"), 0u);
  // The IDR was not dropped: sent now, it starts the stream.
  EXPECT_EQ(d.decode(&c.units[0], 0, out, got), static_cast<int32_t>(c.units[0].size()));
  // Exactly one send also rules out queueing: had a refused call kept a copy of the unit, that
  // copy would have been sent as well and the count would be higher.
  EXPECT_EQ(u30sim_xma_call_count("xma_dec_session_send_data"), 1u);
  if (got == 1) release(out);
  EXPECT_EQ(d.close(), 0);
  expect_card_idle();
}

// The steps build on each other in one session, so their order matters. A refused send has three
// codes depending on the path: xvcu_err_dec_send_nal for a unit sent directly, xvcu_err_send_nal
// while working off the queue, and xvcu_err_dec_send_data at end of stream.
TEST_F(DecoderTable, CardRefusalsGiveTheirCodes) {
  decoder d;
  ASSERT_EQ(d.init(params_for(c, yuv_nv12)), 0);
  xvcu_video_buffer out;
  int32_t got = 0;
  EXPECT_EQ(d.read_request(out, got), xvcu_err_send_nal) << "read request before the first IDR";
  u30sim_xma_fail("xma_dec_session_send_data", 1, XMA_ERROR, 0);
  EXPECT_EQ(d.decode(&c.units[0], 0, out, got), xvcu_err_dec_send_nal);
  EXPECT_EQ(got, 0);
  // The failure was set for one call only, so the same IDR can be offered again. Its success shows
  // that the refused attempt did not count as the start of the stream.
  EXPECT_EQ(d.decode(&c.units[0], 0, out, got), static_cast<int32_t>(c.units[0].size()));
  if (got == 1) release(out);
  EXPECT_EQ(d.read_request(out, got), xvcu_err_video_no_nal) << "read request with nothing queued";
  // A receive failure other than try-again is only "no frame".
  u30sim_xma_fail("xma_dec_session_recv_frame", 1, XMA_ERROR, 0);
  EXPECT_EQ(d.decode(&c.units[1], 33, out, got), static_cast<int32_t>(c.units[1].size()));
  EXPECT_EQ(got, 0);
  // Eleven copies queued, then the card refuses the oldest in the drain step.
  u30sim_xma_fail("xma_dec_session_send_data", 1, XMA_TRY_AGAIN, 1);
  // Units 2 to 12 make the eleven copies. Each call still returns the full size, because a unit
  // that is queued counts as taken.
  for (size_t i = 2; i < 13; ++i) {
    ASSERT_EQ(d.decode(&c.units[i], static_cast<int64_t>(i) * 33, out, got), static_cast<int32_t>(c.units[i].size()));
    if (got == 1) release(out);
  }
  // The lasting try-again must go before the single error is set. The next send is then that of
  // the oldest queued copy, not of unit 13, which is why the queue's code is expected.
  u30sim_xma_clear_failures();
  u30sim_xma_fail("xma_dec_session_send_data", 1, XMA_ERROR, 0);
  EXPECT_EQ(d.decode(&c.units[13], 13 * 33, out, got), xvcu_err_send_nal);
  // End of stream: the card refuses the queued copy.
  u30sim_xma_fail("xma_dec_session_send_data", 1, XMA_ERROR, 0);
  EXPECT_EQ(d.decode(nullptr, 0, out, got), xvcu_err_dec_send_data);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(d.close(), 0);
  expect_card_idle();
}

// A caller's frame rate, the number of receive attempts it must lead to, and the rate the card
// must be given.
struct rate_case {
  const char* name;
  xvcu_video_rate rate;
  uint32_t attempts;
  XmaFraction card_rate;
};

void PrintTo(const rate_case& c, std::ostream* os) { *os << c.name; }

class ReceiveAttempts : public ::testing::TestWithParam<rate_case> {
 protected:
  void SetUp() override { reset_card(); }
};

// Once frames flow, a receive waits up to three quarters of the frame period
// (at most 48 ms) in 1 ms attempts; a rate without a positive numerator and
// denominator makes one attempt. The card gets the caller's rate, with a
// denominator of 0 given as 1.
TEST_P(ReceiveAttempts, FollowTheFramePeriod) {
  const rate_case& param = GetParam();
  clip c = small_clip();
  xvcu_decode_param p = params_for(c, yuv_nv12);
  p.framerate = param.rate;
  decoder d;
  ASSERT_EQ(d.init(p), 0);
  XmaDecoderProperties props = {};
  // The call returns the number of bytes copied, so this also checks that the whole structure was
  // filled before its fields are read.
  ASSERT_EQ(u30sim_xma_session_props(U30SIM_DECODER, -1, &props, sizeof(props)), sizeof(props));
  EXPECT_EQ(props.framerate.numerator, param.card_rate.numerator);
  EXPECT_EQ(props.framerate.denominator, param.card_rate.denominator);
  xvcu_video_buffer out;
  int32_t got = 0;
  // Puts the decoder into the state where frames flow, which the three-quarter rule needs. Without
  // a frame here the count below would measure something else.
  ASSERT_EQ(d.decode(&c.units[0], 0, out, got), static_cast<int32_t>(c.units[0].size()));
  ASSERT_EQ(got, 1);
  release(out);
  // Try-again for good makes the receive use up its full allowance. Subtracting the earlier count
  // leaves only the attempts of this one decode call.
  u30sim_xma_fail("xma_dec_session_recv_frame", 1, XMA_TRY_AGAIN, 1);
  const uint64_t before = u30sim_xma_call_count("xma_dec_session_recv_frame");
  ASSERT_EQ(d.decode(&c.units[1], 33, out, got), static_cast<int32_t>(c.units[1].size()));
  EXPECT_EQ(got, 0);
  EXPECT_EQ(u30sim_xma_call_count("xma_dec_session_recv_frame") - before, param.attempts);
  u30sim_xma_clear_failures();
  EXPECT_EQ(d.close(), 0);
  expect_card_idle();
}

// The counts match a period cut to whole milliseconds before the three quarters are taken:
// 24000/1001 gives 41.7 ms, cut to 41, and 41 * 3 / 4 = 30, where the exact period would give 31.
// At 30 frames per second, 33 * 3 / 4 = 24. A rate of 1 would give 750 and is held to 48; a rate
// of 1000 would give 0 and still makes one attempt.
const rate_case rate_cases[] = {
    {"r30", {30, 1}, 24, {30, 1}},
    {"r25", {25, 1}, 30, {25, 1}},
    {"r60", {60, 1}, 12, {60, 1}},
    {"r24000_1001", {24000, 1001}, 30, {24000, 1001}},
    {"r30000_1001", {30000, 1001}, 24, {30000, 1001}},
    {"r1", {1, 1}, 48, {1, 1}},
    {"r1000", {1000, 1}, 1, {1000, 1}},
    {"numerator_0", {0, 1}, 1, {0, 1}},
    {"denominator_0", {30, 0}, 1, {30, 1}},
    {"both_0", {0, 0}, 1, {0, 1}},
    {"numerator_negative", {-30, 1}, 1, {-30, 1}},
    {"denominator_negative", {30, -1}, 1, {30, -1}},
};

INSTANTIATE_TEST_SUITE_P(Rates, ReceiveAttempts, ::testing::ValuesIn(rate_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the card and the resource manager are told: the loads, kernel names,
// pool ids and the device fields of the session properties.
TEST_F(DecoderTable, BindingAsksForTheRightUnitsAndTellsTheCardWhere) {
  // Three different numbers, so that a mix-up would show in the journal. The first is the one
  // expected as the decoder's load, shifted left by 8: 3 * 256 = 768.
  u30sim_xrm_set_plugin_answer("xrmU30DecPlugin", "3 7 12", 0);
  decoder d;
  ASSERT_EQ(d.init(params_for(c, yuv_nv12)), 0);
  const std::string xrm = xrm_journal();
  EXPECT_NE(xrm.find("xrmReservationQuery id=3 -> 0 xclbin=" U30SIM_XCLBIN " device=0"), std::string::npos) << xrm;
  EXPECT_NE(xrm.find("xrmExecPluginFunc plugin=xrmU30DecPlugin func=0 -> 0"), std::string::npos) << xrm;
  EXPECT_NE(xrm.find("[decoder/DECODER_MPSOC load=768 pool=3 excl=0 -> dev=0 cu=0 ch=0"), std::string::npos) << xrm;
  // The second unit does not depend on the plugin's answer: it is asked for with 1,000,000 * 256 =
  // 256,000,000.
  EXPECT_NE(xrm.find("[kernel_vcu_decoder/ load=256000000 pool=3 excl=0 -> dev=0 cu=1 ch=0"), std::string::npos) << xrm;
  const std::string json = text_of([](char* out, size_t cap) { return u30sim_xrm_last_plugin_input("xrmU30DecPlugin", out, cap); });
  EXPECT_NE(json.find("\"name\":\"DECODER\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"width\":352,\"height\":288"), std::string::npos) << json;
  const std::string xma = xma_journal();
  EXPECT_NE(xma.find("image=" U30SIM_XCLBIN " device=0"), std::string::npos);
  // The session has to be created on cu=1, the unit allocated second, and not on cu=0, which
  // carries the computed load.
  EXPECT_NE(xma.find("xma_dec_session_create plugin=" U30SIM_ROOT "/xma_plugins/libvcu-xma-dec-plg.so dev=0 cu=1 ch=0 ddr=-1"),
            std::string::npos)
      << xma;
  // Names and values are parallel arrays, so an entry added to one needs its partner in the other,
  // and the loop bound and the expected param_cnt of 11 must follow.
  const char* names[] = {"bitdepth",  "codec_type", "low_latency", "entropy_buffers_count", "zero_copy", "profile",
                         "level",     "chroma_mode", "scan_type",  "latency_logging",       "splitbuff_mode"};
  const uint64_t values[] = {8, 0, 0, 0, 0, 0, 0, 420, 0, 0, 0};
  for (size_t i = 0; i < 11; ++i) {
    // 99 is none of the expected values, so a parameter that was never written cannot pass by
    // chance.
    uint64_t value = 99;
    EXPECT_EQ(u30sim_xma_session_param(U30SIM_DECODER, -1, names[i], &value), 0) << names[i];
    EXPECT_EQ(value, values[i]) << names[i];
  }
  XmaDecoderProperties props = {};
  u30sim_xma_session_props(U30SIM_DECODER, -1, &props, sizeof(props));
  EXPECT_EQ(props.hwdecoder_type, XMA_MULTI_DECODER_TYPE);
  EXPECT_STREQ(props.hwvendor_string, "MPSoC");
  EXPECT_EQ(props.param_cnt, 11u);
  EXPECT_EQ(u30sim_xrm_units_allocated(), 2u);
  EXPECT_EQ(d.close(), 0);
  // Both units go back in a single release made by close, so this journal has to be read again
  // after it.
  EXPECT_NE(xrm_journal().find("xrmCuListReleaseV2 [id=1 cu=0] [id=2 cu=1] -> true"), std::string::npos) << xrm_journal();
  expect_card_idle();
}

// Card parameters that follow the caller's record: HEVC (any codec other
// than H.264), zero copy, 10-bit frames in device memory, 12-bit as 8-bit.
TEST_F(DecoderTable, CardParametersFollowTheRecord) {
  struct row {
    xvcu_codec codec;
    xvcu_video_format format;
    int32_t bits;
    uint64_t codec_type, zero_copy, bitdepth;
    XmaFormatType frame_format;
  } rows[] = {
      {invalid_codec, yuv_nv12, 8, 1, 0, 8, XMA_VCU_NV12_FMT_TYPE},
      {hevc_codec, yuv_xvcu_nv12, 10, 1, 1, 10, XMA_VCU_NV12_10LE32_FMT_TYPE},
      {h264_codec, yuv_nv12, 12, 0, 0, 12, XMA_VCU_NV12_FMT_TYPE},
  };
  // Each row gets a table and session of its own, and the parameters are read before close while
  // that session is the current one.
  for (const row& r : rows) {
    xvcu_decode_param p = params_for(c, r.format);
    p.codec_id = r.codec;
    p.bits_per_raw_sample = r.bits;
    // Together with the three fields below, these are distinct nonzero values, so a field that is
    // swapped or left at its zero default is noticed.
    p.profile = 100;
    p.level = 41;
    p.field_order = 2;
    p.low_latency = 1;
    decoder d;
    ASSERT_EQ(d.init(p), 0) << r.bits;
    uint64_t value = 0;
    u30sim_xma_session_param(U30SIM_DECODER, -1, "codec_type", &value);
    EXPECT_EQ(value, r.codec_type);
    u30sim_xma_session_param(U30SIM_DECODER, -1, "zero_copy", &value);
    EXPECT_EQ(value, r.zero_copy);
    u30sim_xma_session_param(U30SIM_DECODER, -1, "bitdepth", &value);
    EXPECT_EQ(value, r.bitdepth);
    u30sim_xma_session_param(U30SIM_DECODER, -1, "profile", &value);
    EXPECT_EQ(value, 100u);
    u30sim_xma_session_param(U30SIM_DECODER, -1, "level", &value);
    EXPECT_EQ(value, 41u);
    u30sim_xma_session_param(U30SIM_DECODER, -1, "scan_type", &value);
    EXPECT_EQ(value, 2u);
    u30sim_xma_session_param(U30SIM_DECODER, -1, "low_latency", &value);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(d.close(), 0);
  }
  expect_card_idle();
}

// The input dump: named by size and reservation, holding the units as they
// came (read requests and end of stream add nothing); a retried init closes
// the dump it had opened before opening it again.
TEST_F(DecoderTable, InputDumpHoldsTheUnitsAsTheyCame) {
  // Used only as a scratch directory. It is declared first so that it is removed last, after the
  // working directory has been restored.
  tree work;
  const fs::path before = fs::current_path();
  // The dump's name carries no directory, so the working directory decides where it lands. It must
  // stay here until the file has been read back.
  fs::current_path(work.root());
  setenv("XILINX_DECODER_STORE_ENTROPY", "", 1);
  u30sim_xrm_define_reservation(7, U30SIM_XCLBIN, 0);
  // Counts this process's open descriptors. The iterator's own descriptor is part of both counts,
  // so it cancels out in the comparison.
  auto open_files = [] {
    size_t n = 0;
    for (auto& entry : fs::directory_iterator("/proc/self/fd")) n += entry.path().empty() ? 0 : 1;
    return n;
  };
  const size_t files_before = open_files();
  {
    decoder d;
    xvcu_decode_param p = params_for(c, yuv_nv12);
    // Deliberately not the clip's 352 by 288: the file name must come from the record, not from
    // the stream.
    p.width = 1280;
    p.height = 720;
    p.xrm_reserve_id = 7;
    // This makes the first init fail after the dump was opened, so the second init on the same
    // table has to deal with a file that is already open.
    p.bits_per_raw_sample = 0;
    EXPECT_EQ(d.init(p), xvcu_err_dec_bit_depth);
    p.bits_per_raw_sample = 8;
    ASSERT_EQ(d.init(p), 0);
    bytes sent;
    for (size_t i = 0; i < 6; ++i) {
      xvcu_video_buffer out;
      int32_t got = 0;
      ASSERT_GE(d.decode(&c.units[i], static_cast<int64_t>(i), out, got), 0);
      if (got == 1) release(out);
      sent.insert(sent.end(), c.units[i].begin(), c.units[i].end());
      // A read request straight after a unit may find nothing queued, so xvcu_err_video_no_nal is
      // the lowest status accepted.
      ASSERT_GE(d.read_request(out, got), xvcu_err_video_no_nal);
      if (got == 1) release(out);
    }
    std::vector<nv12_frame> frames;
    drain(d, frames);
    EXPECT_EQ(d.close(), 0);
    // Compared only after close, when everything written has reached the file. Equality also shows
    // that the refused init left no bytes in it.
    EXPECT_TRUE(read_file("dec_encode_stream_1280x720_poolid_7.dat") == sent);
  }
  EXPECT_EQ(open_files(), files_before) << "a dump file was left open";
  unsetenv("XILINX_DECODER_STORE_ENTROPY");
  fs::current_path(before);
  expect_card_idle();
}

// A value of the variable, the reservation id of the session, and whether that session is expected
// to log at debug level.
struct debug_case {
  const char* name;
  const char* value;  // null: not set
  int32_t reservation;
  bool debug;
};

void PrintTo(const debug_case& c, std::ostream* os) { *os << c.name; }

class DebugVariable : public ::testing::TestWithParam<debug_case> {
 protected:
  void SetUp() override { reset_card(); }
  // Runs even when a check fails, so the variable cannot leak into later tests in the same
  // process.
  void TearDown() override { unsetenv("XILINX_DECODER_DEBUG"); }
};

// The debug variable turns on debug logging for every session (0, no
// number, out of range) or for the sessions of one reservation id; its
// presence is announced once per table made.
TEST_P(DebugVariable, SelectsTheSessionsThatLogAtDebug) {
  const debug_case& param = GetParam();
  if (param.value != nullptr)
    setenv("XILINX_DECODER_DEBUG", param.value, 1);
  else
    unsetenv("XILINX_DECODER_DEBUG");
  // Some cases open their session under id 7, which has to be known to the resource manager or
  // init would refuse it.
  u30sim_xrm_define_reservation(7, U30SIM_XCLBIN, 0);
  clip c = small_clip();
  xvcu_decode_param p = params_for(c, yuv_nv12);
  p.xrm_reserve_id = param.reservation;
  // Capturing starts before the table is made because the announcement is printed at creation, not
  // at init.
  testing::internal::CaptureStdout();
  {
    decoder d;
    EXPECT_EQ(d.init(p), 0);
    EXPECT_EQ(d.close(), 0);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("XILINX_DECODER_DEBUG environment set\n") != std::string::npos, param.value != nullptr);
  // This line is written at debug level only. Its 24 is the number of receive attempts for the 30
  // frames per second set by params_for, so changing that rate means changing this text.
  EXPECT_EQ(out.find(", recv_wait_delay  = 24") != std::string::npos, param.debug) << out.substr(0, 400);
  expect_card_idle();
}

// Leading blanks and trailing text are tolerated, so " 7" and "7x" both select id 7. "99999999999"
// does not fit an int and therefore selects every session, while "-1" is a valid number that
// matches no session here, so debug logging stays off.
const debug_case debug_cases[] = {
    {"unset", nullptr, 3, false},      {"zero", "0", 3, true},          {"not_a_number", "abc", 3, true},
    {"empty", "", 7, true},            {"same_id", "7", 7, true},       {"other_id", "7", 3, false},
    {"leading_blank", " 7", 7, true},  {"trailing_text", "7x", 7, true}, {"beyond_int", "99999999999", 3, true},
    {"minus_one", "-1", 3, false},
};

INSTANTIATE_TEST_SUITE_P(Values, DebugVariable, ::testing::ValuesIn(debug_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Destroying the table reports the device frames still out, before they are
// released; destroy does not close (the caller closes first).
TEST_F(DecoderTable, ClosingReportListsDeviceFramesStillOut) {
  // Declared outside the inner scope because the frame has to outlive the table that handed it
  // out.
  xvcu_video_buffer held = {};
  testing::internal::CaptureStdout();
  {
    decoder d;
    ASSERT_EQ(d.init(params_for(c, yuv_xvcu_nv12)), 0);
    int32_t got = 0;
    ASSERT_EQ(d.decode(&c.units[0], 0, held, got), static_cast<int32_t>(c.units[0].size()));
    ASSERT_EQ(got, 1);
    EXPECT_EQ(u30sim_xvbm_total_outstanding(), 1u);
    // Closing succeeds although a frame is still out; an outstanding frame is not an error of the
    // session.
    EXPECT_EQ(d.close(), 0);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("XVCU Decoder closing - Decoder Pool Id = 3, buffers not returned to pool = 1"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Decoding maximum delay = "), std::string::npos);
  EXPECT_EQ(u30sim_xvbm_total_outstanding(), 1u) << "the frame is the caller's until it releases it";
  // The handle still works after the table is gone, and it must be released before the idle check,
  // which would otherwise find the buffer in use.
  release(held);
  expect_card_idle();
}

}  // namespace
