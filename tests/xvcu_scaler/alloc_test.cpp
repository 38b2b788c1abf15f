// Memory running out at every allocation of the scaler's set-up, a scaling
// step and the allocator: no exception leaves the table, each call gives a
// result of the interface, and nothing is left on the card afterwards.
#include <gtest/gtest.h>

#include "../support/at_every_allocation.h"
#include "../support/failing_allocator.h"
#include "scaler_support.h"

namespace {

using namespace u30t;
using failing_allocator::countdown;
using failing_allocator::at_every_allocation;

TEST(ScalerOutOfMemory, SetUpStepAndAllocatorGiveResultsAndLeaveNothing) {
  reset_card();
  void* pool = u30sim_xvbm_pool_create(640, 360, 8, 2);
  at_every_allocation(
      [&] {
        // Making the table may throw (std::bad_alloc, as its interface says); only init and close are armed.
        const long armed = countdown.exchange(0);
        scaler_setup setup(640, 360, yuv_xvcu_nv12, {{320, 180, full}, {256, 144, half}}, yuv_xvcu_nv12);
        scaler s;
        countdown = armed;
        int32_t r = s.init(setup.get());
        s.close();
        countdown = 0;
        return r;
      },
      [&](long n, int32_t) { EXPECT_EQ(u30sim_xrm_contexts_open(), 0u) << n; });
  for (xvcu_video_format out_format : {yuv_nv12, yuv_xvcu_nv12}) {
    scaler_setup setup(640, 360, yuv_xvcu_nv12, {{320, 180, full}, {256, 144, half}}, out_format);
    scaler s;
    ASSERT_EQ(s.init(setup.get()), 0);
    nv12_source src = make_source(640, 360, 1);
    for (bool stable : {false, true}) {
      at_every_allocation(
          [&] {
            const long armed = countdown.exchange(0);
            xvcu_video_buffer in = device_input(pool, src, 0);
            xvcu_array_video out;
            countdown = armed;
            int32_t r = s.video(in, out, stable);
            countdown = 0;
            release_all(out);
            if (!stable) release(in);
            return r;
          },
          [&](long n, int32_t result) {
            EXPECT_TRUE(result == 0 || result == -1 || result == xvcu_err_scaler_xma_scale_send_frame ||
                        result == xvcu_err_scaler_xma_scale_receive_frame)
                << n << ": " << result;
          });
    }
    EXPECT_EQ(s.close(), 0);
  }
  scaler s;
  xvcu_video_info info = {640, 360, 8, yuv_nv12, {0, 0}};
  at_every_allocation(
      [&] {
        xvcu_video_buffer* frame = nullptr;
        int32_t r = s.api->xvcu_scaler_alloc(s.api, &info, &frame);
        if (r == 0) {
          countdown = 0;
          EXPECT_EQ(s.api->xvcu_scaler_free(s.api, frame), 0);
        }
        return r;
      },
      [&](long n, int32_t result) { EXPECT_EQ(result, -1) << n; });
  EXPECT_EQ(u30sim_xvbm_total_outstanding(), 0u);
  EXPECT_EQ(u30sim_xrm_contexts_open(), 0u);
  EXPECT_EQ(u30sim_xrm_units_allocated(), 0u);
  u30sim_xvbm_pool_destroy(pool);
}

}  // namespace
