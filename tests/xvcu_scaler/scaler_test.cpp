// Scaling for real through the scaler table on the card stand-in, judged by
// the same libswscale calls made directly; session alternation, stable-rate
// repetition and its references, the set-up's limits and rate
// configurations, refusals, and the host-frame allocator.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "scaler_support.h"

namespace {

using namespace u30t;

// One parameter row of the scaling test. The order of outputs matters: it is the caller's list,
// and channel_out is checked against indexes into it.
struct ladder_case {
  const char* name;
  xvcu_video_format in_format;
  xvcu_video_format out_format;
  std::vector<output_shape> outputs;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const ladder_case& c, std::ostream* os) { *os << c.name; }

class ScaleForReal : public ::testing::TestWithParam<ladder_case> {
 protected:
  void SetUp() override { reset_card(); }
};

// Eight outputs are the most the set-up takes; the nine_outputs row further down is refused. With
// no half-rate entry a single session serves every call.
const std::vector<output_shape> eight_full = {{1920, 1080, full}, {1280, 720, full}, {960, 540, full}, {854, 480, full},
                                             {640, 360, full},   {426, 240, full},  {1600, 900, full}, {256, 144, full}};
// The one full-rate output sits at index 2 on purpose: on odd calls out.video[0] must carry
// channel_out 2, so a scaler that numbered its frames from 0 would be caught.
const std::vector<output_shape> mixed = {{640, 360, half}, {1280, 720, half}, {854, 480, full}, {426, 240, half}};

// Every output of every call matches libswscale; with a half-rate output the
// calls alternate: odd calls give the full-rate outputs only, even calls all
// of them, and channel_out names each output's position in the caller's list.
TEST_P(ScaleForReal, OutputsMatchLibswscaleInTheCallersPositions) {
  const ladder_case& param = GetParam();
  // The number of outputs tells the two ladders apart: 4 == 4 for mixed, 8 == 4 is false for
  // eight_full. A ladder added to ladder_cases has to keep to this, with four outputs exactly when
  // it has a half-rate one, or the session count and the expected channels below come out wrong.
  const bool two_sessions = param.outputs.size() == mixed.size();
  // The pool outlives the inner block, so the set-up and the scaler are gone before the card is
  // checked for leftovers and the pool is destroyed.
  void* pool = u30sim_xvbm_pool_create(1920, 1080, 8, 4);
  {
    scaler_setup setup(1920, 1080, param.in_format, param.outputs, param.out_format);
    scaler s;
    ASSERT_EQ(s.init(setup.get()), 0);
    EXPECT_EQ(u30sim_xma_sessions_open(U30SIM_SCALER), two_sessions ? 2u : 1u);
    // Four calls cover both halves of the alternation twice. The call number seeds the picture and
    // gives the pts (33, 66, 99, 132), so a frame or timestamp left over from an earlier call
    // cannot match.
    for (uint32_t call = 1; call <= 4; ++call) {
      nv12_source src = make_source(1920, 1080, call);
      xvcu_video_buffer in = param.in_format == yuv_xvcu_nv12 ? device_input(pool, src, call * 33) : host_input(src, call * 33);
      xvcu_array_video out;
      ASSERT_EQ(s.video(in, out), 0);
      std::vector<int32_t> expected_channels;
      // Works out which list positions this call must deliver. For mixed, call 1 gives {2} and
      // call 2 gives {0, 1, 2, 3}; for eight_full every call gives 0 to 7.
      for (size_t i = 0; i < param.outputs.size(); ++i)
        if (!two_sessions || call % 2 == 0 || param.outputs[i].rate == full) expected_channels.push_back(static_cast<int32_t>(i));
      // This has to be an ASSERT: the loop below indexes expected_channels by k, and a larger
      // num_videos would read past its end.
      ASSERT_EQ(out.num_videos, static_cast<int32_t>(expected_channels.size())) << "call " << call;
      for (int32_t k = 0; k < out.num_videos; ++k) {
        EXPECT_EQ(out.channel_out[k], expected_channels[static_cast<size_t>(k)]) << "call " << call << " frame " << k;
        // The shape is looked up through channel_out, not k, because on odd calls of a mixed
        // ladder the two differ.
        const output_shape& shape = param.outputs[static_cast<size_t>(out.channel_out[k])];
        const xvcu_video_buffer& v = out.video[k];
        EXPECT_EQ(v.info.width, shape.width);
        EXPECT_EQ(v.info.height, shape.height);
        EXPECT_EQ(v.info.format, param.out_format);
        EXPECT_EQ(v.pts, static_cast<int64_t>(call * 33));
        EXPECT_NE(v.video_object, nullptr);
        // Comparing inside EXPECT_TRUE keeps the pixels out of the failure message, which names
        // the call and the output instead.
        EXPECT_TRUE(frame_pixels(v) == swscale_reference(src, shape.width, shape.height))
            << "call " << call << " output " << out.channel_out[k] << " differs";
      }
      // Output handles and the input go back within each call, so whatever expect_card_idle finds
      // after the block was left by the scaler and not by the test.
      release_all(out);
      release(in);
    }
    EXPECT_EQ(s.close(), 0);
  }
  expect_card_idle();
  u30sim_xvbm_pool_destroy(pool);
}

const ladder_case ladder_cases[] = {
    {"host_to_host_eight_full", yuv_nv12, yuv_nv12, eight_full},
    {"device_to_device_eight_full", yuv_xvcu_nv12, yuv_xvcu_nv12, eight_full},
    {"host_to_host_mixed_rates", yuv_nv12, yuv_nv12, mixed},
    {"device_to_host_mixed_rates", yuv_xvcu_nv12, yuv_nv12, mixed},
    {"device_to_device_mixed_rates", yuv_xvcu_nv12, yuv_xvcu_nv12, mixed},
};

// The generator names each test after its row. GoogleTest needs these names to be unique and made
// of letters, digits and underscores, which binds the name field of any new row.
INSTANTIATE_TEST_SUITE_P(Ladders, ScaleForReal, ::testing::ValuesIn(ladder_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fixture for the tests that feed 640x360 device frames. Locals of a test body, the scaler among
// them, are destroyed before TearDown runs, so the pool goes last.
class Scaling : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_card();
    pool = u30sim_xvbm_pool_create(640, 360, 8, 4);
  }
  void TearDown() override { u30sim_xvbm_pool_destroy(pool); }
  void* pool = nullptr;
};

// A host output records the line size its planes have in memory (the width
// rounded up to 256) and holds the picture at that line size.
TEST_F(Scaling, HostOutputRecordsDescribeTheirPlanes) {
  scaler_setup setup(1920, 1080, yuv_nv12, {{1920, 1080, full}, {300, 200, full}});
  scaler s;
  ASSERT_EQ(s.init(setup.get()), 0);
  nv12_source src = make_source(1920, 1080, 5);
  xvcu_video_buffer in = host_input(src, 0);
  xvcu_array_video out;
  ASSERT_EQ(s.video(in, out), 0);
  ASSERT_EQ(out.num_videos, 2);
  // 1920 is 7.5 times 256 and rounds up to 8 times 256 = 2048; 300 rounds up to 512. The second
  // plane has the same line size because NV12 interleaves its half-width U and V samples.
  EXPECT_EQ(out.video[0].linesize[0], 2048);
  EXPECT_EQ(out.video[0].linesize[1], 2048);
  EXPECT_EQ(out.video[1].linesize[0], 512);
  auto* handle = static_cast<xvcu_xma_buffer_opaque*>(out.video[0].video_object);
  ASSERT_NE(handle, nullptr);
  // The record's data pointer and the buffer held by the handle must be the same memory, since
  // releasing the handle is how the planes are given back.
  EXPECT_EQ(handle->get_object()->data[0].buffer, out.video[0].data[0]) << "the handle owns the planes";
  EXPECT_TRUE(frame_pixels(out.video[1]) == swscale_reference(src, 300, 200));
  release_all(out);
  EXPECT_EQ(s.close(), 0);
  expect_card_idle();
}

// Stable-rate mode: a device frame, two calls without a frame, then a new
// frame. The repeats send the kept frame again one frame period later each;
// the kept frame holds one extra reference until the new one arrives, and
// close releases the last one. Outside stable-rate mode the pts is always
// the caller's.
TEST_F(Scaling, StableRateRepeatsTheKeptFrameAndBalancesItsReferences) {
  scaler_setup setup(640, 360, yuv_xvcu_nv12, {{320, 180, full}}, yuv_nv12);
  scaler s;
  ASSERT_EQ(s.init(setup.get()), 0);
  nv12_source first = make_source(640, 360, 1), second = make_source(640, 360, 2);
  xvcu_video_buffer in = device_input(pool, first, 1000);
  // The raw buffer pointer is noted before the first call so that the reference count can still be
  // read after the scaler has let go of the handle, as in the check for 0 further down.
  void* kept = device_buffer_of(in);
  xvcu_array_video out;
  // With stable set to true the scaler takes over the input's handle. That is why this test
  // releases neither in nor next: the arrival of the next frame or the close does it.
  ASSERT_EQ(s.video(in, out, true), 0);
  ASSERT_EQ(out.num_videos, 1);
  EXPECT_EQ(out.video[0].pts, 1000);
  release_all(out);
  EXPECT_EQ(u30sim_xvbm_buffer_refcount(kept), 2) << "the handle's and the kept frame's extra one";
  // Each repeat counts on from the pts last given out, not from the first frame: 1000 + 33 = 1033,
  // then 1033 + 33 = 1066.
  for (int64_t repeat : {1033, 1066}) {
    // A zeroed record has no video_object, which is what asks for a repeat. The pts of 7 is a
    // decoy: if it turned up in the output, the caller's value would have been used.
    xvcu_video_buffer none = {};
    none.info = in.info;
    none.pts = 7;
    ASSERT_EQ(s.video(none, out, true), 0);
    ASSERT_EQ(out.num_videos, 1);
    EXPECT_EQ(out.video[0].pts, repeat);
    EXPECT_TRUE(frame_pixels(out.video[0]) == swscale_reference(first, 320, 180));
    // After the call this record names a handle that the scaler still owns, so it must not be
    // released through the record.
    EXPECT_EQ(none.video_object, in.video_object) << "the kept handle is written into the caller's record";
    release_all(out);
    EXPECT_EQ(u30sim_xvbm_buffer_refcount(kept), 2);
  }
  xvcu_video_buffer next = device_input(pool, second, 2000);
  ASSERT_EQ(s.video(next, out, true), 0);
  release_all(out);
  EXPECT_EQ(u30sim_xvbm_buffer_refcount(kept), 0) << "the first frame went back when the second arrived";
  // The second frame is now the kept one, with the same two references the first had. Nothing here
  // releases it, so the idle check after close shows that close gave both back.
  EXPECT_EQ(u30sim_xvbm_buffer_refcount(device_buffer_of(next)), 2);
  EXPECT_EQ(s.close(), 0);
  expect_card_idle();
}

// A session rate below one frame per second (1/2 gives 0 whole frames)
// repeats one second later instead of dividing by zero.
TEST_F(Scaling, StableRateBelowOneFramePerSecondRepeatsASecondLater) {
  // The pair is numerator and denominator. In whole numbers 1 / 2 is 0, so a frame period worked
  // out by dividing by the rate would have no valid divisor.
  scaler_setup setup(640, 360, yuv_xvcu_nv12, {{320, 180, full}}, yuv_nv12, {1, 2});
  scaler s;
  ASSERT_EQ(s.init(setup.get()), 0);
  nv12_source src = make_source(640, 360, 1);
  xvcu_video_buffer in = device_input(pool, src, 100);
  xvcu_array_video out;
  ASSERT_EQ(s.video(in, out, true), 0);
  release_all(out);
  xvcu_video_buffer none = {};
  none.info = in.info;
  ASSERT_EQ(s.video(none, out, true), 0);
  ASSERT_EQ(out.num_videos, 1);
  // The kept frame's pts of 100 plus 1000 for one second. The repeat's own pts is 0 and plays no
  // part.
  EXPECT_EQ(out.video[0].pts, 1100);
  release_all(out);
  EXPECT_EQ(s.close(), 0);
  expect_card_idle();
}

// A host input the core cannot take (a line shorter than the width) is the
// sending error; nothing reaches the card.
TEST_F(Scaling, HostInputTheCoreRefusesIsTheSendingError) {
  scaler_setup setup(640, 360, yuv_nv12, {{320, 180, full}});
  scaler s;
  ASSERT_EQ(s.init(setup.get()), 0);
  nv12_source src = make_source(640, 360, 1);
  xvcu_video_buffer in = host_input(src, 0);
  // The second plane of NV12 holds U and V side by side, so a 640 wide picture needs 640 bytes a
  // line there too; 320 is half of that.
  in.linesize[1] = 320;
  xvcu_array_video out;
  EXPECT_EQ(s.video(in, out), xvcu_err_scaler_xma_scale_send_frame);
  EXPECT_EQ(out.num_videos, 0);
  in.data[1] = nullptr;
  // The line size is put back so that the null plane pointer is the only thing wrong in the second
  // attempt.
  in.linesize[1] = 640;
  EXPECT_EQ(s.video(in, out), xvcu_err_scaler_xma_scale_send_frame);
  // Checked after both attempts, so neither of them got as far as the card's send call.
  EXPECT_EQ(u30sim_xma_call_count("xma_scaler_session_send_frame"), 0u);
  EXPECT_EQ(s.close(), 0);
  expect_card_idle();
}

TEST_F(Scaling, OutsideStableRateThePtsIsAlwaysTheCallers) {
  scaler_setup setup(640, 360, yuv_xvcu_nv12, {{320, 180, full}}, yuv_nv12);
  scaler s;
  ASSERT_EQ(s.init(setup.get()), 0);
  nv12_source src = make_source(640, 360, 1);
  xvcu_video_buffer in = device_input(pool, src, 500);
  xvcu_array_video out;
  // A repeated and a backward timestamp. A scaler that applied the stable-rate stepping here would
  // give something other than 500 and 400 for the second and third call.
  for (int64_t pts : {500, 500, 400}) {
    in.pts = pts;
    ASSERT_EQ(s.video(in, out, false), 0);
    ASSERT_EQ(out.num_videos, 1);
    EXPECT_EQ(out.video[0].pts, pts);
    release_all(out);
    // One reference, against two in stable-rate mode: nothing is kept between calls, which is why
    // the same frame can be sent three times and is released by the test at the end.
    EXPECT_EQ(u30sim_xvbm_buffer_refcount(device_buffer_of(in)), 1) << "the caller keeps its frame";
  }
  release(in);
  EXPECT_EQ(s.close(), 0);
  expect_card_idle();
}

// A device input without a handle (outside stable-rate mode, or in it before
// any frame was kept) is refused with the sending error; nothing is touched.
TEST_F(Scaling, DeviceInputWithoutAHandleIsRefused) {
  scaler_setup setup(640, 360, yuv_xvcu_nv12, {{320, 180, full}});
  scaler s;
  ASSERT_EQ(s.init(setup.get()), 0);
  xvcu_video_buffer none = {};
  // The description is copied from the set-up, so the missing handle is the only reason left for a
  // refusal.
  none.info = setup.input.video_info;
  xvcu_array_video out;
  EXPECT_EQ(s.video(none, out, false), xvcu_err_scaler_xma_scale_send_frame);
  EXPECT_EQ(out.num_videos, 0);
  EXPECT_EQ(s.video(none, out, true), xvcu_err_scaler_xma_scale_send_frame);
  EXPECT_EQ(u30sim_xma_call_count("xma_scaler_session_send_frame"), 0u);
  // Null arguments go straight to the table because the helper takes records, not pointers. They
  // give the plain -1 and not the sending error.
  EXPECT_EQ(s.api->xvcu_scaler_video(s.api, nullptr, &out, false), -1);
  EXPECT_EQ(s.api->xvcu_scaler_video(s.api, &none, nullptr, false), -1);
  EXPECT_EQ(s.close(), 0);
  expect_card_idle();
}

// The card refusing a frame, giving no output, or running out of output
// buffers: the codes of the interface, no frames handed out, and every
// plane and reference given back.
TEST_F(Scaling, CardFailuresGiveTheirCodesAndLeaveNothingOut) {
  struct row {
    const char* call;
    int64_t result;
    int32_t expected;
    xvcu_video_format out_format;
  } rows[] = {
      {"xma_scaler_session_send_frame", XMA_ERROR, xvcu_err_scaler_xma_scale_send_frame, yuv_xvcu_nv12},
      {"xma_scaler_session_recv_frame_list", XMA_ERROR, xvcu_err_scaler_xma_scale_receive_frame, yuv_nv12},
      {"xma_scaler_session_recv_frame_list", XMA_ERROR, xvcu_err_scaler_xma_scale_receive_frame, yuv_xvcu_nv12},
      {"scl.buffer", 1, xvcu_err_scaler_xma_scale_receive_frame, yuv_xvcu_nv12},
      {"xma_frame_from_buffers_clone", 1, xvcu_err_scaler_xma_scale_send_frame, yuv_nv12},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.call);
    // The clone row is the one run with a host input; the other rows send a device frame from the
    // pool, whose reference count can then be checked.
    const bool host_in = std::string(r.call) == "xma_frame_from_buffers_clone";
    scaler_setup setup(640, 360, host_in ? yuv_nv12 : yuv_xvcu_nv12, {{320, 180, full}, {256, 144, full}}, r.out_format);
    scaler s;
    ASSERT_EQ(s.init(setup.get()), 0);
    nv12_source src = make_source(640, 360, 3);
    xvcu_video_buffer in = host_in ? host_input(src, 0) : device_input(pool, src, 0);
    // The second output's buffer is the one that is missing.
    u30sim_xma_fail(r.call, std::string(r.call) == "scl.buffer" ? 2 : 1, r.result, 0);
    xvcu_array_video out;
    // In the scl.buffer row the first output already has its buffer when the second one fails. No
    // frame may be handed out even so, and that first buffer has to go back too.
    EXPECT_EQ(s.video(in, out), r.expected);
    EXPECT_EQ(out.num_videos, 0);
    if (!host_in) {
      EXPECT_EQ(u30sim_xvbm_buffer_refcount(device_buffer_of(in)), 1) << "only the caller's reference";
    }
    release(in);
    // The next frame goes through.
    in = host_in ? host_input(src, 33) : device_input(pool, src, 33);
    // The failure was armed for a single call, so the same scaler must work again at once. State
    // left behind by the failed call would show here as an error or a missing output.
    ASSERT_EQ(s.video(in, out), 0);
    EXPECT_EQ(out.num_videos, 2);
    release_all(out);
    release(in);
    EXPECT_EQ(s.close(), 0);
    expect_card_idle();
  }
}

// Close gives back a kept frame before the sessions go; a device-input
// session is drained, a host-input one is not.
TEST_F(Scaling, CloseReleasesTheKeptFrameAndDrainsOnlyDeviceInput) {
  {
    // Sending with stable set to true leaves a kept frame in the scaler, and the test does not
    // release it. The idle check at the end of the block therefore depends on close doing so.
    scaler_setup setup(640, 360, yuv_xvcu_nv12, {{320, 180, full}});
    scaler s;
    ASSERT_EQ(s.init(setup.get()), 0);
    nv12_source src = make_source(640, 360, 1);
    xvcu_video_buffer in = device_input(pool, src, 0);
    xvcu_array_video out;
    ASSERT_EQ(s.video(in, out, true), 0);
    release_all(out);
    // The count is read after the last frame was sent, so any increase can come only from close.
    const uint64_t sends = u30sim_xma_call_count("xma_scaler_session_send_frame");
    EXPECT_EQ(s.close(), 0);
    EXPECT_GT(u30sim_xma_call_count("xma_scaler_session_send_frame"), sends) << "the drain sent its end marker";
    expect_card_idle();
  }
  {
    // The same comparison for a host input, with no frame sent at all: the count must not move
    // during close.
    scaler_setup setup(640, 360, yuv_nv12, {{320, 180, full}});
    scaler s;
    ASSERT_EQ(s.init(setup.get()), 0);
    const uint64_t sends = u30sim_xma_call_count("xma_scaler_session_send_frame");
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(u30sim_xma_call_count("xma_scaler_session_send_frame"), sends);
  }
  expect_card_idle();
}

// One set-up and its outcome. The three session fields are read only when expected is 0, so rows
// that fail leave them at 0, 0 and {}.
struct limit_case {
  const char* name;
  int32_t in_width, in_height, in_bits;
  xvcu_video_format in_format;
  xvcu_video_rate rate;
  std::vector<output_shape> outputs;
  int32_t out_bits;
  int32_t expected;
  int32_t sessions;                  // sessions open after a successful set-up
  // A whole number over a denominator of 1: 30000/1001 becomes 29. Once any output runs below full
  // rate, two sessions take turns and each runs at half: 30 gives 15, and 30000/1001 gives 14.
  int32_t session_rate;              // the rate the sessions run at
  // Outputs per session. {4, 1} means that session 0 carries the whole list and session 1 only the
  // full-rate output, matching the calls that alternate between all outputs and the full-rate
  // ones.
  std::vector<int32_t> session_outputs;
};

void PrintTo(const limit_case& c, std::ostream* os) { *os << c.name; }

class ScalerSetup : public ::testing::TestWithParam<limit_case> {
 protected:
  void SetUp() override { reset_card(); }
};

// Limits and rate configurations. A set-up that fails leaves the object
// initialised: a second init is refused, and close gives back everything
// the set-up had taken.
TEST_P(ScalerSetup, LimitsAndRates) {
  const limit_case& param = GetParam();
  scaler_setup setup(param.in_width, param.in_height, param.in_format, param.outputs, yuv_nv12, param.rate);
  // Bit depths are written over the finished set-up, before init reads it, so a row can ask for 10
  // bits on one side alone.
  setup.input.video_info.bits_component = param.in_bits;
  for (auto& o : setup.outputs) o.video_info.bits_component = param.out_bits;
  {
    scaler s;
    EXPECT_EQ(s.init(setup.get()), param.expected);
    if (param.expected == 0) {
      EXPECT_EQ(u30sim_xma_sessions_open(U30SIM_SCALER), static_cast<uint32_t>(param.sessions));
      for (int32_t k = 0; k < param.sessions; ++k) {
        XmaScalerProperties props = {};
        // The returned size is compared with the struct's, so the fields below are read only from
        // a complete copy.
        ASSERT_EQ(u30sim_xma_session_props(U30SIM_SCALER, k, &props, sizeof(props)), sizeof(props));
        EXPECT_EQ(props.num_outputs, param.session_outputs[static_cast<size_t>(k)]) << "session " << k;
        EXPECT_EQ(props.input.framerate.numerator, param.session_rate);
        EXPECT_EQ(props.input.framerate.denominator, 1);
        EXPECT_EQ(props.output[0].framerate.numerator, param.session_rate);
        // Starting at 99 means a value that was never written cannot pass for the 0 expected of
        // session 0.
        uint64_t mixrate = 99;
        EXPECT_EQ(u30sim_xma_session_param(U30SIM_SCALER, k, "MixRate", &mixrate), 0);
        EXPECT_EQ(mixrate == 0, k == 0) << "session 1 is told session 0's handle";
      }
    } else if (param.expected != xvcu_err_scaler_invalid_num_output) {
      // Too many outputs is the one refusal that does not count as initialising the object, so
      // that row skips this branch and its close reports that there was no initialisation.
      EXPECT_EQ(s.init(setup.get()), xvcu_err_scaler_already_initialized);
      // A frame the scaler could send, had it a session.
      nv12_source src = make_source(640, 360, 1);
      // This frame is 640x360 whatever the row's input size is, and need not match it: the call
      // must fail for want of a session.
      xvcu_video_buffer in = host_input(src, 0);
      xvcu_array_video out;
      EXPECT_EQ(s.video(in, out), xvcu_err_scaler_xma_scale_send_frame) << "no session to send to";
      EXPECT_EQ(u30sim_xma_call_count("xma_scaler_session_send_frame"), 0u);
    }
    if (param.expected == xvcu_err_scaler_invalid_num_output)
      EXPECT_EQ(s.close(), xvcu_err_scaler_close_no_initialization);
    else
      EXPECT_EQ(s.close(), 0);
  }
  expect_card_idle();
}

// A single valid output, so rows that use it to test the input or the rate cannot fail because of
// the output's size or its rate class.
const std::vector<output_shape> one_full = {{1280, 720, full}};
// The input rows separate two limits. 3840x2160 is 8294400 pixels and passes either way round,
// while 3840x2161 is 8298240 and fails. 3841x1080 has far fewer pixels and still fails, so a side
// has its own limit of 3840. An output needs at least 256x144. An empty list gives the same code
// as an all-half one, as neither has a full-rate output. Quarter and eighth rates are grouped with
// half: that row still gets two sessions of 4 and 1 outputs.
const limit_case limit_cases[] = {
    {"uhd_accepted", 3840, 2160, 8, yuv_nv12, {30, 1}, one_full, 8, 0, 1, 30, {1}},
    {"portrait_uhd_accepted", 2160, 3840, 8, yuv_nv12, {30, 1}, one_full, 8, 0, 1, 30, {1}},
    {"width_3841", 3841, 1080, 8, yuv_nv12, {30, 1}, one_full, 8, xvcu_err_scaler_invalid_input_video, 0, 0, {}},
    {"height_2161_over_pixels", 3840, 2161, 8, yuv_nv12, {30, 1}, one_full, 8, xvcu_err_scaler_invalid_input_video, 0, 0, {}},
    {"width_0", 0, 1080, 8, yuv_nv12, {30, 1}, one_full, 8, xvcu_err_scaler_invalid_input_video, 0, 0, {}},
    {"height_negative", 1920, -2, 8, yuv_nv12, {30, 1}, one_full, 8, xvcu_err_scaler_invalid_input_video, 0, 0, {}},
    {"ten_bit_host_input", 1920, 1080, 10, yuv_nv12, {30, 1}, one_full, 8, xvcu_err_scaler_invalid_input_video, 0, 0, {}},
    {"ten_bit_host_output", 1920, 1080, 8, yuv_nv12, {30, 1}, one_full, 10, xvcu_err_scaler_invalid_output_video, 0, 0, {}},
    {"output_255_wide", 1920, 1080, 8, yuv_nv12, {30, 1}, {{255, 144, full}}, 8, xvcu_err_scaler_invalid_output_video, 0, 0, {}},
    {"output_143_high", 1920, 1080, 8, yuv_nv12, {30, 1}, {{256, 143, full}}, 8, xvcu_err_scaler_invalid_output_video, 0, 0, {}},
    {"output_256x144", 1920, 1080, 8, yuv_nv12, {30, 1}, {{256, 144, full}}, 8, 0, 1, 30, {1}},
    {"half_rate_output_still_checked", 1920, 1080, 8, yuv_nv12, {30, 1}, {{1280, 720, full}, {200, 100, half}}, 8,
     xvcu_err_scaler_invalid_output_video, 0, 0, {}},
    {"all_half", 1920, 1080, 8, yuv_nv12, {30, 1}, {{1280, 720, half}, {640, 360, half}}, 8,
     xvcu_err_scaler_invalid_video_rate, 0, 0, {}},
    {"no_output", 1920, 1080, 8, yuv_nv12, {30, 1}, {}, 8, xvcu_err_scaler_invalid_video_rate, 0, 0, {}},
    {"nine_outputs", 1920, 1080, 8, yuv_nv12, {30, 1},
     {{1280, 720, full}, {1280, 720, full}, {1280, 720, full}, {1280, 720, full}, {1280, 720, full}, {1280, 720, full},
      {1280, 720, full}, {1280, 720, full}, {1280, 720, full}},
     8, xvcu_err_scaler_invalid_num_output, 0, 0, {}},
    {"rate_numerator_0", 1920, 1080, 8, yuv_nv12, {0, 1}, one_full, 8, xvcu_err_scaler_invalid_video_rate, 0, 0, {}},
    {"rate_denominator_0", 1920, 1080, 8, yuv_nv12, {30, 0}, one_full, 8, xvcu_err_scaler_invalid_video_rate, 0, 0, {}},
    {"rate_negative", 1920, 1080, 8, yuv_nv12, {-30, 1}, one_full, 8, xvcu_err_scaler_invalid_video_rate, 0, 0, {}},
    {"rate_30000_1001", 1920, 1080, 8, yuv_nv12, {30000, 1001}, one_full, 8, 0, 1, 29, {1}},
    {"rate_30000_1001_with_half", 1920, 1080, 8, yuv_nv12, {30000, 1001},
     {{1280, 720, half}, {854, 480, full}, {640, 360, quarter}, {426, 240, eighth}}, 8, 0, 2, 14, {4, 1}},
    {"one_full_three_half", 1920, 1080, 8, yuv_nv12, {30, 1},
     {{1280, 720, full}, {854, 480, half}, {640, 360, half}, {426, 240, half}}, 8, 0, 2, 15, {4, 1}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScalerSetup, ::testing::ValuesIn(limit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Binding: one unit per session from the scaler kernel, released in index
// order at close; reservation id 0 binds no unit, refuses a forced
// reservation, and its context is destroyed at close all the same.
TEST(ScalerBinding, UnitsPerSessionAndTheContextAlwaysDestroyed) {
  reset_card();
  // The first number of the answer is the load: 3 shifted left by 8 is 768, the load the
  // allocation entries below must show.
  u30sim_xrm_set_plugin_answer("xrmU30ScalPlugin", "3 7 12", 0);
  {
    // One full-rate and one half-rate output make two sessions, hence two units. Both come from cu
    // 9 and differ only in their channel, 0 and 1.
    scaler_setup setup(1920, 1080, yuv_nv12, {{1280, 720, full}, {640, 360, half}});
    scaler s;
    ASSERT_EQ(s.init(setup.get()), 0);
    const std::string xrm = xrm_journal();
    EXPECT_NE(xrm.find("xrmCuAllocV2 [scaler/SCALER_MPSOC load=768 pool=3 excl=0 -> dev=0 cu=9 ch=0"), std::string::npos) << xrm;
    EXPECT_NE(xrm.find("xrmCuAllocV2 [scaler/SCALER_MPSOC load=768 pool=3 excl=0 -> dev=0 cu=9 ch=1"), std::string::npos) << xrm;
    // Session 1 must be created on the channel its own allocation returned. Reusing channel 0
    // would put both sessions on one unit.
    EXPECT_NE(xma_journal().find("xma_scaler_session_create plugin=" U30SIM_ROOT "/xma_plugins/libxmultiscaler.so dev=0 cu=9 ch=1 ddr=-1"),
              std::string::npos);
    EXPECT_EQ(u30sim_xrm_units_allocated(), 2u);
    EXPECT_EQ(s.close(), 0);
    // The three entries are searched for as one string, which proves their order and that nothing
    // comes between them: unit 1, unit 2, then the context they were allocated through.
    EXPECT_NE(xrm_journal().find("xrmCuReleaseV2 [id=1 cu=9] -> true\nxrmCuReleaseV2 [id=2 cu=9] -> true\nxrmDestroyContext -> 0"),
              std::string::npos)
        << xrm_journal();
    EXPECT_EQ(s.close(), xvcu_err_scaler_close_no_initialization) << "and never twice";
  }
  expect_card_idle();
  for (int32_t forced : {0, 1}) {
    scaler_setup setup(1920, 1080, yuv_nv12, {{1280, 720, full}});
    setup.param.xrm_reserve_id = 0;
    setup.param.is_force_xrm = forced;
    // The reservation with id 0 does exist on the card, so the refusal in the forced round is
    // about the id and not about a reservation that cannot be found.
    u30sim_xrm_define_reservation(0, U30SIM_XCLBIN, 0);
    scaler s;
    EXPECT_EQ(s.init(setup.get()), forced ? xvcu_err_scaler_xrm_force_reserve : 0);
    EXPECT_EQ(u30sim_xrm_units_allocated(), 0u);
    // The context is open in both rounds, even after the refused init. Close therefore returns 0
    // in both and has to destroy it.
    EXPECT_EQ(u30sim_xrm_contexts_open(), 1u);
    EXPECT_EQ(s.close(), 0);
    expect_card_idle();
  }
}

// A load answer whose request (the load shifted left by 8) does not fit 32
// bits is refused like an answer without a load: 2^24 + 1 would wrap to 256.
TEST(ScalerBinding, LoadsBeyondTheRequestRangeAreRefused) {
  // 16777217 times 256 is 2^32 + 256, which 32 bits would cut to a harmless-looking 256.
  // 2147483647 overflows as well, and -1 is no load at all.
  for (const char* answer : {"16777217 1 1", "2147483647", "-1"}) {
    SCOPED_TRACE(answer);
    reset_card();
    u30sim_xrm_set_plugin_answer("xrmU30ScalPlugin", answer, 0);
    scaler_setup setup(1920, 1080, yuv_nv12, {{1280, 720, full}});
    scaler s;
    EXPECT_EQ(s.init(setup.get()), xvcu_err_scaler_xrm_cu);
    EXPECT_EQ(u30sim_xrm_units_allocated(), 0u);
    EXPECT_EQ(s.close(), 0);
    expect_card_idle();
  }
}

// Host frames of the allocator: any thread, each freed once; the device
// format is refused; a rate of 0/0 is no concern of the allocator.
TEST(ScalerAlloc, AllocAndFreeFromTwoThreadsAndDoubleFree) {
  scaler s;
  xvcu_video_info info = {1280, 720, 8, yuv_nv12, {0, 0}};
  // Starting from a pointer that is not null makes the check below meaningful: the refused call
  // itself must have set it to null.
  xvcu_video_buffer* frame = reinterpret_cast<xvcu_video_buffer*>(1);
  xvcu_video_info device = {1280, 720, 8, yuv_xvcu_nv12, {30, 1}};
  EXPECT_EQ(s.api->xvcu_scaler_alloc(s.api, &device, &frame), -1);
  EXPECT_EQ(frame, nullptr);
  EXPECT_EQ(s.api->xvcu_scaler_alloc(s.api, nullptr, &frame), -1);
  EXPECT_EQ(s.api->xvcu_scaler_alloc(s.api, &info, nullptr), -1);
  auto worker = [&](std::vector<int32_t>& results) {
    // The frames are collected first and freed afterwards, so a thread holds all 64 at once and an
    // allocator that handed out one buffer twice would have to keep track of it twice.
    std::vector<xvcu_video_buffer*> frames;
    for (int i = 0; i < 64; ++i) {
      xvcu_video_buffer* f = nullptr;
      results.push_back(s.api->xvcu_scaler_alloc(s.api, &info, &f));
      if (f != nullptr) {
        EXPECT_EQ(f->linesize[0], 1280);
        EXPECT_NE(f->data[1], nullptr);
        f->data[0][0] = static_cast<uint8_t>(i);
        frames.push_back(f);
      }
    }
    for (xvcu_video_buffer* f : frames) {
      results.push_back(s.api->xvcu_scaler_free(s.api, f));
      results.push_back(s.api->xvcu_scaler_free(s.api, f) == -1 ? 0 : 1);
    }
  };
  // A vector per thread leaves the scaler's table as the only thing the two threads share. The
  // results are read after both joins.
  std::vector<int32_t> a, b;
  // std::thread copies its arguments, so std::ref is needed for the workers to fill these vectors;
  // the reference parameter would not compile without it.
  std::thread t1(worker, std::ref(a)), t2(worker, std::ref(b));
  t1.join();
  t2.join();
  for (int32_t r : a) EXPECT_EQ(r, 0);
  for (int32_t r : b) EXPECT_EQ(r, 0);
  // Three results per frame: the allocation, the free, and the refused second free recorded as 0.
  // A failed allocation would add only one, so 192 shows that every round ran in full.
  EXPECT_EQ(a.size(), 64u * 3);
  // A frame still held goes with the object.
  xvcu_video_buffer* left = nullptr;
  EXPECT_EQ(s.api->xvcu_scaler_alloc(s.api, &info, &left), 0);
  xvcu_scaler_destroy_api(nullptr);
}

// A null value means the variable stays unset. The reservation is the set-up's xrm_reserve_id, and
// debug says whether the session's debug line must appear.
struct scaler_debug_case {
  const char* name;
  const char* value;
  int32_t reservation;
  bool debug;
};

void PrintTo(const scaler_debug_case& c, std::ostream* os) { *os << c.name; }

class ScalerDebugVariable : public ::testing::TestWithParam<scaler_debug_case> {
 protected:
  // The environment belongs to the whole process, so a value left set would change the logging of
  // tests that run later.
  void TearDown() override { unsetenv("XILINX_SCALER_DEBUG"); }
};

TEST_P(ScalerDebugVariable, SelectsTheSessionsThatLogAtDebug) {
  const scaler_debug_case& param = GetParam();
  reset_card();
  u30sim_xrm_define_reservation(7, U30SIM_XCLBIN, 0);
  if (param.value != nullptr) setenv("XILINX_SCALER_DEBUG", param.value, 1);
  scaler_setup setup(1920, 1080, yuv_nv12, {{1280, 720, full}});
  setup.param.xrm_reserve_id = param.reservation;
  // Capturing starts before the scaler exists and ends after it is destroyed, so the output of its
  // set-up, close and destruction is all included.
  testing::internal::CaptureStdout();
  {
    scaler s;
    EXPECT_EQ(s.init(setup.get()), 0);
    EXPECT_EQ(s.close(), 0);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // This text serves as the sign of debug logging. The failure message is cut to 300 characters
  // because a debug log can be long.
  EXPECT_EQ(out.find(", xvcu_zero_copy is : false") != std::string::npos, param.debug) << out.substr(0, 300);
  EXPECT_EQ(out.find("environment set"), std::string::npos) << "only the decoder announces its variable";
  expect_card_idle();
}

// The value 7 selects by id: it turns debug on for reservation 7 and not for 3. Both 0 and x turn
// it on for reservation 3, so neither is treated as an id that has to match.
const scaler_debug_case scaler_debug_cases[] = {
    {"unset", nullptr, 3, false}, {"zero", "0", 3, true},       {"not_a_number", "x", 3, true},
    {"same_id", "7", 7, true},    {"other_id", "7", 3, false}, {"trailing_text", "3 ms", 3, true},
};

INSTANTIATE_TEST_SUITE_P(Values, ScalerDebugVariable, ::testing::ValuesIn(scaler_debug_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames handed out for a device input are tracked per output position; the
// closing report names the ones still out.
TEST_F(Scaling, ClosingReportListsOutputFramesStillOut) {
  // Declared outside the block so that the two output frames outlive the scaler and can be
  // released after it is gone.
  xvcu_array_video out;
  testing::internal::CaptureStdout();
  {
    scaler_setup setup(640, 360, yuv_xvcu_nv12, {{320, 180, full}, {256, 144, full}}, yuv_xvcu_nv12);
    scaler s;
    ASSERT_EQ(s.init(setup.get()), 0);
    nv12_source src = make_source(640, 360, 1);
    xvcu_video_buffer in = device_input(pool, src, 0);
    ASSERT_EQ(s.video(in, out), 0);
    ASSERT_EQ(out.num_videos, 2);
    release(in);
    // Frames still held by the caller do not make close fail; they show up only in the report.
    EXPECT_EQ(s.close(), 0);
  }
  const std::string report = testing::internal::GetCapturedStdout();
  // The index is the output's position counted from 0, so 1 is the 256x144 output, with the single
  // frame it delivered still out.
  EXPECT_NE(report.find("XVCU Scaler closing - Scaler Pool Id = 3, resolution index = 1, buffers not returned to pool = 1"),
            std::string::npos)
      << report;
  // The handles must still work once the scaler has been closed and destroyed: releasing them now
  // has to bring the card back to idle.
  release_all(out);
  expect_card_idle();
}

}  // namespace
