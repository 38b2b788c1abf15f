// Memory running out at every allocation of the decoder's set-up and of a
// decode step: no exception leaves the table, each call gives a result of
// the interface, and nothing is left on the card afterwards.
#include <gtest/gtest.h>

#include <atomic>

#include "../support/at_every_allocation.h"
#include "../support/failing_allocator.h"
#include "decoder_support.h"

// Host planes come from malloc, which operator new does not reach: this
// program also replaces malloc, refusing one size (0: none) and passing
// everything else to the C library. Not under the address sanitizer, whose
// own malloc this would bypass.
#if !defined(__SANITIZE_ADDRESS__)
#define QARVO_REFUSING_MALLOC 1
extern "C" void* __libc_malloc(size_t size);
namespace {
std::atomic<size_t> refused_malloc_size{0};
}
extern "C" void* malloc(size_t size) {
  if (size != 0 && size == refused_malloc_size.load()) return nullptr;
  return __libc_malloc(size);
}
#endif

namespace {

using namespace u30t;
using failing_allocator::countdown;
using failing_allocator::at_every_allocation;

TEST(DecoderOutOfMemory, SetUpGivesAnErrorOrASessionAndLeavesNothingOnError) {
  reset_card();
  const clip c = make_clip("h264_nob", false, 352, 288, 24, "bframes=0");
  // Runs that still opened a session lost only a log message; how many
  // there are depends on the lengths of the texts (install paths among
  // them), so the sweep is judged by its refusals, not by a fixed count.
  long opened = 0, refused = 0;
  at_every_allocation(
      [&] {
        // Making the table may throw (std::bad_alloc, as its interface says); only init is armed.
        const long armed = countdown.exchange(0);
        decoder d;
        const xvcu_decode_param p = params_for(c, yuv_xvcu_nv12);
        countdown = armed;
        int32_t r = d.init(p);
        // A message that could not be built is dropped; the session stands.
        if (r == 0) {
          ++opened;
          countdown = 0;
          EXPECT_EQ(d.close(), 0);
        }
        return r;
      },
      [&](long n, int32_t result) {
        if (result != 0) {
          ++refused;
          EXPECT_EQ(u30sim_xrm_contexts_open(), 0u) << n;
          EXPECT_EQ(u30sim_xrm_units_allocated(), 0u) << n;
          EXPECT_EQ(u30sim_xma_sessions_open(U30SIM_DECODER), 0u) << n;
        }
      });
  EXPECT_GT(refused, 0);
  EXPECT_LT(opened, refused) << "sessions opened despite a failed allocation: " << opened;
  expect_card_idle();
}

TEST(DecoderOutOfMemory, DecodeStepsGiveAResultAndLoseNoDeviceBuffer) {
  reset_card();
  const clip c = make_clip("h264_nob", false, 352, 288, 24, "bframes=0");
  for (xvcu_video_format format : {yuv_nv12, yuv_xvcu_nv12}) {
    decoder d;
    ASSERT_EQ(d.init(params_for(c, format)), 0);
    size_t unit = 0;
    // The first IDR, then a queued unit (the card answers try-again), then
    // a plain one, each with every allocation failed once.
    for (int step = 0; step < 3; ++step) {
      if (step == 1) u30sim_xma_fail("xma_dec_session_send_data", 1, XMA_TRY_AGAIN, 0);
      at_every_allocation(
          [&] {
            xvcu_video_buffer out;
            int32_t got = 0;
            const bytes& u = c.units[unit % c.units.size()];
            ++unit;
            int32_t r = d.decode(&u, static_cast<int64_t>(unit) * 33, out, got);
            countdown = 0;
            if (got == 1) release(out);
            return r;
          },
          [&](long n, int32_t result) { EXPECT_TRUE(result == -1 || result > 0) << n << ": " << result; });
    }
    std::vector<nv12_frame> frames;
    drain(d, frames);
    EXPECT_EQ(d.close(), 0);
  }
  EXPECT_EQ(u30sim_xvbm_total_outstanding(), 0u);
  EXPECT_EQ(u30sim_xrm_contexts_open(), 0u);
}

// End of stream without memory for the host planes of a frame: the call
// stops with the end-of-stream error and the card is not asked to write into
// missing planes; the frame stays on the card and comes out once memory is
// back, so the stream loses no frame.
TEST(DecoderOutOfMemory, EndOfStreamWithoutPlanesStopsAndLosesNoFrame) {
#ifndef QARVO_REFUSING_MALLOC
  GTEST_SKIP() << "malloc is the address sanitizer's";
#else
  reset_card();
  const clip c = make_clip("h264_b", false, 352, 288, 24, "bframes=3:b-pyramid=normal");
  decoder d;
  ASSERT_EQ(d.init(params_for(c, yuv_nv12)), 0);
  size_t frames = 0;
  for (size_t i = 0; i < c.units.size(); ++i) {
    xvcu_video_buffer out;
    int32_t got = 0;
    ASSERT_EQ(d.decode(&c.units[i], static_cast<int64_t>(i) * 33, out, got), static_cast<int32_t>(c.units[i].size()));
    if (got == 1) {
      ++frames;
      release(out);
    }
  }
  ASSERT_LT(frames, c.units.size()) << "the card holds frames for the end of stream";
  // Luma planes of 512 x 320 bytes (352 x 288 rounded up to 256 and 64).
  refused_malloc_size = size_t{512} * 320;
  int32_t status = 0;
  for (int call = 0; call < 64 && status == 0; ++call) {
    xvcu_video_buffer out;
    int32_t got = -1;
    status = d.decode(nullptr, 0, out, got);
    if (got == 1) {
      ++frames;
      release(out);
    } else if (status == 0) {
      break;
    }
    if (status != 0) {
      EXPECT_EQ(got, 0);
    }
  }
  refused_malloc_size = 0;
  EXPECT_EQ(status, xvcu_err_dec_send_data);
  EXPECT_EQ(u30sim_xma_misuse_count(), 0u) << xma_misuse();
  for (int call = 0; call < 64; ++call) {
    xvcu_video_buffer out;
    int32_t got = 0;
    ASSERT_EQ(d.decode(nullptr, 0, out, got), 0);
    if (got == 0) break;
    ++frames;
    release(out);
  }
  EXPECT_EQ(frames, c.units.size()) << "every frame came out";
  EXPECT_EQ(d.close(), 0);
  expect_card_idle();
#endif
}

}  // namespace
