// Memory running out inside qarvoVideoEncoder_updateBitrate, at each of its
// allocations in turn (the stand-ins' included): no exception reaches the
// host, and the rates read back are the old ones when the call failed and
// the new ones when it succeeded.
#include <gtest/gtest.h>

#include "plugin_fixture.h"

#include "../support/failing_allocator.h"

using failing_allocator::countdown;
using failing_allocator::failed;

namespace nvenc_test {
namespace {

TEST_F(PluginTest, UpdateBitrateOutOfMemoryAtEachAllocation) {
  configure();
  ASSERT_EQ(qarvoVideoEncoder_applyParameters(h), 0);
  feed(0, 0);
  int64_t average = 2000000;
  long n = 1;
  for (;; ++n) {
    const uint32_t next = 3000000 + uint32_t(n);
    int result = 0;
    bool threw = false;
    ::testing::internal::CaptureStdout();
    failed = false;
    countdown = n;
    try {
      result = qarvoVideoEncoder_updateBitrate(h, next);
    } catch (...) {
      threw = true;
    }
    countdown = 0;
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(threw) << "an exception left updateBitrate at allocation " << n;
    int64_t avg = 0, max = 0;
    qarvoVideoEncoder_getParameterValueLong(h, 70004, &avg);
    qarvoVideoEncoder_getParameterValueLong(h, 70005, &max);
    if (result == 0) average = next;
    EXPECT_EQ(avg, average) << "allocation " << n << " result " << result;
    EXPECT_EQ(max, average / 100 * 110 + average % 100 * 110 / 100) << "allocation " << n;
    if (!failed) break;  // every allocation of the call has failed once
    EXPECT_EQ(result, -1) << "allocation " << n << " failed and the call reported success";
  }
  EXPECT_GT(n, 1) << "the call allocated nothing";
}

}  // namespace
}  // namespace nvenc_test
