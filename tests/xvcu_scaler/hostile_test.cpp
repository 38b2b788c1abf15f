// vcu-scaler under a hostile card: frames the card still holds at close,
// a media API whose plane count fails, and every stand-in call of the close
// failed once and for good. Whatever fails, the card is never handed a
// record without planes, and nothing stays out.
#include <gtest/gtest.h>

#include "scaler_support.h"

namespace {

using namespace u30t;

class HostileCard : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_card();
    pool = u30sim_xvbm_pool_create(640, 360, 8, 4);
  }
  void TearDown() override {
    u30sim_xma_clear_failures();
    u30sim_xvbm_pool_destroy(pool);
  }
  void* pool = nullptr;
};

struct drain_case {
  const char* name;
  std::vector<xvcu_video_format> outputs;  // one per output, 320x180 and 256x144
};

const drain_case drain_cases[] = {
    {"host_outputs", {yuv_nv12, yuv_nv12}},
    {"device_outputs", {yuv_xvcu_nv12, yuv_xvcu_nv12}},
    {"host_and_device_outputs", {yuv_nv12, yuv_xvcu_nv12}},
};

void PrintTo(const drain_case& c, std::ostream* os) { *os << c.name; }

class ScalerDrain : public HostileCard, public ::testing::WithParamInterface<drain_case> {};

scaler_setup setup_for(const std::vector<xvcu_video_format>& formats) {
  scaler_setup setup(640, 360, yuv_xvcu_nv12, {{320, 180, full}, {256, 144, full}});
  for (size_t k = 0; k < formats.size(); ++k) setup.outputs[k].video_info.format = formats[k];
  return setup;
}

// One device frame sent that the card answers "buffering" to: it stays on
// the card. The caller's handle is released; 0 when all went as planned.
int32_t leave_a_frame_on_the_card(scaler& s, void* pool) {
  nv12_source src = make_source(640, 360, 5);
  xvcu_video_buffer in = device_input(pool, src, 0);
  u30sim_xma_fail("scl.hold", 1, 0, 0);
  xvcu_array_video out;
  const int32_t status = s.video(in, out);
  release(in);
  return status == 0 && out.num_videos == 0 ? 0 : -1;
}

// A device-input session whose card answered "buffering" to the last send
// still holds that frame at close: the drain receives it into records with
// real planes (host outputs) and gives every plane and buffer back.
TEST_P(ScalerDrain, FramesStillOnTheCardAtCloseAreReceivedIntoRealPlanes) {
  scaler_setup setup = setup_for(GetParam().outputs);
  scaler s;
  ASSERT_EQ(s.init(setup.get()), 0);
  ASSERT_EQ(leave_a_frame_on_the_card(s, pool), 0);
  const uint64_t receives = u30sim_xma_call_count("xma_scaler_session_recv_frame_list");
  EXPECT_EQ(s.close(), 0);
  EXPECT_GT(u30sim_xma_call_count("xma_scaler_session_recv_frame_list"), receives) << "the drain received the frame";
  expect_card_idle();
}

INSTANTIATE_TEST_SUITE_P(Outputs, ScalerDrain, ::testing::ValuesIn(drain_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every call of the drain failed once, and failed for good, while the card
// holds a frame: close succeeds (the drain reports only in the log), the
// card sees no record without planes, and no plane or buffer stays out.
TEST_F(HostileCard, EveryCallOfTheDrainFailedOnceAndForGood) {
  struct failure {
    const char* call;
    int64_t result;
  } failures[] = {
      {"xma_scaler_session_send_frame", XMA_ERROR},
      {"xma_scaler_session_recv_frame_list", XMA_ERROR},
      {"scl.buffer", 1},
      {"xma_frame_planes_get", -1},
  };
  for (const drain_case& c : drain_cases)
    for (const failure& f : failures)
      for (int32_t sticky : {0, 1}) {
        SCOPED_TRACE(std::string(c.name) + " " + f.call + (sticky ? " for good" : " once"));
        reset_card();
        pool = u30sim_xvbm_pool_create(640, 360, 8, 4);
        {
          scaler_setup setup = setup_for(c.outputs);
          scaler s;
          ASSERT_EQ(s.init(setup.get()), 0);
          ASSERT_EQ(leave_a_frame_on_the_card(s, pool), 0);
          u30sim_xma_fail(f.call, 1, f.result, sticky);
          EXPECT_EQ(s.close(), 0);
          u30sim_xma_clear_failures();
          expect_card_idle();
        }
        u30sim_xvbm_pool_destroy(pool);
        pool = nullptr;
      }
  pool = u30sim_xvbm_pool_create(640, 360, 8, 4);
}

// A media API whose plane count fails: the records still carry the planes
// the scaler set up, the frames come out, and their handles give every
// plane and device buffer back when released while the call still fails.
TEST_F(HostileCard, FailedPlaneCountLosesNoPlane) {
  for (const drain_case& c : drain_cases) {
    SCOPED_TRACE(c.name);
    scaler_setup setup = setup_for(c.outputs);
    scaler s;
    ASSERT_EQ(s.init(setup.get()), 0);
    nv12_source src = make_source(640, 360, 9);
    xvcu_video_buffer in = device_input(pool, src, 0);
    u30sim_xma_fail("xma_frame_planes_get", 1, -1, 1);
    xvcu_array_video out;
    EXPECT_EQ(s.video(in, out), 0);
    ASSERT_EQ(out.num_videos, 2);
    for (int32_t k = 0; k < out.num_videos; ++k) {
      const output_shape shape = k == 0 ? output_shape{320, 180, full} : output_shape{256, 144, full};
      EXPECT_EQ(frame_pixels(out.video[k]), swscale_reference(src, shape.width, shape.height)) << "output " << k;
    }
    release_all(out);
    release(in);
    u30sim_xma_clear_failures();
    EXPECT_EQ(s.close(), 0);
    expect_card_idle();
  }
}

}  // namespace
