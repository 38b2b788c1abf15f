// Memory running out at every allocation of set-up and of the encode and
// flush steps (on the scripted card, with a lookahead and device frames):
// no exception leaves the table, each step gives a status, and nothing is
// left on the card once the table is closed.
#include <gtest/gtest.h>

#include "../support/failing_allocator.h"
#include "session_support.h"

namespace {
void arm(long n) {
  failing_allocator::failed = false;
  failing_allocator::countdown = n;
}
void disarm() { failing_allocator::countdown = 0; }
}  // namespace

namespace {

using namespace enc_test;

xvcu_encode_param param() {
  xvcu_encode_param p = valid_param(false, 64, 64);
  p.lookahead_depth = 2;
  p.pix_fmt = yuv_xvcu_nv12;
  return p;
}

TEST(EncAllocFailure, SetUp) {
  reset_card(XVCU_ENC_SCRIPTED_ROOT);
  long n = 1;
  for (; n < 5000; ++n) {
    {
      table t;
      xvcu_encode_param p = param();
      arm(n);
      int32_t status = t.init(p);
      disarm();
      EXPECT_LE(status, 0) << "allocation " << n;
      if (!failing_allocator::failed) {
        EXPECT_EQ(status, 0);
        break;
      }
    }
    expect_nothing_outstanding(("allocation " + std::to_string(n)).c_str());
    if (HasFailure()) break;
  }
  EXPECT_GT(n, 5);
}

TEST(EncAllocFailure, EncodeAndFlush) {
  reset_card(XVCU_ENC_SCRIPTED_ROOT);
  for (long n = 1; n < 40; ++n) {
    {
      table t;
      xvcu_encode_param p = param();
      ASSERT_EQ(t.init(p), 0);
      frame_source src(64, 64, true);
      for (int i = 0; i < 6; ++i) {
        xvcu_video_buffer buf;
        ASSERT_TRUE(src.make(i, 40 * i, buf));
        xvcu_nal nal{};
        arm(n);
        int32_t status = t.encode(&buf, &nal);
        disarm();
        EXPECT_LE(status, 0);
        frame_source::release(buf);
      }
      for (int i = 0; i < 10; ++i) {
        xvcu_nal nal{};
        arm(n);
        int32_t status = t.encode(nullptr, &nal);
        disarm();
        EXPECT_LE(status, 0);
        if (status == 0 && nal.size == 0) break;
      }
      EXPECT_EQ(t.close(), 0);
    }
    expect_nothing_outstanding(("allocation " + std::to_string(n)).c_str());
    if (HasFailure()) break;
  }
}

}  // namespace
